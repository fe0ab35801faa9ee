/*
 * Checks the path of a command APDU from raw bytes to answer: splitting it into header, data and
 * Le, matching it against a command table, and running the row's handler. Further tests cover
 * edits of the data objects inside a command, the widening of PIN structures and the frame
 * checksums. Most inputs are hex text turned into bytes by hex(), and results are compared as text
 * through toHex(). The executor tests use a small table of their own, whose main handler is
 * steered by two globals that a test sets before it runs a command.
 */
#include "Command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "hex.h"

namespace {

struct ParseCase {
    const char* name;
    const char* apdu;
    int outcome;
    uint16_t lc;
    // Counted from the start of the APDU: 5 after the header and a one-byte Lc, 7 after the header
    // and a three-byte extended Lc.
    int dataOffset;  // -1: no data
    bool lePresent;
    uint16_t le;
    bool shortForm;
};

// A non-zero fifth byte with more behind it is a short Lc; a zero one with more behind it opens
// the extended form. In 00 A4 00 00 02 3F 00 10, Lc 2 puts the data at offsets 5 and 6, and the
// one byte left is Le 0x10. An extended command with data must end right after it or carry exactly
// two Le bytes, so one spare byte is refused.
const ParseCase kParseCases[] = {
    {"TooShort", "00 A4 00", PARSE_INVALID, 0, -1, false, 0, true},
    {"Case1", "20 11 00 00", PARSE_VALID, 0, -1, false, 0, true},
    {"Case2Short", "20 13 00 46 05", PARSE_VALID, 0, -1, true, 5, true},
    {"Case2ShortLeZero", "20 13 00 46 00", PARSE_VALID_LE_ZERO, 0, -1, true, 0, true},
    {"Case3Short", "00 A4 00 00 02 3F 00", PARSE_VALID, 2, 5, false, 0, true},
    {"Case4Short", "00 A4 00 00 02 3F 00 10", PARSE_VALID, 2, 5, true, 0x10, true},
    {"ShortDataMissing", "00 A4 00 00 02 3F", PARSE_INVALID, 0, -1, false, 0, true},
    {"ShortDataTooLong", "00 A4 00 00 02 3F 00 00 00", PARSE_INVALID, 0, -1, false, 0, true},
    {"ExtendedLcCut", "00 B0 00 00 00 01", PARSE_INVALID, 0, -1, false, 0, false},
    {"Case2Extended", "00 B0 00 00 00 01 00", PARSE_VALID, 0, -1, true, 0x100, false},
    {"Case3Extended", "00 D6 00 00 00 00 02 AA BB", PARSE_VALID, 2, 7, false, 0, false},
    {"Case4Extended", "00 D6 00 00 00 00 02 AA BB 01 02", PARSE_VALID, 2, 7, true, 0x102, false},
    {"ExtendedLcZero", "00 D6 00 00 00 00 00 AA", PARSE_INVALID, 0, -1, false, 0, false},
    {"ExtendedWrongLength", "00 D6 00 00 00 00 02 AA BB 01", PARSE_INVALID, 0, -1, false, 0, false},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Failures then show the APDU instead of the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.apdu; }

class ParseCommandAPDUTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandAPDUTest, SplitsIntoIsoCases) {
    const ParseCase& c = GetParam();
    const auto apdu = hex(c.apdu);
    ParsedCommand record;
    EXPECT_EQ(ParseCommandAPDU(&record, apdu.data(), static_cast<uint16_t>(apdu.size())),
              c.outcome);
    // For a refused command the null data pointer is the one field checked; the other columns of
    // its row are not compared.
    if (c.outcome == PARSE_INVALID) {
        EXPECT_EQ(record.data, nullptr);
        return;
    }
    EXPECT_EQ(record.lc, c.lc);
    // The parser does not copy the data: the pointer leads into the caller's buffer, so apdu must
    // live as long as record is used.
    EXPECT_EQ(record.data, c.dataOffset < 0 ? nullptr : apdu.data() + c.dataOffset);
    EXPECT_EQ(record.status.lePresent, c.lePresent);
    EXPECT_EQ(record.status.le, c.le);
    EXPECT_EQ(record.status.shortForm, c.shortForm);
}

