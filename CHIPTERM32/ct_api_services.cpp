#include "ct_api_services.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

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
standin::PortDriver g_portRows[4];
bool g_portRowSet[4];

const standin::PortDriver* Row(const CTContext* entry) {
    std::lock_guard guard(g_portMutex);
    const int c = entry->portClass;
    if (c < 0 || c > 3 || !g_portRowSet[c]) return nullptr;
    return &g_portRows[c];
}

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

int ClassOf(const std::string& field) {
    static const char* const kNames[] = {"COM", "USB", "PCSC", "NONE"};
    for (int i = 0; i < 4; ++i) {
        if (std::string_view(kNames[i]).substr(0, field.size()) == field) return i;
    }
    return PORT_COM;
}

const char* ClassText(int c) {
    static const char* const kTexts[] = {"serial reader at", "USB reader", "reader via PCSC",
                                         "no reader"};
    return c >= 0 && c <= 3 ? kTexts[c] : "";
}

const char* TypeText(int t) {
    static const char* const kTexts[] = {"unknown readertyp", "Q7/Veda Pro", "Veda/LumiVEX/DYAD",
                                         "transparent", "no reader"};
    return t >= 1 && t <= 4 ? kTexts[t] : kTexts[0];
}

std::string Description(int c, const std::string& device, int type) {
    return std::string(ClassText(c)) + " " + device + ": " + TypeText(type);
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
    bool found = getType != 2 && getType <= 2 && GetPortName(pn, &name);
    if (!found && (getType == 0 || getType == 2)) {
        std::string device;
        if (defClass == PORT_COM) device = "COM" + std::to_string(pn);
        if (defClass == PORT_USB) device = "\\\\.\\USBVEDA" + std::to_string(pn);
        if (defClass == PORT_PCSC) device = "[RWT=\"FWC\" ]";
        static const char* const kNames[] = {"COM", "USB", "PCSC", "NONE"};
        name = std::string(defClass <= 3 ? kNames[defClass] : "") + ";" + device + ";" +
               std::to_string(defType) + ";0;" +
               Description(static_cast<int>(defClass), device, static_cast<int>(defType));
        found = true;
    }
    if (!found) return 0;
    const auto fields = SplitFields(name);
    const std::string device = fields.size() > 1 ? fields[1] : "";
    entry->portClass = ClassOf(fields[0]);
    entry->protocolType = fields.size() > 2 ? std::atoi(fields[2].c_str()) : 0;
    entry->popup = fields.size() > 3 ? std::atoi(fields[3].c_str()) : 0;
    int result = 0;
    if (entry->protocolType != PROTOCOL_NO_READER) {
        if (const auto* row = Row(entry); row && row->open) {
            result = row->open(&entry->portDriver, device.c_str());
        } else {
            LogPrint(2, "\t// Error: PortFound = %d, PortFunction = %lx\r\n", 1, 0ul);
        }
    }
    if (setType == 0 || (setType == 1 && result != 0)) SetPortName(pn, name);
    entry->portOpen = result != 0;
    return result;
}

int ClosePort(CTContext* entry) {
    entry->workBuffer.clear();
    entry->workBuffer.shrink_to_fit();
    entry->portOpen = 0;
    int result = 0;
    if (const auto* row = Row(entry); row && row->close) result = row->close(&entry->portDriver);
    entry->protocolType = PROTOCOL_DETECT;
    return result;
}

int PortWaitDSR(CTContext* entry, int seconds) {
    const auto* row = Row(entry);
    return row && row->waitDSR ? row->waitDSR(&entry->portDriver, seconds) : 0;
}

int PortMaxSpeedIndex(CTContext* entry) {
    const auto* row = Row(entry);
    if (!row || !row->getCapability) return 0;
    int max = 0;
    for (int i = 0; i < 8; ++i) {
        if (row->getCapability(&entry->portDriver, 2, i) == 1) max = i;
    }
    return max;
}

int PortSetParameter(CTContext* entry, int cwt, int speed, int dataBits, int parity, int stop,
                     int flag) {
    const auto* row = Row(entry);
    return row && row->setParameter
               ? row->setParameter(&entry->portDriver, cwt, speed, dataBits, parity, stop, flag)
               : 0;
}

int PortReset(CTContext* entry) {
    const auto* row = Row(entry);
    return row && row->reset ? row->reset(&entry->portDriver, entry->protocolType) : 0;
}

bool PortNameWithType(std::string* name, int type) {
    auto fields = SplitFields(*name);
    if (fields.size() < 5) return false;
    fields[2] = std::to_string(type);
    fields[4] = Description(ClassOf(fields[0]), fields[1], type);
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ";" : "") + fields[i];
    *name = out;
    return true;
}

// Without the PC/SC port driver there is no usable PC/SC.
int PcscTransmit(CTContext*, uint8_t*, uint8_t*, const uint8_t*, uint16_t, uint8_t*, uint16_t) {
    return STATUS_FATAL;
}

int PcscProbeReset(CTContext*) { return 0; }

int HostCommandExecute(CTContext*, uint8_t*, uint8_t*, const uint8_t*, uint16_t, uint8_t*,
                       uint16_t*) {
    return STATUS_INTERNAL;
}

// The native link and the prompt windows are not part of the build yet.
void RefreshTerminalIdentity(CTContext*) {}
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
    std::lock_guard guard(g_portMutex);
    if (portClass < 0 || portClass > 3) return;
    g_portRowSet[portClass] = row != nullptr;
    if (row) g_portRows[portClass] = *row;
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
