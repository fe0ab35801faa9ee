// The converter as a serial port for the readers' serial callbacks of both families: writes
// (whole or byte by byte), reads into a buffer, and the serial requests turned into the
// converter's vendor requests. The callbacks themselves know their reader record.
#pragma once

#include "ConverterTransport.h"

namespace zvdrv {

// Event-log code of a request longer than the library's request buffer.
inline constexpr NTSTATUS kLogRequestTooLong = static_cast<NTSTATUS>(0xC0100003);

NTSTATUS ConverterPortWrite(USB_CONVERTER* c, const UCHAR* data, ULONG length, bool bytewise);
// *length: the bytes asked for on entry, the bytes read on return.
NTSTATUS ConverterPortRead(USB_CONVERTER* c, UCHAR* buffer, ULONG* length);
// A serial request with its input. A reader with a USB interface of its own takes only the
// time-outs and the purge (which then only empties the receive buffer).
NTSTATUS ConverterPortRequest(USB_CONVERTER* c, ULONG code, const UCHAR* in, ULONG length,
                              bool ownUsbInterface);

// The line-setting value of vendor request 1 for a baud rate (0 for a rate the converter lacks)
// and for stop bits and parity.
USHORT ConverterBaudValue(ULONG baud);
USHORT ConverterLineValue(const SERIAL_LINE_CONTROL& line);

}  // namespace zvdrv
