// PIN and password verification on the keypad: the arguments the reader gets, the answers and
// what each leads to, and the state query without data.
#include <gtest/gtest.h>

#include "reader/SmartcardReader.h"
#include "reader/tests/OperationFixture.h"
#include "zv/sim/signature_card.h"

namespace zv::bnkseal {
namespace {

using testing::cardRefusal;
using testing::hex;
using testing::kTestActivationID;
using testing::OperationTest;

// Fixes the reader name and a scripted dialog peer for the keypad tests. Tests here either attach
// a simulated card or queue outcomes of the keypad step, and useCard() is needed for the first
// kind alone.
class PinTest : public OperationTest {
  protected:
    PinTest() : OperationTest("ZORVA VEDA Advanced 0", zvtest::DialogEnvironment::Peer::Scripted) {}

    // The card is powered on before it is attached, and the returned pointer refers to the same
    // object the reader talks to, so a test can look at the card's retry counter after the run.
    std::shared_ptr<zv::sim::SignatureCard> useCard() {
        auto card = std::make_shared<zv::sim::SignatureCard>(
            zv::sim::SignatureCardOptions{.signatureKey = zv::sim::RsaKey::shared(1024)});
        card->powerOn();
        reader->card = card;
        return card;
    }
};

// Each try begins with both selects again, so a wrong PIN repeats the whole sequence and not just
// the VERIFY command.
TEST_F(PinTest, SignaturePinIsVerifiedOnTheKeypadAndStartsAgainAfterAWrongOne) {
    auto card = useCard();
    reader->typedPins = {"111111", "123456"};
    reader->verify_signature_pin();
    // The eight data bytes are a PIN block: 26 stands for format 2 and six digits, then come the
    // digits two to a byte, filled up with F. "123456" thus becomes 26 12 34 56 FF FF FF FF.
    EXPECT_EQ(reader->sent,
              (std::vector<C_Bytelist>{hex("00 A4 00 0C"), hex("00 A4 04 0C 06 D2 76 00 00 66 01"),
                                       hex("00 20 00 81 08 26 11 11 11 FF FF FF FF"),
                                       hex("00 A4 00 0C"), hex("00 A4 04 0C 06 D2 76 00 00 66 01"),
                                       hex("00 20 00 81 08 26 12 34 56 FF FF FF FF")}));
    // One try was wrong, yet the counter stands at 3 at the end, because the correct PIN that
    // followed restores it.
    EXPECT_EQ(card->retriesLeft(0x81), 3);
    EXPECT_EQ(notifications(), (std::vector<std::string>{"PIN falsch.%0ABitte Vorgang wiederholen.",
                                                         "Signatur-PIN OK."}));
    ASSERT_EQ(reader->pinCalls.size(), 2u);
    const auto& call = reader->pinCalls[0];
    EXPECT_EQ(call.slot, "verifyPin");
    EXPECT_EQ(call.unitFlag, 1u);
    EXPECT_EQ(call.pinPosition, 1u);
    EXPECT_EQ(call.pinFormat, 1u);
    EXPECT_EQ(call.minLength, 6u);
    EXPECT_EQ(call.maxLength, 14u) << "the block holds 14 digits";
    EXPECT_EQ(call.pinBlockFormat, 0x47u);
    // This is the template handed to the keypad, so it holds no digit: the length half of byte 20
    // is still 0 and the digit places are F. With six digits typed, 20 becomes 26 in the command
    // that is sent.
    EXPECT_EQ(call.apdu, hex("00 20 00 81 08 20 FF FF FF FF FF FF FF"));
    EXPECT_EQ(call.step, 20);
    EXPECT_EQ(call.texts[1], "Signatur-PIN\neingeben: ");
    // rfind with start position 0 is a prefix test, so the rest of this longer text may change
    // without breaking the test.
    EXPECT_EQ(call.texts[0].rfind("Bitte geben Sie Ihre Signatur-PIN \xC3\xBC"
                                  "ber die Tastatur",
                                  0),
              0u);
}

// Unlike the signature PIN, the CSA password travels as plain characters without a PIN block, and
// its limits come from a different field of the init data.
TEST_F(PinTest, CsaPasswordUsesItsOwnMinimumLength) {
    useCard();
    reader->typedPins = {"246810"};
    // The outcome comes back as a result string: a two-byte data length of 0 followed by an error
    // length of 0 means success without data.
    EXPECT_EQ(reader->verify_csa_password(kTestActivationID), hex("00 00 00"));
    ASSERT_EQ(reader->pinCalls.size(), 1u);
    const auto& call = reader->pinCalls[0];
    EXPECT_EQ(call.pinPosition, 0u);
    EXPECT_EQ(call.pinFormat, 2u);
    EXPECT_EQ(call.minLength, 5u) << "minCSAPwdLength, not minSignPwdLength";
    EXPECT_EQ(call.maxLength, 8u);
    EXPECT_EQ(call.pinBlockFormat, 0u);
    // The template stops after the four header bytes. The length byte and the characters are added
    // once the entry is known: "246810" gives 06 32 34 36 38 31 30.
    EXPECT_EQ(call.apdu, hex("00 20 00 03"));
    EXPECT_EQ(reader->sent, std::vector<C_Bytelist>{hex("00 20 00 03 06 32 34 36 38 31 30")})
        << "no file is selected first";
    EXPECT_EQ(notifications(), std::vector<std::string>{"CSA-PIN OK."});
}

// Every row runs through both verifications, since the same refusal surfaces differently: the
// signature PIN throws and leaves the message to the caller, while the CSA password shows its
// message itself and returns the error as a result string.
TEST_F(PinTest, AnswersOfTheKeypadVerification) {
    // One refusal, then (for the rows that try again) success.
    struct Row {
        const char* sw;
        // Also the error expected inside the CSA result string, so both paths must arrive at the
        // same six bytes.
        const char* signatureError;  // empty: verified after another try
        const char* signatureText;
        // An empty text means that no specific message exists for the status; the CSA path then
        // has to show one beginning with "Systemfehler!".
        const char* csaText;
        const char* retryMessage;  // shown before the new try (both, the CSA one may differ)
        const char* csaRetryMessage;
    };
    // The last digit of 63 Cx is the number of tries left, so C2 leads to a new try and C0 ends
    // with a blocked PIN. Refusals by the card keep their status word in the last two error bytes,
    // whereas 43 21, 64 00 and 64 01 are turned into codes of their own that end in 00 00.
    const Row rows[] = {
        {"63 C0", "00 01 01 14 63 C0", "PIN falsch, PIN gesperrt.",
         "CSA-PIN falsch, CSA-PIN gesperrt.", nullptr, nullptr},
        {"63 C2", "", nullptr, nullptr, "PIN falsch.%0ABitte Vorgang wiederholen.",
         "CSA-PIN falsch.%0ABitte Vorgang wiederholen."},
        {"69 83", "00 01 01 14 69 83", "PIN gesperrt.", "CSA-PIN gesperrt.", nullptr, nullptr},
        {"43 21", "00 01 02 08 00 00", "Vorgang abgebrochen.", "Vorgang abgebrochen.", nullptr,
         nullptr},
        {"64 00", "00 01 02 08 00 00", "Vorgang abgebrochen.", "Vorgang abgebrochen.", nullptr,
         nullptr},
        {"64 01", "00 01 02 09 00 00", "Vorgang abgebrochen.", "Vorgang abgebrochen.", nullptr,
         nullptr},
        {"64 02", "", nullptr, nullptr, "Eingabe nicht korrekt.%0AEingabe bitte wiederholen.",
         "Eingabe nicht korrekt.%0AEingabe bitte wiederholen."},
        {"64 03", "", nullptr, nullptr, "Eingegebene PIN zu kurz.%0AEingabe bitte wiederholen.",
         "PIN hat falsche L\xC3\xA4nge.%0AEingabe bitte wiederholen."},
        {"6A 80", "00 01 01 14 6A 80", "", "", nullptr, nullptr},
    };
    for (const Row& row : rows) {
        const C_Bytelist sw = hex(row.sw);
        // 43 21 is not raised as a card refusal but as an exception of category 3, and it must
        // still end like the cancellation 64 00.
        auto refusal = [&] {
            return sw == hex("43 21") ? C_ReaderException(3, makeErrorCode(0x05, 0x00), sw)
                                      : cardRefusal(20, sw[0], sw[1]);
        };
        // The signature PIN (expecting a select of MF and DF_SIG before each try).
        const bool retried = *row.signatureError == '\0';
        // Just one outcome is queued. A row that tries again finds none left for its second try,
        // which then succeeds.
        reader->pinOutcome(refusal());
        for (int i = 0; i < (retried ? 2 : 1); ++i) {
            reader->expect(hex("00 A4 00 0C"), {});
            reader->expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), {});
        }
        // Messages pile up over the rows, so each check counts from the number present before its
        // own call.
        const std::size_t before = notifications().size();
        try {
            reader->verify_signature_pin();
            EXPECT_TRUE(retried) << row.sw;
        } catch (const C_ReaderException& e) {
            EXPECT_FALSE(retried) << row.sw;
            EXPECT_EQ(e.scec, hex(row.signatureError)) << row.sw;
            EXPECT_EQ(e.text, row.signatureText) << row.sw;
        }
        const auto shown = notifications();
        if (retried) {
            ASSERT_EQ(shown.size(), before + 2) << row.sw;
            EXPECT_EQ(shown[before], row.retryMessage);
        } else {
            // A final refusal shows nothing here; its text is carried in the exception.
            EXPECT_EQ(shown.size(), before) << row.sw;
        }
        // Fails if a scripted select was left over, for example when a retry skipped selecting the
        // application again.
        EXPECT_TRUE(reader->scriptDone()) << row.sw;

