// Receivers that record what reaches a window, an event or a thread, for tests of code that
// sends, posts and sets through platform/window. No GUI toolkit needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "zv/platform/threads.h"
#include "zv/platform/window.h"

namespace zv::testsupport {

struct ReceivedMessage {
    std::uint32_t message = 0;
    platform::WPARAM wParam = 0;
    platform::LPARAM lParam = 0;
    bool posted = false;
    platform::ThreadId thread = 0;  // the thread that sent or posted it
};

// A plain window under a handle of its own for its lifetime; records every message.
class WindowRecorder {
  public:
    WindowRecorder();
    ~WindowRecorder();
    WindowRecorder(const WindowRecorder&) = delete;
    WindowRecorder& operator=(const WindowRecorder&) = delete;

    platform::HWND handle() const { return m_handle; }
    std::vector<ReceivedMessage> messages() const;
    std::vector<ReceivedMessage> messages(std::uint32_t message) const;
    // What send() answers for message (0 unless set).
    void answer(std::uint32_t message, platform::LRESULT result);
    // Waits, on the process clock, until count messages have arrived.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout);
    bool enabled() const;

  private:
    class Target;
    std::shared_ptr<Target> m_target;
    platform::HWND m_handle = nullptr;
};

// An event handle for its lifetime.
class EventRecorder {
  public:
    explicit EventRecorder(bool manualReset = true);
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    platform::HANDLE handle() const { return m_handle; }
    bool isSet() const;

  private:
    platform::HANDLE m_handle;
};

// A thread with a message queue that records what is posted to it until the recorder goes.
class ThreadRecorder {
  public:
    ThreadRecorder();
    ~ThreadRecorder();
    ThreadRecorder(const ThreadRecorder&) = delete;
    ThreadRecorder& operator=(const ThreadRecorder&) = delete;

    platform::ThreadId id() const { return m_thread.id(); }
    std::vector<platform::ThreadMessage> messages() const;
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout);

  private:
    struct State;
    std::shared_ptr<State> m_state;
    platform::Thread m_thread;
};

}  // namespace zv::testsupport
