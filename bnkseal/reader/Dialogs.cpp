/*
 * Shows the signature library's windows through DialogWindow, either as a blocking question or
 * from a message loop on a thread of its own. For the second kind, UiThread posts a message, the
 * loop changes the dialog's members, and UpdateData sends the changed ones to the window. The PIN
 * loop also counts down between messages, using process-wide values. It takes label and tick
 * interval once at its start, so these must be set before the UiThread is built, while the seconds
 * and the enabled flag are read again on each tick.
 */
#include "reader/Dialogs.h"

#include "zv/platform/clock.h"

namespace zv::bnkseal {
namespace {

using zv::platform::currentClock;
using zv::platform::DialogWindow;
using zv::platform::ModalAnswer;

constexpr std::string_view kNotificationKind = "notification";
constexpr std::string_view kPinEntryKind = "pinentry";
constexpr std::string_view kConfirmKind = "confirm";
constexpr std::string_view kPasswordKind = "password";

// Sends a field only when it changed: a push of every member on every message would flood the
// helper with the same texts.
void pushField(DialogWindow& w, std::string_view field, const std::string& value,
               std::string& shown) {
    // An empty value is not sent to a fresh window, whose shown text is empty too; emptying a
    // field that held text is sent.
    if (value == shown) return;
    w.set(field, value);
    shown = value;
}

// The reference points into the posting UiThread's m_texts and holds only until that thread is
// joined. A message without a text carries 0 and gives the static empty string.
const std::string& textOf(const zv::platform::ThreadMessage& m) {
    static const std::string empty;
    const auto* text = reinterpret_cast<const std::string*>(m.lParam);
    return text ? *text : empty;
}

// On anything but Ok, text keeps what the caller had in it. A negative timeout is treated like 0.
int askPassword(std::string_view title, std::string_view prompt, std::string& text, int timeout) {
    DialogWindow w = DialogWindow::open(kPasswordKind);
    w.set("title", title);
    w.set("prompt", prompt);
    const auto r = w.ask(std::chrono::milliseconds(timeout > 0 ? timeout : 0));
    if (r.answer != ModalAnswer::Ok) return IDCANCEL;
    text = r.text;
    return IDOK;
}

}  // namespace

void SharedText::store(std::string text) {
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

std::string SharedText::load() const {
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so no caller keeps a reference into a text that store may
    // replace.
    return m_text;
}

SharedText g_pinDialogLabel("PIN Eingabe:");
std::atomic<int> g_pinTimerInterval{1000};
std::atomic<int> g_pinCountdownSeconds{33};
std::atomic<std::uint8_t> g_pinCountdownEnabled{1};

bool C_NotificationDlg::Create() {
    m_window = DialogWindow::open(kNotificationKind);
    // Without this, a dialog created again would skip a text equal to the last one sent to its
    // former window.
    m_shown.clear();
    m_window.raise();
    return m_window.isOpen();
}

void C_NotificationDlg::DestroyWindow() { m_window.close(); }

void C_NotificationDlg::UpdateData() { pushField(m_window, "text", text, m_shown); }

bool C_PinEntryDlg::Create() {
    m_window = DialogWindow::open(kPinEntryKind);
    m_shownKeys.clear();
    m_shownTimer.clear();
    m_shownLabel.clear();
    m_window.raise();
    return m_window.isOpen();
}

void C_PinEntryDlg::DestroyWindow() { m_window.close(); }

void C_PinEntryDlg::UpdateData() {
    pushField(m_window, "keys", keys, m_shownKeys);
    pushField(m_window, "timer", timer, m_shownTimer);
    pushField(m_window, "label", label, m_shownLabel);
}

void C_PinEntryDlg::setMessage(std::string_view message) { m_window.set("text", message); }

int C_ConfirmDlg::DoModal() {
    DialogWindow w = DialogWindow::open(kConfirmKind);
    w.set("text", text);
    const auto r = w.ask(std::chrono::milliseconds(timeout > 0 ? timeout : 0));
    return r.answer == ModalAnswer::Ok ? IDOK : IDCANCEL;
}

int C_OldCsaPinDlg::DoModal() {
    return askPassword("PIN Eingabe", "Bitte geben Sie die alte CSA-PIN ein", text, timeout);
}

int C_PukNumberDlg::DoModal() {
    return askPassword(
        "Pr\xC3\xBC"
        "fung des Resetting Codes (PUK)",
        "Bitte Nummer des Resetting Codes (PUK) eingeben:", text, timeout);
}

void notificationThreadProc(zv::platform::Event* started) {
    C_NotificationDlg dlg;
    dlg.Create();
    started->set();
    while (auto m = zv::platform::getMessage()) {
        switch (m->message) {
            case UITHREAD_MSG_CLOSE:
                dlg.DestroyWindow();
                return;
            case UITHREAD_MSG_SETTEXT:
                dlg.text = textOf(*m);
                dlg.UpdateData();
                break;
            case zv::platform::WM_QUIT:
                return;
            default:
                break;
        }
    }
}

void pinEntryThreadProc(zv::platform::Event* started) {
    C_PinEntryDlg dlg;
    dlg.Create();
    // Read before started is set, so a starter that saw the signal can change the global label
    // without affecting this dialog.
    dlg.label = g_pinDialogLabel.load();
    started->set();
    const auto interval = std::chrono::milliseconds(g_pinTimerInterval.load());
    // The tick is a fixed point in time, so key and text messages arriving in between do not put
    // off the countdown.
    auto nextTick = currentClock().now() + interval;
    for (;;) {
        auto wait = zv::platform::kInfinite;
        if (interval.count() > 0) {
            // An overdue tick gives a wait of 0 instead of a negative one.
            wait = std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                nextTick - currentClock().now()));
        }
        const auto m = zv::platform::getMessage(wait);
        if (!m) {  // a tick of the countdown
            nextTick += interval;
            // The schedule runs on while disabled, but the seconds stand still and the dialog does
            // not expire.
            if (!g_pinCountdownEnabled.load()) continue;
            const int seconds = g_pinCountdownSeconds.load();
            // 0 is still shown: starting from 33 with 1000 ms ticks, tick 1 shows 33, tick 34
            // shows 0 and tick 35 closes the dialog.
            if (seconds < 0) {  // run out: the dialog goes by itself
                dlg.DestroyWindow();
                return;
            }
            dlg.timer = std::to_string(seconds);
            dlg.UpdateData();
            // Subtracts from the current value, not from the copy in seconds: if another thread
            // sets 33 in between, 32 remains and the new start is not lost.
            g_pinCountdownSeconds.fetch_sub(1);
            continue;
        }
        switch (m->message) {
            case UITHREAD_MSG_CLOSE:
                dlg.DestroyWindow();
                return;
            case UITHREAD_MSG_SETTEXT:
                dlg.setMessage(textOf(*m));
                dlg.UpdateData();
                break;
            case UITHREAD_MSG_KEY:
                if (m->wParam == 0) {
                    dlg.keys += '*';
                } else if (m->wParam == 1) {
                    // pop_back on an empty string is undefined behaviour.
                    if (!dlg.keys.empty()) dlg.keys.pop_back();
                } else if (m->wParam == 2) {
                    dlg.keys.clear();
                }
                dlg.UpdateData();
                break;
            case zv::platform::WM_QUIT:
                return;
            default:
                break;
        }
    }
}

