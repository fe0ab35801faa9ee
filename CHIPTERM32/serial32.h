// The COM port driver: the nine entry points of the COM row of the port-driver table. It opens
// and closes a serial port, resets the reader with a DTR or DTR/RTS pulse and reads its serial
// plug-and-play string at 1200 baud 7N1, sets the line, sends one frame and receives one answer
// frame of the block or the native protocol with its epilogue checked, waits for DSR and
// answers which rates it runs. It moves bytes and knows nothing of CT-BCS.
#pragma once

#include <cstdint>

#include "PortTypes.h"

namespace zv::platform {
struct SerialSettings;
class SerialPort;
}  // namespace zv::platform

extern const PortDriver kComPortDriver;

// 1 opened, 0 failed (nothing stays open).
int SerialOpen(PortDriverState* port, const char* device);
// Non-zero when a handle was closed.
int SerialClose(PortDriverState* port);
// 0; -2 for a protocol type other than 1 and 2; a negative status when a call on the port
// failed (the line settings, the modem lines, a purge).
int SerialReset(PortDriverState* port, int protocolType);
// 0; IS_INVALID for a baud index outside the table, IS_INTERNAL when the port refused the
// settings (the character waiting time is taken in every case).
int SerialSetParameter(PortDriverState* port, uint32_t cwt, uint32_t baudIndex, uint32_t dataBits,
                       uint32_t parity, uint32_t stopBits, uint32_t useCrc);
// 0, IS_TIMEOUT when not every byte went out, IS_INTERNAL when the port refused.
int SerialWrite(PortDriverState* port, uint32_t length, const uint8_t* bytes, uint32_t timeoutMs);
// The bytes received after the frame header (epilogue included), or a negative status: -5 the
// buffer cannot take the frame, -2 a native header with status bits, -4 too few bytes, -3 a
// wrong epilogue or a failed read, -128 another protocol type.
int SerialRead(PortDriverState* port, int protocolType, uint8_t* buffer, uint32_t size);
// 0 DSR came on, -1 it was on already, -2 not within the seconds (0 or less: no limit), -128
// the port was closed or the wait ended by the terminal.
int SerialWaitDSR(PortDriverState* port, int seconds);
int SerialRestoreState(PortDriverState* port);
int SerialGetCapability(PortDriverState* port, int kind, int value);

// Reads the plug-and-play string into PnPRaw and its marked part into PnPId, then applies the
// saved settings when given. 0.
int SerialReadPnPString(PortDriverState* port, const zv::platform::SerialSettings* saved);

// The open port of a record, for the utilities' plug-and-play read; null when closed.
zv::platform::SerialPort* SerialPortOf(const PortDriverState* port);

// The baud rates of the SetParameter index table; 0 for an index outside it.
uint32_t SerialBaudOfIndex(uint32_t index);
