// The reader-direct commands over the scripted WinSCard library: the answers of the reader's
// signature application, the keypad's key values, the firmware text and the class-3 readers'
// host-made activation.
#include <gtest/gtest.h>

#include <set>

#include "access/PinPadReaders.h"
#include "access/tests/FakePcscFixture.h"
#include "access/tests/WithoutPinEntry.h"
#include "reader/SessionServices.h"

namespace zv::bnkseal {
namespace {

using testing::FakePcscTest;
using testing::hex;

// WithoutPinEntry fills the PIN slots so that the class can be instantiated. data() hands out the
// state by reference, so a test can set the counters and the activation ID without a reader having
// supplied them.
class DirectReader : public testing::WithoutPinEntry<C_MKTDirectReader> {
  public:
    using WithoutPinEntry::WithoutPinEntry;
    InitData& data() { return m_initData; }
};

class MktDirectTest : public FakePcscTest {
  protected:
    // A reader of the maker's CCID driver with a firmware answer.
    std::unique_ptr<DirectReader> makeReader(
        const std::string& firmwareAnswer = "",
        const std::string& name = "ZORVA VEDA Advanced 00 00") {
        // Queued in the order of the constructor's three control calls: feature query, file
        // selection, read. The log is not cleared here, so these calls come first in controls().
        queueFeatures();
        queueControl("90 00");
        queueControl(firmwareAnswer.empty() ? "5A 56 2D 46 57 20 30 31 2E 30 37 90 00"
                                            : firmwareAnswer);
        return std::make_unique<DirectReader>(name);
    }
};

// Six characters are counted back from the status word, so in the nine-byte answer the leading 56
// is left out and 1.2345 remains. Five characters are too few, and with 6A 82 the text stays empty
// even though six are there.
TEST_F(MktDirectTest, FirmwareTextIsTheSixCharactersBeforeTheStatusWord) {
    struct Case {
        const char* answer;
        const char* text;
    };
    const Case cases[] = {
        {"31 32 33 34 35 36 90 00", "123456"},
        {"56 31 2E 32 33 34 35 90 00", "1.2345"},
        {"31 32 33 34 35 90 00", ""},  // 7 bytes: left as it was
        {"31 32 33 34 35 36 6A 82", ""},
    };
    for (const Case& c : cases) {
        auto reader = makeReader(c.answer);
        EXPECT_EQ(reader->firmwareVersion(), c.text) << c.answer;
    }
    // Indices 1 and 2 belong to the first reader of the loop, index 0 being its feature query:
    // file 00 20 is selected, then read from offset 0.
    EXPECT_EQ(controls()[1], "00223004 00 A4 00 00 02 00 20");
    EXPECT_EQ(controls()[2], "00223004 00 B0 00 00 00");
}

TEST_F(MktDirectTest, AReaderWithoutTheReaderDirectFeatureCannotBeMade) {
    queueFeatures({.pinVerify = true});  // the CCID list always ends with tag 8 ...
    // ... so that list is dropped and one with tag 1 alone takes its place. Without tag 8 there is
    // no control code for direct commands, and the constructor throws.
    fake.reset();
    fake.push("SCardControl",
              {.data = zv::sim::featureList(std::vector<zv::sim::Feature>{{1, 0x00223008}},
                                            zv::sim::ByteOrder::LittleEndian)});
    EXPECT_THROW(DirectReader("Other Reader 00 00"), C_OpenReaderException);
}

// The status word outranks the key byte: 37 64 01 is 254, not 7. Under 90 00 a lone status gives
// 255, and a single data byte counts only from 30 to 39, so 2F and 41 give 0, the same value as
// the key 0. Three data bytes give 0 too.
TEST_F(MktDirectTest, KeyValues) {
    struct Case {
        const char* answer;
        int key;
    };
    const Case cases[] = {
        {"90 00", 255},  {"64 01", 254},    {"63 00", 252},    {"64 00", 252},
        {"37 90 00", 7}, {"30 90 00", 0},   {"39 90 00", 9},   {"2F 90 00", 0},
        {"41 90 00", 0}, {"37 64 01", 254}, {"37 63 00", 252}, {"01 02 03 90 00", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(C_MKTDirectReader::keyValue(hex(c.answer)), c.key) << c.answer;
    }
    EXPECT_EQ(C_MKTDirectReader::keyValue(C_Bytelist(258, 0x30)), 253);

    auto reader = makeReader();
    KeyPromptTexts texts;
    setPromptText(texts[0], "Signatur soll erzeugt werden?");
    queueControl("33 90 00");
    EXPECT_EQ(reader->rs_getKeyPadValue(texts), 3);
    // This class sends no text to the reader, although text 0 is set: the command carries no data.
    EXPECT_EQ(controls().back(), "00223004 20 16 50 00 00");
    queueControl("", static_cast<long>(SCARD_E_COMM_DATA_LOST));
    try {
        reader->rs_getKeyPadValue(texts);
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 00 32 00 00"));
    }
    queueControl("90");
    EXPECT_THROW(reader->rs_getKeyPadValue(texts), C_ReaderException) << "shorter than 2 bytes";
}

// Only an answer with exactly one data byte means active, and that byte becomes the counter. The
// exception is a maximum of 0 with the counter at 1: the reader's 05 is ignored and 1 stays,
// whereas a counter of 2 is replaced. An inactive answer leaves the counter as it was, such as 2
// after 69 85.
TEST_F(MktDirectTest, ApplicationActiveAndItsCounter) {
    struct Case {
        const char* answer;
        std::uint8_t max;
        std::uint8_t counterBefore;
        bool active;
        std::uint8_t counterAfter;
    };
    const Case cases[] = {
        {"90 00", 3, 0, false, 0},   {"05 90 00", 3, 0, true, 5}, {"05 90 00", 0, 1, true, 1},
        {"05 90 00", 0, 2, true, 5}, {"69 85", 3, 2, false, 2},   {"05 06 90 00", 3, 0, false, 0},
    };
    auto reader = makeReader();
    reader->data().activationID = hex("A1 B2 C3 D4");
    for (const Case& c : cases) {
        reader->data().m_maxSignatureCounter = c.max;
        reader->data().m_signatureCounter = c.counterBefore;
        queueControl(c.answer);
        EXPECT_EQ(reader->rs_application_active(), c.active) << c.answer;
        EXPECT_EQ(reader->data().m_signatureCounter, c.counterAfter) << c.answer;
        EXPECT_EQ(controls().back(), "00223004 20 31 00 00 04 A1 B2 C3 D4");
    }
    queueControl("", static_cast<long>(SCARD_E_COMM_DATA_LOST));
    try {
        reader->rs_application_active();
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 00 31 00 00"));
        EXPECT_EQ(e.sw, hex("90 00"));
    }
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_EQ(trace.find("a1 b2 c3 d4"), std::string::npos) << "no activation ID in the trace";
}

TEST_F(MktDirectTest, StartCounterAndEndAnswers) {
    auto reader = makeReader();
    struct Case {
        const char* command;  // what the slot sends
        const char* answer;
        const char* error;  // empty: fine
        const char* sw;
    };
    // The activation ID must be exactly four bytes: with three or five the start fails although
    // the reader said 90 00, and the error then carries that 90 00 in sw.
    const Case start[] = {
        {"20 30 00 00 00", "DE AD BE EF 90 00", "", ""},
        {"20 30 00 00 00", "DE AD BE 90 00", "00 01 00 30 00 00", "90 00"},
        {"20 30 00 00 00", "DE AD BE EF 01 90 00", "00 01 00 30 00 00", "90 00"},
        {"20 30 00 00 00", "69 85", "00 01 00 30 00 00", "69 85"},
    };
    for (const Case& c : start) {
        queueControl(c.answer);
        try {
            reader->rs_init_signature_application();
            EXPECT_STREQ(c.error, "") << c.answer;
            EXPECT_EQ(reader->data().activationID, hex("DE AD BE EF"));
        } catch (const C_ReaderException& e) {
            EXPECT_EQ(e.scec, hex(c.error)) << c.answer;
            EXPECT_EQ(e.sw, hex(c.sw)) << c.answer;
        }
        EXPECT_EQ(controls().back(), std::string("00223004 ") + c.command);
    }
    // The maximum travels as the third command byte. Zero is sent as 01, whereas 7 goes out
    // unchanged as 07.
    reader->data().m_maxSignatureCounter = 0;
    queueControl("90 00");
    reader->rs_set_sigcounter();
    EXPECT_EQ(controls().back(), "00223004 20 32 01 00 00");
    reader->data().m_maxSignatureCounter = 7;
    queueControl("6A 80");
    try {
        reader->rs_set_sigcounter();
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 00 30 00 00"));
        // The error of this slot has 90 00 in sw and not the reader's 6A 80, unlike the start and
        // end slots, which pass the reader's status on.
        EXPECT_EQ(e.sw, hex("90 00"));
    }
    EXPECT_EQ(controls().back(), "00223004 20 32 07 00 00");
    queueControl("90 00");
    EXPECT_NO_THROW(reader->rs_fini_signature_application());
    // 69 85 counts as done, so an end without a running application does not throw; other errors
    // such as 6A 80 do.
    queueControl("69 85");
    EXPECT_NO_THROW(reader->rs_fini_signature_application()) << "nothing was active";
    queueControl("6A 80");
    try {
        reader->rs_fini_signature_application();
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 00 30 00 00"));
        EXPECT_EQ(e.sw, hex("6A 80"));
    }
    EXPECT_EQ(controls().back(), "00223004 20 33 00 00 00");
}

TEST_F(MktDirectTest, Class3ReadersKeepTheActivationOnTheHost) {
    auto reader = makeReader("", "ZORVA LumiVEX Reader III 00 00");
    // Taken after construction, which makes control calls of its own, so that the comparison below
    // covers the signature slots alone.
    const std::size_t before = controls().size();
    std::set<C_Bytelist> seen;
    // Many rounds, because an FF byte in a random ID would turn up only now and then. The limit of
    // 190 distinct IDs leaves room for a few repeats.
    for (int i = 0; i < 200; ++i) {
        reader->rs_init_signature_application();
        const C_Bytelist id = reader->data().activationID;
        ASSERT_EQ(id.size(), 4u);
        EXPECT_EQ(std::count(id.begin(), id.end(), 0xFF), 0);
        EXPECT_EQ(id, g_activationID());
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 190u) << "from the random source, not a time seed";
    EXPECT_TRUE(reader->rs_application_active());
    EXPECT_EQ(reader->data().m_signatureCounter, 0);
    reader->data().m_maxSignatureCounter = 5;
    reader->rs_set_sigcounter();
    // With no reader counter to ask for, the maximum itself becomes the counter.
    EXPECT_EQ(reader->data().m_signatureCounter, 5);
    EXPECT_EQ(controls().size(), before) << "no reader command";
    reader->rs_fini_signature_application();
    // The end zeroes the shared ID, and from then on the application counts as inactive.
    EXPECT_EQ(g_activationID(), hex("00 00 00 00"));
    EXPECT_FALSE(reader->rs_application_active());
    reader->rs_init_signature_application2();
    EXPECT_FALSE(reader->rs_application_active()) << "the second start does nothing here";
}

// The third byte packs units, position and format: 80 + 1 * 8 + 1 = 89 for the change, 80 + 0 + 2
// = 82 for the verification. The PIN lengths stand with the maximum first, 0C 06 and 08 06.
TEST(PinStructures, LayoutsOfTheOneByteLengthForm) {
    // A signature-PIN change on the class-3 reader: units 1, position 1, BCD, 21-byte command.
    const C_Bytelist change = pinModifyStructure({.unitFlag = 1,
                                                  .pinPosition = 1,
                                                  .pinFormat = 1,
                                                  .minLength = 6,
                                                  .maxLength = 12,
                                                  .pinBlockFormat = 0,
                                                  .newPinOffset = 9,
                                                  .timerOut2 = 0xEE,
                                                  .confirmPin = 3,
                                                  .numberMessage = 0,
                                                  .userTimeout = 0},
                                                 C_Bytelist(21, 0x20));
    // A fixed part of 21 bytes, then the 21 of the command, whose length is the last fixed byte:
    // 15 at offset 20.
    ASSERT_EQ(change.size(), 42u);
    EXPECT_EQ(change.substr(0, 3), hex("00 EE 89"));
    EXPECT_EQ(change.substr(3, 17), hex("47 04 00 09 0C 06 03 03 03 09 04 00 01 02 00 00 00"));
    EXPECT_EQ(change[20], 0x15);
    // A CSA password verification: units 1, position 0, ASCII, 4-byte command.
    const C_Bytelist verify = pinVerifyStructure({.unitFlag = 1,
                                                  .pinPosition = 0,
                                                  .pinFormat = 2,
                                                  .minLength = 6,
                                                  .maxLength = 8,
                                                  .pinBlockFormat = 0,
                                                  .newPinOffset = 0,
                                                  .timerOut2 = 0xEE,
                                                  .confirmPin = 0,
                                                  .numberMessage = 1,
                                                  .userTimeout = 30},
                                                 hex("00 20 00 03"));
    // The verification's fixed part is only 16 bytes, so the length stands at offset 15 and the
    // command starts at 16.
    ASSERT_EQ(verify.size(), 20u);
    EXPECT_EQ(verify[0], 25) << "the user time-out less five";
    EXPECT_EQ(verify[2], 0x82);
    EXPECT_EQ(verify.substr(3, 5), hex("00 04 08 06 03"));
    EXPECT_EQ(verify[8], 1);
    EXPECT_EQ(verify[15], 4);
    EXPECT_EQ(verify.substr(16), hex("00 20 00 03"));
    // A length of 256 does not fit the one-byte field, so it is refused and not wrapped to 0.
    EXPECT_THROW(pinVerifyStructure({}, C_Bytelist(256, 0)), std::length_error);
}

}  // namespace
}  // namespace zv::bnkseal
