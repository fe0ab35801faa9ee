// Sessions under threads and processes (run under ThreadSanitizer too): lookups racing opens,
// failed opens that drop sessions, closes and clear; two threads on one session; a process
// killed while it holds the global mutex.
#include <signal.h>

#include <atomic>
#include <vector>

#include "session/tests/SessionFixture.h"
#include "zv/testsupport/fork.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::resultText;
using testing::SessionTest;
namespace pf = zv::platform;

// Real time: the threads must wait for each other's locks, not time out on virtual time.
class SessionThreads : public SessionTest {
  protected:
    SessionThreads() : realTime(skipping) {}
    pf::SkippingClock skipping;
    pf::ScopedClock realTime;
};

TEST_F(SessionThreads, LookupsRaceOpensDropsAndCloses) {
    access.readers = {"ZORVA VEDA Advanced 00 00"};
    const int handle = openReader();
    ASSERT_EQ(initReader(handle), 1);
    // The second reader is the one a new session finds.
    access.readers = {"ZORVA VEDA Advanced 01 00"};
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<pf::Thread> threads;
    // Lookups and the unlocked reads of the exports.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                if (SessionPtr s = C_BnkSeal::getBnkSealByCtHandle(2)) {
                    found += s->isOpen() ? 1 : 0;
                    (void)C_BnkSeal::getSupportedPaddingCount(*s);
                }
                if (SessionPtr s = C_BnkSeal::getBnkSealByCardHandle(1)) {
                    (void)s->modLengthSKCHDS();
                }
                (void)C_BnkSeal::card_available(handle);
            }
        });
    }
    // A second reader opened and closed, and its failing reopen dropping the session.
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
            std::string name = "ZORVA VEDA Advanced 01 00";
            int h = 0;
            std::string api, version, vendor;
            ExclusiveOpen other;
            const bool held = i % 3 == 2;
            if (held) other.acquire(name);
            const C_BnkSealResult r = C_BnkSeal::open(name, h, api, version, vendor);
            EXPECT_EQ(r.code, held ? 1 : 0) << resultText(r);
            if (r.code == 0) EXPECT_EQ(C_BnkSeal::close(h).code, 0);
        }
        stop = true;
    });
    for (pf::Thread& t : threads) t.join();
    EXPECT_EQ(C_BnkSeal::getBnkSealByCtHandle(handle)->cardHandle(), 1);
    EXPECT_LE(g_sessionList().size(), 2u);
    // While the list let go of it, a call could still hold a session: clear leaves none.
    C_BnkSeal::clear();
    EXPECT_EQ(access.contextUsers, 0);
}

TEST_F(SessionThreads, TwoThreadsOnOneSessionTakeTurns) {
    const int handle = openReader();
    ASSERT_EQ(initReader(handle), 1);
    const SessionPtr s = C_BnkSeal::getBnkSealByCtHandle(handle);
    static_cast<C_FakeReader&>(s->reader()).typedPins = {"123456"};
    const auto card = cardFor(s->readerName());
    const C_Bytelist sha256 = {'2', '.', '1', '6', '.', '8', '4', '0', '.', '1', '.',
                               '1', '0', '1', '.', '3', '.', '4', '.', '2', '.', '1'};
    const std::string rsa = "1.2.840.113549.1.1.11";
    std::vector<pf::Thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                C_Bytelist out;
                if (t == 0) {
                    EXPECT_EQ(resultText(s->hash(sha256, C_Bytelist(300, 'h'), {}, {}, out)),
                              "0 / ''");
                    EXPECT_EQ(out.size(), 32u);
                } else {
                    EXPECT_EQ(resultText(s->digital_signature(C_Bytelist(rsa.begin(), rsa.end()),
                                                              C_Bytelist(32, 'q'), out)),
                              "0 / ''");
                    EXPECT_EQ(out.size(), 256u);
                    EXPECT_EQ(resultText(s->alive()), "0 / ''");
                }
            }
        });
    }
    // Meanwhile the application is started again: global lock, then the session's.
    threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(initReader(handle), 1) << resultText(last);
    });
    for (pf::Thread& t : threads) t.join();
    EXPECT_EQ(card->signatures(), 10u);
}

TEST_F(SessionTest, AProcessKilledHoldingTheGlobalMutexLeavesItUsable) {
    zv::testsupport::Channel channel;
    const pid_t child = zv::testsupport::forkChild([&] {
        pf::NamedMutex mutex(kApiMutexName);
        if (mutex.wait(std::chrono::milliseconds(0)) != pf::WAIT_OBJECT_0) return 1;
        channel.tellParent('L');
        channel.fromParent();  // killed while it waits here
        return 0;
    });
    ASSERT_EQ(channel.fromChild(), 'L');
    EXPECT_EQ(openReader(), -1) << "held by the child";
    EXPECT_EQ(resultText(last), "3 / '00 03 '");
    ::kill(child, SIGKILL);
    EXPECT_EQ(zv::testsupport::exitStatus(child), -1);
    // The wait that finds the owner gone holds the lock, and gives it back.
    EXPECT_EQ(openReader(), 1) << resultText(last);
    EXPECT_EQ(C_BnkSeal::getinfo(nullptr).substr(0, 19), "APISPECVERSION=2.0\r");
    EXPECT_EQ(C_BnkSeal::close(1).code, 0);
}

}  // namespace
}  // namespace zv::bnkseal
