// Removes the package's card readers from the banking software's reader lists and leaves one of
// the remaining readers active.
#include "setupcleaner.h"

#include <string>
#include <vector>

#include "zv/platform/profile.h"
#include "zv/platform/registry.h"

namespace p = zv::platform;

namespace {

constexpr const char* kHbciIni = "hbcikrnl.ini";
constexpr const char* kCardReader = "CardReader";
constexpr const char* kVedaReader = "ZORVA Systems Veda";
// The final semicolon is part of the match, and the length of this text, 21, is repeated in
// CleanInfCardReader; change both together.
constexpr const char* kInfPrefix = "3;ZORVA Systems;Veda;";
constexpr const char* kClassesKey = "ZORVA Kartenlesersoftware\\";
constexpr std::uint32_t kMaxPathValue = 1000;

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    // The casts keep bytes above 127 from reaching tolower as negative values, which would be
    // undefined.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

bool sameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && startsWithNoCase(a, b);
}

bool isPackageName(const std::string& name) {
    // The second form catches a section written with double brackets, such as [[zorva-x]], whose
    // name itself starts with a bracket.
    return startsWithNoCase(name, "zorva") || startsWithNoCase(name, "[zorva");
}

// A value of the merged classes root: the user's classes first, then the machine's.
std::string classesValue(const char* name) {
    // A missing key, a failed read or a type other than REG_SZ moves on to the next root. An empty
    // text under the user's root is still returned and hides the machine's value.
    for (const auto& [root, prefix] : {std::pair{p::HKEY_CURRENT_USER, "Software\\Classes\\"},
                                       std::pair{p::HKEY_LOCAL_MACHINE, "Software\\Classes\\"}}) {
        p::HKEY key{};
        const std::string path = std::string(prefix) + kClassesKey;
        if (p::regOpenKey(root, path.c_str(), p::KEY_READ, &key) != 0) continue;
        std::string text(kMaxPathValue, '\0');
        std::uint32_t size = kMaxPathValue, type = 0;
        const auto e =
            p::regQueryValue(key, name, &type, reinterpret_cast<std::uint8_t*>(text.data()), &size);
        p::regCloseKey(key);
        if (e == 0 && type == p::REG_SZ) {
            // Cuts at the first zero, which drops the stored terminator and the unused rest of the
            // buffer.
            text.resize(std::char_traits<char>::length(text.c_str()));
            return text;
        }
    }
    return {};
}

// One of the remaining readers is active: the first one when none is.
void ensureActive(const std::string& file, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
        if (sameNoCase(p::getProfileString(file, kCardReader, k).value_or(""), "Active")) return;
    }
    // Needs a list that is not empty; both callers remove an empty section and return before they
    // get here.
    p::writeProfileString(file, kCardReader, keys.front().c_str(), "Active");
}

void CleanHbciCardReader() {
    // The names are read before the first deletion, so the loop does not walk a list that it is
    // changing.
    const auto keys = p::getProfileKeyNames(kHbciIni, kCardReader);
    for (const std::string& k : keys.value_or(std::vector<std::string>{})) {
        if (!isPackageName(k)) continue;
        // A null value deletes the key from the list; the null key in the next call deletes the
        // reader's own section of the same name.
        p::writeProfileString(kHbciIni, kCardReader, k.c_str(), nullptr);
        p::writeProfileString(kHbciIni, k, nullptr, nullptr);
    }
    // Read again, because the decision below depends on what the deletions left.
    const auto left = p::getProfileKeyNames(kHbciIni, kCardReader);
    if (!left) return;
    if (left->empty()) {
        p::writeProfileString(kHbciIni, kCardReader, nullptr, nullptr);
        return;
    }
    // The first remaining name decides alone: when it has three characters or fewer, no reader is
    // made active.
    if (left->front().size() > 3) ensureActive(kHbciIni, *left);
}

void CleanHbciSections(const std::vector<std::string>& names, std::size_t index) {
    if (names[index] == kCardReader) {
        CleanHbciCardReader();
        return;
    }
    // Starts at the given index, so one call already removes the package's sections up to the end.
    // With "ZORVA Reader 1", "[zorva-x]" and "Other", the call for index 0 deletes the first two.
    for (std::size_t i = index; i < names.size(); ++i) {
        if (isPackageName(names[i])) p::writeProfileString(kHbciIni, names[i], nullptr, nullptr);
    }
}

void CleanIniCardReader(const std::string& file) {
    p::writeProfileString(file, kCardReader, kVedaReader, nullptr);
    const auto left = p::getProfileKeyNames(file, kCardReader);
    if (!left) return;
    if (left->empty()) {
        p::writeProfileString(file, kCardReader, nullptr, nullptr);
        return;
    }
    // There is no test of the name's length here, unlike in CleanHbciCardReader.
    ensureActive(file, *left);
}

void CleanIniSection(const std::string& file, const std::string& name) {
    if (sameNoCase(name, kVedaReader)) p::writeProfileString(file, name, nullptr, nullptr);
    if (sameNoCase(name, kCardReader)) CleanIniCardReader(file);
}

// Every section of that name, not only the first one the profile functions reach.
void CleanInfCardReader(const std::string& file) {
    const std::string path = p::profilePath(file);
    const auto text = p::readIniFile(path);
    if (!text) return;
    p::IniText ini(*text);
    ini.deleteKeysWhere(kCardReader,
                        [](const std::string& k) { return k.compare(0, 21, kInfPrefix) == 0; });
    // An unchanged file is not written again.
    if (ini.text() != *text) p::writeIniFile(path, ini.text());
}

int Clean() {
    // A snapshot of the names: the indexes stay valid while sections are being deleted.
    const std::vector<std::string> names = p::getProfileSectionNames(kHbciIni);
    for (std::size_t i = 0; i < names.size(); ++i) CleanHbciSections(names, i);
    // An empty path means that no file is recorded, so this step is skipped; the INF step below
    // follows the same rule.
    if (const std::string ini = classesValue("IniFile"); !ini.empty()) {
        for (const std::string& name : p::getProfileSectionNames(ini)) CleanIniSection(ini, name);
    }
    if (const std::string inf = classesValue("Inf_file"); !inf.empty()) CleanInfCardReader(inf);
    return 0;
}

}  // namespace

extern "C" {

int UninstHBCIini(void) {
    // Exceptions stop here, because a caller on the C side could not handle them.
    try {
        return Clean();
    } catch (...) {
        return 0;
    }
}

int UninstInitialize(void) { return UninstHBCIini() == 0 ? 0 : -1; }

int UninstUnInitialize(void) { return 0; }

}  // extern "C"
