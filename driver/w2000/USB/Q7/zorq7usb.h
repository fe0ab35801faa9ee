// zorq7usb: the driver of the second reader family (CT-BCS terminals on a T=1 block link) behind
// the maker's second USB-to-serial converter. One device per converter offers the smart-card
// requests (through the smart-card library), the reader-direct code forwarded to the terminal and
// the converter's own requests; it is reached as a smart-card reader interface and, for tools
// that drive the converter itself, as "\\.\USBVEDA<n>".
#pragma once

#include "ConverterShell.h"
#include "ConverterTransport.h"
#include "T1Reader.h"

namespace zvdrv::q7 {

struct Q7_DEVICE_EXTENSION {
    SMARTCARD_EXTENSION Smartcard;  // first: the library and its callbacks find it here
    USB_CONVERTER Converter;
    UNICODE_STRING InterfaceName;
    BOOLEAN InterfaceRegistered;
    volatile LONG Open;
    OUTSTANDING_IO Io;
    KEVENT Ready;      // set once the reader start has ended, cleared while powered down
    KEVENT PowerGate;  // set while the reader may be used (closed from D3 to D0)
    BOOLEAN CardBeforePowerDown;
    DEVICE_POWER_STATE DevicePower;
    ULONG DosNumber;
};

// The converter's serial-port emulation for this family (the record's Transport is the
// USB_CONVERTER): every serial request acts, no frame-send mode.
NTSTATUS Q7ConverterSerialIo(PSMARTCARD_EXTENSION extension);

NTSTATUS Zorq7usbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace zvdrv::q7
