// PIN and password resets: the resetting code's number and record, the RESET RETRY COUNTER the
// reader completes, the entry errors, and the CSA password reset by the caller's two commands.
#include <gtest/gtest.h>

#include "reader/SmartcardReader.h"
#include "reader/tests/OperationFixture.h"

namespace zv::bnkseal {
namespace {

using testing::cardRefusal;
using testing::hex;
using testing::kTestActivationID;
using testing::OperationTest;

const C_Bytelist kSelectDfSig = hex("00 A4 04 0C 06 D2 76 00 00 66 01");
const C_Bytelist kSelectMf = hex("00 A4 00 0C");
// Selects by file ID below the current directory, so what it finds depends on the selection before
// it: kSelectDfSig for the signature PIN's resetting codes, kSelectMf for those of the CSA
// password.
const C_Bytelist kSelectEfRcd = hex("00 A4 02 0C 02 00 35");
const C_Bytelist kBlocks = hex("20 FF FF FF FF FF FF FF 20 FF FF FF FF FF FF FF");

C_Bytelist withId(const std::string& rest = "") { return kTestActivationID + hex(rest); }

// A resetting-code record with the minimum's tag 89.
C_Bytelist rcdRecord(const char* minimum) {
    return hex(std::string("83 02 80 01 89 02 ") + minimum);
}

class ResetTest : public OperationTest {
  protected:
    explicit ResetTest(std::string name = "ZORVA VEDA Advanced 0",
                       std::vector<std::string> rules = {})
        : OperationTest(std::move(name), zvtest::DialogEnvironment::Peer::Scripted,
                        std::move(rules)) {}

