// What the PC/SC modules take from their neighbours beyond the port layer: the trace log, the
// settings and named shared memory, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Settings.h"
#include "TraceLog.h"
#include "zv/platform/registry.h"
#include "zv/platform/sharedmem.h"

namespace pcsc_seams {

// The PC/SC library path stored in the machine-wide settings (value WINSCARD, REG_SZ, at most
// 260 characters), or empty.
inline std::string machineWinscardValue() {
    using namespace zv::platform;
    HKEY key{};
    if (regOpenKey(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ, &key) != ERROR_SUCCESS) return {};
    char value[261] = {};
    uint32_t type = 0;
    uint32_t size = sizeof(value) - 1;
    const uint32_t rc =
        regQueryValue(key, "WINSCARD", &type, reinterpret_cast<uint8_t*>(value), &size);
    regCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
    value[size < sizeof(value) ? size : sizeof(value) - 1] = '\0';
    return value;
}

// The text of a named shared-memory object holding a selector; false when it does not open.
inline bool readSelectorMapping(const char* name, std::string* text) {
    zv::platform::SharedMemory mapping;
    if (!name || !*name || mapping.open(name, 1) != 0) return false;
    const auto bytes = mapping.bytes();
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    text->assign(reinterpret_cast<const char*>(bytes.data()), n);
    return true;
}

}  // namespace pcsc_seams
