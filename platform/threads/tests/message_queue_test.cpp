#include <gtest/gtest.h>

#include <latch>
#include <vector>

#include "zv/platform/clock.h"
#include "zv/platform/threads.h"

using namespace std::chrono_literals;
using namespace zv::platform;

namespace {
constexpr std::uint32_t kStop = 1258;
constexpr std::uint32_t kWork = WM_USER + 1;
}  // namespace

// The pattern of a terminal's power thread: a loop on its own queue that another thread ends
// with a private message.
TEST(MessageQueue, PostedMessagesArriveInOrderAndTimeOutsRunOnTheClock) {
    VirtualClock vc;
    ScopedClock use(vc);
    std::latch timedOut(1);  // waits outside the clock, so only the worker moves virtual time
    std::vector<ThreadMessage> got;
    std::chrono::milliseconds waited{};

    Thread worker([&] {
        for (;;) {
            const auto before = vc.elapsed();
            auto m = getMessage(3000ms);
            if (!m) {
                if (waited == 0ms) {
                    waited = vc.elapsed() - before;
                    timedOut.count_down();
                }
                continue;
            }
            got.push_back(*m);
            if (m->message == kStop) return;
        }
    });
    // Posted before the worker may have started: the queue exists from construction.
    ASSERT_TRUE(postThreadMessage(worker.id(), kWork, 1, -1));
    ASSERT_TRUE(postThreadMessage(worker.id(), kWork, 2, -2));
    timedOut.wait();
    ASSERT_TRUE(postThreadMessage(worker.id(), kStop));
    ASSERT_TRUE(worker.joinFor(3000ms));

    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, kWork);
    EXPECT_EQ(got[0].wParam, 1u);
    EXPECT_EQ(got[0].lParam, -1);
    EXPECT_EQ(got[1].wParam, 2u);
    EXPECT_EQ(got[2].message, kStop);
    EXPECT_EQ(waited, 3000ms);
}

TEST(MessageQueue, PostFailsForThreadsWithoutAQueue) {
    ThreadId ended;
    {
        Thread t([] {});
        ended = t.id();
    }
    EXPECT_FALSE(postThreadMessage(ended, kWork));
    EXPECT_FALSE(postThreadMessage(0, kWork));

    // A thread we did not start has a queue once it asks for one.
    std::atomic<ThreadId> foreignId{0};
    Event posted(Event::Reset::Manual);
    std::optional<ThreadMessage> got;
    std::thread foreign([&] {
        foreignId = currentThreadId();
        EXPECT_FALSE(postThreadMessage(foreignId, kWork));
        createMessageQueue();
        EXPECT_TRUE(postThreadMessage(foreignId, kWork, 7));
        got = getMessage(0ms);
    });
    foreign.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->wParam, 7u);
    EXPECT_FALSE(postThreadMessage(foreignId, kWork));  // its queue went with it
}

TEST(MessageQueue, PeekLeavesOrRemovesAndAFullQueueRefuses) {
    std::thread t([] {
        createMessageQueue();
        const ThreadId self = currentThreadId();
        EXPECT_FALSE(peekMessage());
        for (std::size_t i = 0; i < kMessageQueueLimit; ++i) {
            ASSERT_TRUE(postThreadMessage(self, kWork, i));
        }
        EXPECT_FALSE(postThreadMessage(self, kWork, 99999));
        auto first = peekMessage(false);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->wParam, 0u);
        EXPECT_EQ(peekMessage(true)->wParam, 0u);
        EXPECT_EQ(peekMessage(true)->wParam, 1u);
        EXPECT_TRUE(postThreadMessage(self, kWork));
    });
    t.join();
}
