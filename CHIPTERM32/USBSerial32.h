// The converter access layer under the USB port driver: a converter device
// ("\\.\USBVEDA%i") opened and classified by its software and hardware version, and driven
// with functions shaped like the Windows communications functions, through the converter's
// control record and the device's read and write. In queue mode a read collects one whole
// answer frame ahead of the caller (USBPacketAutoDetection) and hands it out in pieces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/platform/device.h"

// Line parity and stop bits, as in a DCB.
enum CommParity : uint8_t { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3 };
enum CommStopBits : uint8_t { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };
enum : uint8_t { DTR_CONTROL_ENABLE = 1, RTS_CONTROL_ENABLE = 1 };

// The line settings record (a DCB): what the converter takes of it is the rate, the parity and
// the stop bits.
struct CommState {
    uint32_t DCBlength = 0;
    uint32_t BaudRate = 0;
    uint8_t fBinary = 0;
    uint8_t fParity = 0;
    uint8_t fOutxCtsFlow = 0;
    uint8_t fOutxDsrFlow = 0;
    uint8_t fDtrControl = 0;
    uint8_t fDsrSensitivity = 0;
    uint8_t fOutX = 0;
    uint8_t fInX = 0;
    uint8_t fNull = 0;
    uint8_t fRtsControl = 0;
    uint8_t fAbortOnError = 0;
    uint8_t ByteSize = 0;
    uint8_t Parity = NOPARITY;
    uint8_t StopBits = ONESTOPBIT;
};
inline constexpr uint32_t kCommStateLength = 28;

// Escape functions.
enum : int { SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6 };
// Modem status bits.
inline constexpr uint32_t MS_CTS_ON = 0x10;
inline constexpr uint32_t MS_DSR_ON = 0x20;
// Purge flags.
inline constexpr uint32_t PURGE_TXABORT = 0x1;
inline constexpr uint32_t PURGE_RXABORT = 0x2;
inline constexpr uint32_t PURGE_TXCLEAR = 0x4;
inline constexpr uint32_t PURGE_RXCLEAR = 0x8;

inline constexpr std::size_t kConverterQueueSize = 2048;

enum ConverterDetectState : uint32_t {
    USBRSt_WaitingToStart = 0,
    USBRSt_Reading = 1,
    USBRSt_Ended = 3,
};

// One open converter device.
struct ConverterDevice {
    uint32_t Allocated = 0;  // bit 1: made by USBCreateFile, freed at close
    zv::platform::Device SystemHandle;
    uint32_t WaitLimit = 0;  // seconds the collection waits in all
    uint8_t HwVersion[4] = {};
    uint8_t SwVersion[4] = {};  // major, minor, build, feature flags
    uint8_t InvertedLines = 0;  // on and off of both lines swapped (software 1.1 below build 4)
    uint8_t RtsAsDtr = 0;
    uint8_t DtrAsRts = 0;
    uint8_t NoLineControl = 0;
    uint8_t PurgeByRequest8 = 0;
    CommState LineSettings;
    uint32_t StoredTimeouts[5] = {};  // read interval, multiplier, constant, write mult., const.
    uint8_t QueueMode = 0;
    uint32_t DetectState = USBRSt_WaitingToStart;
    uint32_t Received = 0;
    uint32_t ReadPos = 0;
    uint32_t Expected = 0;
    uint8_t QueueData[kConverterQueueSize] = {};
    uint32_t HeaderKind = 0;  // 1 block frame, 2 native frame
    uint32_t HeaderLength = 0;
    uint32_t LengthOffset = 0;
    uint32_t LengthAddend = 0;
    uint32_t ChecksumEnd = 0;
    uint32_t NativeHighBit = 0;
    uint32_t ChecksumEndAllowed = 0;
    uint8_t ManualQueueReset = 0;
    // The error of the last failed device call, as the system's last error.
    uint32_t LastError = 0;
    // The raw trace of the collection shows the bytes read as "**" (keys typed for INPUT).
    uint32_t HideReadBytes = 0;
};

using ConverterHandle = void*;
// USBCreateFile's failure, the invalid handle value.
ConverterHandle InvalidConverterHandle();

// Opens and classifies the device; the access, share, security, creation, attribute and
// template arguments stand for the system's file open, which opens a converter for reading
// and writing, exclusively, as an existing device.
ConverterHandle USBCreateFile(const char* path, uint32_t access, uint32_t shareMode, void* security,
                              uint32_t creation, uint32_t attributes, void* templateFile);
int USBCloseHandle(ConverterHandle handle);
// The device, or null for a null or invalid handle.
ConverterDevice* USBDeviceOf(ConverterHandle handle);

int USBWriteFile(ConverterDevice* device, const uint8_t* bytes, uint32_t length, uint32_t* written,
                 void* overlapped);
int USBReadFile(ConverterDevice* device, uint8_t* buffer, uint32_t length, uint32_t* read,
                void* overlapped);
int USBEscapeCommFunction(ConverterDevice* device, int function);
int USBGetCommModemStatus(ConverterDevice* device, uint32_t* status);
int USBPurgeComm(ConverterDevice* device, uint32_t flags);
int USBSetCommState(ConverterDevice* device, const CommState* state);
int USBGetCommState(ConverterDevice* device, CommState* state);
int USBSetCommTimeouts(ConverterDevice* device, const uint32_t timeouts[5]);

int USBPacketAutoDetection(ConverterDevice* device);
uint32_t USBWaitLimit(const ConverterDevice* device, uint32_t bytes);
int USBQueueRead(ConverterDevice* device, uint8_t* buffer, uint32_t length, uint32_t* read);
int USBPacketChecksumOk(const ConverterDevice* device);
void USBLogPacket(const uint8_t* bytes, uint32_t count, const char* label, bool hidden = false);

// "USB: SW ..." of the device's versions; returns buffer.
const char* USBVersionText(const ConverterDevice* device, char* buffer, std::size_t size);
