// Trace lines of several threads and processes share one file without mixing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "reader/TraceLog.h"
#include "reader/tests/TestSupport.h"

namespace zv::bnkseal {
namespace {

// Five writers, one child process and four threads, append 300 lines each to one file; a line that
// was torn, merged or lost breaks a check below or the final count of 1500.
TEST(TraceLogSharing, LinesOfThreadsAndProcessesStayWhole) {
    testing::isolateEnvironment();
    testing::TempDir tmp;
    testing::EnvGuard env;
    env.set("USERPROFILE", tmp.path());
    const C_TraceLog trace("shared.log", 3, "");
    constexpr int kLines = 300;
    const std::string payload(200, 'p');
    auto writer = [&](const std::string& who) {
        for (int i = 0; i < kLines; ++i) trace.logKT(who, payload + std::to_string(i));
    };

    // Forked before the threads start, because the child inherits only the calling thread and a
    // mutex held by another one would stay locked there.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        writer("child");
        // Leaves without running destructors or exit handlers, which belong to the parent.
        _exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(writer, "thread" + std::to_string(t));
    for (auto& t : threads) t.join();
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));

    std::istringstream lines(testing::readFile(trace.path()));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // In "[7, 8] : child : ppp0" the four characters of "] : " are skipped, so who becomes
        // "child".
        const std::size_t cls = line.find("] : ");
        ASSERT_NE(cls, std::string::npos) << line;
        const std::size_t text = line.find(" : ", cls + 4);
        ASSERT_NE(text, std::string::npos) << line;
        const std::string who = line.substr(cls + 4, text - cls - 4);
        EXPECT_TRUE(who == "child" || who.rfind("thread", 0) == 0) << line;
        EXPECT_EQ(line.compare(text + 3, payload.size(), payload), 0) << line;
        // A second bracket would be the prefix of another line written into this one.
        EXPECT_EQ(line.find('[', cls), std::string::npos) << line;
    }
    EXPECT_EQ(count, 5 * kLines);
}

}  // namespace
}  // namespace zv::bnkseal
