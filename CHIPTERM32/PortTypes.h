// What the port layer shares with the port drivers below it: the row of a port class in the
// port-driver table and its install, the frame-check accumulator of the receiving drivers, and
// the port name ("class;device;protocol type;popup;description") that says how a port number is
// reached. Implemented in Port.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CTContext.h"

// The nine entry points of one port class. Each receives the terminal's port-driver record.
struct PortDriver {
    using OpenFn = int (*)(PortDriverState* port, const char* device);
    OpenFn Open = nullptr;  // non-zero when open
    int (*Close)(PortDriverState* port) = nullptr;
    int (*Reset)(PortDriverState* port, int protocolType) = nullptr;  // negative on failure
    int (*SetParameter)(PortDriverState* port, uint32_t charWaitingTime, uint32_t speedIndex,
                        uint32_t dataBits, uint32_t parity, uint32_t stopBits,
                        uint32_t interfaceFlag) = nullptr;
    int (*Write)(PortDriverState* port, uint32_t length, const uint8_t* bytes,
                 uint32_t timeoutMs) = nullptr;  // bytes written or negative
    int (*Read)(PortDriverState* port, int protocolType, uint8_t* buffer,
                uint32_t size) = nullptr;  // bytes of one frame or negative
    // 0 event, -1 already present, -2 time-out, -128 port closed meanwhile.
    int (*WaitDSR)(PortDriverState* port, int seconds) = nullptr;
    int (*RestoreState)(PortDriverState* port) = nullptr;
    int (*GetCapability)(PortDriverState* port, int kind,
                         int value) = nullptr;  // 1 supported, 0 not
};

// Puts a port driver's row into the table (null empties it; the COM and USB rows go back to
// their built-in port drivers). The rows are process-wide; the PC/SC row is installed whenever a PC/SC
// terminal is prepared, also while other terminals run.
void PortInstallDriver(int portClass, const PortDriver* row);

// Frame-check accumulator of the receiving port drivers: mode 0 LRC, any other CRC-16.
struct CheckValue {
    uint32_t mode;
    uint16_t value;
};
void CheckValueStart(CheckValue* check);
void CheckValueAdd(CheckValue* check, uint8_t byte);
int CheckValueGood(const CheckValue* check);  // 1 for an intact frame

// Port names. Fields are numbered from 0; a field never holds a ';'. Texts written into a
// caller's buffer are cut to size - 1 characters and always zero-terminated.

// 1 when field n has at least one character; the buffer receives it (cleared first).
int PortNameGetField(int n, const char* portName, char* buffer, size_t size);
// Replaces field n in place. 1 when done; 0, leaving the port name as it was, when it has no
// field n or the text holds a ';'.
int PortNameSetField(int n, const char* text, char* portName, size_t size);
int PortNameGetDevice(const char* portName, char* buffer, size_t size);
// The port name stored for port number pn; false when there is none.
bool PortNameRead(uint16_t pn, std::string* name);
// The port name with its protocol type replaced and its description rebuilt; false when the
// port name has too few fields.
bool PortNameWithType(std::string* name, int type);
int PortNameGetClass(const char* portName);       // PortClass; 0 when nothing matches
int PortNameGetReaderType(const char* portName);  // ProtocolType; 0 when empty
int PortNameSetReaderType(char* portName, size_t size, int type);
int PortNameUpdateDescription(char* portName, size_t size);

// "<class text> <device>: <reader type text>", in a buffer of the calling thread that the next
// call on the thread overwrites; also copied into buffer when one is given.
const char* PortNameDescription(int portClass, const char* device, int type, char* buffer,
                                size_t size);

const char* PortClassName(int portClass);  // "COM", "USB", "PCSC", "NONE"
const char* PortClassText(int portClass);
const char* ReaderTypeText(int type);
const char* EmptyPortName();  // ";;;;"

// The device-name pattern of a class, for a stem and an index: "%s%i" for COM and PC/SC,
// "\\.\%s%i" for USB, "%s" for NONE, "" otherwise; PortDeviceName applies it.
const char* PortDeviceFormat(int portClass);
const char* PortDeviceName(int portClass, const char* stem, int index, char* buffer, size_t size);

// Default device of a class for a port index; returns buffer.
const char* DefaultPortDevice(int portClass, int index, char* buffer, size_t size);
// "<class>;<default device>;<protocol type>;0;<description>"; 1, or 0 when it did not fit.
int DefaultPortName(int portClass, int index, int protocolType, char* buffer, size_t size);

// 1 when device is a form the class's port driver may open: "COM<n>" for COM and
// "\\.\USBVEDA<n>" for USB (n 0-255 without leading zeros); any text for PC/SC (a reader name or
// selector, never a path) and NONE (nothing is opened). A port name is untrusted input, so its
// device field is never used as a free path.
int PortDeviceValid(int portClass, const char* device);
