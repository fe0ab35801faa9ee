/*
 * Drives PIN entry on a simulated keypad from typed keys to the finished card command. pressKeys()
 * queues the keys, a control request runs the entry, and the PIN is put into the command that goes
 * to the card. In the key strings digits are digits, < corrects, E confirms, C cancels, R pulls
 * the card, a dot is a poll without a key, and running out of keys counts as the time-out. The
 * first tests check parsing and building alone; the fixtures then add a powered card whose PINs
 * and retry counters carry over from row to row.
 */
#include "zv/sim/keypad_reader.h"

#include <gtest/gtest.h>

#include "zv/sim/filesystem_card.h"
#include "zv/sim/signature_card.h"

namespace zv::sim {
namespace {

// A part-10 verify structure in its one-byte-length form around an APDU.
Bytes verifyStructure(uint8_t format, uint8_t block, uint8_t lengthFormat, uint8_t max, uint8_t min,
                      uint8_t validation, const Bytes& apdu) {
    // Max comes before min because the two are the bytes of one little-endian word. The header
    // takes 16 bytes, and the last of them is the length of the APDU.
    Bytes s = {
        0x00, 0x0F, format, block, lengthFormat, max,  min,  validation,
        0xFF, 0x09, 0x04,   0x00,  0x00,         0x00, 0x00, static_cast<uint8_t>(apdu.size())};
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

Bytes modifyStructure(uint8_t format, uint8_t block, uint8_t lengthFormat, uint8_t offOld,
                      uint8_t offNew, uint8_t max, uint8_t min, uint8_t confirm, uint8_t validation,
                      const Bytes& apdu) {
    // Against the verify form, the two insertion offsets and the confirmation byte come in, and
    // three message indexes replace the one. The APDU length therefore sits at byte 20 and not 15.
    Bytes s = {
        0x00, 0x0F, format,  block,      lengthFormat, offOld, offNew,
        max,  min,  confirm, validation, 0x03,         0x09,   0x04,
        0x00, 0x01, 0x02,    0x00,       0x00,         0x00,   static_cast<uint8_t>(apdu.size())};
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

TEST(PinBlock, BuiltAsTheStructureSays) {
    struct Case {
        const char* what;
        Bytes structure;
        bool modify;
        const char* pin;
        const char* newPin;
        const char* apdu;
    };
    // The format byte holds the unit in its top bit, then a four-bit position, the justification
    // and the coding. 0x89 is byte units, position 1, left-justified BCD. 0x42 counts in bits at
    // position 8, so the digit skips the byte AA. Block 0x47 means four bits of length and seven
    // bytes of PIN: 12345 turns 2F FF FF FF into 25 12 34 5F. With 0x84 the length takes a whole
    // byte and the PIN four bytes.
    const Case cases[] = {
        {"ASCII, fixed 4",
         verifyStructure(0x82, 0, 0, 4, 4, 1, fromHex("00 20 00 81 04 FF FF FF FF")), false, "1234",
         "", "00 20 00 81 04 31 32 33 34"},
        {"format 2: BCD behind the length nibble",
         verifyStructure(0x89, 0x47, 0x04, 0x20, 0, 3,
                         fromHex("00 20 00 81 08 2F FF FF FF FF FF FF FF")),
         false, "12345", "", "00 20 00 81 08 25 12 34 5F FF FF FF FF"},
        {"BCD right-justified in a 4-byte block, 8 bits of length in front",
         verifyStructure(0x8D, 0x84, 0x10, 8, 4, 2, fromHex("00 20 00 01 05 00 00 00 00 00")),
         false, "123", "", "00 20 00 01 05 03 00 00 01 23"},
        {"positions in bits: ASCII at bit 8",
         verifyStructure(0x42, 0, 0, 8, 1, 2, fromHex("80 20 00 00 03 AA FF FF")), false, "7", "",
         "80 20 00 00 03 AA 37 FF"},
        {"binary digits grow the data",
         verifyStructure(0x80, 0, 0, 8, 1, 2, fromHex("00 20 00 02")), false, "905", "",
         "00 20 00 02 03 09 00 05"},
        {"modify, format 2: each PIN's digits at its insertion offset, the length before them",
         modifyStructure(0x89, 0x47, 0x04, 0, 9, 12, 4, 3, 2,
                         fromHex("00 24 00 81 10 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF")),
         true, "1234", "98765", "00 24 00 81 10 24 12 34 FF FF FF FF FF 25 98 76 5F FF FF FF FF"},
        {"modify, format 2 as the CT-API converts it: the old PIN's offset names its digits too",
         modifyStructure(0x89, 0x47, 0x04, 1, 9, 12, 4, 3, 2,
                         fromHex("00 24 00 81 10 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF")),
         true, "1234", "98765", "00 24 00 81 10 24 12 34 FF FF FF FF FF 25 98 76 5F FF FF FF FF"},
        {"modify, characters: a new PIN at offset 0 goes behind the current one, Lc from them",
         modifyStructure(0x82, 0, 0, 0, 0, 8, 4, 3, 2, fromHex("00 24 00 03")), true, "2468",
         "13579", "00 24 00 03 09 32 34 36 38 31 33 35 37 39"},
        {"modify, characters: the old one in the command, the new one at its offset",
         modifyStructure(0x82, 0, 0, 0, 4, 8, 4, 1, 2,
                         fromHex("00 24 00 03 00 32 34 36 38 FF FF FF FF")),
         true, "", "1357", "00 24 00 03 08 32 34 36 38 31 33 35 37"},
        {"modify, ASCII, new PIN only",
         modifyStructure(0x82, 0, 0, 0, 2, 8, 4, 1, 2, fromHex("00 24 01 81 02 00 00")), true, "",
         "4321", "00 24 01 81 06 00 00 34 33 32 31"},
    };
    for (const Case& c : cases) {
        const auto p = parsePinStructure(c.structure, c.modify, StructureForm::Part10);
        ASSERT_TRUE(p) << c.what;
        // Lc must follow the data when the PIN makes it longer: 905 on a bare header gives Lc 03,
        // and 2468 with 13579 gives 09.
        EXPECT_EQ(toHex(buildPinApdu(*p, c.pin, c.newPin)), c.apdu) << c.what;
    }
}

TEST(PinBlock, StructureFormsByTheDriversLengthRule) {
    const Bytes apdu = fromHex("00 20 00 81 04 FF FF FF FF");
    const Bytes shortForm = verifyStructure(0x82, 0, 0, 4, 4, 1, apdu);
    // The standard form shares the first 15 bytes and then has a four-byte length, low byte first.
    // With this nine-byte APDU that makes 28 bytes against 25 in the short form.
    Bytes standard(shortForm.begin(), shortForm.begin() + 15);
    standard.insert(standard.end(), {static_cast<uint8_t>(apdu.size()), 0, 0, 0});
    standard.insert(standard.end(), apdu.begin(), apdu.end());
    Bytes wrongLength = shortForm;
    // Eight is announced but nine bytes follow, so the structure fits neither form and must be
    // refused.
    wrongLength[15] = 8;

    EXPECT_TRUE(parsePinStructure(shortForm, false, StructureForm::Part10));
    EXPECT_TRUE(parsePinStructure(standard, false, StructureForm::Part10));
    EXPECT_FALSE(parsePinStructure(wrongLength, false, StructureForm::Part10));
    // A header with no APDU behind it is refused in both forms.
    EXPECT_FALSE(parsePinStructure(Bytes(16, 0), false, StructureForm::Part10));
    EXPECT_FALSE(parsePinStructure(Bytes(21, 0), true, StructureForm::Part10));
    // The CCID header used further down has 14 bytes, so 13 cannot even hold that.
    EXPECT_FALSE(parsePinStructure(Bytes(13, 0), false, StructureForm::Ccid));
    EXPECT_FALSE(parsePinStructure(Bytes(18, 0), true, StructureForm::Ccid));
}

// A keypad reader on the maker's driver with the demo card, whose PIN 81 is "1234" in ASCII.
class Keypad : public ::testing::Test {
  protected:
    void SetUp() override {
        m_card = makeDemoCard();
        m_reader.insertCard(m_card);
        // Without power the card would not answer, and the verifications would end in CommError
        // and not in a status word.
        m_reader.power(PowerAction::Up);
    }
    Reply ask(uint32_t code, Bytes input = {}) {
        return m_reader.control(ControlRequest{code, std::move(input), 512});
    }
    static Bytes asciiVerify() {
        // Minimum and maximum are both 4 and validation 1 ends the entry at the maximum length, so
        // these tests type no E.
        return verifyStructure(0x82, 0, 0, 4, 4, 1, fromHex("00 20 00 81 04 FF FF FF FF"));
    }
    std::string keysOf(const char* typed) {
        m_reader.pressKeys(typed);
        std::string codes;
        // Polls key by key until 1B, 40, or a 0D with no typed keys left; a 0D with keys still
        // waiting does not end the loop. A failed poll ends it with an exclamation mark, so the
        // test fails on the text and does not hang. Each code is followed by a space, which the
        // expected strings must include.
        for (;;) {
            const Reply r = ask(kCodeGetKeyPressed);
            if (r.status != Status::Ok || r.data.size() != 1) return codes + "!";
            codes += toHex(r.data) + " ";
            if (r.data[0] == 0x1B || r.data[0] == 0x40 ||
                (r.data[0] == 0x0D && m_reader.keysLeft() == 0)) {
                return codes;
            }
        }
    }

    std::shared_ptr<FileSystemCard> m_card;
    KeypadReader m_reader{{"ZORVA Keypad", "ZORVA", "Keypad", "K1"}, {}};
};

TEST_F(Keypad, DirectEntryEndsByTheKeys) {
    struct Case {
        const char* keys;
        const char* answer;
    };
    // All rows use one card, so the wrong PIN in the third leaves two tries until the last row
    // restores them.
    const Case cases[] = {
        {"1234", "90 00"},    // fixed length: the fourth digit confirms
        {"19<234", "90 00"},  // a correction
        {"1111", "63 C2"},    // the card counts the wrong PIN
        {"12C", "64 01"},     // cancelled on the keypad
        {"12", "64 00"},      // the reader's time-out
        {"1234", "90 00"},    // and the counter is back at 3
    };
    for (const Case& c : cases) {
        m_reader.pressKeys(c.keys);
        const Reply r = ask(kCodeVerifyPinDirect, asciiVerify());
        // A cancelled or timed-out entry is still a successful request here; the outcome is in the
        // two status bytes. The CCID driver's own request behaves differently, as a later test
        // shows.
        ASSERT_EQ(r.status, Status::Ok) << c.keys;
        EXPECT_EQ(toHex(r.data), c.answer) << c.keys;
    }
    EXPECT_EQ(m_card->retriesLeft(0x81), 3);
}

TEST_F(Keypad, StartReportsEveryKeyAndFinishSendsTheBlock) {
    ASSERT_EQ(ask(kCodeVerifyPinStart, asciiVerify()).status, Status::Ok);
    // The host learns that a digit was pressed but not which one: digits read 2B, the correction
    // 08 and a poll without a key 00. Seven characters give eight codes, because the fourth valid
    // digit also confirms the entry and adds 0D.
    EXPECT_EQ(keysOf(".12<234"), "00 2B 2B 08 2B 2B 2B 0D ");
    EXPECT_EQ(toHex(ask(kCodeVerifyPinFinish).data), "90 00");
    // Nothing runs any more.
    EXPECT_EQ(ask(kCodeGetKeyPressed).status, Status::CommError);
    EXPECT_EQ(ask(kCodeVerifyPinFinish).status, Status::CommError);

    ASSERT_EQ(ask(kCodeVerifyPinStart, asciiVerify()).status, Status::Ok);
    EXPECT_EQ(keysOf("1C"), "2B 1B ");
    // The cancel key was already reported as 1B, but the result waits for the finish request.
    EXPECT_EQ(toHex(ask(kCodeVerifyPinFinish).data), "64 01");

    ASSERT_EQ(ask(kCodeVerifyPinStart, asciiVerify()).status, Status::Ok);
    // Abort gives the result itself and closes the entry, so a finish after it has nothing to
    // collect.
    EXPECT_EQ(toHex(ask(kCodeAbort).data), "64 01");
    EXPECT_EQ(ask(kCodeVerifyPinFinish).status, Status::CommError);
}

TEST_F(Keypad, ModifyChecksConfirmationAndLength) {
    // Variable length, validation by the OK key, minimum 4.
    const Bytes s = modifyStructure(0x82, 0, 0, 0, 4, 8, 4, 3, 2,
                                    fromHex("00 24 00 81 08 FF FF FF FF FF FF FF FF"));
    struct Case {
        const char* keys;
        const char* answer;
    };
    // The keys are the old PIN, the new one and its repetition, each closed by E. The first two
    // rows must not change the card, because the third still types 1234 as the old PIN. In the
    // second row 56 is below the minimum of 4, and the entry ends before a repetition is typed.
    const Case cases[] = {
        {"1234E5678E5679E", "64 02"},  // the confirmation differs
        {"1234E56E", "64 03"},         // too short
        {"1234E5678E5678E", "90 00"},
    };
    for (const Case& c : cases) {
        m_reader.pressKeys(c.keys);
        EXPECT_EQ(toHex(ask(kCodeModifyPinDirect, s).data), c.answer) << c.keys;
    }
    // The stored PIN is now 5678 in ASCII.
    EXPECT_EQ(toHex(*m_card->pinValue(0x81)), "35 36 37 38");
}

TEST_F(Keypad, RefusedStructureAnswers6B80) {
    Bytes s = asciiVerify();
    // The structure still announces nine APDU bytes but only eight remain. The answer is a status
    // word, both for the direct command and for the start of a polled entry.
    s.pop_back();
    EXPECT_EQ(toHex(ask(kCodeVerifyPinDirect, s).data), "6B 80");
    EXPECT_EQ(toHex(ask(kCodeVerifyPinStart, s).data), "6B 80");
}

TEST_F(Keypad, CcidDriverRequestsReportKeypadEndsAsErrors) {
    // This form has one time-out byte where the part-10 form has two, and no length field: after
    // 14 bytes the rest is the APDU.
    Bytes ccid = {0x0F, 0x82, 0x00, 0x00, 0x04, 0x04, 0x01, 0xFF, 0x09, 0x04, 0x00, 0, 0, 0};
    const Bytes apdu = fromHex("00 20 00 81 04 FF FF FF FF");
    ccid.insert(ccid.end(), apdu.begin(), apdu.end());
    struct Case {
        const char* keys;
        Status status;
        const char* answer;
    };
    // Cancelling and the time-out become the status of the request itself and return no data. A
    // wrong PIN is the card's own answer, so 63 C2 still arrives with Ok.
    const Case cases[] = {
        {"1234", Status::Ok, "90 00"},
        {"4321", Status::Ok, "63 C2"},
        {"1C", Status::Cancelled, ""},
        {"", Status::Timeout, ""},
    };
    for (const Case& c : cases) {
        m_reader.pressKeys(c.keys);
        const Reply r = ask(kIoctlCcidVerifyPin, ccid);
        EXPECT_EQ(r.status, c.status) << c.keys;
        EXPECT_EQ(toHex(r.data), c.answer) << c.keys;
    }
    // One byte short of the header, so no entry starts and the request fails.
    EXPECT_EQ(ask(kIoctlCcidVerifyPin, Bytes(13, 0)).status, Status::CommError);
}

TEST_F(Keypad, ReaderDirectCommands) {
    struct Case {
        const char* keys;
        const char* command;
        const char* answer;
    };
    // 20 16 50 returns the typed digits as characters: 42<7.E drops the 2 and ignores the empty
    // poll, which leaves 47, or 34 37. 20 16 40 is refused with 6A 00. 20 30 is unknown here, as
    // this reader was built without the signature application.
    const Case cases[] = {
        {"", "20 13 00 81 00", "81 01 50 90 00"},
        {"", "20 11 00 00", "90 00"},
        {"42<7.E", "20 16 50 00 00", "34 37 90 00"},
        {"4C", "20 16 50 00 00", "64 01"},
        {"4", "20 16 50 00 00", "64 00"},
        {"", "20 16 40 00 00", "6A 00"},
        {"", "20 30 00 00 00", "6D 00"},
    };
    for (const Case& c : cases) {
        m_reader.pressKeys(c.keys);
        EXPECT_EQ(toHex(ask(kCodeMktReaderDirect, fromHex(c.command)).data), c.answer) << c.command;
    }
}

// The CT-BCS PIN commands on a signature card (signature PIN 123456, CSA password 246810): the
// reader completes the card command of data object 52 with what is typed.
class CtbcsPinEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        m_card = std::make_shared<SignatureCard>(
            SignatureCardOptions{.signatureKey = RsaKey::shared(1024)});
        m_reader.insertCard(m_card);
        m_reader.power(PowerAction::Up);
        // Sent to the card directly, so the selection stays out of the reader's log and
        // sentToCard() sees only what the reader itself passed on.
        m_card->transmit(fromHex("00 A4 04 0C 06 D2 76 00 00 66 01"));
    }
    std::string enter(const char* keys, const char* command) {
        m_reader.pressKeys(keys);
        const Reply r =
            m_reader.control(ControlRequest{kCodeMktReaderDirect, fromHex(command), 258});
        return r.status == Status::Ok ? toHex(r.data) : "error";
    }
    // The last command the card got.
    std::string sentToCard() const {
        std::string last;
        // The log also holds power and control entries, so only Transmit counts and the last one
        // wins. The text stays empty while nothing was sent.
        for (const Exchange& e : m_reader.exchanges()) {
            if (e.kind == Exchange::Kind::Transmit) last = toHex(e.input);
        }
        return last;
    }

    std::shared_ptr<SignatureCard> m_card;
    KeypadReader m_reader{{"ZORVA Q7 Pro", "ZORVA", "Q7 Pro", "Q1"},
                          {.features = {}, .display = true}};
};

TEST_F(CtbcsPinEntry, CompletesTheCardCommandOrEndsWithItsOwnStatus) {
    // Object 52 holds a control byte, a position and the card command. Control 02 asks for BCD and
    // 01 for characters. Positions count from 1 at the start of the command: in this one byte 6 is
    // the length byte 20 and byte 7 takes the first two digits, so 123456 gives 26 12 34 56.
    const char* verifyPin = "20 18 01 00 11 52 0F 02 07 00 20 00 81 08 20 FF FF FF FF FF FF FF";
    // Position 6 is right behind the four header bytes and Lc, so the characters are appended and
    // Lc is added. Object 50 carries a text next to the command.
    const char* verifyCsa =
        "20 18 01 00 1C 52 06 01 06 00 20 00 03 50 12 43 53 41 2D 50 49 4E 0A 65 69 6E 67 65 62 "
        "65 6E 3A 20";
    // There are two positions, 07 and 0F (15), one for each PIN's digits; the two length bytes sit
    // just before them, at 6 and 14.
    const char* changePin =
        "20 19 01 00 1A 52 18 02 07 0F 00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF "
        "FF FF";
    // The second position is 0, so the new password goes directly behind the old one, however long
    // that was.
    const char* changeCsa = "20 19 01 00 09 52 07 01 06 00 00 24 00 03";
    // The alphanumeric change: the old password in the command, positions both behind it.
    const char* changeCsaOldInside =
        "20 19 01 00 11 52 0F 01 0C 0C 00 24 00 03 0C 31 33 35 37 39 30 FF";
    struct Case {
        const char* keys;
        const char* command;
        const char* answer;
        const char* toCard;  // empty: nothing new went to the card
    };
    // The rows build on each other. The PIN goes from 123456 to 654321, and the row with a
    // differing repetition must leave it there. The password goes from 246810 to 135790 and then
    // to 864200. For that last change only the new one is typed, twice, since the old one is
    // already in the command. Of the two refused commands at the end, the first has an object 52
    // shorter than it claims.
    const Case cases[] = {
        {"123456E", verifyPin, "90 00", "00 20 00 81 08 26 12 34 56 FF FF FF FF"},
        {"12<23456E", verifyPin, "90 00", "00 20 00 81 08 26 12 34 56 FF FF FF FF"},
        {"111111E", verifyPin, "63 C2", "00 20 00 81 08 26 11 11 11 FF FF FF FF"},
        {"123E", verifyPin, "64 03", ""},
        {"12C", verifyPin, "64 01", ""},
        {"12", verifyPin, "64 00", ""},
        {"246810E", verifyCsa, "90 00", "00 20 00 03 06 32 34 36 38 31 30"},
        {"123456E654321E654321E", changePin, "90 00",
         "00 24 00 81 10 26 12 34 56 FF FF FF FF 26 65 43 21 FF FF FF FF"},
        {"654321E111111E111112E", changePin, "64 02", ""},
        {"246810E135790E135790E", changeCsa, "90 00",
         "00 24 00 03 0C 32 34 36 38 31 30 31 33 35 37 39 30"},
        {"864200E864200E", changeCsaOldInside, "90 00",
         "00 24 00 03 0C 31 33 35 37 39 30 38 36 34 32 30 30"},
        {"", "20 18 01 00 03 52 02 02", "67 00", ""},
        {"", "20 18 02 00 00", "6A 00", ""},
    };
    for (const Case& c : cases) {
        const std::string before = sentToCard();
        EXPECT_EQ(enter(c.keys, c.command), c.answer) << c.keys << " / " << c.command;
        // For a row that must not reach the card, the last command sent has to be the same as
        // before it.
        EXPECT_EQ(sentToCard(), *c.toCard ? c.toCard : before) << c.keys;
        // Keys left over would run into the next row's entry.
        EXPECT_EQ(m_reader.keysLeft(), 0u) << c.keys;
    }
    EXPECT_EQ(toHex(*m_card->pinValue(0x81)), toHex(SignatureCard::formatTwoPinBlock("654321")));
    // The password from the last change, 864200, stored as characters.
    EXPECT_EQ(toHex(*m_card->pinValue(0x03)), "38 36 34 32 30 30");
}

TEST_F(CtbcsPinEntry, ACardPulledDuringTheEntryAnswers4321) {
    // R pulls the card after two digits. The entry ends with 43 21, a status apart from cancelling
    // (64 01) and the time-out (64 00).
    EXPECT_EQ(enter("12R", "20 18 01 00 11 52 0F 02 07 00 20 00 81 08 20 FF FF FF FF FF FF FF"),
              "43 21");
    EXPECT_FALSE(m_reader.card());
    // The slot is empty from the start this time, which gives 64 A1.
    EXPECT_EQ(enter("123456E", "20 18 01 00 11 52 0F 02 07 00 20 00 81 08 20 FF FF FF FF FF FF FF"),
              "64 A1");
}

TEST(CtbcsPinCommands, EntriesAndCompletion) {
    struct Case {
        const char* command;
        std::vector<std::string> entries;
        const char* completed;  // empty: refused
    };
    // A change takes three entries: old, new and the repetition, which is not inserted. Thus 12,
    // 34, 34 become 31 32 33 34 with Lc 04. In the BCD row 56789 has an odd number of digits, so F
    // fills the last half byte (9F). The refused rows have position 4, inside the header, a
    // position 7 in a command that ends at byte 6, and control 03.
    const Case cases[] = {
        // Characters behind the command: Lc counts them.
        {"20 18 01 00 08 52 06 01 06 00 20 00 03", {"1234"}, "00 20 00 03 04 31 32 33 34"},
        // Old and new one behind the other (second position 0).
        {"20 19 01 00 09 52 07 01 06 00 00 24 00 03",
         {"12", "34", "34"},
         "00 24 00 03 04 31 32 33 34"},
        // BCD in the blocks, each length in its control byte.
        {"20 19 01 00 1A 52 18 02 07 0F 00 24 00 81 10 20 FF FF FF FF FF FF FF 20 FF FF FF FF FF "
         "FF FF",
         {"1234", "56789", "56789"},
         "00 24 00 81 10 24 12 34 FF FF FF FF FF 25 56 78 9F FF FF FF FF"},
        // A position inside the header, and one past a block's room.
        {"20 18 01 00 08 52 06 01 04 00 20 00 03", {"1234"}, ""},
        {"20 18 01 00 0A 52 08 02 07 00 20 00 81 08 20", {"123456"}, ""},
        {"20 18 01 00 08 52 06 03 06 00 20 00 03", {"1234"}, ""},
    };
    for (const Case& c : cases) {
        const auto parsed = parseCtbcsPinCommand(fromHex(c.command));
        // The refused rows parse without trouble; only the completion turns them down.
        ASSERT_TRUE(parsed) << c.command;
        EXPECT_EQ(ctbcsPinEntries(*parsed), c.entries.size()) << c.command;
        const auto done = completeCtbcsPinCommand(*parsed, c.entries);
        EXPECT_EQ(done ? toHex(*done) : "", c.completed) << c.command;
    }
    // In order: an Lc of 9 with eight bytes of data, no object 52, a card command of a single
    // byte, and an instruction that is no PIN command.
    for (const char* malformed : {"20 18 01 00 09 52 06 01 06 00 20 00 03", "20 18 01 00 02 50 00",
                                  "20 18 01 00 05 52 03 01 06 00", "20 16 01 00 00"}) {
        EXPECT_FALSE(parseCtbcsPinCommand(fromHex(malformed))) << malformed;
    }
}

}  // namespace
}  // namespace zv::sim
