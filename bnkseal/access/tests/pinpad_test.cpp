// PIN entry through the part-10 features over the scripted WinSCard library: the structures
// sent, the key polling with its phases, echo and countdown, and the ways an entry ends.
#include <gtest/gtest.h>

#include "access/PinPadReaders.h"
#include "access/tests/FakePcscFixture.h"

namespace zv::bnkseal {
namespace {

using testing::FakePcscTest;
using testing::hex;

// Five header bytes and an eight-byte block, 13 in all. The block starts as 20 FF: format 2 with
// length 0, into which the reader puts the length and the digits. The change template below has
// two such blocks and 21 bytes.
const C_Bytelist kSignatureTemplate = hex("00 20 00 81 08 20 FF FF FF FF FF FF FF");
const C_Bytelist kChangeTemplate =
    hex("00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF");

std::string hexOf(const C_Bytelist& b) {
    return zv::sim::toHex(zv::sim::Bytes(b.begin(), b.end()));
}

// The forms the changes and the verification of the signature PIN hand over (the examples of the
// change and the CSA verification are in mktdirect_test.cpp).
TEST(PinStructures, BytesOfTheChangesAndTheSignaturePinVerification) {
    const C_Bytelist csaChange = hex("00 24 00 03 00");
    const C_Bytelist alphanum = hex("00 24 00 03 00 31 32 33 34 FF FF FF FF");
    struct Row {
        const char* what;
        C_Bytelist structure;
        std::string expected;
    };
    // In the first row 19 hex is 25, the user's 30 seconds less 5, and 0F 06 is the maximum 15
    // before the minimum 6. The values 1, 1, 1 combine to 89 (80 + 08 + 01), while 1, 0, 2 give
    // 82. The byte in front of the command is its length: 0D for 13 bytes, 05 for five.
    const Row rows[] = {
        {"signature PIN verification on the VEDA Advanced, a user time-out of 30 s",
         pinVerifyStructure({1, 1, 1, 6, 15, 0x47, 0, 0xEE, 0, 0, 30}, kSignatureTemplate),
         "19 EE 89 47 04 0F 06 03 00 09 04 00 00 00 00 0D " + hexOf(kSignatureTemplate)},
        {"CSA password change: characters carry no length field",
         pinModifyStructure({1, 0, 2, 5, 8, 0, 0, 0x12, 3, 0, 0}, csaChange),
         "00 12 82 00 00 00 00 08 05 03 03 03 09 04 00 01 02 00 00 00 05 00 24 00 03 00"},
        {"alphanumeric change: the new password behind the old one",
         pinModifyStructure({1, 0, 2, 5, 8, 0, 4, 0xEE, 1, 0, 0}, alphanum),
         "00 EE 82 00 00 00 04 08 05 01 03 03 09 04 00 01 02 00 00 00 0D " + hexOf(alphanum)},
    };
    for (const Row& r : rows) EXPECT_EQ(hexOf(r.structure), r.expected) << r.what;
}

template <class Reader>
class PinPadTest : public FakePcscTest {
  protected:
    PinPadTest() : FakePcscTest(zvtest::DialogEnvironment::Peer::Scripted) {}

