// User texts by id in German and English, the two languages of the string tables. Each
// subsystem keeps its texts as a table of {id, de, en} and registers it before first use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

}  // namespace zv::platform
