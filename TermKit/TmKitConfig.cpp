// TmKit_ConfigPortIndex: the port-properties dialog for one port index, with what it starts from
// and what the caller gets back chosen by the flags.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "PortTypes.h"
#include "Settings.h"
#include "TmKit.h"
#include "TmKitDialogs.h"

extern "C" TMKIT_EXPORT int TmKit_ConfigPortIndex(void* parent, int portIndex, int flags,
                                                  char* portName, int size) {
    try {
        // Every step names the value by the low 16 bits: -1 is Port65535.
        const int index = portIndex & 0xFFFF;
        char remembered[512] = {};
        if (portIndex != -1) RegistryGetPortName(index, remembered, sizeof remembered);
        switch (flags & 0xFFFF) {
            case TMKIT_CONFIG_EMPTY:
                if (portIndex != -1) RegistrySetPortName(index, EmptyPortName());
                break;
            case TMKIT_CONFIG_DELETE:
                RegistryDeletePortName(index);
                break;
            default:
                break;
        }
        const bool fromCaller = (flags & TMKIT_CONFIG_FROM_CALLER) != 0;
        if (fromCaller && portName && size > 0) {
            RegistrySetPortName(
                index,
                std::string(portName, strnlen(portName, static_cast<std::size_t>(size))).c_str());
        }
        const int ok = tmkit::PortPropertiesDialog(parent, portIndex);
        if ((flags & TMKIT_CONFIG_TO_CALLER) && portName && size > 0) {
            char stored[512] = {};
            RegistryGetPortName(index, stored, sizeof stored);
            std::snprintf(portName, static_cast<std::size_t>(size), "%s", stored);
        }
        if (fromCaller && !(flags & TMKIT_CONFIG_KEEP)) {
            // The registry holds what it held before; the edit reaches only the caller.
            if (remembered[0]) {
                RegistrySetPortName(index, remembered);
            } else {
                RegistryDeletePortName(index);
            }
        }
        return ok ? TMKIT_OK : TMKIT_CANCELLED;
    } catch (...) {
        return TMKIT_CANCELLED;
    }
}
