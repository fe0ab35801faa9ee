// The session's passwords and PINs: the commands the retry-counter reads and the CSA reset send,
// the inputs the reader layer gets (the old CSA password from the PC dialog as Windows-1252
// bytes), the refusals before anything is sent, and which security environment the card is left
// in.
#include "reader/tests/FakeReader.h"
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::hex;
using testing::resultText;
using testing::SessionTest;
using testing::traceLines;

class Passwords : public SessionTest {
  protected:
    // An initialised session on the card model.
    SessionPtr ready() {
        const int handle = openReader();
        EXPECT_EQ(initReader(handle), 1) << resultText(last);
        return C_BnkSeal::getBnkSealByCtHandle(handle);
    }
    // A session whose card commands the test scripts.
    SessionPtr scripted() {
        access.prepare = [](C_FakeReader& r) { r.applicationActive = true; };
        return C_BnkSeal::getBnkSealByCtHandle(openReader());
    }
    C_FakeReader& fake(const SessionPtr& s) { return static_cast<C_FakeReader&>(s->reader()); }
    // Whether a line of this test's trace holds the text.
    bool traced(const std::string& text) const {
        const std::vector<std::string> lines = traceLines();
        for (std::size_t i = m_traceStart; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return true;
        }
        return false;
    }

  private:
    // The trace of the process goes on from test to test.
    std::size_t m_traceStart = traceLines().size();
};

TEST_F(Passwords, RetryCountersComeFromTheRecordsTheCardNames) {
    struct Case {
        const char* name;
        C_Bytelist seek;    // answer to SEEK
        C_Bytelist record;  // answer to READ RECORD
        const char* result;
        std::uint8_t counter;
    };
    const Case cases[] = {
        {"record 3", hex("04 02 0E 03 03 90 00"), hex("90 02 90 00"), "0 / ''", 2},
        {"short record", hex("04 02 0E 03 03 90 00"), hex("90 90 00"), "3 / '03 01 '", 0xAA},
        {"short seek", hex("04 02 0E 03 90 00"), {}, "3 / '03 01 '", 0xAA},
    };
    for (const Case& c : cases) {
        const SessionPtr s = scripted();
        C_FakeReader& r = fake(s);
        r.expect(hex("00 A4 00 0C"), hex("90 00"));
        r.expect(hex("00 22 F3 01"), hex("90 00"));
        r.expect(hex("00 A4 02 0C 02 00 15"), hex("90 00"));
        r.expect(hex("00 A2 01 07 04 04 02 0E 03 00"), c.seek);
        if (!c.record.empty()) {
            r.expect(hex("00 A4 02 0C 02 00 16"), hex("90 00"));
            r.expect(hex("00 B2 03 04 00"), c.record);
        }
        std::uint8_t counter = 0xAA;
        EXPECT_EQ(resultText(s->get_fbz_csa_password(&counter)), c.result) << c.name;
        EXPECT_EQ(counter, c.counter) << c.name;
        EXPECT_TRUE(r.scriptDone()) << c.name;
        C_BnkSeal::clear();
    }
    EXPECT_TRUE(traced(" <- get_fbz_csa_password - ** exception was thrown"));

    const SessionPtr s = scripted();
    C_FakeReader& r = fake(s);
    r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    r.expect(hex("00 A4 02 0C 02 00 16"), hex("90 00"));
    r.expect(hex("00 B2 01 04 00"), hex("90 03 90 00"));
    std::uint8_t counter = 0;
    EXPECT_EQ(resultText(s->get_fbz_signature_pin(&counter)), "0 / ''");
    EXPECT_EQ(counter, 3);
}

TEST_F(Passwords, PinChangeStateTakesOnly03Or81AndLeavesTheStateOnAFailure) {
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    for (const C_Bytelist& p2 : {hex("82"), C_Bytelist{}, hex("03 81")}) {
        const std::size_t before = r.sent.size();
        std::uint8_t state = 0xAA;
        EXPECT_EQ(resultText(s->get_PIN_change_state(p2, &state)), "4 / '00 04 '");
        EXPECT_EQ(state, 0xAA);
        EXPECT_EQ(r.sent.size(), before) << "nothing sent";
    }
    EXPECT_TRUE(traced(" <- get_PIN_change_state Input Error (p2 are not '03' or '81')"));
    std::uint8_t state = 0xAA;
    EXPECT_EQ(resultText(s->get_PIN_change_state(hex("03"), &state)), "0 / ''");
    EXPECT_EQ(state, 0xFF) << "the CSA password, not yet verified";
}

TEST_F(Passwords, PinChangeStateGivesTheReaderLayersRefusalUnmapped) {
    // Here the session holds no activation ID of the reader's.
    const SessionPtr s = scripted();
    C_FakeReader& r = fake(s);
    r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    std::uint8_t state = 0xAA;
    EXPECT_EQ(resultText(s->get_PIN_change_state(hex("81"), &state)),
              "4 / '00 00 06 00 01 02 02 00 00 '");
    EXPECT_EQ(state, 0xAA);
    EXPECT_TRUE(traced(" <- get_PIN_change_state - ** KT error ('00 00 06 00 01 02 02 00 00 ')"));
}

