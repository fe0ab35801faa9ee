// Threads tracing at once, each opening and closing the log as the entry points do: every
// entry arrives whole and nothing touches a closed file.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "Settings.h"
#include "TraceLog.h"
#include "settings_fixture.h"

namespace {

using namespace zvtest;

class TraceLogRace : public SettingsEnv {};

TEST_F(TraceLogRace, ThreadsOpeningPrintingAndClosingLoseNoEntry) {
    const std::string log = m_dir + "/trace.log";
    RegistrySetLogfileName(log.c_str(), log.size() + 1);
    RegistrySetLogLevel(1);
    ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
    LogClose();

    constexpr int kThreads = 4, kEntries = 200;
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &written] {
            const std::uint8_t verify[] = {0x00, 0x20, 0x00, 0x81, 0x02, 0x12, 0x34};
            for (int i = 0; i < kEntries; ++i) {
                LogOpen();
                if (LogPrint(1, "race", "T%d entry %d\n", t, i) > 0) ++written;
                LogDump(2, "race", "", verify, sizeof verify,
                        TraceBytes::Command());  // above the level
                LogClose();
            }
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream lines(readFile(log));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_EQ(line.rfind("T", 0), 0u) << line;
    }
    EXPECT_EQ(count, kThreads * kEntries);
    EXPECT_EQ(written.load(), kThreads * kEntries);
}

}  // namespace
