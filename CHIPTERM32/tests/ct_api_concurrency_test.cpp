// The entry points called from several threads at once.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ct_fakes.h"
#include "zv/platform/power.h"

namespace cttest {
namespace {

const char* kComPort = "COM;COM1;1;0;x";

// Echoes the command behind a status word, so that each caller can see its own answer.
Bytes Echo(const Sent& s) {
    Bytes b = s.command;
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
}

TEST_F(CtApiTest, ThreadsOnDifferentTerminals) {
    SetPort(1, kComPort);
    World().answer = Echo;
    constexpr int kThreads = 8;
    for (int t = 1; t <= kThreads; ++t) ASSERT_EQ(CT_init(static_cast<unsigned short>(t), 1), 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                const Bytes command{0x00, 0xB2, static_cast<uint8_t>(t), static_cast<uint8_t>(i),
                                    0x00};
                const Answer a = Data(static_cast<unsigned short>(t), 0, 2, command);
                Bytes expected = command;
                expected.push_back(0x90);
                expected.push_back(0x00);
                if (a.result != 0 || a.bytes != expected || a.dad != 2 || a.sad != 0) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ResetAttempts().size(), static_cast<std::size_t>(kThreads))
        << "each terminal was reset once, on its first command";
}

TEST_F(CtApiTest, FirstUseResetHappensOnceWithConcurrentCallers) {
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([] { Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}); });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ResetAttempts().size(), 1u);
}

// Threads sharing one terminal, each with commands that change its state: the selected
// terminal file, the interface settings of SET INTERFACE and RESET CT, the FREEZE selection.
// Under ThreadSanitizer any of it touched outside the terminal's mutex is reported.
TEST_F(CtApiTest, MixedCommandsOnOneTerminal) {
    SetPort(1, kComPort);
    ASSERT_EQ(CT_init(1, 1), 0);
    const Bytes commands[] = {
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0x10},  // SELECT FF10 (terminal-held)
        {0x00, 0xB0, 0x00, 0x00, 0x00},              // READ BINARY of it
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0xFF, 0x11},  // SELECT FF11
        {0x80, 0x60, 0x00, 0x00, 0x05, 0x11, 0x01, 0x02, 0x12, 0x02},  // SET INTERFACE
        {0x80, 0x60, 0x00, 0x00, 0x03, 0x13, 0x01, 0x01},              // interface flag
        {0x20, 0x11, 0x00, 0x00},                                      // RESET CT
        {0x80, 0x70, 0x00, 0x00, 0x03, 0x30, 0x01, 0x01},              // FREEZE
        {0x20, 0x13, 0x00, 0x46, 0x00},                                // to the reader
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const Bytes& c = commands[(t + i) % std::size(commands)];
                const uint8_t dad = i % 3 == 0 && c[0] == 0x00 && c[1] == 0xB0 ? 0 : 1;
                if (Data(1, dad, 2, c).result != 0) ++failed;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(CT_close(1), 0);
}

TEST_F(CtApiTest, CloseRacesData) {
    SetPort(1, kComPort);
    World().answer = Echo;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(CT_init(1, 1), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                while (!stop) {
                    const Answer a = Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00});
                    const bool ok = a.result == 0 && a.bytes.size() == 7;
                    const bool closed = a.result == -1 && a.bytes.empty();
                    if (!ok && !closed) ++bad;
                    if (closed) return;
                }
            });
        }
        EXPECT_EQ(CT_close(1), 0);
        stop = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}).result, -1);
    }
    EXPECT_EQ(World().closeCount, 20);
}

TEST_F(CtApiTest, InitAndCloseRaceOnTheSameTerminal) {
    SetPort(1, kComPort);
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (CT_init(5, 1) == 0) ++opened;
                if (CT_close(5) == 0) ++closed;
            }
        });
    }
    for (auto& th : threads) th.join();
    CT_close(5);
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(opened.load(), closed.load()) << "every open was closed exactly once";
    EXPECT_EQ(World().openCount, World().closeCount);
}

// CT_close ends a running WAIT FOR FREEZE before it closes the port.
TEST_F(CtApiTest, CloseEndsWaitForFreeze) {
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock useClock(clock);
    struct Case {
        bool dsrSilent;
        int result;
        Bytes answer;
    };
    const Case cases[] = {
        {false, -128, {}},        // the port's DSR wait ends as for a closed port
        {true, 0, {0x90, 0x00}},  // the freeze polling ends with 90 00
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        World().dsrSilent = c.dsrSilent;
        // The probe never sees the event.
        World().answer = [](const Sent&) { return Bytes{0x21, 0x01, 0x01, 0x90, 0x00}; };
        SetPort(1, kComPort);
        ASSERT_EQ(CT_init(1, 1), 0);
        ASSERT_EQ(Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}).result, 0);
        const std::size_t sentBefore = SentCommands().size();
        Answer waited{};
        std::thread waiter([&] { waited = Data(1, 1, 2, {0x80, 0x71, 0x00, 0x00}); });
        {
            // Until the wait has begun: the DSR wait entered, or the first probe sent.
            std::unique_lock lock(World().mutex);
            World().changed.wait(lock, [&] {
                return World().waitDsrEntered > 0 || World().sent.size() >= sentBefore + 4;
            });
        }
        EXPECT_EQ(CT_close(1), 0);
        waiter.join();
        EXPECT_EQ(waited.result, c.result) << "silent " << c.dsrSilent;
        EXPECT_EQ(waited.bytes, c.answer);
        EXPECT_EQ(World().closeCount, 1);
    }
}

// A program that ends without closing its terminals still ends: the power threads are stopped
// before the services they use are gone.
TEST_F(CtApiTest, ProcessEndsWithTerminalsOpen) {
    SetPort(1, kComPort);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool ok = CT_init(1, 1) == 0 && CT_init(2, 1) == 0 &&
                        Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}).result == 0;
        std::exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child did not end normally";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The power thread takes power events while the terminal is open.
TEST_F(CtApiTest, PowerEvents) {
    struct Case {
        uint32_t deny;
        uint32_t noReinit;
        bool denied;
        std::size_t resetsAfterResume;
    };
    const Case cases[] = {{0, 0, false, 2}, {1, 0, true, 2}, {1, 1, true, 1}};
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        SetPort(1, kComPort);
        SetOption(OptionDenyStandbyOrHibernationRequest, c.deny);
        SetOption(OptionResetAfterStandbyOrHibernation, c.noReinit);
        SetLogLevel(6);
        ASSERT_EQ(CT_init(1, 1), 0);
        ASSERT_EQ(Data(1, 0, 2, {0x00, 0xB0, 0x00, 0x00, 0x00}).result, 0);
        EXPECT_EQ(zv::platform::injectQuerySuspend(), c.denied);
        zv::platform::injectSuspend();
        zv::platform::injectResume();
        // CT_close ends the power thread after the messages before it were handled.
        ASSERT_EQ(CT_close(1), 0);
        EXPECT_EQ(ResetAttempts().size(), c.resetsAfterResume);
        const std::string log = LogText();
        EXPECT_NE(log.find("WM_POWERBROADCAST: Operation resuming after suspension."),
                  std::string::npos);
        EXPECT_NE(log.find("Exit Power Thread"), std::string::npos);
    }
    EXPECT_FALSE(zv::platform::injectQuerySuspend()) << "no power thread is left subscribed";
}

}  // namespace
}  // namespace cttest
