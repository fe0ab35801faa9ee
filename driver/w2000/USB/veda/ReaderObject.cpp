/*
 * Sets up one reader as a smart-card library device and keeps its card state current from the
 * reader's status byte. InitializeReader attaches a zeroed record, installs the callbacks and
 * fills the capabilities; ParseAtrInterfaceBytes and UpdateCardState then turn an ATR and a status
 * byte into the library's state and protocol. The poll thread runs PollOnce under PollMutex and
 * then DeviceMutex, while the tracking and vendor callbacks take DeviceMutex alone. Teardown has
 * to stop the thread first, since it uses the record, then call ReleaseReader and last ExitReader,
 * which frees it.
 */
#include "ReaderObject.h"

#include <cstring>

#include "DriverBytes.h"

namespace zvdrv {
namespace {

inline READER_LINK_EXTENSION* rx(PSMARTCARD_EXTENSION e) { return e->ReaderExtension; }

// The library's record is given a pointer to this array, so it must outlive the call that stores
// it.
ULONG g_dataRates[] = {9600};

void clearAtr(PSMARTCARD_EXTENSION e) { e->CardCapabilities.ATR.Length = 0; }

VOID pollThread(PVOID context) {
    auto* e = static_cast<PSMARTCARD_EXTENSION>(context);
    READER_LINK_EXTENSION* r = rx(e);
    for (;;) {
        // A null gate means that the thread is not held back. PollStop stands first in the array
        // because a wait for any object reports the lowest signalled index, so a stop wins over an
        // open gate.
        if (r->PollGate) {
            // Held back while the device is powered down; a stop still ends the thread.
            PVOID objects[2] = {&r->PollStop, r->PollGate};
            if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                         nullptr) == STATUS_WAIT_0)
                break;
        }
        bool stop;
        {
            // PollMutex is taken before DeviceMutex; code that needs both must keep this order, or
            // two threads can block each other.
            KMutexGuard poll(&r->PollMutex);
            KMutexGuard device(&r->DeviceMutex);
            // The gate may have closed while this thread waited for the mutex.
            if (!r->PollGate || KeReadStateEvent(r->PollGate)) PollOnce(e);
            // PollStop is a notification event, so reading it or waiting on it leaves it set for
            // the later checks.
            stop = KeReadStateEvent(&r->PollStop) != 0;
        }
        if (stop) break;
        // The pause is a timer beside the stop event, so that a stop ends it at once and the
        // pause itself moves no clock on.
        KTIMER pause;
        KeInitializeTimer(&pause);
        KeSetTimer(&pause, RelativeMs(kPollIntervalMs), nullptr);
        PVOID objects[2] = {&r->PollStop, &pause};
        const NTSTATUS woke = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, nullptr, nullptr);
        // The timer lives on this stack frame, so it must leave the kernel's timer queue before
        // its scope ends, also when a stop cut the wait short.
        KeCancelTimer(&pause);
        if (woke == STATUS_WAIT_0) break;
    }
    {
        // StopPollThread has already copied the pointer that it joins and dereferences, so
        // clearing the field loses no reference. PollEnded is set afterwards, so whoever waits for
        // it finds the field null.
        KMutexGuard poll(&r->PollMutex);
        r->PollThread = nullptr;
    }
    KeSetEvent(&r->PollEnded, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

// Only the record changes here; the caller has to send the values on. By the usual serial rules a
// read of n bytes may take 1000 * n + 5000 ms in total, so 8000 ms for 3 bytes, and the two zeros
// mean no total limit on writes.
void ResetLinkTimeouts(READER_LINK_EXTENSION* r) {
    r->Timeouts.ReadIntervalTimeout = 1000;
    r->Timeouts.ReadTotalTimeoutMultiplier = 1000;
    r->Timeouts.ReadTotalTimeoutConstant = 5000;
    r->Timeouts.WriteTotalTimeoutMultiplier = 0;
    r->Timeouts.WriteTotalTimeoutConstant = 0;
}

NTSTATUS InitializeReader(PDEVICE_OBJECT device, PSMARTCARD_EXTENSION e, PREADER_FUNCTION serialIo,
                          const READER_LINK_OPS* ops, PVOID transport) {
    auto* r = static_cast<READER_LINK_EXTENSION*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_LINK_EXTENSION), kReaderPoolTag));
    if (!r) {
        SmartcardLogError(device, kLogNoMemory, nullptr, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zero is a meaningful start for some fields: LastCardState 0 is SCARD_UNKNOWN, and a null
    // PollGate lets poll passes run.
    std::memset(r, 0, sizeof *r);
    KeInitializeMutex(&r->PollMutex, 0);
    KeInitializeMutex(&r->DeviceMutex, 0);
    KeInitializeEvent(&r->PollStop, NotificationEvent, FALSE);
    KeInitializeEvent(&r->PollEnded, NotificationEvent, FALSE);
    e->ReaderExtension = r;

    const NTSTATUS status =
        InitializeSmartcardLibrary(device, e, MIN_BUFFER_SIZE, kLogNoMemory, kLogLibraryFailed);
    // The record stays attached with SmclibInitialized false, so ReleaseReader skips the library
    // calls and ExitReader only frees the memory.
    if (!NT_SUCCESS(status)) return status;
    r->SmclibInitialized = TRUE;

    r->DeviceObject = device;
    // Ops must be in place before ReadMaxIfsd below, which picks its default by Ops->SerialDriver.
    r->Ops = ops;
    r->Transport = transport;
    r->SerialIoCallback = serialIo;
    e->ReaderFunction[RDF_CARD_POWER] = CardPowerCallback;
    e->ReaderFunction[RDF_TRANSMIT] = TransmitCallback;
    e->ReaderFunction[RDF_SET_PROTOCOL] = SetProtocolCallback;
    e->ReaderFunction[RDF_CARD_TRACKING] = CardTrackingCallback;
    e->ReaderFunction[RDF_IOCTL_VENDOR] = VendorIoctlCallback;

    SetAttrText(e->VendorAttr.VendorName, "ZORVA Systems");
    SetAttrText(e->VendorAttr.IfdType, "VEDA");
    e->VendorAttr.UnitNo = LowestFreeUnit(device);
    e->VendorAttr.IfdVersion.BuildNumber = 67;
    e->VendorAttr.IfdVersion.VersionMinor = 151;
    e->VendorAttr.IfdVersion.VersionMajor = 0;
    e->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    e->ReaderCapabilities.ReaderType = SCARD_READER_TYPE_SERIAL;
    e->ReaderCapabilities.MechProperties = 0;
    e->ReaderCapabilities.CurrentState = SCARD_UNKNOWN;
    e->ReaderCapabilities.CLKFrequency.Default = 4000;
    e->ReaderCapabilities.CLKFrequency.Max = 4000;
    e->ReaderCapabilities.DataRate.Default = 9600;
    e->ReaderCapabilities.DataRate.Max = 9600;
    e->ReaderCapabilities.DataRatesSupported.List = g_dataRates;
    e->ReaderCapabilities.DataRatesSupported.Entries = 1;
    e->ReaderCapabilities.MaxIFSD = ReadMaxIfsd(e);

    // The line settings are only stored here; this function sends the reader no command.
    r->BaudRate.BaudRate = 9600;
    r->LineControl = {STOP_BITS_2, NO_PARITY, 8};
    r->SerialChars = {0, 0, 0xFF, 0, 0, 0};
    r->HandFlow = {0, SERIAL_XOFF_CONTINUE, 0, 0};
    ResetLinkTimeouts(r);
    r->ClockKhz = 4000;
    r->DevicePower = 1;
    return STATUS_SUCCESS;
}

// A value that is missing or can't be read gives 254 in the serial driver and 32 with the
// converter, where a stored 0 also becomes 32. A stored 64 comes back as 64 in both.
ULONG ReadMaxIfsd(PSMARTCARD_EXTENSION e) {
    const BOOLEAN serial = rx(e)->Ops && rx(e)->Ops->SerialDriver;
    static WCHAR name[] = u"MaxIFSD";
    static const WCHAR key[] = u"zorvdusb";
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = name;
    table[0].EntryContext = &value;
    const NTSTATUS status =
        RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, key, table, nullptr, nullptr);
    if (!NT_SUCCESS(status)) return serial ? 254 : 32;
    if (value == 0 && !serial) return 32;
    return value;
}

