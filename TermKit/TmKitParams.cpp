// The utilities' library parameters, their settings access, the port-string functions, the
// port listing and the serial plug-and-play string.
#include <strings.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "PortEnumeration.h"
#include "PortTypes.h"
#include "Settings.h"
#include "TmKit.h"
#include "serial32.h"
#include "zv/platform/clock.h"
#include "zv/platform/path.h"
#include "zv/platform/serial.h"

namespace tmkit {

// Keeps the library parameters in one store for the process and offers C entry points for them,
// for the settings, for port names and for the serial plug-and-play query. A parameter set by name
// is looked up in this table, stored as text or number by its row's type, and read back by id
// through the locked accessors. Settings take another path: their id is looked up as a registry
// entry whose kind picks the function that reads or writes it. The plug-and-play query stands
// apart and drives a serial port directly.
const DllParamRow kDllParamTable[] = {
    {ParamTitleEnumReaders, "TitleEnumReaders", ParamTypeText, 256},
    {ParamHandleMainWindow, "HandleMainWindow", ParamTypeWindow, 4},
    {ParamEnumReaderBufferSize, "EnumReaderBufferSize", ParamTypeNumber, 4},
    {ParamEnumReaderFlags, "EnumReaderFlags", ParamTypeNumber, 4},
    {ParamLogFileName, "LogFileName", ParamTypeText, 260},
    {ParamPortScanTimeoutMSec, "PortScanTimeoutMSec", ParamTypeNumber, 4},
    {-1, nullptr, 0, 0},
};

namespace {

// The values of the rows, by id. Set by the caller's thread before a scan and read by the scan;
// a lock keeps a value from being torn.
struct Values {
    // Guards the title, the numbers and the log file name together; the accessors hold it for the
    // whole read or write.
    std::mutex mutex;
    std::string title = "enumerating all available ports for connected reader...";
    // Indexed by the parameter id itself, so only ids 0 to 5 have a slot; ids 2 and 5 start at
    // 32000 and 60000.
    uint32_t numbers[6] = {0, 0, 32000, 0, 0, 60000};
    std::string logFileName;
};

// The title starts as string 4000 in the user's language, before anything can set it.
Values& values() {
    // Built once on first use, which the language makes safe between threads, and never deleted,
    // so it stays usable while the process shuts down. If string 4000 is empty, the built-in
    // English title remains.
    static auto* v = [] {
        auto* made = new Values;
        const std::string title = Text(4000);
        if (!title.empty()) made->title = title;
        return made;
    }();
    return *v;
}

// Hands out a pointer into the shared values, so the caller must hold the mutex for as long as it
// uses it.
std::string* textOf(Values& v, int id) {
    if (id == ParamTitleEnumReaders) return &v.title;
    if (id == ParamLogFileName) return &v.logFileName;
    return nullptr;
}

// Returns null for an unknown id, unlike DllParamFind(), which returns the end row.
const DllParamRow* rowOf(int id) {
    for (const DllParamRow* r = kDllParamTable; r->id != -1; ++r) {
        if (r->id == id) return r;
    }
    return nullptr;
}

// Sizes and lengths from a caller: a negative one is none.
std::size_t sizeOf(int size) { return size > 0 ? static_cast<std::size_t>(size) : 0; }

}  // namespace

// Never returns null: an unknown or null name gives the end row, so callers test for id -1. Upper
// and lower case are treated alike.
const DllParamRow* DllParamFind(const char* name) {
    const DllParamRow* r = kDllParamTable;
    for (; r->id != -1; ++r) {
        if (name && strcasecmp(r->name, name) == 0) return r;
    }
    return r;
}

// Forces the first use, so that the title is fetched now and not at some later access.
void UtilInitEnumTitle() { values(); }

uint32_t DllParamNumber(int id) {
    Values& v = values();
    std::lock_guard guard(v.mutex);
    // An id outside 0 to 5 reads as 0, which looks the same as a stored 0.
    return id >= 0 && id < 6 ? v.numbers[id] : 0;
}

std::string DllParamText(int id) {
    Values& v = values();
    std::lock_guard guard(v.mutex);
    const std::string* t = textOf(v, id);
    // Returns a copy made under the lock, so the caller's text cannot change when another thread
    // sets a new one.
    return t ? *t : std::string();
}

void DllParamSetNumber(int id, uint32_t value) {
    Values& v = values();
    std::lock_guard guard(v.mutex);
    // Checks the range but not the row's type; TmKit_SetDllParam() picks the setter by type.
    if (id >= 0 && id < 6) v.numbers[id] = value;
}

void DllParamSetText(int id, const std::string& value) {
    const DllParamRow* row = rowOf(id);
    if (!row || row->type != ParamTypeText) return;
    Values& v = values();
    std::lock_guard guard(v.mutex);
    // The row's size includes the closing zero, so a title is cut to 255 characters and a log file
    // name to 259.
    if (std::string* t = textOf(v, id)) *t = value.substr(0, row->size - 1);
}

std::string DefaultScanLogPath() {
    // Cut to 259 characters, the same limit that the LogFileName row sets.
    return zv::platform::joinPath(zv::platform::userProfileDir(), "TermKit.log").substr(0, 259);
}

// Skips leading blanks, takes one sign and stops at the first character that is not a digit: "
// 12ab" gives 12, while null or a text without digits gives 0. Values outside the 32-bit range end
// at its nearest limit.
int32_t ParseDecimal(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Capping after each digit keeps the sum from overflowing however long the text is. The
        // cap is one above INT32_MAX so that -2147483648 can still be reached.
        if (value > static_cast<long long>(INT32_MAX) + 1)
            value = static_cast<long long>(INT32_MAX) + 1;
    }
    // The sign has to come before the upper limit: capped first, -2147483648 would come out as
    // -2147483647.
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

}  // namespace tmkit

