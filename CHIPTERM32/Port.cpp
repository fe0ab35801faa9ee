/*
 * Turns a port number into a port name and a port name into calls on a driver. A name is a
 * semicolon-separated text whose fields 0 to 4 are class, device, reader type, popup and
 * description; the helpers below read, replace and compose these fields. PortOpen gets a name from
 * the settings, the chooser or a default, copies class and type into the entry and calls the
 * class's driver. The later wrappers pick their row by that stored class, so the entry needs its
 * class set before they are used. The driver table is shared by the process, while what a driver
 * keeps for one port goes through the entry's portRecord.
 */
#include "Port.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CTBCSData.h"
#include "CTVariant.h"
#include "PCSCMisc.h"
#include "Settings.h"
#include "TraceLog.h"
#include "USB.h"
#include "ct_pcsc.h"
#include "serial32.h"

namespace {

// One row per port class. Rows are swapped as whole pointers, so a terminal using its port while
// another terminal installs the PC/SC row never sees half a row. The COM and USB rows are built
// in.
std::atomic<const PortDriver*> PortDriverTable[PORT_CLASS_COUNT] = {&kComPortDriver,
                                                                    &kUsbPortDriver};

// Stands in for an unknown class or an uninstalled row. Its function pointers are null, so the
// wrappers need to test just the function they call and never the row itself.
const PortDriver kEmptyRow{};

// The acquire load pairs with the release store in PortInstallDriver: whoever sees a new row
// pointer also sees the row's contents. The row is looked up anew on every call, so a row
// installed between open and close receives the close.
const PortDriver& rowOf(const CTContext* entry) {
    const int portClass = entry->portClass;
    if (portClass < 0 || portClass >= PORT_CLASS_COUNT) {
        return kEmptyRow;
    }
    const PortDriver* row = PortDriverTable[portClass].load(std::memory_order_acquire);
    return row != nullptr ? *row : kEmptyRow;
}

// Texts of the port descriptions, by their string ids.
struct PortText {
    int id;
    const char* text;
};
constexpr PortText kPortTexts[] = {
    {5107, "serial reader at"}, {5108, "USB reader"},  {5109, "reader via PCSC"},
    {5110, "no reader"},        {5111, "Q7/Veda Pro"}, {5112, "Veda/LumiVEX/DYAD"},
    {5113, "transparent"},      {5114, "no reader"},   {5115, "unknown readertyp"},
};

// An id without a text gives an empty string, never null, so callers can pass the result straight
// to a %s.
const char* portText(int id) {
    for (const PortText& t : kPortTexts) {
        if (t.id == id) {
            return t.text;
        }
    }
    return "";
}

// Indexed by class number, in the same order as the driver table and the texts from id 5107 on; a
// new class has to be added at the same position in all three.
constexpr const char* kClassNames[PORT_CLASS_COUNT] = {"COM", "USB", "PCSC", "NONE"};

// Copies at most size - 1 characters and a zero.
void copyText(char* buffer, size_t size, const char* text, size_t length) {
    // The length is passed in because a field inside a port name ends at a semicolon, not at a
    // zero.
    if (buffer == nullptr || size == 0) {
        return;
    }
    const size_t n = length < size - 1 ? length : size - 1;
    std::memmove(buffer, text, n);
    buffer[n] = '\0';
}

// Start and length of field n, or false when the port name has fewer fields.
bool fieldOf(const char* portName, size_t length, int n, size_t* start, size_t* fieldLength) {
    // Returns offsets into the name and copies nothing. For "COM;COM1;2" and n = 1 the loop steps
    // over one semicolon, giving start 4 and length 4. An empty field counts as present with
    // length 0, even after a trailing semicolon, where the start equals the length of the name.
    if (portName == nullptr || n < 0) {
        return false;
    }
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        const void* semicolon = std::memchr(portName + pos, ';', length - pos);
        if (semicolon == nullptr) {
            return false;
        }
        pos = static_cast<size_t>(static_cast<const char*>(semicolon) - portName) + 1;
    }
    // The last field has no semicolon after it and runs to the end of the name.
    const void* end = std::memchr(portName + pos, ';', length - pos);
    *start = pos;
    *fieldLength =
        (end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - portName) : length) -
        pos;
    return true;
}

