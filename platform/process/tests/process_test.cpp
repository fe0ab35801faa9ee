/*
 * Runs table checks on command-line splitting and joining, then starts real child processes and
 * checks how they end. The process tests share a fixture that gives each test a fresh temporary
 * folder and removes it afterwards. They judge a run by its exit code, by the error number stored
 * on failure, and by what the child leaves behind, such as a file or captured output. They need
 * ordinary system tools like true, touch and head to be present.
 */
#include "zv/platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zv/platform/winerror.h"

namespace p = zv::platform;
using Args = std::vector<std::string>;

// Backslashes count only in front of a quote. In a\\"b c" two of them give one backslash and the
// quote opens a quoted stretch, so the result is a\b c; with three, the odd one makes the quote
// literal. In a\b\\c no quote follows, and each backslash stays.
TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        const char* line;
        Args args;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"prog", {"prog"}},
        {"  prog  a   b ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
        // The program name keeps its backslashes before a quote.
        {"\"a\\\\\" b", {"a\\\\", "b"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},
        {"p \"\"", {"p", ""}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"unterminated", {"p", "unterminated"}},
        {"p\ta\tb", {"p", "a", "b"}},
        {"p ; rm -rf / | x", {"p", ";", "rm", "-rf", "/", "|", "x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(p::splitCommandLine(c.line), c.args) << c.line;
}

// The lists hold what a careless join would lose: an empty argument, inner quotes, and backslashes
// at the end, which could otherwise escape a closing quote.
TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
    const std::vector<Args> lists = {
        {"prog"},
        {"/opt/my prog", "a b", "", "q\"uote", "trail\\", "tr ail\\", "\\\\\"", "$(x);|&"},
        {"p", "C:\\tmp\\x", "\"quoted\""},
    };
    for (const Args& args : lists) EXPECT_EQ(p::splitCommandLine(p::joinCommandLine(args)), args);
}

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvprocess-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir;
};

TEST_F(ProcessTest, ReportsTheExitCode) {
    EXPECT_EQ(p::runProcess({"true"}, {}), 0);
    EXPECT_EQ(p::runProcess({"false"}, {}), 1);
}

TEST_F(ProcessTest, AMissingProgramIsNotFound) {
    std::uint32_t e = 0;
    EXPECT_FALSE(p::runProcess({m_dir + "/nothing-here"}, {}, &e));
    EXPECT_EQ(e, p::ERROR_FILE_NOT_FOUND);
    // With no program named at all, the error is a bad parameter, distinct from a file that was
    // looked for and not found.
    EXPECT_FALSE(p::runProcess({}, {}, &e));
    EXPECT_EQ(e, p::ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, ArgumentsReachTheProgramLiterallyInItsWorkingFolder) {
    p::StartOptions options;
    options.workingDir = m_dir;
    // No shell: the text is one file name, nothing of it runs.
    EXPECT_EQ(p::runProcess({"touch", "a;b $(id) `x` | c"}, options), 0);
    struct stat st {};
    EXPECT_EQ(stat((m_dir + "/a;b $(id) `x` | c").c_str(), &st), 0);
}

TEST_F(ProcessTest, PathSearchCanBeTurnedOff) {
    p::StartOptions options;
    options.searchPath = false;
    std::uint32_t e = 0;
    // The same bare name starts in the other tests, so the failure here comes from the option
    // alone.
    EXPECT_FALSE(p::runProcess({"true"}, options, &e));
    EXPECT_EQ(e, p::ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessTest, AnIdleChildStillRuns) {
    p::StartOptions options;
    options.idlePriority = true;
    EXPECT_EQ(p::runProcess({"true"}, options), 0);
}

TEST_F(ProcessTest, AnIdleChildIsScheduledAsIdle) {
    // The child looks at itself only once the parent has started it whole.
    const std::string go = m_dir + "/go";
    const std::string out = m_dir + "/policy";
    // The loop gives up after 6000 sleeps of 0.01 seconds, about a minute, so the child ends even
    // if the parent never creates the file. Fields 19 and 41 of the stat line are the nice value
    // and the scheduling policy; $$ stays the shell's own id although cut reads the file.
    const std::string script = "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 6000 ]; do " +
                               "sleep 0.01; i=$((i+1)); done; cut -d' ' -f19,41 /proc/$$/stat > '" +
                               out + "'";
    p::StartOptions options;
    options.idlePriority = true;
    pid_t pid = -1;
    ASSERT_EQ(p::startProcess({"/bin/sh", "-c", script}, options, &pid), p::ERROR_SUCCESS);
    std::ofstream(go) << "";
    EXPECT_EQ(p::waitProcess(pid), 0);
    std::ifstream in(out);
    std::string nice, policy;
    in >> nice >> policy;
    EXPECT_EQ(nice, "19");
    EXPECT_EQ(policy, "5") << "SCHED_IDLE";
}

TEST_F(ProcessTest, CollectsTheOutputUpToItsBound) {
    std::string out;
    EXPECT_EQ(p::runProcessOutput({"echo", "hello", "world"}, {}, &out), 0);
    EXPECT_EQ(out, "hello world\n");
    out.clear();
    // A child writing far more than is kept still ends.
    EXPECT_EQ(p::runProcessOutput({"head", "-c", "1000000", "/dev/zero"}, {}, &out, nullptr, 10),
              0);
    // Only 10 of the 1000000 bytes are kept, yet head exited with 0, so its writes were still
    // accepted past the bound.
    EXPECT_EQ(out.size(), 10u);
}
