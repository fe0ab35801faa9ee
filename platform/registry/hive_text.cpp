/*
 * Converts a tree of registry keys to and from the text form of registry export files, and
 * supplies the lookups and name checks for that tree. When reading, section lines select or create
 * the current key, and the value lines after them are decoded and stored there. When writing, the
 * tree is walked recursively, each key before its subkeys. Subkeys are inserted in caseless order,
 * which their binary search depends on, while values keep the order of arrival and are searched
 * one by one.
 */
#include "hive_text.h"

#include <algorithm>
#include <cstdio>

#include "zv/platform/registry.h"

namespace zv::platform::hive {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// regedit starts a new line once a hex list passes this column.
constexpr std::size_t kHexWrapColumn = 76;

// Folds ASCII letters only and does not depend on the locale, so the bytes of UTF-8 text pass
// unchanged and the order of subkeys is the same everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Must fold case exactly as namesEqual does, because a lookup uses this to find the position and
// namesEqual to confirm it. The unsigned casts put bytes from 0x80 up after ASCII whether or not
// char is signed.
bool lessCaseless(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
}

bool startsWithCaseless(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && namesEqual(s.substr(0, prefix.size()), prefix);
}

// Also drops '\r', since parse splits at '\n' only and files may end their lines with "\r\n".
std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s) { return trimLeft(trimRight(s)); }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 1 to maxDigits hex digits, nothing else.
bool parseHexNumber(std::string_view s, std::size_t maxDigits, std::uint32_t& out) {
    // The digit limit is what prevents overflow: 8 digits fill the 32 bits exactly. out is written
    // only on success.
    if (s.empty() || s.size() > maxDigits) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
}

// A quoted string at the start of s: consumes it and returns its unescaped text. regedit
// escapes only '\' and '"'; any other backslash is taken literally, as people write paths.
bool parseQuoted(std::string_view& s, std::string& out) {
    // From "a\"b"=1 it yields a"b and leaves =1 in s. Without a closing quote it fails and s is
    // not advanced, though out may already hold part of the text.
    if (s.empty() || s.front() != '"') return false;
    out.clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        // Both "C:\tmp" and "C:\\tmp" therefore read as C:\tmp.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out += s[++i];
            continue;
        }
        out += c;
    }
    return false;
}

bool parseHexList(std::string_view s, std::vector<std::uint8_t>& out) {
    out.clear();
    s = trim(s);
    // An empty list is a value of zero bytes, not an error.
    if (s.empty()) return true;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        const std::size_t comma = s.find(',', pos);
        const std::string_view item =
            trim(s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos));
        const bool last = comma == std::string_view::npos;
        // "1,ff," gives the bytes 01 and ff. A comma alone, or an empty item between two commas,
        // reaches the number check and fails.
        if (item.empty() && last && !out.empty()) break;  // a trailing comma
        std::uint32_t byte = 0;
        if (!parseHexNumber(item, 2, byte)) return false;
        out.push_back(static_cast<std::uint8_t>(byte));
        if (last) break;
        pos = comma + 1;
    }
    return out.size() <= kRegMaxValueSize;
}

std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// A REG_SZ that reads back unchanged from its quoted form: one terminating NUL, no line breaks.
bool quotable(const Value& v) {
    // Values refused here are written as hex instead, so no byte is lost. Data without the final
    // NUL would gain one if quoted, and a NUL in the middle fails the control character test
    // below.
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < v.data.size(); ++i) {
        const std::uint8_t c = v.data[i];
        if (c < 0x20 && c != '\t') return false;
    }
    return true;
}

// line arrives with the name and type prefix already in it, and that prefix counts towards the
// column.
void writeHexList(std::string& out, std::string line, const std::vector<std::uint8_t>& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < data.size(); ++i) {
        line += kDigits[data[i] >> 4];
        line += kDigits[data[i] & 0xF];
        if (i + 1 < data.size()) {
            line += ',';
            // Tested only after a comma, so a break falls between two bytes and the last line
            // never ends in '\'. A continuation line has 2 blanks and 3 characters per byte, so it
            // breaks after 25 bytes, at 77 characters.
            if (line.size() > kHexWrapColumn) {
                out += line;
                out += "\\\n";
                line = "  ";
            }
        }
    }
    out += line;
    out += '\n';
}