// The names become part of the test names, so they must be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseCommandAPDUTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseCommandAPDU, ExtendedLengthOfMaximumSizeIsCase3) {
    std::vector<uint8_t> apdu = hex("00 D6 00 00 00 FF F8");
    // 7 + 0xFFF8 is 65535, the largest length a uint16_t can pass, so a longer data field could
    // not be announced to the parser.
    apdu.resize(7 + 0xFFF8, 0x5A);
    ParsedCommand record;
    ASSERT_EQ(ParseCommandAPDU(&record, apdu.data(), static_cast<uint16_t>(apdu.size())),
              PARSE_VALID);
    EXPECT_EQ(record.lc, 0xFFF8);
}

// A case with a row of 0 or more leaves sw empty, because the status word is compared for refusals
// only.
struct LookupCase {
    const char* apdu;
    int row;         // 0-based row of the terminal-command table, or -1
    const char* sw;  // expected on refusal
};

// The rows, their flags and their order decide these answers.
const LookupCase kLookupCases[] = {
    {"20 13 00 46 00", 3, ""},        // GET STATUS with Le 00 is accepted
    {"20 13 00 46", -1, "67 00"},     // Le required
    {"20 13 00 46 05", -1, "6C 00"},  // Le must be the row's
    {"20 11 00 00", 1, ""},
    {"20 11 00 00 01", -1, "6C 00"},
    {"20 11 00 00 03 01 01 01", -1, "67 00"},  // no data allowed
    {"00 A4 00 00 02 3F 00", 11, ""},
    {"00 A4 00 00 01 3F", -1, "67 00"},     // Lc must be 2
    {"00 A4 04 00 02 3F 00", -1, "6B 00"},  // P1 must be 00
    {"20 16 00 00 00", -1, "6B 00"},        // INPUT needs P1 50
    {"20 16 50 00 00", 6, ""},
    {"20 88 00 00", -1, "6D 00"},  // class known, instruction not
    {"A0 12 00 00", -1, "6E 00"},
    {"20 12", -1, "67 00"},  // not an APDU at all
    {"80 70 00 00 03 30 01 01", 17, ""},
    {"80 70 00 00", -1, "67 00"},     // FREEZE needs data
    {"80 70 00 00 00", -1, "67 00"},  // data required refuses Le 00 too
    {"80 70 01 00 03 30 01 01", -1, "6B 00"},
    {"80 60 00 01 03 11 01 02", -1, "6B 00"},  // P2 checked, P1 left to the handler
    {"80 61 01 00", 16, ""},
    {"80 61 00 00", -1, "6B 00"},
};

// The refusals tell the causes apart: unknown class 6E 00, unknown instruction 6D 00, wrong P1 or
// P2 6B 00, wrong or missing lengths 67 00, and an Le the row does not take 6C 00. Inserting a
// table row shifts the row numbers expected here.
TEST(CommandTableLookup, AppliesEachRowsRules) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.apdu);
        const auto apdu = hex(c.apdu);
        ParsedCommand record;
        // 11 22 is no expected answer, so a refusal that forgets to set the status word shows up
        // as a mismatch.
        record.status.sw1 = 0x11;
        record.status.sw2 = 0x22;
        const int row = CommandTableLookup(&record, apdu.data(), static_cast<uint16_t>(apdu.size()),
                                           CTBCSCommandTable, CTBCSCommandCount());
        EXPECT_EQ(row, c.row);
        if (c.row < 0) {
            const uint8_t sw[2] = {record.status.sw1, record.status.sw2};
            EXPECT_EQ(toHex(sw, 2), c.sw);
        }
    }
}

// The parser alone reads a fifth byte of 00 as a present Le of zero. A row that requires data
// takes it as an empty data field instead, so the lookup has to withdraw the Le.
TEST(CommandTableLookup, DataRequiredRowClearsLeOfEmptyFiveByteCommand) {
    const auto apdu = hex("80 70 00 00 00");
    ParsedCommand record;
    CommandTableLookup(&record, apdu.data(), 5, CTBCSCommandTable, CTBCSCommandCount());
    EXPECT_FALSE(record.status.lePresent);
}

