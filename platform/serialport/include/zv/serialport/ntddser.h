// The serial port interface a driver module sends its requests to (a serial port's device, or a
// driver that stands for one): the serial control codes and their records, with their Windows
// names and meanings. The port driver of the host is zv/serialport/bus.h.
#pragma once

#include "zv/kernel/wdm.h"

// Packs the function number into bits 2 and up of the code, below the device type and above the
// zero method bits, so neighbouring functions differ by 4: function 1 gives 0x1B0004 and function
// 2 gives 0x1B0008.
constexpr ULONG ZvSerialCode(ULONG function) {
    return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

inline constexpr ULONG IOCTL_SERIAL_SET_BAUD_RATE = ZvSerialCode(1);
inline constexpr ULONG IOCTL_SERIAL_SET_QUEUE_SIZE = ZvSerialCode(2);
inline constexpr ULONG IOCTL_SERIAL_SET_LINE_CONTROL = ZvSerialCode(3);
inline constexpr ULONG IOCTL_SERIAL_SET_BREAK_ON = ZvSerialCode(4);
inline constexpr ULONG IOCTL_SERIAL_SET_BREAK_OFF = ZvSerialCode(5);
inline constexpr ULONG IOCTL_SERIAL_IMMEDIATE_CHAR = ZvSerialCode(6);
inline constexpr ULONG IOCTL_SERIAL_SET_TIMEOUTS = ZvSerialCode(7);
inline constexpr ULONG IOCTL_SERIAL_GET_TIMEOUTS = ZvSerialCode(8);
inline constexpr ULONG IOCTL_SERIAL_SET_DTR = ZvSerialCode(9);
inline constexpr ULONG IOCTL_SERIAL_CLR_DTR = ZvSerialCode(10);
inline constexpr ULONG IOCTL_SERIAL_RESET_DEVICE = ZvSerialCode(11);
inline constexpr ULONG IOCTL_SERIAL_SET_RTS = ZvSerialCode(12);
inline constexpr ULONG IOCTL_SERIAL_CLR_RTS = ZvSerialCode(13);
inline constexpr ULONG IOCTL_SERIAL_SET_XOFF = ZvSerialCode(14);
inline constexpr ULONG IOCTL_SERIAL_SET_XON = ZvSerialCode(15);
inline constexpr ULONG IOCTL_SERIAL_GET_WAIT_MASK = ZvSerialCode(16);
inline constexpr ULONG IOCTL_SERIAL_SET_WAIT_MASK = ZvSerialCode(17);
inline constexpr ULONG IOCTL_SERIAL_WAIT_ON_MASK = ZvSerialCode(18);
inline constexpr ULONG IOCTL_SERIAL_PURGE = ZvSerialCode(19);
inline constexpr ULONG IOCTL_SERIAL_GET_BAUD_RATE = ZvSerialCode(20);
inline constexpr ULONG IOCTL_SERIAL_GET_LINE_CONTROL = ZvSerialCode(21);
inline constexpr ULONG IOCTL_SERIAL_GET_CHARS = ZvSerialCode(22);
inline constexpr ULONG IOCTL_SERIAL_SET_CHARS = ZvSerialCode(23);
inline constexpr ULONG IOCTL_SERIAL_GET_HANDFLOW = ZvSerialCode(24);
inline constexpr ULONG IOCTL_SERIAL_SET_HANDFLOW = ZvSerialCode(25);
inline constexpr ULONG IOCTL_SERIAL_GET_MODEMSTATUS = ZvSerialCode(26);
inline constexpr ULONG IOCTL_SERIAL_GET_COMMSTATUS = ZvSerialCode(27);
inline constexpr ULONG IOCTL_SERIAL_XOFF_COUNTER = ZvSerialCode(28);
inline constexpr ULONG IOCTL_SERIAL_GET_PROPERTIES = ZvSerialCode(29);
inline constexpr ULONG IOCTL_SERIAL_GET_DTRRTS = ZvSerialCode(30);
inline constexpr ULONG IOCTL_SERIAL_LSRMST_INSERT = ZvSerialCode(31);
inline constexpr ULONG IOCTL_SERIAL_CONFIG_SIZE = ZvSerialCode(32);
inline constexpr ULONG IOCTL_SERIAL_GET_COMMCONFIG = ZvSerialCode(33);
inline constexpr ULONG IOCTL_SERIAL_SET_COMMCONFIG = ZvSerialCode(34);
inline constexpr ULONG IOCTL_SERIAL_GET_STATS = ZvSerialCode(35);
inline constexpr ULONG IOCTL_SERIAL_CLEAR_STATS = ZvSerialCode(36);
inline constexpr ULONG IOCTL_SERIAL_GET_MODEM_CONTROL = ZvSerialCode(37);
inline constexpr ULONG IOCTL_SERIAL_SET_MODEM_CONTROL = ZvSerialCode(38);
inline constexpr ULONG IOCTL_SERIAL_SET_FIFO_CONTROL = ZvSerialCode(39);
// The 39 codes of the serial control family lie from the first to the last of these.
inline constexpr ULONG kSerialControlFirst = IOCTL_SERIAL_SET_BAUD_RATE;
// With a step of 4 between codes the range runs from 0x1B0004 to 0x1B009C. A range test alone also
// admits values in between whose low two bits are set, and those are not codes of the family.
inline constexpr ULONG kSerialControlLast = IOCTL_SERIAL_SET_FIFO_CONTROL;

// Bits of the 32-bit mask that IOCTL_SERIAL_PURGE takes; they may be combined. Together they make
// 0x0F, and the bus refuses a mask with a bit outside that.
inline constexpr ULONG SERIAL_PURGE_TXABORT = 0x00000001;
inline constexpr ULONG SERIAL_PURGE_RXABORT = 0x00000002;
inline constexpr ULONG SERIAL_PURGE_TXCLEAR = 0x00000004;
inline constexpr ULONG SERIAL_PURGE_RXCLEAR = 0x00000008;

// These are encodings, not counts: one stop bit is sent as 0 and two as 2.
inline constexpr UCHAR STOP_BIT_1 = 0;
inline constexpr UCHAR STOP_BITS_1_5 = 1;
inline constexpr UCHAR STOP_BITS_2 = 2;
// The bus takes parity values up to EVEN_PARITY and answers mark and space with
// STATUS_INVALID_PARAMETER.
inline constexpr UCHAR NO_PARITY = 0;
inline constexpr UCHAR ODD_PARITY = 1;
inline constexpr UCHAR EVEN_PARITY = 2;
inline constexpr UCHAR MARK_PARITY = 3;
inline constexpr UCHAR SPACE_PARITY = 4;

// A flag for the FlowReplace field of SERIAL_HANDFLOW.
inline constexpr ULONG SERIAL_XOFF_CONTINUE = 0x80000000;

// Modem status bits of IOCTL_SERIAL_GET_MODEMSTATUS.
inline constexpr ULONG SERIAL_CTS_STATE = 0x10;
inline constexpr ULONG SERIAL_DSR_STATE = 0x20;

// The records travel in the buffered system buffer, field by field in this order, 32-bit
// fields little-endian as they lie in memory.
typedef struct _SERIAL_BAUD_RATE {
    ULONG BaudRate;
} SERIAL_BAUD_RATE, *PSERIAL_BAUD_RATE;

// Three single bytes with no padding, so the bus reads them by index: 0 stop bits, 1 parity, 2
// word length. Changing the field order would break that.
typedef struct _SERIAL_LINE_CONTROL {
    UCHAR StopBits;
    UCHAR Parity;
    // Data bits per character as a plain count; the bus accepts 5 to 8.
    UCHAR WordLength;
} SERIAL_LINE_CONTROL, *PSERIAL_LINE_CONTROL;

// The bus stores this record and hands it back on request; it does not pass it to the port.
typedef struct _SERIAL_CHARS {
    UCHAR EofChar;
    UCHAR ErrorChar;
    UCHAR BreakChar;
    UCHAR EventChar;
    UCHAR XonChar;
    UCHAR XoffChar;
} SERIAL_CHARS, *PSERIAL_CHARS;

// Times are in milliseconds. The total for a read is the multiplier times the requested length
// plus the constant: with 100 and 1000, a read of 4 bytes may take 1400.
typedef struct _SERIAL_TIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
} SERIAL_TIMEOUTS, *PSERIAL_TIMEOUTS;

typedef struct _SERIAL_HANDFLOW {
    ULONG ControlHandShake;
    ULONG FlowReplace;
    // The two limits are signed, unlike the flag words before them, but have the same width, so
    // the record stays at 16 bytes.
    LONG XonLimit;
    LONG XoffLimit;
} SERIAL_HANDFLOW, *PSERIAL_HANDFLOW;

// The bus copies whole records with memcpy and checks buffer lengths against sizeof, so padding or
// a widened field would shift the data and reject callers that send the right length.
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3 && sizeof(SERIAL_CHARS) == 6 &&
                  sizeof(SERIAL_TIMEOUTS) == 20 && sizeof(SERIAL_HANDFLOW) == 16,
              "the serial records have their wire sizes");
