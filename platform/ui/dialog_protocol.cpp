/*
 * Turns dialog messages into single text lines and back, so that two processes can exchange them
 * over a byte stream. A line is a verb, a number of space-separated words fixed by that verb and,
 * for some verbs, an escaped text up to the end of the line. LineBuffer cuts received bytes into
 * lines, parseLine checks a line against the verb table, and parseHelperReport narrows the result
 * to what the helper reports. formatLine goes the other way and writes the separators that
 * parseLine splits at.
 */
#include "zv/platform/dialog_protocol.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace zv::platform::dialog {
namespace {

// words is the number of words required after the verb; text says whether the rest of the line is
// kept as message text. Where text is false, the rest is dropped without an error.
struct VerbRow {
    std::string_view verb;
    std::size_t words;
    bool text;
};

// Both directions share one table: a line is read by the same rules on either side.
constexpr VerbRow kVerbs[] = {
    {"HELLO", 1, false}, {"OPEN", 2, false},  {"SET", 2, true},    {"KEY", 2, false},
    {"RAISE", 1, false}, {"ASK", 2, false},   {"CLOSE", 1, false}, {"PING", 1, false},
    {"QUIT", 0, false},  {"READY", 1, false}, {"GONE", 1, false},  {"CANCEL", 1, false},
    {"RESULT", 2, true}, {"PONG", 1, false},  {"CONTROL", 7, true}, {"ITEM", 2, true},
    {"RUN", 1, false},   {"EVENT", 3, true},
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Control bytes and '%' become '%' and two hex digits, so a line feed turns into %0A and cannot
// end the line early. Bytes from 0x80 up pass unchanged, which leaves UTF-8 intact.
std::string escapeText(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '%' || b < 0x20 || b == 0x7F) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// A '%' without two hex digits behind it is kept as it stands: "50%" and "%zz" stay the same,
// while "%41" becomes "A".
std::string unescapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// "RESULT 5 ok a b" gives the words 5 and ok and the text "a b". A missing word, or an empty one
// from two spaces in a row, fails the line; an empty text does not.
std::optional<Message> parseLine(std::string_view line) {
    Message m;
    auto takeWord = [&line]() {
        const std::size_t end = line.find(' ');
        std::string_view word = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
        return word;
    };
    const std::string_view verb = takeWord();
    const VerbRow* row = nullptr;
    for (const VerbRow& r : kVerbs) {
        if (r.verb == verb) row = &r;
    }
    if (!row) return std::nullopt;
    m.verb = verb;
    for (std::size_t i = 0; i < row->words; ++i) {
        if (line.empty()) return std::nullopt;
        const std::string_view word = takeWord();
        if (word.empty()) return std::nullopt;
        m.words.emplace_back(word);
    }
    if (row->text) m.text = unescapeText(line);
    return m;
}

// Words are written unescaped, so they must not be empty or hold a space or line end, or parseLine
// would split the line differently.
std::string formatLine(std::string_view verb, std::initializer_list<std::string_view> words,
                       std::optional<std::string_view> text) {
    std::string line(verb);
    for (std::string_view w : words) {
        line += ' ';
        line += w;
    }
    if (text) {
        line += ' ';
        line += escapeText(*text);
    }
    return line;
}

std::optional<std::uint64_t> parseNumber(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The end check refuses trailing characters, as in "12x". Signs and values beyond 64 bits fail
    // too.
    if (ec != std::errc{} || end != word.data() + word.size() || word.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<HelperReport> parseHelperReport(std::string_view line) {
    auto m = parseLine(line);
    if (!m) return std::nullopt;
    static constexpr std::string_view kReports[] = {"READY",  "PONG",  "CANCEL",
                                                    "GONE",   "RESULT", "EVENT"};
    if (std::find(std::begin(kReports), std::end(kReports), m->verb) == std::end(kReports)) {
        return std::nullopt;
    }
    HelperReport r;
    r.number = parseNumber(m->words[0]);
    // READY still counts when its word is no number; number is then left empty.
    if (!r.number && m->verb != "READY") return std::nullopt;
    if (m->verb == "RESULT") {
        r.answer = m->words[1];
        r.text = std::move(m->text);
    }
    if (m->verb == "EVENT") {
        const auto control = parseNumber(m->words[1]);
        if (!control || *control > INT32_MAX) return std::nullopt;
        r.control = static_cast<int>(*control);
        r.answer = m->words[2];
        r.text = std::move(m->text);
    }
    r.verb = std::move(m->verb);
    return r;
}

// An unfinished line waits in m_pending for the next call, so a line may arrive in pieces. One
// longer than kMaxLine is dropped whole: m_skipping discards its remainder up to the line feed,
// and collecting starts afresh after it.
void LineBuffer::feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (!m_skipping) {
                if (!m_pending.empty() && m_pending.back() == '\r') m_pending.pop_back();
                m_lines.push_back(std::move(m_pending));
            }
            m_pending.clear();
            m_skipping = false;
            continue;
        }
        if (m_skipping) continue;
        if (m_pending.size() >= kMaxLine) {
            m_pending.clear();
            m_skipping = true;
            continue;
        }
        m_pending += c;
    }
}

std::optional<std::string> LineBuffer::next() {
    if (m_lines.empty()) return std::nullopt;
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

}  // namespace zv::platform::dialog
