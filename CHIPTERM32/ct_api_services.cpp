/*
 * Gives the entry points and protocol layer one set of plain calls into the settings, trace log,
 * port and platform modules. The functions hold no state of their own: they pass their arguments
 * on and, where needed, turn status codes into bool or fill in a fixed argument.
 */
#include "ct_api_services.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include "InterfaceParams.h"
#include "Port.h"
#include "PromptWindow.h"
#include "Protokol.h"
#include "Settings.h"
#include "TerminalFiles.h"
#include "TraceLog.h"
#include "zv/platform/clock.h"
#include "zv/platform/module.h"

namespace ctsvc {
uint32_t GetOption(int index, uint32_t def) {
    // Preset, so def is still returned if the read leaves value untouched.
    uint32_t value = def;
    RegistryGetOptionDefault(index, &value, def);
    return value;
}

bool GetPortName(uint16_t pn, std::string* name) { return PortNameRead(pn, name); }

bool SetPortName(uint16_t pn, const std::string& name) {
    // Only a result of 1 counts as success; any other code becomes false.
    return RegistrySetPortName(pn, name.c_str()) == 1;
}

void LogCreate(const void* module) { ::LogCreate(module, nullptr); }
// The leading :: is needed: without it the function would call itself endlessly.
bool LogOpen() { return ::LogOpen() == 1; }
void LogClose() { ::LogClose(); }

void LogPrint(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ::LogPrintV(level, "ct_api", format, args);
    va_end(args);
}

void LogDump(unsigned level, const uint8_t* bytes, std::size_t length, const TraceBytes& what) {
    ::LogDump(level, "ct_api", "", bytes, length, what);
}

bool PortNameWithType(std::string* name, int type) { return ::PortNameWithType(name, type); }

void RefreshTerminalIdentity(CTContext* entry) {
    ::RefreshTerminalIdentity(entry);
    // This hook is optional and is skipped when unset; it runs after the refresh, on the same
    // entry.
    if (nativeServices().getStatus) nativeServices().getStatus(entry);
}

void ClosePromptDialog(CTContext* entry) { ::ClosePromptDialog(&entry->promptWindow); }

bool ModuleVersion(std::string* path, std::string* originalName, std::string* internalName,
                   std::string* fileVersion) {
    const auto record = zv::platform::ownVersion();
    // On false all four output strings keep their old contents, the path included.
    if (!record) return false;
    *path = zv::platform::ownModulePath();
    *originalName = record->originalFilename;
    *internalName = record->internalName;
    *fileVersion = record->fileVersion();
    return true;
}

std::string ProgramPath() { return zv::platform::programPath(); }

}  // namespace ctsvc