// "<prefix><n>" with n a decimal 0-255 without leading zeros.
bool numberedDevice(const char* device, const char* prefix) {
    // With the prefix "COM", "COM0" and "COM255" pass, while "COM", "COM01" and "COM256" fail. The
    // comparison is case-sensitive.
    const size_t prefixLength = std::strlen(prefix);
    if (std::strncmp(device, prefix, prefixLength) != 0) {
        return false;
    }
    const char* digits = device + prefixLength;
    const size_t n = std::strlen(digits);
    // At most three digits also keeps the sum below at 999 or less, so it cannot overflow.
    if (n == 0 || n > 3 || (n > 1 && digits[0] == '0')) {
        return false;
    }
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return false;
        }
        value = value * 10 + (digits[i] - '0');
    }
    return value <= 255;
}

}  // namespace

Seam<PortChooser> g_PortChooser;

// The result 0 covers several cases: no name found, a type without reader, a class without Open, a
// device of the wrong form, or an Open that itself returned 0. The trace tells some of them apart.
int PortOpen(CTContext* entry, int pn) {
    uint32_t getPortType = 0;
    uint32_t setPortType = 0;
    uint32_t defaultClass = PORT_PCSC;
    uint32_t defaultProtocol = PROTOCOL_PCSC;
    uint32_t onlyDefaultProtocol = 0;
    // The variables are preset to the same defaults that are passed here.
    RegistryGetOptionDefault(OptionGetPortType, &getPortType, 0);
    RegistryGetOptionDefault(OptionSetPortType, &setPortType, 0);
    RegistryGetOptionDefault(OptionDefaultPortType, &defaultClass, PORT_PCSC);
    RegistryGetOptionDefault(OptionDefaultProtocollType, &defaultProtocol, PROTOCOL_PCSC);
    RegistryGetOptionDefault(OptionUseOnlyDefaultProtocoll, &onlyDefaultProtocol, 0);

    // Room for every port name the enumeration can offer.
    std::vector<char> portName(64000);
    char* name = portName.data();
    const size_t size = portName.size();
    // Fails when the composed name does not fit; the name is then empty and the port counts as not
    // found.
    auto defaultPortName = [&] {
        return DefaultPortName(static_cast<int>(defaultClass), pn,
                               static_cast<int>(defaultProtocol), name, size) == 1;
    };
    bool found = false;
    // 0 takes the stored name, else the default; 1 the stored name, else the user's choice; 2 the
    // default without looking at the stored name. Another value finds nothing.
    switch (getPortType) {
        case 0:
            found = RegistryGetPortName(pn, name, size) == 1 || defaultPortName();
            break;
        case 1: {
            found = RegistryGetPortName(pn, name, size) == 1;
            const PortChooser choose = g_PortChooser.get();
            if (!found && choose != nullptr && choose(pn, name, size) == 1) {
                found = true;
                // The choice is stored at once, whatever SetPortType says and whether or not the
                // open succeeds, so the user is not asked again for this port number.
                RegistrySetPortName(pn, name);
            }
            break;
        }
        case 2:
            found = defaultPortName();
            break;
        default:
            break;
    }

    auto logNoPort = [&](PortDriver::OpenFn open) {
        LogPrint(TraceLevelProtocol, "Port", "\t// Error: PortFound = %d, PortFunction = %lx\r\n",
                 found ? 1 : 0, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(open)));
    };
    int result = 0;
    if (!found) {
        logNoPort(nullptr);
    } else {
        char device[128];
        PortNameGetDevice(name, device, sizeof device);
        char popup[16];
        PortNameGetField(3, name, popup, sizeof popup);
        // Class and type must be in the entry before rowOf is called below, as it reads the class
        // from there.
        entry->portClass = PortNameGetClass(name);
        entry->protocolType = PortNameGetReaderType(name);
        entry->popup = static_cast<uint32_t>(std::strtoul(popup, nullptr, 10));
        // Handed on in the entry; it has no influence on the choice of the name here.
        entry->useOnlyDefaultProtocol = onlyDefaultProtocol;
        const PortDriver::OpenFn open = rowOf(entry).Open;
        if (entry->protocolType == PROTOCOL_NO_READER) {
            // A port without reader opens nothing.
        } else if (open == nullptr) {
            logNoPort(open);
        } else if (!PortDeviceValid(entry->portClass, device)) {
            LogPrint(TraceLevelProtocol, "Port", "\t// Error: no %s device <%s>\r\n",
                     PortClassName(entry->portClass), device);
        } else {
            result = open(&entry->portRecord, device);
        }
    }
    // SetPortType 0 stores each name found, even when the open failed; 1 stores it after an open
    // with a nonzero result. With other values the name is not stored here.
    if (found && (setPortType == 0 || (setPortType == 1 && result != 0))) {
        RegistrySetPortName(pn, name);
    }
    // Writes back the values in effect, so an option that was absent from the settings then exists
    // with its default.
    if constexpr (ctvariant::kStoresPortTypeOptions) {
        RegistrySetOption(OptionGetPortType, getPortType);
        RegistrySetOption(OptionSetPortType, setPortType);
    }
    return result;
}

