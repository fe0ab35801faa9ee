// The surroundings a fuzz target of the libraries runs in: a settings and profile folder of its
// own (removed at exit), so that no input reads or writes the machine's registry, and a virtual
// clock, so that waits and polls of the code under test pass at once.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zv/platform/clock.h"

namespace zvfuzz {

// Call once, from LLVMFuzzerInitialize.
inline const std::string& PrivateFolder() {
    static const std::string folder = [] {
        char tmpl[] = "/tmp/zvfuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        const std::string dir = tmpl;
        setenv("ZV_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", dir.c_str(), 1);
        // A PC/SC library that is reached finds no daemon, never the system's.
        setenv("PCSCLITE_CSOCK_NAME", (dir + "/no-pcscd.comm").c_str(), 1);
        static std::string removed = dir;
        std::atexit([] { std::filesystem::remove_all(removed); });
        return dir;
    }();
    return folder;
}

inline void UseVirtualClock() {
    static zv::platform::VirtualClock clock;
    zv::platform::setClock(&clock);
}

}  // namespace zvfuzz
