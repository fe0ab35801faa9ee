#include "ct_api_services.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include "InterfaceParams.h"
#include "Port.h"
#include "Protokol.h"
#include "TerminalFiles.h"
#include "ct_api_standins.h"
#include "zv/platform/clock.h"

namespace ctsvc {
namespace {

// ---- Settings stand-in -----------------------------------------------------------------------

struct SettingsStore {
    std::mutex mutex;
    std::map<int, uint32_t> options;
    std::map<uint16_t, std::string> portNames;
};

SettingsStore& Settings() {
    static SettingsStore store;
    return store;
}

// ---- Trace stand-in --------------------------------------------------------------------------

struct TraceStore {
    std::mutex mutex;
    unsigned level = 0;
    std::string text;
};

TraceStore& Trace() {
    static TraceStore store;
    return store;
}

void TraceWrite(unsigned level, const std::string& text) {
    auto& t = Trace();
    std::lock_guard guard(t.mutex);
    if (level > t.level) return;
    if (level == 4) {
        const auto now = zv::platform::currentClock().wallNow();
        const std::time_t secs = std::chrono::system_clock::to_time_t(now);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char mark[64];
        std::snprintf(mark, sizeof mark, " at %02d:%02d:%02d %04d ms", tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<int>(ms.count()));
        t.text += mark;
    }
    t.text += text;
}

// Data of the commands that carry a PIN: ISO VERIFY, CHANGE REFERENCE DATA, RESET RETRY
// COUNTER, and the terminal's PERFORM VERIFICATION and MODIFY VERIFICATION DATA.
bool CarriesSecret(const uint8_t* bytes, std::size_t length) {
    if (length < 2) return false;
    const uint8_t cla = bytes[0];
    const uint8_t ins = bytes[1];
    if (cla == 0x20 && (ins == 0x18 || ins == 0x19)) return true;
    return ins == 0x20 || ins == 0x24 || ins == 0x2C;
}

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
    auto& s = Settings();
    std::lock_guard guard(s.mutex);
    auto [it, inserted] = s.options.emplace(index, def);
    return it->second;
}

bool GetPortName(uint16_t pn, std::string* name) {
    auto& s = Settings();
    std::lock_guard guard(s.mutex);
    auto it = s.portNames.find(pn);
    if (it == s.portNames.end()) return false;
    *name = it->second;
    return true;
}

bool SetPortName(uint16_t pn, const std::string& name) {
    auto& s = Settings();
    std::lock_guard guard(s.mutex);
    s.portNames[pn] = name;
    return true;
}

void LogCreate() {}
bool LogOpen() { return Trace().level != 0; }
void LogClose() {}

void LogPrint(unsigned level, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    TraceWrite(level, buffer);
}

void LogBytes(unsigned level, const uint8_t* bytes, std::size_t length) {
    std::string text;
    char hex[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
        text += hex;
    }
    TraceWrite(level, text);
}

void LogCommandBytes(unsigned level, const uint8_t* bytes, std::size_t length) {
    if (!CarriesSecret(bytes, length) || length <= 5) {
        LogBytes(level, bytes, length);
        return;
    }
    // Header and length byte stay readable; the data is masked.
    std::string text;
    char hex[4];
    for (std::size_t i = 0; i < length; ++i) {
        if (i < 5) {
            std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
            text += hex;
        } else {
            text += "** ";
        }
    }
    TraceWrite(level, text);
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
    FreeTreeState(entry);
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

// Without the PC/SC port driver there is no usable PC/SC.
int PcscTransmit(CTContext*, uint8_t*, uint8_t*, const uint8_t*, uint16_t, uint8_t*, uint16_t) {
    return IS_FATAL;
}

int PcscProbeReset(CTContext*) { return 0; }

void RefreshTerminalIdentity(CTContext* entry) {
    ::RefreshTerminalIdentity(entry);
    if (g_NativeServices.getStatus) g_NativeServices.getStatus(entry);
}

// The prompt windows are not part of the build yet.
void ClosePromptDialog(CTContext* entry) { entry->promptWindow = nullptr; }

// ---- Power stand-in ------------------------------------------------------------------------

namespace {
struct PowerSubscribers {
    std::mutex mutex;  // held while handlers run, so that unsubscribing waits for them
    int nextId = 1;
    std::map<int, PowerHandler> handlers;
};

PowerSubscribers& Power() {
    static PowerSubscribers p;
    return p;
}
}  // namespace

int PowerSubscribe(PowerHandler handler) {
    auto& p = Power();
    std::lock_guard guard(p.mutex);
    const int id = p.nextId++;
    p.handlers.emplace(id, std::move(handler));
    return id;
}

void PowerUnsubscribe(int id) {
    auto& p = Power();
    std::lock_guard guard(p.mutex);
    p.handlers.erase(id);
}

bool ModuleVersion(std::string*, std::string*, std::string*, std::string*) { return false; }

std::string ProgramPath() {
    char path[256];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    return path;
}

// ---- Test hooks ----------------------------------------------------------------------------

namespace standin {

void ClearSettings() {
    auto& s = Settings();
    std::lock_guard guard(s.mutex);
    s.options.clear();
    s.portNames.clear();
}

void SetOption(int index, uint32_t value) {
    auto& s = Settings();
    std::lock_guard guard(s.mutex);
    s.options[index] = value;
}

bool HasOption(int index) {
    auto& s = Settings();
    std::lock_guard guard(s.mutex);
    return s.options.count(index) != 0;
}

void SetLogLevel(unsigned level) {
    auto& t = Trace();
    std::lock_guard guard(t.mutex);
    t.level = level;
}

std::string LogText() {
    auto& t = Trace();
    std::lock_guard guard(t.mutex);
    return t.text;
}

void ClearLog() {
    auto& t = Trace();
    std::lock_guard guard(t.mutex);
    t.text.clear();
}

void SetPortDriver(int portClass, const PortDriver* row) {
    if (portClass < 0 || portClass >= PORT_CLASS_COUNT) return;
    std::lock_guard guard(g_portMutex);
    g_portRows[portClass] = row;
    PortInstallDriver(portClass, row);
}

bool InjectPower(PowerEvent event) {
    auto& p = Power();
    std::lock_guard guard(p.mutex);
    bool denied = false;
    for (auto& [id, handler] : p.handlers) denied = handler(event) || denied;
    return denied;
}

}  // namespace standin
}  // namespace ctsvc
