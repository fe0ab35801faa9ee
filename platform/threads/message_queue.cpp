/*
 * Keeps a message queue per thread in a process-wide map, so that a thread can post to another by
 * id. The owner reaches its queue through a thread-local pointer, while posters look it up in the
 * map. Each holds a shared pointer, so a queue dropped from the map during a post stays valid
 * until the post is done.
 */
#include <deque>
#include <unordered_map>

#include "threads_internal.h"

namespace zv::platform {
namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ThreadMessage> messages;
};

// Lock order: g_queuesMutex before any Queue::mutex.
std::mutex g_queuesMutex;
std::unordered_map<ThreadId, std::shared_ptr<Queue>>& queues() {
    static auto* map = new std::unordered_map<ThreadId, std::shared_ptr<Queue>>;  // outlives
    return *map;  // thread-local destructors at exit
}

std::shared_ptr<Queue> findQueue(ThreadId id) {
    std::lock_guard guard(g_queuesMutex);
    auto it = queues().find(id);
    return it == queues().end() ? nullptr : it->second;
}

// The calling thread's queue; unregistered when the thread ends.
struct OwnQueue {
    ThreadId id = 0;
    std::shared_ptr<Queue> queue;
    ~OwnQueue() {
        // Id 0 marks a thread that never had a queue.
        if (id != 0) detail::dropQueue(id);
    }
};
thread_local OwnQueue t_queue;

Queue& ownQueue() {
    if (!t_queue.queue) {
        const ThreadId id = currentThreadId();
        auto q = std::make_shared<Queue>();
        {
            std::lock_guard guard(g_queuesMutex);
            queues()[id] = q;
        }
        t_queue.id = id;
        t_queue.queue = std::move(q);
    }
    return *t_queue.queue;
}

}  // namespace

namespace detail {

// Leaves t_queue alone, so another thread can call it for id; messages posted from then on wait
// for adoptQueue.
void registerQueue(ThreadId id) {
    std::lock_guard guard(g_queuesMutex);
    queues()[id] = std::make_shared<Queue>();
}

// Must run on the thread that id names, since it sets that thread's t_queue. If id has no queue,
// the pointer stays null and ownQueue makes one later.
void adoptQueue(ThreadId id) {
    t_queue.id = id;
    t_queue.queue = findQueue(id);
}

void dropQueue(ThreadId id) {
    std::lock_guard guard(g_queuesMutex);
    queues().erase(id);
}

}  // namespace detail

void createMessageQueue() { ownQueue(); }

bool postThreadMessage(ThreadId id, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
    auto q = findQueue(id);
    if (!q) return false;
    std::lock_guard guard(q->mutex);
    // With 10000 messages waiting, the next post is refused and nothing is dropped.
    if (q->messages.size() >= kMessageQueueLimit) return false;
    q->messages.push_back({message, wParam, lParam});
    q->cv.notify_all();
    return true;
}

std::optional<ThreadMessage> getMessage(std::chrono::milliseconds timeout) {
    Queue& q = ownQueue();
    std::unique_lock lock(q.mutex);
    // The wait gives up the queue's mutex while it sleeps, so posters can get in.
    if (!clockWait(lock, q.cv, timeout, [&] { return !q.messages.empty(); })) return std::nullopt;
    ThreadMessage m = q.messages.front();
    q.messages.pop_front();
    return m;
}

std::optional<ThreadMessage> peekMessage(bool remove) {
    Queue& q = ownQueue();
    std::lock_guard guard(q.mutex);
    if (q.messages.empty()) return std::nullopt;
    ThreadMessage m = q.messages.front();
    if (remove) q.messages.pop_front();
    return m;
}

}  // namespace zv::platform
