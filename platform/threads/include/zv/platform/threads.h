// Threads, thread message queues, mutexes and events with the results the callers reason in
// (WAIT_OBJECT_0, WAIT_TIMEOUT, ...). Every time-out runs on currentClock().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace zv::platform {

// Results of the waits. Index i of a multiple wait is WAIT_OBJECT_0 + i.
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0x00000000;
inline constexpr std::uint32_t WAIT_ABANDONED = 0x00000080;
inline constexpr std::uint32_t WAIT_TIMEOUT = 0x00000102;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// A wait without limit.
inline constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();

// Most objects one multiple wait takes.
inline constexpr std::size_t kMaximumWaitObjects = 64;

// Waits on cv through the process clock until pred() holds or the time-out passes (kInfinite:
// until pred() holds); returns pred().
bool clockWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::chrono::milliseconds timeout, const std::function<bool()>& pred);

// ---- threads ------------------------------------------------------------------------------

// Process-unique, never 0; threads we did not start get theirs on first use.
using ThreadId = std::uint32_t;
ThreadId currentThreadId();

// An owned thread: joined by join(), joinFor() or at the latest by the destructor. Its message
// queue exists from construction, so messages posted before the body runs are kept.
class Thread {
  public:
    Thread() = default;
    explicit Thread(std::function<void()> body);
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;  // joins the thread this one held first
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const { return m_thread.joinable(); }
    ThreadId id() const { return m_id; }
    // The body has returned (the thread may still be unwinding its last steps).
    bool finished() const;
    void join();
    // Joins when the body ends within the time-out and returns true; otherwise returns false and
    // the thread stays owned (a later join or the destructor waits for it).
    bool joinFor(std::chrono::milliseconds timeout);

  private:
    struct Done;
    std::thread m_thread;
    ThreadId m_id = 0;
    std::shared_ptr<Done> m_done;
};

// ---- thread message queues ----------------------------------------------------------------

inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_POWERBROADCAST = 0x0218;
inline constexpr std::uint32_t WM_USER = 0x0400;

// Messages a queue holds at most; a post to a full queue fails.
inline constexpr std::size_t kMessageQueueLimit = 10000;

struct ThreadMessage {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// Gives the calling thread a queue if it has none. Threads started as Thread have one already;
// other threads get one here or on their first getMessage/peekMessage.
void createMessageQueue();

// Appends a message to the queue of thread id from any thread. False when that thread has no
// queue (never made one, or ended) or its queue is full.
bool postThreadMessage(ThreadId id, std::uint32_t message, std::uintptr_t wParam = 0,
                       std::intptr_t lParam = 0);

// Takes the oldest message of the calling thread's queue, waiting up to the time-out; nothing
// when the time-out passed.
std::optional<ThreadMessage> getMessage(std::chrono::milliseconds timeout = kInfinite);

// Looks at the oldest message without waiting; removes it when asked.
std::optional<ThreadMessage> peekMessage(bool remove = true);

// ---- mutex and events ---------------------------------------------------------------------

// An unnamed mutex as the callers use it: recursive for its owner thread, timed waits.
class RecursiveMutex {
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // WAIT_OBJECT_0 when owned (once more for the owner), else WAIT_TIMEOUT.
    std::uint32_t wait(std::chrono::milliseconds timeout = kInfinite);
    // Drops one ownership; false when the calling thread does not own the mutex.
    bool release();

    // For std::lock_guard and friends.
    void lock() { wait(kInfinite); }
    bool try_lock() { return wait(std::chrono::milliseconds(0)) == WAIT_OBJECT_0; }
    void unlock() { release(); }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread::id m_owner;
    unsigned m_count = 0;
};

class Event {
  public:
    // Auto: a successful wait resets the event, so one set() releases one waiter.
    // Manual: stays set, releasing every waiter, until reset().
    enum class Reset { Auto, Manual };

    explicit Event(Reset mode, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    std::uint32_t wait(std::chrono::milliseconds timeout = kInfinite);
    bool isSet() const;

  private:
    friend std::uint32_t waitForEvents(std::span<Event* const>, bool, std::chrono::milliseconds);
    struct Waiters;
    const Reset m_mode;
    bool m_set;
    std::unique_ptr<Waiters> m_waiters;
};

// Waits for any (WAIT_OBJECT_0 + lowest set index) or all (WAIT_OBJECT_0) of the events.
// Auto-reset events are reset only by the wait that they end; with waitAll all of them at once.
// WAIT_FAILED for an empty list, more than kMaximumWaitObjects, a null entry or an event listed
// twice.
std::uint32_t waitForEvents(std::span<Event* const> events, bool waitAll,
                            std::chrono::milliseconds timeout);

}  // namespace zv::platform
