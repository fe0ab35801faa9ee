// The signature library's dialogs: a notification shown while the caller goes on working, the
// PIN-entry window beside a PIN typed on the reader's keypad (key echo and countdown), and three
// modal questions (a confirmation, the old CSA password, the number of the resetting code).
//
// The windows live in the dialog helper (zv/platform/dialog.h); the two modeless ones are driven
// by a dialog thread of their own, which takes the thread messages below, so that the card
// operation on the caller's thread can keep polling the reader meanwhile. Without a display
// nothing is shown: a dialog thread runs only to keep the PIN countdown, and a modal question is
// answered at once as cancelled (or timed out).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zv/platform/dialog.h"
#include "zv/platform/threads.h"

namespace zv::bnkseal {

// Thread messages of the dialog threads.
inline constexpr std::uint32_t UITHREAD_MSG_CLOSE = 2024;    // destroy the dialog, end the thread
inline constexpr std::uint32_t UITHREAD_MSG_SETTEXT = 2025;  // lParam: the text
inline constexpr std::uint32_t UITHREAD_MSG_KEY = 2026;      // wParam 0 one "*", 1 one less, 2 none

// Results of the modal dialogs.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// A text that one thread writes and another reads.
class SharedText {
  public:
    explicit SharedText(std::string initial) : m_text(std::move(initial)) {}
    void store(std::string text);
    std::string load() const;

  private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// Process-wide values of the PIN dialog: the reader classes set them before they start a PIN
// dialog and while they poll the keypad; the dialog thread counts the countdown down.
extern SharedText g_pinDialogLabel;                      // "PIN Eingabe:"
extern std::atomic<int> g_pinTimerInterval;              // ms between ticks, 0 = no timer; 1000
extern std::atomic<int> g_pinCountdownSeconds;           // 33
extern std::atomic<std::uint8_t> g_pinCountdownEnabled;  // 0: ticks do nothing; 1

// The notification: caption "Benachrichtigung", one text.
class C_NotificationDlg {
  public:
    bool Create();
    void DestroyWindow();
    void UpdateData();  // the members into the window
    std::string text;

  private:
    zv::platform::DialogWindow m_window;
    std::string m_shown;
};

// The PIN-entry window: caption "PIN Eingabe", the message, the label, the key echo and the
// seconds left.
class C_PinEntryDlg {
  public:
    bool Create();
    void DestroyWindow();
    void UpdateData();
    void setMessage(std::string_view message);  // control 1001, at once
    std::string keys;
    std::string timer;
    std::string label;

  private:
    zv::platform::DialogWindow m_window;
    std::string m_shownKeys, m_shownTimer, m_shownLabel;
};

// Modal questions, run on the caller's thread. DoModal gives IDOK or IDCANCEL (also after the
// time-out, and at once where nothing can be shown); the two password dialogs hand back what was
// typed in text.
class C_ConfirmDlg {
  public:
    int DoModal();
    std::string text;
    int timeout = 0;  // ms, 0 = none
};

class C_OldCsaPinDlg {
  public:
    int DoModal();
    std::string text;
    int timeout = 0;
};

class C_PukNumberDlg {
  public:
    int DoModal();
    std::string text;
    int timeout = 0;
};

// Bodies of the two dialog threads; they signal started once their dialog exists.
void notificationThreadProc(zv::platform::Event* started);
void pinEntryThreadProc(zv::platform::Event* started);

// One dialog thread, owned by the operation that shows the dialog: started with its body, fed
// with thread messages, ended by the close message and always joined. The texts it is given are
// kept here until the thread is joined, so a message never points at a text that is gone.
// How long an operation waits for a dialog thread's window before it goes on without.
inline constexpr std::chrono::milliseconds kWindowStartLimit{5000};

class UiThread {
  public:
    using Body = void (*)(zv::platform::Event* started);

    // Starts the thread and waits until its dialog exists (at most kWindowStartLimit):
    // messages posted afterwards are never lost.
    explicit UiThread(Body body);
    ~UiThread();  // close()
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    // Posts a message; the text is copied and lives until the thread is joined. False when the
    // thread has ended (the message is dropped without harm).
    bool post(std::uint32_t message, std::uintptr_t wParam, std::string_view text = {});
    // Posts UITHREAD_MSG_CLOSE and joins.
    void close();
    zv::platform::ThreadId id() const { return m_thread.id(); }

  private:
    // Lives as long as the thread: the body may still be inside set() when the starter wakes.
    std::unique_ptr<zv::platform::Event> m_started;
    zv::platform::Thread m_thread;
    std::list<std::string> m_texts;
    bool m_closed = false;
};

// The notification for a while: start its thread, post the text, wait (on the process clock),
// close it. The caller is blocked meanwhile.
inline constexpr std::chrono::milliseconds kNotificationTime{2500};
void showNotification(std::string_view text,
                      std::chrono::milliseconds duration = kNotificationTime);

}  // namespace zv::bnkseal