// P1 02 fails the exact match of the first row, and the search ends there with 6B 00 although the
// second row would take it. Variants of one instruction therefore cannot be spread over several
// rows.
TEST(CommandTableLookup, OnlyTheFirstRowWithClassAndInstructionCounts) {
    const CommandRow table[] = {
        {CMD_P1_EXACT, 0x80, 0x10, 0x01, 0, 0, 0, nullptr},
        {0, 0x80, 0x10, 0x02, 0, 0, 0, nullptr},
    };
    const auto apdu = hex("80 10 02 00");
    ParsedCommand record;
    EXPECT_EQ(CommandTableLookup(&record, apdu.data(), 4, table, 2), -1);
    EXPECT_EQ(record.status.sw1, 0x6B);
}

// Rows count from 0, so row 17 in the lookup cases is the last one.
TEST(CTBCSCommandTable, HasItsEighteenRows) { EXPECT_EQ(CTBCSCommandCount(), 18); }

// Handlers for a table of our own, to see what the executor does with their results.
int g_dataLength = 0;
// What answerWithData returns, apart from the number of bytes it writes, so that a test can make
// it claim more than it delivered. Both values survive from one test to the next; a test that
// reaches the handler has to set them first.
int g_result = 0;

int answerWithData(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size) {
    // The executor sets currentCommand for the duration of the handler; the negative-result test
    // checks that it is null again afterwards.
    EXPECT_NE(entry->currentCommand, nullptr);
    for (int i = 0; i < g_dataLength && i < size; ++i) {
        response[i] = static_cast<uint8_t>(i);
    }
    command->status.sw1 = 0x90;
    command->status.sw2 = 0x00;
    return g_result;
}

// Reports success with no data but leaves the status word alone, which shows what the executor has
// put there beforehand.
int setNoStatusWord(CTContext*, ParsedCommand*, uint8_t*, uint16_t) { return 0; }

// The rows carry no flags, so the same handler can be run with and without Le. run() passes the
// row count as a literal 3, and a row added here is not searched until that number grows too.
const CommandRow kTestTable[] = {
    {0, 0x80, 0x01, 0, 0, 0, 0, answerWithData},
    {0, 0x80, 0x02, 0, 0, 0, 0, setNoStatusWord},
    {0, 0x80, 0x03, 0, 0, 0, 0, nullptr},
};

// GoogleTest builds a new fixture for each test, so the context starts fresh. The addresses are
// members because the executor changes them through pointers and the tests look at them
// afterwards.
class CommandExecuteTest : public testing::Test {
  protected:
    // Runs apdu through the test table; returns the result and leaves the answer in `answer`.
    int run(const char* apdu, uint16_t size = 512, uint8_t sad = 2) {
        const auto bytes = hex(apdu);
        dad = 1;
        this->sad = sad;
        answer.assign(size, 0xEE);
        // Goes in as the capacity of the answer buffer and comes back as the length of the answer.
        lenr = size;
        const int r = CommandTableExecute(&entry, &dad, &this->sad, bytes.data(),
                                          static_cast<uint16_t>(bytes.size()), answer.data(), &lenr,
                                          kTestTable, 3);
        // After a negative result the buffer keeps its full size and its 0xEE filling, as there is
        // no answer to cut it to.
        if (r >= 0) {
            answer.resize(lenr);
        }
        return r;
    }
    // Reads the last two bytes of the answer, so it is meaningful only after a run that returned
    // at least 2.
    std::string sw() const { return toHex(answer.data() + answer.size() - 2, 2); }

    CTContext entry;
    uint8_t dad = 1;
    uint8_t sad = 2;
    uint16_t lenr = 0;
    std::vector<uint8_t> answer;
};

TEST_F(CommandExecuteTest, RefusalsAreStatusWordsWithSwappedAddresses) {
    struct Case {
        const char* apdu;
        uint8_t sad;
        const char* sw;
    } cases[] = {
        {"80 01 00 00", 3, "6F 82"},  // a source that is neither host nor remote host
        {"80 01 00", 2, "67 00"},
        {"81 01 00 00", 5, "6E 00"},
        {"80 03 00 00", 2, "6D 00"},  // a row whose handler is not linked in
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu);
        EXPECT_EQ(run(c.apdu, 512, c.sad), 2);
        EXPECT_EQ(sw(), c.sw);
        // The reply goes back to whoever sent the command, even a source that was refused; run()
        // sets dad to 1, which is why the reply's source is 1.
        EXPECT_EQ(dad, c.sad);
        EXPECT_EQ(sad, 1);
    }
}