        // The CSA password.
        reader->pinOutcome(refusal());
        const std::size_t csaBefore = notifications().size();
        const KtResultString result = reader->verify_csa_password(kTestActivationID);
        const auto csaShown = notifications();
        if (retried) {
            EXPECT_EQ(result, hex("00 00 00")) << row.sw;
            ASSERT_EQ(csaShown.size(), csaBefore + 2);
            EXPECT_EQ(csaShown[csaBefore], row.csaRetryMessage);
            EXPECT_EQ(csaShown[csaBefore + 1], "CSA-PIN OK.");
        } else {
            // The exception's error code is wrapped whole: for 64 00 the result is 00 00 06 00 01
            // 02 08 00 00.
            EXPECT_EQ(result, ktFailure(hex(row.signatureError))) << row.sw;
            ASSERT_EQ(csaShown.size(), csaBefore + 1);
            // Compared as a prefix, so details may follow the fixed part of the message.
            const std::string first = *row.csaText ? row.csaText : "Systemfehler!";
            EXPECT_EQ(csaShown[csaBefore].substr(0, first.size()), first) << row.sw;
        }
    }
}

// A foreign activation ID, an inactive application and an empty transparent mode each give the
// same error.
TEST_F(OperationTest, CsaPasswordFrameChecks) {
    EXPECT_EQ(reader->verify_csa_password(hex("11 22 33")), hex("00 00 06 00 01 02 00 00 01"));
    reader->applicationActive = false;
    EXPECT_EQ(reader->verify_csa_password(kTestActivationID), hex("00 00 06 00 01 02 00 00 01"));
    // Set back so that the next refusal can come from the transparent mode alone.
    reader->applicationActive = true;
    reader->setTransparentMode("");
    EXPECT_EQ(reader->verify_csa_password(kTestActivationID), hex("00 00 06 00 01 02 00 00 01"));
    // The refusals must happen before the user is asked for anything.
    EXPECT_TRUE(reader->pinCalls.empty());
}

