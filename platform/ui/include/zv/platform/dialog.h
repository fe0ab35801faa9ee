// Windows of the core libraries, shown by our dialog helper program.
//
// The core libraries are loaded into any host (a C program, a JVM, a server without a display)
// and link no GUI toolkit. Their windows live in the helper program zvdialog, started on the
// first window and driven over a socket pair by the line protocol of dialog_protocol.h. Nothing
// here blocks a caller for long: every read has a time-out, and a helper that is missing, dies
// or stops answering only means "no window"; the caller's operation goes on. A gone helper never
// raises SIGPIPE in the host.
//
// Without a display (none of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM set) no helper is
// started and every window is left out.
//
// Which helper: the setting ZV_DIALOG_HELPER (an absolute path; ignored in a privileged process),
// else "zvdialog" beside the library that carries this code, else the one of the build tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// Window kinds the helper knows.
inline constexpr std::string_view kPromptWindow = "prompt";
inline constexpr std::string_view kProgressWindow = "progress";
inline constexpr std::string_view kNotificationWindow = "notification";
inline constexpr std::string_view kPinEntryWindow = "pinentry";
inline constexpr std::string_view kConfirmWindow = "confirm";
inline constexpr std::string_view kPasswordWindow = "password";
// A dialog built control by control by the library, which decides what each of its reports
// does (form.h).
inline constexpr std::string_view kFormWindow = "form";

enum class KeyEcho { Mark, Erase, Clear };

enum class ModalAnswer { Ok, Cancelled, TimedOut };

struct ModalResult {
    ModalAnswer answer = ModalAnswer::Cancelled;
    std::string text;  // what the user typed, for windows that ask for a text
};

// What the user did in a form: "click", "dblclick", "select" (text: the entry's index), "change"
// (text: the new text), "check" (text: 0 or 1) on a control, or "close".
struct FormReport {
    int control = 0;
    std::string kind;
    std::string text;
};

// One window in the helper. Move-only; closes its window when it goes.
class DialogWindow {
  public:
    DialogWindow() = default;
    ~DialogWindow();
    DialogWindow(DialogWindow&& other) noexcept;
    DialogWindow& operator=(DialogWindow&& other) noexcept;
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

    // A window of that kind; one that is not open when there is no display or no helper.
    static DialogWindow open(std::string_view kind);

    // True while the helper shows the window: false without a helper, after the helper died or
    // refused the kind, and after close().
    bool isOpen() const;

    void set(std::string_view field, std::string_view text);
    void set(std::string_view field, long number);
    void key(KeyEcho echo);
    void raise();

    // Whether the user pressed the window's cancel button (sticky). Reads what the helper has
    // reported so far and never waits.
    bool cancelled();

    // Runs the window as a modal question. Without a window the answer comes at once: TimedOut
    // when a time-out was given, else Cancelled; so does a helper that dies meanwhile. A helper
    // that outlives the time-out without answering counts as TimedOut and is ended.
    ModalResult ask(std::chrono::milliseconds timeout);

    void close();

    // A form's controls and list entries, sent before run(); kinds as the protocol names them.
    void addControl(int control, std::string_view kind, int x, int y, int width, int height,
                    std::string_view text);
    void addItem(int control, std::string_view text);
    // Shows the complete form, modal, until close().
    void run();
    // The next report of a form, waiting at most the time-out; nothing when none came in time,
    // or the window or its helper is gone (isOpen() tells which).
    std::optional<FormReport> nextReport(std::chrono::milliseconds timeout);

    std::uint32_t id() const { return m_id; }

  private:
    DialogWindow(std::uint32_t id, std::uint64_t generation) : m_id(id), m_generation(generation) {}

    std::uint32_t m_id = 0;
    std::uint64_t m_generation = 0;  // the helper run the window belongs to
};

// Takes every report of the helper that has arrived, without waiting.
void pumpDialogEvents();

// Waits (at most the time-out) until the helper has handled every line sent so far; false
// when there is no helper or it did not answer.
bool syncDialogHelper(std::chrono::milliseconds timeout = std::chrono::seconds(5));

bool dialogHelperRunning();

// Ends the helper (its windows go with it); the next window starts a new one with the settings
// read afresh.
void shutdownDialogHelper();

// True when a window could be shown at all: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set.
bool dialogDisplayAvailable();

// The helper program that would be started, or nothing when none is found.
std::optional<std::string> dialogHelperPath();

}  // namespace zv::platform