void writeValue(std::string& out, const Value& v) {
    // The unnamed value is written as a bare @, which parse turns back into an empty name.
    std::string line = v.name.empty() ? std::string("@") : "\"" + escape(v.name) + "\"";
    line += '=';
    if (quotable(v)) {
        const std::string_view text(reinterpret_cast<const char*>(v.data.data()),
                                    v.data.size() - 1);
        out += line + "\"" + escape(text) + "\"\n";
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // The bytes are stored lowest first: 01 00 00 00 becomes dword:00000001. A REG_DWORD of
        // another size takes the hex form below, which keeps its type and exact length.
        const std::uint32_t d = static_cast<std::uint32_t>(v.data[0]) |
                                static_cast<std::uint32_t>(v.data[1]) << 8 |
                                static_cast<std::uint32_t>(v.data[2]) << 16 |
                                static_cast<std::uint32_t>(v.data[3]) << 24;
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += line + buf + "\n";
    } else if (v.type == REG_BINARY) {
        writeHexList(out, line + "hex:", v.data);
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        writeHexList(out, line + buf, v.data);
    }
}

// False as soon as the text has grown past limit.
bool writeKey(std::string& out, const Key& key, std::string& path, std::size_t limit) {
    // The header is written even for a key without values, so empty keys survive a round trip.
    out += '[';
    out += path;
    out += "]\n";
    for (const Value& v : key.values) {
        writeValue(out, v);
        // Checked after the value is appended, so out may already be longer than limit when this
        // returns false.
        if (out.size() > limit) return false;
    }
    out += '\n';
    if (out.size() > limit) return false;
    for (const Key& sub : key.subkeys) {
        const std::size_t at = path.size();
        path += '\\';
        path += sub.name;
        const bool ok = writeKey(out, sub, path, limit);
        // One path buffer serves the whole walk; cutting it back here, on failure too, lets the
        // next sibling start from the parent's path.
        path.resize(at);
        if (!ok) return false;
    }
    return true;
}

// The data after "name=" on one logical line (continuations already joined).
bool parseData(std::string_view s, Value& v) {
    s = trim(s);
    if (!s.empty() && s.front() == '"') {
        std::string text;
        // Anything but blanks after the closing quote makes the line invalid.
        if (!parseQuoted(s, text) || !trim(s).empty()) return false;
        // The terminating NUL that is added below counts towards the size limit.
        if (text.size() + 1 > kRegMaxValueSize) return false;
        v.type = REG_SZ;
        v.data.assign(text.begin(), text.end());
        v.data.push_back(0);
        return true;
    }
    if (startsWithCaseless(s, "dword:")) {
        std::uint32_t d = 0;
        // The digits are hexadecimal, so dword:10 is 16 and is stored as 10 00 00 00.
        if (!parseHexNumber(s.substr(6), 8, d)) return false;
        v.type = REG_DWORD;
        v.data = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                  static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)};
        return true;
    }
    if (startsWithCaseless(s, "hex:")) {
        v.type = REG_BINARY;
        return parseHexList(s.substr(4), v.data);
    }
    if (startsWithCaseless(s, "hex(")) {
        const std::size_t close = s.find("):");
        if (close == std::string_view::npos) return false;
        // The type stands between "hex(" and "):" and is hexadecimal as well: hex(7):61,00 gives
        // type 7 with two bytes.
        if (!parseHexNumber(s.substr(4, close - 4), 8, v.type)) return false;
        return parseHexList(s.substr(close + 2), v.data);
    }
    return false;  // also "-", the deletion mark of import files, which a hive never holds
}

bool parseSection(std::string_view line, std::string_view rootName, Key& root, Key*& current) {
    if (line.size() < 2 || line.back() != ']') return false;
    std::string_view inner = line.substr(1, line.size() - 2);
    std::size_t sep = inner.find('\\');
    // Without a backslash sep is npos and the whole text is compared, so a header with just the
    // root name selects the root itself.
    if (!namesEqual(inner.substr(0, sep), rootName)) return false;
    Key* key = &root;
    std::size_t depth = 0;
    while (sep != std::string_view::npos) {
        inner.remove_prefix(sep + 1);
        sep = inner.find('\\');
        const std::string_view name = inner.substr(0, sep);
        if (!validKeyName(name) || ++depth > kRegMaxKeyDepth) return false;
        // Missing parents are created on the way, so [Root\A\B] works without an earlier [Root\A].
        // An insertion may shift other keys, so do not hold a Key pointer across this call;
        // current is set anew only once the whole path is accepted.
        key = &addSubkey(*key, name);
    }
    current = key;
    return true;
}

}  // namespace

