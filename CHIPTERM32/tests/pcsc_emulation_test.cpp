// The terminal-command emulation of PC/SC terminals against card states and reader answers that
// a real pcscd cannot show on demand.
#include <algorithm>
#include <array>
#include <chrono>

#include "PromptWindow.h"
#include "emulation_fakes.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/strings.h"

namespace emultest {
namespace {

using namespace std::chrono_literals;

// Taken from the fake card's ATR, so the expected answers built from it follow a change there. The
// reset tables below write the same ten bytes out as text and would have to be changed by hand.
const std::string kAtr = toHex(kProcessorAtr);
// The five historical bytes inside kProcessorAtr, whose second byte 85 announces five in its low
// half. They stand between the interface bytes 80 01 and the closing check byte 4D, and are typed
// out here so that the expectation does not come from the parser under test.
const std::string kHistorical = "4B 41 52 54 45";

// "A" in an answer stands for the card's ATR, "H" for its historical bytes.
std::string Expand(std::string answer) {
    // rfind with position 0 is a prefix test. The blank belongs to the mark: without it an answer
    // starting with a byte such as A2 would be expanded too. substr(1) drops the letter and keeps
    // the blank, so "A 90 01" becomes the ATR followed by " 90 01".
    if (answer.rfind("A ", 0) == 0) answer = kAtr + answer.substr(1);
    // An answer expanded by the line before starts with 3B by now and cannot match here, so at
    // most one of the two marks is replaced.
    if (answer.rfind("H ", 0) == 0) answer = kHistorical + answer.substr(1);
    return answer;
}

// Per command: the answer by card state 0 to 6, for a card not yet handed to the application
// and for one already handed over, and by state whether it counts as handed over afterwards.
struct StateRow {
    const char* command;
    // Indexed by the card state itself, so the order of the entries matters: entry 2 is the answer
    // in state 2.
    std::array<const char*, 7> fresh;
    std::array<const char*, 7> handedOver;
    // One digit per state, the value cardRequested must have after the command. For REQUEST ICC
    // "0001111" means that a fresh card in state 2, answered with 64 00, stays fresh, while one in
    // state 3 is handed over.
    const char* freshAfter;
    const char* handedOverAfter;
};

// clang-format off
const StateRow kStateTable[] = {
    {"20 12 01 00 00",
     {"62 00", "62 00", "64 00", "90 01", "90 01", "90 01", "90 01"},
     {"62 00", "62 00", "64 00", "90 01", "62 01", "62 01", "62 01"}, "0001111", "1111111"},
    {"20 12 01 01 00",
     {"62 00", "62 00", "64 00", "A 90 01", "A 90 01", "A 90 01", "A 90 01"},
     {"62 00", "62 00", "64 00", "A 90 01", "62 01", "62 01", "62 01"}, "0001111", "1111111"},
    {"20 12 01 02 00",
     {"62 00", "62 00", "64 00", "H 90 01", "H 90 01", "H 90 01", "H 90 01"},
     {"62 00", "62 00", "64 00", "H 90 01", "62 01", "62 01", "62 01"}, "0001111", "1111111"},
    {"20 13 00 80 00",
     {"80 01 00 90 00", "80 01 00 90 00", "80 01 00 90 00", "80 01 03 90 00", "80 01 03 90 00",
      "80 01 03 90 00", "80 01 03 90 00"},
     {"80 01 00 90 00", "80 01 00 90 00", "80 01 00 90 00", "80 01 03 90 00", "80 01 03 90 00",
      "80 01 03 90 00", "80 01 05 90 00"}, "0000000", "0000001"},
    {"20 14 01 00",
     {"64 A1", "64 A1", "64 A1", "64 A2", "90 00", "90 00", "90 00"},
     {"64 A1", "64 A1", "64 A1", "64 A2", "90 00", "90 00", "90 00"}, "0000000", "0000000"},
    {"20 15 00 00",
     {"64 A1", "64 A1", "64 A1", "64 A2", "90 00", "90 00", "90 00"},
     {"64 A1", "64 A1", "64 A1", "64 A2", "90 00", "90 00", "90 00"}, "0000000", "0000000"},
    {"20 11 01 01 00",
     {"64 A1", "64 A1", "64 00", "A 90 01", "A 90 01", "A 90 01", "A 90 01"},
     {"64 A1", "64 A1", "64 00", "A 90 01", "A 90 01", "A 90 01", "A 90 01"}, "0001111", "1111111"},
    {"20 11 01 00 00",
     {"64 A1", "64 A1", "64 00", "90 01", "90 01", "90 01", "90 01"},
     {"64 A1", "64 A1", "64 00", "90 01", "90 01", "90 01", "90 01"}, "0001111", "1111111"},
    {"20 11 00 00",
     {"90 00", "90 00", "90 00", "90 00", "90 00", "90 00", "90 00"},
     {"90 00", "90 00", "90 00", "90 00", "90 00", "90 00", "90 00"}, "0000000", "0000000"},
    // PIN entry needs a ready card; a reader without PIN features takes it itself.
    {"20 18 01 00 05 52 03 01 06 00",
     {"64 A1", "64 A1", "64 A1", "64 A2", "64 A2", "64 A2", "result 0"},
     {"64 A1", "64 A1", "64 A1", "64 A2", "64 A2", "64 A2", "result 0"}, "0000000", "1111111"},
    {"20 19 01 00 06 52 04 01 06 0E 00",
     {"64 A1", "64 A1", "64 A1", "64 A2", "64 A2", "64 A2", "6D 00"},
     {"64 A1", "64 A1", "64 A1", "64 A2", "64 A2", "64 A2", "6D 00"}, "0000000", "1111111"},
};
// clang-format on

using EmulationTest = EmulationFixture;

// Runs 11 commands in 7 states, fresh and handed over, 154 runs in all, and checks both the answer
// and the handed-over flag. A change to one handler that shifts the flag shows up here even if its
// answer stays right.
TEST_F(EmulationTest, AnswersFollowTheCardStateTable) {
    for (const StateRow& row : kStateTable) {
        for (uint32_t state = 0; state <= 6; ++state) {
            for (uint32_t handed = 0; handed <= 1; ++handed) {
                SCOPED_TRACE(std::string(row.command) + " state " + std::to_string(state) +
                             (handed ? " handed over" : " fresh"));
                Reset();
                Card().state = state;
                // The flag is set directly instead of by an earlier REQUEST ICC, because that
                // command could not hand over a card in states 0 to 2, and those combinations are
                // in the table as well.
                m_pd.cardRequested = handed;
                const char* want = handed ? row.handedOver[state] : row.fresh[state];
                EXPECT_EQ(RunCommand(row.command), Expand(want));
                const char* after = handed ? row.handedOverAfter : row.freshAfter;
                // Picks the digit for this state and turns it into 0 or 1. For GET STATUS on a
                // card handed over the string is "0000001": the flag survives in state 6 and is
                // cleared in the others, also in states 3 to 5, where the card is still reported
                // as present.
                EXPECT_EQ(m_pd.cardRequested, static_cast<uint32_t>(after[state] - '0'));
            }
        }
    }
}

// Checks what the commands do to the card's power, which the answers do not reveal: EJECT ICC
// answers 90 00 in states 4 to 6 whether it disconnected the card or was kept from it by the
// setting.
TEST_F(EmulationTest, CardPowerFollowsTheCommandAndTheSettings) {
    struct Case {
        const char* command;
        uint32_t state;
        uint32_t handed;
        // With 1 the card's power is left alone, with the exception in the last row: a card in
        // state 3 is not powered yet, so the reset has to reconnect whatever the setting says.
        uint32_t noPowerControl;
        // The exact list of power operations in order. An empty list demands that there was none,
        // so a superfluous reset fails the case too.
        std::vector<std::string> power;
    };
    const Case cases[] = {
        {"20 14 01 00", 6, 0, 0, {"reconnect unpower"}},
        {"20 15 00 00", 6, 0, 0, {"disconnect unpower"}},
        {"20 14 01 00", 6, 0, 1, {}},
        {"20 15 00 00", 6, 0, 1, {}},
        {"20 11 00 00", 6, 1, 0, {"disconnect unpower"}},
        {"20 11 00 00", 3, 1, 0, {}},
        {"20 11 00 00", 6, 1, 1, {}},
        // The card is reset only when it was handed over, or when it is not yet powered.
        {"20 11 01 01 00", 6, 0, 0, {}},
        {"20 11 01 01 00", 6, 1, 0, {"reconnect unpower"}},
        {"20 11 01 01 00", 6, 1, 1, {}},
        {"20 11 01 01 00", 3, 0, 1, {"reconnect unpower"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " state " + std::to_string(c.state));
        Reset();
        RegistrySetPCSCParam(2, c.noPowerControl);
        Card().state = c.state;
        m_pd.cardRequested = c.handed;
        // rfind returns 0 just when the text starts with "result", which is how RunCommand reports
        // a command that produced no answer bytes. The exact answers are the business of the state
        // table; here it is enough that the emulation answered by itself.
        EXPECT_NE(RunCommand(c.command).rfind("result", 0), 0u);
        EXPECT_EQ(Card().powerLog, c.power);
    }
}

// The wait is measured on the fixture's clock and has a lower bound alone, so a longer settling
// time passes while a dropped one fails.
TEST_F(EmulationTest, TheResetOfTheCardWaitsForItToSettle) {
    const auto before = m_clock.elapsed();
    EXPECT_EQ(RunCommand("20 14 01 00"), "90 00");
    EXPECT_GE(m_clock.elapsed() - before, 500ms);
}

// Memory cards are answered with 90 00 where processor cards get 90 01. The second half of the
// table covers who resets the card: the reader's answer is used when it has at least a status
// word, otherwise the host builds the answer from the ATR.
TEST_F(EmulationTest, MemoryCardsByTheirAtr) {
    struct Case {
        const char* name;
        Bytes atr;
        // 1 lets the reader try the reset first, 0 has the host do it. Both ways can end in the
        // same bytes; the row with the refusal 6D 00 is the one which proves that the reader's
        // answer is really passed on.
        uint32_t autoSync;
        ScResult readerResult;
        const char* readerAnswer;
        const char* command;
        const char* answer;
    };
    // One byte more than kMemoryAtr. The status word must follow the fifth byte and not be placed
    // at a fixed position after the fourth.
    const Bytes longAtr = hex("A2 13 10 91 FF");
    const Case cases[] = {
        {"request, status word", kMemoryAtr, 1, 0, "", "20 12 01 00 00", "90 00"},
        {"request, ATR", kMemoryAtr, 1, 0, "", "20 12 01 01 00", "A2 13 10 91 90 00"},
        {"request, third and fourth byte", kMemoryAtr, 1, 0, "", "20 12 01 02 00", "10 91 90 00"},
        {"reset by the host", kMemoryAtr, 0, 0, "", "20 11 01 01 00", "A2 13 10 91 90 00"},
        {"reset by the reader", kMemoryAtr, 1, 0, "A2 13 10 91 90 00", "20 11 01 01 00",
         "A2 13 10 91 90 00"},
        {"reader's refusal stands", kMemoryAtr, 1, 0, "6D 00", "20 11 01 01 00", "6D 00"},
        {"reader without an answer", kMemoryAtr, 1, pc::kScardFCommError, "", "20 11 01 01 00",
         "A2 13 10 91 90 00"},
        {"reader's answer without status word", kMemoryAtr, 1, 0, "90", "20 11 01 01 00",
         "A2 13 10 91 90 00"},
        // Longer than a synchronous card's ATR: answered with a status word all the same.
        {"long ATR", longAtr, 1, 0, "", "20 11 01 01 00", "A2 13 10 91 FF 90 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        RegistrySetOption(OptionAutoSyncMode, c.autoSync);
        Card().atr = c.atr;
        Card().controlResult = c.readerResult;
        // The lone byte "90" in one of the rows is shorter than a status word, so it must count as
        // no answer, although it looks like the beginning of a good one.
        Card().controlAnswer = hex(c.readerAnswer);
        EXPECT_EQ(RunCommand(c.command), c.answer);
    }
}

// Follows the reset through its fallbacks: first T=0 or T=1, then raw, then a direct connection
// without a protocol. An unsupported or mismatching protocol leads on to the next step; a sharing
// violation ends the attempt with 64 00, since another protocol would not help against it.
TEST_F(EmulationTest, AMemoryCardIsResetOnARawConnectionOrElseADirectOne) {
    using Reconnect = FakeCard::Reconnect;
    const Reconnect iso{pc::kShareExclusive, pc::kProtocolT0 | pc::kProtocolT1};
    const Reconnect raw{pc::kShareExclusive, pc::kProtocolRaw};
    const Reconnect direct{pc::kShareDirect, 0};
    struct Case {
        const char* name;
        Bytes atr;
        // Results of the reconnects in order. Once the list is used up the next reconnect
        // succeeds: one mismatch in the list gives the two attempts iso and raw, two mismatches
        // give iso, raw and direct.
        std::deque<ScResult> results;
        const char* answer;
        std::vector<Reconnect> reconnects;
    };
    const Case cases[] = {
        {"processor card", kProcessorAtr, {}, "3B 85 80 01 4B 41 52 54 45 4D 90 01", {iso}},
        {"memory card, raw",
         kMemoryAtr,
         {pc::kScardEProtoMismatch},
         "A2 13 10 91 90 00",
         {iso, raw}},
        {"memory card the library does not support",
         kMemoryAtr,
         {pc::kScardECardUnsupported},
         "A2 13 10 91 90 00",
         {iso, raw}},
        {"memory card, raw refused",
         kMemoryAtr,
         {pc::kScardEProtoMismatch, pc::kScardEProtoMismatch},
         "A2 13 10 91 90 00",
         {iso, raw, direct}},
        {"a failed reset is no reset",
         kProcessorAtr,
         {pc::kScardESharingViolation},
         "64 00",
         {iso}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // Takes the reader's own reset out of the way, so that the host has to go through the
        // reconnects being tested.
        RegistrySetOption(OptionAutoSyncMode, 0);
        // A fresh card in this state is not powered yet and is therefore reconnected. A fresh card
        // that is ready would be answered from its ATR without a reset, and the reconnect log
        // would stay empty.
        Card().state = pc::kCardSwallowed;
        Card().atr = c.atr;
        Card().reconnectResults = c.results;
        EXPECT_EQ(RunCommand("20 11 01 01 00"), c.answer);
        EXPECT_EQ(Card().reconnectLog, c.reconnects);
        // The connection the card ended on is the one the next power request uses.
        EXPECT_EQ(m_pd.shareMode, c.reconnects.back().share);
        EXPECT_EQ(m_pd.preferredProtocols, c.reconnects.back().protocols);
    }
}

// Each size is one byte less than the answer needs, so a check that is off by one is caught. The
// processor card's ATR has 10 bytes and its status word 2, which makes 12 against a buffer of 11;
// the manufacturer object needs 19 bytes and gets 18.
TEST_F(EmulationTest, AnswersNeverOutgrowTheCallersBuffer) {
    struct Case {
        const char* command;
        uint16_t size;
    };
    const Case cases[] = {
        {"20 12 01 00 00", 1},
        {"20 12 01 01 00", static_cast<uint16_t>(kProcessorAtr.size() + 1)},
        {"20 12 01 02 00", 6},
        {"20 13 00 80 00", 4},
        {"20 13 00 46 00", 18},
        {"20 13 00 81 00", 4},
        {"20 13 00 47 00", 1},
        {"20 14 01 00", 1},
        {"20 15 00 00", 1},
        {"20 11 00 00", 1},
        {"20 11 01 01 00", static_cast<uint16_t>(kProcessorAtr.size() + 1)},
        {"20 16 00 00", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Reset();
        EXPECT_EQ(RunCommand(c.command, c.size), "result -1");
    }
    // A card handed over stays available: the failed answer did not hand it over.
    EXPECT_EQ(RunCommand("20 12 01 01 00", 8), "result -1");
    // In a ready state a card marked as handed over would be answered with 62 01. Getting the
    // whole ATR shows that the flag is set after the answer was found to fit, and the host can
    // simply repeat the command with a larger buffer.
    EXPECT_EQ(RunCommand("20 12 01 01 00"), kAtr + " 90 01");
}

// An error of the card library must reach the caller as 64 00 instead of a success status. The
// exception is a card that vanished while its ATR was read: that command is passed on to the
// reader.
TEST_F(EmulationTest, FailedCardOperationsAreNotAnsweredAsDone) {
    Card().reconnectResult = pc::kScardFCommError;
    EXPECT_EQ(RunCommand("20 14 01 00"), "64 00");
    // Without this the ready card would count as fresh, RESET would not reconnect it, and the
    // failing reconnect would go unnoticed.
    m_pd.cardRequested = 1;
    EXPECT_EQ(RunCommand("20 11 01 01 00"), "64 00");

    // Clears the reconnect failure and the flag set above, so that the failures from here on come
    // from reading the ATR alone.
    Reset();
    Card().atrResult = pc::kScardWRemovedCard;
    EXPECT_EQ(RunCommand("20 11 01 01 00"), "result 0");  // the reader's turn
    Card().atrResult = pc::kScardFCommError;
    EXPECT_EQ(RunCommand("20 11 01 01 00"), "64 00");
    // A card whose ATR cannot be read is still handed over, as a processor card.
    EXPECT_EQ(RunCommand("20 12 01 01 00"), "90 01");
}

// The reader is asked first and its answer is taken if it ends in a success status; otherwise the
// host supplies its own object. For the second interface the host knows nothing, so a failure
// there ends in 6A 00.
TEST_F(EmulationTest, GetStatusTakesTheReadersAnswerOnlyWithAStatusWord) {
    struct Case {
        const char* name;
        const char* command;
        ScResult readerResult;
        const char* readerAnswer;
        // Used for two fields, the recognised driver and its PIN verification. Together they add
        // unit 50 to the host's own list: 81 01 01 grows to 81 02 01 50, with the length byte
        // going from 1 to 2.
        uint32_t ccidPinVerify;
        const char* answer;
    };
    const Case cases[] = {
        {"reader's object", "20 13 00 46 00", 0, "46 03 44 45 5A 90 00", 0, "46 03 44 45 5A 90 00"},
        {"reader does not know it", "20 13 00 46 00", 0, "6D 00", 0,
         "46 0F 44 45 5A 4F 52 43 54 3F 3F 3F 56 31 2E 37 30 90 00"},
        {"reader answers a lone byte", "20 13 00 46 00", 0, "90", 0,
         "46 0F 44 45 5A 4F 52 43 54 3F 3F 3F 56 31 2E 37 30 90 00"},
        {"reader fails", "20 13 00 46 00", pc::kScardWRemovedCard, "", 0,
         "46 0F 44 45 5A 4F 52 43 54 3F 3F 3F 56 31 2E 37 30 90 00"},
        {"units of the reader", "20 13 00 81 00", 0, "81 02 40 50 90 00", 0, "81 02 40 50 90 00"},
        {"units without keypad", "20 13 00 81 00", 0, "6D 00", 0, "81 01 01 90 00"},
        {"units with our keypad", "20 13 00 81 00", 0, "6D 00", 1, "81 02 01 50 90 00"},
        {"other object", "20 13 00 47 00", 0, "90 00", 0, "6A 00"},
        {"second interface", "20 13 02 80 00", 0, "80 01 05 90 00", 0, "80 01 05 90 00"},
        {"second interface fails", "20 13 02 80 00", pc::kScardFCommError, "", 0, "6A 00"},
        {"second interface, lone byte", "20 13 02 80 00", 0, "05", 0, "6A 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Card().controlResult = c.readerResult;
        Card().controlAnswer = hex(c.readerAnswer);
        m_pd.ccid.identified = c.ccidPinVerify;
        m_pd.ccid.pinVerifySupported = c.ccidPinVerify;
        EXPECT_EQ(RunCommand(c.command), c.answer);
    }
    // A reader that lost its card makes the next command connect again.
    Card().controlResult = pc::kScardWRemovedCard;
    // The answer is not looked at, since the host's object is returned here as well. What counts
    // is the connection state, which has to fall back so that the next command connects anew
    // instead of using a dead handle.
    RunCommand("20 13 00 46 00");
    EXPECT_EQ(m_pd.state, PCSC_STATE_CONTEXT);
}

// INPUT and OUTPUT are refused with 69 00 while PCSCParam4 is 0, even if the reader has the
// feature for them. "result 0" stands for a command handed on to the reader without an answer from
// the emulation.
TEST_F(EmulationTest, InputAndOutputGoToTheReaderOnlyWhenEnabled) {
    struct Case {
        uint32_t enabled;
        uint32_t readerDirectFeature;
        uint32_t ourCcidDriver;
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {0, 0, 0, "69 00", "69 00"},
        {0, 0x00223004, 1, "69 00", "69 00"},
        {1, 0, 0, "result 0", "result 0"},
        {1, 0x00223004, 1, "result 0", "result 0"},
        // Our CCID driver without the reader-direct feature cannot take INPUT.
        {1, 0, 1, "69 00", "result 0"},
    };
    for (const Case& c : cases) {
        // Packs the three settings into one number for the failure message: 101 is enabled, no
        // reader-direct feature, our driver.
        SCOPED_TRACE(c.enabled * 100 + (c.readerDirectFeature != 0) * 10 + c.ourCcidDriver);
        m_pd.PCSCParam4 = c.enabled;
        // The array is indexed by feature tag minus one. No Reset is needed in this loop because
        // the three settings are written anew for each case.
        m_pd.features[FEATURE_MKT_READERDIRECT - 1].code = c.readerDirectFeature;
        m_pd.ccid.identified = c.ourCcidDriver;
        EXPECT_EQ(RunCommand("20 16 50 00 00"), c.input);
        EXPECT_EQ(RunCommand("20 17 40 00 03 50 01 41"), c.output);
    }
}

// Covers commands that have an entry in the command table but are none of the emulation's
// business. They come back as "result 0", which differs from "no row" for a command without an
// entry.
TEST_F(EmulationTest, CommandsLeftToTheReader) {
    for (const char* command :
         {"80 60 00 00 03 11 01 02", "80 61 01 00", "80 70 00 00 03 30 01 01", "80 71 00 05",
          "80 FF 00 00", "20 11 02 00", "20 11 01 02", "20 10 05 00"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(RunCommand(command), "result 0");
    }
    EXPECT_EQ(RunCommand("20 1F 00 00"), "no row");
    // The loop runs without Reset, so the log covers all the commands above: passing a command on
    // must not touch the card's power on the way.
    EXPECT_TRUE(Card().powerLog.empty());
}

// The optional data object 80 of REQUEST ICC holds the waiting time in seconds. The first part
// lets a card appear during the wait, the table covers waits that run out and those that are not
// waited at all.
TEST_F(EmulationTest, RequestIccPollsUntilTheCardIsThereOrTheTimeIsOver) {
    Card().state = pc::kCardAbsent;
    // The card becomes ready one second into a wait of 0A, ten seconds. The answer therefore has
    // to come from polling during the wait and not from a look at its end.
    m_clock.at(1000ms, [] { Card().state = pc::kCardSpecific; });
    const auto before = m_clock.elapsed();
    EXPECT_EQ(RunCommand("20 12 01 01 03 80 01 0A 00"), kAtr + " 90 01");
    EXPECT_GE(m_clock.elapsed() - before, 1000ms);
    // Leaves half a second for the poll to notice the card. Waiting out the ten seconds would fail
    // here although the answer is the same.
    EXPECT_LT(m_clock.elapsed() - before, 1500ms);

    struct Case {
        const char* command;
        uint32_t state;
        const char* answer;
        // 03 in the command gives 3000 ms. A value of 00, an object 80 of length 0 and a missing
        // object all mean that nothing is waited.
        std::chrono::milliseconds waited;
    };
    const Case cases[] = {
        {"20 12 01 01 03 80 01 03 00", pc::kCardAbsent, "62 00", 3000ms},
        {"20 12 01 01 03 80 01 03 00", pc::kCardPresent, "64 00", 3000ms},
        {"20 12 01 01 03 80 01 00 00", pc::kCardAbsent, "62 00", 0ms},
        {"20 12 01 01 02 80 00 00", pc::kCardAbsent, "62 00", 0ms},
        // Another interface than the first: the whole time is waited, then the reader asked.
        {"20 12 02 01 03 80 01 02 00", pc::kCardSpecific, "result 0", 2000ms},
        {"20 12 02 01 00", pc::kCardSpecific, "result 0", 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Reset();
        Card().state = c.state;
        const auto start = m_clock.elapsed();
        EXPECT_EQ(RunCommand(c.command), c.answer);
        EXPECT_GE(m_clock.elapsed() - start, c.waited);
        // The upper bound matters most for the rows with 0 ms, which have to answer at once, with
        // 300 ms as the margin.
        EXPECT_LT(m_clock.elapsed() - start, c.waited + 300ms);
    }
}

// SELECT FILE goes to the reader first and to the host's file tree when the reader answers 6D 00.
// READ BINARY then depends on who owns the selected file, which is why the commands in this test
// build on each other.
TEST_F(EmulationTest, TerminalFilesFromTheReaderOrTheHost) {
    struct Step {
        const char* command;
        const char* readerAnswer;
        const char* answer;
    };
    const Step steps[] = {
        // The reader's answer stands, a refusal included.
        {"00 A4 00 00 02 7F 70", "6A 82", "6A 82"},
        {"00 A4 00 00 02 7F 60", "90 00", "90 00"},
        // A reader that does not know the command leaves it to the host's tree.
        {"00 A4 00 00 02 3F 00", "6D 00", "18 00 18 00 88 00 00 00 00 00 90 00"},
        {"00 A4 00 00 02 7F 70", "6D 00", "12 00 12 00 88 00 00 00 00 00 90 00"},
        {"00 A4 00 00 02 70 21", "6D 00", "04 00 FF 00 08 00 0D 00 00 00 90 00"},
        {"00 A4 00 00 02 12 34", "6D 00", "6A 82"},
        {"00 D0 00 00 01 00", "6D 00", "69 85"},
    };
    // There is no Reset between the steps on purpose: the selection carries over, so that 7F 70 is
    // found below 3F 00 and 70 21 below 7F 70. Reordering the steps changes their answers.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        Card().controlAnswer = hex(s.readerAnswer);
        EXPECT_EQ(RunCommand(s.command), s.answer);
    }

    // With the host's card state file selected, READ BINARY is the host's, whatever the
    // reader would say: here a card ready in the reader.
    for (const char* select :
         {"00 A4 00 00 02 3F 00", "00 A4 00 00 02 7F 70", "00 A4 00 00 02 70 21"}) {
        // Byte n starts at character 3 * n of the text, so 30 skips the ten bytes of file data and
        // leaves the status word. The reader still answers 6D 00 from the last step, which keeps
        // these selections with the host.
        ASSERT_EQ(RunCommand(select).substr(30), "90 00");
    }
    Card().controlAnswer = hex("21 01 00 90 00");
    // The selections above did ask the reader. Their calls have to go, or the check for an empty
    // log after READ BINARY would fail.
    Card().controlLog.clear();
    const std::string state = RunCommand("00 B0 00 00 00");
    EXPECT_EQ(state.substr(0, 2), "21");
    // The third byte tells the two sources apart: the reader's prepared answer has 00 there, the
    // host's file has 02. The first byte is 21 in both.
    EXPECT_EQ(state.substr(6, 2), "02");
    EXPECT_TRUE(Card().controlLog.empty());
    EXPECT_EQ(m_owner.ReaderStatus, 0x6F);

    // Too small a buffer for the host's answer fails, without writing past it.
    Card().controlAnswer = hex("6D 00");
    // The answer to this selection has 12 bytes, ten of data and the status word, so 11 is the
    // largest size that must still be refused.
    EXPECT_EQ(RunCommand("00 A4 00 00 02 3F 00", 11), "result -5");
    // Without its terminal the command is the reader's.
    m_pd.owner = nullptr;
    EXPECT_EQ(RunCommand("00 A4 00 00 02 3F 00"), "result 0");
}

// PIN 81 of 4 ASCII digits: PERFORM VERIFICATION and MODIFY VERIFICATION DATA.
constexpr const char* kVerify = "20 18 01 00 0D 52 0B 41 06 00 20 00 81 04 FF FF FF FF";
// The lengths nest: 12 hex is 18 bytes of data, of which the object 52 holds 10 hex, 16. 06 and 0A
// are the places of the old and the new PIN in the card command 00 24, counted from 1: the first
// FF is its byte 6, and four digits later the new PIN starts at byte 10. A change to the PIN
// length has to adjust all of these.
constexpr const char* kModify =
    "20 19 01 00 12 52 10 41 06 0A 00 24 00 81 08 FF FF FF FF FF FF FF FF";

// Checks the order of the ways to enter a PIN: start and finish, the direct feature, our driver's
// own request, and finally the reader by itself. The first row offers both start/finish and
// direct, so it fixes which one wins.
TEST_F(EmulationTest, PinEntryTakesTheFirstWayTheReaderOffers) {
    constexpr uint32_t kStart = 0x00223008, kFinish = 0x0022300C, kDirect = 0x0022301C;
    constexpr uint32_t kModifyStart = 0x00223010, kModifyFinish = 0x00223014;
    constexpr uint32_t kModifyDirect = 0x00223020;
    struct Feature {
        uint8_t tag;
        uint32_t code;
    };
    struct Case {
        const char* name;
        const char* command;
        std::vector<Feature> features;
        // 2 stands for bit 0, verification; 4 for both bits, verification and modification; 1 for
        // our driver on a reader without a PIN pad.
        uint32_t ccidPinSupport;  // 0 not our driver, else 1 + the descriptor's PIN bits
        uint32_t noReaderDirect;
        ScResult readerResult;
        const char* readerAnswer;
        // The control codes in the order they must go out. An empty list means that the emulation
        // sent nothing to the reader itself, which is what separates "result 0" for a command
        // passed on from a request already made.
        std::vector<uint32_t> codes;
        const char* answer;
    };
    const uint32_t readerDirect = pc::platformControlCode(IOCTL_SMARTCARD_ZORVA_SPECIFIC);
    const Case cases[] = {
        {"start and finish",
         kVerify,
         {{1, kStart}, {2, kFinish}, {6, kDirect}},
         0,
         0,
         0,
         "90 00",
         {kStart, kFinish},
         "90 00"},
        {"direct", kVerify, {{6, kDirect}}, 0, 0, 0, "63 C2", {kDirect}, "63 C2"},
        {"modify direct",
         kModify,
         {{6, kDirect}, {7, kModifyDirect}},
         0,
         0,
         0,
         "90 00",
         {kModifyDirect},
         "90 00"},
        {"modify start",
         kModify,
         {{3, kModifyStart}, {4, kModifyFinish}},
         0,
         0,
         0,
         "90 00",
         {kModifyStart, kModifyFinish},
         "90 00"},
        {"an answer without status word",
         kVerify,
         {{6, kDirect}},
         0,
         0,
         0,
         "90",
         {kDirect},
         "result -3"},
        {"our driver's own request",
         kVerify,
         {},
         2,
         0,
         0,
         "90 00",
         {IOCTL_CCID_VERIFY_PIN},
         "90 00"},
        {"our driver without PIN pad", kVerify, {}, 1, 0, 0, "90 00", {}, "69 00"},
        {"our driver modifies", kModify, {}, 4, 0, 0, "90 00", {IOCTL_CCID_MODIFY_PIN}, "90 00"},
        {"a malformed command for our driver",
         "20 18 01 00 03 52 01 41",
         {},
         2,
         0,
         0,
         "90 00",
         {},
         "result -1"},
        // The reader does it alone: verification goes to it unchanged, the modification the
        // emulation sends itself and never lets go to the reader a second time.
        {"reader alone verifies", kVerify, {}, 0, 0, 0, "90 00", {}, "result 0"},
        {"reader alone modifies", kModify, {}, 0, 0, 0, "90 00", {readerDirect}, "90 00"},
        {"reader alone fails",
         kModify,
         {},
         0,
         0,
         pc::kScardFCommError,
         "",
         {readerDirect},
         "result -3"},
        {"reader alone, no status word", kModify, {}, 0, 0, 0, "90", {readerDirect}, "result -3"},
        {"reader-direct forbidden", kModify, {}, 0, 1, 0, "90 00", {}, "result 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        m_owner.makersReader = 1;  // feature codes go out as the reader listed them
        // Stores the codes where the handler looks them up. Tags 1 and 2 are start and finish of
        // the verification, 3 and 4 those of the modification, 6 and 7 the direct variants.
        for (const Feature& f : c.features) PCSCFeatureByTag(&m_pd, f.tag)->code = f.code;
        m_pd.ccid.identified = c.ccidPinSupport != 0;
        // The test for 0 has to come before the subtraction: the number is unsigned, so 0 - 1
        // would wrap to all bits set and give a foreign reader both PIN functions.
        m_pd.ccid.pinVerifySupported = (c.ccidPinSupport > 0 && ((c.ccidPinSupport - 1) & 1));
        m_pd.ccid.pinModifySupported = (c.ccidPinSupport > 0 && ((c.ccidPinSupport - 1) & 2));
        m_pd.PCSCParam0 = c.noReaderDirect;
        Card().controlResult = c.readerResult;
        Card().controlAnswer = hex(c.readerAnswer);
        EXPECT_EQ(RunCommand(c.command), c.answer);
        // Compares the codes as a sequence, so a missing finish call, a second request for the
        // same PIN or a wrong order fails even if the answer is right.
        std::vector<uint32_t> codes;
        for (const auto& call : Card().controlLog) codes.push_back(call.code);
        EXPECT_EQ(codes, c.codes);
    }
}

// With a window, the handlers tell it what the wait and the reader's PIN entry look like.
class EmulationPromptTest : public EmulationFixture {
  protected:
    // The window texts are compared in English below, so the result must not depend on the
    // language of the machine running the tests.
    EmulationPromptTest() { zv::platform::setLanguageOverride(zv::platform::Language::English); }
    // The override would otherwise outlast this test and apply to those run after it.
    ~EmulationPromptTest() override { zv::platform::setLanguageOverride(std::nullopt); }
    void TearDown() override {
        // The window goes before the fixture's own clean-up, and m_env still exists at this point
        // because members are destroyed after TearDown.
        ClosePromptDialog(&m_owner.promptWindow);
        EmulationFixture::TearDown();
    }
    // The lines the helper got from `from` on, without the window ids.
    std::vector<std::string> Told(size_t from = 0) {
        std::vector<std::string> out;
        const auto all = m_env.synced();
        for (size_t i = from; i < all.size(); ++i) {
            const auto verb = all[i].find(' ');
            // Finds the blank behind the window id. A line without any blank is sorted out first,
            // as npos + 1 would wrap to 0 and start the search over. "SET 7 line x" becomes "SET
            // line x"; a line of just a verb and an id has no second blank and is kept as it is.
            const auto id = verb == std::string::npos ? verb : all[i].find(' ', verb + 1);
            out.push_back(id == std::string::npos ? all[i]
                                                  : all[i].substr(0, verb) + all[i].substr(id));
        }
        return out;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    zvtest::DialogEnvironment m_env;
};

TEST_F(EmulationPromptTest, RequestIccCountsTheWaitDownInTheWindow) {
    m_owner.popup = 1;
    const Bytes command = hex("20 12 01 01 03 80 01 03 00");
    m_owner.promptWindow = PromptForCommand(command.data(), command.size(), 6);
    ASSERT_NE(m_owner.promptWindow, nullptr);
    // Remembers how many lines opening the window took, so that Told(opened) shows just what the
    // wait itself sent.
    const size_t opened = Told().size();
    Card().state = pc::kCardAbsent;

    EXPECT_EQ(RunCommand("20 12 01 01 03 80 01 03 00"), "62 00");
    const auto lines = Told(opened);
    // A wait of three seconds has to pass through these remaining times down to 0. Line breaks
    // reach the helper as %0D%0A, so the text is expected in that form.
    for (const char* left : {"2", "1", "0"}) {
        EXPECT_TRUE(Has(lines, std::string("SET text Please insert smart card.%0D%0A%0D%0A"
                                           "Remaining time: ") +
                                   left + " seconds"))
            << left;
    }
}

// The countdown is an extra: neither a terminal with prompts turned off nor a machine without a
// display may change the answer or shorten the wait.
TEST_F(EmulationPromptTest, WithoutPromptsOrWithoutADisplayTheWaitRunsAlone) {
    const Bytes command = hex("20 12 01 01 03 80 01 02 00");
    Card().state = pc::kCardAbsent;
    // A terminal that shows no prompts leaves its window alone.
    m_owner.promptWindow = PromptForCommand(command.data(), command.size(), 6);
    const size_t opened = Told().size();
    EXPECT_EQ(RunCommand("20 12 01 01 03 80 01 02 00"), "62 00");
    // The window is open here, yet popup was not set, so not a single line may reach it during the
    // wait.
    EXPECT_EQ(Told(opened), std::vector<std::string>{});
    ClosePromptDialog(&m_owner.promptWindow);

    // Replaces the environment for the rest of the test by one without a display. The window from
    // the first half is closed before that, while its own helper is still in place.
    zvtest::DialogEnvironment headless(zvtest::DialogEnvironment::Peer::Headless);
    m_owner.popup = 1;
    m_owner.promptWindow = PromptForCommand(command.data(), command.size(), 6);
    EXPECT_EQ(m_owner.promptWindow, nullptr);
    const auto before = m_clock.elapsed();
    EXPECT_EQ(RunCommand("20 12 01 01 03 80 01 02 00"), "62 00");
    // With no window to update, the two seconds still have to pass before 62 00 is returned.
    EXPECT_GE(m_clock.elapsed() - before, 2000ms);
    EXPECT_FALSE(headless.helperStarted());
}

TEST_F(EmulationPromptTest, AReaderTakingThePinAloneGetsItsPictureAndAClearLine) {
    // The fixture lists no PIN features and no driver of ours, so the modification takes the last
    // way, where the reader handles the PIN alone and the window can just show a picture.
    const Bytes command = hex(kModify);
    m_owner.promptWindow = PromptForCommand(command.data(), command.size(), 6);
    ASSERT_NE(m_owner.promptWindow, nullptr);
    // Puts something into the input line; on an empty line a missing clear would not be noticed.
    PromptDialogAppend(m_owner.promptWindow, "old");
    const size_t opened = Told().size();
    Card().controlAnswer = hex("90 00");
    EXPECT_EQ(RunCommand(kModify), "90 00");
    const auto lines = Told(opened);
    EXPECT_TRUE(Has(lines, "SET picture 103"));
    // The blank at the end belongs to the expected line: the text after it is empty, which is what
    // clears the display.
    EXPECT_TRUE(Has(lines, "SET line "));
    EXPECT_EQ(m_owner.promptWindow->line, "1. ");
}

// Takes the ATR apart without a card. In 3B 85 80 01 the 85 announces one further interface byte
// and 5 historical bytes, 80 again one interface byte, and 01 ends the chain with T=1; the next
// five bytes are the historical ones and 4D is the check byte.
TEST(AtrParser, FindsInterfaceAndHistoricalBytes) {
    struct Case {
        const char* atr;
        int result;
        const char* historical;
        uint8_t lastProtocol;
        // When the ATR leaves them out, the defaults are expected: 0x11 here, 0x0A for tc2. In the
        // row with 9F 96 the first interface byte is present and replaces the default by 0x96.
        uint8_t ta1;
        uint8_t tc2;
        uint8_t ta3;
    };
    const Case cases[] = {
        {"3B 85 80 01 4B 41 52 54 45 4D", 0, "4B 41 52 54 45", 1, 0x11, 0x0A, 0x20},
        {"3B 02 14 50", 0, "14 50", 0, 0x11, 0x0A, 0x00},
        {"3B 9F 96 80 1F C7 80 31 E0 73 FE 21 1B 64 41 04 00 00 82 90 00 1A", 0,
         "80 31 E0 73 FE 21 1B 64 41 04 00 00 82 90 00", 15, 0x96, 0x0A, 0xC7},
        {"3F 65 25 00 2C 09 69 90 00", 0, "2C 09 69 90 00", 0, 0x11, 0x0A, 0x00},
        // T=14 as the last protocol: no historical bytes for the caller.
        {"3B 82 0E AA BB", 0, "", 14, 0x11, 0x0A, 0x00},
        // Fewer bytes than announced: what is there, and the error.
        {"3B 85 80 01 4B 41", -1, "4B 41", 1, 0x11, 0x0A, 0x20},
        {"3B F5 11", -1, "", 0, 0x11, 0x0A, 0x00},
        {"3B", -1, "", 0, 0x11, 0x0A, 0x00},
        // More interface groups than the record holds: skipped, the historical bytes still found.
        {"3B 81 80 80 80 80 81 01 77", 0, "77", 1, 0x11, 0x0A, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atr);
        const Bytes atr = hex(c.atr);
        PCSCATRInfo info;
        EXPECT_EQ(PCSCParseATR(atr.data(), atr.size(), &info), c.result);
        // The count has to be that of the bytes found, not of those announced: 85 promises five,
        // but with 4B 41 as the last bytes it must be 2. The record is compared after a result of
        // -1 too, so the parser has to fill it in that case as well.
        EXPECT_EQ(toHex(info.historical, info.historicalCount), c.historical);
        EXPECT_EQ(info.lastProtocol, c.lastProtocol);
        EXPECT_EQ(info.TA[0], c.ta1);
        // The arrays count from 0 while the interface bytes count from 1, so TC2 is TC[1] and TA3
        // is TA[2].
        EXPECT_EQ(info.TC[1], c.tc2);
        EXPECT_EQ(info.TA[2], c.ta3);
    }
    // No ATR and no record to fill: the parser must report the error before it touches either
    // pointer.
    EXPECT_EQ(PCSCParseATR(nullptr, 0, nullptr), -1);
}

}  // namespace
}  // namespace emultest
