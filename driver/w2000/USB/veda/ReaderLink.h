// The reader of the first family as one smart-card library reader: the driver's record behind
// the library's ReaderExtension pointer, and the reader link over the byte stream of
// SerialIoCallback (the converter's serial emulation, or the serial port): reader commands by
// id, one reply frame per command, the serial line set-up, the detection of the model and the
// version on the reader's display.
#pragma once

#include "DriverBytes.h"
#include "LinkFrames.h"
#include "zv/serialport/ntddser.h"
#include "zv/smclib/smclib.h"

namespace zvdrv {

// What differs between the drivers that carry the reader layer.
struct READER_LINK_OPS {
    BOOLEAN SerialDriver;  // model names, detection steps and the MaxIFSD default
    // Writes the command frame in the send buffer (SendLength bytes).
    NTSTATUS (*WriteFrame)(PSMARTCARD_EXTENSION extension);
    // The converter's read-enable event and receive buffer; null in the serial driver.
    void (*ReadEnable)(PSMARTCARD_EXTENSION extension, BOOLEAN on);
    void (*ClearReceiveBuffer)(PSMARTCARD_EXTENSION extension);
    // Waits at most `microseconds` for a whole reply frame in the converter's receive buffer.
    void (*WaitForFrame)(PSMARTCARD_EXTENSION extension, ULONGLONG microseconds);
};

// The frame goes through SerialIoCallback as SMARTCARD_WRITE with send mode 2 (the converter).
NTSTATUS WriteFrameThroughCallback(PSMARTCARD_EXTENSION extension);

inline constexpr ULONG kSendModeFrame = 2;

// Card kinds.
inline constexpr ULONG kCardNone = 0;
inline constexpr ULONG kCardAsync = 1;
inline constexpr ULONG kCardShortAtr = 10;

// Reader command ids.
enum : ULONG {
    kCmdOpcode1 = 101,
    kCmdPowerDown = 102,
    kCmdStatus = 103,
    kCmdPowerUp = 109,
    kCmdSetProtocol = 113,
    kCmdPowerDown2 = 114,
    kCmdDisplay = 115,
    kCmdVersion = 116,
    kCmdWaitingTime = 117,
    kCmdClrRts = 118,
    kCmdSetRts = 119,
    kCmdClrDtr = 120,
    kCmdSetDtr = 121,
    kCmdPurge = 122,
    kCmdSetTimeouts = 123,
    kCmdPts = 124,
};

struct ATR_INTERFACE_RECORD {
    BOOLEAN TdPresent[4];  // TD1 to TD4
    UCHAR TdProtocol[4];
    UCHAR LastProtocol;  // the T of the last TDi present; 0 without TD1
};

}  // namespace zvdrv

// The driver's own record of one reader (the library's PREADER_EXTENSION points to it).
struct _READER_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    const zvdrv::READER_LINK_OPS* Ops;
    PVOID Transport;  // the converter record, for the ops

    // The link.
    ULONG SerialIoControlCode;
    SERIAL_HANDFLOW HandFlow;
    SERIAL_CHARS SerialChars;
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_BAUD_RATE BaudRate;
    SERIAL_LINE_CONTROL LineControl;
    UCHAR ReaderStatus;
    ULONG ReplyLength;
    USHORT ExtendedLength;
    ULONG CardKind;
    const UCHAR* DisplayText;
    ULONG DisplayLength;
    UCHAR WaitingTime[2];
    PREADER_FUNCTION SerialIoCallback;
    UCHAR ReceiveBuffer[zvdrv::kLinkBufferSize];
    UCHAR SendBuffer[zvdrv::kLinkBufferSize];
    ULONG ReceiveLength;
    ULONG SendLength;
    ULONG SendMode;
    const UCHAR* PtsRequest;
    ULONG PtsLength;
    ULONG ReaderType;
    UCHAR Version[4];
    ULONG ClockKhz;

    // The reader object and its poll thread.
    KMUTEX PollMutex;
    KMUTEX DeviceMutex;
    PKTHREAD PollThread;
    KEVENT PollStop;
    KEVENT PollEnded;
    ULONG PollFailures;
    ULONG LastCardState;
    USHORT ProtocolSet;
    BOOLEAN CardBeforePowerDown;
    ULONG DevicePower;  // 1 working, 2 powered down
    zvdrv::ATR_INTERFACE_RECORD AtrInterface;
    BOOLEAN SmclibInitialized;
    PKEVENT PollGate;  // set while poll passes may run (cleared from power-down to power-up)

    // Card power, protocol and transmit.
    ULONG PinMode;  // 0 none, 1 verification, 2 modification
    UCHAR PinControl;
    UCHAR PinPosition1;
    UCHAR PinPosition2;
    ULONG PinTimeout;
    UCHAR PinResult[zvdrv::kLinkBufferSize];
    ULONG PinResultLength;
    UCHAR Pts[4];
};
using READER_LINK_EXTENSION = _READER_EXTENSION;

namespace zvdrv {

// A reader command's result that means the reader answered. A time-out is a success code to
// NT_SUCCESS, and must not pass for an answer.
inline bool LinkSucceeded(NTSTATUS status) { return status == STATUS_SUCCESS; }

NTSTATUS BuildAndSendCommand(PSMARTCARD_EXTENSION extension, UCHAR opcode, const UCHAR* data,
                             ULONG length);
NTSTATUS ReceiveLinkReply(PSMARTCARD_EXTENSION extension, BOOLEAN copyToReply);
NTSTATUS ReaderCommand(ULONG id, PSMARTCARD_EXTENSION extension);
NTSTATUS SetupSerialLine(PSMARTCARD_EXTENSION extension);
NTSTATUS DetectReader(PSMARTCARD_EXTENSION extension);
NTSTATUS ShowReaderVersion(PSMARTCARD_EXTENSION extension);
// The version again, into the library's IfdVersion and IfdSerialNo, then ReadReaderStatus.
NTSTATUS ReadReaderVersionString(PSMARTCARD_EXTENSION extension);
NTSTATUS ReadReaderStatus(PSMARTCARD_EXTENSION extension);

// The card state from the reader status byte (ReaderObject.cpp).
void UpdateCardState(PSMARTCARD_EXTENSION extension);

}  // namespace zvdrv