bool namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Key* findSubkey(Key& key, std::string_view name) {
    // Casting const away is allowed here because the caller passed a key it may modify.
    return const_cast<Key*>(findSubkey(static_cast<const Key&>(key), name));
}

const Key* findSubkey(const Key& key, std::string_view name) {
    auto it =
        std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name,
                         [](const Key& k, std::string_view n) { return lessCaseless(k.name, n); });
    // lower_bound gives the first name not less than the one sought, which may be a different,
    // later name, so equality has to be tested.
    if (it != key.subkeys.end() && namesEqual(it->name, name)) return &*it;
    return nullptr;
}

// An existing key is returned with the spelling it already has. The name is not checked here;
// parseSection does that before calling.
Key& addSubkey(Key& key, std::string_view name) {
    auto it =
        std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name,
                         [](const Key& k, std::string_view n) { return lessCaseless(k.name, n); });
    if (it != key.subkeys.end() && namesEqual(it->name, name)) return *it;
    Key fresh;
    fresh.name = std::string(name);
    return *key.subkeys.insert(it, std::move(fresh));
}

Value* findValue(Key& key, std::string_view name) {
    return const_cast<Value*>(findValue(static_cast<const Key&>(key), name));
}

const Value* findValue(const Key& key, std::string_view name) {
    for (const Value& v : key.values) {
        if (namesEqual(v.name, name)) return &v;
    }
    return nullptr;
}

// A backslash would split the name into two path levels, and a line break would cut the section
// line apart.
bool validKeyName(std::string_view name) {
    if (name.empty() || name.size() > kRegMaxKeyName) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

// An empty name is allowed, as it stands for the unnamed value, and so is a backslash, which is
// escaped when written.
bool validValueName(std::string_view name) {
    if (name.size() > kRegMaxValueName) return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Clears root first and fills it while reading, so after a false result it may hold part of the
// tree and should not be used.
bool parse(std::string_view text, std::string_view rootName, Key& root) {
    root = Key{};
    root.name = std::string(rootName);
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
    if (text.find('\0') != std::string_view::npos) return false;

    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }

    std::size_t i = 0;
    while (i < lines.size() && trim(lines[i]).empty()) ++i;
    if (i == lines.size()) return true;  // an empty file is an empty hive
    // The header must match exactly, including case, apart from blanks around it.
    if (trim(lines[i]) != kHeader) return false;

    Key* current = nullptr;
    for (++i; i < lines.size(); ++i) {
        const std::string_view line = trim(lines[i]);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            if (!parseSection(line, rootName, root, current)) return false;
            continue;
        }
        // current is null until the first section line, so a value in front of it is an error.
        if (!current || (line.front() != '"' && line.front() != '@')) return false;

        std::string_view rest = line;
        Value v;
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else if (!parseQuoted(rest, v.name)) {
            return false;
        }
        rest = trimLeft(rest);
        if (rest.empty() || rest.front() != '=') return false;
        rest.remove_prefix(1);

        // Hex lists run over several lines, each but the last ending in '\'.
        std::string joined(rest);
        // Only hex data continues on further lines; the first line decides this through rest.
        // "hex:01,\" followed by "  02" is joined to "hex:01,02".
        while (!joined.empty() && joined.back() == '\\' && startsWithCaseless(trim(rest), "hex")) {
            joined.pop_back();
            // Advancing the outer index keeps the joined lines from being read again as values. A
            // '\' on the last line of the file has nothing to continue with and fails.
            if (++i == lines.size()) return false;
            joined += trim(lines[i]);
        }
        if (!validValueName(v.name) || !parseData(joined, v)) return false;
        // When a name appears twice in one key, the later value wins but keeps the earlier one's
        // place in the list.
        if (Value* old = findValue(*current, v.name)) {
            *old = std::move(v);
        } else {
            current->values.push_back(std::move(v));
        }
    }
    return true;
}

// The header line counts towards limit as well. When the result is false, out holds incomplete
// text.
bool serialize(const Key& root, std::string_view rootName, std::size_t limit, std::string& out) {
    out.assign(kHeader);
    out += "\n\n";
    std::string path(rootName);
    return writeKey(out, root, path, limit);
}

// A key without subkeys gives 0, and one with a chain A\B below it gives 2.
std::size_t depthBelow(const Key& key) {
    std::size_t deepest = 0;
    for (const Key& sub : key.subkeys) deepest = std::max(deepest, 1 + depthBelow(sub));
    return deepest;
}

}  // namespace zv::platform::hive
