/*
 * Parses INF text into sections of keyed lines and serves them both to C++ callers and through
 * SetupAPI-style C functions. InfFile::open reads a file and hands it to parse, which first
 * collects raw sections, then takes the Strings section as a dictionary and builds the final
 * sections with %name% tokens replaced. From then on the sections are just read: an HINF is the
 * InfFile pointer itself, and an INFCONTEXT holds section and line indexes into it. A handle
 * therefore has to stay open while its contexts are in use. The C functions report failures
 * through a per-thread last error.
 */
#include "zv/driverstore/inf.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace zv::driverstore {
namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::size_t kMaxSectionName = 255;
constexpr std::size_t kMaxFields = 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// The flag records that quotes were seen, so an explicit "" can be told from a field with no text.
struct RawField {
    std::string text;
    bool quoted = false;
};

// Splits one logical line into its key and fields; false on a syntax error.
bool splitLine(const std::string& line, std::optional<std::string>& key,
               std::vector<RawField>& fields) {
    std::vector<RawField> parts;
    RawField cur;
    bool inQuote = false, sawEquals = false, keyQuoted = false;
    std::string keyText;
    std::string pending;  // unquoted text of the current field, trimmed at its end
    bool any = false;
    // Ends the current field. Unquoted text loses its trailing blanks here, while quoted text is
    // already in cur.text and keeps its own: "a " b becomes the field 'a b'.
    auto flush = [&] {
        cur.text += trim(pending);
        pending.clear();
        parts.push_back(cur);
        cur = RawField{};
        any = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inQuote) {
            if (c == '"') {
                // A doubled quote inside quotes stands for one quote character: "say ""hi""" gives
                // say "hi".
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    cur.text.push_back('"');
                    ++i;
                } else {
                    inQuote = false;
                }
            } else {
                cur.text.push_back(c);
            }
            continue;
        }
        if (c == '"') {
            cur.text += trim(pending);
            pending.clear();
            inQuote = true;
            cur.quoted = true;
            any = true;
        } else if (c == ';') {
            // Reached outside quotes alone, so a quoted semicolon stays part of its field.
            break;
        } else if (c == '=' && !sawEquals) {
            sawEquals = true;
            flush();
            // The key must be the single part before the first '='. The line a,b=c is a syntax
            // error, while a=b=c has the key a and the field b=c.
            if (parts.size() != 1) return false;
            keyText = parts[0].text;
            keyQuoted = parts[0].quoted;
            parts.clear();
        } else if (c == ',') {
            flush();
            if (parts.size() > kMaxFields) return false;
        } else {
            // Blanks before a field's first character are dropped. Later ones are kept until flush
            // trims the end, so blanks between words survive.
            if (!(c == ' ' || c == '\t') || any || !pending.empty()) pending.push_back(c);
            any = true;
        }
    }
    if (inQuote) return false;
    (void)keyQuoted;
    // The last field has no comma after it and is flushed here. A trailing comma or '=' still
    // yields an empty field: "a," gives two fields and "a=" gives the key a with one empty field.
    if (any || !pending.empty() || !parts.empty() || sawEquals) flush();
    if (sawEquals) key = keyText;
    fields = std::move(parts);
    if (!sawEquals && fields.size() == 1 && fields[0].text.empty() && !fields[0].quoted)
        fields.clear();
    return true;
}

// Replaces %name% from the strings map, whose keys are lower case. %% gives one percent sign, and
// a percent sign without a partner is copied along with the rest of the text. Inserted text is not
// scanned again.
std::string substitute(const std::string& text, const std::map<std::string, std::string>& strings) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const std::size_t end = text.find('%', i + 1);
        if (end == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        const std::string name = text.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out.push_back('%');
        } else {
            std::string k;
            for (char c : name) k.push_back(lower(c));
            auto it = strings.find(k);
            // An unknown name keeps its percent signs. Directory ids such as %12% thus pass
            // through unchanged when Strings does not define them, and imageName in the store code
            // depends on that.
            out += it != strings.end() ? it->second : text.substr(i, end - i + 1);
        }
        i = end;
    }
    return out;
}

// Set on failure and not cleared on success, so it has meaning just after a call that failed on
// the same thread.
thread_local std::uint32_t t_lastError = 0;

}  // namespace

