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

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;

// One byte each way between the test and its child.
class Channel {
  public:
    Channel() {
        if (pipe(m_toChild) != 0 || pipe(m_toParent) != 0) throw std::runtime_error("pipe");
    }
    ~Channel() {
        for (int fd : {m_toChild[0], m_toChild[1], m_toParent[0], m_toParent[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    void sendToChild(char c) { put(m_toChild[1], c); }
    void sendToParent(char c) { put(m_toParent[1], c); }
    char fromChild() { return get(m_toParent[0]); }
    char fromParent() { return get(m_toChild[0]); }

  private:
    static void put(int fd, char c) {
        while (::write(fd, &c, 1) < 0 && errno == EINTR) {
        }
    }
    static char get(int fd) {
        char c = 0;
        ssize_t n;
        while ((n = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
        }
        return n == 1 ? c : '\0';  // '\0': the other side has gone
    }
    int m_toChild[2] = {-1, -1};
    int m_toParent[2] = {-1, -1};
};

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* kReader = "ZORVA VEDA Advanced 0";

TEST(ExclusiveOpenAcrossProcesses, SecondProcessIsRefusedUntilTheFirstCloses) {
    testing::isolateEnvironment();
    Channel channel;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        try {
            C_FakeReader reader(kReader);
            reader.Open();
            channel.sendToParent('o');
            if (channel.fromParent() != 'c') code = 2;
            reader.Close();
            channel.sendToParent('x');
            channel.fromParent();
        } catch (...) {
            code = 1;
            channel.sendToParent('e');
        }
        _exit(code);
    }
    ASSERT_EQ(channel.fromChild(), 'o');
    C_FakeReader reader(kReader);
    EXPECT_THROW(reader.Open(), C_OpenReaderException);
    channel.sendToChild('c');
    ASSERT_EQ(channel.fromChild(), 'x');
    EXPECT_EQ(reader.Open(), testing::hex("000000"));
    channel.sendToChild('q');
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
        channel.sendToParent('o');
        channel.fromParent();
        _exit(0);
    }
    ASSERT_EQ(channel.fromChild(), 'o');
    C_FakeReader reader(kReader);
    EXPECT_THROW(reader.Open(), C_OpenReaderException);
    channel.sendToChild('q');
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
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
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
        EXPECT_EQ(opened.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), kThreads - 1);
    }
}

}  // namespace
}  // namespace zv::bnkseal