// The handler offers 300 bytes. Short Le 00 lets 256 through, and the two status bytes make 258;
// Le 10 gives 16 + 2 = 0x12; extended Le 01 2C is 300, so nothing is cut. The status word follows
// the shortened data and stays 90 00.
TEST_F(CommandExecuteTest, DataIsCutToLeWithShortLeZeroMeaning256) {
    g_result = g_dataLength = 300;
    EXPECT_EQ(run("80 01 00 00 00"), 258);
    EXPECT_EQ(sw(), "90 00");
    EXPECT_EQ(answer[255], 255);
    EXPECT_EQ(run("80 01 00 00 10"), 0x12);
    EXPECT_EQ(run("80 01 00 00 00 01 2C"), 302);  // extended Le 300
}

TEST_F(CommandExecuteTest, AnswerBufferTooSmallIsOverflow) {
    g_result = g_dataLength = 4;
    // Four data bytes and two status bytes need 6, one more than the buffer has.
    EXPECT_EQ(run("80 01 00 00", 5), IS_OVERFLOW);
    // Class 20 is not in the test table, but even the bare status word of a refusal needs two
    // bytes.
    EXPECT_EQ(run("20 88 00 00", 1), IS_OVERFLOW);
    // A handler claiming more data than the buffer holds is not believed.
    g_dataLength = 0;
    g_result = 100;
    EXPECT_EQ(run("80 01 00 00", 50), IS_OVERFLOW);
}

// An error of the handler is no reply, so the addresses stay unswapped. The current command must
// be cleared on this path as well, since record and bytes end with the call.
TEST_F(CommandExecuteTest, NegativeHandlerResultIsReturnedWithoutAnswer) {
    g_dataLength = 0;
    g_result = IS_TIMEOUT;
    EXPECT_EQ(run("80 01 00 00"), IS_TIMEOUT);
    EXPECT_EQ(dad, 1);
    EXPECT_EQ(sad, 2);
    EXPECT_EQ(entry.currentCommand, nullptr);
}

// A result of 0 still yields a two-byte answer, and without a status word from the handler that
// answer is the error 6F 00.
TEST_F(CommandExecuteTest, HandlerWithoutStatusWordDoesNotReadAsSuccess) {
    EXPECT_EQ(run("80 02 00 00"), 2);
    EXPECT_EQ(sw(), "6F 00");
}

// Uses the real table, so a null handler in the FREEZE row would show here as 6D 00.
TEST(CTCommandExecute, FreezeGoesThroughTheTerminalTable) {
    CTContext entry;
    uint8_t dad = 1;
    uint8_t sad = 2;
    const auto apdu = hex("80 70 00 00 03 30 01 01");
    uint8_t response[8];
    uint16_t lenr = sizeof response;
    EXPECT_EQ(CTCommandExecute(&entry, &dad, &sad, apdu.data(), 8, response, &lenr), 2);
    EXPECT_EQ(toHex(response, lenr), "90 00");
    EXPECT_EQ(dad, 2);
    EXPECT_EQ(sad, 1);
}

// Data-object edits on whole commands.

TEST(CollectDataObjectTexts, CopiesTextsOfTheTagAsFarAsTheyFit) {
    // The three texts are AB, C and E: the value 43 00 44 stops at its zero, and object 52 is
    // skipped. With a closing zero each they take 3 + 2 + 2 = 7 bytes.
    const auto apdu = hex("20 19 01 00 0F 50 02 41 42 52 01 00 50 03 43 00 44 50 01 45");
    char buffer[16];
    int count = -1;
    EXPECT_EQ(CollectDataObjectTexts(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x50, buffer,
                                     sizeof buffer, &count),
              3);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(buffer, 7), std::string("AB\0C\0E\0", 7));  // a value ends at a zero

    // Five bytes hold AB and C with their zeros exactly; E is left out whole, and the result drops
    // to 2.
    char small[5];
    EXPECT_EQ(CollectDataObjectTexts(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x50, small,
                                     sizeof small, &count),
              2);
    EXPECT_EQ(std::string(small, 5), std::string("AB\0C\0", 5));
}

