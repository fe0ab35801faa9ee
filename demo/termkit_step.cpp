/*
 * Serves a simulated native-protocol reader on a driver host, loads the utilities library at run
 * time and drives it from port listing through scan to examination of each hit. The host, its
 * environment variable and the shortened waits are set up before the library is loaded, so they
 * are in place for its first call. The scan's result list feeds the examination loop, which also
 * notes the port classes that turned up; those notes and the scan's return code decide the result.
 */
#include "termkit_step.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "termkit.h"
#include "zv/platform/registry.h"
#include "zv/sim/converter_host.h"
#include "zv/sim/native_reader.h"

namespace {

namespace reg = zv::platform;

// Splits a list of NUL-terminated strings that ends with an empty one: "COM7\0COM8\0\0" is read at
// offsets 0 and 5 and stops at 10. The last string must have its NUL inside the buffer, since the
// size is checked only between strings.
std::vector<std::string> entries(const std::vector<char>& list) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < list.size() && list[at];) {
        out.emplace_back(list.data() + at);
        at += out.back().size() + 1;
    }
    return out;
}

// F is the plain function type, so the result is a pointer to it. A missing export throws here
// instead of crashing at the first call through a null pointer.
template <class F>
F* bind(void* lib, const char* name) {
    auto* f = reinterpret_cast<F*>(dlsym(lib, name));
    if (!f) throw std::runtime_error(std::string("libtermkit.so exports no ") + name);
    return f;
}

// The block reader's waits as short as the settings allow: a pty has no DSR to wait for.
void shortWaits() {
    reg::HKEY key{};
    // If the key cannot be created, the waits simply keep their current values; the step still
    // runs.
    if (reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems\\CT_API\\TIMINGS",
                          reg::KEY_ALL_ACCESS, &key) != reg::ERROR_SUCCESS) {
        return;
    }
    // The DWORD 100 laid out byte by byte, lowest first.
    const uint8_t value[4] = {100, 0, 0, 0};
    for (const char* name : {"Q7DSRRespActive", "Q7WaitForPnPString", "VedaWaitForPnPString"}) {
        reg::regSetValue(key, name, reg::REG_DWORD, value, 4);
    }
    reg::regCloseKey(key);
}

}  // namespace

bool runTermKit(const std::string& folder) {
    const std::string hostDir = folder + "/drvhost";
    setenv("ZV_DRVHOST_DIR", hostDir.c_str(), 1);
    zv::sim::ConverterHost host;
    host.add(0,
             std::make_shared<zv::sim::ConverterModel>(std::make_shared<zv::sim::NativeReader>()));
    if (!host.start(hostDir)) throw std::runtime_error("cannot serve the converter");
    shortWaits();

    // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, and not in the middle of
    // the scan.
    void* lib = dlopen(ZV_TERMKIT_SO, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(dlerror());
    auto enumeratePorts = bind<TmKit_EnumeratePorts_t>(lib, "TmKit_EnumeratePorts");
    auto stem = bind<TmKit_GetBasicPortName_t>(lib, "TmKit_GetBasicPortName");
    auto scan = bind<TmKit_EnumerateReaderEx_t>(lib, "TmKit_EnumerateReaderEx");
    auto setDllParam = bind<TmKit_SetDllParam_t>(lib, "TmKit_SetDllParam");
    auto setStr = bind<TmKit_RegistrySetStrParam_t>(lib, "TmKit_RegistrySetStrParam");
    auto examine = bind<TmKit_ExamineReaderOnPortEx_t>(lib, "TmKit_ExamineReaderOnPortEx");
    auto field = bind<TmKit_GetAsStringFromPortName_t>(lib, "TmKit_GetAsStringFromPortName");
    auto remove = bind<TmKit_DeletePortIndex_t>(lib, "TmKit_DeletePortIndex");

    std::printf("== Ports and readers through %s\n", ZV_TERMKIT_SO);
    static const char* kClasses[] = {"COM", "USB", "PCSC", "NONE"};
    for (int c = 0; c < 4; ++c) {
        // Zero-filled, so a call that writes nothing reads as an empty list and prints "(none)".
        std::vector<char> list(8192);
        enumeratePorts(c, stem(c), list.data(), static_cast<int>(list.size()), nullptr, 0, 1);
        std::string names;
        for (const std::string& n : entries(list)) names += (names.empty() ? "" : ", ") + n;
        std::printf("  %-4s ports: %s\n", kClasses[c], names.empty() ? "(none)" : names.c_str());
    }

    // As the diagnosis program scans: a scan log and a limit on each probe.
    const std::string scanLog = folder + "/ReaderDiagnosis.log";
    setDllParam("LogFileName", scanLog.c_str());
    setDllParam("PortScanTimeoutMSec", "25000");
    std::vector<char> found(32000);
    // Passed both as the buffer's capacity and by address; the value printed afterwards is what
    // the call left in it.
    int size = static_cast<int>(found.size());
    const int rc = scan(TMKIT_CLASS_ALL, found.data(), size, &size, nullptr, "Suche nach Lesern",
                        TMKIT_SCAN_PROGRESS | TMKIT_SCAN_DEVICE | TMKIT_SCAN_LOG);
    std::printf("\n  TmKit_EnumerateReaderEx(all classes) = %d, %d bytes\n", rc, size);
    bool classes[3] = {false, false, false};
    for (const std::string& port : entries(found)) {
        // The examination takes a port index, not a port string, so each port found is stored
        // under the scratch index 1111, examined there and deleted before the next one reuses it.
        setStr(4, 1111, port.c_str());
        char name[256] = {}, version[256] = {}, info[256] = {};
        int type = -1;
        const int examined =
            examine(1111, name, sizeof name, version, sizeof version, &type, info, sizeof info);
        remove(1111);
        char cls[16] = {};
        field(0, port.c_str(), cls, sizeof cls);
        // Accumulates over all ports: one starting "PCSC;" sets classes[2] for good. "NONE" is not
        // compared.
        for (int c = 0; c < 3; ++c) classes[c] |= std::strcmp(cls, kClasses[c]) == 0;
        if (examined == TMKIT_OK) {
            std::printf(
                "  reader  %s\n          examined = 0: terminal \"%s\", version \"%s\", "
                "type %d\n",
                port.c_str(), name, version, type);
        } else {
            std::printf(
                "  reader  %s\n          examined = %d: %s\n", port.c_str(), examined,
                examined == TMKIT_NO_ANSWER ? "the reader keeps no identity file" : "not opened");
        }
    }
    std::size_t lines = 0;
    if (FILE* f = std::fopen(scanLog.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) ++lines;
        std::fclose(f);
    }
    std::printf("  scan log %s: %zu lines, each probe in a process of its own\n\n", scanLog.c_str(),
                lines);
    // Kept loaded, as the other libraries of the demo: its process-wide state lives to the exit.
    host.stop();
    unsetenv("ZV_DRVHOST_DIR");
    // A reader that was found but could not be examined does not fail the step; a class without
    // any port in the scan does.
    return rc == TMKIT_OK && classes[0] && classes[1] && classes[2];
}