// A VERIFY of four header bytes without data asks the card for the state of a reference and uses
// up no entry. The card's reply arrives as an error code whose last two bytes are the status word.
TEST_F(OperationTest, VerifyWithoutInputData) {
    struct Case {
        C_Bytelist reference;
        const char* answer;  // what the reader's slot 9 returns
        const char* result;
        // An int, because 0x00 and 0xFF are both real states and -1 has to lie outside the byte
        // range.
        int state;  // -1: untouched
    };
    // 63 C3 and 63 D1 are answers and not failures, so they become a state and the result 00 00.
    // That holds only behind the prefix 00 01 01 14: the same 63 C3 behind 00 01 01 15 is passed
    // through and the state stays as it was.
    const Case cases[] = {
        {hex("81"), "00 01 01 14 63 C3", "00 00", 0xFF},
        {hex("81"), "00 01 01 14 63 D1", "00 00", 0x00},
        {hex("03"), "00 01 01 14 6A 88", "00 01 01 14 6A 88", -1},
        {hex("81"), "", "", -1},
        {hex("81"), "00 01 01 15 63 C3", "00 01 01 15 63 C3", -1},
    };
    for (const Case& c : cases) {
        C_Bytelist apdu = hex("00 20 00");
        apdu += c.reference;
        reader->expect(apdu, hex(c.answer));
        C_Bytelist result;
        // A start value that differs from both states a row can set, so an untouched variable is
        // recognizable.
        std::uint8_t state = 0x5A;
        reader->verify_without_inputdata(result, kTestActivationID, c.reference, state);
        EXPECT_EQ(result, hex(c.result)) << c.answer;
        EXPECT_EQ(state, c.state < 0 ? 0x5A : c.state) << c.answer;
        // Step 20 is 0x14, the fourth byte of the error codes above.
        EXPECT_EQ(reader->steps.back(), 20);
    }
    EXPECT_TRUE(reader->scriptDone());

    struct Refused {
        C_Bytelist id;
        C_Bytelist reference;
        bool active;
        const char* result;
    };
    // Wrong lengths and wrong conditions give different errors: a reference that is not one byte
    // or an ID of three bytes yields 02 02 00 00 at the end, while a four-byte ID that does not
    // match is treated like an inactive application.
    const Refused refused[] = {
        {kTestActivationID, hex("81"), false, "00 00 06 00 01 02 00 00 01"},
        {kTestActivationID, {}, true, "00 00 06 00 01 02 02 00 00"},
        // A second byte would make a VERIFY with data: a secret from the PC.
        {kTestActivationID, hex("81 04"), true, "00 00 06 00 01 02 02 00 00"},
        {hex("11 22 33"), hex("81"), true, "00 00 06 00 01 02 02 00 00"},
        {hex("11 22 33 45"), hex("81"), true, "00 00 06 00 01 02 00 00 01"},
    };
    for (const Refused& r : refused) {
        reader->applicationActive = r.active;
        C_Bytelist result;
        std::uint8_t state = 0;
        reader->verify_without_inputdata(result, r.id, r.reference, state);
        EXPECT_EQ(result, hex(r.result));
    }
}