// Walks the chain of TDi bytes, each of which names a protocol and says which interface bytes
// follow. For 3B 80 80 01, T0 announces TD1 = 80 (T=0, another TD follows) and TD2 = 01 (T=1,
// chain ends), so LastProtocol is 1. A cut-off ATR keeps the entries found so far, because the
// position is checked against the length before each TD is read.
void ParseAtrInterfaceBytes(const UCHAR* atr, ULONG length, ATR_INTERFACE_RECORD* record) {
    *record = {};
    if (length < 2) return;
    ULONG at = 1;
    UCHAR y = atr[at] >> 4;  // T0's presence bits
    ++at;
    for (int i = 0; i < 4; ++i) {
        if (y & 0x1) ++at;  // TAi
        if (y & 0x2) ++at;  // TBi
        if (y & 0x4) ++at;  // TCi
        if (!(y & 0x8) || at >= length) return;
        const UCHAR td = atr[at++];
        record->TdPresent[i] = TRUE;
        record->TdProtocol[i] = td & 0x0F;
        record->LastProtocol = td & 0x0F;
        y = td >> 4;
    }
}

// Builds the state in steps: absent or swallowed from the presence bit, powered from the power
// bit, negotiable or specific once an ATR is held. Losing presence or power drops the ATR first,
// so an old one can't raise the state.
void UpdateCardState(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    const UCHAR s = r->ReaderStatus;
    ULONG state;
    if (s & kStatusCardPresent) {
        state = SCARD_SWALLOWED;
    } else {
        state = SCARD_ABSENT;
        clearAtr(e);
        r->AtrInterface = {};
    }
    if (s & kStatusCardPowered) {
        if (state == SCARD_SWALLOWED) state = SCARD_POWERED;
    } else {
        clearAtr(e);
    }
    ULONG fixed = 0;  // the protocol this update fixes, kept across the library's ATR reading
    if (e->CardCapabilities.ATR.Length) {
        r->CardKind = e->CardCapabilities.ATR.Length == 4 ? kCardShortAtr : kCardAsync;
        state = SCARD_NEGOTIABLE;
        ULONG count = 0, offered = 0;
        // T=0 adds bit 1 to offered and any other T adds bit 2. T=0 in TD1 with T=1 in TD2 gives
        // 3, which leaves the card negotiable unless ProtocolSet is on; T=1 in both gives 2 and
        // selects T=1. Without TD1, offered and LastProtocol are both 0, so T=0 is selected.
        for (int i = 0; i < 4; ++i) {
            if (!r->AtrInterface.TdPresent[i]) continue;
            ++count;
            offered |= r->AtrInterface.TdProtocol[i] == 0 ? 1u : 2u;
        }
        const ULONG named = r->AtrInterface.LastProtocol == 0   ? SCARD_PROTOCOL_T0
                            : r->AtrInterface.LastProtocol == 1 ? SCARD_PROTOCOL_T1
                                                                : 0;
        if (r->ProtocolSet) {
            state = SCARD_SPECIFIC;
            fixed = e->CardCapabilities.Protocol.Selected;
        } else if (count == 1) {
            // One protocol offered: the library's transmit needs it selected.
            state = SCARD_SPECIFIC;
            if (!e->CardCapabilities.Protocol.Selected)
                e->CardCapabilities.Protocol.Selected = named;
            fixed = e->CardCapabilities.Protocol.Selected;
        } else if (offered != 3) {
            state = SCARD_SPECIFIC;
            if (named) e->CardCapabilities.Protocol.Selected = named;
            fixed = e->CardCapabilities.Protocol.Selected;
            ReaderCommand(kCmdSetProtocol, e);
            // Set whatever the command returned, so later updates take the ProtocolSet branch and
            // don't send it again while the flag stands.
            r->ProtocolSet = 1;
        }
    } else {
        r->CardKind = kCardNone;
    }
    SetCardState(e, state);
    // An unchanged state ends here, so tracking, time-outs and the library's ATR reading follow
    // only a change.
    if (state == r->LastCardState) return;
    // SCARD_UNKNOWN (0) and SCARD_ABSENT (1) both count as no card. A first reading of absent is
    // therefore neither arrival nor removal, and the tracking request stays held.
    const bool arrived = r->LastCardState <= SCARD_ABSENT && state > SCARD_ABSENT;
    const bool left = r->LastCardState > SCARD_ABSENT && state <= SCARD_ABSENT;
    if (arrived || left) CompleteCardTracking(e);
    if (arrived) {
        ResetLinkTimeouts(r);
        ReaderCommand(kCmdSetTimeouts, e);
    }
    r->LastCardState = state;
    e->LastError = 0;
    if (!e->CardCapabilities.ATR.Length) return;
    if (!NT_SUCCESS(SmartcardUpdateCardCapabilities(e))) {
        // Puts back the state worked out above, in case the library changed it before failing.
        SetCardState(e, state);
        return;
    }
    // The library reads the ATR afresh (no protocol selected unless TA2 fixes one); what this
    // update fixed stays.
    if (fixed) e->CardCapabilities.Protocol.Selected = fixed;
    // The library's reading can leave a card negotiable although its protocol is already settled
    // here; the state has to say specific again.
    if (CardState(e) == SCARD_NEGOTIABLE && (r->ProtocolSet || state == SCARD_SPECIFIC))
        SetCardState(e, SCARD_SPECIFIC);
}

