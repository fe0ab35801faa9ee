// One clock for every sleep, poll, time-out and time read, so that tests can run long waits on
// virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace zv::platform {

class Clock {
  public:
    using Monotonic = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual Monotonic now() const = 0;
    virtual Wall wallNow() const = 0;
    virtual void sleepFor(std::chrono::milliseconds d) = 0;

    // Waits on cv until pred() holds or the time-out passes; returns pred(). On a virtual clock
    // the wait advances virtual time in small steps, so a time-out passes at once while a
    // notification from another thread still ends the wait.
    virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::chrono::milliseconds timeout, const std::function<bool()>& pred) = 0;
};

// The process clock: the system clock unless a test installed another.
Clock& currentClock();
// Installs c as the process clock (nullptr restores the system clock). Not for use while other
// threads read the clock.
void setClock(Clock* c);

class SystemClock final : public Clock {
  public:
    Monotonic now() const override;
    Wall wallNow() const override;
    void sleepFor(std::chrono::milliseconds d) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::milliseconds timeout, const std::function<bool()>& pred) override;
};

// Time moves only when advanced: by advance(), or by a sleep or wait of any thread. Actions
// scheduled with at() run, in time order, on the thread that moves time past them.
class VirtualClock final : public Clock {
  public:
    explicit VirtualClock(Wall start = Wall{} + std::chrono::hours(24 * 365 * 30));

    Monotonic now() const override;
    Wall wallNow() const override;
    void sleepFor(std::chrono::milliseconds d) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::milliseconds timeout, const std::function<bool()>& pred) override;

    void advance(std::chrono::milliseconds d);
    void at(std::chrono::milliseconds fromNow, std::function<void()> action);
    std::chrono::milliseconds elapsed() const;

    // Real time a timed wait gives other threads before each step of virtual time. Flows whose
    // answers cross several real threads (a bus, a driver's own threads) take a longer slice, so
    // that a wait does not run its virtual time-out out before a loaded machine lets them run.
    void setRealSlice(std::chrono::microseconds slice);

  private:
    struct Action {
        std::chrono::milliseconds due;
        std::function<void()> run;
    };

    mutable std::mutex m_mutex;
    Wall m_start;
    std::chrono::milliseconds m_elapsed{0};
    std::vector<Action> m_actions;
    std::atomic<long long> m_realSliceUs;
};

// Real time in which sleeps return at once and move the clock on by what they would have slept,
// for whole flows against real peers (a daemon, a helper program): their polls and pauses take no
// time, while waits for other threads and processes stay real waits. Time-outs measured on
// now() still pass, after as many polls as they would have taken.
class SkippingClock final : public Clock {
  public:
    Monotonic now() const override;
    Wall wallNow() const override;
    void sleepFor(std::chrono::milliseconds d) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::milliseconds timeout, const std::function<bool()>& pred) override;
    std::chrono::milliseconds skipped() const;

  private:
    std::atomic<long long> m_skippedMs{0};
};

// Installs a clock for the life of the guard; the clock before it comes back at its end.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& c) : m_previous(&currentClock()) { setClock(&c); }
    ~ScopedClock() { setClock(m_previous); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    Clock* m_previous;
};

}  // namespace zv::platform
