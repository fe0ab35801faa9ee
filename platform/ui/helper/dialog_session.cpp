/*
 * Carries out the protocol lines the helper receives and sends its replies through the writer.
 * handleLine answers HELLO and PING itself and passes the other requests to the window whose
 * number is in the first word. OPEN creates that window and CLOSE destroys it; in between, the
 * window's callbacks turn user actions into report lines with the same number. Lines that cannot
 * be parsed are skipped, and so are later requests for a window that is not open, except ASK,
 * which is answered with cancel.
 */
#include "dialog_session.h"

#include "form_window.h"
#include "signature_windows.h"
#include "zv/platform/dialog_protocol.h"

namespace zvdialog {

using zv::platform::dialog::formatLine;
using zv::platform::dialog::parseLine;
using zv::platform::dialog::parseNumber;

DialogSession::DialogSession(Writer writer) : m_writer(std::move(writer)) {}

// m_windows is declared after m_writer and so is destroyed first. The window callbacks hold this
// and still find the writer while the windows go.
DialogSession::~DialogSession() = default;

void DialogSession::report(const std::string& line) {
    if (m_writer) m_writer(line);
}

HelperWindow* DialogSession::window(std::uint32_t id) const {
    const auto it = m_windows.find(id);
    return it == m_windows.end() ? nullptr : it->second.get();
}

bool DialogSession::handleLine(const std::string& line) {
    const auto m = parseLine(line);
    if (!m) return true;  // not ours to act on; the library goes on without it
    // Tested before words[0] is read, since QUIT has no words.
    if (m->verb == "QUIT") return false;
    if (m->verb == "HELLO") {
        report(formatLine("READY", {std::to_string(zv::platform::dialog::kProtocolVersion)}));
        return true;
    }
    if (m->verb == "PING") {
        report(formatLine("PONG", {m->words[0]}));
        return true;
    }
    const auto number = parseNumber(m->words[0]);
    // Window numbers run from 1 to UINT32_MAX; a line with another number is skipped without a
    // reply.
    if (!number || *number == 0 || *number > UINT32_MAX) return true;
    const auto id = static_cast<std::uint32_t>(*number);
    const std::string idText = std::to_string(id);

    if (m->verb == "OPEN") {
        // A number in use keeps its window, and the second OPEN gets no reply.
        if (m_windows.count(id)) return true;
        auto onCancel = [this, idText] { report(formatLine("CANCEL", {idText})); };
        std::unique_ptr<HelperWindow> w;
        if (m->words[1] == "prompt") {
            w = std::make_unique<PromptWindow>(onCancel);
        } else if (m->words[1] == "progress") {
            w = std::make_unique<ProgressWindow>(onCancel);
        } else if (m->words[1] == "notification") {
            w = std::make_unique<NotificationWindow>();
        } else if (m->words[1] == "pinentry") {
            w = std::make_unique<PinEntryWindow>();
        } else if (m->words[1] == "confirm") {
            w = std::make_unique<ConfirmWindow>();
        } else if (m->words[1] == "password") {
            w = std::make_unique<PasswordWindow>();
        } else if (m->words[1] == "form") {
            w = std::make_unique<FormWindow>(
                [this, idText](int control, const char* kind, const std::string& text) {
                    // An empty text is left out, not sent as a trailing space; the reader gets an
                    // empty text in both cases.
                    if (text.empty()) {
                        report(formatLine("EVENT", {idText, std::to_string(control), kind}));
                    } else {
                        report(
                            formatLine("EVENT", {idText, std::to_string(control), kind}, text));
                    }
                });
        } else {
            report(formatLine("GONE", {idText}));
            return true;
        }
        // Must come before the emplace, which moves the pointer out of w.
        w->raise();
        m_windows.emplace(id, std::move(w));
        return true;
    }
    HelperWindow* w = window(id);
    if (m->verb == "ASK") {
        const auto timeout = parseNumber(m->words[1]);
        auto answer = [this, idText](const char* a, const std::string& text) {
            // Compared as a string_view to test the characters, not the address. Text goes out
            // with "ok" alone.
            if (std::string_view(a) == "ok" && !text.empty()) {
                report(formatLine("RESULT", {idText, a}, text));
            } else {
                report(formatLine("RESULT", {idText, a}));
            }
        };
        // A window that is no question, or none, gets its cancel answer at once.
        if (!w || !timeout || *timeout > INT32_MAX || !w->ask(static_cast<int>(*timeout), answer)) {
            report(formatLine("RESULT", {idText, "cancel"}));
        }
        return true;
    }
    if (!w) return true;
    if (m->verb == "SET") {
        w->set(m->words[1], m->text);
    } else if (m->verb == "KEY") {
        w->key(m->words[1]);
    } else if (m->verb == "RAISE") {
        w->raise();
    } else if (m->verb == "CONTROL") {
        int n[5] = {};
        for (int i = 0; i < 5; ++i) {
            // Skips words[2], the kind: i = 0 reads words[1], the control id, and i = 1 to 4 read
            // words[3] to words[6]. "CONTROL 4 12 edit 7 20 100 14 Name" gives 12, 7, 20, 100 and
            // 14.
            const auto v = parseNumber(m->words[i + 1 + (i > 0 ? 1 : 0)]);
            if (!v || *v > 65535) return true;  // a control without a sane place is not made
            n[i] = static_cast<int>(*v);
        }
        w->control(n[0], m->words[2], n[1], n[2], n[3], n[4], m->text);
    } else if (m->verb == "ITEM") {
        const auto control = parseNumber(m->words[1]);
        if (control && *control <= INT32_MAX) w->item(static_cast<int>(*control), m->text);
    } else if (m->verb == "RUN") {
        w->run();
    } else if (m->verb == "CLOSE") {
        // Destroys the window, so w must not be used after this.
        m_windows.erase(id);
    }
    return true;
}

}  // namespace zvdialog
