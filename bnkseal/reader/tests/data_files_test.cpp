// The display message and the certificates: the input checks before any command, EF_DM behind
// the signature PIN, the consent with what goes to the card, and the caller's certificate
// commands checked as a whole before the first goes out.
#include <gtest/gtest.h>

#include "reader/SmartcardReader.h"
#include "reader/tests/OperationFixture.h"

namespace zv::bnkseal {
namespace {

using testing::cardRefusal;
using testing::hex;
using testing::kTestActivationID;
using testing::OperationTest;

// The card script compares whole commands, so these are complete, with the length byte before any
// data. kSelectMf is a bare header of four bytes without length or data.
const C_Bytelist kSelectDfSig = hex("00 A4 04 0C 06 D2 76 00 00 66 01");
const C_Bytelist kSelectMf = hex("00 A4 00 0C");
const C_Bytelist kSelectEfDm = hex("00 A4 02 0C 02 D0 00");
const C_Bytelist kReadEfDm = hex("00 B0 00 00 00");

// Every input starts with the four-byte activation ID; without an argument it is the ID alone.
C_Bytelist withId(const std::string& rest = "") { return kTestActivationID + hex(rest); }

class DataFileTest : public OperationTest {
  protected:
    explicit DataFileTest(std::string name = "ZORVA VEDA Advanced 0",
                          std::vector<std::string> rules = {})
        : OperationTest(std::move(name), zvtest::DialogEnvironment::Peer::Scripted,
                        std::move(rules)) {
        // EF_SSD as the card's: certificates under A4 and AA, the reference under AA / 87.
        reader->mutableInitData().EF_SSD =
            hex("A4 08 85 02 C0 00 86 02 C0 01 AA 0C 85 02 C2 00 86 02 C2 01 87 02 1C 50");
    }
    // The signature PIN as verify_signature_pin asks for it.
    void expectPinVerification() {
        // Only the two selects are scripted. The PIN entry is not a command in the script and is
        // counted in reader->pinCalls.
        reader->expect(kSelectMf, {});
        reader->expect(kSelectDfSig, {});
    }
};

TEST_F(DataFileTest, InputLengthsAreCheckedBeforeAnyCommand) {
    struct Row {
        const char* what;
        KtResultString (C_SmartcardReader::*op)(const C_Bytelist&);
        C_Bytelist input;
    };
    // Each input misses its length by a little. A change takes 4 + 8 = 12 bytes and a read exactly
    // the 4 of the ID. A certificate needs 4 + 2 for the file id + 1 for the count + 2 for a
    // length = 9, and a reference has no count, so it needs 8.
    const Row rows[] = {
        {"change with 11 bytes", &C_SmartcardReader::change_display_message,
         withId("01 02 03 04 05 06 07")},
        {"change with 13 bytes", &C_SmartcardReader::change_display_message,
         withId("01 02 03 04 05 06 07 08 09")},
        {"read with 5 bytes", &C_SmartcardReader::read_display_message, withId("00")},
        {"certificate with 8 bytes", &C_SmartcardReader::load_certificate, withId("C0 00 00 00")},
        {"reference with 7 bytes", &C_SmartcardReader::load_certificate_reference,
         withId("1C 50 00")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(C_KtResult(((*reader).*row.op)(row.input)).error, hex("00 01 02 02 00 00"))
            << row.what;
    }
    // The length is right and the ID wrong, which gives a different code from the rows above. The
    // right ID with an inactive application gives this code too.
    EXPECT_EQ(C_KtResult(reader->read_display_message(hex("11 22 33 45"))).error,
              hex("00 01 02 00 00 01"));
    reader->applicationActive = false;
    EXPECT_EQ(C_KtResult(reader->read_display_message(withId())).error, hex("00 01 02 00 00 01"));
    EXPECT_TRUE(reader->sent.empty());
}

TEST_F(DataFileTest, ReadingTheDisplayMessageAsksTheSignaturePinOnce) {
    // 69 82: the PIN, then the read again; the message is shown and returned.
    reader->expect(kSelectDfSig, {});
    reader->expect(kSelectEfDm, {});
    reader->expectFailure(kReadEfDm, cardRefusal(17, 0x69, 0x82));
    expectPinVerification();
    // The PIN check selected the MF and the DF in between, so EF_DM is no longer the current file
    // and must be selected again before the read.
    reader->expect(kSelectEfDm, {});
    reader->expect(kReadEfDm, hex("5A 4F 52 56 41 2D 44 4D"));
    // 00 08 is the data length, the next eight bytes are ZORVA-DM and the last 00 says that there
    // is no error.
    EXPECT_EQ(reader->read_display_message(withId()), hex("00 08 5A 4F 52 56 41 2D 44 4D 00"));
    EXPECT_TRUE(reader->scriptDone());
    EXPECT_EQ(reader->pinCalls.size(), 1u);
    auto shown = notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "Signatur-PIN OK.");
    EXPECT_EQ(shown[1], "Display Message:%0AZORVA-DM");

    // A card that still refuses after the PIN: no second PIN entry, the read's error.
    reader->expect(kSelectDfSig, {});
    reader->expect(kSelectEfDm, {});
    reader->expectFailure(kReadEfDm, cardRefusal(17, 0x69, 0x82));
    expectPinVerification();
    reader->expect(kSelectEfDm, {});
    reader->expectFailure(kReadEfDm, cardRefusal(17, 0x69, 0x82));
    // The card's refusal is passed on with its step: 17 is the 11 before 69 82.
    EXPECT_EQ(C_KtResult(reader->read_display_message(withId())).error, hex("00 01 01 11 69 82"));
    EXPECT_TRUE(reader->scriptDone());
    EXPECT_EQ(reader->pinCalls.size(), 2u);
    shown = notifications();
    EXPECT_EQ(shown.back(), "Display-Message kann nicht gelesen werden.%0AVorgang abgebrochen.");
}

TEST_F(DataFileTest, TheMessageShownEndsWithTheBytesReadOrTheirFirstZero) {
    struct Row {
        const char* read;
        const char* shown;
    };
    // Only the display is changed, the returned data stays whole: 41 42 00 43 is shown as AB but
    // returned with all four bytes. A line feed is shown as a dot, so the card cannot add lines to
    // the window, and E4 becomes the two UTF-8 bytes of the umlaut. Empty data leaves just the
    // heading.
    const Row rows[] = {
        {"41 42 00 43", "Display Message:%0AAB"},
        {"41 0A 42 E4", "Display Message:%0AA.B\xC3\xA4"},
        {"", "Display Message:%0A"},
    };
    for (const Row& row : rows) {
        reader->expect(kSelectDfSig, {});
        reader->expect(kSelectEfDm, {});
        reader->expect(kReadEfDm, hex(row.read));
        const C_KtResult r(reader->read_display_message(withId()));
        EXPECT_EQ(r.data, hex(row.read));
        EXPECT_EQ(notifications().back(), row.shown) << row.read;
    }
}

TEST_F(DataFileTest, ChangingTheDisplayMessageShowsItInTheConsent) {
    reader->expect(kSelectDfSig, {});
    reader->expect(kSelectEfDm, {});
    // Writes eight bytes from offset 0: HALLO and three zeros that fill the file. The zeros are
    // left out of the consent text.
    reader->expectFailure(hex("00 D6 00 00 08 48 41 4C 4C 4F 00 00 00"),
                          cardRefusal(18, 0x69, 0x82));
    // After 69 82 the PIN is checked, then select and write are repeated with the same bytes. The
    // user is not asked for consent a second time, as the single keypad text below shows.
    expectPinVerification();
    reader->expect(kSelectEfDm, {});
    reader->expect(hex("00 D6 00 00 08 48 41 4C 4C 4F 00 00 00"), {});
    EXPECT_EQ(reader->change_display_message(withId("48 41 4C 4C 4F 00 00 00")), hex("00 00 00"));
    EXPECT_TRUE(reader->scriptDone());
    ASSERT_EQ(reader->keyPadTexts.size(), 1u);
    EXPECT_EQ(reader->keyPadTexts[0],
              "Neue Display-Message: HALLO\nVorgang bitte am Kartenleser mit der gr\xC3\xBCnen "
              "Taste best\xC3\xA4tigen.");
    EXPECT_EQ(notifications(), std::vector<std::string>{"Signatur-PIN OK."}) << "none on success";

    // Refused: nothing is written.
    reader->keyPadValues = {254};
    // The DF is the only select before the consent. After the key 254 neither the select of EF_DM
    // nor the write may follow.
    reader->expect(kSelectDfSig, {});
    EXPECT_EQ(C_KtResult(reader->change_display_message(withId("48 41 4C 4C 4F 00 00 00"))).error,
              hex("00 01 02 09 00 00"));
    EXPECT_TRUE(reader->scriptDone());
    // Another refusal of the card: its error, with the operation's text.
    reader->expect(kSelectDfSig, {});
    reader->expect(kSelectEfDm, {});
    reader->expectFailure(hex("00 D6 00 00 08 48 41 4C 4C 4F 00 00 00"),
                          cardRefusal(18, 0x6A, 0x82));
    // Only 69 82 leads to the PIN. 6A 82 ends the operation at once, with step 18 as 12 in the
    // code.
    EXPECT_EQ(C_KtResult(reader->change_display_message(withId("48 41 4C 4C 4F 00 00 00"))).error,
              hex("00 01 01 12 6A 82"));
    EXPECT_EQ(notifications().back(),
              "Display-Message kann nicht ge\xC3\xA4ndert werden.%0AVorgang abgebrochen.");
}

// A certificate input: file id, then the commands with their 2-byte lengths.
C_Bytelist certificateInput(const char* fileId, std::initializer_list<C_Bytelist> commands,
                            bool reference = false) {
    // For C2 01 with kPart1 and kPart2 this gives the ID, C2 01, the count 02, 00 09 with nine
    // bytes and 00 07 with seven. A reference holds a single command and therefore has no count
    // byte.
    C_Bytelist in = kTestActivationID + hex(fileId);
    if (!reference) in += static_cast<std::uint8_t>(commands.size());
    for (const C_Bytelist& c : commands) {
        appendBigEndian(in, static_cast<std::uint32_t>(c.size()), 2);
        in += c;
    }
    return in;
}

// kPart1 writes four bytes at offset 0, so kPart2 goes on at offset 4.
const C_Bytelist kPart1 = hex("00 D6 00 00 04 30 82 01 00");
const C_Bytelist kPart2 = hex("00 D6 00 04 02 01 02");

TEST_F(DataFileTest, ACertificateIsLoadedPartByPartAfterTheConsent) {
    reader->expect(kSelectDfSig, {});
    reader->expect(hex("00 A4 02 0C 02 C2 01"), {});
    reader->expect(kPart1, {});
    reader->expect(kPart2, {});
    EXPECT_EQ(reader->load_certificate(certificateInput("C2 01", {kPart1, kPart2})),
              hex("00 00 00"));
    EXPECT_TRUE(reader->scriptDone());
    // The steps are 5 for the DF, 14 for the certificate file and 15 for each part, so an error
    // code tells which stage failed but not which part.
    EXPECT_EQ(reader->steps, (std::vector<std::uint8_t>{5, 14, 15, 15}));
    // Together with the next line this pins the order: the DF is selected first, then the user is
    // asked, and only after that come the certificate file and its parts.
    EXPECT_EQ(reader->calls[1], "send " + toHexTrace(kSelectDfSig));
    EXPECT_EQ(reader->calls[2], "keypad");
    EXPECT_EQ(reader->keyPadTexts[0].rfind("Zertifikat soll geladen werden?", 0), 0u);
    EXPECT_EQ(notifications(), std::vector<std::string>{"Zertifikat erfolgreich geladen."});
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_NE(trace.find("input data command  - ICC Response"), std::string::npos);

    // No commands (the input still has its nine bytes; what follows the last command counts
    // for nothing): the two selects.
    reader->expect(kSelectDfSig, {});
    reader->expect(hex("00 A4 02 0C 02 C0 00"), {});
    EXPECT_EQ(reader->load_certificate(certificateInput("C0 00", {}) + hex("00 00")),
              hex("00 00 00"));
    EXPECT_TRUE(reader->scriptDone());

    // A refusal of the card ends it; the parts before stay.
    reader->expect(kSelectDfSig, {});
    reader->expect(hex("00 A4 02 0C 02 C2 01"), {});
    reader->expect(kPart1, {});
    reader->expectFailure(kPart2, cardRefusal(15, 0x6A, 0x84));
    EXPECT_EQ(
        C_KtResult(reader->load_certificate(certificateInput("C2 01", {kPart1, kPart2}))).error,
        hex("00 01 01 0F 6A 84"));
    EXPECT_EQ(notifications().back(),
              "Zertifikat kann nicht geladen werden.%0AVorgang abgebrochen.");
}

TEST_F(DataFileTest, CertificateInputsAreRefusedBeforeAnyCommand) {
    // The second part still announces seven bytes, but only six are left.
    C_Bytelist pastTheEnd = certificateInput("C2 01", {kPart1, kPart2});
    pastTheEnd.pop_back();
    C_Bytelist moreAnnounced = certificateInput("C2 01", {kPart1});
    // Index 6 is the count byte, behind four bytes of ID and two of file id. It now says 2 while
    // one command follows.
    moreAnnounced[6] = 2;
    struct Row {
        const char* what;
        C_Bytelist input;
        bool reference;
    };
    // Every command must be an UPDATE BINARY on the selected file whose length byte fits its data:
    // 05 followed by a single byte does not. The file id must stand in EF_SSD under the right tag.
    // C2 00 is listed for certificates and 1C 50 for the reference, so each is refused by the
    // other operation. The last row keeps 12 bytes, of which 8 are ID, file id and length, leaving
    // 4 of the 9 announced.
    const Row rows[] = {
        {"the second part runs past the input", pastTheEnd, false},
        {"more parts announced than given", moreAnnounced, false},
        {"a command that is no UPDATE BINARY",
         certificateInput("C2 01", {kPart1, hex("00 E4 00 00")}), false},
        {"UPDATE BINARY into another file by its short id",
         certificateInput("C2 01", {hex("00 D6 83 00 02 01 02")}), false},
        {"a command whose length byte lies", certificateInput("C2 01", {hex("00 D6 00 00 05 01")}),
         false},
        {"a file EF_SSD does not name", certificateInput("00 15", {kPart1}), false},
        {"the reference file for a certificate", certificateInput("1C 50", {kPart1}), false},
        {"a certificate file for a reference", certificateInput("C2 00", {kPart1}, true), true},
        {"a reference longer than the input",
         certificateInput("1C 50", {kPart1}, true).substr(0, 12), true},
    };
    for (const Row& row : rows) {
        const KtResultString r = row.reference ? reader->load_certificate_reference(row.input)
                                               : reader->load_certificate(row.input);
        EXPECT_EQ(C_KtResult(r).error, hex("00 01 02 02 00 00")) << row.what;
    }
    // A bad second part must be found before the first is sent, or the card would keep half a
    // certificate. Not even the DF is selected, and the user is not asked.
    EXPECT_TRUE(reader->sent.empty());
    EXPECT_TRUE(reader->keyPadTexts.empty());
}

TEST_F(DataFileTest, ACertificateReferenceIsOneCommand) {
    // The same course as for a certificate, with the file that EF_SSD names under 87 and one
    // write.
    reader->expect(kSelectDfSig, {});
    reader->expect(hex("00 A4 02 0C 02 1C 50"), {});
    reader->expect(kPart2, {});
    EXPECT_EQ(reader->load_certificate_reference(certificateInput("1C 50", {kPart2}, true)),
              hex("00 00 00"));
    EXPECT_TRUE(reader->scriptDone());
    EXPECT_EQ(reader->keyPadTexts[0].rfind("Zertifikatsreferenz soll geladen werden?", 0), 0u);
    EXPECT_EQ(notifications(),
              std::vector<std::string>{"Zertifikatsreferenz erfolgreich geladen."});
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_NE(trace.find("SELECT  EF (referenced by input) - ICC Response"), std::string::npos);
}

// A reader name that brings the consent to a dialog, with a rule that makes the peer cancel it.
class Class3DataFile : public DataFileTest {
  protected:
    Class3DataFile() : DataFileTest("ZORVA Class 3 Reader 0", {"ASK result cancel"}) {}
};

TEST_F(Class3DataFile, TheConsentDialogShowsTheNewMessage) {
    reader->expect(kSelectDfSig, {});
    EXPECT_EQ(C_KtResult(reader->change_display_message(withId("48 41 4C 4C 4F 0A 00 00"))).error,
              hex("00 01 02 09 00 00"));
    // The line feed in the input is shown as a dot and the two zeros are dropped, as when a
    // message is read. Cancelling gives the same error as a refusal on the keypad, and again only
    // the DF was selected.
    EXPECT_EQ(windowTexts(" confirm"),
              std::vector<std::string>{"Neue Display-Message: HALLO.%0ABitte best\xC3\xA4tigen."});
    EXPECT_TRUE(reader->scriptDone());
}

}  // namespace
}  // namespace zv::bnkseal
