#include "ct_api_services.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include "Port.h"
#include "Protokol.h"
#include "Settings.h"
#include "TraceLog.h"
#include "ct_api_standins.h"
#include "zv/platform/clock.h"
#include "zv/platform/module.h"

namespace ctsvc {
namespace {

// Port names are short texts; this holds any that the settings tools write.
constexpr std::size_t kPortNameSize = 1024;

// ---- Port stand-in ---------------------------------------------------------------------------

std::mutex g_portMutex;
const PortDriver* g_portRows[PORT_CLASS_COUNT];

std::vector<std::string> SplitFields(const std::string& name) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto semi = name.find(';', start);
        fields.push_back(name.substr(start, semi == std::string::npos ? semi : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return fields;
}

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
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    ::LogPrint(level, "ct_api", "%s", buffer);
}

void LogBytes(unsigned level, const uint8_t* bytes, std::size_t length) {
    ::LogBytes(level, bytes, length);
}

void LogCommandBytes(unsigned level, const uint8_t* bytes, std::size_t length) {
    ::LogCommandBytes(level, bytes, length);
}

int OpenPort(CTContext* entry, uint16_t pn) {
    const uint32_t getType = GetOption(OPT_GET_PORT_TYPE, 0);
    const uint32_t setType = GetOption(OPT_SET_PORT_TYPE, 0);
    const uint32_t defClass = GetOption(OPT_DEFAULT_PORT_TYPE, 2);
    const uint32_t defType = GetOption(OPT_DEFAULT_PROTOCOL_TYPE, 3);
    entry->useOnlyDefaultProtocol = GetOption(OPT_USE_ONLY_DEFAULT_PROTOCOL, 0);
    entry->AdaptInsertionPosition =
        static_cast<int32_t>(GetOption(OPT_ADAPT_INSERTION_POSITION, 1));
    entry->AdaptPIN2Block = static_cast<int32_t>(GetOption(OPT_ADAPT_PIN2_BLOCK, 1));

    std::string name;
    bool found = getType <= 1 && GetPortName(pn, &name);
    if (!found && (getType == 0 || getType == 2)) {
        char buffer[512];
        found = DefaultPortName(static_cast<int>(defClass), pn, static_cast<int>(defType), buffer,
                                sizeof buffer) == 1;
        name = buffer;
    }
    if (!found) return 0;
    const auto fields = SplitFields(name);
    const std::string device = fields.size() > 1 ? fields[1] : "";
    entry->portClass = PortNameGetClass(name.c_str());
    entry->protocolType = PortNameGetReaderType(name.c_str());
    entry->popup = fields.size() > 3 ? std::atoi(fields[3].c_str()) : 0;
    int result = 0;
    if (entry->protocolType != PROTOCOL_NO_READER) {
        const PortDriver* row = nullptr;
        {
            std::lock_guard guard(g_portMutex);
            row = g_portRows[entry->portClass];
        }
        if (row && row->Open) {
            result = row->Open(&entry->portRecord, device.c_str());
        } else {
            LogPrint(2, "\t// Error: PortFound = %d, PortFunction = %lx\r\n", 1, 0ul);
        }
    }
    if (setType == 0 || (setType == 1 && result != 0)) SetPortName(pn, name);
    entry->portOpen = result != 0;
    return result;
}

int ClosePort(CTContext* entry) {
    ProtocolWorkBuffer(entry, 0);
    entry->portOpen = 0;
    const int result = PortClose(entry);
    entry->protocolType = PROTOCOL_UNKNOWN;
    return result;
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

// The native link and the prompt windows are not part of the build yet.
void RefreshTerminalIdentity(CTContext*) {}
void ClosePromptDialog(CTContext* entry) { entry->promptWindow = nullptr; }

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

// ---- Test hooks ----------------------------------------------------------------------------

namespace standin {

void SetPortDriver(int portClass, const PortDriver* row) {
    if (portClass < 0 || portClass >= PORT_CLASS_COUNT) return;
    std::lock_guard guard(g_portMutex);
    g_portRows[portClass] = row;
    PortInstallDriver(portClass, row);
}

}  // namespace standin
}  // namespace ctsvc
