// What the PC/SC modules take from their neighbours: the trace log, the settings, module
// loading and named shared memory, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zv/platform/sharedmem.h"

#if __has_include("TraceLog.h")
#include "TraceLog.h"
#else
inline int LogPrint(int, const char*, const char*, ...) { return 0; }
#endif

#if __has_include("Settings.h")
#include "Settings.h"
#define ZV_PCSC_HAVE_SETTINGS 1
#else
inline int RegistryGetPortName(int, char* buffer, size_t size) {
    if (buffer && size) buffer[0] = '\0';
    return 0;
}
inline int RegistryGetPCSCParam(long, uint32_t* out) {
    if (out) *out = 0;
    return 0;
}
#endif

namespace pcsc_seams {

// The PC/SC library path stored in the machine-wide settings (value WINSCARD), or empty.
inline std::string machineWinscardValue() { return {}; }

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
