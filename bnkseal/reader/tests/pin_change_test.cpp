// PIN and password changes on the keypad: the arguments the reader class gets, the frame checks,
// each entry error and what it leads to, the consent of the alphanumeric change.
#include <gtest/gtest.h>

#include "reader/SmartcardReader.h"
#include "reader/tests/OperationFixture.h"

namespace zv::bnkseal {
namespace {

using testing::cardRefusal;
using testing::hex;
using testing::kTestActivationID;
using testing::OperationTest;
using testing::readerError;

// Sent once at the start of a signature PIN change, and the tests script it with an empty answer.
// Entries repeated within the same change do not select again.
const C_Bytelist kSelectDfSig = hex("00 A4 04 0C 06 D2 76 00 00 66 01");
// Sixteen data bytes (10 hex) in two blocks of eight, the old PIN's first and the new one's
// second. Counted from 0 in the data, the first FF of each block is byte 1 and byte 9, the
// pinPosition and newPinOffset that the signature PIN row expects.
const C_Bytelist kPinTemplate =
    hex("00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF");

C_Bytelist withId(const std::string& rest = "") { return kTestActivationID + hex(rest); }

enum class Op { Csa, Alphanum, SignaturePin };

KtResultString run(C_SmartcardReader& r, Op op, const C_Bytelist& input) {
    switch (op) {
        case Op::Csa:
            return r.change_csa_password(input);
        case Op::Alphanum:
            return r.change_alphanum_csa_password(input);
        default:
            return r.change_signature_pin(input);
    }
}

// One refusal of the entry, then (for the rows that try again) success.
struct EntryRow {
    const char* sw;
    const char* error;    // empty: success after one more entry
    const char* message;  // the user text of the error, or the message before the new entry
};

class ChangeTest : public OperationTest {
  protected:
    explicit ChangeTest(std::string name = "ZORVA VEDA Advanced 0")
        : OperationTest(std::move(name), zvtest::DialogEnvironment::Peer::Scripted) {}
    // Queues one outcome per row and makes one change. After that the queue is empty and an entry
    // without a queued outcome succeeds, so a status that permits a retry shows as two entries and
    // a good result, a final one as one entry and an error.
    void checkEntryRows(Op op, std::initializer_list<EntryRow> rows) {
        for (const EntryRow& row : rows) {
            reader->pinCalls.clear();
            const C_Bytelist sw = hex(row.sw);
            // 43 21 goes in as a C_ReaderException with an error code of its own rather than as a
            // refusal by the card. The CSA table expects the same outcome for it as for 64 00.
            reader->pinOutcome(sw == hex("43 21")
                                   ? C_ReaderException(3, makeErrorCode(0x05, 0x00), sw)
                                   : cardRefusal(0x15, sw[0], sw[1]));
            if (op == Op::SignaturePin) reader->expect(kSelectDfSig, {});
            // Notifications pile up over all rows, so this count is the index of the first message
            // the coming change shows.
            const std::size_t before = notifications().size();
            // The alphanumeric frame needs a length byte and the old password behind the ID: 02 31
            // 32 is a password of two bytes. The other two changes get the bare ID.
            const C_KtResult r(
                run(*reader, op, op == Op::Alphanum ? withId("02 31 32") : withId()));
            const auto shown = notifications();
            ASSERT_GT(shown.size(), before) << row.sw;
            if (*row.error == '\0') {
                EXPECT_FALSE(r.haserror()) << row.sw << ": " << toHexTrace(r.error);
                EXPECT_EQ(reader->pinCalls.size(), 2u) << row.sw;
                EXPECT_EQ(shown[before], row.message) << row.sw;
            } else {
                EXPECT_EQ(r.error, hex(row.error)) << row.sw;
                EXPECT_EQ(reader->pinCalls.size(), 1u) << row.sw;
                // Final errors are compared up to the first %0A, as only their first line is fixed
                // here. Where there is no %0A, find gives npos and substr takes the whole message.
                EXPECT_EQ(shown[before].substr(0, shown[before].find("%0A")), row.message)
                    << row.sw;
            }
            EXPECT_TRUE(reader->scriptDone()) << row.sw;
        }
    }
};

TEST_F(ChangeTest, EachChangeHandsTheReaderItsTemplateBoundsAndTexts) {
    struct Row {
        Op op;
        C_Bytelist input;
        const char* slot;
        unsigned pinPosition, pinFormat, minLength, maxLength, newPinOffset;
        C_Bytelist apdu;
        std::vector<C_Bytelist> sent;
        const char* whole;  // text 3
        const char* display;
        const char* success;
    };
    // The CSA row has three extra bytes behind the ID, which are accepted and do not reach the
    // template. The alphanumeric rows put the old password at the start of the eight-byte field
    // and fill up with FF: four characters leave four FF and move newPinOffset to 4, none leaves
    // eight and 0. The fifth byte of these templates stays 00.
    const Row rows[] = {
        {Op::Csa,
         withId("AA BB CC"),
         "modifyPin",
         0,
         2,
         5,
         8,
         0,
         hex("00 24 00 03 00"),
         {},
         "Bitte geben Sie 1x Ihre alte CSA - PIN",
         "CSA-PIN\neingeben: ",
         "CSA-PIN ge\xC3\xA4ndert."},
        {Op::Alphanum,
         withId("04 31 32 33 34"),
         "modifyPinAlphanum",
         0,
         2,
         5,
         8,
         4,
         hex("00 24 00 03 00 31 32 33 34 FF FF FF FF"),
         {},
         "Bitte geben Sie aus Sicherheitsgr",
         "CSA-PIN\neingeben: ",
         "CSA-PIN ge\xC3\xA4ndert."},
        {Op::Alphanum,
         withId("00"),
         "modifyPinAlphanum",
         0,
         2,
         5,
         8,
         0,
         hex("00 24 00 03 00 FF FF FF FF FF FF FF FF"),
         {},
         "Bitte geben Sie aus Sicherheitsgr",
         "CSA-PIN\neingeben: ",
         "CSA-PIN ge\xC3\xA4ndert."},
        {Op::SignaturePin,
         withId(),
         "modifyPin",
         1,
         1,
         6,
         12,
         9,
         kPinTemplate,
         {kSelectDfSig},
         "Bitte geben Sie 1x Ihre alte Signatur - PIN",
         "Signatur-PIN\neingeben: ",
         "Signatur-PIN ge\xC3\xA4ndert."},
    };
    for (const Row& row : rows) {
        reader->pinCalls.clear();
        reader->sent.clear();
        if (row.op == Op::SignaturePin) reader->expect(kSelectDfSig, {});
        const std::size_t before = notifications().size();
        EXPECT_EQ(run(*reader, row.op, row.input), hex("00 00 00")) << row.slot;
        ASSERT_EQ(reader->pinCalls.size(), 1u) << row.slot;
        const auto& c = reader->pinCalls[0];
        EXPECT_EQ(c.slot, row.slot);
        EXPECT_EQ(c.unitFlag, 1u);
        EXPECT_EQ(c.pinPosition, row.pinPosition) << row.slot;
        EXPECT_EQ(c.pinFormat, row.pinFormat) << row.slot;
        EXPECT_EQ(c.minLength, row.minLength) << row.slot;
        EXPECT_EQ(c.maxLength, row.maxLength) << row.slot;
        EXPECT_EQ(c.newPinOffset, row.newPinOffset) << row.slot;
        EXPECT_EQ(c.apdu, row.apdu) << row.slot;
        EXPECT_EQ(c.step, 0x15) << row.slot;
        EXPECT_EQ(c.texts[3].rfind(row.whole, 0), 0u) << c.texts[3];
        EXPECT_EQ(c.texts[4], row.display);
        EXPECT_EQ(c.texts[0].find("Anzeige"), std::string::npos) << "no display reader";
        EXPECT_EQ(reader->sent, row.sent) << row.slot;
        const auto shown = notifications();
        ASSERT_EQ(shown.size(), before + 1) << row.slot;
        EXPECT_EQ(shown.back(), row.success);
    }
    EXPECT_EQ(reader->keyPadTexts.size(), 2u) << "the alphanumeric change asks first";
    EXPECT_EQ(
        reader->keyPadTexts[0].rfind("CSA-PIN soll ge\xC3\xA4ndert werden?\nVorgang bitte", 0), 0u);
}

TEST_F(ChangeTest, FrameChecksComeBeforeAnyCardCommand) {
    struct Row {
        const char* what;
        Op op;
        C_Bytelist input;
        const char* error;
    };
    // A wrong or incomplete ID ends in 00 01 02 00 00 01, a right ID with a rest of the wrong
    // length in 00 01 02 02 00 00. Three bytes therefore count as a wrong ID, not as a length
    // error. The last row announces nine bytes for a field of eight.
    const Row rows[] = {
        {"signature PIN with more than the ID", Op::SignaturePin, withId("00 00 00 00 00 00"),
         "00 01 02 02 00 00"},
        {"another ID", Op::Csa, hex("11 22 33 45"), "00 01 02 00 00 01"},
        {"too short for the ID", Op::Csa, hex("11 22 33"), "00 01 02 00 00 01"},
        {"alphanumeric without the length byte", Op::Alphanum, withId(), "00 01 02 02 00 00"},
        {"an old password longer than its field", Op::Alphanum,
         withId("09 31 32 33 34 35 36 37 38 39"), "00 01 02 02 00 00"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(C_KtResult(run(*reader, row.op, row.input)).error, hex(row.error)) << row.what;
    }
    // The right ID is not enough: with transparent mode FALSE the call gives the same error as for
    // another ID. TRUE is restored so that the next check fails on applicationActive alone.
    reader->setTransparentMode("FALSE");
    EXPECT_EQ(C_KtResult(reader->change_csa_password(withId())).error, hex("00 01 02 00 00 01"));
    reader->setTransparentMode("TRUE");
    reader->applicationActive = false;
    EXPECT_EQ(C_KtResult(reader->change_signature_pin(withId())).error, hex("00 01 02 00 00 01"));
    EXPECT_TRUE(reader->sent.empty());
    EXPECT_TRUE(reader->pinCalls.empty());
}

TEST_F(ChangeTest, EntryErrorsOfTheCsaPasswordChange) {
    // The low digit of 63 Cx is the number of tries left: C2 allows a new entry, C0 ends the
    // change. Errors from the card keep step and status, as in 00 01 01 15 63 C0. Cancels get
    // codes of their own, 08 for 43 21 and 64 00, 09 for 64 01.
    checkEntryRows(Op::Csa,
                   {
                       {"63 C0", "00 01 01 15 63 C0", "CSA-PIN falsch, CSA-PIN gesperrt."},
                       {"63 C2", "", "CSA-PIN falsch.%0ABitte Vorgang wiederholen."},
                       {"69 83", "00 01 01 15 69 83", "CSA-PIN gesperrt."},
                       {"43 21", "00 01 02 08 00 00", "Vorgang abgebrochen."},
                       {"64 00", "00 01 02 08 00 00", "Vorgang abgebrochen."},
                       {"64 01", "00 01 02 09 00 00", "Vorgang abgebrochen."},
                       {"64 02", "", "Eingabe nicht korrekt.%0AEingabe bitte wiederholen."},
                       {"64 03", "", "PIN hat falsche L\xC3\xA4nge.%0AEingabe bitte wiederholen."},
                       {"6A 88", "00 01 01 15 6A 88", "Systemfehler!"},
                   });
}

TEST_F(ChangeTest, EntryErrorsOfTheSignaturePinChange) {
    // Where a status is also in the CSA table it leads to the same decision, with other texts: 64
    // 03 speaks of a new PIN that is too short. 6A 80 is final for this reader name, while the
    // LumiVEX test below retries it.
    checkEntryRows(
        Op::SignaturePin,
        {
            {"63 C0", "00 01 01 15 63 C0", "Alte Signatur-PIN falsch - PIN gesperrt."},
            {"63 C1", "", "Alte Signatur-PIN falsch.%0ABitte Vorgang wiederholen."},
            {"69 83", "00 01 01 15 69 83", "Alte Signatur-PIN bereits gesperrt."},
            {"64 01", "00 01 02 09 00 00", "Vorgang abgebrochen."},
            {"64 02", "", "Eingabe nicht korrekt.%0AEingabe bitte wiederholen."},
            {"64 03", "", "Eingegebene neue Signatur-PIN zu kurz.%0AEingabe bitte wiederholen."},
            {"6A 80", "00 01 01 15 6A 80", "Systemfehler!"},
        });
}

TEST_F(ChangeTest, AWrongOldAlphanumericPasswordGoesBackToThePc) {
    // The old password comes in the caller's frame, so a new keypad entry could not correct it.
    // The CSA change retries these three statuses by itself; here each returns 0F 0F 0F after one
    // message, and it takes another call with a new frame to go on.
    for (const char* sw : {"63 C2", "64 02", "64 03"}) {
        const C_Bytelist s = hex(sw);
        reader->pinOutcome(cardRefusal(0x15, s[0], s[1]));
        const std::size_t before = notifications().size();
        EXPECT_EQ(reader->change_alphanum_csa_password(withId("02 31 32")), hex("0F 0F 0F")) << sw;
        EXPECT_EQ(notifications().size(), before + 1) << sw;
    }
    EXPECT_EQ(notifications()[0], "CSA-PIN falsch.%0ABitte Vorgang wiederholen.");
    reader->pinOutcome(cardRefusal(0x15, 0x63, 0xC0));
    EXPECT_EQ(C_KtResult(reader->change_alphanum_csa_password(withId("02 31 32"))).error,
              hex("00 01 01 15 63 C0"));
}

TEST_F(ChangeTest, KeypadConsentOfTheAlphanumericChange) {
    // A key that is neither is asked again after 500 ms; a refusal ends it before any entry.
    reader->keyPadValues = {7, 255};
    const auto start = clock.elapsed();
    EXPECT_EQ(reader->change_alphanum_csa_password(withId("00")), hex("00 00 00"));
    EXPECT_GE(clock.elapsed() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(reader->keyPadTexts.size(), 2u);
    // 254 is a refusal and gives the same error as 64 01 at the entry. pinCalls is cleared first,
    // since the accepted change above has left a call in it.
    reader->keyPadValues = {254};
    reader->pinCalls.clear();
    EXPECT_EQ(C_KtResult(reader->change_alphanum_csa_password(withId("00"))).error,
              hex("00 01 02 09 00 00"));
    EXPECT_TRUE(reader->pinCalls.empty());
}

TEST_F(ChangeTest, TheTemplateIsReusedAndTheEntriesEnd) {
    // Wrong old PINs with tries left retry with the same template, until the card blocks.
    for (std::uint8_t left : {0xC2, 0xC1, 0xC0}) reader->pinOutcome(cardRefusal(0x15, 0x63, left));
    EXPECT_EQ(C_KtResult(reader->change_csa_password(withId())).error, hex("00 01 01 15 63 C0"));
    ASSERT_EQ(reader->pinCalls.size(), 3u);
    EXPECT_EQ(reader->pinCalls[2].apdu, reader->pinCalls[0].apdu);
    // A card or reader that keeps answering "again" does not hold the user for ever.
    reader->pinCalls.clear();
    // Far more refusals are queued than the change may use, so the count below shows the change's
    // own limit: 16 entries, after which the last answer, 64 02, is returned as an error.
    for (int i = 0; i < 40; ++i) reader->pinOutcome(cardRefusal(0x15, 0x64, 0x02));
    EXPECT_EQ(C_KtResult(reader->change_csa_password(withId())).error, hex("00 01 01 15 64 02"));
    EXPECT_EQ(reader->pinCalls.size(), 16u);
}

class DisplayReaderChange : public ChangeTest {
  protected:
    DisplayReaderChange() : ChangeTest("ZORVA Q7 Pro 0") {}
};

TEST_F(DisplayReaderChange, AsksForFiveWithoutChangingTheCardsMinimum) {
    reader->mutableInitData().minCSAPwdLength = 6;
    EXPECT_EQ(reader->change_csa_password(withId()), hex("00 00 00"));
    reader->expect(kSelectDfSig, {});
    EXPECT_EQ(reader->change_signature_pin(withId()), hex("00 00 00"));
    ASSERT_EQ(reader->pinCalls.size(), 2u);
    for (const auto& c : reader->pinCalls) {
        EXPECT_EQ(c.minLength, 5u);
        EXPECT_NE(c.texts[0].find(" Bitte beachten Sie die Anzeige am Chipkartenleser."),
                  std::string::npos);
    }
    // The lowered minimum is an argument of the entry only. Writing it back to the init data would
    // change what later calls take for the card's minimum.
    EXPECT_EQ(reader->initData().minCSAPwdLength, 6) << "the card data stay the card's";
    EXPECT_EQ(reader->initData().minSignPwdLength, 6);
}

class Class3Change : public OperationTest {
  protected:
    explicit Class3Change(std::string name = "ZORVA LumiVEX Reader III 0",
                          std::vector<std::string> rules = {})
        : OperationTest(std::move(name), zvtest::DialogEnvironment::Peer::Scripted,
                        std::move(rules)) {}
};

TEST_F(Class3Change, ShortPinRowsOfTheClassThreeReaders) {
    // The LumiVEX passes a short new PIN on as 64 03 or as the card's 6A 80, a few times at most;
    // a failed exchange there is a cancel; anything else is the card's own answer.
    const char* again = "Eingegebene Signatur-PIN zu kurz.%0AEingabe bitte wiederholen.";
    // One selection for three entries: 64 03 and 6A 80 each lead to a retry, and the third entry
    // has no queued outcome and succeeds.
    reader->expect(kSelectDfSig, {});
    reader->pinOutcome(cardRefusal(0x15, 0x64, 0x03));
    reader->pinOutcome(cardRefusal(0x15, 0x6A, 0x80));
    EXPECT_EQ(reader->change_signature_pin(withId()), hex("00 00 00"));
    EXPECT_EQ(notifications()[0], again);
    EXPECT_EQ(notifications()[1], again);

    reader->expect(kSelectDfSig, {});
    reader->pinOutcome(readerError(0x00, 0x15, hex("90 00")));
    EXPECT_EQ(C_KtResult(reader->change_signature_pin(withId())).error, hex("00 01 02 09 00 00"));

    reader->expect(kSelectDfSig, {});
    // Four refusals use up the first entry and its three retries. A fifth entry would have no
    // queued outcome and succeed, so the error result also proves the limit.
    for (int i = 0; i < 4; ++i) reader->pinOutcome(cardRefusal(0x15, 0x6A, 0x80));
    reader->pinCalls.clear();
    EXPECT_EQ(C_KtResult(reader->change_signature_pin(withId())).error, hex("00 01 01 15 6A 80"));
    EXPECT_EQ(reader->pinCalls.size(), 4u) << "three new attempts, then the card's answer";

    reader->expect(kSelectDfSig, {});
    reader->pinOutcome(cardRefusal(0x15, 0x6A, 0x88));
    reader->pinCalls.clear();
    EXPECT_EQ(C_KtResult(reader->change_signature_pin(withId())).error, hex("00 01 01 15 6A 88"));
    EXPECT_EQ(reader->pinCalls.size(), 1u);
}

class Class3ReaderChange : public Class3Change {
  protected:
    // The two rules answer the two consent dialogs in order: ok for the first alphanumeric change,
    // a time-out for the second. The signature PIN change asks for no consent and uses neither.
    Class3ReaderChange()
        : Class3Change("ZORVA Class 3 Reader 0", {"ASK result ok", "ASK result timeout"}) {}
};

TEST_F(Class3ReaderChange, ConsentInTheDialogAndTheShortPinRow) {
    reader->expect(kSelectDfSig, {});
    reader->pinOutcome(cardRefusal(0x15, 0x64, 0x03));
    EXPECT_EQ(reader->change_signature_pin(withId()), hex("00 00 00"));
    EXPECT_EQ(notifications()[0], "Eingegebene Signatur-PIN zu kurz.%0AEingabe bitte wiederholen.");
    // The dialog of the alphanumeric change: confirmed, then left to its time-out.
    EXPECT_EQ(reader->change_alphanum_csa_password(withId("00")), hex("00 00 00"));
    EXPECT_EQ(windowTexts(" confirm").front(),
              "CSA-PIN soll ge\xC3\xA4ndert werden?%0ABitte best\xC3\xA4tigen.");
    // A dialog left to time out ends like a refusal on the keypad, with 00 01 02 09 00 00, and the
    // trace records it as a user abort.
    EXPECT_EQ(C_KtResult(reader->change_alphanum_csa_password(withId("00"))).error,
              hex("00 01 02 09 00 00"));
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_NE(trace.find(" Vorgang abgebrochen. - ** userabort"), std::string::npos);
    EXPECT_TRUE(reader->keyPadTexts.empty());
}

}  // namespace
}  // namespace zv::bnkseal
