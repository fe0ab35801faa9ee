// The result collector and the report file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DiagnosisManager.h"
#include "FileVersion.h"
#include "Texts.h"
#include "test_support.h"
#include "zv/platform/clock.h"
#include "zv/platform/strings.h"

using namespace zv::termprobe;
namespace p = zv::platform;

namespace {

const std::string kSep = std::string(57, '/') + "\r\n";

std::string bytesOf(const DiagnosisManager& m, int i) {
    auto b = m.sectionBytes(i);
    return std::string(b.begin(), b.end());
}

// The capacity goes from 0 + 3 + 1 = 4 to 4 + 2 + 1 = 7, although only five bytes are data by
// then. A zero passed in by the caller counts as data. An index outside 0 to 6 or a null text
// returns 0.
TEST(Sections, AppendKeepsBytesAsTheyAreAndAZeroBehindThem) {
    DiagnosisManager m;
    EXPECT_EQ(m.Append(0, "\tab", 3), 1);
    EXPECT_TRUE(m.HasData(0));
    EXPECT_EQ(m.sectionCapacity(0), 4u) << "grown by count + 1";
    EXPECT_EQ(m.Append(0, "c\0", 2), 1);
    EXPECT_EQ(m.sectionCapacity(0), 7u);
    EXPECT_EQ(bytesOf(m, 0), std::string("\tabc\0", 5));
    EXPECT_EQ(m.sectionLines(0), std::vector<std::string>{"\tabc"});
    EXPECT_EQ(m.Append(7, "x", 1), 0);
    EXPECT_EQ(m.Append(-1, "x", 1), 0);
    EXPECT_EQ(m.Append(0, nullptr, 1), 0);
}

TEST(Sections, ClearKeepsTheBufferButNotTheData) {
    DiagnosisManager m;
    m.AppendLine(1, "one line");
    const auto capacity = m.sectionCapacity(1);
    m.Clear(1);
    EXPECT_FALSE(m.HasData(1));
    EXPECT_EQ(m.sectionCapacity(1), capacity);
    EXPECT_TRUE(m.sectionLines(1).empty());
    m.AppendText(1, "ab");  // fits: no growth, and the cleared buffer ends it
    EXPECT_EQ(m.sectionCapacity(1), capacity);
    EXPECT_EQ(m.sectionLines(1), std::vector<std::string>{"ab"});
}

// Two zeros in a row enclose an empty line, which is dropped: five bytes give two lines.
TEST(Sections, EmptyLinesAreNoLines) {
    DiagnosisManager m;
    m.Append(2, "a\0\0b\0", 5);
    EXPECT_EQ(m.sectionLines(2), (std::vector<std::string>{"a", "b"}));
}

TEST(Sections, NamesOnlyForTheSevenSections) {
    DiagnosisManager m;
    EXPECT_EQ(m.SetSectionName(6, "Report"), 1);
    EXPECT_EQ(m.SetSectionName(7, "x"), 0);
    EXPECT_EQ(m.sectionName(6), "Report");
    EXPECT_EQ(m.SetPromptFormat(nullptr), 0);
}

// All seven sections start filled and all but 6 are required, so a test makes a step missing by
// clearing its section.
class SkipPrompt : public ::testing::Test {
  protected:
    void SetUp() override {
        p::setLanguageOverride(p::Language::German);
        for (int i = 0; i < kSectionCount; ++i) {
            m.SetSectionName(i, "S" + std::to_string(i));
            m.SetRequired(i, i != 6);
            m.AppendLine(i, "x");
        }
        m.SetPromptFormat("Testschritt <%s> wurde nicht ausgeführt!");
        m.setPrompter([this](const std::string& text) {
            asked.push_back(text);
            // The bound is tested first, so next moves on only when there is an answer to take,
            // and nothing is read past the end.
            return next < queue.size() && queue[next++];
        });
    }
    void TearDown() override { p::setLanguageOverride(std::nullopt); }
    // The answers to the next questions, in order; No once they run out.
    void answer(std::vector<bool> a) {
        queue = std::move(a);
        next = 0;
    }
    DiagnosisManager m;
    std::vector<std::string> asked;
    std::vector<bool> queue;
    std::size_t next = 0;
};

TEST_F(SkipPrompt, NothingMissingAsksNothing) {
    EXPECT_EQ(m.AskSkipMissing(), 1);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(m.TakeLastPrompt(), "");
}

// The last answer alone makes the result: {false, true} returns 1 although section 1 is still
// empty, {true, false} returns 0 although section 1 is already marked. A yes writes "\tSkipped"
// into the section, so both are cleared again before the next row.
TEST_F(SkipPrompt, OnePromptPerMissingSectionAndTheLastAnswerDecides) {
    m.Clear(1);
    m.Clear(3);
    m.Clear(6);  // the report section is never required
    struct Case {
        std::vector<bool> answers;
        int result;
        bool skipped1, skipped3;
    } cases[] = {
        {{true, true}, 1, true, true},
        {{false, true}, 1, false, true},
        {{true, false}, 0, true, false},
        {{false, false}, 0, false, false},
    };
    for (const Case& c : cases) {
        m.Clear(1);
        m.Clear(3);
        asked.clear();
        answer(c.answers);
        EXPECT_EQ(m.AskSkipMissing(), c.result);
        ASSERT_EQ(asked.size(), 2u);
        // The prompter gets the formatted text with the question behind it. TakeLastPrompt gives
        // the text without the question, for the section asked about last.
        EXPECT_EQ(asked[0],
                  "Testschritt <S1> wurde nicht ausgeführt!\r\nMöchten Sie diesen Test "
                  "überspringen?\r\n\r\n");
        EXPECT_EQ(m.HasData(1), c.skipped1);
        EXPECT_EQ(m.HasData(3), c.skipped3);
        if (c.skipped3) {
            EXPECT_EQ(m.sectionLines(3), std::vector<std::string>{"\tSkipped"});
        }
        EXPECT_EQ(m.TakeLastPrompt(), "Testschritt <S3> wurde nicht ausgeführt!");
        EXPECT_EQ(m.TakeLastPrompt(), "") << "only once";
    }
}

TEST_F(SkipPrompt, APromptIsCutAt1023Bytes) {
    m.SetSectionName(0, std::string(2000, 'n'));
    m.Clear(0);
    answer({true});
    m.AskSkipMissing();
    EXPECT_EQ(m.TakeLastPrompt().size(), kMaxPromptText);
}

// The virtual clock holds the time, so the date in the report can be computed again and compared
// as a whole.
class Report : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testsupport::TempFolder("report");
        file = dir.path() + "/zorreport.txt";
    }
    std::string read() const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    testsupport::TempFolder dir{""};
    std::string file;
    // The clock has to be declared before the guard that refers to it: members are built in this
    // order and destroyed in reverse.
    p::VirtualClock clock;
    p::ScopedClock scoped{clock};
};