TEST(CollectDataObjectTexts, RefusesAMalformedList) {
    const auto apdu = hex("20 19 01 00 04 50 05 41 42");  // value runs past the data
    char buffer[16];
    int count = 7;
    EXPECT_EQ(CollectDataObjectTexts(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x50, buffer,
                                     sizeof buffer, &count),
              0);
    // On refusal the counter keeps its old value, so a caller must go by the return value.
    EXPECT_EQ(count, 7);
}

TEST(FindDataObject, CopiesTheFirstWholeObjectWhenItFits) {
    const auto apdu = hex("20 18 01 00 0A 50 01 41 52 03 01 02 03 52 00");
    uint8_t out[8];
    uint16_t size = sizeof out;
    EXPECT_EQ(FindDataObject(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x52, out, &size), 1);
    EXPECT_EQ(toHex(out, size), "52 03 01 02 03");

    // A result of 1 means found, not copied. When the object is too big, size reports the 5 bytes
    // needed and the buffer stays untouched, so callers must compare size with their capacity.
    uint8_t tiny[2] = {0xEE, 0xEE};
    size = sizeof tiny;
    EXPECT_EQ(FindDataObject(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x52, tiny, &size),
              1);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(tiny[0], 0xEE);

    // The last call left 5 in size, which is capacity on the way in and length on the way out, so
    // it is set anew before each call.
    size = sizeof out;
    EXPECT_EQ(FindDataObject(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x80, out, &size), 0);
    EXPECT_EQ(size, 0);
}

TEST(FindDataObject, IgnoresAnObjectRunningPastTheData) {
    const auto apdu = hex("20 18 01 00 04 50 01 41 52");  // 52 has no length byte
    const auto past = hex("20 18 01 00 05 50 01 41 52 09");
    uint8_t out[16];
    uint16_t size = sizeof out;
    EXPECT_EQ(FindDataObject(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x52, out, &size), 0);
    size = sizeof out;
    EXPECT_EQ(FindDataObject(past.data(), static_cast<uint16_t>(past.size()), 0x52, out, &size), 0);
}

struct EditCase {
    const char* name;
    const char* apdu;
    uint8_t tag;
    // How many objects of the tag stay, counted from the front; 0 removes them all.
    int keep;
    const char* result;
};

// Lc shrinks with the data: dropping 50 01 42 turns 09 into 06. When no data is left, Lc goes away
// but Le stays, and an extended Le keeps its leading 00, so 00 00 03 52 01 07 01 00 becomes 00 01
// 00. An incomplete object at the end is carried over as it is and counted in Lc.
const EditCase kRemoveCases[] = {
    {"KeepsFirstOfTheTag", "20 19 01 00 09 50 01 41 50 01 42 52 01 07",  //
     0x50, 1, "20 19 01 00 06 50 01 41 52 01 07"},
    {"RemovesAllOfTheTag", "20 18 01 00 09 52 02 01 02 50 01 41 52 00", 0x52, 0,
     "20 18 01 00 03 50 01 41"},
    {"NoDataLeftDropsLc", "20 18 01 00 04 52 02 01 02", 0x52, 0, "20 18 01 00"},
    {"NoDataLeftKeepsLe", "20 18 01 00 04 52 02 01 02 00", 0x52, 0, "20 18 01 00 00"},
    {"LeStaysBehindData", "20 18 01 00 06 50 01 41 52 01 07 10", 0x52, 0,
     "20 18 01 00 03 50 01 41 10"},
    {"ExtendedLcFollows", "20 18 01 00 00 00 06 50 01 41 52 01 07", 0x52, 0,
     "20 18 01 00 00 00 03 50 01 41"},
    {"ExtendedNoDataKeepsLe", "20 18 01 00 00 00 03 52 01 07 01 00", 0x52, 0,
     "20 18 01 00 00 01 00"},
    {"NothingToRemove", "20 18 01 00 03 50 01 41", 0x52, 0, "20 18 01 00 03 50 01 41"},
    {"BrokenTailIsKept", "20 18 01 00 05 52 01 07 50 09", 0x52, 0, "20 18 01 00 02 50 09"},
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.apdu; }

class RemoveDataObjectsTest : public testing::TestWithParam<EditCase> {};

