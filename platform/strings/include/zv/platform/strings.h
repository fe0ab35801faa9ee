// User texts by id in German and English, the two languages of the string tables. Each
// subsystem keeps its texts as a table of {id, de, en} and registers it before first use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::platform {

enum class Language : std::uint16_t { German = 1031, English = 1033 };

struct StringEntry {
    std::uint32_t id;
    const char* de;  // UTF-8; null: the English text serves
    const char* en;  // UTF-8; null: the German text serves
};

// Adds a table, which must stay in place for the life of the process (a static array). Ids
// are process-wide: an id that an earlier table registered keeps its earlier text, and the
// call returns false. Registering the same table again is harmless and returns true.
bool registerStringTable(std::span<const StringEntry> table);

// German when the first set one of LANGUAGE, LC_ALL, LC_MESSAGES and LANG starts with "de",
// English otherwise.
Language languageFromEnvironment();

// The override when one is set, else languageFromEnvironment().
Language currentLanguage();
void setLanguageOverride(std::optional<Language> language);

// The text of id in the current or the given language; nothing for an unknown id.
std::optional<std::string_view> loadString(std::uint32_t id);
std::optional<std::string_view> loadString(std::uint32_t id, Language language);

// ---- tables of one module -----------------------------------------------------------------
// A library's string table, as its own resources: its ids clash with no other module's (two
// libraries may both have a string 103). The same rules as above within the module.
bool registerStringTable(std::string_view module, std::span<const StringEntry> table);
std::optional<std::string_view> loadString(std::string_view module, std::uint32_t id);
std::optional<std::string_view> loadString(std::string_view module, std::uint32_t id,
                                           Language language);

// ---- the system language as Windows numbers it --------------------------------------------
// Primary language ids (the low 10 bits of a language id).
inline constexpr std::uint16_t LANG_NEUTRAL = 0x00;
inline constexpr std::uint16_t LANG_GERMAN = 0x07;
inline constexpr std::uint16_t LANG_ENGLISH = 0x09;
inline constexpr std::uint16_t LANG_FRENCH = 0x0C;
inline constexpr std::uint16_t LANG_TURKISH = 0x1F;

// From the first set one of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG: English
// for none, "C" and "POSIX", LANG_NEUTRAL for a language we have no id for.
std::uint16_t primaryLanguageFromEnvironment();
// The override when one is set (tests), else primaryLanguageFromEnvironment().
std::uint16_t primaryLanguage();
void setPrimaryLanguageOverride(std::optional<std::uint16_t> language);

// ---- text helpers -------------------------------------------------------------------------
// The longest start of a UTF-8 text that fits max bytes without cutting a character.
std::size_t utf8FitLength(std::string_view text, std::size_t max);
// The Windows-1252 byte of a character; nothing when the code page has none.
std::optional<std::uint8_t> toWindows1252(char32_t c);
// UTF-8 and UTF-16 of one text, as the "ANSI" and wide texts of our programs. Nothing when the
// text is not valid in its own form (a bad UTF-8 sequence, an unpaired surrogate).
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
std::optional<std::string> utf16ToUtf8(std::u16string_view text);
// For display: what cannot be converted becomes U+FFFD.
std::string utf16ToUtf8Lossy(std::u16string_view text);

}  // namespace zv::platform
