// The elevated relaunch as this system runs it: the runner of the batch the applet writes, the
// program it starts (for real, as a child at idle priority in the temporary folder), and the
// system's answers behind opening the settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "PanelEntry.h"
#include "PanelFrame.h"
#include "PanelRelaunch.h"
#include "test_files.h"
#include "zv/platform/process.h"
#include "zv/platform/winsys.h"

namespace fs = std::filesystem;
namespace p = zv::platform;
using namespace zv::panel;
using panel_test::fileText;
using panel_test::ScratchFolder;

namespace {

using Args = std::vector<std::string>;

// Puts an environment variable back as it was when the guard was made. The optional keeps an unset
// variable apart from one set to an empty text, so the former is unset again rather than left
// empty.
class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : m_name(name) {
        // The value is copied, because the pointer from getenv may no longer be valid once the
        // test changes the variable.
        if (const char* v = ::getenv(name)) m_old = v;
    }
    ~EnvGuard() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Of the batch's five lines, the echo and the two dir lines leave nothing in the plan, the host
// line becomes one command and the del line one deletion. Quotes are removed from the arguments,
// but the program keeps its backslash and .exe until batchProgramPath turns them into a path of
// this system.
TEST(Relaunch, TheAppletsBatchStartsTheElevatedHostAndDeletesItself) {
    const BatchPlan plan = planBatch(elevationBatchText("/opt/zorva/bin", "/tmp/x/elevatUS.bat"));
    ASSERT_EQ(plan.commands.size(), 1u);
    EXPECT_EQ(plan.commands[0], (Args{"/opt/zorva/bin\\runlegacycplelevated.exe",
                                      "shell32.dll,Control_RunDLL", "ChiptermPanel.cpl"}));
    EXPECT_EQ(plan.deletes, Args{"/tmp/x/elevatUS.bat"});
    EXPECT_EQ(batchProgramPath(plan.commands[0][0]), "/opt/zorva/bin/runlegacycplelevated");
}

TEST(Relaunch, BatchLinesTheRunnerKnows) {
    struct Case {
        const char* text;
        std::vector<Args> commands;
        Args deletes;
    };
    // Known words count only as whole words: "delete me" and "dirx" are commands, not a del or a
    // dir. Letter case doesn't matter for the known ones, blank lines are skipped, a lone LF also
    // ends a line, and the redirection to NUL never becomes an argument.
    const Case cases[] = {
        {"", {}, {}},
        {"@echo off\r\nDIR /w > nul\r\n\r\n   \r\n", {}, {}},
        {"prog a \"b c\"", {{"prog", "a", "b c"}}, {}},
        {"prog > NUL\nother", {{"prog"}, {"other"}}, {}},
        {"del \"a b\" > NUL\r\ndel c", {}, {"a b", "c"}},
        {"delete me", {{"delete", "me"}}, {}},
        {"dirx", {{"dirx"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const BatchPlan plan = planBatch(c.text);
        EXPECT_EQ(plan.commands, c.commands);
        EXPECT_EQ(plan.deletes, c.deletes);
    }
    EXPECT_EQ(batchProgramPath("C:\\Windows\\System32\\x.EXE"), "C:/Windows/System32/x");
    EXPECT_EQ(batchProgramPath("/usr/bin/tool"), "/usr/bin/tool");
}

TEST(Relaunch, TheRunnerStartsInTheFolderAndRemovesOnlyTheBatch) {
    ScratchFolder temp;
    const auto batch = writeElevationBatch(temp.path(), "/opt/host");
    ASSERT_TRUE(batch);
    std::vector<std::pair<Args, std::string>> started;
    EXPECT_TRUE(runElevationBatch(*batch, temp.path(), [&](const Args& argv, const std::string& f) {
        started.emplace_back(argv, f);
        return true;
    }));
    ASSERT_EQ(started.size(), 1u);
    // The starter receives the program with its path already converted, so it needs no knowledge
    // of the batch's spelling.
    EXPECT_EQ(started[0].first[0], "/opt/host/runlegacycplelevated");
    EXPECT_EQ(started[0].second, temp.path());
    EXPECT_FALSE(fs::exists(*batch));

    // A batch that names another file to delete leaves that file alone.
    const std::string other = temp.path() + "/keep.txt";
    std::ofstream(other) << "kept";
    const std::string own = temp.path() + "/own.bat";
    // Both files are named in del lines, but only the batch being run may disappear. The temporary
    // stream closes at the end of the statement, so the text is on disk before the runner reads
    // it.
    std::ofstream(own) << "del \"" << other << "\" > NUL\r\ndel \"" << own << "\" > NUL";
    ::chmod(own.c_str(), 0600);
    EXPECT_TRUE(
        runElevationBatch(own, temp.path(), [](const Args&, const std::string&) { return true; }));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(own));
}

TEST(Relaunch, ABatchThatCannotBeReadOrStartedFails) {
    ScratchFolder temp;
    // The starter that succeeds is used for the first three batches, so their failure must come
    // from reading and not from starting. The starter that fails is then used with a readable
    // batch.
    const auto never = [](const Args&, const std::string&) { return false; };
    const auto always = [](const Args&, const std::string&) { return true; };
    EXPECT_FALSE(runElevationBatch(temp.path() + "/missing.bat", temp.path(), always));

    const std::string target = temp.path() + "/target.bat";
    std::ofstream(target) << "prog";
    const std::string link = temp.path() + "/link.bat";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(runElevationBatch(link, temp.path(), always)) << "never through a link";

    const std::string big = temp.path() + "/big.bat";
    // One byte above the limit is enough to have the batch refused.
    std::ofstream(big) << std::string(kMaxBatchSize + 1, 'x');
    EXPECT_FALSE(runElevationBatch(big, temp.path(), always));

    EXPECT_FALSE(runElevationBatch(target, temp.path(), never));
}

TEST(Relaunch, TheProgramRunsAsAnIdleChildInTheTemporaryFolder) {
    ScratchFolder host;
    ScratchFolder temp;
    const std::string program = host.path() + "/runlegacycplelevated";
    const std::string out = temp.path() + "/ran.txt";
    // The script waits for this file before it looks at its own state, and gives up waiting after
    // 6000 rounds of 0.01 seconds, about a minute. Without it the script could report its
    // scheduling before the parent has finished setting up the child.
    const std::string go = temp.path() + "/go";
    // The program looks at itself only once it has been started whole.
    std::ofstream(program) << "#!/bin/sh\n"
                           << "i=0; while [ ! -e '" << go << "' ] && [ $i -lt 6000 ]; do "
                           << "sleep 0.01; i=$((i+1)); done\n"
                           << "echo \"$@\" > '" << out << "'\n"
                           << "pwd >> '" << out << "'\n"
                           << "cut -d' ' -f41 /proc/$$/stat >> '" << out << "'\n";
    ::chmod(program.c_str(), 0700);
    const auto batch = writeElevationBatch(temp.path(), host.path());
    ASSERT_TRUE(batch);
    // The process id is handed out through the starter so that the test can wait for the child.
    // The output may be read only after that wait, when the script has written all three lines.
    pid_t child = 0;
    EXPECT_TRUE(runElevationBatch(*batch, temp.path(), [&](const Args& argv, const std::string& f) {
        return startIdleProgram(argv, f, &child);
    }));
    ASSERT_GT(child, 0);
    std::ofstream(go) << "";
    EXPECT_EQ(p::waitProcess(child), 0);
    // The lines are the arguments, the working folder and field 41 of the process's stat entry,
    // its scheduling policy, where 5 is SCHED_IDLE on Linux.
    EXPECT_EQ(fileText(out), "shell32.dll,Control_RunDLL ChiptermPanel.cpl\n" +
                                 fs::canonical(temp.path()).string() + "\n5\n")
        << "scheduled as idle";
    // A program that does not exist must be reported by the start itself, not later by a child
    // that ends at once.
    EXPECT_FALSE(startIdleProgram({host.path() + "/missing"}, temp.path()));
}

TEST(Relaunch, TheSystemAnswersAsACurrentWindows) {
    int sheets = 0;
    const OpeningSeams seams = systemOpeningSeams([&] { return ++sheets, std::intptr_t{1}; });
    {
        // The version holds only for this block. The same seams then answer 10, so they ask for
        // the version at each call instead of keeping the first answer.
        p::ScopedVersion xp(p::OsVersionInfo{p::VER_PLATFORM_WIN32_NT, 5, 1, 2600});
        EXPECT_EQ(seams.majorVersion(), 5u);
    }
    EXPECT_EQ(seams.majorVersion(), 10u);
    {
        p::ScopedVersion unreadable(std::nullopt);
        EXPECT_EQ(seams.majorVersion(), std::nullopt);
    }
    EXPECT_EQ(seams.administrator(), ::geteuid() == 0);
    EXPECT_EQ(seams.hostProgramPath(), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(seams.showSheet(), 1);
    EXPECT_EQ(sheets, 1);
}

TEST(Relaunch, TheTemporaryFolderIsTempThenTmpdirThenTmp) {
    // The guards come before any change, so both variables are restored even if a check fails.
    EnvGuard tempGuard("TEMP");
    EnvGuard tmpdirGuard("TMPDIR");
    ScratchFolder a;
    ScratchFolder b;
    ::setenv("TEMP", (a.path() + "/./").c_str(), 1);
    ::setenv("TMPDIR", b.path().c_str(), 1);
    // Both variables are set at this point, so TEMP wins over TMPDIR. The "/./" added to its value
    // must be gone from the answer. Each unset below moves the choice one step on.
    EXPECT_EQ(temporaryFolder(), fs::canonical(a.path()).string()) << "in its full form";
    ::unsetenv("TEMP");
    EXPECT_EQ(temporaryFolder(), fs::canonical(b.path()).string());
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temporaryFolder(), fs::canonical("/tmp").string());
}

}  // namespace
