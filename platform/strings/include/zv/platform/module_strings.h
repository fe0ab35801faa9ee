// A program's or library's own string table, registered with the first text asked of it, so
// that each module keeps only its table and its ids.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "zv/platform/strings.h"

namespace zv::platform {

class ModuleStrings {
  public:
    constexpr ModuleStrings(std::string_view module, std::span<const StringEntry> table)
        : m_module(module), m_table(table) {}
    ModuleStrings(const ModuleStrings&) = delete;
    ModuleStrings& operator=(const ModuleStrings&) = delete;

    void registerOnce() const;
    // The text of id in the current language; "" for an id the table does not hold.
    std::string text(std::uint32_t id) const;

  private:
    std::string_view m_module;
    std::span<const StringEntry> m_table;
    mutable std::once_flag m_once;
};

}  // namespace zv::platform
