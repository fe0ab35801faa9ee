// The terminal commands the host answers for a native-protocol reader, run as CT_data's table
// runs them, against the simulated reader with its keypad and display. Keys are typed at their
// times, from the reader's first look on; a key that comes in the answer to another command
// (a display text) is that command's.
#include "CardEngine.h"
#include "Command.h"
#include "NativeLink.h"
#include "serial_fixture.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"

namespace serialtest {
namespace {

using zv::sim::fromHex;

// Runs terminal commands through CTCommandExecute and returns the answers as spaced hex. Waiting
// passes on the virtual clock, so tests can demand exact durations without real delays.
class CommandsTest : public SerialTest {
  protected:
    std::shared_ptr<zv::sim::NativeReader> reader = std::make_shared<zv::sim::NativeReader>();
    std::shared_ptr<zv::sim::FileSystemCard> fs = zv::sim::makeDemoCard(zv::sim::Protocol::T0);

    void SetUp() override {
        SerialTest::SetUp();
        engine() = CardEngineState{};
        attach(reader);
        open(PROTOCOL_NATIVE);
        // The context is told that the reader has a display and a keypad. GET STATUS and INPUT
        // answer by these fields, and tests clear display to see the difference.
        ctx->display = 1;
        ctx->keypad = 1;
        CardEngineReset(ctx.get());
    }
    // The wrapper is new on each call but fs is the same object, so whatever the file system card
    // remembers outlasts a reinsertion.
    void insertCard() { reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(fs)); }
    struct Answer {
        int result;
        std::string bytes;
    };
    Answer run(const std::string& command, uint16_t size = 300) {
        const Bytes c = fromHex(command);
        uint8_t dad = 1;
        uint8_t sad = 2;
        std::vector<uint8_t> response(size);
        // Goes in as the capacity of the response buffer; the length of the answer is taken from
        // the result.
        uint16_t lenr = size;
        const int r = CTCommandExecute(ctx.get(), &dad, &sad, c.data(),
                                       static_cast<uint16_t>(c.size()), response.data(), &lenr);
        // A negative result leaves bytes empty, so tests of such errors look at result.
        if (r < 0) return {r, ""};
        return {r, hexOf(Bytes(response.begin(), response.begin() + r))};
    }
    std::string lastDisplay() const {
        const auto log = reader->displayLog();
        return log.empty() ? "" : log.back();
    }
};

TEST_F(CommandsTest, ResetCt) {
    insertCard();
    EXPECT_EQ(run("20 11 01 01 00").bytes, "3B 10 11 90 01");
    EXPECT_EQ(run("20 11 00 00").bytes, "90 00");
    EXPECT_EQ(run("20 11 02 00").bytes, "6A 00");
}

TEST_F(CommandsTest, RequestIcc) {
    const auto start = clock.elapsed();
    EXPECT_EQ(run("20 12 01 00 01 05").bytes, "62 00");
    EXPECT_EQ(clock.elapsed() - start, 5000ms) << "50 steps of 100 ms";
    ctx->AlphaDisplay = 1;
    // The key comes 300 ms into the 5 s wait and ends it with 64 01 instead of the 62 00 of a
    // timeout.
    reader->keypad().type("C", 300ms);
    EXPECT_EQ(run("20 12 01 00 01 05").bytes, "64 01");
    EXPECT_EQ(lastDisplay(), "\fAbbruch");
    insertCard();
    // The answer is the card's ATR, 3B 10 11, followed by the status word 90 01. It leaves the
    // card powered, which the next request relies on.
    EXPECT_EQ(run("20 12 01 01 00").bytes, "3B 10 11 90 01");
    EXPECT_EQ(run("20 12 01 00").bytes, "62 01") << "powered already";
}

TEST_F(CommandsTest, RequestIccRefusesDataObjects) {
    std::string longText = "20 12 01 00 24 50 22";
    // Lc 24 is 36: tag 50, its length byte 22 and these 34 characters. The lengths agree with each
    // other, so the refusal is for a text that is too long.
    for (int i = 0; i < 34; ++i) longText += " 41";
    const struct {
        std::string command;
        const char* sw;
    } cases[] = {
        {longText, "67 00"},
        {"20 12 01 00 03 81 01 00", "6A 80"},
        {"20 12 01 00 06 80 01 05 80 01 05", "6A 80"},
        {"20 12 02 00", "6A 00"},
        {"20 12 01 13", "6A 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.command).bytes, c.sw) << c.command;
}

TEST_F(CommandsTest, GetStatus) {
    // Two bytes have room for a bare status word but not for a data object in front of it.
    EXPECT_EQ(run("20 13 00 80 00", 2).result, IS_OVERFLOW);
    insertCard();
    run("20 12 01 00");
    EXPECT_EQ(run("20 13 00 80 00").bytes, "80 01 05 90 00");
    EXPECT_EQ(run("20 13 00 81 00").bytes, "81 03 01 40 50 90 00");
    // Without a display the entry 40 drops out of the list, and the object's length falls from 3
    // to 2.
    ctx->display = 0;
    EXPECT_EQ(run("20 13 00 81 00").bytes, "81 02 01 50 90 00");
    EXPECT_EQ(run("20 13 00 46 00").bytes.substr(0, 5), "46 0F");
    EXPECT_EQ(run("20 13 00 47 00").bytes, "6A 00");
}

TEST_F(CommandsTest, EjectIcc) {
    insertCard();
    run("20 12 01 00");
    auto start = clock.elapsed();
    // Without a waiting time the command returns at once, so the clock must not move. With 03 it
    // waits the full 3 s for a removal that does not come.
    EXPECT_EQ(run("20 15 01 00").bytes, "90 00");
    EXPECT_EQ(clock.elapsed(), start);
    start = clock.elapsed();
    EXPECT_EQ(run("20 15 01 00 01 03").bytes, "62 00") << "the card stays in";
    EXPECT_EQ(clock.elapsed() - start, 3000ms);
    EXPECT_EQ(run("20 15 01 00 00").bytes, "67 00");
}

TEST_F(CommandsTest, InputFromTheKeypad) {
    struct Case {
        const char* name;
        const char* keys;
        std::chrono::milliseconds gap;
        const char* later;  // typed after a pause of 6 s
        const char* command;
        const char* answer;
        std::chrono::milliseconds took;
    };
    // The gap precedes each key, so 123E at 200 ms ends after 4 x 200 = 800 ms. In the case with a
    // pause, 12 takes 400 ms and E follows 6000 ms later, giving 6400 ms; the digits must survive
    // that pause. With a fixed length of 4, the fourth digit ends the entry without E.
    const Case cases[] = {
        {"digits and enter", "123E", 200ms, "", "20 16 50 01 00", "31 32 33 90 00", 800ms},
        {"enter alone", "E", 200ms, "", "20 16 50 01 00", "90 00", 200ms},
        {"no key at all", "", 0ms, "", "20 16 50 01 00", "64 00", 20000ms},
        {"enter after the display was cleared", "12", 200ms, "E", "20 16 50 01 00", "31 32 90 00",
         6400ms},
        {"a fixed length ends the entry", "1234", 200ms, "", "20 16 50 01 04", "31 32 33 34 90 00",
         800ms},
        {"cancel", "1C", 200ms, "", "20 16 50 01 00", "64 01", 400ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader->keypad().type(c.keys, c.gap);
        if (*c.later) reader->keypad().type(c.later, 6000ms);
        const auto start = clock.elapsed();
        EXPECT_EQ(run(c.command).bytes, c.answer);
        EXPECT_EQ(clock.elapsed() - start, c.took);
    }
    ctx->display = 0;
    EXPECT_EQ(run("20 16 50 01 00").bytes, "6D 00");
}

TEST_F(CommandsTest, PerformVerificationBuildsThePinBlockTemplate) {
    insertCard();
    run("20 12 01 00");
    run("00 A4 04 00 06 D2 76 00 00 05 01");
    // Drops the frames of activation and SELECT, so that writes() holds what the PIN command
    // sends.
    line->clearLog();
    reader->keypad().type("1234E", 200ms);
    // A format-2 block goes to the reader empty; the card compares it with its ASCII PIN.
    EXPECT_EQ(run("20 18 01 00 08 52 06 02 07 00 20 00 81").bytes, "63 C2");
    // Without this flag the test would pass even if no PIN frame went out, since the loop skips
    // frames with other opcodes.
    bool sent = false;
    for (const Bytes& w : writes()) {
        if (w[0] != NATIVE_VERIFY_PIN) continue;
        sent = true;
        // Opcode, length and LRC are cut off. What remains is format 02, position 07, the card
        // command, and the Lc 08 and empty 8-byte block that the host has added; the typed digits
        // do not appear.
        EXPECT_EQ(hexOf(Bytes(w.begin() + 2, w.end() - 1)),
                  "02 07 00 20 00 81 08 2F FF FF FF FF FF FF FF");
    }
    EXPECT_TRUE(sent);
    reader->keypad().type("1234E", 200ms);
    // Here the application supplies the block itself, Lc 04 and four FF as places for the digits,
    // and format 01 matches the card's ASCII PIN.
    EXPECT_EQ(run("20 18 01 00 0D 52 0B 01 07 00 20 00 81 04 FF FF FF FF").bytes, "90 00");
    EXPECT_EQ(run("20 18 01 00 02 80 00").bytes, "67 00");
    EXPECT_EQ(run("20 18 01 00 08 52 06 02 02 00 20 00 81").bytes, "6A 80")
        << "a position in front of the command";
    EXPECT_EQ(ctx->VerifyPending, 0u) << "no PIN command is left waiting";
}

TEST_F(CommandsTest, ModifyVerificationDataBuildsBothBlocks) {
    insertCard();
    run("20 12 01 00");
    line->clearLog();
    // The old PIN, the new PIN and the new PIN once more, each closed with enter.
    reader->keypad().type("1234E5678E5678E", 200ms);
    run("20 19 01 00 09 52 07 02 07 0F 00 24 00 81");
    bool sent = false;
    for (const Bytes& w : writes()) {
        if (w[0] != NATIVE_MODIFY_PIN) continue;
        sent = true;
        EXPECT_EQ(hexOf(Bytes(w.begin() + 2, w.begin() + 9)), "02 07 0F 00 24 00 81");
        // Lc 10 is 16, two empty blocks of 8 bytes. The new PIN's position 0F (15) is thus the old
        // one's 07 plus 8.
        EXPECT_EQ(hexOf(Bytes(w.begin() + 9, w.end() - 1)),
                  "10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF");
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(ctx->NewPinPosition, 15);
}

TEST_F(CommandsTest, InterfaceSettingsReachTheReaderAndTheCardStateIsReported) {
    line->clearLog();
    EXPECT_EQ(run("80 60 00 00 03 11 01 02").bytes, "90 00");
    bool sent = false;
    // The frame is opcode 18, length 01, index 02 and the LRC: 18 xor 01 xor 02 = 1B.
    for (const Bytes& w : writes()) sent = sent || hexOf(w) == "18 01 02 1B";
    EXPECT_TRUE(sent) << "opcode 24 with the speed index";
    EXPECT_EQ(ctx->stopBits, 2);
    EXPECT_EQ(ctx->parity, 0u);
    // The card state object after a T=1 card's first command.
    reader->insertCard(
        std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard(zv::sim::Protocol::T1)));
    run("20 12 01 00");
    // Address 0 sends the SELECT to the card itself, while run() addresses the terminal with 1.
    // Its P2 of 0C asks for no data, so the status word's 2 bytes are the whole answer.
    uint8_t dad = 0, sad = 2, response[64];
    const Bytes select = fromHex("00 A4 04 0C 06 D2 76 00 00 05 01");
    ASSERT_EQ(
        NativeICCExchange(ctx.get(), &dad, &sad, select.data(), 11, response, sizeof response, 0),
        2);
    run("00 A4 00 00 02 7F 70");
    run("00 A4 00 00 02 70 21");
    EXPECT_EQ(run("00 B0 00 00 00").bytes, "21 04 02 80 89 8A 22 01 02 26 01 02 90 00");
}

TEST_F(CommandsTest, PinsStayOutOfTheRawTrace) {
    // Started before the card is activated, so that all three ways a PIN or key can travel are
    // traced: typed for a PIN command, sent by the application, and typed for INPUT.
    trace(3);
    insertCard();
    run("20 12 01 00");
    run("00 A4 04 00 06 D2 76 00 00 05 01");
    reader->keypad().type("1234E", 200ms);
    run("20 18 01 00 0D 52 0B 01 07 00 20 00 81 04 FF FF FF FF");
    // A PIN the application sends itself, and keys typed for INPUT.
    uint8_t dad = 0, sad = 2, response[64];
    // 31 32 33 34 is the PIN 1234 in ASCII, the byte pattern that must be missing from the trace
    // below.
    const Bytes verify = fromHex("00 20 00 81 04 31 32 33 34");
    NativeICCExchange(ctx.get(), &dad, &sad, verify.data(), 9, response, sizeof response, 0);
    reader->keypad().type("987E", 200ms);
    EXPECT_EQ(run("20 16 50 00 00").bytes, "39 38 37 90 00");
    const std::string text = traceText();
    EXPECT_NE(text.find("** ** ** **"), std::string::npos);
    EXPECT_EQ(text.find("31 32 33 34"), std::string::npos);
    // The answers that carried the keys of INPUT in their status byte were hidden as they came.
    std::size_t hidden = 0;
    // Counts the lines whose two bytes are both masked. In a status-only frame the LRC is 01 xor
    // the status, so it would give away the key as well. At least three are expected, one for each
    // digit of 987.
    for (std::size_t at = 0; (at = text.find("    < ** **\n", at)) != std::string::npos; ++at) {
        ++hidden;
    }
    EXPECT_GE(hidden, 3u);
}

}  // namespace
}  // namespace serialtest