// Folds ASCII letters alone; other bytes, such as those of UTF-8 text, must be equal.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::unique_ptr<InfFile> InfFile::parse(std::string_view text, unsigned* errorLine,
                                        std::uint32_t* error) {
    auto fail = [&](unsigned line, std::uint32_t e) -> std::unique_ptr<InfFile> {
        if (errorLine) *errorLine = line;
        if (error) *error = e;
        return nullptr;
    };
    if (text.size() > kMaxInfSize) return fail(0, kErrorInvalidData);
    // The UTF-8 byte order mark has to go first, or the first section header would not start with
    // '['.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        text.remove_prefix(3);
    }
    // Refusing zero bytes lets SetupGetStringFieldA copy fields as C strings without cutting them
    // short. It also turns away UTF-16 text holding ASCII characters.
    if (text.find('\0') != std::string_view::npos) return fail(0, kErrorInvalidData);

    struct Pending {
        std::optional<std::string> key;
        std::vector<RawField> fields;
        unsigned number;
    };
    // The vector keeps the sections in file order, and the map finds a section's position by its
    // lower-case name.
    std::vector<std::pair<std::string, std::vector<Pending>>> raw;
    std::map<std::string, std::size_t> index;
    std::vector<Pending>* current = nullptr;
    unsigned number = 0;
    std::size_t pos = 0;
    // A pos of size + 1 marks the end, so empty text still makes one pass and gives a file without
    // sections.
    while (pos <= text.size()) {
        // One logical line: physical lines joined where one ends in '\'.
        std::string logical;
        const unsigned first = number + 1;
        for (;;) {
            const std::size_t end = text.find('\n', pos);
            std::string_view phys = text.substr(
                pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
            ++number;
            pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
            std::string t = trim(phys);
            // A semicolon anywhere in the physical line, even a quoted one, turns off the
            // continuation.
            const bool more = !t.empty() && t.back() == '\\' && t.find(';') == std::string::npos;
            // Just the backslash is removed, so blanks before it stay: "a, \" followed by "b"
            // joins to "a, b".
            if (more) t.pop_back();
            logical += t;
            if (logical.size() > kMaxInfLine) return fail(number, ERROR_GENERAL_SYNTAX);
            if (!more || pos > text.size()) break;
        }
        const std::string line = trim(logical);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // The name ends at the first ']', and nothing but a comment may follow it. Blanks
            // inside the brackets are trimmed, so "[ Version ] ; x" opens Version.
            const std::size_t close = line.find(']');
            if (close == std::string::npos) return fail(first, ERROR_BAD_SECTION_NAME_LINE);
            const std::string rest = trim(std::string_view(line).substr(close + 1));
            if (!rest.empty() && rest[0] != ';') return fail(first, ERROR_BAD_SECTION_NAME_LINE);
            const std::string name = trim(std::string_view(line).substr(1, close - 1));
            if (name.empty()) return fail(first, ERROR_BAD_SECTION_NAME_LINE);
            if (name.size() > kMaxSectionName) return fail(first, ERROR_SECTION_NAME_TOO_LONG);
            std::string k;
            for (char c : name) k.push_back(lower(c));
            auto it = index.find(k);
            if (it == index.end()) {
                index[k] = raw.size();
                raw.push_back({name, {}});
                // Growing raw may move its elements, so current is taken again after each
                // push_back and must not be kept across one.
                current = &raw.back().second;
            } else {
                current = &raw[it->second].second;  // a repeated section adds to the first
            }
            continue;
        }
        if (!current) return fail(first, ERROR_EXPECTED_SECTION_NAME);
        Pending p;
        p.number = first;
        if (!splitLine(line, p.key, p.fields)) return fail(first, ERROR_GENERAL_SYNTAX);
        current->push_back(std::move(p));
    }

    // Strings first, then every field with %name% replaced (quoted or not).
    std::map<std::string, std::string> strings;
    // This needs a pass of its own, because Strings may stand after the lines that use it. When a
    // string is defined twice the last one wins, unlike line(), which returns the first match.
    for (const auto& [name, lines] : raw) {
        if (!sameText(name, "Strings")) continue;
        for (const auto& l : lines) {
            if (!l.key || l.fields.empty()) continue;
            std::string k;
            for (char c : *l.key) k.push_back(lower(c));
            strings[k] = l.fields[0].text;
        }
    }
    auto file = std::unique_ptr<InfFile>(new InfFile);
    for (auto& [name, lines] : raw) {
        InfSection s;
        s.name = name;
        // The Strings section keeps its text as written; a %name% inside a string is not expanded.
        const bool isStrings = sameText(name, "Strings");
        for (auto& l : lines) {
            InfLine out;
            out.number = l.number;
            if (l.key) out.key = isStrings ? *l.key : substitute(*l.key, strings);
            for (auto& f : l.fields)
                out.fields.push_back(isStrings ? f.text : substitute(f.text, strings));
            s.lines.push_back(std::move(out));
        }
        file->m_sections.push_back(std::move(s));
    }
    return file;
}

