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
namespace {

// Port names are short texts; this holds any that the settings tools write.
constexpr std::size_t kPortNameSize = 1024;

}  // namespace

uint32_t GetOption(int index, uint32_t def) {
    uint32_t value = def;
    RegistryGetOptionDefault(index, &value, def);
    return value;
}

bool GetPortName(uint16_t pn, std::string* name) {
    char buffer[kPortNameSize];
    if (!RegistryGetPortName(pn, buffer, sizeof buffer)) return false;
    *name = buffer;
    return true;
}

bool SetPortName(uint16_t pn, const std::string& name) {
    return RegistrySetPortName(pn, name.c_str()) == 1;
}

void LogCreate(const void* module) { ::LogCreate(module, nullptr); }
bool LogOpen() { return ::LogOpen() == 1; }
void LogClose() { ::LogClose(); }

void LogPrint(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ::LogPrintV(level, "ct_api", format, args);
    va_end(args);
}

void LogBytes(unsigned level, const uint8_t* bytes, std::size_t length) {
    ::LogBytes(level, bytes, length);
}

void LogAnswerBytes(unsigned level, const uint8_t* command, std::size_t commandLength,
                    const uint8_t* bytes, std::size_t length) {
    ::LogAnswerBytes(level, command, commandLength, bytes, length);
}

void LogCommandBytes(unsigned level, const uint8_t* bytes, std::size_t length) {
    ::LogCommandBytes(level, bytes, length);
}

bool PortNameWithType(std::string* name, int type) {
    char buffer[512];
    if (name->size() >= sizeof buffer) return false;
    std::snprintf(buffer, sizeof buffer, "%s", name->c_str());
    if (PortNameSetReaderType(buffer, sizeof buffer, type) != 1) return false;
    PortNameUpdateDescription(buffer, sizeof buffer);
    *name = buffer;
    return true;
}

void RefreshTerminalIdentity(CTContext* entry) {
    ::RefreshTerminalIdentity(entry);
    if (g_NativeServices.getStatus) g_NativeServices.getStatus(entry);
}

void ClosePromptDialog(CTContext* entry) { ::ClosePromptDialog(&entry->promptWindow); }

bool ModuleVersion(std::string* path, std::string* originalName, std::string* internalName,
                   std::string* fileVersion) {
    const auto record = zv::platform::ownVersion();
    if (!record) return false;
    *path = zv::platform::ownModulePath();
    *originalName = record->originalFilename;
    *internalName = record->internalName;
    *fileVersion = record->fileVersion();
    return true;
}

std::string ProgramPath() { return zv::platform::programPath(); }

}  // namespace ctsvc
