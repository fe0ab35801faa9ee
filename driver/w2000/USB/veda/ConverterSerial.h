// The converter's serial-port emulation under the reader layer: SerialIoCallback moves the link's
// frames through the converter's WRITE and READ paths and turns the serial requests into the
// converter's vendor requests; the link ops reach the read-enable event and the receive buffer.
#pragma once

#include "ConverterTransport.h"
#include "ReaderLink.h"

namespace zvdrv {

inline constexpr NTSTATUS kLogRequestTooLong = static_cast<NTSTATUS>(0xC0100003);

// The reader record's Transport is the USB_CONVERTER.
NTSTATUS ConverterSerialIo(PSMARTCARD_EXTENSION extension);
extern const READER_LINK_OPS kConverterLinkOps;

// The line-setting value of vendor request 1 for a baud rate (0 for a rate the converter lacks)
// and for stop bits and parity.
USHORT ConverterBaudValue(ULONG baud);
USHORT ConverterLineValue(const SERIAL_LINE_CONTROL& line);

}  // namespace zvdrv