TEST_P(RemoveDataObjectsTest, RewritesTheCommand) {
    const EditCase& c = GetParam();
    auto apdu = hex(c.apdu);
    uint16_t length = static_cast<uint16_t>(apdu.size());
    // The edit works in place and shortens length; the vector keeps its size, so length alone
    // tells where the command ends.
    ASSERT_EQ(RemoveDataObjects(apdu.data(), &length, c.tag, c.keep), 0);
    EXPECT_EQ(toHex(apdu.data(), length), toHex(hex(c.result)));
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveDataObjectsTest, testing::ValuesIn(kRemoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The result takes 4 header bytes, Lc and one 3-byte object, 8 in all: a capacity of 7 fails and 8
// just fits. Failure sets n to 0, so it has to be set again before a retry.
TEST(CopyWithoutDataObjects, RefusesAnOutBufferTooSmall) {
    const auto apdu = hex("20 19 01 00 06 50 01 41 50 01 42");
    uint8_t out[8];
    uint16_t n = 7;
    EXPECT_EQ(
        CopyWithoutDataObjects(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x50, 1, out, &n),
        -1);
    EXPECT_EQ(n, 0);
    n = 8;
    EXPECT_EQ(
        CopyWithoutDataObjects(apdu.data(), static_cast<uint16_t>(apdu.size()), 0x50, 1, out, &n),
        0);
    EXPECT_EQ(toHex(out, n), "20 19 01 00 03 50 01 41");
}

// Lc is inserted if there was none and grows otherwise, and Le moves behind the new object. In 20
// 18 01 00 10 the last byte is Le, so it ends up after the inserted 02 52 00. An extended Lc stays
// three bytes wide.
TEST(AppendDataObject, AddsAtTheEndOfTheDataField) {
    struct Case {
        const char* apdu;
        const char* object;
        const char* result;
    } cases[] = {
        {"20 18 01 00", "52 02 01 02", "20 18 01 00 04 52 02 01 02"},
        {"20 18 01 00 03 50 01 41", "52 01 07", "20 18 01 00 06 50 01 41 52 01 07"},
        {"20 18 01 00 03 50 01 41 00", "52 00", "20 18 01 00 05 50 01 41 52 00 00"},
        {"20 18 01 00 10", "52 00", "20 18 01 00 02 52 00 10"},
        {"20 18 01 00 00 00 01 AA", "52 00", "20 18 01 00 00 00 03 AA 52 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu);
        auto apdu = hex(c.apdu);
        const auto object = hex(c.object);
        uint16_t length = static_cast<uint16_t>(apdu.size());
        // Makes room for the command to grow; length was taken before, so it still covers the
        // command alone.
        apdu.resize(64);
        ASSERT_EQ(AppendDataObject(apdu.data(), &length, 64, object), 0);
        EXPECT_EQ(toHex(apdu.data(), length), toHex(hex(c.result)));
    }
}

TEST(AppendDataObject, RefusesWhatDoesNotFit) {
    auto apdu = hex("20 18 01 00 03 50 01 41");
    uint16_t length = 8;
    EXPECT_EQ(AppendDataObject(apdu.data(), &length, 8, hex("52 00")), -1);  // capacity
    EXPECT_EQ(length, 8);
    apdu.resize(32);
    EXPECT_EQ(AppendDataObject(apdu.data(), &length, 32, hex("52 03 01")), -1);  // malformed
    EXPECT_EQ(AppendDataObject(apdu.data(), &length, 32, hex("52 00 00")), -1);  // trailing byte

    // Object 50 with its 0xFB value bytes fills 2 + 251 = 253 bytes of data. Three more would make
    // 256, which a one-byte Lc cannot hold; the command is refused rather than turned into the
    // extended form, although the buffer has room.
    std::vector<uint8_t> full = hex("20 18 01 00 FD 50 FB");
    full.resize(5 + 253, 0x41);
    length = static_cast<uint16_t>(full.size());
    full.resize(300);
    EXPECT_EQ(AppendDataObject(full.data(), &length, 300, hex("52 01 07")), -1);  // Lc over 255
    EXPECT_EQ(length, 258);
}

TEST(DataObjectEdits, PreparsingRoundTripReplacesTheCommandObject) {
    // A verification command's object 52 is taken out, adapted and put back at the end.
    auto apdu = hex("20 18 01 00 0B 52 06 82 06 00 20 00 01 50 01 41");
    uint16_t length = static_cast<uint16_t>(apdu.size());
    // Doubles 16 bytes to 32, because the adapted object is longer than the one it replaces: the
    // final command has 5 + 20 = 25 bytes.
    apdu.resize(2 * length);
    uint8_t object[128];
    uint16_t size = sizeof object;
    // The copy has to be taken before the removal, which overwrites the object in the same buffer.
    ASSERT_EQ(FindDataObject(apdu.data(), length, 0x52, object, &size), 1);
    ASSERT_EQ(RemoveDataObjects(apdu.data(), &length, 0x52, 0), 0);
    const auto adapted = hex("52 0F 82 07 00 20 00 01 08 20 FF FF FF FF FF FF FF");
    ASSERT_EQ(AppendDataObject(apdu.data(), &length, static_cast<uint16_t>(apdu.size()), adapted),
              0);
    EXPECT_EQ(toHex(apdu.data(), length),
              "20 18 01 00 14 50 01 41 52 0F 82 07 00 20 00 01 08 20 FF FF FF FF FF FF FF");
}

// Input is a fixed part of 15 bytes for verify or 20 for modify, one length byte and the data. The
// length byte becomes four, lowest first, so 03 turns into 03 00 00 00 and the data moves up by
// three.
TEST(WidenPinStructure, WidensTheDataLengthToFourBytes) {
    std::vector<uint8_t> verify(15, 0x11);
    verify.push_back(3);
    verify.insert(verify.end(), {0xA, 0xB, 0xC});
    std::vector<uint8_t> wide;
    ASSERT_EQ(WidenPinVerifyStructure(verify, wide), 0);
    ASSERT_EQ(wide.size(), 15u + 4 + 3);
    EXPECT_EQ(toHex(wide.data() + 15, 7), "03 00 00 00 0A 0B 0C");

    std::vector<uint8_t> modify(20, 0x22);
    modify.push_back(1);
    modify.push_back(0xD);
    // The output vector is reused: its old content is replaced, not appended to.
    ASSERT_EQ(WidenPinModifyStructure(modify, wide), 0);
    EXPECT_EQ(toHex(wide.data() + 20, 5), "01 00 00 00 0D");

    modify.pop_back();  // one data byte announced, none there
    EXPECT_EQ(WidenPinModifyStructure(modify, wide), -1);
    // The first 15 bytes end just before the length byte, so there is no length to widen.
    EXPECT_EQ(WidenPinVerifyStructure(std::span(verify).first(15), wide), -1);
}

TEST(FrameChecks, CrcAndLrcMatchTheirCheckValues) {
    const std::string check = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(check.data());
    // 0x906E is the published check value of CRC-16/X-25 for these nine digits.
    EXPECT_EQ(FrameCrc16(bytes, check.size()), 0x906E);

    // A block carries the complemented register low byte first; the whole block then leaves the
    // good-frame residue.
    uint8_t block[5] = {'a', 'b', 'c'};
    const uint16_t fcs = FrameCrc16(block, 3);
    block[3] = static_cast<uint8_t>(fcs);
    block[4] = static_cast<uint8_t>(fcs >> 8);
    EXPECT_EQ(toHex(block + 3, 2), "25 9E");
    // Stepping starts from the preset and skips the final complement, because the residue is
    // defined on the raw register after data and both check bytes.
    uint16_t reg = CRC16_PRESET;
    for (uint8_t b : block) {
        reg = Crc16Step(reg, b);
    }
    EXPECT_EQ(reg, CRC16_GOOD_RESIDUE);

    // The LRC is the XOR of all bytes, starting from 0: 00 ^ 01 ^ 40 gives 41, equal bytes cancel
    // out, and an empty block gives 0.
    struct {
        const char* bytes;
        uint8_t lrc;
    } lrcs[] = {{"", 0x00}, {"5A", 0x5A}, {"00 01 40", 0x41}, {"FF FF", 0x00}};
    for (const auto& c : lrcs) {
        const auto b = hex(c.bytes);
        EXPECT_EQ(FrameLrc(b.data(), b.size()), c.lrc) << c.bytes;
    }
}

}  // namespace
