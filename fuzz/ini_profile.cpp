// An INI file of the banking software, read and changed as the uninstall hook does: any bytes.
// Input: the file text, then (after the first NUL) section and key names for the edits.
// Holds: an unchanged file writes back byte for byte; a value set
// under plain names reads back; an edited text reads back as itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "zv/platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto nul = all.find('\0');
    const std::string_view text = all.substr(0, nul);
    std::string_view names = nul == std::string_view::npos ? "" : all.substr(nul + 1);
    auto next = [&names]() {
        const auto sep = names.find('\0');
        const std::string word(names.substr(0, sep));
        names = sep == std::string_view::npos ? "" : names.substr(sep + 1);
        return word;
    };
    zv::platform::IniText ini(text);
    ZV_FUZZ_CHECK(ini.text() == text);
    for (const std::string& s : ini.sectionNames()) (void)ini.keyNames(s);

    const std::string section = next(), key = next(), value = next();
    ini.setValue(section, key, value);
    zv::platform::IniText again(ini.text());
    const bool plain = section.find_first_of("\r\n]") == std::string::npos &&
                       key.find_first_of("\r\n=;[") == std::string::npos &&
                       value.find_first_of("\r\n\"") == std::string::npos;
    auto trimmed = [](std::string s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
        return s;
    };
    if (plain && !trimmed(key).empty() && !trimmed(section).empty() &&
        section == trimmed(section) && key == trimmed(key) && section.find('[') != 0) {
        const auto got = again.value(section, key);
        ZV_FUZZ_CHECK(got && *got == trimmed(value));
    }
    again.deleteKey(section, key);
    again.deleteSection(section);
    // Whatever was edited, the text of the result reads back as the same file.
    const std::string edited = again.text();
    ZV_FUZZ_CHECK(zv::platform::IniText(edited).text() == edited);
    again.deleteKeysWhere(next(), [](const std::string& k) { return k.size() % 2 == 0; });
    (void)again.text();
    return 0;
}