std::unique_ptr<InfFile> InfFile::open(const std::string& path, unsigned* errorLine,
                                       std::uint32_t* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A failure to open or an oversized file leaves *errorLine untouched; parse sets it for
        // errors in the text.
        if (error) *error = kErrorFileNotFound;
        return nullptr;
    }
    std::string text;
    char buf[65536];
    // The last read usually comes up short and sets the fail state, so gcount decides whether
    // bytes remain to be taken. A file of 70000 bytes arrives as 65536 and then 4464.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxInfSize) {
            if (error) *error = kErrorInvalidData;
            return nullptr;
        }
    }
    return parse(text, errorLine, error);
}

// The pointer belongs to this InfFile and ends with it.
const InfSection* InfFile::section(std::string_view name) const {
    for (const auto& s : m_sections) {
        if (sameText(s.name, name)) return &s;
    }
    return nullptr;
}

const InfLine* InfFile::line(std::string_view sectionName, std::string_view key) const {
    const InfSection* s = section(sectionName);
    if (!s) return nullptr;
    for (const auto& l : s->lines) {
        if (l.key && sameText(*l.key, key)) return &l;
    }
    return nullptr;
}

std::optional<std::string> InfFile::value(std::string_view sectionName,
                                          std::string_view key) const {
    const InfLine* l = line(sectionName, key);
    // A missing key gives nothing, but "key=" gives an empty string, since such a line has one
    // empty field.
    if (!l || l->fields.empty()) return std::nullopt;
    return l->fields[0];
}

}  // namespace zv::driverstore

// ---- SetupAPI's INF functions ------------------------------------------------------------------

using zv::driverstore::InfFile;
using zv::driverstore::InfLine;
using zv::driverstore::sameText;
using zv::driverstore::t_lastError;

namespace {
constexpr std::uint32_t kErrorInvalidHandle = 6;

// Filters out null and the invalid-handle value. Anything else is cast unchecked, so it must come
// from SetupOpenInfFileA and not be closed yet.
InfFile* infOf(HINF h) {
    return (h && h != INVALID_HANDLE_VALUE_INF) ? static_cast<InfFile*>(h) : nullptr;
}

// Checks both indexes against the file, so a context with a bad position yields null instead of an
// access out of range.
const InfLine* lineOf(const INFCONTEXT* c) {
    if (!c) return nullptr;
    InfFile* f = infOf(c->Inf);
    if (!f || c->Section >= f->sections().size()) return nullptr;
    const auto& s = f->sections()[c->Section];
    if (c->Line >= s.lines.size()) return nullptr;
    return &s.lines[c->Line];
}

BOOL failWith(std::uint32_t e) {
    t_lastError = e;
    return 0;
}

// Gives the position rather than a pointer because an INFCONTEXT stores indexes; -1 also covers a
// null file or name.
long sectionIndex(InfFile* f, const char* name) {
    if (!f || !name) return -1;
    for (std::size_t i = 0; i < f->sections().size(); ++i) {
        if (sameText(f->sections()[i].name, name)) return static_cast<long>(i);
    }
    return -1;
}
}  // namespace

// The second and third arguments are ignored. Failure returns INVALID_HANDLE_VALUE_INF, not null.
HINF SetupOpenInfFileA(const char* fileName, const char*, DWORD, unsigned* errorLine) {
    if (!fileName) {
        t_lastError = 87;
        return INVALID_HANDLE_VALUE_INF;
    }
    std::uint32_t error = 0;
    auto f = InfFile::open(fileName, errorLine, &error);
    if (!f) {
        t_lastError = error;
        return INVALID_HANDLE_VALUE_INF;
    }
    // Ownership passes to the caller, who gives it back through SetupCloseInfFile.
    return f.release();
}

void SetupCloseInfFile(HINF inf) { delete infOf(inf); }

BOOL SetupFindFirstLineA(HINF inf, const char* section, const char* key, PINFCONTEXT context) {
    InfFile* f = infOf(inf);
    if (!f || !context) return failWith(kErrorInvalidHandle);
    const long s = sectionIndex(f, section);
    if (s < 0) return failWith(ERROR_SECTION_NOT_FOUND);
    const auto& lines = f->sections()[static_cast<std::size_t>(s)].lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A null key accepts the first line, keyed or not, so an empty section still ends in
        // ERROR_LINE_NOT_FOUND.
        if (!key || (lines[i].key && sameText(*lines[i].key, key))) {
            *context = INFCONTEXT{inf, inf, static_cast<unsigned>(s), static_cast<unsigned>(i)};
            return 1;
        }
    }
    return failWith(ERROR_LINE_NOT_FOUND);
}