// Section 2 is filled first and still comes after section 0: the index sets the order, and
// sections without data are left out. AppendText leaves its line open, so "\tTerminal=" and "VEDA"
// become one line.
TEST_F(Report, HeaderDateAndSectionsInOrder) {
    DiagnosisManager m;
    m.SetSectionName(0, "System");
    m.SetSectionName(2, "Leser");
    m.AppendLine(2, "COM;COM1;1;1;x");
    m.AppendText(2, "\tTerminal=");
    m.AppendLine(2, "VEDA");
    m.AppendLine(0, "WindowsVersion=a\r\nwSuiteMask = b");
    m.Append(0, "\0\0", 2);  // empty lines leave nothing
    ASSERT_TRUE(m.WriteReport(file));
    const std::string date = testsupport::asctimeOf(clock.wallNow());
    // Each block opens and closes with a separator, so two of them meet between blocks. The date
    // brings its own newline, 24 + 1 = 25 characters, and "\r\n" follows it. Without a program
    // path the first block is a heading only.
    const std::string want = kSep + "// Programversion\r\n" + kSep + kSep + kSep +
                             "// Date/Time=" + date + "\r\n" + kSep + kSep + "// System\r\n" +
                             kSep + "WindowsVersion=a\r\nwSuiteMask = b\r\n" + kSep + kSep +
                             "// Leser\r\n" + kSep + "COM;COM1;1;1;x\r\n\tTerminal=VEDA\r\n" + kSep;
    EXPECT_EQ(read(), want);
    EXPECT_EQ(date.size(), 25u);
    EXPECT_EQ(date.back(), '\n');
}