// The card claims five tries left each time, so its counter would never end the loop; the reader's
// own limit must.
TEST_F(PinTest, ACardThatNeverCountsDownEndsTheTriesAfterSixteen) {
    for (int i = 0; i < 16; ++i) {
        reader->pinOutcome(cardRefusal(20, 0x63, 0xC5));
        reader->expect(hex("00 A4 00 0C"), {});
        reader->expect(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), {});
    }
    try {
        reader->verify_signature_pin();
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 01 14 63 C5")) << "the last refusal, passed on";
    }
    // A seventeenth try would have found no queued refusal and succeeded, so the exception and
    // this count together fix the limit.
    EXPECT_EQ(reader->pinCalls.size(), 16u);
    EXPECT_TRUE(reader->scriptDone());
    // The same limit applies to entries the keypad itself rejects, here 64 02, and the last
    // refusal is again what comes back.
    for (int i = 0; i < 16; ++i) reader->pinOutcome(cardRefusal(20, 0x64, 0x02));
    EXPECT_EQ(reader->verify_csa_password(kTestActivationID), hex("00 00 06 00 01 01 14 64 02"));
    // The calls of both halves add up: 16 for the signature PIN and 16 for the CSA password.
    EXPECT_EQ(reader->pinCalls.size(), 32u);
}

// A key value of 0 means that no key was pressed, so the confirmation keeps asking until its time
// runs out.
TEST_F(OperationTest, AReaderThatNeverAnswersWithAKeyIsARefusalAfterFiveMinutes) {
    reader->keyPadValues = std::deque<std::uint8_t>(1000, 0);
    const auto before = clock.elapsed();
    try {
        reader->confirmOperation("Signatur soll erzeugt werden?");
        FAIL();
    } catch (const C_ReaderException& e) {
        // The same code that 64 01 leads to in a PIN entry.
        EXPECT_EQ(e.scec, hex("00 01 02 09 00 00"));
    }
    // The two bounds catch both giving up too early and waiting a further minute.
    EXPECT_GE(clock.elapsed() - before, std::chrono::minutes(5));
    EXPECT_LT(clock.elapsed() - before, std::chrono::minutes(6));
}

}  // namespace
}  // namespace zv::bnkseal