// A null row brings back the built-in driver for COM and USB and empties the row of another class.
// The table keeps the pointer, and a terminal that has just loaded the old row may still be
// calling through it, so a row must stay valid after it has been replaced.
void PortInstallDriver(int portClass, const PortDriver* row) {
    if (portClass >= 0 && portClass < PORT_CLASS_COUNT) {
        if (!row && portClass == PORT_COM) row = &kComPortDriver;
        if (!row && portClass == PORT_USB) row = &kUsbPortDriver;
        PortDriverTable[portClass].store(row, std::memory_order_release);
    }
}

int PortClose(CTContext* entry) {
    const PortDriver& row = rowOf(entry);
    return row.Close ? row.Close(&entry->portRecord) : 0;
}

int PortReset(CTContext* entry) {
    const PortDriver& row = rowOf(entry);
    return row.Reset ? row.Reset(&entry->portRecord, entry->protocolType) : 0;
}

int PortSetParameter(CTContext* entry, uint32_t charWaitingTime, uint32_t speedIndex,
                     uint32_t dataBits, uint32_t parity, uint32_t stopBits,
                     uint32_t interfaceFlag) {
    const PortDriver& row = rowOf(entry);
    return row.SetParameter ? row.SetParameter(&entry->portRecord, charWaitingTime, speedIndex,
                                               dataBits, parity, stopBits, interfaceFlag)
                            : 0;
}

int PortWrite(CTContext* entry, uint32_t length, const uint8_t* bytes, uint32_t timeoutMs) {
    const PortDriver& row = rowOf(entry);
    return row.Write ? row.Write(&entry->portRecord, length, bytes, timeoutMs) : 0;
}

int PortRead(CTContext* entry, uint8_t* buffer, uint32_t size) {
    const PortDriver& row = rowOf(entry);
    return row.Read ? row.Read(&entry->portRecord, entry->protocolType, buffer, size) : 0;
}

int PortWaitDSR(CTContext* entry, int seconds) {
    const PortDriver& row = rowOf(entry);
    return row.WaitDSR ? row.WaitDSR(&entry->portRecord, seconds) : 0;
}

// The fallback is -1 rather than 0, so a missing function differs from a driver that answers 0.
int PortGetCapability(CTContext* entry, int kind, int value) {
    const PortDriver& row = rowOf(entry);
    return row.GetCapability ? row.GetCapability(&entry->portRecord, kind, value) : -1;
}

// All eight indexes are asked, so a gap in the supported speeds does not end the search. A result
// of 0 can mean that index 0 is the highest or that none was confirmed.
int PortMaxSpeedIndex(CTContext* entry) {
    int highest = 0;
    for (int i = 0; i <= 7; ++i) {
        if (PortGetCapability(entry, 2, i) == 1) {
            highest = i;
        }
    }
    return highest;
}

// Changes the flag alone; the driver is not called and the port is not closed.
int PortClearOpen(CTContext* entry) {
    entry->portOpen = 0;
    return 1;
}

// A nonzero mode selects the CRC, mode 0 an XOR over the bytes. Start must come before the first
// Add of every frame, or the previous frame's value carries over.
void CheckValueStart(CheckValue* check) { check->value = check->mode ? CRC16_PRESET : 0; }

void CheckValueAdd(CheckValue* check, uint8_t byte) {
    check->value = check->mode ? Crc16Step(check->value, byte)
                               : static_cast<uint16_t>((check->value ^ byte) & 0xFF);
}

// Meant for after the received check bytes have been added too. In XOR mode 0x12 and 0x34 give
// 0x26, and adding the check byte 0x26 brings the value to 0; the CRC ends at a fixed residue
// instead.
int CheckValueGood(const CheckValue* check) {
    return check->value == (check->mode ? CRC16_GOOD_RESIDUE : 0) ? 1 : 0;
}

