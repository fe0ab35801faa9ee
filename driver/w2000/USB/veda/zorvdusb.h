// zorvdusb: the driver of the first reader family behind the maker's USB-to-serial converter.
// One device per converter offers the smart-card requests (through the smart-card library),
// the reader-direct code and the converter's own requests; it is reached as a smart-card reader
// interface and, for tools that drive the converter itself, as "\\.\USBVEDA<n>".
#pragma once

#include "ConverterSerial.h"
#include "ConverterShell.h"
#include "ConverterTransport.h"
#include "ReaderObject.h"

namespace zvdrv {

struct CONVERTER_DEVICE_EXTENSION {
    SMARTCARD_EXTENSION Smartcard;  // first: the library and its callbacks find it here
    USB_CONVERTER Converter;
    UNICODE_STRING InterfaceName;
    BOOLEAN InterfaceRegistered;
    volatile LONG Open;
    OUTSTANDING_IO Io;
    ULONG RejectedRequests;
    KEVENT PowerGate;  // set while the reader may be used (cleared from D3 to D0)
    DEVICE_POWER_STATE DevicePower;
    ULONG DosNumber;
};

// The driver as the host starts it (also built into tests).
NTSTATUS ZorvdusbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace zvdrv