// Returns STATUS_PENDING; the request ends later through an arrival or removal in UpdateCardState,
// through its cancel routine, or in ReleaseReader.
NTSTATUS CardTrackingCallback(PSMARTCARD_EXTENSION e) {
    KMutexGuard device(&rx(e)->DeviceMutex);
    return HoldCardTracking(e);
}

NTSTATUS VendorIoctlCallback(PSMARTCARD_EXTENSION e) {
    KMutexGuard device(&rx(e)->DeviceMutex);
    static const char kText[] = "Vendor IOCTL";
    // The buffer needs 13 bytes, the text with its terminator, while the reported length is 12 and
    // leaves the terminator out.
    if (!e->IoRequest.ReplyBuffer || e->IoRequest.ReplyBufferLength < sizeof kText)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(e->IoRequest.ReplyBuffer, kText, sizeof kText);
    *e->IoRequest.Information = sizeof kText - 1;
    return STATUS_SUCCESS;
}

// A time-out counts as a failure too. Nine failures in a row only count up; the tenth resets the
// count and runs the detection, and a card still in the specific state is then powered up again
// after a purge. One good status read starts the count afresh.
void PollOnce(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    if (LinkSucceeded(ReadReaderStatus(e))) {
        r->PollFailures = 0;
        return;
    }
    if (++r->PollFailures < kPollFailuresBeforeDetection) return;
    r->PollFailures = 0;
    if (LinkSucceeded(DetectReader(e)) && CardState(e) == SCARD_SPECIFIC) {
        ReaderCommand(kCmdPurge, e);
        ReaderCommand(kCmdPowerUp, e);
    }
}

