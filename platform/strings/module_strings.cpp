/*
 * Registers the module's string table on the first text request, then copies out texts; unknown
 * ids give an empty string.
 */
#include "zv/platform/module_strings.h"

namespace zv::platform {

void ModuleStrings::registerOnce() const {
    std::call_once(m_once, [this] { registerStringTable(m_module, m_table); });
}

std::string ModuleStrings::text(std::uint32_t id) const {
    registerOnce();
    const auto found = loadString(m_module, id);
    return found ? std::string(*found) : std::string();
}

}  // namespace zv::platform
