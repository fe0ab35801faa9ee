// The demo grows with the system: each step shows the main job on simulated readers and cards.
// For now: the CT-API settings in a registry of its own, and the trace log.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Settings.h"
#include "TraceLog.h"
#include "zv/platform/registry.h"

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch folder for the demo; the registry goes there too unless the user chose one.
std::string prepareFolders() {
    char tmpl[] = "/tmp/ctdemo-XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    const char* chosen = std::getenv("ZV_REGISTRY_DIR");
    if (!chosen || !*chosen) setenv("ZV_REGISTRY_DIR", tmpl, 1);
    return tmpl;
}

void showSettings() {
    RegistrySetOption(OptionDefaultPortType, 2);
    RegistrySetTiming(TimingRdConstant, 5000);
    RegistrySetPortName(1, "PCSC;[RWT=\"FWC\" ];3;0;ZORVA demo reader");

    std::printf("== CT-API settings (mode %d)\n", RegistrySettingsMode());
    for (int i : {OptionGetPortType, OptionSetPortType, OptionDefaultPortType,
                  OptionDefaultProtocollType, OptionAdaptInsertionPosition, OptionAutoSyncMode}) {
        std::uint32_t v = 0;
        RegistryGetOptionDefault(i, &v, kOptionTable[i].defaultValue);
        std::printf("  option %-2d %-28s = %u\n", i, RegistryValueName(ValueGroupOptions, i), v);
    }
    for (const TimingEntry& t : kTimingTable) {
        std::uint32_t v = 0;
        RegistryGetTiming(t.index, &v, t.defaultValue);
        std::printf("  timing %-2d %-28s = %u ms\n", t.index, t.name, v);
    }
    char port[512];
    if (RegistryGetPortName(1, port, sizeof port)) std::printf("  Port1 = %s\n", port);
    const std::string hive = zv::platform::regHivePath(zv::platform::HKEY_LOCAL_MACHINE);
    std::printf("\n== %s\n%s", hive.c_str(), fileText(hive).c_str());
}

// The entries a CT_INIT and a VERIFY through CT_DATA leave at level 4; the PIN stays hidden.
void showTrace(const std::string& folder) {
    const std::string log = folder + "/chipterm32.log";
    RegistrySetLogfileName(log.c_str(), log.size() + 1);
    RegistrySetLogLevel(TraceLevelTime);
    RegistrySetClearLogOnStart(1);
    LogCreate(nullptr, nullptr);

    LogOpen();
    LogPrint(TraceLevelCtApi, "ct_api", "CT_INIT(%d, %d) // ", 1, 1);
    LogTimeMark(TraceLevelTime);
    LogPrint(TraceLevelCtApi, "ct_api", "\n< (0) // OK\n");
    LogClose();

    const std::uint8_t verify[] = {0x00, 0x20, 0x00, 0x81, 0x08, '1', '2',
                                   '3',  '4',  0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint8_t answer[] = {0x90, 0x00};
    LogOpen();
    LogPrint(TraceLevelCtApi, "ct_api", "CT_DATA(%d, %d,%d) [%d] ", 1, 0, 2,
             static_cast<int>(sizeof verify));
    LogCommandBytes(TraceLevelCtApi, verify, sizeof verify);
    LogPrint(TraceLevelCtApi, "ct_api", " //");
    LogTimeMark(TraceLevelTime);
    LogPrint(TraceLevelCtApi, "ct_api", "\n< (0) [%d] ", static_cast<int>(sizeof answer));
    LogBytes(TraceLevelCtApi, answer, sizeof answer);
    LogPrint(TraceLevelCtApi, "ct_api", "//");
    LogTimeMark(TraceLevelTime);
    LogPrint(TraceLevelCtApi, "ct_api", "\n");
    LogClose();

    std::printf("\n== %s\n%s", log.c_str(), fileText(log).c_str());
}

}  // namespace

int main() {
    const std::string folder = prepareFolders();
    if (folder.empty()) {
        std::fprintf(stderr, "ctdemo: cannot make a temporary folder\n");
        return 1;
    }
    showSettings();
    showTrace(folder);
    return 0;
}
