/*
 * Exercises events and the recursive mutex, checking both the wait result and the state each call
 * leaves behind. Single-threaded cases drive an event step by step; the threaded ones check what a
 * set or release does to a blocked waiter. Where a wait has to run out its time, a VirtualClock
 * installed through ScopedClock measures it, so 10000ms is virtual time. The threaded tests fix
 * their order with a latch, a condition variable or an event, not with sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <sstream>
#include <string>
#include <vector>

#include "zv/platform/clock.h"
#include "zv/platform/threads.h"

using namespace std::chrono_literals;
using namespace zv::platform;

namespace {

// One step on an event: s set, r reset, w wait (expecting the result that follows).
struct EventCase {
    const char* name;
    Event::Reset mode;
    bool initial;
    std::string steps;  // e.g. "s w0 wT": set, wait gives WAIT_OBJECT_0, wait gives WAIT_TIMEOUT
};

// In "s s w0 wT" the second set finds the event already set and adds nothing: the first wait takes
// the signal and the second runs out its 100ms.
const EventCase kEventCases[] = {
    {"AutoStartsSetAndOneWaitConsumes", Event::Reset::Auto, true, "w0 wT"},
    {"AutoStartsClear", Event::Reset::Auto, false, "wT"},
    {"AutoSetTwiceIsNotCounted", Event::Reset::Auto, false, "s s w0 wT"},
    {"AutoResetClears", Event::Reset::Auto, false, "s r wT"},
    {"ManualStaysSetForEveryWait", Event::Reset::Manual, false, "s w0 w0 w0"},
    {"ManualResetClears", Event::Reset::Manual, true, "w0 r wT s w0"},
};

}  // namespace

TEST(Event, SemanticsTable) {
    VirtualClock vc;
    ScopedClock use(vc);
    for (const auto& c : kEventCases) {
        SCOPED_TRACE(c.name);
        Event e(c.mode, c.initial);
        std::istringstream steps(c.steps);
        for (std::string step; steps >> step;) {
            if (step == "s") {
                e.set();
            } else if (step == "r") {
                e.reset();
            } else {
                // Every token other than s and r lands here as a wait, and only the exact text w0
                // expects success, so a new kind of step needs its own branch above.
                EXPECT_EQ(e.wait(100ms), step == "w0" ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << step;
            }
        }
    }
}

TEST(Event, WaitForAnyTakesTheLowestSetAndConsumesOnlyIt) {
    Event a(Event::Reset::Auto), b(Event::Reset::Auto, true), c(Event::Reset::Auto, true);
    Event* list[] = {&a, &b, &c};
    // Index 0 is clear and 1 and 2 are set, so the result is WAIT_OBJECT_0 + 1; c must survive for
    // the next call to find it.
    EXPECT_EQ(waitForEvents(list, false, 0ms), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(b.isSet());
    EXPECT_TRUE(c.isSet());
    EXPECT_EQ(waitForEvents(list, false, 0ms), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(waitForEvents(list, false, 0ms), WAIT_TIMEOUT);
}

TEST(Event, WaitForAllConsumesNothingUntilAllAreSet) {
    VirtualClock vc;
    ScopedClock use(vc);
    Event a(Event::Reset::Auto, true), m(Event::Reset::Manual, true), b(Event::Reset::Auto);
    Event* list[] = {&a, &m, &b};
    EXPECT_EQ(waitForEvents(list, true, 500ms), WAIT_TIMEOUT);
    EXPECT_EQ(vc.elapsed(), 500ms);
    EXPECT_TRUE(a.isSet());  // a partial match takes nothing
    b.set();
    // A completed wait for all reports WAIT_OBJECT_0, and only now are the auto-reset events
    // consumed.
    EXPECT_EQ(waitForEvents(list, true, 0ms), WAIT_OBJECT_0);
    EXPECT_FALSE(a.isSet());
    EXPECT_FALSE(b.isSet());
    EXPECT_TRUE(m.isSet());
}

TEST(Event, BadListsFail) {
    Event a(Event::Reset::Auto, true);
    std::vector<Event*> none;
    std::vector<Event*> twice{&a, &a};
    std::vector<Event*> withNull{&a, nullptr};
    std::vector<Event*> tooMany(kMaximumWaitObjects + 1, &a);
    for (auto* list : {&none, &twice, &withNull, &tooMany}) {
        // The event is set, so a wait that went ahead would succeed and consume it; the check
        // after the loop shows that rejected lists leave it alone.
        EXPECT_EQ(waitForEvents(*list, false, 0ms), WAIT_FAILED);
    }
    EXPECT_TRUE(a.isSet());
}

TEST(Event, AutoResetSetReleasesOneWaiterAtATime) {
    Event e(Event::Reset::Auto);
    std::atomic<int> released{0};
    std::mutex m;
    std::condition_variable cv;
    auto waiter = [&] {
        EXPECT_EQ(e.wait(kInfinite), WAIT_OBJECT_0);
        // Counting under m keeps the notification from falling between the main thread's test of
        // released and its sleep.
        std::lock_guard g(m);
        ++released;
        cv.notify_all();
    };
    Thread w1(waiter), w2(waiter);
    e.set();
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released >= 1; });
    }
    EXPECT_FALSE(e.isSet());  // the one release consumed the set
    EXPECT_EQ(released.load(), 1);
    // This set must follow the first release: two sets in a row could merge into one and leave a
    // waiter blocked for ever, hanging the joins.
    e.set();
    w1.join();
    w2.join();
    EXPECT_EQ(released.load(), 2);
}

TEST(Event, SetFromAnotherThreadEndsAMultipleWait) {
    Event a(Event::Reset::Manual), b(Event::Reset::Auto);
    Event* list[] = {&a, &b};
    // The set may come before or during the wait; either way index 1 is reported. Declared last,
    // the thread is destroyed, and so joined, before the events it uses.
    Thread setter([&] { b.set(); });
    EXPECT_EQ(waitForEvents(list, false, kInfinite), WAIT_OBJECT_0 + 1);
}

TEST(RecursiveMutex, OwnerReentersOthersTimeOutUntilFullyReleased) {
    VirtualClock vc;
    ScopedClock use(vc);
    RecursiveMutex mx;
    ASSERT_EQ(mx.wait(0ms), WAIT_OBJECT_0);
    // The owner now holds the mutex twice, so it takes two releases before another thread can have
    // it.
    ASSERT_EQ(mx.wait(0ms), WAIT_OBJECT_0);

    Event gotIt(Event::Reset::Manual);
    // Plain variables suffice here: they are written before count_down() and read only after
    // firstDone.wait() returns.
    std::uint32_t firstTry = 0;
    std::chrono::milliseconds tried{};
    std::latch firstDone(1);  // waits outside the clock, so only "other" moves virtual time
    Thread other([&] {
        EXPECT_FALSE(mx.release());  // not the owner
        const auto before = vc.elapsed();
        firstTry = mx.wait(10000ms);
        tried = vc.elapsed() - before;
        firstDone.count_down();
        EXPECT_EQ(mx.wait(kInfinite), WAIT_OBJECT_0);
        // Set while this thread still owns the mutex, so a set gotIt proves that ownership was
        // obtained.
        gotIt.set();
        EXPECT_TRUE(mx.release());
    });
    firstDone.wait();
    EXPECT_EQ(firstTry, WAIT_TIMEOUT);
    EXPECT_EQ(tried, 10000ms);
    EXPECT_TRUE(mx.release());
    EXPECT_FALSE(gotIt.isSet());  // still owned once
    EXPECT_TRUE(mx.release());
    EXPECT_EQ(gotIt.wait(kInfinite), WAIT_OBJECT_0);
    other.join();
    // Both of this thread's holds are gone by now, so a further release is refused.
    EXPECT_FALSE(mx.release());
}
