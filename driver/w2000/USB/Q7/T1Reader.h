// The reader object of the second family: one smart-card library reader per terminal, with the
// driver's record behind the library's reader-extension pointer. The card callbacks speak CT-BCS
// to the terminal over the block link; the reader-direct code forwards commands to it; a status
// poll keeps the card state current while the device is open. The link's bytes go through the
// record's serial callback (the converter's, in the driver).
#pragma once

#include "SmartcardShared.h"
#include "T1Link.h"
#include "zv/serialport/ntddser.h"
#include "zv/smclib/smclib.h"

// The driver's own record of one terminal (the library's PREADER_EXTENSION points to it).
struct _READER_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    PVOID Transport;  // what the serial callback reaches (the converter)
    // The converter's read-enable event around each receive; may be null.
    void (*ReadEnable)(PVOID transport, BOOLEAN on);

    ULONG SerialIoControlCode;
    PREADER_FUNCTION SerialIoCallback;
    SERIAL_BAUD_RATE BaudRate;
    SERIAL_LINE_CONTROL LineControl;
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_CHARS SerialChars;
    SERIAL_HANDFLOW HandFlow;

    KMUTEX ReaderMutex;  // callbacks, reader-direct requests and poll passes
    zvdrv::q7::T1_LINK Link;
    volatile LONG Resetting;  // during the DTR reset and while powered down

    PKTHREAD PollThread;        // started by the open, taken by the first path that stops it
    volatile LONG PollRunning;  // read by the tracking callback on any thread
    KEVENT PollStop;
    KEVENT PollEnded;
    PKEVENT PollGate;  // set while the reader may be used (closed from power-down to power-up)
    ULONG RejectedRequests;
    BOOLEAN SmclibInitialized;
};
using T1_READER_EXTENSION = _READER_EXTENSION;

namespace zvdrv::q7 {

inline constexpr ULONG kT1ReaderPoolTag = ZvPoolTag("SCQ7");
inline constexpr ULONG kStatusPollMs = 1200;

// Event-log codes of the reader set-up.
inline constexpr NTSTATUS kLogNoMemory = static_cast<NTSTATUS>(0xC0040002);
inline constexpr NTSTATUS kLogLibraryFailed = static_cast<NTSTATUS>(0x40040009);

// Allocates the record, initialises the library with the callbacks, the attributes and the
// serial settings of this family.
NTSTATUS InitializeT1Reader(PDEVICE_OBJECT device, PSMARTCARD_EXTENSION extension,
                            PREADER_FUNCTION serialIo, PVOID transport,
                            void (*readEnable)(PVOID, BOOLEAN));
void ReleaseT1Reader(PSMARTCARD_EXTENSION extension);  // completes tracking, waits for holders
void ExitT1Reader(PSMARTCARD_EXTENSION extension);

// The port operations of the block link over the record's serial callback (context: the
// library's extension).
extern const T1_PORT_OPS kSerialCallbackPortOps;
// One serial request through the serial callback.
NTSTATUS T1SerialRequest(PSMARTCARD_EXTENSION extension, ULONG code, const void* data,
                         ULONG length);

NTSTATUS SetupT1SerialLine(PSMARTCARD_EXTENSION extension);
// The DTR reset: DTR off 50 ms, then on seven times with 250 ms after each.
void ResetTerminal(PSMARTCARD_EXTENSION extension);
NTSTATUS StartT1Reader(PSMARTCARD_EXTENSION extension);

// The card state from GET STATUS, set as the poll sets it (tracking completed on a change
// between absent and present).
void UpdateTerminalCardState(PSMARTCARD_EXTENSION extension);
void SetTerminalCardState(PSMARTCARD_EXTENSION extension, ULONG state);

NTSTATUS T1CardPower(PSMARTCARD_EXTENSION extension);
NTSTATUS T1SetProtocol(PSMARTCARD_EXTENSION extension);
NTSTATUS T1Transmit(PSMARTCARD_EXTENSION extension);
NTSTATUS T1CardTracking(PSMARTCARD_EXTENSION extension);
NTSTATUS T1VendorIoctl(PSMARTCARD_EXTENSION extension);

// The reader-direct code: the CT-BCS command in buffer (inLength) is answered in place;
// *information gets the answer's length.
NTSTATUS T1ReaderDirect(PSMARTCARD_EXTENSION extension, PUCHAR buffer, ULONG inLength,
                        ULONG outLength, ULONG_PTR* information);

NTSTATUS StartT1Poll(PSMARTCARD_EXTENSION extension);
void StopT1Poll(PSMARTCARD_EXTENSION extension);
BOOLEAN T1PollRuns(PSMARTCARD_EXTENSION extension);

}  // namespace zvdrv::q7