// Returns 0 for a missing field and for an empty one alike; the buffer is an empty string in both
// cases. The buffer is cleared before the name is read, so the two must not overlap.
int PortNameGetField(int n, const char* portName, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    std::memset(buffer, 0, size);
    size_t start;
    size_t length;
    if (!fieldOf(portName, portName ? std::strlen(portName) : 0, n, &start, &length)) {
        return 0;
    }
    copyText(buffer, size, portName + start, length);
    return length > 0 ? 1 : 0;
}

int PortNameSetField(int n, const char* text, char* portName, size_t size) {
    if (portName == nullptr || size == 0) {
        return 0;
    }
    if (text == nullptr) {
        text = "";
    }
    // A semicolon in the text would add a field and shift those behind it.
    if (std::strchr(text, ';') != nullptr) {
        return 0;
    }
    // Bounded by size, so a name that lacks its closing zero is not read past the buffer.
    const size_t length = strnlen(portName, size);
    size_t start;
    size_t fieldLength;
    if (!fieldOf(portName, length, n, &start, &fieldLength)) {
        return 0;
    }
    // The new name is built apart from the old one, because a longer or shorter text moves the
    // fields behind it, and the text may itself point into portName.
    std::string result(portName, start);
    result += text;
    result.append(portName + start + fieldLength, length - start - fieldLength);
    copyText(portName, size, result.data(), result.size());
    return 1;
}

int PortNameGetDevice(const char* portName, char* buffer, size_t size) {
    return PortNameGetField(1, portName, buffer, size);
}

// The match accepts a shortened name: "P" gives PCSC and "U" gives USB. An empty class field
// matches the first entry, COM, and an unknown name ends at COM as well.
int PortNameGetClass(const char* portName) {
    size_t start;
    size_t length;
    if (!fieldOf(portName, portName ? std::strlen(portName) : 0, 0, &start, &length)) {
        return PORT_COM;
    }
    // The start of a class name selects that class.
    for (int c = 0; c < PORT_CLASS_COUNT; ++c) {
        // Without the length test, strncmp would read on past the class name's end only by luck of
        // a mismatch; it also rejects longer fields such as "USBX".
        if (length <= std::strlen(kClassNames[c]) &&
            std::strncmp(portName, kClassNames[c], length) == 0) {
            return c;
        }
    }
    return PORT_COM;
}

int PortNameGetReaderType(const char* portName) {
    char field[16];
    PortNameGetField(2, portName, field, sizeof field);
    const long value = std::strtol(field, nullptr, 10);
    // Has an effect where long is wider than int; there a number out of range becomes type 0. A
    // missing or non-numeric field gives 0 too.
    if (value < INT_MIN || value > INT_MAX) {
        return 0;
    }
    return static_cast<int>(value);
}

int PortNameSetReaderType(char* portName, size_t size, int type) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", type);
    return PortNameSetField(2, text, portName, size);
}

// Call it after changing device or type, since the description is composed from both. The name
// needs a field 4 already; otherwise the result is 0 and the name stays as it was.
int PortNameUpdateDescription(char* portName, size_t size) {
    if (portName == nullptr) {
        return 0;
    }
    char device[256];
    PortNameGetDevice(portName, device, sizeof device);
    const char* description = PortNameDescription(PortNameGetClass(portName), device,
                                                  PortNameGetReaderType(portName), nullptr, 0);
    return PortNameSetField(4, description, portName, size);
}

const char* PortNameDescription(int portClass, const char* device, int type, char* buffer,
                                size_t size) {
    // One buffer per thread: the returned pointer holds its text until the next call on the same
    // thread. A caller that keeps the text passes its own buffer, which may be null otherwise.
    thread_local char description[256];
    std::snprintf(description, sizeof description, "%s %s: %s", PortClassText(portClass),
                  device ? device : "", ReaderTypeText(type));
    copyText(buffer, size, description, std::strlen(description));
    return description;
}

const char* PortClassName(int portClass) {
    return portClass >= 0 && portClass < PORT_CLASS_COUNT ? kClassNames[portClass] : "";
}

const char* PortClassText(int portClass) {
    // Class 0 maps to id 5107 and class 3 to 5110.
    return portClass >= 0 && portClass < PORT_CLASS_COUNT ? portText(5107 + portClass) : "";
}

