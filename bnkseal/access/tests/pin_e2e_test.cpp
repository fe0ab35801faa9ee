// PINs and passwords end to end through a private pcscd, on the keypad reader models that enter
// them through the part-10 features (VEDA Advanced, a class-3 reader) and through CT-BCS commands
// (VEDA Professional, Q7 Pro): verification, change and reset of the signature PIN and the CSA
// password with right, wrong and blocked PINs, cancel, time-out and a card pulled; the display
// message; a certificate; and a trace without secrets. The card checks every PIN the reader built.
#include "access/CtbcsPinReaders.h"
#include "access/tests/SignatureRoad.h"

namespace zv::bnkseal {
namespace {

using testing::hex;
using testing::modelName;
using testing::SignatureRoad;
using zv::sim::SignatureReaderModel;
namespace sigcard = zv::sim::sigcard;

C_Bytelist text(const std::string& t) { return C_Bytelist(t.begin(), t.end()); }
zv::sim::Bytes simText(const std::string& t) { return zv::sim::Bytes(t.begin(), t.end()); }

// Gives each test a freshly opened and initialised reader with its simulated card. The tests queue
// key presses first, call one operation, and then compare both the returned code and what the card
// now holds, so a wrong PIN block built by the reader shows up on the card side.
class PinRoad : public ::testing::TestWithParam<SignatureReaderModel> {
  protected:
    // A class-3 reader asks in dialogs: each answered OK, the number of the resetting code 1.
    PinRoad()
        : road({.model = GetParam(),
                .dialogRules = std::vector<std::string>(64, "ASK result ok 1")}) {}

    // The activation ID from the initialisation is kept because the operations take it as the
    // first bytes of their input.
    void SetUp() override {
        reader = road.open();
        const C_KtResult init = road.init(*reader);
        ASSERT_FALSE(init.haserror()) << toHexTrace(init.error);
        id = reader->initData().activationID;
    }
    // Leftover keys mean that an operation asked fewer questions than the test expected, which its
    // return code alone might not show.
    void TearDown() override { EXPECT_EQ(road.sim.reader->keysLeft(), 0u) << "every key used"; }

    // The consent of an operation: the reader's key, or the dialog of a class-3 reader.
    std::string consent() const { return road.class3() ? "" : "E"; }
    // Digits are typed as they stand, E confirms, C cancels and R pulls the card. When the queue
    // runs dry during an entry, the reader runs into its time-out.
    void keys(const std::string& k) { road.sim.reader->pressKeys(k); }
    static C_Bytelist error(const KtResultString& r) { return C_KtResult(r).error; }
    zv::sim::SignatureCard& card() { return *road.card; }
    // The card keeps the signature PIN as a format 2 block: a nibble 2, a nibble for the length,
    // then the digits, so 123456 starts with 26 12 34 56. The CSA password is kept as plain
    // characters and is compared through simText instead.
    zv::sim::Bytes pinBlock(const std::string& digits) {
        return zv::sim::SignatureCard::formatTwoPinBlock(digits);
    }