using namespace tmkit;

namespace {

// ---- Settings by parameter id -----------------------------------------------------------------

int getNumber(const RegistryParamEntry& p, uint32_t* value) {
    // A result of 1 means that a value was read. The kinds that hold text fall to the default and
    // give 0, as does a timing index without an entry.
    switch (p.kind) {
        case ParamKindLogLevel:
            return RegistryGetLogLevel(value);
        case ParamKindClearLogOnStart:
            return RegistryGetClearLogOnStart(value);
        case ParamKindOption:
            // Each option with its own default: a read must not write a default that changes
            // what the core does (DefaultPortType 0 for the default 2, say).
            return RegistryQueryOption(p.index, value);
        case ParamKindPCSCParam:
            return RegistryGetPCSCParam(p.index, value);
        case ParamKindUSBParam:
            return RegistryGetUSBParam(p.index, value);
        case ParamKindTiming: {
            const TimingEntry* t = TimingLookup(p.index);
            return t ? RegistryGetTiming(p.index, value, t->defaultValue) : 0;
        }
        default:
            return 0;
    }
}

// Takes the id besides the entry because one PC/SC parameter is refused by its id, not by its
// kind. As in getNumber(), 1 means success.
int setNumber(const RegistryParamEntry& p, uint32_t id, uint32_t value) {
    switch (p.kind) {
        case ParamKindLogLevel:
            return RegistrySetLogLevel(value);
        case ParamKindClearLogOnStart:
            return RegistrySetClearLogOnStart(value);
        case ParamKindOption:
            return RegistrySetOption(p.index, value);
        case ParamKindPCSCParam:
            return id == 13 ? 0 : RegistrySetPCSCParam(p.index, value);  // 13 only reads
        case ParamKindUSBParam:
            return RegistrySetUSBParam(p.index, value);
        case ParamKindTiming:
            return RegistrySetTiming(p.index, value);
        default:
            return 0;
    }
}

// Upper limit for the bytes handed out; it must not exceed the record's PnPRaw, from which up to
// this many are copied.
constexpr std::size_t kPnPAnswerSize = 256;

}  // namespace

