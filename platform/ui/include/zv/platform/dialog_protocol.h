// The line protocol between our libraries and the dialog helper program (zvdialog).
//
// One message per line: a verb and space-separated words; a message that carries a text has it
// as the rest of the line, with '%', control characters and DEL written as %XX so that a text
// never breaks its line. Lines are UTF-8.
//
// Library to helper:
//   HELLO <version>             first line; answered READY <version>
//   OPEN <id> <kind>            a window of a kind ("prompt", "progress", "notification",
//                               "pinentry", "confirm", "password"); answered GONE <id>
//                               when the helper cannot show one
//   SET <id> <field> <text>     one field of the window: texts, flags and numbers alike
//   KEY <id> mark|erase|clear   key echo of a PIN entry: one mark more, one less, none
//   RAISE <id>                  brings the window to the front
//   ASK <id> <ms>               runs the window as a modal question (0: no time-out); answered
//                               RESULT <id> ok|cancel|timeout [<text>]
//   CONTROL <id> <ctl> <kind> <x> <y> <w> <h> <text>
//                               a control of a form window ("form"): kind label, edit,
//                               multiedit, combo, editcombo, list, check, radio, button,
//                               defbutton or group; place and size in dialog units
//   ITEM <id> <ctl> <text>      one more entry of a form's list or combo box
//   RUN <id>                    the form is complete: shown, modal, until the library closes it
//   CLOSE <id>
//   PING <n>                    answered PONG <n> after every earlier line was handled
//   QUIT
// Helper to library: READY, GONE, CANCEL <id> (the user pressed the window's cancel button),
// RESULT, PONG, and for forms EVENT <id> <ctl> <kind> <text>: "click" and "dblclick" of a
// control, "select" with the chosen entry's index (-1 none), "change" with an edit's new text,
// "check" with 0 or 1, "close" (the close box or Escape).
//
// Fields of the prompt window: title, text, line (the large text line), lineVisible,
// lineColoured, textColoured (0 or 1), picture (102 to 107), cancelVisible, layout (0 or 1:
// arrange the large line for its text). Of the progress window: title, device, pos (0 to 100),
// cancelVisible. Of a form: caption, size ("<w> <h>" in dialog units), and per control
// text.<ctl>, enabled.<ctl>, visible.<ctl> and checked.<ctl> (0 or 1), select.<ctl> (an entry's
// index, -1 none), clear.<ctl> (its entries go), extent.<ctl> (a list's width in pixels). Of the
// signature library's windows: "notification" text; "pinentry" text,
// label, keys (marks only), timer; "confirm" text; "password" title, prompt. The last two are
// questions: ASK answers ok (with what was typed for a password), cancel or timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform::dialog {

constexpr int kProtocolVersion = 1;
// Longer lines are bad input: dropped whole by the reader.
constexpr std::size_t kMaxLine = 16 * 1024;

std::string escapeText(std::string_view text);
// Malformed escapes are kept as they stand.
std::string unescapeText(std::string_view text);

struct Message {
    std::string verb;
    std::vector<std::string> words;
    std::string text;  // unescaped; empty for verbs without a text
};

// Nothing for an unknown verb or a line with too few words.
std::optional<Message> parseLine(std::string_view line);

// verb, words and (escaped) text joined into one line without its line end.
std::string formatLine(std::string_view verb, std::initializer_list<std::string_view> words,
                       std::optional<std::string_view> text = std::nullopt);

// A decimal number word; nothing for anything else.
std::optional<std::uint64_t> parseNumber(std::string_view word);

// What a line of the helper tells the library: READY, PONG, CANCEL, GONE, RESULT or EVENT with
// its number (READY: the version, which may be no number; PONG: the ping; the others: the
// window). Nothing for any other line, for a PONG, CANCEL, GONE, RESULT or EVENT without a
// number, and for an EVENT without a control number.
struct HelperReport {
    std::string verb;
    std::optional<std::uint64_t> number;
    std::string answer;  // RESULT: "ok", "timeout" or anything else, which counts as a cancel;
                         // EVENT: its kind
    std::string text;    // RESULT: the answer's text; EVENT: its text
    int control = 0;     // EVENT: the control
};
std::optional<HelperReport> parseHelperReport(std::string_view line);

// Collects bytes from a stream and hands out complete lines (without "\n" or "\r\n").
class LineBuffer {
  public:
    void feed(const char* data, std::size_t size);
    std::optional<std::string> next();

  private:
    std::string m_pending;
    std::deque<std::string> m_lines;
    bool m_skipping = false;  // inside an overlong line, until its end
};

}  // namespace zv::platform::dialog
