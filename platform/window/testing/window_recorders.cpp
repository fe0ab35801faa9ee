/*
 * Records what reaches a window, an event or a thread's message queue, so tests can check it
 * without a GUI toolkit. A window recorder registers a target that logs messages and gives preset
 * answers; a thread recorder runs a thread that empties its own queue into a log. Both logs are
 * guarded by a mutex, handed out as copies, and paired with a condition variable that waitFor()
 * sleeps on. The handles and the thread live exactly as long as their recorder.
 */
#include "zv/testsupport/window_recorders.h"

#include <condition_variable>
#include <mutex>

namespace zv::testsupport {

using namespace zv::platform;

class WindowRecorder::Target final : public WindowTarget {
  public:
    // Logs the message even when no answer is set for it; the result is then 0.
    LRESULT send(std::uint32_t message, WPARAM wParam, LPARAM lParam) override {
        std::lock_guard guard(mutex);
        record(message, wParam, lParam, false);
        auto it = answers.find(message);
        return it == answers.end() ? 0 : it->second;
    }
    bool post(std::uint32_t message, WPARAM wParam, LPARAM lParam) override {
        std::lock_guard guard(mutex);
        record(message, wParam, lParam, true);
        return true;
    }

    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ReceivedMessage> received;
    std::map<std::uint32_t, LRESULT> answers;

  private:
    // The caller must hold the mutex. The thread id noted is that of whoever called send() or
    // post().
    void record(std::uint32_t message, WPARAM wParam, LPARAM lParam, bool posted) {
        received.push_back({message, wParam, lParam, posted, currentThreadId()});
        arrived.notify_all();
    }
};

// The handle is made from m_target, so m_target has to be declared before m_handle in the class.
WindowRecorder::WindowRecorder()
    : m_target(std::make_shared<Target>()), m_handle(registerWindow(m_target)) {}

WindowRecorder::~WindowRecorder() { unregisterWindow(m_handle); }

std::vector<ReceivedMessage> WindowRecorder::messages() const {
    std::lock_guard guard(m_target->mutex);
    return m_target->received;
}

std::vector<ReceivedMessage> WindowRecorder::messages(std::uint32_t message) const {
    std::vector<ReceivedMessage> out;
    // messages() takes the lock itself and returns a copy. Locking here as well would deadlock, as
    // std::mutex is not recursive.
    for (const ReceivedMessage& m : messages()) {
        if (m.message == message) out.push_back(m);
    }
    return out;
}

void WindowRecorder::answer(std::uint32_t message, LRESULT result) {
    std::lock_guard guard(m_target->mutex);
    m_target->answers[message] = result;
}

// Counts what has arrived since construction, sent and posted together, so messages that came
// before the call count too.
bool WindowRecorder::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_target->mutex);
    return clockWait(lock, m_target->arrived, timeout,
                     [&] { return m_target->received.size() >= count; });
}

bool WindowRecorder::enabled() const { return m_target->enabled(); }

EventRecorder::EventRecorder(bool manualReset) : m_handle(createEvent(manualReset, false)) {}
EventRecorder::~EventRecorder() { closeHandle(m_handle); }
bool EventRecorder::isSet() const {
    auto e = eventOf(m_handle);
    return e && e->isSet();
}

struct ThreadRecorder::State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ThreadMessage> received;
};

// The thread holds its own reference to the state. WM_QUIT ends the loop and is not recorded.
ThreadRecorder::ThreadRecorder()
    : m_state(std::make_shared<State>()), m_thread([state = m_state] {
          while (auto m = getMessage()) {
              if (m->message == WM_QUIT) return;
              std::lock_guard guard(state->mutex);
              state->received.push_back(*m);
              state->arrived.notify_all();
          }
      }) {}

ThreadRecorder::~ThreadRecorder() {
    // The quit message must go before the join, which would otherwise wait for a loop that is
    // still waiting for messages.
    postThreadMessage(m_thread.id(), WM_QUIT);
    m_thread.join();
}

std::vector<ThreadMessage> ThreadRecorder::messages() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->received;
}

bool ThreadRecorder::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    return clockWait(lock, m_state->arrived, timeout,
                     [&] { return m_state->received.size() >= count; });
}

}  // namespace zv::testsupport