    // Declared before reader so that it is destroyed after it: the reader object can still close
    // its connection while the simulated side exists.
    SignatureRoad road;
    std::unique_ptr<C_SmartcardReader> reader;
    C_Bytelist id;
};

INSTANTIATE_TEST_SUITE_P(KeypadReaders, PinRoad,
                         ::testing::Values(SignatureReaderModel::VedaAdvanced,
                                           SignatureReaderModel::Class3,
                                           SignatureReaderModel::VedaProfessional,
                                           SignatureReaderModel::Q7Pro),
                         modelName);

TEST_P(PinRoad, TheSignaturePinIsChangedAfterAWrongOldOneAndBlockedByThreeMore) {
    // All three entries of a change are taken before the card judges the old PIN, so the wrong
    // 111111 costs a whole round and the second round starts from the old PIN again. The success
    // sets the counter back to 3.
    keys("111111E654321E654321E123456E654321E654321E");
    EXPECT_EQ(reader->change_signature_pin(id), hex("00 00 00"));
    EXPECT_EQ(card().pinValue(sigcard::kSignaturePinRef), pinBlock("654321"));
    EXPECT_EQ(card().retriesLeft(sigcard::kSignaturePinRef), 3);

    keys("000000E111111E111111E000000E111111E111111E000000E111111E111111E");
    // The rounds answer 63 C2, 63 C1 and 63 C0, where the last digit is the number of tries left.
    // At 0 the question is not repeated, and that last answer is returned.
    EXPECT_EQ(error(reader->change_signature_pin(id)), hex("00 01 01 15 63 C0"));
    EXPECT_EQ(card().retriesLeft(sigcard::kSignaturePinRef), 0);
    EXPECT_EQ(card().pinValue(sigcard::kSignaturePinRef), pinBlock("654321"));
}

TEST_P(PinRoad, TheCsaPasswordIsChangedOnTheKeypadAndWithTheOldOneFromThePc) {
    keys("246810E135790E135790E");
    EXPECT_EQ(reader->change_csa_password(id), hex("00 00 00"));
    EXPECT_EQ(card().pinValue(sigcard::kCsaPasswordRef), simText("135790"));

    keys(consent() + "975310E975310E");
    // The old password travels in the input behind its length byte, 06 for six characters; the
    // keypad is asked for the new one and its repetition.
    EXPECT_EQ(reader->change_alphanum_csa_password(id + hex("06") + text("135790")),
              hex("00 00 00"));
    EXPECT_EQ(card().pinValue(sigcard::kCsaPasswordRef), simText("975310"));

    // A wrong old password goes back to the PC.
    keys(consent() + "111111E111111E");
    // The keypad cannot correct a password that came from the PC, so the operation ends after one
    // try with a code of its own, and the counter drops from 3 to 2.
    EXPECT_EQ(reader->change_alphanum_csa_password(id + hex("06") + text("000000")),
              hex("0F 0F 0F"));
    EXPECT_EQ(card().retriesLeft(sigcard::kCsaPasswordRef), 2);
    EXPECT_EQ(card().pinValue(sigcard::kCsaPasswordRef), simText("975310"));
}

TEST_P(PinRoad, TheCsaPasswordIsVerifiedAfterAWrongOneAndBlockedByThreeMore) {
    keys("111111E246810E");
    EXPECT_EQ(reader->verify_csa_password(id), hex("00 00 00"));
    EXPECT_EQ(card().retriesLeft(sigcard::kCsaPasswordRef), 3);
    keys("000000E000000E000000E");
    EXPECT_EQ(error(reader->verify_csa_password(id)), hex("00 01 01 14 63 C0"));
    keys("246810E");
    // Even the right password is refused now: 69 83 says that the method is blocked, where 63 C0
    // reported the last failed try.
    EXPECT_EQ(error(reader->verify_csa_password(id)), hex("00 01 01 14 69 83"));
}

TEST_P(PinRoad, EntriesEndedOnTheReaderByCancelTimeOutAndAPulledCard) {
    keys("12C");
    EXPECT_EQ(error(reader->verify_csa_password(id)), hex("00 01 02 09 00 00"));
    EXPECT_EQ(error(reader->verify_csa_password(id)), hex("00 01 02 08 00 00"))
        << "no key: the reader's time-out";
    EXPECT_EQ(card().retriesLeft(sigcard::kCsaPasswordRef), 3) << "nothing reached the card";
    // The card leaves after four digits, and the operation ends with the same code as a time-out.
    // The card object belongs to the test's road, so its counter can still be read after the pull.
    keys("1234R");
    EXPECT_EQ(error(reader->change_signature_pin(id)), hex("00 01 02 08 00 00"));
    EXPECT_FALSE(road.sim.reader->card());
    EXPECT_EQ(card().retriesLeft(sigcard::kSignaturePinRef), 3);
}

TEST_P(PinRoad, TheSignaturePinIsResetWithAResettingCode) {
    keys("000000E000000E000000E");
    EXPECT_THROW(reader->verify_signature_pin(), C_ReaderException);
    ASSERT_EQ(card().retriesLeft(sigcard::kSignaturePinRef), 0);

    keys("12345678E777777E777777E");
    // With 00 00 the first resetting code is used and a new PIN is asked twice. This works on the
    // blocked PIN, since the code has a retry counter of its own.
    EXPECT_EQ(reader->reset_signature_pin(id + hex("00 00")), hex("00 00 00"));
    EXPECT_EQ(card().pinValue(sigcard::kSignaturePinRef), pinBlock("777777"));
    EXPECT_EQ(card().retriesLeft(sigcard::kSignaturePinRef), 3);

    // A wrong resetting code is not asked again: the card's answer.
    keys("12345670E777777E777777E");
    EXPECT_EQ(error(reader->reset_signature_pin(id + hex("00 00"))), hex("00 01 01 18 63 C2"));
    EXPECT_EQ(card().resettingCodeRetriesLeft(0), 2);

    // The user names the code (on the keypad, or in the dialog of a class-3 reader); the code
    // alone resets the counter and keeps the PIN.
    keys("000000E");
    // One wrong entry leaves two tries; the repeated question finds no key and times out, which
    // ends the call. The counter is now below 3, so the reset that follows has something to
    // restore.
    EXPECT_THROW(reader->verify_signature_pin(), C_ReaderException) << "the wrong PIN once more";
    keys((road.class3() ? "" : "1E") + std::string("87654321E"));
    EXPECT_EQ(reader->reset_signature_pin(id + hex("FF 01")), hex("00 00 00"));
    EXPECT_EQ(card().retriesLeft(sigcard::kSignaturePinRef), 3);
    EXPECT_EQ(card().pinValue(sigcard::kSignaturePinRef), pinBlock("777777"));
}

TEST_P(PinRoad, TheCsaPasswordIsResetWithAResettingCodeOrTheApplicationsCommands) {
    keys("12345678E135791E135791E");
    EXPECT_EQ(reader->reset_csa_password_rc(id + hex("00 00")), hex("00 00 00"));
    EXPECT_EQ(card().pinValue(sigcard::kCsaPasswordRef), simText("135791"));

    // The application's own reset: its commands after the file is selected, with consent.
    reader->transparent_cmd(hex("00 A4 00 0C"), 0);
    reader->transparent_cmd(hex("00 A4 02 0C 02 00 12"), 0);
    // Two card commands follow the ID, each behind a two-byte length. 00 04 covers 00 2C 03 03,
    // which resets the retry counter; 00 0B covers the five bytes 00 DC 01 04 06 and the six
    // characters, 11 in all. The UPDATE RECORD addresses the currently selected file, so the two
    // selections above must come first.
    C_Bytelist in = id + hex("00 04 00 2C 03 03 00 0B 00 DC 01 04 06") + text("864200");
    keys(consent());
    EXPECT_EQ(reader->reset_csa_password(in), hex("00 00 00"));
    EXPECT_EQ(card().pinValue(sigcard::kCsaPasswordRef), simText("864200"));
    keys("864200E");
    EXPECT_EQ(reader->verify_csa_password(id), hex("00 00 00"));
}

TEST_P(PinRoad, TheDisplayMessageIsReadBehindTheSignaturePinAndChanged) {
    keys("123456E");  // the card wants the signature PIN for EF_DM
    const C_KtResult read(reader->read_display_message(id));
    ASSERT_FALSE(read.haserror()) << toHexTrace(read.error);
    EXPECT_EQ(read.data, text("ZORVA-DM"));
    keys(consent());
    EXPECT_EQ(reader->change_display_message(id + text("HALLO123")), hex("00 00 00"));
    EXPECT_EQ(card().efData({sigcard::kDfSig, sigcard::kEfDm}), simText("HALLO123"));
}

TEST_P(PinRoad, ACertificateAndItsReferenceAreLoaded) {
    keys(consent());
    // The file ID C0 00 leads, and the commands come behind two-byte lengths. 00 09 holds an
    // UPDATE BINARY of four bytes at offset 0, 00 07 one of two bytes at offset 4, which together
    // give the 30 82 01 00 AB CD read back below.
    const C_Bytelist certificate = id + hex("C0 00 02 00 09 00 D6 00 00 04 30 82 01 00 00 07 00 D6 "
                                            "00 04 02 AB CD");
    EXPECT_EQ(reader->load_certificate(certificate), hex("00 00 00"));
    const auto file = card().efData({sigcard::kDfSig, 0xC000});
    ASSERT_TRUE(file);
    EXPECT_EQ(zv::sim::toHex(std::span(*file).first(6)), "30 82 01 00 AB CD");
    keys(consent());
    EXPECT_EQ(reader->load_certificate_reference(id + hex("1C 50 00 07 00 D6 00 00 02 01 02")),
              hex("00 00 00"));
    const auto reference = card().efData({sigcard::kDfSig, 0x1C50});
    ASSERT_TRUE(reference);
    EXPECT_EQ(zv::sim::toHex(std::span(*reference).first(2)), "01 02");
}

TEST_P(PinRoad, TheTraceHoldsNoPinAndNoPassword) {
    keys("246810E135790E135790E");
    ASSERT_EQ(reader->change_csa_password(id), hex("00 00 00"));
    keys(consent() + "975310E975310E");
    ASSERT_EQ(reader->change_alphanum_csa_password(id + hex("06") + text("135790")),
              hex("00 00 00"));
    keys("123456E654321E654321E");
    ASSERT_EQ(reader->change_signature_pin(id), hex("00 00 00"));
    reader->transparent_cmd(hex("00 A4 00 0C"), 0);
    reader->transparent_cmd(hex("00 A4 02 0C 02 00 12"), 0);
    keys(consent());
    ASSERT_EQ(reader->reset_csa_password(id + hex("00 04 00 2C 03 03 00 0B 00 DC 01 04 06") +
                                         text("864200")),
              hex("00 00 00"));
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    // Asserted first, because the searches below would also succeed on an empty trace or one that
    // skipped the password command.
    ASSERT_NE(trace.find("UPDATE RECORD (CSA Pwd) - ICC Command"), std::string::npos);
    // The secrets are spelled as a hex dump would show them: four passwords as character codes,
    // such as 32 34 36 38 31 30 for 246810, and the old and new signature PIN as the start of
    // their format 2 blocks.
    for (const char* secret : {"32 34 36 38 31 30", "31 33 35 37 39 30", "39 37 35 33 31 30",
                               "38 36 34 32 30 30", "26 12 34 56", "26 65 43 21"}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    }
}

TEST(PinRoadTimeout, TheUserTimeOutReachesThePinStructure) {
    SignatureRoad road({});
    auto reader = road.open();
    ASSERT_FALSE(road.init(*reader).haserror());
    // Set after the reader is opened, since creating the first reader object clears the time-out.
    // It is static, so it goes back to 0 below for the tests that follow.
    C_PCSCReader::set_user_timeout(30000);
    road.sim.reader->pressKeys("246810E");
    EXPECT_EQ(reader->verify_csa_password(reader->initData().activationID), hex("00 00 00"));
    C_PCSCReader::set_user_timeout(0);
    std::vector<zv::sim::Bytes> starts;
    for (const zv::sim::Exchange& e : road.sim.reader->exchanges()) {
        if (e.kind == zv::sim::Exchange::Kind::Control && e.code == zv::sim::kCodeVerifyPinStart) {
            starts.push_back(e.input);
        }
    }
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0][0], 25) << "bTimerOut: 30 - 5";
}

