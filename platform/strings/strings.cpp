#include "zv/platform/strings.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zv::platform {
namespace {

std::shared_mutex g_tablesMutex;
std::unordered_map<std::uint32_t, const StringEntry*>& entries() {
    static auto* map = new std::unordered_map<std::uint32_t, const StringEntry*>;
    return *map;
}

// 0: none, else the Language value.
std::atomic<std::uint16_t> g_override{0};

}  // namespace

bool registerStringTable(std::span<const StringEntry> table) {
    std::unique_lock guard(g_tablesMutex);
    bool clean = true;
    for (const StringEntry& e : table) {
        auto [it, added] = entries().try_emplace(e.id, &e);
        if (!added && it->second != &e) clean = false;
    }
    return clean;
}

Language languageFromEnvironment() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (!v || !*v) continue;
        return (v[0] == 'd' && v[1] == 'e') ? Language::German : Language::English;
    }
    return Language::English;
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
    auto it = entries().find(id);
    if (it == entries().end()) return std::nullopt;
    const StringEntry& e = *it->second;
    const char* first = language == Language::German ? e.de : e.en;
    const char* other = language == Language::German ? e.en : e.de;
    if (first) return std::string_view(first);
    if (other) return std::string_view(other);
    return std::nullopt;
}

}  // namespace zv::platform
