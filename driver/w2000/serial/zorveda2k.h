// zorveda2k: the driver of the first reader family on a plain serial port. The reader layer of
// the converter driver runs on the serial port below (the lower device), to which the driver
// sends its own open, close, read, write and serial requests. Clients find the reader through
// its smart-card reader interface; two raw link requests reach the reader itself.
#pragma once

#include "ReaderObject.h"

namespace zvdrv {

inline constexpr ULONG IOCTL_READER_RAW_WRITE = 0x003100E0;
inline constexpr ULONG IOCTL_READER_RAW_READ = 0x003100E4;

// Event-log codes of this driver (its message table holds their texts).
inline constexpr NTSTATUS kLogCreateFailed = static_cast<NTSTATUS>(0xC0040001);
inline constexpr NTSTATUS kLogCannotConnect = static_cast<NTSTATUS>(0xC0040004);
inline constexpr NTSTATUS kLogTooManyDevices = static_cast<NTSTATUS>(0xC0040005);
inline constexpr NTSTATUS kLogSharedIrq = static_cast<NTSTATUS>(0x40040007);
inline constexpr NTSTATUS kLogBufferTooSmall = static_cast<NTSTATUS>(0xC0100003);

struct MESSAGE_TABLE_ENTRY {
    ULONG Id;
    const char* Text;
};
// The message table (language 0x409) and a look-up in it; null for an id it lacks.
extern const MESSAGE_TABLE_ENTRY kSerialReaderMessages[7];
const char* SerialReaderMessageText(ULONG id);

// What this driver keeps beside the reader record (the record's Transport points here).
struct SERIAL_PORT_LINK {
    PDEVICE_OBJECT LowerDevice;  // the serial port
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT PhysicalDevice;
    KEVENT IoStopped;  // signalled while the port is not ours: every request is refused
    UCHAR PortAlreadyOpen;
};

struct SERIAL_READER_DEVICE_EXTENSION {
    SMARTCARD_EXTENSION Smartcard;  // first: the library and its callbacks find it here
    SERIAL_PORT_LINK Port;
    LONG PendingIoctls;  // under SpinLock
    KEVENT Started;      // IOCTLs wait for it
    volatile LONG Open;
    UNICODE_STRING InterfaceName;
    BOOLEAN InterfaceRegistered;
    KSPIN_LOCK SpinLock;
    PDEVICE_OBJECT PhysicalDevice;
    KEVENT PowerGate;  // set while requests and poll passes may run (cleared from D3 to D0)
    KEVENT PowerRequestDone;
    BOOLEAN Removed;
};

// The byte-stream callback given to the reader layer.
NTSTATUS SerialIoCallback(PSMARTCARD_EXTENSION extension);
// Writes a frame to the port (one byte per write when byteWise) and waits.
NTSTATUS SerialPortTransfer(PDEVICE_OBJECT lower, const UCHAR* buffer, ULONG length,
                            BOOLEAN byteWise);
extern const READER_LINK_OPS kSerialLinkOps;

NTSTATUS Zorveda2kDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace zvdrv