NTSTATUS StartPollThread(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    {
        KMutexGuard poll(&r->PollMutex);
        // A thread that is already there is kept, and the caller gets STATUS_DEVICE_BUSY.
        if (r->PollThread) {
            KeClearEvent(&r->PollStop);
            return STATUS_DEVICE_BUSY;
        }
    }
    // Both events keep their state from an earlier run, so they must be cleared before the new
    // thread can look at them.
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
    KMutexGuard poll(&r->PollMutex);
    r->PollThread = thread;
    return STATUS_SUCCESS;
}

// Returns at once when no thread was started. PollMutex is released before the waits, because the
// thread needs it to finish; holding it here would block both sides.
NTSTATUS StopPollThread(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    PKTHREAD thread;
    {
        KMutexGuard poll(&r->PollMutex);
        thread = r->PollThread;
    }
    if (!thread) return STATUS_SUCCESS;
    KeSetEvent(&r->PollStop, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&r->PollEnded, Executive, KernelMode, FALSE, nullptr);
    // PollEnded is set while the thread is still running driver code, so the thread object is
    // awaited as well before its reference is dropped.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    return STATUS_SUCCESS;
}

void ReleaseReader(PSMARTCARD_EXTENSION e) {
    if (!rx(e)) return;
    // Without a started library there is no OsData for CompleteCardTracking to lock. The held
    // request is ended before the wait for the other holders of the remove lock.
    if (rx(e)->SmclibInitialized) {
        CompleteCardTracking(e);
        SmartcardReleaseRemoveLockAndWait(e);
    }
}

// Calling it twice is harmless, since the pointer is cleared before the record is freed. The null
// pointer also makes LowestFreeUnit pass over this device, which frees its unit number.
void ExitReader(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    if (!r) return;
    if (r->SmclibInitialized) SmartcardExit(e);
    e->ReaderExtension = nullptr;
    ExFreePoolWithTag(r, kReaderPoolTag);
}

}  // namespace zvdrv