UiThread::UiThread(Body body)
    : m_started(std::make_unique<zv::platform::Event>(zv::platform::Event::Reset::Auto)) {
    // Where no window can be shown a thread would only drop its messages: none is started,
    // unless it keeps the PIN countdown that the keypad polling reads.
    const bool keepsCountdown = body == pinEntryThreadProc && g_pinCountdownEnabled.load() != 0;
    if (!zv::platform::dialogDisplayAvailable() && !keepsCountdown) return;
    zv::platform::Event* started = m_started.get();
    m_thread = zv::platform::Thread([body, started] { body(started); });
    // Bounded: an operation that shows a notice holds the session lock meanwhile. A window that
    // comes later still gets the messages posted to its thread.
    started->wait(kWindowStartLimit);
}

UiThread::~UiThread() { close(); }

bool UiThread::post(std::uint32_t message, std::uintptr_t wParam, std::string_view text) {
    // A thread that was never started counts as success until close, so callers without a display
    // carry on as usual.
    if (!m_thread.joinable()) return !m_started->isSet() && !m_closed;
    std::intptr_t lParam = 0;
    if (message == UITHREAD_MSG_SETTEXT) {
        // A list leaves its elements in place as it grows, so pointers in messages still queued
        // stay valid.
        m_texts.emplace_back(text);
        lParam = reinterpret_cast<std::intptr_t>(&m_texts.back());
    }
    return zv::platform::postThreadMessage(m_thread.id(), message, wParam, lParam);
}

void UiThread::close() {
    // Set before the early return, so that post reports false after close even if no thread ever
    // ran. A second close, as from the destructor, ends there.
    m_closed = true;
    if (!m_thread.joinable()) return;
    zv::platform::postThreadMessage(m_thread.id(), UITHREAD_MSG_CLOSE);
    // The join comes before the clear because the loop may still be reading a queued text. It also
    // works when the countdown has already ended the thread.
    m_thread.join();
    m_texts.clear();
}

void showNotification(std::string_view text, std::chrono::milliseconds duration) {
    UiThread thread(notificationThreadProc);
    thread.post(UITHREAD_MSG_SETTEXT, 1, text);
    currentClock().sleepFor(duration);
    thread.close();
}

}  // namespace zv::bnkseal