extern "C" {

TMKIT_EXPORT int TmKit_RegistryGetDWParam(int id, int /*portIndex*/, uint32_t* value) {
    try {
        const RegistryParamEntry* p = RegistryParamLookup(static_cast<uint32_t>(id));
        uint32_t v = 0;
        const int read = p ? getNumber(*p, &v) : 0;
        // A numeric setting writes the caller's value even when the read failed, with v starting
        // at 0. For an unknown id or a text setting it stays untouched, so the return code has to
        // be checked.
        if (value && p && p->kind != ParamKindLogfileName && p->kind != ParamKindPortName) {
            *value = v;
        }
        return read == 1 ? TMKIT_OK : TMKIT_UNSUPPORTED;
    } catch (...) {
        return TMKIT_UNSUPPORTED;
    }
}

TMKIT_EXPORT int TmKit_RegistrySetDWParam(int id, int /*portIndex*/, uint32_t value) {
    try {
        const RegistryParamEntry* p = RegistryParamLookup(static_cast<uint32_t>(id));
        if (!p) return TMKIT_UNSUPPORTED;
        // Text settings end up as unsupported here, because setNumber() has no case for them.
        return setNumber(*p, static_cast<uint32_t>(id), value) == 1 ? TMKIT_OK : TMKIT_UNSUPPORTED;
    } catch (...) {
        return TMKIT_UNSUPPORTED;
    }
}

TMKIT_EXPORT int TmKit_RegistryGetStrParam(int id, int portIndex, char* buffer, int size) {
    try {
        const std::size_t n = sizeOf(size);
        if (!buffer || n == 0) return TMKIT_UNSUPPORTED;
        // Only ids 1 (log file name) and 4 (port name) can be read as text, and only id 4 uses the
        // port index.
        if (id == 1) {
            return RegistryGetLogfileName(nullptr, buffer, n, 0) == 1 ? TMKIT_OK
                                                                      : TMKIT_UNSUPPORTED;
        }
        if (id == 4) {
            return RegistryGetPortName(portIndex, buffer, n) == 1 ? TMKIT_OK : TMKIT_UNSUPPORTED;
        }
        return TMKIT_UNSUPPORTED;
    } catch (...) {
        return TMKIT_UNSUPPORTED;
    }
}

TMKIT_EXPORT int TmKit_RegistrySetStrParam(int id, int portIndex, const char* text) {
    try {
        if (!text) return TMKIT_UNSUPPORTED;
        if (id == 1) {
            // The length passed on counts the closing zero.
            return RegistrySetLogfileName(text, std::strlen(text) + 1) == 1 ? TMKIT_OK
                                                                            : TMKIT_UNSUPPORTED;
        }
        if (id == 4) {
            return RegistrySetPortName(portIndex, text) == 1 ? TMKIT_OK : TMKIT_UNSUPPORTED;
        }
        // Any other id is taken as a number in text form: "12" stores 12, "-1" stores 4294967295
        // and a text without digits stores 0.
        return TmKit_RegistrySetDWParam(id, portIndex, static_cast<uint32_t>(ParseDecimal(text)));
    } catch (...) {
        return TMKIT_UNSUPPORTED;
    }
}

// ---- Port strings -----------------------------------------------------------------------------

TMKIT_EXPORT int TmKit_GetAsStringFromPortName(int field, const char* portName, char* buffer,
                                               int size) {
    try {
        const std::size_t n = sizeOf(size);
        if (!buffer || n == 0) return TMKIT_NOT_FOUND;
        // Anything but 1 is reported as not found, so the caller cannot tell the causes apart.
        return PortNameGetField(field, portName, buffer, n) == 1 ? TMKIT_OK : TMKIT_NOT_FOUND;
    } catch (...) {
        return TMKIT_NOT_FOUND;
    }
}

// A second exported name for the same function; the alias attribute needs its target defined in
// this source file under its plain C name.
TMKIT_EXPORT int TmKit_GetStrFromPortName(int field, const char* portName, char* buffer, int size)
    __attribute__((alias("TmKit_GetAsStringFromPortName")));

// A text that holds a ';' would add fields: it is refused as for a field that is not there.
TMKIT_EXPORT int TmKit_SetAsStringToPortName(int field, const char* text, char* portName,
                                             int size) {
    try {
        const std::size_t n = sizeOf(size);
        if (!portName || n == 0) return TMKIT_NOT_FOUND;
        // The port name is edited in place: portName is input and output, and size is the room of
        // the whole buffer, not the length of the text in it.
        return PortNameSetField(field, text, portName, n) == 1 ? TMKIT_OK : TMKIT_NOT_FOUND;
    } catch (...) {
        return TMKIT_NOT_FOUND;
    }
}

TMKIT_EXPORT int TmKit_SetStrToPortName(int field, const char* text, char* portName, int size)
    __attribute__((alias("TmKit_SetAsStringToPortName")));

// Gives constant strings that the caller must not free; an unknown class gives an empty string,
// not null.
TMKIT_EXPORT const char* TmKit_GetBasicPortName(int portClass) {
    switch (portClass) {
        case PORT_COM:
            return "COM";
        case PORT_USB:
            return "USBVEDA";
        case TMKIT_CLASS_ALL:
            return "*";
        default:
            return "";
    }
}

TMKIT_EXPORT int TmKit_EnumeratePorts(int portClass, const char* stem, char* buffer, int size,
                                      void* /*ignored*/, int append, int flags) {
    try {
        if (portClass == 4 || portClass == 5) return TMKIT_UNSUPPORTED;
        // Only bit 0 of the flags is passed on, as kEnumPlainNames. OK means that the listing ran,
        // not that a port was found.
        EnumeratePorts(portClass, stem, buffer, sizeOf(size), nullptr, append,
                       (flags & 1) ? kEnumPlainNames : 0);
        return TMKIT_OK;
    } catch (...) {
        return TMKIT_UNSUPPORTED;
    }
}

TMKIT_EXPORT int TmKit_DetectProtocollType(void*, void*, void*) { return TMKIT_OK; }

TMKIT_EXPORT int TmKit_DeletePortIndex(int portIndex) {
    try {
        // The outcome is not reported: the caller gets OK even when the deletion throws.
        RegistryDeletePortName(portIndex);
    } catch (...) {
    }
    return TMKIT_OK;
}

// ---- Library parameters -----------------------------------------------------------------------

TMKIT_EXPORT int TmKit_SetDllParam(const char* name, const char* value) {
    try {
        const DllParamRow* row = DllParamFind(name);
        if (row->id == -1) return TMKIT_UNSUPPORTED;
        if (row->type == ParamTypeText) {
            // A null value empties a text parameter; for a number, ParseDecimal() turns null into
            // 0.
            DllParamSetText(row->id, value ? value : "");
        } else {
            DllParamSetNumber(row->id, static_cast<uint32_t>(ParseDecimal(value)));
        }
    } catch (...) {
    }
    return TMKIT_UNSUPPORTED;
}

TMKIT_EXPORT int TmKit_GetDllParam(void*, void*, void*) { return TMKIT_UNSUPPORTED; }

TMKIT_EXPORT int TmKit_GetDllParamName(void*, void*, void*)
    __attribute__((alias("TmKit_GetDllParam")));

// ---- Serial plug-and-play string --------------------------------------------------------------

TMKIT_EXPORT int TmKit_GetPnPString(int flags, const char* device, char* buffer, int size,
                                    int* length) {
    try {
        // Other flags are refused before a port is touched. A device that is not valid or does not
        // open still gives OK and leaves length unwritten, so a caller should set it to 0
        // beforehand.
        if (flags != 0) return TMKIT_UNSUPPORTED;
        // Only a COM port's name opens: no path.
        if (!device || !PortDeviceValid(PORT_COM, device)) return TMKIT_OK;
        PortDriverState record{};
        if (SerialOpen(&record, device) != 1) return TMKIT_OK;
        zv::platform::SerialPort* port = SerialPortOf(&record);
        zv::platform::SerialSettings kept;
        const bool haveSettings = port->getSettings(kept) == zv::platform::ERROR_SUCCESS;
        // Starts from the port's own settings, so that fields not set below keep their values.
        // 1200 baud with 7 data bits, no parity and 1 stop bit is the format of serial plug and
        // play.
        zv::platform::SerialSettings pnp = kept;
        pnp.baud = 1200;
        pnp.dataBits = 7;
        pnp.parity = zv::platform::Parity::None;
        pnp.stopBits = 1;
        port->setSettings(pnp);
        // Clears both directions before the lines are switched, so that old bytes do not mix with
        // the device's answer.
        port->purge(zv::platform::kPurgeRxClear | zv::platform::kPurgeTxClear |
                    zv::platform::kPurgeRxAbort | zv::platform::kPurgeTxAbort);
        // Dropping DTR and RTS for 250 ms and raising them again makes the device send its
        // identification, so the read has to follow directly.
        port->setDtr(false);
        port->setRts(false);
        zv::platform::currentClock().sleepFor(std::chrono::milliseconds(250));
        port->setDtr(true);
        port->setRts(true);
        // Gets the settings saved above, or null when they could not be read, so that the unfilled
        // ones are never used as the port's own.
        SerialReadPnPString(&record, haveSettings ? &kept : nullptr);
        // A negative length counts as 0 and one above 256 as 256.
        const std::size_t answer = std::min<std::size_t>(
            record.PnPRawLength > 0 ? record.PnPRawLength : 0, kPnPAnswerSize);
        std::size_t delivered = answer;
        int result = TMKIT_OK;
        // With 120 bytes read and room for 100, the first 100 are delivered along with
        // TMKIT_BUFFER_TOO_SMALL; length then says 100, not 120.
        if (sizeOf(size) < answer) {
            delivered = sizeOf(size);
            result = TMKIT_BUFFER_TOO_SMALL;
        }
        // The bytes are copied without a closing zero, so length is what tells the caller where
        // they end. Without a buffer, length is not written either.
        if (buffer) {
            std::memcpy(buffer, record.PnPRaw, delivered);
            if (length) *length = static_cast<int>(delivered);
        }
        // Comes after the copy, because the answer lies in the record that is closed here.
        SerialClose(&record);
        return result;
    } catch (...) {
        return TMKIT_UNSUPPORTED;
    }
}

}  // extern "C"
