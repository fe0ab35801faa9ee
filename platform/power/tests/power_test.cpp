/*
 * Drives subscriptions through the inject functions and checks who hears what, in which order, and
 * when a subscription has truly ended. Handlers run on the injecting thread, so results can
 * usually be checked as soon as the inject call returns. Where a second thread delivers, resets or
 * receives, latches and joins fix the order.
 */
#include "zv/platform/power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include "zv/platform/threads.h"

using namespace zv::platform;

namespace {

// Declared before the subscriptions that refer to it, so it outlives them; get() returns a copy
// taken under the lock.
struct Recorder {
    std::mutex mutex;
    std::vector<std::uint32_t> events;
    void add(std::uint32_t e) {
        std::lock_guard g(mutex);
        events.push_back(e);
    }
    std::vector<std::uint32_t> get() {
        std::lock_guard g(mutex);
        return events;
    }
};

}  // namespace

TEST(Power, ADenyingSubscriberRefusesTheSuspensionForAll) {
    Recorder quiet, denier;
    auto a = subscribePower([&](std::uint32_t e, std::uintptr_t) {
        quiet.add(e);
        return false;
    });
    auto b = subscribePower([&](std::uint32_t e, std::uintptr_t) {
        denier.add(e);
        return e == PBT_APMQUERYSUSPEND;
    });
    EXPECT_TRUE(injectQuerySuspend());
    const std::vector<std::uint32_t> both{PBT_APMQUERYSUSPEND, PBT_APMQUERYSUSPENDFAILED};
    EXPECT_EQ(quiet.get(), both);
    EXPECT_EQ(denier.get(), both);

    // Only quiet is left: it now holds three events, while denier stays at two.
    b.reset();
    EXPECT_FALSE(injectQuerySuspend());
    EXPECT_EQ(quiet.get().back(), PBT_APMQUERYSUSPEND);  // no failure notice without a denial
    EXPECT_EQ(denier.get(), both);
}

// The way a terminal's power thread hears of power changes: the handler posts the broadcast to
// the thread's queue, and the thread re-initialises after the resume.
TEST(Power, SuspendAndResumeReachAThreadLoopInOrder) {
    // Written by the power thread alone and read after its join, so it needs no lock.
    std::vector<std::pair<std::uint32_t, std::uintptr_t>> seen;
    Thread powerThread([&] {
        for (;;) {
            auto m = getMessage(kInfinite);
            if (!m || m->message == WM_QUIT) return;
            if (m->message == WM_POWERBROADCAST) seen.emplace_back(m->wParam, m->lParam);
        }
    });
    const ThreadId id = powerThread.id();
    auto sub = subscribePower([id](std::uint32_t e, std::uintptr_t data) {
        postThreadMessage(id, WM_POWERBROADCAST, e, static_cast<std::intptr_t>(data));
        return false;
    });
    injectSuspend();
    injectResume();
    injectPowerEvent(PBT_APMOEMEVENT, 0x77);
    sub.reset();
    injectSuspend();  // no longer subscribed
    postThreadMessage(id, WM_QUIT);
    powerThread.join();
    const std::vector<std::pair<std::uint32_t, std::uintptr_t>> expected{
        {PBT_APMSUSPEND, 0},
        {PBT_APMRESUMEAUTOMATIC, 0},
        {PBT_APMRESUMESUSPEND, 0},
        {PBT_APMOEMEVENT, 0x77}};
    EXPECT_EQ(seen, expected);
}

TEST(Power, EndingASubscriptionWaitsForItsRunningHandler) {
    std::latch entered(1), release(1);
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    auto sub = subscribePower([&](std::uint32_t, std::uintptr_t) {
        if (calls++ == 0) {
            entered.count_down();
            release.wait();
            finished = true;
        }
        return false;
    });
    Thread injector([] { injectSuspend(); });
    // Without this wait the reset could come before the delivery, and the handler would never run.
    entered.wait();
    bool finishedWhenReset = false;
    Thread resetter([&] {
        sub.reset();
        // Sampled directly after reset() returns. reset() needs the lock that deliver() holds
        // during the call, so the handler must have finished, whether the release came before or
        // after the reset began.
        finishedWhenReset = finished;
    });
    release.count_down();
    resetter.join();
    injector.join();
    EXPECT_TRUE(finishedWhenReset);
    injectSuspend();
    EXPECT_EQ(calls.load(), 1);
}

TEST(Power, AHandlerMayEndItsOwnSubscription) {
    int calls = 0;
    // Declared apart from its assignment so that the handler can capture it.
    PowerSubscription sub;
    sub = subscribePower([&](std::uint32_t, std::uintptr_t) {
        ++calls;
        // Works inside the call because the slot's lock is recursive and the snapshot in deliver()
        // keeps the running handler alive.
        sub.reset();
        return true;
    });
    EXPECT_TRUE(injectQuerySuspend());  // its answer still counts
    EXPECT_FALSE(injectQuerySuspend());
    // The slot is already off the list when the failure notice goes out, so only the query was
    // counted.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(sub.active());
    EXPECT_FALSE(subscribePower(nullptr).active());
}
