// The exclusive open between real processes and between threads racing for one reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "reader/tests/FakeReader.h"
#include "reader/tests/TestSupport.h"
#include "zv/testsupport/fork.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;

using zv::testsupport::Channel;
constexpr auto waitChild = zv::testsupport::exitStatus;

// The one reader name shared by all objects in these tests; the exclusion is by this name.
constexpr const char* kReader = "ZORVA VEDA Advanced 0";

TEST(ExclusiveOpenAcrossProcesses, SecondProcessIsRefusedUntilTheFirstCloses) {
    testing::isolateEnvironment();
    // Carries one letter at a time: 'o' opened, 'c' close now, 'x' closed, 'q' may exit, 'e'
    // failed. Each side waits for the other's letter, so the order does not depend on timing.
    Channel channel;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        try {
            C_FakeReader reader(kReader);
            reader.Open();
            channel.tellParent('o');
            if (channel.fromParent() != 'c') code = 2;
            reader.Close();
            channel.tellParent('x');
            // The child stays alive after its Close until the parent is done, so the parent's open
            // succeeds through the Close and not through the end of the process.
            channel.fromParent();
        } catch (...) {
            code = 1;
            // Without this letter the parent would wait for the 'o'; with it the parent's
            // assertion fails at once.
            channel.tellParent('e');
        }
        // Leaves without running the exit handlers and static destructors the child inherited from
        // the test program.
        _exit(code);
    }
    ASSERT_EQ(channel.fromChild(), 'o');
    C_FakeReader reader(kReader);
    EXPECT_THROW(reader.Open(), C_OpenReaderException);
    channel.tellChild('c');
    ASSERT_EQ(channel.fromChild(), 'x');
    // The same object that was refused opens now, so a failed Open must leave it usable.
    EXPECT_EQ(reader.Open(), testing::hex("000000"));
    channel.tellChild('q');
    EXPECT_EQ(waitChild(pid), 0);
}

TEST(ExclusiveOpenAcrossProcesses, TheMarkEndsWithTheProcessThatHeldIt) {
    testing::isolateEnvironment();
    Channel channel;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Dies holding the reader: no Close, no destructor.
        static C_FakeReader* reader = new C_FakeReader(kReader);
        reader->Open();
        channel.tellParent('o');
        channel.fromParent();
        _exit(0);
    }
    ASSERT_EQ(channel.fromChild(), 'o');
    C_FakeReader reader(kReader);
    EXPECT_THROW(reader.Open(), C_OpenReaderException);
    channel.tellChild('q');
    // The child is waited for before the next Open, because the mark is gone for certain only once
    // the process has ended.
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(reader.Open(), testing::hex("000000"));
}

TEST(ExclusiveOpenInOneProcess, ExactlyOneOfRacingObjectsWins) {
    testing::isolateEnvironment();
    constexpr int kThreads = 6;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<C_FakeReader>> readers;
        for (int i = 0; i < kThreads; ++i)
            readers.push_back(std::make_unique<C_FakeReader>(kReader));
        std::atomic<int> opened{0}, refused{0};
        // Holds the threads back until the last of them has started, so that the opens really
        // collide.
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value, since the loop goes on changing it while the threads
            // run.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    readers[i]->Open();
                    ++opened;
                } catch (const C_OpenReaderException&) {
                    ++refused;
                }
            });
        }
        for (auto& t : threads) t.join();
        // The winner keeps its reader open until the round ends, so late threads are refused too.
        // Nobody calls Close: destroying the objects must release the reader, or the next round
        // would have no winner.
        EXPECT_EQ(opened.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), kThreads - 1);
    }
}

}  // namespace
}  // namespace zv::bnkseal