TEST(SerialDriverRoad, PinsAreEnteredButTheReadersApplicationIsOutOfReach) {
    SignatureRoad road({.model = SignatureReaderModel::VedaAdvancedRs232});
    auto reader = road.open();
    ASSERT_NE(dynamic_cast<C_VEDAAdvanced_RS232*>(reader.get()), nullptr);
    // The serial driver answers the reader's own commands from its table: 6D 00 for 20 30.
    EXPECT_EQ(road.init(*reader).error, hex("00 01 00 30 00 00"));
    // The PIN commands themselves reach the reader and the card.
    std::uint8_t step = 5;
    // The failed initialisation cannot be relied on to have selected the card application, so the
    // test selects it itself; 81 is a local PIN reference and needs it.
    reader->rs_sendCommand(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), step);
    road.sim.reader->pressKeys("123456E");
    PinVerifyTexts texts;
    step = 20;
    EXPECT_NO_THROW(reader->rs_verifyPin(
        1, 1, 1, 6, 15, 0x47, hex("00 20 00 81 08 20 FF FF FF FF FF FF FF"), texts, step));
    EXPECT_EQ(road.card->retriesLeft(sigcard::kSignaturePinRef), 3);
    road.sim.reader->pressKeys("111111E");
    // rs_verifyPin does not ask again: the first wrong PIN is thrown with 63 C2, and repeating the
    // question is left to the operations above it. The 14 in the code shows step still at 20 from
    // the first call.
    try {
        reader->rs_verifyPin(1, 1, 1, 6, 15, 0x47, hex("00 20 00 81 08 20 FF FF FF FF FF FF FF"),
                             texts, step);
        ADD_FAILURE();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 01 14 63 C2"));
    }
}

}  // namespace
}  // namespace zv::bnkseal
