/*
 * Keeps German and English text tables in memory, picks the language from an override or the
 * locale environment, and converts between UTF-8, UTF-16 and Windows-1252. Registration stores
 * pointers into the caller's tables under an exclusive lock; lookups take the same lock shared and
 * return views of the table's own characters, so a registered table has to live as long as lookups
 * can happen. The process-wide table and the module tables are separate id spaces. The two
 * overrides are independent atomics: one chooses the texts, the other the primary language id.
 */
#include "zv/platform/strings.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace zv::platform {
namespace {

std::shared_mutex g_tablesMutex;
// Allocated on first use and not deleted, so destructors of other static objects can still look up
// texts at exit. Callers hold g_tablesMutex.
std::unordered_map<std::uint32_t, const StringEntry*>& entries() {
    static auto* map = new std::unordered_map<std::uint32_t, const StringEntry*>;
    return *map;
}

// 0: none, else the Language value.
std::atomic<std::uint16_t> g_override{0};

using Table = std::unordered_map<std::uint32_t, const StringEntry*>;

// Module name -> its table; under g_tablesMutex.
std::unordered_map<std::string, Table>& moduleTables() {
    static auto* map = new std::unordered_map<std::string, Table>;
    return *map;
}

// Stores the address of the caller's entries, not copies. An id already present keeps its first
// entry while the loop goes on to add the remaining ids; the result is false if some id belonged
// to a different entry.
bool addEntries(Table& table, std::span<const StringEntry> entries) {
    bool clean = true;
    for (const StringEntry& e : entries) {
        auto [it, added] = table.try_emplace(e.id, &e);
        // Comparing addresses lets the same array be registered again without a clash; an equal
        // entry in another array does clash.
        if (!added && it->second != &e) clean = false;
    }
    return clean;
}

// Gives the text in the asked language, else the other one, else nothing if the id is unknown or
// both texts are null. The view points at the entry's characters and not into the map, so it
// outlives the caller's lock.
std::optional<std::string_view> textOf(const Table& table, std::uint32_t id, Language language) {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    const StringEntry& e = *it->second;
    const char* first = language == Language::German ? e.de : e.en;
    const char* other = language == Language::German ? e.en : e.de;
    if (first) return std::string_view(first);
    if (other) return std::string_view(other);
    return std::nullopt;
}

// The value of the first set locale variable; LANGUAGE may list several, the first counts.
std::string_view localeName() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // An empty variable counts as unset, so the search moves on to the next name.
        if (!v || !*v) continue;
        std::string_view value(v);
        // "de:en" gives "de"; without a colon find returns npos and the whole value stays. The
        // view refers to the environment's own storage, so use it before a variable changes.
        return value.substr(0, value.find(':'));
    }
    return {};
}

// -1: none set.
std::atomic<int> g_primaryOverride{-1};

}  // namespace

bool registerStringTable(std::span<const StringEntry> table) {
    std::unique_lock guard(g_tablesMutex);
    return addEntries(entries(), table);
}

Language languageFromEnvironment() {
    // A prefix test, so "de", "de_AT" and "de_DE.UTF-8" all match; an unset locale is empty and
    // gives English.
    return localeName().starts_with("de") ? Language::German : Language::English;
}

Language currentLanguage() {
    const auto o = g_override.load(std::memory_order_relaxed);
    return o ? static_cast<Language>(o) : languageFromEnvironment();
}

void setLanguageOverride(std::optional<Language> language) {
    g_override.store(language ? static_cast<std::uint16_t>(*language) : 0,
                     std::memory_order_relaxed);
}

std::optional<std::string_view> loadString(std::uint32_t id) {
    return loadString(id, currentLanguage());
}

std::optional<std::string_view> loadString(std::uint32_t id, Language language) {
    std::shared_lock guard(g_tablesMutex);
    return textOf(entries(), id, language);
}

bool registerStringTable(std::string_view module, std::span<const StringEntry> table) {
    std::unique_lock guard(g_tablesMutex);
    // operator[] creates the module's table at its first registration; later tables of the same
    // module are added to it.
    return addEntries(moduleTables()[std::string(module)], table);
}

std::optional<std::string_view> loadString(std::string_view module, std::uint32_t id) {
    return loadString(module, id, currentLanguage());
}

