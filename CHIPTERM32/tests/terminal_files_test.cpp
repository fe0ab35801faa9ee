/*
 * Runs terminal commands against a simulated reader and compares the answers byte by byte.
 * TerminalTreeTest swaps in service tables whose functions answer from g_link and record their
 * calls there; Exec then sends hex commands through CTCommandExecute on one context, so what one
 * command selects decides what the next one reads. HeldFileTest calls TerminalHeldFileCommand
 * directly and needs no link, but its init and close notes live outside the context and must be
 * cleared after each test. Most answers are checked with guard bytes behind the buffer, and case
 * tables cover the limits on both sides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Command.h"
#include "InterfaceParams.h"
#include "TerminalFiles.h"
#include "hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the native link answers, and what reached it.
struct FakeLink {
    Bytes identity;
    int identityResult = 0;  // 0: the identity's length; otherwise returned as it is
    Bytes config;
    int configResult = 0;  // 0: the config's length
    int configCalls = 0;
    // Starts at -1 because 0 is a real variant: the 20 1F reset passes 0 and the 20 10 reset
    // passes 1.
    int resetVariant = -1;
    int powerOffs = 0;
    int commandStateResets = 0;
    int a0Clears = 0;
    int statusReads = 0;
};
// Global because the service functions are plain function pointers with no argument for test data.
// SetUp replaces it with a fresh FakeLink, so counts and answers don't leak from one test into the
// next.
FakeLink g_link;

// Copies at most capacity bytes, but a nonzero result is returned unchanged even when it disagrees
// with what was copied. That lets a test report a failure (-1) or an exaggerated count (4000)
// while the write itself stays within the buffer. A result of 0 means the number of bytes copied.
int copyOut(const Bytes& from, int result, uint8_t* out, uint16_t capacity) {
    const size_t n = std::min<size_t>(from.size(), capacity);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (n > 0) std::memcpy(out, from.data(), n);
    return result != 0 ? result : static_cast<int>(n);
}

int fakeReadIdentity(CTContext*, uint8_t* out, uint16_t capacity) {
    return copyOut(g_link.identity, g_link.identityResult, out, capacity);
}
int fakeReadConfiguration(CTContext*, uint8_t* out, uint16_t capacity) {
    ++g_link.configCalls;
    return copyOut(g_link.config, g_link.configResult, out, capacity);
}
// Notes the variant before the size check, so even a reset that overflows is recorded. The four
// ATR bytes are returned without a status word; the status goes into the command instead, and the
// handler's answer carries both, as in 3B 02 14 50 90 01.
int fakeResetCard(CTContext*, ParsedCommand* command, uint8_t* response, uint16_t size,
                  int variant) {
    g_link.resetVariant = variant;
    const Bytes atr = hex("3B 02 14 50");
    if (size < atr.size()) return IS_OVERFLOW;
    std::memcpy(response, atr.data(), atr.size());
    command->status.sw1 = 0x90;
    // 90 01 rather than the usual 90 00, so a handler that made up its own success status instead
    // of passing on this one would fail the comparison.
    command->status.sw2 = 0x01;
    return static_cast<int>(atr.size());
}
// The comma operator counts the call and then returns 0, whatever the new count is.
int fakePowerOff(CTContext*) { return ++g_link.powerOffs, 0; }
void fakeResetCommandState(CTContext*) { ++g_link.commandStateResets; }
void fakeClearA0(CTContext*) { ++g_link.a0Clears; }
int fakeGetStatus(CTContext*) { return ++g_link.statusReads, 1; }

// Filled by position, so the order must match the members of TerminalLinkServices. The two read
// functions share one signature, as do the last two, and swapping either pair would still compile.
const TerminalLinkServices kFakeLink = {fakeReadIdentity, fakeReadConfiguration, fakeResetCard,
                                        fakePowerOff,     fakeResetCommandState, fakeClearA0};

// bytes is filled only for a positive result; for zero or a negative code it stays empty and
// result alone tells what happened.
struct Answer {
    int result;
    Bytes bytes;
};

// A native-protocol terminal whose link is the fake; commands go through the terminal-command
// table as CT_data hands them over.
class TerminalTreeTest : public testing::Test {
  protected:
    // The overrides hold the addresses of m_link and m_native, not copies, so a test can still
    // change or empty a service after SetUp and the code under test sees the change.
    void SetUp() override {
        g_link = FakeLink{};
        m_link = kFakeLink;
        m_linkOverride.emplace(g_TerminalLinkServices, &m_link);
        m_nativeOverride.emplace(g_NativeServices, &m_native);
        // The freeze selection takes no context, so it isn't renewed with m_entry. Without this
        // call a selection left by an earlier test could show up in file 6031, which is expected
        // to read 30 00.
        ClearFreezeSelection();
    }
    // Frees the tree state that commands have attached to m_entry, then restores both service
    // tables while the local ones they pointed to still exist.
    void TearDown() override {
        FreeTreeState(&m_entry);
        m_linkOverride.reset();
        m_nativeOverride.reset();
    }

    // Runs one command with a response buffer of size bytes and checks nothing was written
    // beyond it.
    Answer Exec(const std::string& apdu, uint16_t size = 300) {
        const Bytes command = hex(apdu);
        // The 16 bytes behind the stated size keep the value CC unless something writes too far.
        // The real allocation is larger than what the command is told, so an overrun is reported
        // as a test failure instead of corrupting memory.
        Bytes buffer(size + 16u, 0xCC);
        uint8_t dad = 1;
        uint8_t sad = 2;
        uint16_t lenr = size;
        const int r = CTCommandExecute(&m_entry, &dad, &sad, command.data(),
                                       static_cast<uint16_t>(command.size()), buffer.data(), &lenr);
        for (size_t i = size; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xCC) << apdu << ": written past the buffer at " << i;
        }
        // lenr is compared with the result only on success; after a failure its value is not
        // checked here.
        if (r <= 0) return {r, {}};
        // On this path the result is the answer's length itself. TerminalHeldFileCommand differs:
        // it returns 1 and gives the length only in lenr.
        EXPECT_EQ(lenr, r);
        return {r, Bytes(buffer.begin(), buffer.begin() + r)};
    }

    // Answers are deliberately ignored, so a path may contain a select that fails. After 7F60 and
    // then 0020, which is not in that directory, a read is expected to answer 69 85 because no
    // file is current.
    void Select(std::initializer_list<const char*> fids) {
        for (const char* fid : fids) Exec(std::string("00 A4 00 00 02 ") + fid);
    }

    // Byte 3 is the type. Bytes 0 and 5 give version 0x0105, which lies below 0x0210, so
    // capabilities loaded from this identity follow the type and not the configuration.
    void SetType(uint8_t type) { g_link.identity = {0x01, 0x02, 0x03, type, 0x00, 0x05}; }

    CTContext m_entry;
    TerminalLinkServices m_link{};
    NativeServices m_native{};
    // Declared after the tables they point to: members are destroyed in reverse order, so the
    // overrides go first even if TearDown has not run.
    std::optional<Seam<const TerminalLinkServices*>::Override> m_linkOverride;
    std::optional<Seam<const NativeServices*>::Override> m_nativeOverride;
};

// ---- The tree ------------------------------------------------------------------------------

struct TreeCase {
    const char* name;
    std::vector<const char*> path;  // files selected first
    const char* command;
    const char* answer;  // null: result is a failure
    // Compared only when answer is null; in the other rows the 0 is a filler.
    int result;
    uint16_t size;
};

// GoogleTest finds this by argument type and prints the case name in failure messages, where it
// would otherwise dump the struct's raw bytes. It has to stay in the same namespace as the struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// A select answers ten header bytes and a status word, so 12 bytes fit and 11 don't. The header
// starts with the length, low byte first: 18 00 is 24 for the MF, which reads as four entries of
// six bytes, each with its file id low byte first (60 7F is 7F60). Reads stop at the file's end:
// 6030 holds 4 bytes, so offset 3 gives the last one and offset 4 gives 6B 00. The high offset
// byte counts too, making 01 00 offset 256.
const TreeCase kTreeCases[] = {
    {"SelectMf", {}, "00 A4 00 00 02 3F 00", "18 00 18 00 88 00 00 00 00 00 90 00", 0, 300},
    {"SelectIdentityFile",
     {},
     "00 A4 00 00 02 00 20",
     "04 00 FF 00 08 00 02 00 00 00 90 00",
     0,
     300},
    {"SelectInDirectory",
     {"7F60"},
     "00 A4 00 00 02 60 20",
     "72 00 72 00 08 00 00 00 00 00 90 00",
     0,
     300},
    {"SelectCardStateFile",
     {"7F70"},
     "00 A4 00 00 02 70 21",
     "04 00 FF 00 08 00 0D 00 00 00 90 00",
     0,
     300},
    {"MfFileNotInDirectory", {"7F60"}, "00 A4 00 00 02 00 20", "6A 82", 0, 300},
    {"DirectoryFileNotInMf", {}, "00 A4 00 00 02 60 20", "6A 82", 0, 300},
    {"SiblingDirectoryNotInDirectory", {"7F60"}, "00 A4 00 00 02 7F 70", "6A 82", 0, 300},
    {"MfFromDirectory",
     {"7F70", "7021"},
     "00 A4 00 00 02 3F 00",
     "18 00 18 00 88 00 00 00 00 00 90 00",
     0,
     300},
    {"SelectAnswerNeedsHeaderAndStatus", {}, "00 A4 00 00 02 3F 00", nullptr, IS_OVERFLOW, 11},
    {"SelectAnswerInTenBytes", {}, "00 A4 00 00 02 3F 00", nullptr, IS_OVERFLOW, 10},
    {"SelectAnswerExactFit",
     {},
     "00 A4 00 00 02 3F 00",
     "18 00 18 00 88 00 00 00 00 00 90 00",
     0,
     12},

    {"ReadMfEntries",
     {},
     "00 B0 00 00 00",
     "00 3F 01 00 00 00 20 00 01 00 01 00 60 7F 01 00 03 00 70 7F 01 00 08 00 90 00",
     0,
     300},
    {"ReadWholeFile", {"7F60", "6030"}, "00 B0 00 00 00", "30 02 01 03 90 00", 0, 300},
    {"ReadFromOffset", {"7F60", "6030"}, "00 B0 00 02 00", "01 03 90 00", 0, 300},
    {"ReadLastByte", {"7F60", "6030"}, "00 B0 00 03 00", "03 90 00", 0, 300},
    {"ReadAtEnd", {"7F60", "6030"}, "00 B0 00 04 00", "6B 00", 0, 300},
    {"ReadPastEnd", {"7F60", "6030"}, "00 B0 00 05 00", "6B 00", 0, 300},
    {"ReadHighOffsetByte", {"7F60", "6030"}, "00 B0 01 00 00", "6B 00", 0, 300},
    {"ReadCutToLe", {"7F60", "6021"}, "00 B0 00 00 04", "0F 03 00 02 90 00", 0, 300},
    {"ReadTerminalData",
     {"7F60", "6021"},
     "00 B0 00 00 00",
     "0F 03 00 02 30 1C 02 00 FE 1D 02 00 FE 90 00",
     0,
     300},
    {"ReadSettableParameters",
     {"7F70", "7020"},
     "00 B0 00 00 00",
     "20 03 80 80 A0 22 0A 01 02 03 80 81 82 90 91 92 93 03 02 01 04 90 00",
     0,
     300},
    {"ReadFreezeSelection", {"7F60", "6031"}, "00 B0 00 00 00", "30 00 90 00", 0, 300},
    {"ReadAfterFailedSelect", {"7F60", "0020"}, "00 B0 00 00 00", "69 85", 0, 300},
    {"ReadDoesNotFit", {"7F60", "6020"}, "00 B0 00 00 00", nullptr, IS_OVERFLOW, 100},
    {"ReadStatusWordDoesNotFit", {"7F60", "6030"}, "00 B0 00 00 00", nullptr, IS_OVERFLOW, 5},

    {"WriteRefused", {"7F60", "6030"}, "00 D0 00 00 01 AA", "69 85", 0, 300},
    {"WriteAfterFailedSelect", {"7F60", "0020"}, "00 D0 00 00 01 AA", "69 85", 0, 300},
    {"VerifyOnFreeFile", {"7F60", "6030"}, "00 20 00 00 01 00", "62 00", 0, 300},
    {"VerifyNothingSelected", {"7F60", "0020"}, "00 20 00 00 01 00", "69 85", 0, 300},
};

class TreeCommandTest : public TerminalTreeTest, public testing::WithParamInterface<TreeCase> {};

TEST_P(TreeCommandTest, AnswersFromTheTree) {
    const TreeCase& c = GetParam();
    // The files are selected one after another, each looked up from the directory the previous
    // select left current, so the order in path matters.
    for (const char* fid : c.path) Select({fid});
    const Answer a = Exec(c.command, c.size);
    if (c.answer) {
        // Both sides go through toHex, so spacing in the table is irrelevant and a mismatch is
        // printed as readable hex.
        EXPECT_EQ(toHex(a.bytes), toHex(hex(c.answer)));
    } else {
        EXPECT_EQ(a.result, c.result);
    }
}

// The case names become part of the test names, so they must be unique within the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TreeCommandTest, testing::ValuesIn(kTreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalTreeTest, InterfaceTextFileNamesTheInterface) {
    Select({"7F60", "6020"});
    const Answer a = Exec("00 B0 00 00 00");
    // The length adds up as 2 + 0x6D (109) for the text object, 3 for the trailing 02 01 02, and 2
    // for the status word. Without the status that is 114, the 72 00 which selecting 6020 reports.
    ASSERT_EQ(a.bytes.size(), 116u);
    EXPECT_EQ(toHex(Bytes(a.bytes.begin(), a.bytes.begin() + 2)), "01 6D");
    EXPECT_EQ(std::string(a.bytes.begin() + 2, a.bytes.begin() + 13), "CT-API V1.1");
    EXPECT_EQ(toHex(Bytes(a.bytes.end() - 5, a.bytes.end())), "02 01 02 90 00");
}

TEST_F(TerminalTreeTest, CardStateFileReportsTheCard) {
    Select({"7F70", "7021"});
    const Answer a = Exec("00 B0 00 00 00");
    // Only the tag and the status are fixed here. This lower bound must be an ASSERT, because the
    // lines below index from both ends and would run outside a shorter answer.
    ASSERT_GE(a.bytes.size(), 5u);
    EXPECT_EQ(a.bytes[0], 0x21);
    EXPECT_EQ(toHex(Bytes(a.bytes.end() - 2, a.bytes.end())), "90 00");
}

// ---- Identity record -------------------------------------------------------------------------

struct ModelCase {
    uint8_t type;
    // Nine characters, padded with spaces, because the model fills a fixed column in the record.
    const char* model;
    bool flag1, display, keypad, flag4;
};

// Takes the first and last type of the ranges where the model changes, so a limit moved by one
// shows up: 17 is still Lumivex and 18 is already Lumivex+. Type 88 has its own name in the middle
// of the Synchro+ range, and 153 and above fall back to Standard.
const ModelCase kModels[] = {
    {0, "Standard ", 0, 1, 1, 0},   {8, "Standard ", 0, 1, 1, 0},   {9, "Lumivex  ", 0, 1, 1, 0},
    {17, "Lumivex  ", 0, 1, 1, 0},  {18, "Lumivex+ ", 0, 1, 1, 1},  {79, "Lumivex+ ", 0, 1, 1, 1},
    {80, "Synchro  ", 0, 1, 1, 0},  {81, "Synchro  ", 0, 1, 1, 0},  {82, "Synchro+ ", 0, 1, 1, 1},
    {87, "Synchro+ ", 0, 1, 1, 1},  {88, "Std+ USB ", 0, 1, 1, 1},  {89, "Synchro+ ", 0, 1, 1, 1},
    {111, "Synchro+ ", 0, 1, 1, 1}, {112, "DYAD     ", 1, 0, 0, 0}, {120, "DYAD USB ", 1, 0, 0, 0},
    {128, "SIM      ", 1, 0, 0, 0}, {129, "SIM II   ", 1, 0, 0, 0}, {130, "USB Token", 1, 0, 0, 0},
    {143, "USB Token", 1, 0, 0, 0}, {144, "ORVETAN  ", 0, 1, 1, 1}, {145, "ORVETAN P", 0, 1, 1, 1},
    {152, "ORVETAN P", 0, 1, 1, 1}, {153, "Standard ", 0, 1, 1, 0}, {254, "Standard ", 0, 1, 1, 0},
};

TEST_F(TerminalTreeTest, IdentityRecordNamesTheModelAndSetsItsFlags) {
    for (const ModelCase& c : kModels) {
        SetType(c.type);
        // 7 is neither 0 nor 1, so a flag that the record builder forgets to write fails the
        // comparison whichever value is expected.
        m_entry.flag1 = m_entry.display = m_entry.keypad = m_entry.AlphaDisplay = 7;
        uint8_t record[kTerminalIdentityRecordSize];
        ASSERT_EQ(TerminalIdentityRecord(&m_entry, record, sizeof record), 78);
        // The model starts at 32 because two bytes of tag and length and 30 characters of fixed
        // text come before it; with its nine characters the text object reaches 39 (0x27).
        EXPECT_EQ(std::string(record + 32, record + 41), c.model) << int(c.type);
        char digits[9];
        // The hardware number is the first four identity bytes in lowercase hex: type 88 gives
        // 01020358. Nine bytes hold its eight digits and the terminator.
        std::snprintf(digits, sizeof digits, "010203%02x", c.type);
        EXPECT_EQ(std::string(record + 63, record + 71), digits) << int(c.type);
        EXPECT_EQ(m_entry.flag1, c.flag1) << int(c.type);
        EXPECT_EQ(m_entry.display, c.display) << int(c.type);
        EXPECT_EQ(m_entry.keypad, c.keypad) << int(c.type);
        EXPECT_EQ(m_entry.AlphaDisplay, c.flag4) << int(c.type);
    }
}

TEST_F(TerminalTreeTest, IdentityFileAnswersTheWholeRecord) {
    // Type 0x58 is 88, hence Std+ USB, and the first four bytes reappear as 02100058 near the end
    // of the record. The objects add up to 78 bytes: 41, 7, 4 and 26.
    g_link.identity = hex("02 10 00 58 00 05");
    const Bytes expected = concat({hex("01 27"), text("ZORVA Chipkartenterminal VEDA Std+ USB "),
                                   hex("02 05 00 01 10 20 30 03 02 03 84 0F 18"),
                                   text("V1.70 HW 02100058       "), hex("90 00")});
    Select({"0020"});
    EXPECT_EQ(toHex(Exec("00 B0 00 00 00").bytes), toHex(expected));
    // The generator answers for any offset within the file's length of 4.
    EXPECT_EQ(toHex(Exec("00 B0 00 03 00").bytes), toHex(expected));
    EXPECT_EQ(toHex(Exec("00 B0 00 04 00").bytes), "6B 00");
    // The answer is the 78-byte record plus the status word, so 79 bytes refuse it as a whole and
    // 80 are exactly enough.
    EXPECT_EQ(Exec("00 B0 00 00 00", 79).result, IS_OVERFLOW);
    EXPECT_EQ(Exec("00 B0 00 00 00", 80).result, 80);
}

TEST_F(TerminalTreeTest, PcscReaderShowsItsNameAndSerialNumber) {
    m_entry.identityCached = 1;
    // Four FF bytes make the type 255, for which the record shows the stored reader name and
    // serial number instead of the model text. The identity comes from the context, as g_link
    // holds none in this test.
    m_entry.cachedIdentity[0] = 0xFFFFFFFFu;
    m_entry.cachedIdentityLength = 4;
    m_entry.display = m_entry.keypad = 1;
    struct Case {
        const char* name;
        const char* serial;
        const char* shownName;
        const char* shownSerial;
    };
    // The name field is 39 characters wide and the serial field 15. Shorter texts are padded with
    // spaces and longer ones cut, so the 18-character serial loses its last three; empty texts
    // give fields of spaces, and the record keeps its 78 bytes.
    const Case cases[] = {
        {"ZORVA Q7 Pro", "4711", "ZORVA Q7 Pro                           ", "4711           "},
        {"A reader whose name is longer than the field of thirty-nine", "1234567890ABCDEFGH",
         "A reader whose name is longer than the ", "1234567890ABCDE"},
        {"", "", "                                       ", "               "},
    };
    for (const Case& c : cases) {
        std::snprintf(m_entry.readerName, sizeof m_entry.readerName, "%s", c.name);
        std::snprintf(m_entry.readerSerialNumber, sizeof m_entry.readerSerialNumber, "%s",
                      c.serial);
        uint8_t record[kTerminalIdentityRecordSize];
        ASSERT_EQ(TerminalIdentityRecord(&m_entry, record, sizeof record), 78);
        EXPECT_EQ(std::string(record + 2, record + 41), c.shownName);
        EXPECT_EQ(std::string(record + 54, record + 63), "V1.70 HW ");
        EXPECT_EQ(std::string(record + 63, record + 78), c.shownSerial);
        // Display and keypad were set before the loop, so a sum of zero shows that this type
        // clears the flags and doesn't just leave them.
        EXPECT_EQ(m_entry.display + m_entry.keypad + m_entry.flag1 + m_entry.AlphaDisplay, 0u);
    }
}

TEST_F(TerminalTreeTest, UnreadableIdentityGivesStandardAndKeepsFlags) {
    struct Case {
        const char* name;
        int identityResult;
        const char* identity;
    };
    // Three bytes are one too few: the type is the fourth, so a short identity is treated like a
    // failed read.
    const Case cases[] = {
        {"ReaderFails", -1, ""},
        {"TooFewBytes", 0, "01 02 03"},
    };
    for (const Case& c : cases) {
        g_link.identityResult = c.identityResult;
        g_link.identity = hex(c.identity);
        // These values are the opposite of what the Standard model sets (flag1 off, display and
        // keypad on), so falling back to the Standard name while also applying its flags would be
        // noticed.
        m_entry.flag1 = 1;
        m_entry.display = m_entry.keypad = m_entry.AlphaDisplay = 0;
        uint8_t record[kTerminalIdentityRecordSize];
        ASSERT_EQ(TerminalIdentityRecord(&m_entry, record, sizeof record), 78) << c.name;
        EXPECT_EQ(std::string(record + 2, record + 41), "ZORVA Chipkartenterminal VEDA Standard ")
            << c.name;
        EXPECT_EQ(std::string(record + 54, record + 78), "V1.70 HW XXXXXXXX       ") << c.name;
        EXPECT_EQ(m_entry.flag1, 1u) << c.name;
        EXPECT_EQ(m_entry.display, 0u) << c.name;
    }
    // One byte less than the 78-byte record.
    uint8_t small[77];
    EXPECT_EQ(TerminalIdentityRecord(&m_entry, small, sizeof small), IS_OVERFLOW);
}

// The fake copies only what fits but claims 4000 bytes, so code that took the count as a length
// would read beyond its buffer. The type byte 9 did arrive, and the record must still name
// Lumivex.
TEST_F(TerminalTreeTest, IdentityCountBeyondTheBufferIsCut) {
    g_link.identity = hex("01 02 03 09 04 05 06 07");
    g_link.identityResult = 4000;  // more than the capacity it was given
    uint8_t record[kTerminalIdentityRecordSize];
    ASSERT_EQ(TerminalIdentityRecord(&m_entry, record, sizeof record), 78);
    EXPECT_EQ(std::string(record + 32, record + 41), "Lumivex  ");
}

// ---- Capabilities
// ---------------------------------------------------------------------------------

struct CapabilityCase {
    const char* name;
    const char* identity;  // byte 3 type, byte 0 x 256 + byte 5 version
    const char* config;    // null: the reader gives none
    bool flag1, display, keypad, flag4;
    uint32_t clock;
};

void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }

// From version 0x0210 on, the configuration decides; below it, or when the configuration can't be
// read, the type does and the clock is 4000. The low three bits of the first configuration byte
// are the clock in MHz: FB gives 3, so 3000. In the second byte 04 or 08 sets flag1, 10 the
// keypad, and 20 or 40 both display and flag4; if it is absent, all four are off. The type rules
// are not those of the identity record: type 144 sets flag1 here but not in kModels.
const CapabilityCase kCapabilities[] = {
    {"OldReaderByTypeStandard", "01 00 00 05 00 05", "07 FF", 0, 1, 1, 0, 4000},
    {"OldReaderByTypeLumivex", "01 00 00 09 00 05", nullptr, 0, 1, 1, 0, 4000},
    {"OldReaderByTypeLumivexPlus", "01 00 00 4F 00 05", nullptr, 0, 1, 1, 1, 4000},
    {"OldReaderByTypeSynchro", "01 00 00 50 00 05", nullptr, 0, 1, 1, 0, 4000},
    {"OldReaderByTypeSynchroPlus", "01 00 00 58 00 05", nullptr, 0, 1, 1, 1, 4000},
    {"OldReaderByTypeDyad", "01 00 00 70 00 05", nullptr, 1, 0, 0, 0, 4000},
    {"OldReaderByTypeToken136", "01 00 00 88 00 05", nullptr, 1, 0, 0, 0, 4000},
    {"OldReaderByType137", "01 00 00 89 00 05", nullptr, 0, 1, 1, 0, 4000},
    {"OldReaderByTypeOrvetan", "01 00 00 90 00 05", nullptr, 1, 1, 1, 1, 4000},
    {"OldReaderByTypePcsc", "01 00 00 FF 00 05", nullptr, 0, 0, 0, 0, 4000},
    {"VersionJustBelow", "02 00 00 05 00 0F", "03 20", 0, 1, 1, 0, 4000},
    {"ConfigClockOnly", "02 00 00 70 00 10", "05", 0, 0, 0, 0, 5000},
    {"ConfigClockBitsOnly", "02 00 00 05 00 10", "FB", 0, 0, 0, 0, 3000},
    {"ConfigZeroClockAsReported", "02 00 00 05 00 10", "00", 0, 0, 0, 0, 0},
    {"ConfigFlag1Bit04", "02 00 00 05 00 10", "03 04", 1, 0, 0, 0, 3000},
    {"ConfigFlag1Bit08", "02 00 00 05 00 10", "03 08", 1, 0, 0, 0, 3000},
    {"ConfigKeypad", "02 00 00 05 00 10", "03 10", 0, 0, 1, 0, 3000},
    {"ConfigDisplay", "02 00 00 05 00 10", "03 20", 0, 1, 0, 1, 3000},
    {"ConfigAlphaDisplay", "02 00 00 05 00 10", "03 40", 0, 1, 0, 1, 3000},
    {"ConfigAll", "03 00 00 05 00 00", "04 7C", 1, 1, 1, 1, 4000},
    {"ConfigFailsByType", "02 00 00 70 00 10", "", 1, 0, 0, 0, 4000},
    {"FourBytesHaveNoVersionByte", "03 00 00 05", "03 10", 0, 0, 1, 0, 3000},
};

class CapabilityTest : public TerminalTreeTest,
                       public testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityTest, FollowIdentityAndConfiguration) {
    const CapabilityCase& c = GetParam();
    g_link.identity = hex(c.identity);
    if (c.config) {
        g_link.config = hex(c.config);
        // The fake would report an empty configuration as length 0, so the failure has to be set
        // explicitly.
        if (g_link.config.empty()) g_link.configResult = -1;
    } else {
        // A null entry stands for a link that cannot read a configuration at all, as opposed to
        // one that tries and fails.
        m_link.readConfiguration = nullptr;
    }
    // Starting from 1 shows that flags are cleared and not only set. The clock 1234 appears in no
    // case, so a clock left untouched fails as well.
    m_entry.flag1 = m_entry.display = m_entry.keypad = m_entry.AlphaDisplay = 1;
    m_entry.cardClockKHz = 1234;
    LoadTerminalCapabilities(&m_entry);
    EXPECT_EQ(m_entry.flag1 != 0, c.flag1);
    EXPECT_EQ(m_entry.display != 0, c.display);
    EXPECT_EQ(m_entry.keypad != 0, c.keypad);
    EXPECT_EQ(m_entry.AlphaDisplay != 0, c.flag4);
    EXPECT_EQ(m_entry.cardClockKHz, c.clock);
}

INSTANTIATE_TEST_SUITE_P(Cases, CapabilityTest, testing::ValuesIn(kCapabilities),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalTreeTest, CapabilitiesWithoutIdentityStayAndTheTreeResets) {
    g_link.identityResult = -1;
    // Leaves the tree deep inside a directory, so that the read at the end can tell a real reset
    // to the MF from a tree that was never moved.
    Select({"7F70", "7021"});
    m_entry.display = 1;
    m_entry.keypad = 0;
    m_entry.cardClockKHz = 3000;
    LoadTerminalCapabilities(&m_entry);
    EXPECT_EQ(m_entry.display, 1u);
    EXPECT_EQ(m_entry.keypad, 0u);
    EXPECT_EQ(m_entry.cardClockKHz, 3000u);
    // Back at the MF: its entries are the current file.
    EXPECT_EQ(Exec("00 B0 00 00 02").bytes, hex("00 3F 90 00"));
}

// The stored identity of type 255 must win over the link's, which would lead to a configuration
// with keypad (10) and display (20) on. No configuration call and both flags cleared show that the
// link's data was not used, while the tree state is still created.
TEST_F(TerminalTreeTest, PcscPortNeverAsksTheReader) {
    m_entry.pcscPort = 1;
    m_entry.identityCached = 1;
    m_entry.cachedIdentity[0] = 0xFFFFFFFFu;
    m_entry.cachedIdentityLength = 4;
    m_entry.display = m_entry.keypad = 1;
    g_link.identity = hex("02 00 00 05 00 10");  // would give display and keypad
    g_link.config = hex("03 30");
    LoadTerminalCapabilities(&m_entry);
    EXPECT_EQ(g_link.configCalls, 0);
    EXPECT_EQ(m_entry.display + m_entry.keypad, 0u);
    EXPECT_NE(m_entry.treeState, nullptr);
}

// Type 9 switches the display on, which shows that the identity was read again; the counter shows
// that the link's command state was reset once along with it.
TEST_F(TerminalTreeTest, RefreshReloadsAndResetsTheLinkState) {
    SetType(9);
    RefreshTerminalIdentity(&m_entry);
    EXPECT_EQ(m_entry.display, 1u);
    EXPECT_EQ(g_link.commandStateResets, 1);
}

// ---- Card and interface handlers ---------------------------------------------------------------

struct HandlerCase {
    const char* name;
    const char* command;
    const char* answer;
    // Rows that are refused expect -1 here and 0 power-offs, so they also check that a bad
    // parameter never reaches the link.
    int resetVariant;  // -1: no card reset
    int powerOffs;
};

void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

// P1 01 addresses the card. 20 10 also takes P1 00 for the terminal itself, which answers 90 00
// without a card reset, while 20 14 and 20 1F refuse other P1 values with 6B 00. P2 may be 2 but
// not 3.
const HandlerCase kHandlers[] = {
    {"OlderResetCtResetsTheCard", "20 10 01 01", "3B 02 14 50 90 01", 1, 0},
    {"OlderResetCtP2Two", "20 10 01 02", "3B 02 14 50 90 01", 1, 0},
    {"OlderResetCtP2Three", "20 10 01 03", "6B 00", -1, 0},
    {"OlderResetCtOtherP1", "20 10 02 00", "6B 00", -1, 0},
    {"OlderResetCtTerminal", "20 10 00 00", "90 00", -1, 0},
    {"PowerOff", "20 14 01 00", "90 00", -1, 1},
    {"PowerOffOtherP1", "20 14 00 00", "6B 00", -1, 0},
    {"ResetVariant", "20 1F 01 00", "3B 02 14 50 90 01", 0, 0},
    {"ResetVariantP2Three", "20 1F 01 03", "6B 00", -1, 0},
    {"ResetVariantOtherP1", "20 1F 02 00", "6B 00", -1, 0},
};

class HandlerTest : public TerminalTreeTest, public testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerTest, DriveTheNativeLink) {
    const HandlerCase& c = GetParam();
    EXPECT_EQ(toHex(Exec(c.command).bytes), toHex(hex(c.answer)));
    EXPECT_EQ(g_link.resetVariant, c.resetVariant);
    EXPECT_EQ(g_link.powerOffs, c.powerOffs);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandlerTest, testing::ValuesIn(kHandlers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalTreeTest, OlderResetCtOfTheTerminalRereadsIdentityAndState) {
    // Set after SetUp has installed the override, which works because the override points to
    // m_native itself.
    m_native.getStatus = fakeGetStatus;
    // Type 112 has flag1 and no display, the reverse of the state set on the next line, so both
    // flags must change if the identity is really read again.
    SetType(112);
    m_entry.display = 1;
    EXPECT_EQ(toHex(Exec("20 10 00 00").bytes), "90 00");
    EXPECT_EQ(m_entry.flag1, 1u);
    EXPECT_EQ(m_entry.display, 0u);
    EXPECT_EQ(g_link.commandStateResets, 1);
    EXPECT_EQ(g_link.statusReads, 1);
}

TEST_F(TerminalTreeTest, CardHandlersWithoutLinkAnswerNotSupported) {
    // Empties the table the override points to, leaving null functions. The three commands have
    // valid parameters, so 6D 00 comes from the missing service and not from a parameter check.
    m_link = {};
    for (const char* command : {"20 10 01 00", "20 14 01 00", "20 1F 01 00"}) {
        EXPECT_EQ(toHex(Exec(command).bytes), "6D 00") << command;
    }
}

TEST_F(TerminalTreeTest, InterfaceStateQueryByCardProtocol) {
    struct Case {
        const char* command;
        uint8_t protocol;
        const char* answer;
        int clears;
    };
    // Protocols 1 to 3 count as an active card and answer 90 00; 0 and 0x80 give the warning 62
    // A3. The A0 state is cleared in both cases, but not when P2 is wrong and the command ends
    // with 6A 00.
    const Case cases[] = {
        {"80 61 01 00", 1, "90 00", 1},    {"80 61 01 00", 2, "90 00", 1},
        {"80 61 01 00", 3, "90 00", 1},    {"80 61 01 00", 0, "62 A3", 1},
        {"80 61 01 00", 0x80, "62 A3", 1}, {"80 61 01 01", 2, "6A 00", 0},
    };
    for (const Case& c : cases) {
        // The counter is shared by all rows, so it must be zeroed to give a count per command.
        g_link.a0Clears = 0;
        m_entry.CardProtocol = c.protocol;
        EXPECT_EQ(toHex(Exec(c.command).bytes), toHex(hex(c.answer))) << int(c.protocol);
        EXPECT_EQ(g_link.a0Clears, c.clears);
    }
}

// ---- Host answer of a PC/SC terminal's file commands ------------------------------------------

TEST_F(TerminalTreeTest, PcscHostAnswerUsesStoredIdentityAndHandlerStatus) {
    // Only the identity and its length are stored; identityCached and pcscPort are left for the
    // call to set, which is checked further down.
    m_entry.cachedIdentity[0] = 0xFFFFFFFFu;
    m_entry.cachedIdentityLength = 4;
    std::snprintf(m_entry.readerName, sizeof m_entry.readerName, "ZORVA LumiVEX Reader III");
    g_link.identity = hex("01 00 00 09 00 05");  // the reader itself is never asked

    // Works like Exec but calls TerminalFileHostAnswer, which takes the buffer size by value and
    // returns the length, so there is no lenr to compare.
    auto host = [&](const std::string& apdu, uint16_t size) {
        const Bytes command = hex(apdu);
        Bytes buffer(size + 8u, 0xCC);
        const int r = TerminalFileHostAnswer(
            &m_entry, command.data(), static_cast<uint16_t>(command.size()), buffer.data(), size);
        for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCC) << apdu;
        return r > 0 ? Answer{r, Bytes(buffer.begin(), buffer.begin() + r)} : Answer{r, {}};
    };
    EXPECT_EQ(toHex(host("00 A4 00 00 02 00 20", 64).bytes), "04 00 FF 00 08 00 02 00 00 00 90 00");
    const Answer identity = host("00 B0 00 00 00", 128);
    ASSERT_EQ(identity.bytes.size(), 80u);
    EXPECT_EQ(std::string(identity.bytes.begin() + 2, identity.bytes.begin() + 26),
              "ZORVA LumiVEX Reader III");
    EXPECT_EQ(m_entry.pcscPort, 1);
    EXPECT_EQ(m_entry.identityCached, 1);
    // Not found is not found, never 90 00 behind an empty answer.
    EXPECT_EQ(toHex(host("00 A4 00 00 02 12 34", 64).bytes), "6A 82");
    // The caller's buffer bounds the answer, also for the card state file.
    EXPECT_EQ(host("00 A4 00 00 02 7F 70", 11).result, IS_OVERFLOW);
    // Even a bare status word needs two bytes, so one byte overflows whichever file is current.
    EXPECT_EQ(host("00 B0 00 00 00", 1).result, IS_OVERFLOW);
    // Only file commands are answered here; 20 13 is rejected with a code instead of a status
    // word.
    EXPECT_EQ(host("20 13 00 46 00", 64).result, IS_INVALID);
}

// ---- Terminal-held files of CT_data ------------------------------------------------------------

class HeldFileTest : public testing::Test {
  protected:
    // The numbers noted by TerminalFilesNoteInit are not kept in m_entry, so a new fixture alone
    // would not forget them.
    void TearDown() override { TerminalFilesNoteClose(); }

    // Checks the three outcomes of the call: 1 means answered here, with the addresses swapped and
    // the length in lenr; 0 means the command is left to the reader; a negative result is a
    // refusal, which sets lenr to 0 and leaves the buffer untouched. The addresses change only
    // when there is an answer.
    Answer Send(const std::string& apdu, uint16_t size = 300) {
        const Bytes command = hex(apdu);
        Bytes buffer(size + 8u, 0xCC);
        uint8_t dad = 1;
        uint8_t sad = 2;
        uint16_t lenr = size;
        const int r =
            TerminalHeldFileCommand(&m_entry, &dad, &sad, command.data(),
                                    static_cast<uint16_t>(command.size()), &lenr, buffer.data());
        for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCC) << apdu;
        if (r > 0) {
            EXPECT_EQ(dad, 2);
            EXPECT_EQ(sad, 1);
            return {r, Bytes(buffer.begin(), buffer.begin() + lenr)};
        }
        EXPECT_EQ(dad, 1);
        EXPECT_EQ(sad, 2);
        if (r < 0) {
            EXPECT_EQ(lenr, 0);
            EXPECT_EQ(buffer[0], 0xCC) << apdu << ": a failure wrote an answer";
        }
        return {r, {}};
    }

    // Lengths are passed apart from the texts so that a test can claim more than it supplies, or a
    // negative raw length. The arrays are first filled with i and r, so bytes beyond the text have
    // a known value.
    void SetTexts(const std::string& id, int idLength, const std::string& raw, int rawLength) {
        PortDriverState& p = m_entry.portRecord;
        std::memset(p.PnPId, 'i', sizeof p.PnPId);
        std::memset(p.PnPRaw, 'r', sizeof p.PnPRaw);
        std::memcpy(p.PnPId, id.data(), std::min(id.size(), sizeof p.PnPId));
        std::memcpy(p.PnPRaw, raw.data(), std::min(raw.size(), sizeof p.PnPRaw));
        p.PnPIdLength = static_cast<uint16_t>(idLength);
        p.PnPRawLength = static_cast<int16_t>(rawLength);
    }

    CTContext m_entry;
};

TEST_F(HeldFileTest, SelectAnswersTheFileHeader) {
    struct Case {
        const char* fid;
        const char* answer;
    };
    // FF10 and FF11 have fixed lengths, 101 and 13. The two text files vary, so they give a
    // minimum of 2 for tag and length alone and a maximum of 0x0101, which is 2 plus the 255 a
    // length byte can express.
    const Case cases[] = {
        {"FF 10", "65 00 65 00 08 00 00 00 00 00 90 00"},
        {"FF 11", "0D 00 0D 00 08 00 00 00 00 00 90 00"},
        {"FF EE", "02 00 01 01 08 00 00 00 00 00 90 00"},
        {"FF EF", "02 00 01 01 08 00 00 00 00 00 90 00"},
    };
    for (const Case& c : cases) {
        const Answer a = Send(std::string("00 A4 00 00 02 ") + c.fid);
        EXPECT_EQ(a.result, 1) << c.fid;
        EXPECT_EQ(toHex(a.bytes), toHex(hex(c.answer))) << c.fid;
        EXPECT_EQ(Send(std::string("00 A4 00 00 02 ") + c.fid, 11).result, -1) << c.fid;
    }
}

TEST_F(HeldFileTest, ReadBinaryAnswersTheFileContent) {
    SetTexts("(ZOR0815)", 9, "\x01(ZOR0815)\x02", 11);
    // 0x0107 and 0x0203 come back as 07 and 03 in file FF11.
    TerminalFilesNoteInit(0x0107, 0x0203);  // the low bytes are kept
    struct Case {
        const char* fid;
        Bytes answer;
    };
    const Case cases[] = {
        {"FF 11", hex("0F 03 07 03 30 1C 02 00 FE 1D 02 00 FE 90 00")},
        {"FF EE", concat({hex("EE 09"), text("(ZOR0815)"), hex("90 00")})},
        {"FF EF", concat({hex("EF 0B 01"), text("(ZOR0815)"), hex("02 90 00")})},
    };
    for (const Case& c : cases) {
        Send(std::string("00 A4 00 00 02 ") + c.fid);
        EXPECT_EQ(toHex(Send("00 B0 00 00 00").bytes), toHex(c.answer)) << c.fid;
        // One byte short of the answer: refused as a whole.
        EXPECT_EQ(Send("00 B0 00 00 00", static_cast<uint16_t>(c.answer.size() - 1)).result, -1)
            << c.fid;
        // Reading again without a new select also shows that the refused read before it left the
        // file selected.
        EXPECT_EQ(Send("00 B0 00 00 00", static_cast<uint16_t>(c.answer.size())).result, 1)
            << c.fid;
    }

    Send("00 A4 00 00 02 FF 10");
    const Answer ff10 = Send("00 B0 00 00 00", 103);
    // 103 is the exact fit: 2 + 0x5F (95) for the text object, 4 for 02 02 10 30, and 2 for the
    // status word.
    ASSERT_EQ(ff10.bytes.size(), 103u);
    EXPECT_EQ(toHex(Bytes(ff10.bytes.begin(), ff10.bytes.begin() + 2)), "01 5F");
    EXPECT_EQ(std::string(ff10.bytes.begin() + 2, ff10.bytes.begin() + 13), "CT-API V1.1");
    EXPECT_EQ(toHex(Bytes(ff10.bytes.end() - 6, ff10.bytes.end())), "02 02 10 30 90 00");
    EXPECT_EQ(Send("00 B0 00 00 00", 102).result, -1);

    // After the close note both numbers in FF11 must read 0 again.
    TerminalFilesNoteClose();
    Send("00 A4 00 00 02 FF 11");
    const Answer ff11 = Send("00 B0 00 00 00");
    ASSERT_EQ(ff11.bytes.size(), 15u);
    EXPECT_EQ(toHex(Bytes(ff11.bytes.begin() + 2, ff11.bytes.begin() + 4)), "00 00");
}

TEST_F(HeldFileTest, TextLengthsOutsideTheLengthByteAreCut) {
    struct Case {
        int idLength;
        int rawLength;
        size_t idShown;
        size_t rawShown;
    };
    // A length byte holds at most 255, so 256 and above are cut to 255 and a negative raw length
    // becomes 0. The first column is stored unsigned and the second signed, which is why their
    // largest values differ: 65535 and 32767.
    const Case cases[] = {{0, 0, 0, 0},
                          {255, 255, 255, 255},
                          {256, 256, 255, 255},
                          {300, -5, 255, 0},
                          {65535, 32767, 255, 255}};
    for (const Case& c : cases) {
        SetTexts("", c.idLength, "", c.rawLength);
        Send("00 A4 00 00 02 FF EE");
        const Answer id = Send("00 B0 00 00 00");
        // Four bytes surround the text: tag, length and the status word.
        ASSERT_EQ(id.bytes.size(), c.idShown + 4) << c.idLength;
        EXPECT_EQ(id.bytes[1], c.idShown);
        EXPECT_EQ(toHex(Bytes(id.bytes.end() - 2, id.bytes.end())), "90 00");
        Send("00 A4 00 00 02 FF EF");
        const Answer raw = Send("00 B0 00 00 00");
        ASSERT_EQ(raw.bytes.size(), c.rawShown + 4) << c.rawLength;
        EXPECT_EQ(raw.bytes[1], c.rawShown);
    }
}

TEST_F(HeldFileTest, OtherCommandsGoToTheReader) {
    struct Case {
        const char* name;
        std::vector<const char*> before;
        const char* command;
    };
    // Only the 7-byte select of a held file and a 5-byte read at offset 0 are handled here;
    // another offset, a missing Le or a different P1 passes the command on. Selecting a file that
    // isn't held also drops the selection, so the read after it goes to the reader too.
    const Case cases[] = {
        {"ReadBeforeAnySelect", {}, "00 B0 00 00 00"},
        {"OtherFileClearsTheSelection",
         {"00 A4 00 00 02 FF 10", "00 A4 00 00 02 3F 00"},
         "00 B0 00 00 00"},
        {"TreeFile", {}, "00 A4 00 00 02 7F 70"},
        {"SelectWithLe", {}, "00 A4 00 00 02 FF 10 00"},
        {"SelectOtherP1", {}, "00 A4 04 00 02 FF 10"},
        {"ReadWithOffset", {"00 A4 00 00 02 FF 10"}, "00 B0 00 01 00"},
        {"ReadWithoutLe", {"00 A4 00 00 02 FF 10"}, "00 B0 00 00"},
        {"GetStatus", {}, "20 13 00 46 00"},
    };
    for (const Case& c : cases) {
        // The context is shared by the rows, so a selection left by one would let the next row's
        // read be answered here.
        m_entry.selectedTerminalFile = 0;
        for (const char* b : c.before) Send(b);
        EXPECT_EQ(Send(c.command).result, 0) << c.name;
    }
}

TEST_F(HeldFileTest, SelectionSurvivesReadsAndLongerSelects) {
    Send("00 A4 00 00 02 FF 10");
    EXPECT_EQ(Send("00 B0 00 00 00").result, 1);
    // The 8-byte form is passed on without touching the selection, so the read below is still
    // answered here.
    EXPECT_EQ(Send("00 A4 00 00 02 FF 10 00").result, 0);  // not the 7-byte form
    EXPECT_EQ(Send("00 B0 00 00 10").result, 1);
}

// ---- Manufacturer data object ------------------------------------------------------------------

TEST(ManufacturerDataObjectTest, BuildsBothTerminalTypes) {
    struct Case {
        const char* type;
        size_t size;
        int result;
        const char* bytes;
    };
    // The object is 46, the length 0F, and three groups of five characters: maker, terminal type
    // and version, 17 bytes in all. A type that is null or not exactly five characters long gives
    // the same IS_OVERFLOW as a buffer of 16 bytes, since it would break the fixed length.
    const Case cases[] = {
        {kTerminalTypeNative, 17, 17, "46 0F 44 45 5A 4F 52 54 52 35 30 35 56 31 2E 37 30"},
        {kTerminalTypePCSC, 32, 17, "46 0F 44 45 5A 4F 52 43 54 3F 3F 3F 56 31 2E 37 30"},
        {kTerminalTypeNative, 16, IS_OVERFLOW, ""},
        {"TR50", 17, IS_OVERFLOW, ""},
        {"TR5050", 17, IS_OVERFLOW, ""},
        {nullptr, 17, IS_OVERFLOW, ""},
    };
    for (const Case& c : cases) {
        // Four spare bytes lie behind the size passed in; the first of them must still be CC
        // afterwards, also when the call fails.
        Bytes out(c.size + 4, 0xCC);
        EXPECT_EQ(ManufacturerDataObject(out.data(), c.size, c.type), c.result);
        if (c.result > 0) {
            EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + c.result)), toHex(hex(c.bytes)));
        }
        EXPECT_EQ(out[c.size], 0xCC);
    }
}

TEST(ManufacturerDataObjectTest, OldStyleHidesTheMakerCode) {
    struct Case {
        Bytes answer;
        bool changed;
        Bytes after;
    };
    // Only a complete object with length 0F and this maker code is changed, with or without other
    // bytes such as a status word behind it. Another maker, a length of 0E, an object cut short
    // and a bare status word must come back unchanged with false.
    const Case cases[] = {
        {concat({hex("46 0F"), text("DEZORTR505V1.70"), hex("90 00")}), true,
         concat({hex("46 0F"), text("DExxxTR505V1.70"), hex("90 00")})},
        {concat({hex("46 0F"), text("DEZORCT???V1.70"), hex("90 00")}), true,
         concat({hex("46 0F"), text("DExxxCT???V1.70"), hex("90 00")})},
        {concat({hex("46 0F"), text("DEABCTR505V1.70")}), false,
         concat({hex("46 0F"), text("DEABCTR505V1.70")})},
        {concat({hex("46 0E"), text("DEZORTR505V1.7")}), false,
         concat({hex("46 0E"), text("DEZORTR505V1.7")})},
        {concat({hex("46 0F"), text("DEZO")}), false, concat({hex("46 0F"), text("DEZO")})},
        {hex("6D 00"), false, hex("6D 00")},
    };
    for (const Case& c : cases) {
        // The function edits in place and the cases are const, so it works on a copy that can then
        // be compared as a whole, including the bytes it should leave alone.
        Bytes answer = c.answer;
        EXPECT_EQ(OldStyleManufacturerDataObject(answer.data(), answer.size()), c.changed);
        EXPECT_EQ(answer, c.after);
    }
}

}  // namespace