// One zero byte is data but not a line, so the heading is written and the closing separator
// follows at once.
TEST_F(Report, ASectionOfEmptyLinesStillHasItsHeading) {
    DiagnosisManager m;
    m.SetSectionName(5, "Problembeschreibung");
    m.Append(5, "\0", 1);
    const std::string text = m.ReportText();
    EXPECT_NE(text.find(kSep + "// Problembeschreibung\r\n" + kSep + kSep), std::string::npos);
}

// The three separators are the end of the date block, the opening one, and the one that otherwise
// stands below the name.
TEST_F(Report, ASectionWithoutNameHasNoNameLine) {
    DiagnosisManager m;
    m.AppendLine(4, "k");
    EXPECT_NE(m.ReportText().find(kSep + kSep + kSep + "k\r\n" + kSep), std::string::npos);
}

TEST_F(Report, TheProgramPathWithItsVersionValues) {
    DiagnosisManager m;
    m.setProgramPath(ZV_VERSIONED_FILE);
    const std::string text = m.ReportText();
    const std::string head = kSep + "// Programversion\r\n" + kSep + ZV_VERSIONED_FILE "\r\n";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find("\tFileDescription=Module test library\r\n"), std::string::npos);
    EXPECT_NE(text.find("\tComments=\r\n"), std::string::npos) << "names without values too";
    m.setProgramPath("/no/such/program");
    EXPECT_EQ(m.ReportText().rfind(
                  kSep + "// Programversion\r\n" + kSep + "/no/such/program\r\n" + kSep + kSep, 0),
              0u)
        << "a file without version information gives the path line only";
}

TEST_F(Report, AFileThatCannotBeCreatedLeavesTheEarlierOne) {
    DiagnosisManager m;
    m.AppendLine(0, "new");
    // The temporary stream is closed at the end of this statement, so "earlier" is on disk before
    // the link is made.
    std::ofstream(file) << "earlier";
    const std::string link = dir.path() + "/link.txt";
    std::filesystem::create_symlink(file, link);
    EXPECT_FALSE(m.WriteReport(link)) << "never through a link";
    EXPECT_FALSE(m.WriteReport(dir.path() + "/no/folder/zorreport.txt"));
    EXPECT_EQ(read(), "earlier");
    // Refused writes leave the collected data in place: the same manager succeeds as soon as it
    // gets the plain path.
    EXPECT_TRUE(m.WriteReport(file));
    EXPECT_NE(read().find("new\r\n"), std::string::npos);
}

// The names run from index 0 to 11. Outside this range the call still returns 0: 12 gives "=", an
// empty name with an empty value, and -1 an empty text. A name without a value keeps its equals
// sign.
TEST(FileVersionValue, NamesAndValuesOfAVersionRecord) {
    struct Case {
        int index, mode;
        const char* want;
    } cases[] = {
        {2, kVersionNameValue, "FileDescription=Module test library"},
        {2, kVersionValueOnly, "Module test library"},
        {0, kVersionNameValue, "Comments="},
        {0, kVersionValueOnly, ""},
        {11, kVersionNameValue, "SpecialBuild="},
        {12, kVersionNameValue, "="},
        {-1, kVersionValueOnly, ""},
    };
    for (const Case& c : cases) {
        char out[260];
        EXPECT_EQ(GetFileVersionValue(ZV_VERSIONED_FILE, c.index, c.mode, out, sizeof out), 0);
        EXPECT_STREQ(out, c.want) << c.index << "/" << c.mode;
    }
    const std::string version = fileVersionValue(ZV_VERSIONED_FILE, 3, kVersionValueOnly);
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
}

// Eight bytes hold seven characters and the ending zero, so "FileDescription=" is cut to
// "FileDes". Filling the buffer with x first shows that a failing call empties it too.
TEST(FileVersionValue, OutputIsClearedAndCut) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(GetFileVersionValue(ZV_VERSIONED_FILE, 2, kVersionNameValue, out, sizeof out), 0);
    EXPECT_STREQ(out, "FileDes");
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(GetFileVersionValue("/etc/hostname", 2, kVersionNameValue, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(GetFileVersionValue("/no/such/file", 3, kVersionValueOnly, out, sizeof out), -1);
}

}  // namespace