std::optional<std::string_view> loadString(std::string_view module, std::uint32_t id,
                                           Language language) {
    std::shared_lock guard(g_tablesMutex);
    // Uses find because operator[] would insert a missing module, a write that the shared lock
    // does not permit.
    auto it = moduleTables().find(std::string(module));
    if (it == moduleTables().end()) return std::nullopt;
    return textOf(it->second, id, language);
}

std::uint16_t primaryLanguageFromEnvironment() {
    const std::string_view locale = localeName();
    // Cuts territory, encoding and modifier: "de_DE.UTF-8" and "de@euro" both become "de",
    // "C.UTF-8" becomes "C".
    const std::string_view code = locale.substr(0, locale.find_first_of("_.@"));
    static constexpr struct {
        std::string_view code;
        std::uint16_t id;
    } kIds[] = {
        {"de", LANG_GERMAN},
        {"en", LANG_ENGLISH},
        {"es", 0x0A},
        {"fr", LANG_FRENCH},
        {"it", 0x10},
        {"nl", 0x13},
        {"pl", 0x15},
        {"pt", 0x16},
        {"tr", LANG_TURKISH},
        {"C", LANG_ENGLISH},
        {"POSIX", LANG_ENGLISH},
    };
    if (code.empty()) return LANG_ENGLISH;
    for (const auto& k : kIds) {
        if (k.code == code) return k.id;
    }
    // A locale that is set but not listed is neutral, unlike an unset one, which counts as English
    // above.
    return LANG_NEUTRAL;
}

std::uint16_t primaryLanguage() {
    const int o = g_primaryOverride.load(std::memory_order_relaxed);
    return o >= 0 ? static_cast<std::uint16_t>(o) : primaryLanguageFromEnvironment();
}

void setPrimaryLanguageOverride(std::optional<std::uint16_t> language) {
    // Every 16-bit id, 0 included, is a possible override, hence the int with -1 as the mark for
    // none.
    g_primaryOverride.store(language ? *language : -1, std::memory_order_relaxed);
}

// Returns the longest length up to max that does not split a character, given valid UTF-8. With
// "R\xC3\xA9" and max 2, text[2] is the continuation byte 0xA9, so n steps back to 1 and just "R"
// fits.
std::size_t utf8FitLength(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    std::size_t n = max;
    // Back over continuation bytes to the start of the character that does not fit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::optional<std::uint8_t> toWindows1252(char32_t c) {
    // 0x80-0x9F of the code page; the five it leaves open keep their C1 controls.
    static constexpr char32_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    // These two ranges have the same values in Unicode and in the code page. 0x80-0x9F must go
    // through the table: U+0081 is found there, but U+0085 is not, because its slot holds U+2026.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint8_t>(c);
    for (std::uint8_t i = 0; i < 32; ++i) {
        if (kHigh[i] == c) return static_cast<std::uint8_t>(0x80 + i);
    }
    return std::nullopt;
}

namespace {

void putUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-8 of text; unpaired surrogates become U+FFFD when lossy, else fail the whole text.
std::optional<std::string> fromUtf16(std::u16string_view text, bool lossy) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (!lossy) return std::nullopt;
            c = 0xFFFD;
        }
        putUtf8(out, c);
    }
    return out;
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // UTF-16 needs at most one unit per UTF-8 byte, so this reserve covers the whole result.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Length and smallest value of the sequence a lead byte starts (no overlong forms).
        const int length = b < 0x80                ? 1
                           : b >= 0xC2 && b < 0xE0 ? 2
                           : b >= 0xE0 && b < 0xF0 ? 3
                           : b >= 0xF0 && b < 0xF5 ? 4
                                                   : 0;
        // Refuses stray continuation bytes, bytes that cannot lead, and a sequence cut off by the
        // end, so text[i + k] below stays in range.
        if (length == 0 || text.size() - i < static_cast<std::size_t>(length)) return std::nullopt;
        // The shift leaves the lead byte's payload bits: masks 0x1F, 0x0F and 0x07 for lengths 2,
        // 3 and 4.
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = c << 6 | (next & 0x3F);
        }
        static constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Lead bytes alone do not rule these out: E0 80 80 is overlong, ED A0 80 is the surrogate
        // D800, and F4 90 80 80 is 0x110000.
        if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return std::nullopt;
        }
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text) { return fromUtf16(text, false); }

// The dereference relies on fromUtf16 returning nothing only when lossy is false.
std::string utf16ToUtf8Lossy(std::u16string_view text) { return *fromUtf16(text, true); }

}  // namespace zv::platform