const char* ReaderTypeText(int type) {
    // Types 1 to 4 map to ids 5111 to 5114; every other number gets the text for an unknown type.
    return portText(type >= 1 && type <= 4 ? 5110 + type : 5115);
}

// Four semicolons make five empty fields, so PortNameSetField can fill any field from 0 to 4.
const char* EmptyPortName() { return ";;;;"; }

// PortDeviceName writes the same forms with its own literals, so a change here has to be made
// there too. The form for PORT_NONE takes no index.
const char* PortDeviceFormat(int portClass) {
    switch (portClass) {
        case PORT_COM:
        case PORT_PCSC:
            return "%s%i";
        case PORT_USB:
            return "\\\\.\\%s%i";
        case PORT_NONE:
            return "%s";
        default:
            return "";
    }
}

const char* PortDeviceName(int portClass, const char* stem, int index, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return buffer;
    }
    if (stem == nullptr) {
        stem = "";
    }
    switch (portClass) {
        case PORT_COM:
        case PORT_PCSC:
            std::snprintf(buffer, size, "%s%i", stem, index);
            break;
        case PORT_USB:
            std::snprintf(buffer, size, "\\\\.\\%s%i", stem, index);
            break;
        case PORT_NONE:
            std::snprintf(buffer, size, "%s", stem);
            break;
        default:
            buffer[0] = '\0';
            break;
    }
    return buffer;
}

// The index becomes the device number for COM and USB: index 3 gives COM3 or \\.\USBVEDA3. An
// index above 255 still yields a name, but PortDeviceValid refuses it. For PC/SC the index is
// ignored and each port gets the same selector.
const char* DefaultPortDevice(int portClass, int index, char* buffer, size_t size) {
    switch (portClass) {
        case PORT_COM:
            return PortDeviceName(PORT_COM, "COM", index, buffer, size);
        case PORT_USB:
            return PortDeviceName(PORT_USB, "USBVEDA", index, buffer, size);
        case PORT_PCSC: {
            static constexpr char kAnyReaderWithCard[] = "[RWT=\"FWC\" ]";
            copyText(buffer, size, kAnyReaderWithCard, sizeof kAnyReaderWithCard - 1);
            return buffer;
        }
        default:
            copyText(buffer, size, "", 0);
            return buffer;
    }
}

// Class COM, index 1 and type 2 give "COM;COM1;2;0;serial reader at COM1: Veda/LumiVEX/DYAD".
int DefaultPortName(int portClass, int index, int protocolType, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    char device[128];
    DefaultPortDevice(portClass, index, device, sizeof device);
    const int n =
        std::snprintf(buffer, size, "%s;%s;%i;0;%s", PortClassName(portClass), device, protocolType,
                      PortNameDescription(portClass, device, protocolType, nullptr, 0));
    // snprintf returns the length it needed, so a value of size or more means the name was cut. It
    // is emptied, because a cut name could still be parsed as a valid one.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

// Checks the form of the text, not whether the device exists. PC/SC reader names and selectors are
// free text and pass unchecked.
int PortDeviceValid(int portClass, const char* device) {
    if (device == nullptr) {
        return 0;
    }
    switch (portClass) {
        case PORT_COM:
            return numberedDevice(device, "COM") ? 1 : 0;
        case PORT_USB:
            return numberedDevice(device, "\\\\.\\USBVEDA") ? 1 : 0;
        case PORT_PCSC:
        case PORT_NONE:
            return 1;
        default:
            return 0;
    }
}

// On failure *name keeps its old value.
bool PortNameRead(uint16_t pn, std::string* name) {
    std::vector<char> buffer(1024);
    if (!name || RegistryGetPortName(pn, buffer.data(), buffer.size()) == 0) return false;
    *name = buffer.data();
    return true;
}

// Works on a copy, so *name is untouched when the name is too long or has no type field.
bool PortNameWithType(std::string* name, int type) {
    char buffer[512];
    if (!name || name->size() >= sizeof buffer) return false;
    std::snprintf(buffer, sizeof buffer, "%s", name->c_str());
    if (PortNameSetReaderType(buffer, sizeof buffer, type) != 1) return false;
    // Follows the type change because the description contains the type's text. Its result is not
    // needed: a name without a description field keeps its new type.
    PortNameUpdateDescription(buffer, sizeof buffer);
    *name = buffer;
    return true;
}
