// The USB converter port driver: the nine entry points of the USB row of the port-driver table,
// for a reader behind the maker's USB-to-serial converter. The reader speaks the block or the
// native protocol exactly as on a COM port; the converter is reached through the converter
// access layer (USBSerial32). The record's plug-and-play fields hold the converter's version
// text instead of a plug-and-play answer.
#pragma once

#include <cstdint>

#include "PortTypes.h"

extern const PortDriver kUsbPortDriver;

// 1 opened, 0 failed (nothing stays open, and nothing is traced when the device does not open).
int UsbOpen(PortDriverState* port, const char* device);
// 1 when a device was closed, 0 when none was open.
int UsbClose(PortDriverState* port);
// 0 (also without a device), -2 for a protocol type other than 1 and 2.
int UsbReset(PortDriverState* port, int protocolType);
int UsbSetParameter(PortDriverState* port, uint32_t cwt, uint32_t baudIndex, uint32_t dataBits,
                    uint32_t parity, uint32_t stopBits, uint32_t useCrc);
// 0; -1 without a device, -4 when the converter did not take every byte.
int UsbWrite(PortDriverState* port, uint32_t length, const uint8_t* bytes, uint32_t timeoutMs);
// The body length (epilogue included) or a negative status: -1 no device, -5 the buffer cannot
// take the frame, -4 too few bytes in time, -3 a wrong epilogue or a failed read, -128 another
// protocol type.
int UsbRead(PortDriverState* port, int protocolType, uint8_t* buffer, uint32_t size);
int UsbWaitDSR(PortDriverState* port, int seconds);  // 0 at once: no DSR event on a converter
int UsbRestoreState(PortDriverState* port);
int UsbGetCapability(PortDriverState* port, int kind, int value);
