/*
 * Checks Thread's lifetime rules: a timed join that gives up keeps the thread, while destruction
 * and move assignment wait for the body. It also checks that an id is the same seen from inside
 * and outside the thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "zv/platform/clock.h"
#include "zv/platform/threads.h"

using namespace std::chrono_literals;
using namespace zv::platform;

TEST(Thread, TimedJoinGivesUpOnARunningThreadAndSaysSo) {
    VirtualClock vc;
    ScopedClock use(vc);
    // The latch holds the body outside the virtual clock, so the first joinFor() can only time
    // out.
    std::latch release(1);
    Thread t([&] { release.wait(); });
    EXPECT_FALSE(t.joinFor(3000ms));
    EXPECT_EQ(vc.elapsed(), 3000ms);
    EXPECT_TRUE(t.joinable());  // still owned
    EXPECT_FALSE(t.finished());
    release.count_down();
    // Virtual time runs on while a loaded machine has not yet scheduled the body: let it end.
    while (!t.finished()) std::this_thread::yield();
    EXPECT_TRUE(t.joinFor(3000ms));
    EXPECT_FALSE(t.joinable());
}

TEST(Thread, TimedJoinOfAFinishedThreadJoinsAtOnce) {
    VirtualClock vc;
    ScopedClock use(vc);
    std::atomic<bool> ran{false};
    Thread t([&] { ran = true; });
    EXPECT_TRUE(t.joinFor(3000ms));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(t.finished());
    EXPECT_LT(vc.elapsed(), 3000ms);
}

TEST(Thread, DestructorAndMoveAssignmentJoin) {
    std::atomic<int> done{0};
    {
        Thread a([&] { done += 1; });
        Thread b([&] { done += 10; });
        a = std::move(b);  // joins the first body before taking over the second
        // The second body may already have run, so done is 1 or 11, both giving 1; without the
        // join it could be 0 or 10.
        EXPECT_EQ(done.load() % 10, 1);
    }
    EXPECT_EQ(done.load(), 11);
}

TEST(Thread, IdsAreUniqueAndKnownToTheThreadItself) {
    std::atomic<ThreadId> seen{0};
    Thread t([&] { seen = currentThreadId(); });
    // Read before join(), though the id exists from construction, whether or not the body has
    // started.
    const ThreadId id = t.id();
    t.join();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(seen.load(), id);
    EXPECT_NE(currentThreadId(), id);
}
