/*
 * Keeps one process-wide clock pointer and implements the three clocks it can lead to. The system
 * clock passes straight through to real time, and the skipping clock adds a running total of
 * skipped milliseconds to it. The virtual clock has its own elapsed time and a list of pending
 * actions; its sleeps and waits both go through advance(), so an action runs on whichever thread
 * moves time past it. A mutex guards that state and is released while an action runs.
 */
#include "zv/platform/clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace zv::platform {
namespace {

// Never destroyed: what runs at exit (a library's clean-up and its trace lines, in whatever order
// the statics of a process go) still reads the time.
union ImmortalSystemClock {
    constexpr ImmortalSystemClock() : clock() {}
    // A union does not destroy its members by itself, so this empty destructor leaves the clock
    // usable until the process ends.
    ~ImmortalSystemClock() {}
    SystemClock clock;
};
// constinit guarantees that the clock is ready before any static with a run-time initialiser asks
// for the time.
constinit ImmortalSystemClock g_system;
std::atomic<Clock*> g_clock{&g_system.clock};

// Real time a virtual wait lets other threads run between two steps of virtual time.
constexpr auto kVirtualStep = std::chrono::milliseconds(50);
// The default real wait per step. A virtual wait of 255 s takes 255000 / 50 = 5100 steps, so it
// costs about a quarter of a second at the least.
constexpr auto kRealSlice = std::chrono::microseconds(50);

}  // namespace

Clock& currentClock() { return *g_clock.load(std::memory_order_acquire); }

// The pointer is not owned: c has to outlive its time as the process clock.
void setClock(Clock* c) { g_clock.store(c ? c : &g_system.clock, std::memory_order_release); }

Clock::Monotonic SystemClock::now() const { return std::chrono::steady_clock::now(); }

Clock::Wall SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

void SystemClock::sleepFor(std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

bool SystemClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
    return cv.wait_for(lock, timeout, pred);
}

Clock::Monotonic SkippingClock::now() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_skippedMs.load());
}

Clock::Wall SkippingClock::wallNow() const {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(m_skippedMs.load());
}

void SkippingClock::sleepFor(std::chrono::milliseconds d) {
    // The total is shared, so two threads that each sleep 1 s move this clock by 2 s. Zero and
    // negative sleeps add nothing, so time is not turned back.
    if (d.count() > 0) m_skippedMs += d.count();
    std::this_thread::yield();
}

bool SkippingClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
    // The time-out runs in real time; milliseconds skipped meanwhile by other threads do not
    // shorten it.
    return cv.wait_for(lock, timeout, pred);
}

std::chrono::milliseconds SkippingClock::skipped() const {
    return std::chrono::milliseconds(m_skippedMs.load());
}

VirtualClock::VirtualClock(Wall start) : m_start(start), m_realSliceUs(kRealSlice.count()) {}

void VirtualClock::setRealSlice(std::chrono::microseconds slice) {
    m_realSliceUs.store(std::max<long long>(slice.count(), 1));
}

Clock::Monotonic VirtualClock::now() const {
    std::lock_guard guard(m_mutex);
    return Monotonic{} + m_elapsed;
}

Clock::Wall VirtualClock::wallNow() const {
    std::lock_guard guard(m_mutex);
    return m_start + m_elapsed;
}

std::chrono::milliseconds VirtualClock::elapsed() const {
    std::lock_guard guard(m_mutex);
    return m_elapsed;
}

void VirtualClock::advance(std::chrono::milliseconds d) {
    std::unique_lock guard(m_mutex);
    // The target is fixed on entry, and a negative d counts as zero.
    const auto target = m_elapsed + std::max(d, std::chrono::milliseconds(0));
    for (;;) {
        auto next =
            std::min_element(m_actions.begin(), m_actions.end(),
                             [](const Action& a, const Action& b) { return a.due < b.due; });
        // An action due exactly at the target still runs. The search starts afresh each round
        // because an action may have added others; of those due at the same time, the one added
        // first goes first.
        if (next == m_actions.end() || next->due > target) break;
        // Time stands at the action's due time while it runs: advancing by 250 ms lets an action
        // due at 200 ms read 200 ms.
        m_elapsed = std::max(m_elapsed, next->due);
        // Taken out of the list before the unlock, since a nested advance() would otherwise run it
        // again and a nested at() could invalidate the iterator.
        auto run = std::move(next->run);
        m_actions.erase(next);
        guard.unlock();
        run();  // may schedule further actions or read the clock
        guard.lock();
    }
    // An action may itself have moved time beyond the target, and the maximum keeps it from going
    // back.
    m_elapsed = std::max(m_elapsed, target);
}

void VirtualClock::at(std::chrono::milliseconds fromNow, std::function<void()> action) {
    std::lock_guard guard(m_mutex);
    // This only stores the action. Even one that is due now waits for the next advance(), which
    // may be advance(0).
    m_actions.push_back({m_elapsed + fromNow, std::move(action)});
}

void VirtualClock::sleepFor(std::chrono::milliseconds d) {
    advance(d);
    std::this_thread::yield();
}

bool VirtualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
    auto left = timeout;
    for (;;) {
        if (pred()) return true;
        if (left.count() <= 0) return false;
        // Give a notifying thread real time first, then move virtual time on.
        cv.wait_for(lock, std::chrono::microseconds(m_realSliceUs.load()), pred);
        if (pred()) return true;
        // The last step is cut to what is left: a time-out of 120 ms moves time by 50, 50 and 20.
        const auto step = std::min(left, kVirtualStep);
        // The caller's mutex is released because due actions run inside advance() and may need it,
        // as may the threads they start.
        lock.unlock();
        advance(step);
        lock.lock();
        // Counts this wait's own steps only, so time moved by other threads does not shorten the
        // wait.
        left -= step;
    }
}

}  // namespace zv::platform