    // The card commands before the entry: the application, EF_RCD and the record.
    void expectRecord(const C_Bytelist& select, std::uint8_t number,
                      const C_Bytelist& record = rcdRecord("00 80")) {
        // The script fixes the order. The directory comes first because EF_RCD is selected below
        // it, and the record is read from the file selected last.
        reader->expect(select, {});
        reader->expect(kSelectEfRcd, {});
        // Resetting code numbers count from 0 and records from 1: number 2 is read with 00 B2 03
        // 04 00.
        reader->expect(bytes({0x00, 0xB2, static_cast<std::uint8_t>(number + 1), 0x04, 0x00}),
                       record);
    }
};

TEST_F(ResetTest, ResettingCodeAndNewPinGoToTheReaderAsOneCommand) {
    // 8 lies above the record's 6, so the 6 expected below shows that the smaller of the two
    // minimums goes to the reader.
    reader->mutableInitData().minSignPwdLength = 8;
    expectRecord(kSelectDfSig, 2, rcdRecord("00 61"));
    EXPECT_EQ(reader->reset_signature_pin(withId("02 00")), hex("00 00 00"));
    EXPECT_TRUE(reader->scriptDone());
    EXPECT_EQ(reader->steps, (std::vector<std::uint8_t>{5, 22, 23}));
    ASSERT_EQ(reader->pinCalls.size(), 1u);
    const auto& c = reader->pinCalls[0];
    EXPECT_EQ(c.slot, "modifyPin");
    // P1 holds the number in its high half and the mode byte in its low half: number 2 and mode 00
    // give 20 hex. The resetting code and the new PIN are typed at the reader, so the template
    // carries no digits of its own.
    EXPECT_EQ(c.apdu, hex("00 2C 20 81 10") + kBlocks);
    EXPECT_EQ(c.step, 24);
    EXPECT_EQ(c.pinPosition, 1u);
    EXPECT_EQ(c.pinFormat, 1u);
    EXPECT_EQ(c.minLength, 6u) << "the record's 6 below the PIN's 8";
    EXPECT_EQ(c.maxLength, 12u);
    EXPECT_EQ(c.newPinOffset, 9u);
    EXPECT_EQ(c.texts[0], "Bitte Resetting Code eingeben:");
    EXPECT_EQ(c.texts[3],
              "Bitte geben Sie 1x den Resetting Code\nund 2x die neue Signatur-PIN ein.");
    EXPECT_EQ(c.texts[4], "Signatur-PIN\neingeben: ");
    EXPECT_EQ(notifications(), std::vector<std::string>{"Neue Signatur-PIN eingetragen."});
}

TEST_F(ResetTest, TheCsaPasswordsCounterByAResettingCodeAlone) {
    reader->mutableInitData().minCSAPwdLength = 7;
    expectRecord(kSelectMf, 5);
    // Number 5 with mode 01 gives P1 51 hex. Only the resetting code is typed, so the entry goes
    // through verifyPin with a single eight-byte block, and the step is 20 instead of 24.
    EXPECT_EQ(reader->reset_csa_password_rc(withId("05 01")), hex("00 00 00"));
    EXPECT_EQ(reader->steps, (std::vector<std::uint8_t>{19, 22, 23}));
    ASSERT_EQ(reader->pinCalls.size(), 1u);
    const auto& c = reader->pinCalls[0];
    EXPECT_EQ(c.slot, "verifyPin");
    EXPECT_EQ(c.apdu, hex("00 2C 51 03 08 20 FF FF FF FF FF FF FF"));
    EXPECT_EQ(c.step, 20);
    EXPECT_EQ(c.minLength, 7u) << "the CSA password's own minimum";
    EXPECT_EQ(c.maxLength, 15u);
    EXPECT_EQ(c.pinBlockFormat, 0x47u);
    // What is typed is the resetting code.
    EXPECT_EQ(c.texts[0], "Bitte Resetting Code eingeben:");
    EXPECT_EQ(c.texts[1], "Resetting Code\neingeben: ");
    EXPECT_EQ(notifications(), std::vector<std::string>{"Neue CSA-PIN eingetragen."});
}

TEST_F(ResetTest, TheRecordsMinimum) {
    struct Row {
        const char* record;
        const char* error;  // empty: reset, with the minimum
        unsigned minimum;
    };
    // The smaller of the record's minimum and the PIN's counts: 12 against 6 gives 6. A record
    // without tag 89, or with a zero value in it, stops the reset before any entry.
    const Row rows[] = {
        {"83 02 80 01 89 02 00 61", "", 6},
        {"83 02 80 01 89 02 00 A4", "", 6},  // 12, but the PIN's minimum is 6
        {"83 02 80 01", "00 01 02 0B 00 00", 0},
        {"83 02 80 01 89 02 00 00", "00 01 02 0B 00 00", 0},
    };
    for (const Row& row : rows) {
        reader->pinCalls.clear();
        expectRecord(kSelectDfSig, 0, hex(row.record));
        const C_KtResult r(reader->reset_signature_pin(withId("00 00")));
        EXPECT_EQ(r.error, hex(row.error)) << row.record;
        if (*row.error == '\0') {
            ASSERT_EQ(reader->pinCalls.size(), 1u);
            EXPECT_EQ(reader->pinCalls[0].minLength, row.minimum) << row.record;
        } else {
            EXPECT_TRUE(reader->pinCalls.empty()) << row.record;
        }
    }
}

TEST_F(ResetTest, InputChecks) {
    struct Row {
        const char* what;
        C_Bytelist input;
        const char* error;
    };
    // Numbers go up to 5. Without that bound 10 hex, shifted into the high half of P1, would
    // become 100 hex and wrap to 00, the P1 of number 0, so the command would name another
    // resetting code.
    const Row rows[] = {
        {"a number above 5", withId("06 00"), "00 01 02 02 00 00"},
        {"a number that would wrap P1", withId("10 00"), "00 01 02 02 00 00"},
        {"no mode byte", withId("02"), "00 01 02 02 00 00"},
        {"only the ID", withId(), "00 01 02 02 00 00"},
        {"another ID", hex("11 22 33 45 02 00"), "00 01 02 00 00 01"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(C_KtResult(reader->reset_signature_pin(row.input)).error, hex(row.error))
            << row.what;
        EXPECT_EQ(C_KtResult(reader->reset_csa_password_rc(row.input)).error, hex(row.error))
            << row.what;
    }
    reader->setTransparentMode("");
    EXPECT_EQ(C_KtResult(reader->reset_signature_pin(withId("02 00"))).error,
              hex("00 01 02 00 00 01"));
    EXPECT_TRUE(reader->sent.empty());
}

TEST_F(ResetTest, EntryErrors) {
    struct Row {
        const char* sw;
        // Follows from the mode: 18 hex for the code and a new PIN, 14 hex for the code alone. It
        // comes back as the fourth byte of a card error, so 69 83 gives 00 01 01 18 69 83 in one
        // mode and 00 01 01 14 69 83 in the other.
        std::uint8_t step;
        const char* error;    // empty: reset after a new entry
        const char* message;  // first line shown
    };
    // Unlike in the PIN changes, 63 C1 is final here although its low digit is not zero, and the
    // user gets the general system error. Only 64 02 and 64 03 lead to a new entry.
    const Row rows[] = {
        {"69 83", 0x18, "00 01 01 18 69 83", "Resetting Code bereits gesperrt."},
        {"63 C1", 0x18, "00 01 01 18 63 C1", "Systemfehler!"},
        {"43 21", 0x18, "00 01 02 08 00 00", "Vorgang abgebrochen."},
        {"64 00", 0x18, "00 01 02 08 00 00", "Vorgang abgebrochen."},
        {"64 01", 0x18, "00 01 02 09 00 00", "Vorgang abgebrochen."},
        {"64 02", 0x18, "", "Eingabe nicht korrekt.%0AEingabe bitte wiederholen."},
        {"64 03", 0x18, "", "Eingegebene neue Signatur-PIN zu kurz.%0AEingabe bitte wiederholen."},
        {"69 83", 0x14, "00 01 01 14 69 83", "Resetting Code bereits gesperrt."},
    };
    for (const Row& row : rows) {
        const C_Bytelist sw = hex(row.sw);
        reader->pinCalls.clear();
        reader->pinOutcome(cardRefusal(row.step, sw[0], sw[1]));
        expectRecord(kSelectDfSig, 1);
        const std::size_t before = notifications().size();
        const C_KtResult r(
            reader->reset_signature_pin(withId(row.step == 0x18 ? "01 00" : "01 01")));
        const auto shown = notifications();
        ASSERT_GT(shown.size(), before) << row.sw;
        EXPECT_EQ(r.error, hex(row.error)) << row.sw;
        EXPECT_EQ(reader->pinCalls.size(), *row.error ? 1u : 2u) << row.sw;
        EXPECT_EQ(
            shown[before].substr(0, *row.error ? shown[before].find("%0A") : std::string::npos),
            row.message)
            << row.sw;
        EXPECT_TRUE(reader->scriptDone()) << row.sw;
    }
}

TEST_F(ResetTest, TheNumberOnTheKeypad) {
    // 7 and a bare confirmation are no number; 3 selects record 4; a refusal ends it.
    reader->keyPadValues = {7, 255, 3};
    expectRecord(kSelectDfSig, 3);
    // FF in place of the number has it asked for at the reader, while the mode byte behind it
    // stays in force.
    EXPECT_EQ(reader->reset_signature_pin(withId("FF 00")), hex("00 00 00"));
    EXPECT_EQ(notifications(),
              (std::vector<std::string>{"Nummer falsch.%0AEingabe bitte wiederholen.",
                                        "Nummer falsch.%0AEingabe bitte wiederholen.",
                                        "Neue Signatur-PIN eingetragen."}));
    EXPECT_EQ(reader->keyPadTexts[0],
              "Bitte Nummer des Resetting Codes eingeben:\nVorgang bitte am Kartenleser mit der "
              "gr\xC3\xBCnen Taste best\xC3\xA4tigen.");
    reader->keyPadValues = {253};
    // The application is selected before the number is asked for, so a refusal leaves this one
    // command and no selection of EF_RCD. 253 refuses here as 254 does in the consent tests.
    reader->expect(kSelectDfSig, {});
    EXPECT_EQ(C_KtResult(reader->reset_signature_pin(withId("FF 00"))).error,
              hex("00 01 02 09 00 00"));
    EXPECT_TRUE(reader->scriptDone());
}

class Class3Reset : public ResetTest {
  protected:
    // The answers are used in order: 12 and 9 are turned down as numbers, 0 is taken, and cancel
    // is left for the second reset.
    Class3Reset()
        : ResetTest("ZORVA Class 3 Reader 0", {"ASK result ok 12", "ASK result ok 9",
                                               "ASK result ok 0", "ASK result cancel"}) {}
};

TEST_F(Class3Reset, TheNumberInTheDialogAndTheEntryWithoutMinimum) {
    expectRecord(kSelectMf, 0);
    EXPECT_EQ(reader->reset_csa_password_rc(withId("FF 00")), hex("00 00 00"));
    ASSERT_EQ(reader->pinCalls.size(), 1u);
    const auto& c = reader->pinCalls[0];
    // This reader gets 0 in place of a minimum, although a record with a minimum was read, and the
    // texts send the user to its display.
    EXPECT_EQ(c.minLength, 0u);
    EXPECT_EQ(c.apdu, hex("00 2C 00 03 10") + kBlocks);
    EXPECT_EQ(c.texts[0],
              "Bitte Resetting Code eingeben:\nBeachten Sie die Anzeige am Chipkartenleser.");
    EXPECT_NE(c.texts[1].find("CSA-PIN"), std::string::npos);
    EXPECT_NE(c.texts[1].find("Bitte beachten Sie die Anzeige"), std::string::npos);
    EXPECT_EQ(notifications(),
              (std::vector<std::string>{"Nummer falsch.%0AEingabe bitte wiederholen.",
                                        "Nummer falsch.%0AEingabe bitte wiederholen.",
                                        "Neue CSA-PIN eingetragen."}));
    reader->expect(kSelectMf, {});
    EXPECT_EQ(C_KtResult(reader->reset_csa_password_rc(withId("FF 00"))).error,
              hex("00 01 02 09 00 00"));
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_NE(trace.find(" Vorgang abgebrochen. - ** userabort"), std::string::npos);
}

// The CSA password reset with the caller's commands: RESET RETRY COUNTER and UPDATE RECORD.
C_Bytelist csaResetInput(const C_Bytelist& first, const C_Bytelist& second) {
    // The frame is the ID, a two-byte length, the first command, a two-byte length and the second
    // command, each length with its high byte first. kResetCounter has 4 bytes and goes in behind
    // 00 04, kNewPassword has 11 and goes in behind 00 0B.
    C_Bytelist in = kTestActivationID;
    appendBigEndian(in, static_cast<std::uint32_t>(first.size()), 2);
    in += first;
    appendBigEndian(in, static_cast<std::uint32_t>(second.size()), 2);
    in += second;
    return in;
}

// P2 03 refers to the CSA password, and the input check refuses 81 in its place. There is no data,
// so the command ends after four bytes.
const C_Bytelist kResetCounter = hex("00 2C 03 03");
const C_Bytelist kNewPassword = hex("00 DC 01 04 06 39 38 37 36 35 34");

TEST_F(ResetTest, CsaPasswordByTheCallersCommandsAfterTheConsent) {
    reader->setTransparentMode("");  // not needed here
    reader->expect(kResetCounter, {});
    reader->expect(kNewPassword, {});
    EXPECT_EQ(reader->reset_csa_password(csaResetInput(kResetCounter, kNewPassword)),
              hex("00 00 00"));
    EXPECT_EQ(reader->steps, (std::vector<std::uint8_t>{28, 29}));
    // The application check comes before the question, and the question before both commands, so a
    // user who refuses leaves the card untouched.
    EXPECT_EQ(reader->calls.front(), "active");
    EXPECT_EQ(reader->calls[1], "keypad") << "the consent comes first";
    EXPECT_EQ(notifications(), (std::vector<std::string>{"FBZ der CSA-PIN zur\xC3\xBC"
                                                         "ckgesetzt.",
                                                         "Neue CSA-PIN eingetragen."}));
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_NE(trace.find("UPDATE RECORD (CSA Pwd) - ICC Command"), std::string::npos);
    // The trace may name the command but must not hold its data: 39 38 37 36 are the first four
    // bytes of the new password.
    EXPECT_EQ(trace.find("39 38 37 36"), std::string::npos) << "the new password is not traced";

    // Refused: nothing has changed on the card.
    reader->keyPadValues = {254};
    reader->sent.clear();
    EXPECT_EQ(
        C_KtResult(reader->reset_csa_password(csaResetInput(kResetCounter, kNewPassword))).error,
        hex("00 01 02 09 00 00"));
    EXPECT_TRUE(reader->sent.empty());
}

TEST_F(ResetTest, CsaPasswordResetChecksItsInputAndTheCommands) {
    // 23 bytes: 4 for the ID, 2 and 4 for the first command, 2 and 11 for the second. Several rows
    // below cut this frame or lengthen it.
    const C_Bytelist good = csaResetInput(kResetCounter, kNewPassword);
    struct Row {
        const char* what;
        C_Bytelist input;
        const char* error;
    };
    // Both lengths must be at least 4 and fill the frame exactly. A length of 3 has its own error,
    // 00 01 02 01 03 00 for the first command and 00 01 02 01 05 00 for the second. In the row
    // with length byte 09 the frame itself is right, L2 being 6, but only one data byte follows
    // where nine are announced.
    const Row rows[] = {
        {"shorter than 8", withId("00 04 00"), "00 01 02 02 00 00"},
        {"another ID", hex("11 22 33 45") + good.substr(4), "00 01 02 00 00 01"},
        {"L1 of 3", withId("00 03 00 2C 03 00 04 00 DC 01 04"), "00 01 02 01 03 00"},
        {"the L2 field missing", good.substr(0, 4 + 2 + 4 + 1), "00 01 02 02 00 00"},
        {"L2 of 3", withId("00 04 00 2C 03 03 00 03 00 DC 01"), "00 01 02 01 05 00"},
        {"one byte short", good.substr(0, good.size() - 1), "00 01 02 02 00 00"},
        {"one byte too many", good + hex("00"), "00 01 02 02 00 00"},
        {"the first is no RESET RETRY COUNTER", csaResetInput(hex("00 20 00 03"), kNewPassword),
         "00 01 02 02 00 00"},
        {"of another reference", csaResetInput(hex("00 2C 03 81"), kNewPassword),
         "00 01 02 02 00 00"},
        {"the second is no UPDATE RECORD",
         csaResetInput(kResetCounter, hex("00 D6 00 00 02 01 02")), "00 01 02 02 00 00"},
        {"a second whose length byte lies", csaResetInput(kResetCounter, hex("00 DC 01 04 09 39")),
         "00 01 02 02 00 00"},
        {"a class of its own", csaResetInput(hex("80 2C 03 03"), kNewPassword),
         "00 01 02 02 00 00"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(C_KtResult(reader->reset_csa_password(row.input)).error, hex(row.error))
            << row.what;
    }
    // Each row fails before the consent, so the user is not asked about a reset that cannot be
    // carried out.
    EXPECT_TRUE(reader->sent.empty());
    EXPECT_TRUE(reader->keyPadTexts.empty());
    // Secure messaging's class is the caller's to choose.
    reader->expect(hex("0C 2C 03 03"), {});
    reader->expect(hex("0C DC 01 04 03 01 02 03"), {});
    EXPECT_EQ(reader->reset_csa_password(
                  csaResetInput(hex("0C 2C 03 03"), hex("0C DC 01 04 03 01 02 03"))),
              hex("00 00 00"));
}

}  // namespace
}  // namespace zv::bnkseal