TEST_F(Passwords, ResetPinOrPasswordChecksItsInputsAfterRestoringTheFirstEnvironment) {
    struct Case {
        C_Bytelist pinOrPwd, numberRc;
        const char* result;
        const char* line;
    };
    const Case cases[] = {
        {hex("02"), hex("FF"), "3 / '00 04 '",
         " <- reset_PINorPWD_RC Input Error (pin_or_pwd are not 0 or 1)"},
        {{}, hex("FF"), "3 / '00 04 '", "pin_or_pwd are not 0 or 1"},
        {hex("00"), hex("06"), "3 / '00 04 '",
         " <- reset_PINorPWD_RC Input Error (number_rc are not FF or between 0 and 5)"},
        {hex("01"), hex("00 01"), "3 / '00 04 '", "number_rc are not FF"},
        {hex("01"), {}, "3 / '00 04 '", "number_rc are not FF"},
    };
    for (const Case& c : cases) {
        const SessionPtr s = scripted();
        C_FakeReader& r = fake(s);
        r.expect(hex("00 22 F3 01"), hex("90 00"));
        EXPECT_EQ(resultText(s->reset_PINorPWD_RC(c.pinOrPwd, hex("12 34 56"), c.numberRc)),
                  c.result);
        EXPECT_TRUE(r.scriptDone());
        EXPECT_TRUE(traced(c.line)) << c.line;
        C_BnkSeal::clear();
    }
}

TEST_F(Passwords, ResetPinOrPasswordResetsTheSecretItNames) {
    // The reader layer asks for the resetting code and the new secret on the keypad; the card
    // command it sends names the secret: 81 the signature PIN, 03 the CSA password.
    struct Case {
        C_Bytelist pinOrPwd, numberRc;
        std::uint8_t reference;
    };
    for (const Case& c : {Case{hex("00"), hex("FF"), 0x03}, Case{hex("01"), hex("01"), 0x81},
                          Case{hex("01"), hex("00"), 0x81}}) {
        const SessionPtr s = ready();
        C_FakeReader& r = fake(s);
        r.keyPadValues = {0x01};
        EXPECT_EQ(resultText(s->reset_PINorPWD_RC(c.pinOrPwd, hex("00"), c.numberRc)), "0 / ''");
        ASSERT_FALSE(r.pinCalls.empty());
        EXPECT_EQ(r.pinCalls.back().apdu.at(3), c.reference) << toHexTrace(r.pinCalls.back().apdu);
        C_BnkSeal::clear();
        cards.clear();
    }
}

TEST_F(Passwords, TheCsaResetRunsInTheSecondEnvironmentAndLeavesTheFirst) {
    const SessionPtr s = scripted();
    C_FakeReader& r = fake(s);
    r.expect(hex("00 A4 00 0C"), hex("90 00"));
    r.expect(hex("00 A4 02 0C 02 00 12"), hex("90 00"));
    r.expect(hex("00 22 F3 02"), hex("90 00"));
    r.expect(hex("00 84 00 00 00"), hex("01 02 03 04 05 06 07 08 90 00"));
    C_Bytelist random;
    EXPECT_EQ(resultText(s->reset_CSA_init(random)), "0 / ''");
    EXPECT_EQ(random, hex("01 02 03 04 05 06 07 08"));
    // The next operation that starts from the first environment restores it.
    r.expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), hex("90 00"));
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    r.expect(hex("00 A4 02 0C 02 00 16"), hex("90 00"));
    r.expect(hex("00 B2 01 04 00"), hex("90 03 90 00"));
    std::uint8_t counter = 0;
    EXPECT_EQ(resultText(s->get_fbz_signature_pin(&counter)), "0 / ''");
    EXPECT_TRUE(r.scriptDone());
}

TEST_F(Passwords, TheApplicationsCsaResetSetsTheNewPasswordAndRestoresTheFirstEnvironmentOnce) {
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    const auto card = cardFor(s->readerName());
    // Where reset_CSA_init leaves the card (its challenge is the application's business).
    s->TransparentCmd(hex("00 A4 00 0C"));
    s->TransparentCmd(hex("00 A4 02 0C 02 00 12"));
    const unsigned before = card->restores(1);
    // The application's two commands: RESET RETRY COUNTER of the CSA password and the new
    // password's record.
    r.keyPadValues = {0x01};
    EXPECT_EQ(resultText(s->reset_CSA_password(hex("00 2C 03 03"),
                                               hex("00 DC 01 04 08 31 32 33 34 35 36 00 00"))),
              "0 / ''");
    EXPECT_EQ(card->restores(1), before + 1);
    // Already in the first environment: the next operation restores nothing.
    r.typedPins = {"123456"};
    EXPECT_EQ(resultText(s->verify_CSA_password()), "0 / ''") << "the new password holds";
    EXPECT_EQ(card->restores(1), before + 1);
    EXPECT_FALSE(traced("31 32 33 34 35 36")) << "the new password never reaches the trace";
}

