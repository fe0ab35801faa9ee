/*
 * Wraps std::thread with process-wide ids and a join that can time out. The constructor allocates
 * an id and registers its queue before starting the thread, which adopts both before running the
 * body. When the body returns, a shared flag is raised, and joinFor() waits on that flag before
 * the real join. Threads started elsewhere get an id on their first currentThreadId() call.
 */
#include <atomic>

#include "threads_internal.h"

namespace zv::platform {
namespace {

// Relaxed increments are enough, since only uniqueness matters and no other data is published
// through the counter.
std::atomic<ThreadId> g_nextId{1};
thread_local ThreadId t_id = 0;

}  // namespace

namespace detail {

ThreadId allocateThreadId() {
    ThreadId id;
    do {
        id = g_nextId.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0);  // after wrapping around, 0 stays "no thread"
    return id;
}

void adoptThreadId(ThreadId id) { t_id = id; }

}  // namespace detail

ThreadId currentThreadId() {
    if (t_id == 0) t_id = detail::allocateThreadId();
    return t_id;
}

// Owned jointly by the Thread and the running lambda, so the flag stays valid whichever goes
// first.
struct Thread::Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

Thread::Thread(std::function<void()> body)
    : m_id(detail::allocateThreadId()), m_done(std::make_shared<Done>()) {
    detail::registerQueue(m_id);
    try {
        m_thread = std::thread([id = m_id, done = m_done, body = std::move(body)] {
            detail::adoptThreadId(id);
            detail::adoptQueue(id);
            body();
            std::lock_guard guard(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (...) {
        detail::dropQueue(m_id);
        throw;
    }
}

Thread::~Thread() {
    if (m_thread.joinable()) m_thread.join();
}

Thread::Thread(Thread&& other) noexcept
    : m_thread(std::move(other.m_thread)), m_id(other.m_id), m_done(std::move(other.m_done)) {
    other.m_id = 0;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread would terminate the process, so the old body is
        // waited for, however long it takes.
        if (m_thread.joinable()) m_thread.join();
        m_thread = std::move(other.m_thread);
        m_id = other.m_id;
        m_done = std::move(other.m_done);
        other.m_id = 0;
    }
    return *this;
}

bool Thread::finished() const {
    // A moved-from Thread has no flag and counts as finished.
    if (!m_done) return true;
    std::lock_guard guard(m_done->mutex);
    return m_done->done;
}

void Thread::join() {
    if (m_thread.joinable()) m_thread.join();
}

bool Thread::joinFor(std::chrono::milliseconds timeout) {
    if (!m_thread.joinable()) return true;
    {
        std::unique_lock lock(m_done->mutex);
        // On time-out the thread stays joinable, so the caller can try again; otherwise the
        // destructor blocks until the body ends.
        if (!clockWait(lock, m_done->cv, timeout, [&] { return m_done->done; })) return false;
    }
    m_thread.join();  // the body has returned; only the thread's exit is left
    return true;
}

}  // namespace zv::platform
