/*
 * Checks the clocks mostly through currentClock(), as their users would. The virtual clock tests
 * install one with ScopedClock and compare exact virtual times, with real time serving just as a
 * generous upper bound. Where a second thread takes part, a mutex and a flag fix the order of
 * events. The skipping clock is called directly, and its times are checked as lower bounds because
 * real time runs on underneath.
 */
#include "zv/platform/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using zv::platform::currentClock;
using zv::platform::ScopedClock;
using zv::platform::VirtualClock;

TEST(VirtualClock, SleepMovesTimeAndRunsDueActionsInOrder) {
    VirtualClock vc;
    ScopedClock use(vc);
    std::vector<int> order;
    // Added out of order on purpose: the due time decides the order, not the position in the list.
    vc.at(300ms, [&] { order.push_back(3); });
    vc.at(100ms, [&] { order.push_back(1); });
    vc.at(200ms, [&] {
        order.push_back(2);
        EXPECT_EQ(vc.elapsed(), 200ms);
    });
    const auto start = currentClock().now();
    const auto wallStart = currentClock().wallNow();
    // Passes the actions at 100 and 200 ms and leaves the one at 300 ms pending.
    currentClock().sleepFor(250ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(currentClock().now() - start, 250ms);
    EXPECT_EQ(currentClock().wallNow() - wallStart, 250ms);
    // Lands exactly on 300 ms, which shows that an action due at the target is included.
    currentClock().sleepFor(50ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(VirtualClock, LongTimeOutPassesWithoutRealWaiting) {
    VirtualClock vc;
    ScopedClock use(vc);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    const auto realStart = std::chrono::steady_clock::now();
    // The predicate never holds, so the wait goes through all its steps: 255 s in steps of 50 ms
    // makes 5100.
    EXPECT_FALSE(currentClock().waitFor(lock, cv, 255s, [] { return false; }));
    EXPECT_EQ(vc.elapsed(), 255s);
    // Far above what the steps need, so a loaded machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 30s);
}

TEST(VirtualClock, NotificationFromAnotherThreadEndsWait) {
    VirtualClock vc;
    ScopedClock use(vc);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    // The action runs while the waiter moves time, as a card insertion would during a wait.
    std::thread signaller;
    // This runs on the waiting thread, inside its own wait. The new thread can get m because the
    // wait releases it both while time moves and during each real slice.
    vc.at(1500ms, [&] {
        signaller = std::thread([&] {
            std::lock_guard g(m);
            ready = true;
            cv.notify_all();
        });
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(currentClock().waitFor(lock, cv, 100s, [&] { return ready; }));
    // Only a range can be checked: virtual time may take more steps before the new thread is
    // scheduled and sets the flag.
    EXPECT_LT(vc.elapsed(), 100s);
    EXPECT_GE(vc.elapsed(), 1500ms);
    // Had the wait timed out, the signaller could still need m, and joining it with the lock held
    // would hang.
    lock.unlock();
    signaller.join();
}

TEST(VirtualClock, ALongerRealSliceLetsASlowThreadAnswerBeforeVirtualTimeMoves) {
    VirtualClock vc;
    // An upper limit and not a fixed delay: the notification ends the slice early.
    vc.setRealSlice(60s);
    ScopedClock use(vc);
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false, ready = false;
    std::thread waiter([&] {
        std::unique_lock lock(m);
        waiting = true;
        cv.notify_all();
        EXPECT_TRUE(currentClock().waitFor(lock, cv, 100ms, [&] { return ready; }));
    });
    {
        std::unique_lock lock(m);
        // waiting is set under m, and the waiter gives m up only inside its wait. Holding m and
        // seeing the flag therefore proves that it has got there.
        cv.wait(lock, [&] { return waiting; });
        // The waiter is inside its first slice: no virtual time has passed for it yet.
        EXPECT_EQ(vc.elapsed(), 0ms);
        ready = true;
        cv.notify_all();
    }
    waiter.join();
    // Still zero, so the answer came within the first slice and no step of virtual time was taken.
    EXPECT_EQ(vc.elapsed(), 0ms);
}

TEST(SystemClock, WaitReturnsPredicateOnTimeOut) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // No guard is active here, so this is the system clock and the 5 ms really pass. The second
    // wait finds its predicate true and returns at once.
    EXPECT_FALSE(currentClock().waitFor(lock, cv, 5ms, [] { return false; }));
    EXPECT_TRUE(currentClock().waitFor(lock, cv, 5ms, [] { return true; }));
}
TEST(SkippingClock, SleepsMoveTheClockAtOnceWaitsStayReal) {
    zv::platform::SkippingClock clock;
    const auto realStart = std::chrono::steady_clock::now();
    const auto start = clock.now();
    clock.sleepFor(std::chrono::hours(1));
    // A lower bound, because real time passes as well; skipped() counts just the sleeps and can be
    // compared exactly.
    EXPECT_GE(clock.now() - start, std::chrono::hours(1));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::minutes(1));
    EXPECT_EQ(clock.skipped(), std::chrono::hours(1));

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        // A real sleep, so the wait below has to last in real time until the flag is set; its 30 s
        // are only a limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(clock.waitFor(lock, cv, std::chrono::seconds(30), [&] { return done; }));
    lock.unlock();
    t.join();
    const auto wallBefore = clock.wallNow();
    clock.sleepFor(std::chrono::seconds(5));
    EXPECT_GE(clock.wallNow() - wallBefore, std::chrono::seconds(5));
}