TEST_F(Passwords, ACommandLongerThanItsLengthFieldIsRefusedUnsent) {
    const SessionPtr s = scripted();
    C_FakeReader& r = fake(s);
    EXPECT_EQ(resultText(s->reset_CSA_password(C_Bytelist(0x10000, 0x00), hex("00 DC 01 04 00"))),
              "3 / '00 02 '");
    EXPECT_TRUE(r.sent.empty());
}

class OldCsaPassword : public Passwords {
  protected:
    // The alphanumeric change on an initialised session, the PC dialog answered by rules.
    C_BnkSealResult change(std::vector<std::string> rules) {
        zvtest::DialogEnvironment scriptedDialogs(std::move(rules));
        const SessionPtr s = ready();
        session = s;
        return s->change_alphanum_CSA_password();
    }
    SessionPtr session;
};

TEST_F(OldCsaPassword, NonStandardModeChangesNothing) {
    configure("KT_CSAPWD=NONSTD\n");
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    const std::size_t before = r.sent.size();
    EXPECT_EQ(resultText(s->change_alphanum_CSA_password()), "0 / ''");
    EXPECT_EQ(r.sent.size(), before);
    EXPECT_TRUE(r.pinCalls.empty());
    EXPECT_TRUE(traced(" -> change_alphanum_CSA_password (NONSTD)"));
    EXPECT_TRUE(traced(" <- change_alphanum_CSA_password - ok"));
}

TEST_F(OldCsaPassword, ACancelledDialogEndsTheChange) {
    EXPECT_EQ(resultText(change({"ASK result cancel"})), "3 / '02 01 '");
    EXPECT_TRUE(fake(session).pinCalls.empty());
    EXPECT_TRUE(traced(" <- change_alphanum_CSA_password - ** leaving by userabort"));
}

TEST_F(OldCsaPassword, TheOldPasswordGoesToTheReaderAsWindows1252Bytes) {
    struct Case {
        std::vector<std::string> rules;
        C_Bytelist sent;  // the old password in the change's command
    };
    const Case cases[] = {
        {{"ASK result ok 12345678"}, hex("31 32 33 34 35 36 37 38")},
        {{"ASK result ok 123456789", "ASK result ok abc"}, hex("61 62 63")},
        {{"ASK result ok \xC3\xA4\xE2\x82\xAC"}, hex("E4 80")},
        // A character the code page lacks is asked for again, never sent altered.
        {{"ASK result ok \xC4\xB0", "ASK result ok x"}, hex("78")},
    };
    for (const Case& c : cases) {
        const C_BnkSealResult r = change(c.rules);
        EXPECT_EQ(resultText(r), "0 / ''") << c.rules[0];
        const C_FakeReader& reader = fake(session);
        ASSERT_EQ(reader.pinCalls.size(), 1u) << c.rules[0];
        const C_Bytelist& apdu = reader.pinCalls[0].apdu;
        EXPECT_NE(apdu.find(c.sent), C_Bytelist::npos) << c.rules[0] << ": " << toHexTrace(apdu);
        EXPECT_FALSE(traced(toHexTrace(c.sent))) << "never traced";
        session.reset();
        C_BnkSeal::clear();
        cards.clear();
    }
    const C_BnkSealResult empty = change({"ASK result ok"});
    EXPECT_EQ(resultText(empty), "0 / ''") << "an empty old password is sent with length 00";
}

TEST_F(OldCsaPassword, AnOldPasswordTheCardRefusedIsAskedForAgain) {
    // The card refuses the first two (tries left), takes the third.
    zvtest::DialogEnvironment scriptedDialogs(
        {"ASK result ok aaa", "ASK result ok bbb", "ASK result ok 246810"});
    const SessionPtr s = ready();
    C_FakeReader& r = fake(s);
    for (int i = 0; i < 2; ++i) {
        r.pinOutcome(C_ReaderException(1, makeErrorCode(0x01, 0x15, 0x63, 0xC2 - i),
                                       bytes({0x63, static_cast<std::uint8_t>(0xC2 - i)})));
    }
    EXPECT_EQ(resultText(s->change_alphanum_CSA_password()), "0 / ''");
    ASSERT_EQ(r.pinCalls.size(), 3u) << "three dialogs, three changes";
    EXPECT_NE(r.pinCalls[2].apdu.find(hex("32 34 36 38 31 30")), C_Bytelist::npos);
}

}  // namespace
}  // namespace zv::bnkseal
