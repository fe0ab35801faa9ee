/*
 * Runs the simulated file-system card from outside, by commands and their answers, and checks the
 * ATR, APDU and hex helpers beside it. Most of the card's behaviour is in a table of scripts: a
 * parameterised test builds a fresh demo card for each script, powers it on and sends the steps in
 * order, so a step's answer depends on the selections and password tries before it. Separate tests
 * cover what a script can't express, such as power cycles, refused building calls and parser
 * results. A card has to be powered on before it answers.
 */
#include "zv/sim/filesystem_card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::sim {
namespace {

// Both strings are hex. The answer is parsed and printed again before it is compared, so its
// spacing and letter case don't matter.
struct Step {
    const char* command;
    const char* answer;
};

struct Script {
    const char* name;
    Protocol protocol;
    std::vector<Step> steps;
};

// Each script runs on a freshly powered demo card; its steps share the card's state.
const Script kScripts[] = {
    {"SelectMfWithFci",
     Protocol::T1,
     {{"00 A4 00 00 02 3F 00 00", "6F 07 82 01 38 83 02 3F 00 90 00"},
      {"00 A4 00 00 00", "6F 07 82 01 38 83 02 3F 00 90 00"}}},
    {"SelectWithoutLeAnswersNoDataUnderT1", Protocol::T1, {{"00 A4 00 00 02 3F 00", "90 00"}}},
    {"SelectEfWithFcpThenRead",
     Protocol::T1,
     {{"00 A4 02 04 02 2F 00 00", "62 0B 80 02 00 09 82 01 01 83 02 2F 00 90 00"},
      {"00 B0 00 00 09", "5A 4F 52 56 41 20 53 49 4D 90 00"},
      {"00 B0 00 05 00", "20 53 49 4D 62 82"},
      {"00 B0 00 09 01", "6B 00"}}},
    {"SelectDfByNameAndEfBelow",
     Protocol::T1,
     {{"00 A4 04 00 06 D2 76 00 00 05 01 00",
       "6F 0F 82 01 38 83 02 50 00 84 06 D2 76 00 00 05 01 90 00"},
      {"00 A4 02 0C 02 50 01", "90 00"},
      {"00 B0 00 04 04", "04 05 06 07 90 00"},
      // From the EF's DF, its parent (the MF) and the MF's children are reachable by id.
      {"00 A4 00 0C 02 2F 00", "90 00"},
      {"00 A4 00 0C 02 50 01", "6A 82"}}},
    {"UpdateWithOffsets",
     Protocol::T1,
     {{"00 A4 00 0C 02 50 00", "90 00"},
      {"00 A4 02 0C 02 50 01", "90 00"},
      {"00 D6 00 0E 02 AA BB", "90 00"},
      {"00 B0 00 0C 04", "0C 0D AA BB 90 00"},
      {"00 D6 00 0F 02 AA BB", "6A 84"},
      {"00 D6 00 11 01 00", "6B 00"},
      {"00 D6 00 00", "67 00"},
      {"00 D6 00 00 01 00 00", "67 00"}}},
    {"VerifyRightAndWrong",
     Protocol::T1,
     {{"00 A4 00 0C 02 50 00", "90 00"},
      {"00 A4 02 0C 02 50 02", "90 00"},
      {"00 B0 00 00 08", "69 82"},
      {"00 D6 00 00 01 00", "69 82"},
      {"00 20 00 81", "63 C3"},
      {"00 20 00 81 04 31 31 31 31", "63 C2"},
      {"00 20 00 81", "63 C2"},
      {"00 20 00 81 04 31 32 33 34", "90 00"},
      {"00 20 00 81", "90 00"},
      {"00 B0 00 00 08", "53 45 43 52 45 54 00 00 90 00"},
      // A success restores the counter; a later failure also drops the verified state.
      {"00 20 00 81 03 31 32 33", "63 C2"},
      {"00 B0 00 00 08", "69 82"}}},
    {"VerifyBlocks",
     Protocol::T1,
     {{"00 20 00 81 04 30 30 30 30", "63 C2"},
      {"00 20 00 81 04 30 30 30 30", "63 C1"},
      {"00 20 00 81 04 30 30 30 30", "63 C0"},
      {"00 20 00 81 04 31 32 33 34", "69 83"},
      {"00 20 00 81", "69 83"}}},
    {"VerifyBadParameters",
     Protocol::T1,
     {{"00 20 00 82 04 31 32 33 34", "6A 88"},
      {"00 20 01 81 04 31 32 33 34", "6A 86"},
      {"00 20 00 81 04 31 32 33 34 00", "67 00"}}},
    {"BadClassInstructionAndLength",
     Protocol::T1,
     {{"80 A4 00 00 02 3F 00", "6E 00"},
      {"00 CA 00 00 00", "6D 00"},
      {"00 C0 00 00 00", "6D 00"},
      {"00 A4 00 00 03 3F 00", "67 00"},
      {"00 A4", "67 00"},
      {"00 A4 00 0C 03 3F 00 01", "67 00"},
      {"00 A4 00 0C 00 00 00", "67 00"},
      {"00 A4 00 0C 02 12 34", "6A 82"},
      {"00 A4 05 0C 02 3F 00", "6A 86"},
      {"00 A4 00 02 02 3F 00", "6A 86"},
      {"00 A4 00 0C 02 3F 00", "90 00"},
      {"00 B0 00 00 01", "69 86"},
      {"00 B0 80 00 01", "6A 86"}}},
    {"GetResponseUnderT0",
     Protocol::T0,
     {{"00 A4 00 00 02 3F 00", "61 09"},
      {"00 C0 00 00 03", "6F 07 82 61 06"},
      {"00 C0 00 00 07", "6C 06"},
      {"00 C0 00 00 06", "01 38 83 02 3F 00 90 00"},
      {"00 C0 00 00 01", "69 85"},
      {"00 A4 00 00 02 3F 00 00", "61 09"},
      // Any other command drops the waiting answer.
      {"00 B0 00 00 01", "69 86"},
      {"00 C0 00 00 07", "69 85"},
      {"00 A4 02 0C 02 2F 00", "90 00"},
      {"00 B0 00 00 00", "6C 09"},
      {"00 B0 00 00 09", "5A 4F 52 56 41 20 53 49 4D 90 00"}}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Script. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// Holds no card: the test body makes one from the script's protocol, which keeps the scripts
// independent of each other.
class FileSystemCardScript : public ::testing::TestWithParam<Script> {};

// A wrong answer doesn't stop the script. As the steps share one card, look at the first failure
// before the ones after it, which may only follow from it.
TEST_P(FileSystemCardScript, AnswersEachStep) {
    const Script& script = GetParam();
    auto card = makeDemoCard(script.protocol);
    card->powerOn();
    for (const Step& step : script.steps) {
        SCOPED_TRACE(step.command);
        EXPECT_EQ(toHex(card->transmit(fromHex(step.command))), toHex(fromHex(step.answer)));
    }
}

// GoogleTest accepts only unique names of letters, digits and underscores here, which binds the
// names in the table too.
INSTANTIATE_TEST_SUITE_P(Demo, FileSystemCardScript, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileSystemCard, UpdatesReachTheFileAndSurvivePowerCycles) {
    auto card = makeDemoCard();
    card->powerOn();
    card->transmit(fromHex("00 A4 00 0C 02 50 00"));
    card->transmit(fromHex("00 A4 02 0C 02 50 01"));
    ASSERT_EQ(toHex(card->transmit(fromHex("00 D6 00 00 02 FF FE"))), "90 00");
    card->powerOff();
    // The path leads down from the MF, and the second byte of the FF FE written at offset 0 is
    // found at index 1, though the card is off.
    EXPECT_EQ(card->efData({0x5000, 0x5001})->at(1), 0xFE);
    // A path that ends at a DF gives no data.
    EXPECT_FALSE(card->efData({0x5000}));
}

// The counter starts at 3: a wrong try leaves 2, the right password restores 3, and the next wrong
// try leaves 2 again.
TEST(FileSystemCard, ResetDropsVerificationButKeepsTheCounter) {
    auto card = makeDemoCard();
    card->powerOn();
    card->transmit(fromHex("00 20 00 81 04 30 30 30 30"));
    card->transmit(fromHex("00 20 00 81 04 31 32 33 34"));
    card->transmit(fromHex("00 20 00 81 04 30 30 30 30"));
    ASSERT_EQ(card->retriesLeft(0x81), 2);
    card->transmit(fromHex("00 20 00 81 04 31 32 33 34"));
    card->reset();
    // VERIFY without data only asks for the state. It would answer 90 00 if the verification had
    // outlived the reset; instead it gives the 3 tries that the last right password restored.
    EXPECT_EQ(toHex(card->transmit(fromHex("00 20 00 81"))), "63 C3");
    card->transmit(fromHex("00 20 00 81 04 30 30 30 30"));
    card->powerOff();
    card->powerOn();
    EXPECT_EQ(card->retriesLeft(0x81), 2);
    // The reset also returned to the MF.
    EXPECT_EQ(toHex(card->transmit(fromHex("00 A4 02 0C 02 50 01"))), "6A 82");
}

// Mute means an empty answer, without even a status word, both before the first power-on and after
// power-off.
TEST(FileSystemCard, IsMuteWithoutPower) {
    auto card = makeDemoCard();
    EXPECT_TRUE(card->transmit(fromHex("00 A4 00 0C 02 3F 00")).empty());
    EXPECT_EQ(card->powerOn(), card->atr());
    EXPECT_TRUE(card->powered());
    card->powerOff();
    EXPECT_TRUE(card->transmit(fromHex("00 A4 00 0C 02 3F 00")).empty());
}

// In turn: an id already used in the same DF, an EF as the parent, a parent that doesn't exist,
// and a password with no tries.
TEST(FileSystemCard, RefusesInconsistentBuilding) {
    FileSystemCard card;
    card.addDf({}, 0xDF01);
    card.addEf({0xDF01}, 0x0001, Bytes{1});
    EXPECT_THROW(card.addEf({0xDF01}, 0x0001, Bytes{2}), std::invalid_argument);
    EXPECT_THROW(card.addEf({0xDF01, 0x0001}, 0x0002, Bytes{2}), std::invalid_argument);
    EXPECT_THROW(card.addDf({0xDF02}, 0x0003), std::invalid_argument);
    EXPECT_THROW(card.addPin(0x81, Bytes{1}, 0), std::invalid_argument);
}

TEST(Atr, ProtocolsAndCheckByte) {
    const Bytes hist = fromHex("5A 53");
    // In 12 the low half counts the two historical bytes and the high half announces the one
    // interface byte, 11. A card with T=0 alone carries no check byte.
    EXPECT_EQ(toHex(makeAtr(Protocol::T0, hist)), "3B 12 11 5A 53");
    const Bytes t1 = makeAtr(Protocol::T1, hist);
    ASSERT_EQ(toHex(std::span(t1).first(5)), "3B 82 81 31 FE");
    uint8_t x = 0;
    // The sum starts after the first byte, 3B, which the check byte doesn't cover.
    for (size_t i = 1; i < t1.size(); ++i) x ^= t1[i];
    EXPECT_EQ(x, 0) << "TCK makes T0 to TCK xor to zero";
    EXPECT_EQ(FileSystemCard(FileSystemCard::Options{Protocol::T0, {}}).atr(),
              makeAtr(Protocol::T0));
    // The count of historical bytes has four bits, so 15 is the most that fit.
    EXPECT_THROW(makeAtr(Protocol::T1, Bytes(16)), std::invalid_argument);
}

// A length byte of 02 must be followed by exactly two data bytes and at most one Le byte: one data
// byte is too few, and AA BB CC DD leaves two bytes over. Le 00 stands for 256.
TEST(Apdu, ParsesTheFourCasesAndRejectsTheRest) {
    EXPECT_FALSE(parseApdu(fromHex("00 A4 00")));
    auto c1 = parseApdu(fromHex("00 A4 00 00"));
    ASSERT_TRUE(c1);
    EXPECT_FALSE(c1->le);
    EXPECT_EQ(parseApdu(fromHex("00 B0 00 00 00"))->le, 256);
    auto c4 = parseApdu(fromHex("00 A4 04 00 02 AA BB 10"));
    ASSERT_TRUE(c4);
    EXPECT_EQ(c4->data, fromHex("AA BB"));
    EXPECT_EQ(c4->le, 16);
    EXPECT_FALSE(parseApdu(fromHex("00 A4 04 00 02 AA")));
    EXPECT_FALSE(parseApdu(fromHex("00 A4 04 00 02 AA BB CC DD")));
    EXPECT_FALSE(parseApdu(fromHex("00 B0 00 00 00 01 00")));  // extended Le
}

TEST(Apdu, ExtendedFormsBesideTheShortOnes) {
    struct Case {
        const char* apdu;
        bool ok;
        size_t dataLength;
        std::optional<uint32_t> le;
    };
    // After the header, a single 00 is a short Le of 256, while 00 followed by two bytes is an
    // extended length: 00 01 80 gives 0x0180, or 384, and 00 00 00 gives 65536. After extended
    // data the Le has two bytes and no further 00 in front.
    const Case cases[] = {
        {"00 2A 9E 9A 00", true, 0, 256},
        {"00 2A 9E 9A 00 00 00", true, 0, 65536},
        {"00 2A 9E 9A 00 01 80", true, 0, 384},
        {"00 2A 90 A0 00 00 02 90 00", true, 2, std::nullopt},
        {"00 2A 90 A0 00 00 02 90 00 00 00", true, 2, 65536},
        {"00 2A 90 A0 00 00 00 90 00", false, 0, std::nullopt},  // Lc 0
        {"00 2A 90 A0 00 00 03 90 00", false, 0, std::nullopt},  // data too short
        {"00 2A 9E 9A 00 00", false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto a = parseExtendedApdu(fromHex(c.apdu));
        ASSERT_EQ(a.has_value(), c.ok) << c.apdu;
        // A rejected command has no fields to compare, so the length and Le in its table row go
        // unused.
        if (!a) continue;
        EXPECT_EQ(a->data.size(), c.dataLength) << c.apdu;
        EXPECT_EQ(a->le, c.le) << c.apdu;
    }
    EXPECT_FALSE(parseApdu(fromHex("00 2A 9E 9A 00 00 00"))) << "short form only";
}

TEST(FileSystemCard, RecordFilesByNumberAndShortId) {
    FileSystemCard card;
    // The 23 is the short EF id. READ RECORD carries it in the upper five bits of P2, so 23 * 8 +
    // 4 gives the BC used below.
    card.addRecordEf({}, 0x0003, {fromHex("01 02 03"), fromHex("AA")}, 23);
    card.addEf({}, 0x2F00, fromHex("11 22"));
    // Short id 0 means none. Reading needs password 81, which this card never gets, so the record
    // stays closed with 69 82 and VERIFY finds no such password.
    card.addRecordEf({}, 0x0004, {fromHex("99")}, 0, 0x81);
    EXPECT_THROW(card.addRecordEf({}, 0x0005, {}), std::invalid_argument);
    EXPECT_THROW(card.addRecordEf({}, 0x0005, {fromHex("01")}, 31), std::invalid_argument);
    card.powerOn();
    struct Step {
        const char* command;
        const char* answer;
    };
    // The order matters: reading by short id also makes that file current, and the following steps
    // with P2 04 rely on it until 2F 00 is selected.
    const Step steps[] = {
        {"00 B2 01 04 00", "69 86"},           // no current EF
        {"00 B2 01 BC 00", "01 02 03 90 00"},  // short EF id 23
        {"00 B2 02 04 00", "AA 90 00"},        // the EF it made current
        {"00 B2 03 04 00", "6A 83"},
        {"00 B2 01 04 02", "6C 03"},
        {"00 B2 01 05 00", "6A 86"},  // record addressing other than by number
        {"00 B0 00 00 00", "69 81"},  // not transparent
        {"00 A4 02 0C 02 2F 00", "90 00"},
        {"00 B2 01 04 00", "69 81"},
        {"00 B2 01 C4 00", "6A 82"},  // short EF id 24: none
        {"00 A4 02 04 02 00 03 00", "62 07 82 01 04 83 02 00 03 90 00"},
        {"00 A4 02 0C 02 00 04", "90 00"},
        {"00 B2 01 04 00", "69 82"},
        {"00 20 00 81 02 31 32", "6A 88"},
    };
    // Here the answers are compared as text, so they must be written as toHex prints them:
    // capitals, with one space between bytes.
    for (const Step& s : steps) {
        EXPECT_EQ(toHex(card.transmit(fromHex(s.command))), s.answer) << s.command;
    }
}

// Spaces and letter case are free on input, but half a byte or a character that is no hex digit
// throws.
TEST(Hex, RoundTripAndErrors) {
    EXPECT_EQ(fromHex("00a4 0Cff"), (Bytes{0x00, 0xA4, 0x0C, 0xFF}));
    EXPECT_EQ(toHex(Bytes{0x0A, 0xB0}), "0A B0");
    EXPECT_THROW(fromHex("0"), std::invalid_argument);
    EXPECT_THROW(fromHex("0g"), std::invalid_argument);
}

}  // namespace
}  // namespace zv::sim