    // The answers are queued in the order in which the constructor asks for them, so the script
    // must be complete before make_unique. The reset afterwards also clears the recorded calls,
    // which is why controls().front() is the start of the entry in the tests.
    std::unique_ptr<Reader> makeReader(zv::sim::CcidFeatureOptions features = {.pinVerify = true,
                                                                               .pinModify = true}) {
        queueFeatures(features);
        queueControl("90 00");
        queueControl("5A 56 2D 46 57 20 30 31 2E 30 37 90 00");
        queueControl("0C 00 DB 07 43 43 49 44");
        auto r = std::make_unique<Reader>(name());
        fake.reset();  // from here on the test's own script
        return r;
    }
    static std::string name() {
        return std::is_same_v<Reader, C_EMVOmnix> ? "ZORVA LumiVEX Reader III 00 00"
                                                  : "ZORVA VEDA Advanced 00 00";
    }
    // One byte answers one poll: 2B stands for a digit without telling which, 08 for a correction,
    // 0D for OK, 1B for cancel, 40 for the reader's time-out and 00 for no key yet.
    void keys(const std::string& hexKeys) {
        for (std::uint8_t k : hex(hexKeys)) fake.push("SCardControl", {.data = {k}});
    }
    PinVerifyTexts verifyTexts() {
        PinVerifyTexts t;
        setPromptText(t[0], "Bitte PIN eingeben");
        setPromptText(t[1], "PIN");
        return t;
    }
    PinChangeTexts changeTexts() {
        PinChangeTexts t;
        // Numbered texts let a test see which of the five prompts was shown in which phase.
        for (int i = 0; i < 5; ++i)
            setPromptText(t[static_cast<std::size_t>(i)], "text " + std::to_string(i));
        return t;
    }
    // The values one field of the PIN window took.
    std::vector<std::string> field(const std::string& name) {
        // Reads the value after the field name and one blank. A SET line that ends with the name
        // yields an empty string, so clearing a field is recorded as a step of its own.
        std::vector<std::string> out;
        for (const std::string& l : dialogs.synced()) {
            const auto at = l.find(" " + name);
            if (l.rfind("SET ", 0) != 0 || at == std::string::npos) continue;
            out.push_back(l.size() > at + name.size() + 2 ? l.substr(at + name.size() + 2) : "");
        }
        return out;
    }
    // Cuts each entry down to the eight hex digits of the control code, so that calls can be
    // counted without their data.
    std::vector<std::string> codes() {
        std::vector<std::string> out;
        for (const std::string& c : controls()) out.push_back(c.substr(0, 8));
        return out;
    }
};

using VedaTest = PinPadTest<C_VEDAAdvanced>;
using EmvTest = PinPadTest<C_EMVOmnix>;

TEST_F(VedaTest, VerifyStartsPollsEchoesAndFinishes) {
    auto reader = makeReader();
    queueControl("");  // START
    // Ten polls for six digits: the 00 changes nothing in the window, the 08 takes the third star
    // away again, and four more digits lead to six stars before the OK clears the field.
    keys("2B 00 2B 2B 08 2B 2B 2B 2B 0D");
    queueControl("90 00");  // FINISH
    std::uint8_t step = 20;
    EXPECT_EQ(reader->rs_verifyPin(1, 1, 1, 6, 14, 0x47, kSignatureTemplate, verifyTexts(), step),
              C_Bytelist{});
    const auto c = controls();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c.front(), "00223008 00 EE 89 47 04 0E 06 03 00 09 04 00 00 00 00 0D " +
                             zv::sim::toHex(zv::sim::Bytes(kSignatureTemplate.begin(),
                                                           kSignatureTemplate.end())));
    EXPECT_EQ(c.back(), "0022300C");
    EXPECT_EQ(std::count(c.begin(), c.end(), "00223018"), 10);
    EXPECT_EQ(field("keys"), (std::vector<std::string>{"*", "**", "***", "**", "***", "****",
                                                       "*****", "******", ""}));
    EXPECT_EQ(field("text"), std::vector<std::string>{"Bitte PIN eingeben"});
    EXPECT_EQ(field("label"), std::vector<std::string>{"PIN Eingabe:"});
}

TEST_F(VedaTest, HowAnEntryEnds) {
    struct Case {
        const char* name;
        const char* keys;    // key answers; "" none
        const char* finish;  // the FINISH answer
        const char* scec;
        const char* sw;
        int category;
    };
    // The key that ends the polling does not decide the result; the status word of FINISH does. In
    // the last row FINISH brings no bytes at all, so the third byte of the code is 00 and sw keeps
    // 90 00.
    const Case cases[] = {
        {"cancel on the keypad", "2B 1B", "64 01", "00 01 01 14 64 01", "64 01", 1},
        {"time-out of the reader", "2B 40", "64 00", "00 01 01 14 64 00", "64 00", 1},
        {"wrong PIN", "2B 0D", "63 C2", "00 01 01 14 63 C2", "63 C2", 1},
        {"no answer", "0D", "", "00 01 00 14 00 00", "90 00", 1},
    };
    for (const Case& c : cases) {
        auto reader = makeReader();
        queueControl("");
        keys(c.keys);
        queueControl(c.finish);
        std::uint8_t step = 20;
        try {
            reader->rs_verifyPin(1, 1, 1, 6, 14, 0x47, kSignatureTemplate, verifyTexts(), step);
            ADD_FAILURE() << c.name;
        } catch (const C_ReaderException& e) {
            EXPECT_EQ(e.scec, hex(c.scec)) << c.name;
            EXPECT_EQ(e.sw, hex(c.sw)) << c.name;
            EXPECT_EQ(e.category, c.category) << c.name;
        }
        const auto cs = codes();
        // makeReader clears the record for each case, so this counts one entry. An entry that
        // fails must still be finished on the reader, but the error path must not send FINISH a
        // second time.
        EXPECT_EQ(std::count(cs.begin(), cs.end(), "0022300C"), 1) << c.name << ": finished once";
    }
}

TEST_F(VedaTest, AFailedPollIsPassedOverWhileTheCountdownRuns) {
    auto reader = makeReader();
    // The interval is a global, so it is put back to 1000 after the call. With the countdown
    // frozen the 50 failed polls cannot run it out, and the entry ends through the OK: 50 failures
    // and two keys make 52 polls.
    g_pinTimerInterval = 0;  // the countdown stands still
    queueControl("");
    for (int i = 0; i < 50; ++i) queueControl("", static_cast<long>(SCARD_E_COMM_DATA_LOST));
    keys("2B 0D");
    queueControl("90 00");
    std::uint8_t step = 20;
    EXPECT_NO_THROW(
        reader->rs_verifyPin(1, 1, 1, 6, 14, 0x47, kSignatureTemplate, verifyTexts(), step));
    g_pinTimerInterval = 1000;
    const auto cs = codes();
    EXPECT_EQ(std::count(cs.begin(), cs.end(), "00223018"), 52);
}

TEST_F(VedaTest, AReaderThatNeverEndsTheEntryIsLeftAfterFiveMinutes) {
    auto reader = makeReader();
    g_pinTimerInterval = 0;
    queueControl("");  // every poll after it: no key
    std::uint8_t step = 20;
    const auto before = clock.elapsed();
    // With the countdown frozen, the limit of five minutes is what ends the loop. It is measured
    // on the fixture's clock, and the entry is still finished on the reader before the exception
    // leaves.
    EXPECT_THROW(
        reader->rs_verifyPin(1, 1, 1, 6, 14, 0x47, kSignatureTemplate, verifyTexts(), step),
        C_ReaderException);
    g_pinTimerInterval = 1000;
    EXPECT_GE(clock.elapsed() - before, std::chrono::minutes(5));
    EXPECT_EQ(codes().back(), "0022300C") << "finished on the reader";
}

TEST_F(EmvTest, APulledCardEndsTheEntryOnTheReader) {
    auto reader = makeReader();
    queueControl("");
    keys("2B 2B");
    queueControl("", static_cast<long>(SCARD_W_REMOVED_CARD));
    std::uint8_t step = 20;
    try {
        reader->rs_verifyPin(1, 1, 1, 6, 14, 0x47, kSignatureTemplate, verifyTexts(), step);
        FAIL();
    } catch (const C_ReaderException& e) {
        // A removed card has a code of its own without the step, unlike the other failures,
        // together with sw 43 21 and category 3. FINISH is sent all the same, so that the reader
        // does not stay in its entry.
        EXPECT_EQ(e.scec, hex("00 01 05 00 00 00"));
        EXPECT_EQ(e.sw, hex("43 21"));
        EXPECT_EQ(e.category, 3);
    }
    EXPECT_EQ(codes().back(), "0022300C");
}

TEST_F(EmvTest, AFailedPollEndsTheEntryAtOnce) {
    auto reader = makeReader();
    queueControl("");
    // The same error that the VEDA Advanced passes over 50 times ends the entry here after one
    // poll; the two reader classes differ in this on purpose of their polling rules, so a change
    // to shared polling code must keep both.
    queueControl("", static_cast<long>(SCARD_E_COMM_DATA_LOST));
    std::uint8_t step = 20;
    EXPECT_THROW(
        reader->rs_verifyPin(1, 1, 1, 6, 14, 0x47, kSignatureTemplate, verifyTexts(), step),
        C_ReaderException);
    const auto cs = codes();
    EXPECT_EQ(std::count(cs.begin(), cs.end(), "00223018"), 1);
    EXPECT_EQ(cs.back(), "0022300C") << "the entry is ended on the reader";
}

TEST_F(VedaTest, ChangeGoesThroughItsThreePhases) {
    auto reader = makeReader();
    queueControl("");
    // Phase 1: a correction with nothing typed, then the maximum (6) moves on by itself;
    // phase 2: three digits and OK; phase 3: two digits and OK.
    keys("08 2B 2B 2B 2B 2B 2B 2B 2B 2B 0D 2B 2B 0D");
    queueControl("90 00");
    std::uint8_t step = 21;
    reader->rs_modifyPin(1, 1, 1, kChangeTemplate, 4, 6, 9, changeTexts(), step);
    // The sixth digit reaches the maximum and closes phase 1 without an OK: five stars are
    // followed directly by the cleared field. Phases 2 and 3 end with their OK although three and
    // two digits lie under the minimum of 4, so the polling does not check the minimum.
    EXPECT_EQ(field("text"), (std::vector<std::string>{"text 0", "text 1", "text 2"}));
    EXPECT_EQ(field("keys"), (std::vector<std::string>{"*", "**", "***", "****", "*****", "", "*",
                                                       "**", "***", "", "*", "**", ""}));
    const auto start = controls().front();
    // Cuts out the code, a blank and the first 21 bytes of the structure. There 09 is the offset
    // passed in, 06 04 are maximum and minimum, and 15 hex is the 21 bytes of the change template.
    EXPECT_EQ(start.substr(0, 8 + 1 + 3 * 21 - 1),
              "00223010 00 12 89 47 04 00 09 06 04 03 03 03 09 04 00 01 02 00 00 00 15");
}

TEST_F(VedaTest, AlphanumericChangeEndsWithTheSecondConfirmation) {
    // The old password is in the command: the reader asks the new one and its repetition, and
    // the polling ends with the second OK instead of waiting for a third entry.
    auto reader = makeReader();
    queueControl("");
    // Two entries of four digits with an OK each. Prompt 0, the one for the old password, is never
    // shown, and the count of ten polls shows that nothing is asked after the second OK.
    keys("2B 2B 2B 2B 0D 2B 2B 2B 2B 0D");
    queueControl("90 00");
    std::uint8_t step = 21;
    reader->rs_modifyPinAlphanum(1, 0, 2, hex("00 24 00 03 00 31 32 FF FF FF FF FF FF"), 4, 8, 2,
                                 changeTexts(), step);
    EXPECT_EQ(field("text"), (std::vector<std::string>{"text 1", "text 2"}));
    const auto cs = codes();
    EXPECT_EQ(std::count(cs.begin(), cs.end(), "00223018"), 10);
    EXPECT_EQ(cs.back(), "00223014");
    // The 02 is the offset of the new password behind the two characters 31 32 of the old one, and
    // 08 04 are maximum and minimum. The closing 0D counts the 13 bytes of the command.
    EXPECT_EQ(controls().front().substr(9, 3 * 21 - 1),
              "00 EE 82 00 00 00 02 08 04 01 03 03 09 04 00 01 02 00 00 00 0D");
}

TEST_F(VedaTest, WithoutTheModifyFeaturesNothingStarts) {
    // This class needs the start, poll and finish codes for a change. Without them it throws
    // before a control is sent or a window opened; the step 21 appears as 15 hex, with 00 before
    // it because no card answered.
    auto reader = makeReader({.pinVerify = true, .pinModify = true, .noKeypress = true});
    std::uint8_t step = 21;
    try {
        reader->rs_modifyPin(1, 1, 1, kChangeTemplate, 6, 12, 9, changeTexts(), step);
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 00 15 00 00"));
    }
    EXPECT_TRUE(controls().empty());
    EXPECT_TRUE(field("text").empty()) << "no dialog";
}

TEST_F(EmvTest, DirectOnlyReaderChangesWithoutPolling) {
    auto reader = makeReader({.pinVerify = true, .pinModify = true, .noKeypress = true});
    // A single answer suffices: the direct feature runs the whole entry inside one call and
    // returns the card's status word. With no polls there is no progress to show, so the label and
    // the countdown stay unset.
    queueControl("90 00");
    std::uint8_t step = 21;
    reader->rs_modifyPin(1, 1, 1, kChangeTemplate, 6, 12, 9, changeTexts(), step);
    EXPECT_EQ(codes(), std::vector<std::string>{"00223020"});
    EXPECT_EQ(fake.calls().back().num("cbRecvLength"), 258u);
    EXPECT_EQ(field("label"), std::vector<std::string>{}) << "no label";
    EXPECT_TRUE(field("timer").empty()) << "no countdown";
}

TEST_F(VedaTest, TheUserTimeOutShortensTheReadersAndTheCountdown) {
    auto reader = makeReader();
    // Set after makeReader, because creating the first reader object clears the user time-out.
    C_PCSCReader::set_user_timeout(30000);
    g_pinTimerInterval = 0;  // the countdown stands still
    queueControl("");
    keys("2B 2B 2B 2B 2B 2B 0D");
    queueControl("90 00");
    std::uint8_t step = 20;
    reader->rs_verifyPin(1, 1, 1, 6, 14, 0x47, kSignatureTemplate, verifyTexts(), step);
    g_pinTimerInterval = 1000;
    EXPECT_EQ(controls().front().substr(9, 2), "19") << "30 - 5 seconds";
    // The reader gets 25 seconds and the window counts from 30, so the reader gives up first. With
    // the interval at 0 no tick changes the value, and the 29 comes from the confirmation alone.
    EXPECT_EQ(g_pinCountdownSeconds.load(), 29) << "from 30, reset to 29 by the confirmation";
    C_PCSCReader::set_user_timeout(0);
}

}  // namespace
}  // namespace zv::bnkseal
