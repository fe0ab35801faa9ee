/*
 * Builds timed waits, a recursive mutex and events on condition variables that wait through
 * currentClock(), so a test clock can drive their time-outs. Event::wait is a wait for a list of
 * one, which leaves waitForEvents as the single place where events are waited for and consumed.
 */
#include <algorithm>
#include <vector>

#include "zv/platform/clock.h"
#include "zv/platform/threads.h"

namespace zv::platform {

bool clockWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
    if (timeout != kInfinite) {
        // A negative time-out counts as 0.
        return currentClock().waitFor(lock, cv, std::max(timeout, std::chrono::milliseconds(0)),
                                      pred);
    }
    // In slices: a single wait of "forever" would overflow the clock's deadline arithmetic.
    constexpr auto kSlice = std::chrono::hours(1);
    // False only means that an hour passed without pred() holding, so the wait starts again.
    while (!currentClock().waitFor(lock, cv, kSlice, pred)) {
    }
    return true;
}

// ---- RecursiveMutex -----------------------------------------------------------------------

std::uint32_t RecursiveMutex::wait(std::chrono::milliseconds timeout) {
    // m_mutex guards just the owner and count and is not held while the caller owns the
    // RecursiveMutex. Two waits by one thread make the count 2, so it takes two releases to free
    // it.
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(m_mutex);
    if (m_count > 0 && m_owner == self) {
        ++m_count;
        return WAIT_OBJECT_0;
    }
    if (!clockWait(lock, m_cv, timeout, [&] { return m_count == 0; })) return WAIT_TIMEOUT;
    m_owner = self;
    m_count = 1;
    return WAIT_OBJECT_0;
}

bool RecursiveMutex::release() {
    std::lock_guard guard(m_mutex);
    if (m_count == 0 || m_owner != std::this_thread::get_id()) return false;
    if (--m_count == 0) {
        m_owner = {};
        // One waiter is enough, as only one can become the owner.
        m_cv.notify_one();
    }
    return true;
}

// ---- events -------------------------------------------------------------------------------
//
// All event state lives under one mutex, so a wait for several events sees them consistently
// and consumes auto-reset events atomically; each waiting call has its own condition variable,
// registered with the events it waits for, so a set() wakes only those waiters.

namespace {
std::mutex g_eventMutex;
}

struct Event::Waiters {
    std::vector<std::condition_variable*> list;
};

Event::Event(Reset mode, bool initiallySet)
    : m_mode(mode), m_set(initiallySet), m_waiters(std::make_unique<Waiters>()) {}

Event::~Event() = default;

void Event::set() {
    std::lock_guard guard(g_eventMutex);
    m_set = true;
    // Each entry belongs to one waiting call, so notify_one reaches it. Two calls waiting for the
    // same auto-reset event both wake, but the first to get the lock consumes it and the other
    // goes on waiting.
    for (auto* cv : m_waiters->list) cv->notify_one();
}

void Event::reset() {
    std::lock_guard guard(g_eventMutex);
    m_set = false;
}

bool Event::isSet() const {
    std::lock_guard guard(g_eventMutex);
    return m_set;
}

std::uint32_t Event::wait(std::chrono::milliseconds timeout) {
    Event* self = this;
    return waitForEvents(std::span<Event* const>(&self, 1), false, timeout);
}

std::uint32_t waitForEvents(std::span<Event* const> events, bool waitAll,
                            std::chrono::milliseconds timeout) {
    if (events.empty() || events.size() > kMaximumWaitObjects) return WAIT_FAILED;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events[i]) return WAIT_FAILED;
        // Searches only the entries before i: in {a, b, a} the third is found at index 0 and the
        // wait fails.
        if (std::find(events.begin(), events.begin() + i, events[i]) != events.begin() + i) {
            return WAIT_FAILED;
        }
    }

    std::condition_variable cv;
    std::unique_lock lock(g_eventMutex);
    std::size_t hit = 0;
    // Runs under g_eventMutex and leaves in hit the lowest set index, which is used after the
    // wait.
    auto ready = [&] {
        if (waitAll) {
            return std::all_of(events.begin(), events.end(), [](Event* e) { return e->m_set; });
        }
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i]->m_set) {
                hit = i;
                return true;
            }
        }
        return false;
    };
    for (Event* e : events) e->m_waiters->list.push_back(&cv);
    const bool done = clockWait(lock, cv, timeout, ready);
    // Also needed after a time-out: cv is a local, and a later set() would otherwise notify a
    // destroyed object.
    for (Event* e : events) {
        auto& list = e->m_waiters->list;
        list.erase(std::find(list.begin(), list.end(), &cv));
    }
    if (!done) return WAIT_TIMEOUT;

    // The lock has been held since ready() last returned true, so no other waiter can take the
    // events in between.
    auto consume = [](Event* e) {
        if (e->m_mode == Event::Reset::Auto) e->m_set = false;
    };
    if (waitAll) {
        std::for_each(events.begin(), events.end(), consume);
        return WAIT_OBJECT_0;
    }
    // If events 1 and 2 of three are set, the result is WAIT_OBJECT_0 + 1 and event 2 stays set
    // for a later wait.
    consume(events[hit]);
    return WAIT_OBJECT_0 + static_cast<std::uint32_t>(hit);
}

}  // namespace zv::platform
