/*
 * Connects the smart card library to a terminal reached over serial requests. Library callbacks
 * take the reader mutex and run a T=1 exchange; the link calls back into the port functions here,
 * which pass each step through the library's request and reply buffers to one serial callback. A
 * polling thread asks for the card state under the same mutex, and a change between absent and
 * present completes a held tracking request. Initialisation has to come first, then the line setup
 * and the start of the reader. The poll has to be stopped before the extension is freed, because
 * its thread works on it.
 */
#include "T1Reader.h"

#include <cstring>

#include "DriverBytes.h"
#include "Q7Terminal.h"
#include "SmartcardShared.h"

namespace zvdrv::q7 {
namespace {

inline T1_READER_EXTENSION* rx(PSMARTCARD_EXTENSION e) { return e->ReaderExtension; }
inline PSMARTCARD_EXTENSION ofContext(PVOID c) { return static_cast<PSMARTCARD_EXTENSION>(c); }

ULONG g_dataRates[] = {9600, 19200, 28800, 38400, 57600, 115200};

// The library's request and reply buffers hold a whole block and the answers of the terminal.
constexpr ULONG kLibraryBufferSize = kT1BufferSize;
constexpr ULONG kStatusReplyMax = 80;
constexpr ULONG kResetReplyMax = 64;
constexpr int kReaderDirectAttempts = 4;

const UCHAR kGetStatus[] = {0x20, 0x13, 0x00, 0x80, 0x00};
const UCHAR kResetCard[] = {0x20, 0x10, 0x01, 0x01};
const UCHAR kPowerDown[] = {0x20, 0x14, 0x01, 0x00};

// ---- the port operations over the serial callback ----------------------------------------

NTSTATUS callSerial(PSMARTCARD_EXTENSION e, ULONG code) {
    // The control code and the library buffers exist once per reader, so overlapping requests
    // would overwrite each other. The callbacks hold ReaderMutex for this reason.
    rx(e)->SerialIoControlCode = code;
    return rx(e)->SerialIoCallback(e);
}

NTSTATUS portPurge(PVOID context) {
    // The purge mask is a 32-bit value, laid out here as little-endian bytes.
    const UCHAR mask[4] = {SERIAL_PURGE_RXCLEAR, 0, 0, 0};
    return T1SerialRequest(ofContext(context), IOCTL_SERIAL_PURGE, mask, sizeof mask);
}

NTSTATUS portWrite(PVOID context, const UCHAR* data, ULONG length) {
    PSMARTCARD_EXTENSION e = ofContext(context);
    if (length > e->SmartcardRequest.BufferSize) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(e->SmartcardRequest.Buffer, data, length);
    e->SmartcardRequest.BufferLength = length;
    e->SmartcardReply.BufferLength = 0;
    return callSerial(e, SMARTCARD_WRITE);
}

NTSTATUS portSetTimeouts(PVOID context, ULONG interval, ULONG multiplier, ULONG constant) {
    PSMARTCARD_EXTENSION e = ofContext(context);
    T1_READER_EXTENSION* r = rx(e);
    // Kept in the extension because the request carries all five values: the link supplies the
    // three read values, and the write values stay as InitializeT1Reader set them.
    r->Timeouts.ReadIntervalTimeout = interval;
    r->Timeouts.ReadTotalTimeoutMultiplier = multiplier;
    r->Timeouts.ReadTotalTimeoutConstant = constant;
    UCHAR bytes[sizeof(SERIAL_TIMEOUTS)];
    putLe32(bytes, r->Timeouts.ReadIntervalTimeout);
    putLe32(bytes + 4, r->Timeouts.ReadTotalTimeoutMultiplier);
    putLe32(bytes + 8, r->Timeouts.ReadTotalTimeoutConstant);
    putLe32(bytes + 12, r->Timeouts.WriteTotalTimeoutMultiplier);
    putLe32(bytes + 16, r->Timeouts.WriteTotalTimeoutConstant);
    return T1SerialRequest(e, IOCTL_SERIAL_SET_TIMEOUTS, bytes, sizeof bytes);
}

NTSTATUS portRead(PVOID context, UCHAR* data, ULONG length, ULONG* got) {
    PSMARTCARD_EXTENSION e = ofContext(context);
    *got = 0;
    if (length > e->SmartcardReply.BufferSize) return STATUS_BUFFER_TOO_SMALL;
    e->SmartcardRequest.BufferLength = 0;
    // Goes in as the number of bytes wanted and comes back as the number received.
    e->SmartcardReply.BufferLength = length;
    const NTSTATUS status = callSerial(e, SMARTCARD_READ);
    // A count above the request cannot be trusted to fit `data`, so it is taken as nothing
    // received.
    const ULONG n = e->SmartcardReply.BufferLength <= length ? e->SmartcardReply.BufferLength : 0;
    std::memcpy(data, e->SmartcardReply.Buffer, n);
    *got = n;
    if (NT_SUCCESS(status) && status != STATUS_SUCCESS) return status;
    // The link tells a silent line by STATUS_TIMEOUT, so a short read that reports success is
    // turned into one.
    if (status == STATUS_SUCCESS && n < length) return STATUS_TIMEOUT;
    return status;
}

void portReadEnable(PVOID context, BOOLEAN on) {
    T1_READER_EXTENSION* r = rx(ofContext(context));
    if (r->ReadEnable) r->ReadEnable(r->Transport, on);
}

// ---- exchanges with the terminal ---------------------------------------------------------

// A terminal command; the answer with its status word in reply.
NTSTATUS terminalCommand(PSMARTCARD_EXTENSION e, const UCHAR* command, ULONG length, UCHAR* reply,
                         ULONG* replyLength) {
    // `*replyLength` must hold the room in `reply` on entry, as T1Transceive expects.
    UCHAR dad = kAddrTerminal;
    UCHAR sad = kAddrHost;
    return T1Transceive(&rx(e)->Link, &dad, &sad, command, length, reply, replyLength);
}

inline bool endsWith(const UCHAR* reply, ULONG length, UCHAR sw1, UCHAR sw2) {
    return length >= 2 && reply[length - 2] == sw1 && reply[length - 1] == sw2;
}

// The callbacks report a silent terminal as the library's callers expect it.
inline NTSTATUS calledStatus(NTSTATUS status) {
    // STATUS_TIMEOUT counts as success for NT_SUCCESS, so it must not reach callers as it is;
    // STATUS_IO_TIMEOUT is an error code.
    return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : status;
}

// Each round waits for the gate if there is one, asks for the card state, then pauses for
// kStatusPollMs. A stop is noticed in both waits, but not during an exchange with the terminal.
VOID pollThread(PVOID context) {
    auto* e = static_cast<PSMARTCARD_EXTENSION>(context);
    T1_READER_EXTENSION* r = rx(e);
    for (;;) {
        if (r->PollGate) {
            // Held back while the device is powered down; a stop still ends the thread.
            PVOID objects[2] = {&r->PollStop, r->PollGate};
            if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                         nullptr) == STATUS_WAIT_0)
                break;
        }
        {
            // The inner block ends the guard before the pause, so other callers can use the
            // terminal between two polls.
            KMutexGuard reader(&r->ReaderMutex);
            // The gate may have closed while this thread waited for the mutex.
            if (!r->PollGate || KeReadStateEvent(r->PollGate)) UpdateTerminalCardState(e);
        }
        KTIMER pause;
        KeInitializeTimer(&pause);
        KeSetTimer(&pause, RelativeMs(kStatusPollMs), nullptr);
        // PollStop stands first, so STATUS_WAIT_0 means stop and the next value means the pause is
        // over.
        PVOID objects[2] = {&r->PollStop, &pause};
        const NTSTATUS woke = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, nullptr, nullptr);
        // The timer lies on this thread's stack and may still be queued after a stop, so it is
        // cancelled before it goes out of scope.
        KeCancelTimer(&pause);
        if (woke == STATUS_WAIT_0) break;
    }
    // Set for StartT1Poll, which waits on this event when it got no thread object to join.
    KeSetEvent(&r->PollEnded, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

// The order must follow the members of T1_PORT_OPS.
const T1_PORT_OPS kSerialCallbackPortOps = {portPurge, portWrite, portSetTimeouts, portRead,
                                            portReadEnable};

// Callers may pass no data with length 0. The data is copied, so it need not outlive the call.
NTSTATUS T1SerialRequest(PSMARTCARD_EXTENSION e, ULONG code, const void* data, ULONG length) {
    if (length > e->SmartcardRequest.BufferSize) return STATUS_BUFFER_TOO_SMALL;
    if (length) std::memcpy(e->SmartcardRequest.Buffer, data, length);
    e->SmartcardRequest.BufferLength = length;
    e->SmartcardReply.BufferLength = 0;
    return callSerial(e, code);
}

NTSTATUS InitializeT1Reader(PDEVICE_OBJECT device, PSMARTCARD_EXTENSION e,
                            PREADER_FUNCTION serialIo, PVOID transport,
                            void (*readEnable)(PVOID, BOOLEAN)) {
    auto* r = static_cast<T1_READER_EXTENSION*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(T1_READER_EXTENSION), kT1ReaderPoolTag));
    if (!r) {
        SmartcardLogError(device, kLogNoMemory, nullptr, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(r, 0, sizeof *r);
    KeInitializeMutex(&r->ReaderMutex, 0);
    KeInitializeEvent(&r->PollStop, NotificationEvent, FALSE);
    // Starts out set because no thread is running yet; StartT1Poll clears it.
    KeInitializeEvent(&r->PollEnded, NotificationEvent, TRUE);
    // Attached before the library is set up, so after a failure below ExitT1Reader still finds and
    // frees it.
    e->ReaderExtension = r;

    const NTSTATUS status =
        InitializeSmartcardLibrary(device, e, kLibraryBufferSize, kLogNoMemory, kLogLibraryFailed);
    if (!NT_SUCCESS(status)) return status;
    // Tells ReleaseT1Reader and ExitT1Reader that there is library state to undo.
    r->SmclibInitialized = TRUE;
    r->DeviceObject = device;
    r->Transport = transport;
    r->ReadEnable = readEnable;
    r->SerialIoCallback = serialIo;
    // Leaves the link in the error state; no block goes out until StartT1Reader or the first
    // exchange resynchronises it.
    InitT1Link(&r->Link, &kSerialCallbackPortOps, e);

    e->ReaderFunction[RDF_CARD_POWER] = T1CardPower;
    e->ReaderFunction[RDF_TRANSMIT] = T1Transmit;
    e->ReaderFunction[RDF_SET_PROTOCOL] = T1SetProtocol;
    e->ReaderFunction[RDF_CARD_TRACKING] = T1CardTracking;
    e->ReaderFunction[RDF_IOCTL_VENDOR] = T1VendorIoctl;

    SetAttrText(e->VendorAttr.VendorName, "ZORVA Systems");
    SetAttrText(e->VendorAttr.IfdType, "Q7 Pro USB");
    SetAttrText(e->VendorAttr.IfdSerialNo, "0000-0000");
    e->VendorAttr.IfdVersion.BuildNumber = 61;
    e->VendorAttr.IfdVersion.VersionMinor = 146;
    e->VendorAttr.IfdVersion.VersionMajor = 0;
    e->VendorAttr.UnitNo = LowestFreeUnit(device);
    e->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    e->ReaderCapabilities.ReaderType = SCARD_READER_TYPE_USB;
    e->ReaderCapabilities.MechProperties = 0;
    e->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    e->ReaderCapabilities.CLKFrequency.Default = 5000;
    e->ReaderCapabilities.CLKFrequency.Max = 5000;
    e->ReaderCapabilities.DataRate.Default = 9600;
    e->ReaderCapabilities.DataRate.Max = 9600;
    // The library gets a pointer to the table, not a copy, so the table has static storage.
    e->ReaderCapabilities.DataRatesSupported.List = g_dataRates;
    e->ReaderCapabilities.DataRatesSupported.Entries = sizeof g_dataRates / sizeof g_dataRates[0];
    e->ReaderCapabilities.MaxIFSD = 254;

    // These values are only stored here; SetupT1SerialLine sends them to the port.
    r->BaudRate.BaudRate = 9600;
    r->LineControl = {STOP_BIT_1, EVEN_PARITY, 8};
    // In order: read interval, read multiplier, read constant, write multiplier, write constant.
    // The first three last until the first block is sent; a 100-byte write may take 100 * 1 + 1000
    // = 1100 ms.
    r->Timeouts = {50, 50, 10000, 1, 1000};
    r->SerialChars = {0, 0, 0xFF, 0, 0, 0};
    r->HandFlow = {0, 0x80000000u, 0, 0};
    return STATUS_SUCCESS;
}

void ReleaseT1Reader(PSMARTCARD_EXTENSION e) {
    if (!rx(e) || !rx(e)->SmclibInitialized) return;
    // The held tracking request is completed before the wait for the remove lock begins.
    CompleteCardTracking(e);
    SmartcardReleaseRemoveLockAndWait(e);
}

void ExitT1Reader(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    if (!r) return;
    // The library is closed while the extension is still attached, and only then is the memory
    // freed. A second call finds a null pointer and does nothing.
    if (r->SmclibInitialized) SmartcardExit(e);
    e->ReaderExtension = nullptr;
    ExFreePoolWithTag(r, kT1ReaderPoolTag);
}

NTSTATUS SetupT1SerialLine(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    // Local copies, so all steps send the values as they were on entry.
    const SERIAL_BAUD_RATE baud = r->BaudRate;
    const SERIAL_LINE_CONTROL line = r->LineControl;
    const SERIAL_CHARS chars = r->SerialChars;
    const SERIAL_TIMEOUTS timeouts = r->Timeouts;
    const SERIAL_HANDFLOW handflow = r->HandFlow;
    struct Step {
        ULONG code;
        const void* data;
        ULONG length;
    };
    // The order matters: DTR is dropped before the line is reprogrammed and raised last, when
    // rate, parity and time-outs are in place. The first step that fails ends the sequence.
    const Step steps[] = {
        {IOCTL_SERIAL_RESET_DEVICE, nullptr, 0},
        {IOCTL_SERIAL_CLR_DTR, nullptr, 0},
        {IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud},
        {IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line},
        {IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars},
        {IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts},
        {IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof handflow},
        {IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0},
        {IOCTL_SERIAL_SET_DTR, nullptr, 0},
    };
    for (const Step& s : steps) {
        const NTSTATUS status = T1SerialRequest(e, s.code, s.data, s.length);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

void ResetTerminal(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    // While this is set, a failed status query leaves the card state alone; otherwise the reset
    // would look like a removed card. This method takes no mutex itself, hence the interlocked
    // access.
    InterlockedExchange(&r->Resetting, 1);
    T1SerialRequest(e, IOCTL_SERIAL_CLR_DTR, nullptr, 0);
    SleepMs(50);
    // DTR is set seven times with 250 ms after each, so with the 50 ms low phase the caller is
    // blocked for about 1.8 seconds.
    for (int i = 0; i < 7; ++i) {
        T1SerialRequest(e, IOCTL_SERIAL_SET_DTR, nullptr, 0);
        SleepMs(250);
    }
    InterlockedExchange(&r->Resetting, 0);
}

NTSTATUS StartT1Reader(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    KMutexGuard reader(&r->ReaderMutex);
    ResetTerminal(e);
    NTSTATUS status = T1Resynch(&r->Link);
    if (!NT_SUCCESS(status)) {
        // The failed attempt left the link dead, which GuardState would refuse; kLinkError lets
        // the second one through.
        r->Link.LinkState = kLinkError;
        status = T1Resynch(&r->Link);
        if (!NT_SUCCESS(status)) return status;
    }
    T1SetIfsd(&r->Link, 254);
    // The resynchronisation put this back to 32. With 254 most commands fit one block; a later
    // resynchronisation returns to 32.
    r->Link.Ifsc = 254;
    UpdateTerminalCardState(e);

    // Selects the master file 3F00, then file 0020, and reads it from offset 0; the product name
    // is taken from what comes back.
    static const UCHAR kSelectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    static const UCHAR kSelectInfo[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x20};
    static const UCHAR kReadInfo[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    static const T1_COMMAND kNameList[] = {
        {kSelectMf, sizeof kSelectMf, FALSE},
        {kSelectInfo, sizeof kSelectInfo, FALSE},
        {kReadInfo, sizeof kReadInfo, TRUE},
    };
    UCHAR reply[kT1BufferSize];
    ULONG length = 0;
    // The name is optional: without it the type text from InitializeT1Reader stays and the start
    // still succeeds. The list checks only the transport, so the last reply's status word is
    // checked here, which also ensures the two bytes subtracted below.
    if (T1SendCommandList(&r->Link, kNameList, reply, sizeof reply, &length) == STATUS_SUCCESS &&
        endsWith(reply, length, 0x90, 0x00)) {
        UCHAR name[kProductNameMax + 1];
        USHORT nameLength = 0;
        if (ProductName(reply, length - 2, name, &nameLength)) {
            std::memcpy(e->VendorAttr.IfdType.Buffer, name, nameLength);
            e->VendorAttr.IfdType.Length = nameLength;
        }
    }
    return STATUS_SUCCESS;
}

void SetTerminalCardState(PSMARTCARD_EXTENSION e, ULONG state) {
    // Read before the change, because the last step compares old and new.
    const ULONG old = CardState(e);
    // A card the library already negotiated keeps its state.
    if (state == SCARD_POWERED && old >= SCARD_POWERED) state = old;
    // Without a powered card the stored ATR no longer describes anything.
    if (state <= SCARD_SWALLOWED) e->CardCapabilities.ATR.Length = 0;
    SetCardState(e, state);
    // Tracking waits for insertion or removal, so only crossing between absent and present
    // completes it. Absent to swallowed does, swallowed to powered does not.
    if ((old <= SCARD_ABSENT) != (state <= SCARD_ABSENT)) CompleteCardTracking(e);
}

void UpdateTerminalCardState(PSMARTCARD_EXTENSION e) {
    // Callers such as the poll thread and T1CardPower already own this mutex; a kernel mutex may
    // be taken again by its owner.
    KMutexGuard reader(&rx(e)->ReaderMutex);
    UCHAR reply[kStatusReplyMax];
    ULONG length = sizeof reply;
    if (terminalCommand(e, kGetStatus, sizeof kGetStatus, reply, &length) != STATUS_SUCCESS) {
        // A terminal being reset or powered down says nothing about the card.
        if (InterlockedCompareExchange(&rx(e)->Resetting, 0, 0)) return;
        // An empty reply is read as no card, so a terminal that stops answering reports the card
        // as gone.
        length = 0;
    }
    switch (TerminalCardState(reply, length)) {
        case kTerminalCardPowered:
            SetTerminalCardState(e, SCARD_POWERED);
            break;
        case kTerminalCardSwallowed:
            SetTerminalCardState(e, SCARD_SWALLOWED);
            break;
        default:
            SetTerminalCardState(e, SCARD_ABSENT);
            break;
    }
}

// Power-down sends its own command; the other requests all reset the card. The result is judged by
// the status word at the end of the reply, and what stands before it is the ATR.
NTSTATUS T1CardPower(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    KMutexGuard reader(&r->ReaderMutex);
    // Cleared first, so a failed exchange does not leave the ATR of an earlier reset behind.
    e->CardCapabilities.ATR.Length = 0;
    *e->IoRequest.Information = 0;
    const bool down = e->MinorIoControlCode == SCARD_POWER_DOWN;
    UCHAR reply[kResetReplyMax];
    ULONG length = sizeof reply;
    const NTSTATUS sent = down ? terminalCommand(e, kPowerDown, sizeof kPowerDown, reply, &length)
                               : terminalCommand(e, kResetCard, sizeof kResetCard, reply, &length);
    if (sent != STATUS_SUCCESS) return calledStatus(sent);
    if (length < 2) return STATUS_DEVICE_PROTOCOL_ERROR;
    const UCHAR sw1 = reply[length - 2];
    const UCHAR sw2 = reply[length - 1];
    const ULONG atrLength = length - 2;

    if (down) {
        // The state is asked from the terminal again instead of being assumed from the answer.
        UpdateTerminalCardState(e);
        return sw1 == 0x90 && sw2 == 0x00 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (sw1 == 0x64 && sw2 == 0xA1) {
        SetTerminalCardState(e, SCARD_ABSENT);
        return STATUS_NO_MEDIA;
    }
    // An answer longer than an ATR can be is no card the library can take.
    if (atrLength > MAXIMUM_ATR_LENGTH) {
        UpdateTerminalCardState(e);
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    std::memcpy(e->CardCapabilities.ATR.Buffer, reply, atrLength);
    e->CardCapabilities.ATR.Length = static_cast<UCHAR>(atrLength);
    // A reply buffer that is missing or too small does not stop the reset: the library still gets
    // the ATR and the state, and the caller learns of it at the end.
    const bool fits = e->IoRequest.ReplyBuffer && e->IoRequest.ReplyBufferLength >= atrLength;
    if (fits) {
        std::memcpy(e->IoRequest.ReplyBuffer, reply, atrLength);
        *e->IoRequest.Information = atrLength;
    }
    NTSTATUS status;
    if (sw1 == 0x90) {
        // Set directly, because SetTerminalCardState would keep a higher state from before the
        // reset, such as a negotiated protocol.
        SetCardState(e, SCARD_POWERED);
        // 90 01: an asynchronous card; others cannot go through the library.
        status = sw2 == 0x01 ? SmartcardUpdateCardCapabilities(e) : STATUS_UNRECOGNIZED_MEDIA;
    } else {
        UpdateTerminalCardState(e);
        // The update above clears the length when the card is not powered; the bytes are still in
        // the buffer, so the length is put back for the library to parse.
        e->CardCapabilities.ATR.Length = static_cast<UCHAR>(atrLength);
        status = SmartcardUpdateCardCapabilities(e);
    }
    // Reported only when the rest succeeded, so a real error is not hidden by the missing room.
    if (NT_SUCCESS(status) && !fits) return STATUS_BUFFER_TOO_SMALL;
    return status;
}

NTSTATUS T1SetProtocol(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    KMutexGuard reader(&r->ReaderMutex);
    const ULONG requested = e->MinorIoControlCode;
    *e->IoRequest.Information = 0;
    // A protocol already in force is reported again without asking the terminal.
    if (CardState(e) == SCARD_SPECIFIC && (e->CardCapabilities.Protocol.Selected & requested)) {
        putLe32(e->IoRequest.ReplyBuffer, e->CardCapabilities.Protocol.Selected);
        *e->IoRequest.Information = 4;
        return STATUS_SUCCESS;
    }
    // Until the ATR has told what the card supports, the reader's own list stands in.
    const ULONG supported = e->CardCapabilities.Protocol.Supported
                                ? e->CardCapabilities.Protocol.Supported
                                : e->ReaderCapabilities.SupportedProtocols;
    ULONG chosen;
    // T=1 wins when both sides allow both protocols.
    if ((requested & SCARD_PROTOCOL_T1) && (supported & SCARD_PROTOCOL_T1))
        chosen = SCARD_PROTOCOL_T1;
    else if ((requested & SCARD_PROTOCOL_T0) && (supported & SCARD_PROTOCOL_T0))
        chosen = SCARD_PROTOCOL_T0;
    else
        return STATUS_INVALID_DEVICE_REQUEST;
    // The 03 counts the bytes after it, which form one object: tag 22, length 1, value 2 for T=1
    // or 1 for T=0.
    const UCHAR command[] = {
        0x80, 0x60, 0x00, 0x00,
        0x03, 0x22, 0x01, static_cast<UCHAR>(chosen == SCARD_PROTOCOL_T1 ? 2 : 1)};
    UCHAR reply[kStatusReplyMax];
    ULONG length = sizeof reply;
    const NTSTATUS sent = terminalCommand(e, command, sizeof command, reply, &length);
    if (sent != STATUS_SUCCESS) return calledStatus(sent);
    // 6A 80 is accepted like 90 00, and the chosen protocol is recorded in both cases.
    if (!endsWith(reply, length, 0x90, 0x00) && !endsWith(reply, length, 0x6A, 0x80))
        return STATUS_DEVICE_PROTOCOL_ERROR;
    e->CardCapabilities.Protocol.Selected = chosen;
    SetCardState(e, SCARD_SPECIFIC);
    putLe32(e->IoRequest.ReplyBuffer, chosen);
    *e->IoRequest.Information = 4;
    return STATUS_SUCCESS;
}

NTSTATUS T1Transmit(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    KMutexGuard reader(&r->ReaderMutex);
    // The protocol header in front of the data in both buffers; it is not sent to the card, only
    // copied to the reply.
    constexpr ULONG kHeader = 8;
    *e->IoRequest.Information = 0;
    const ULONG protocol = e->CardCapabilities.Protocol.Selected;
    if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1 &&
        protocol != SCARD_PROTOCOL_RAW)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Also keeps the subtractions of kHeader below from wrapping around.
    if (e->IoRequest.RequestBufferLength < kHeader || e->IoRequest.ReplyBufferLength < kHeader)
        return STATUS_INVALID_PARAMETER;
    // The library only checks the T=0 command here. What it builds in its request buffer is not
    // sent, since portWrite fills that buffer with the blocks.
    if (protocol == SCARD_PROTOCOL_T0) {
        e->SmartcardRequest.BufferLength = 0;
        const NTSTATUS valid = SmartcardT0Request(e);
        if (!NT_SUCCESS(valid)) return valid;
    }
    std::memcpy(e->IoRequest.ReplyBuffer, e->IoRequest.RequestBuffer, kHeader);
    UCHAR dad = kAddrCard;
    UCHAR sad = kAddrHost;
    ULONG length = e->IoRequest.ReplyBufferLength - kHeader;
    const NTSTATUS status = T1Transceive(&r->Link, &dad, &sad, e->IoRequest.RequestBuffer + kHeader,
                                         e->IoRequest.RequestBufferLength - kHeader,
                                         e->IoRequest.ReplyBuffer + kHeader, &length);
    if (status != STATUS_SUCCESS) return calledStatus(status);
    // The sender address tells whether card or terminal answered. A terminal's answer becomes an
    // error status and Information stays 0; with fewer than two bytes the status word counts as 00
    // 00.
    if (sad == kAddrTerminal) {
        const PUCHAR answer = e->IoRequest.ReplyBuffer + kHeader;
        const UCHAR sw1 = length >= 2 ? answer[length - 2] : 0;
        const UCHAR sw2 = length >= 2 ? answer[length - 1] : 0;
        return TerminalAnswerStatus(sw1, sw2);
    }
    *e->IoRequest.Information = kHeader + length;
    return STATUS_SUCCESS;
}

NTSTATUS T1CardTracking(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    // A tracking request is completed by a state change, which the poll notices; without the poll
    // it could stay held, so it is refused.
    if (!T1PollRuns(e) || r->RejectedRequests > 0) return STATUS_INVALID_DEVICE_STATE;
    return HoldCardTracking(e);
}

NTSTATUS T1VendorIoctl(PSMARTCARD_EXTENSION e) {
    KMutexGuard reader(&rx(e)->ReaderMutex);
    static const char kText[] = "Vendor IOCTL";
    if (!e->IoRequest.ReplyBuffer || e->IoRequest.ReplyBufferLength < sizeof kText)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(e->IoRequest.ReplyBuffer, kText, sizeof kText);
    *e->IoRequest.Information = sizeof kText - 1;
    return STATUS_SUCCESS;
}

// Passes a caller's command to the terminal as it is, with `buffer` as both input and output. Two
// kinds get extra handling: a reset whose third byte is 0 is answered here, and an interface
// command that names a line rate also changes the port's rate.
NTSTATUS T1ReaderDirect(PSMARTCARD_EXTENSION e, PUCHAR buffer, ULONG inLength, ULONG outLength,
                        ULONG_PTR* information) {
    T1_READER_EXTENSION* r = rx(e);
    KMutexGuard reader(&r->ReaderMutex);
    *information = 0;
    if (!buffer || !inLength || !outLength) return STATUS_UNSUCCESSFUL;
    struct LocalEntry {
        UCHAR Cla, Ins;
    };
    // Commands the driver looks at before (or instead of) the terminal; FF FF ends the table.
    static const LocalEntry kLocal[] = {{0x80, 0x60}, {0x20, 0x10}, {0xFF, 0xFF}};
    bool local = false;
    for (const LocalEntry* l = kLocal; !(l->Cla == 0xFF && l->Ins == 0xFF); ++l)
        local = local || (inLength >= 2 && buffer[0] == l->Cla && buffer[1] == l->Ins);
    const bool reset =
        inLength >= 3 && buffer[0] == 0x20 && (buffer[1] == 0x10 || buffer[1] == 0x11);
    // Answered with 90 00 without the terminal ever seeing the command.
    if (reset && buffer[2] == 0x00) {
        if (outLength < 2) return STATUS_BUFFER_TOO_SMALL;
        buffer[0] = 0x90;
        buffer[1] = 0x00;
        *information = 2;
        return STATUS_SUCCESS;
    }
    ULONG baud = 0;
    // Read before the exchange, because the reply overwrites the command in `buffer`. The first
    // byte is tested as well since the table also holds a 20 command.
    const bool setRate = local && buffer[0] == 0x80 && InterfaceBaudRate(buffer, inLength, &baud);

    UCHAR command[kT1BufferSize];
    if (inLength > sizeof command) return STATUS_INVALID_PARAMETER;
    // The attempts below need the original command, while `buffer` may already hold part of a
    // reply.
    std::memcpy(command, buffer, inLength);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG length = 0;
    bool timedOut = false;
    // A failed attempt can leave the link mute or dead; the next T1Transceive then resynchronises
    // before it sends.
    for (int attempt = 0; attempt < kReaderDirectAttempts; ++attempt) {
        UCHAR dad = kAddrTerminal;
        UCHAR sad = kAddrHost;
        length = outLength;
        status = T1Transceive(&r->Link, &dad, &sad, command, inLength, buffer, &length);
        if (status == STATUS_SUCCESS) break;
        timedOut = timedOut || status == STATUS_TIMEOUT;
    }
    // A silent terminal is a time-out, also when the later attempts found the link dead.
    if (status != STATUS_SUCCESS) return timedOut ? STATUS_IO_TIMEOUT : status;
    // The port follows only after the terminal has confirmed with 90 00, and that confirmation is
    // still read at the old rate. Storing the rate makes a later SetupT1SerialLine use it too.
    if (setRate && endsWith(buffer, length, 0x90, 0x00)) {
        UCHAR bytes[4];
        putLe32(bytes, baud);
        T1SerialRequest(e, IOCTL_SERIAL_SET_BAUD_RATE, bytes, sizeof bytes);
        r->BaudRate.BaudRate = baud;
    }
    *information = length;
    return STATUS_SUCCESS;
}

NTSTATUS StartT1Poll(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    if (__atomic_load_n(&r->PollThread, __ATOMIC_SEQ_CST)) return STATUS_DEVICE_BUSY;
    // Both events are cleared before the thread exists; a stop left over from the last run would
    // end it at once.
    KeClearEvent(&r->PollStop);
    KeClearEvent(&r->PollEnded);
    PKTHREAD thread = nullptr;
    BOOLEAN started = FALSE;
    const NTSTATUS status = CreateOwnedThread(pollThread, e, &thread, &started);
    if (!NT_SUCCESS(status)) {
        if (started) {
            // The thread runs without an object to join it by: stop it through its events.
            KeSetEvent(&r->PollStop, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&r->PollEnded, Executive, KernelMode, FALSE, nullptr);
        }
        return status;
    }
    __atomic_store_n(&r->PollThread, thread, __ATOMIC_SEQ_CST);
    // Set last, so T1CardTracking accepts requests only once the poll has started.
    InterlockedExchange(&r->PollRunning, 1);
    return STATUS_SUCCESS;
}

// Must not be called while holding ReaderMutex: the thread may be waiting for that mutex, and the
// join below would then never end.
void StopT1Poll(PSMARTCARD_EXTENSION e) {
    T1_READER_EXTENSION* r = rx(e);
    // Taken once: two paths that stop the poll at the same time join and release it once.
    PKTHREAD thread = __atomic_exchange_n(&r->PollThread, nullptr, __ATOMIC_SEQ_CST);
    if (!thread) return;
    // Cleared before the stop is signalled, so that new tracking requests are refused while the
    // thread winds down.
    InterlockedExchange(&r->PollRunning, 0);
    KeSetEvent(&r->PollStop, IO_NO_INCREMENT, FALSE);
    // After this wait the thread no longer touches the extension, and the reference that kept its
    // object can be dropped.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

BOOLEAN T1PollRuns(PSMARTCARD_EXTENSION e) {
    // Exchanging 0 for 0 changes nothing and serves as an atomic read.
    return InterlockedCompareExchange(&rx(e)->PollRunning, 0, 0) != 0;
}

}  // namespace zvdrv::q7