BOOL SetupFindNextLine(const INFCONTEXT* in, PINFCONTEXT out) {
    if (!lineOf(in) || !out) return failWith(87);
    const auto& lines = infOf(in->Inf)->sections()[in->Section].lines;
    if (in->Line + 1 >= lines.size()) return failWith(ERROR_LINE_NOT_FOUND);
    *out = *in;
    ++out->Line;
    return 1;
}

// The search starts after the current line and stays in its section. in and out may be the same
// context, which lets a caller loop with one variable.
BOOL SetupFindNextMatchLineA(const INFCONTEXT* in, const char* key, PINFCONTEXT out) {
    if (!lineOf(in) || !out) return failWith(87);
    if (!key) return SetupFindNextLine(in, out);
    const auto& lines = infOf(in->Inf)->sections()[in->Section].lines;
    for (std::size_t i = in->Line + 1; i < lines.size(); ++i) {
        if (lines[i].key && sameText(*lines[i].key, key)) {
            *out = *in;
            out->Line = static_cast<unsigned>(i);
            return 1;
        }
    }
    return failWith(ERROR_LINE_NOT_FOUND);
}

// index counts from 0 over the section's stored lines; blank and comment lines were dropped by
// parse.
BOOL SetupGetLineByIndexA(HINF inf, const char* section, DWORD index, PINFCONTEXT context) {
    InfFile* f = infOf(inf);
    if (!f || !context) return failWith(kErrorInvalidHandle);
    const long s = sectionIndex(f, section);
    if (s < 0) return failWith(ERROR_SECTION_NOT_FOUND);
    if (index >= f->sections()[static_cast<std::size_t>(s)].lines.size())
        return failWith(ERROR_LINE_NOT_FOUND);
    *context = INFCONTEXT{inf, inf, static_cast<unsigned>(s), index};
    return 1;
}

// An empty section gives 0, while a missing section or a bad handle gives -1.
long SetupGetLineCountA(HINF inf, const char* section) {
    InfFile* f = infOf(inf);
    const long s = sectionIndex(f, section);
    if (s < 0) {
        t_lastError = f ? ERROR_SECTION_NOT_FOUND : kErrorInvalidHandle;
        return -1;
    }
    return static_cast<long>(f->sections()[static_cast<std::size_t>(s)].lines.size());
}

// The key is not counted. A bad context also returns 0, with the last error set to 87.
DWORD SetupGetFieldCount(const INFCONTEXT* context) {
    const InfLine* l = lineOf(context);
    if (!l) {
        t_lastError = 87;
        return 0;
    }
    return static_cast<DWORD>(l->fields.size());
}

BOOL SetupGetStringFieldA(const INFCONTEXT* context, DWORD index, char* buffer, DWORD size,
                          DWORD* required) {
    const InfLine* l = lineOf(context);
    if (!l) return failWith(87);
    std::string text;
    // Index 0 is the key, empty when the line has none, and fields count from 1.
    if (index == 0) {
        text = l->key.value_or(std::string());
    } else if (index <= l->fields.size()) {
        text = l->fields[index - 1];
    } else {
        return failWith(87);
    }
    const DWORD need = static_cast<DWORD>(text.size() + 1);
    // Set before the buffer is checked, so a caller can learn the size from a null buffer of size
    // 0 or from a failed call. The text "abc" needs 4 bytes with its terminator.
    if (required) *required = need;
    if (!buffer) return size == 0 ? 1 : failWith(87);
    if (size < need) return failWith(122);
    std::memcpy(buffer, text.c_str(), need);
    return 1;
}

BOOL SetupGetIntField(const INFCONTEXT* context, DWORD index, int* value) {
    const InfLine* l = lineOf(context);
    if (!l || !value) return failWith(87);
    std::string text;
    if (index == 0)
        text = l->key.value_or(std::string());
    else if (index <= l->fields.size())
        text = l->fields[index - 1];
    else
        return failWith(87);
    if (text.empty()) return failWith(13);
    std::size_t i = 0;
    bool negative = false;
    // One sign may precede the digits or the 0x prefix; a sign or a prefix with no digit after it
    // is refused below.
    if (text[0] == '-' || text[0] == '+') negative = text[i++] == '-';
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return failWith(13);
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char c = static_cast<char>(text[i] | 0x20);
        int d;
        if (text[i] >= '0' && text[i] <= '9')
            d = text[i] - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return failWith(13);
        v = v * base + d;
        // Checked after each digit, so v cannot overflow however long the text is. Values up to
        // 0xFFFFFFFF pass and wrap into int, so 0xFFFFFFFF is returned as -1.
        if (v > 0xFFFFFFFFLL) return failWith(13);
    }
    *value = static_cast<int>(negative ? -v : v);
    return 1;
}

std::uint32_t SetupGetLastError() { return t_lastError; }
