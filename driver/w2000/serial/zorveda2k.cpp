/*
 * Runs a smart card reader on a serial port, as a Windows device attached on top of the port's own
 * device. Zorveda2kDriverEntry installs the dispatch routines, addDevice builds the device, and
 * the PnP start opens the port, sets up the line and enables the interface that clients open. Card
 * requests pass through dispatchDeviceControl, and SerialIoCallback turns the smart card
 * extension's buffers into port requests. Started and PowerGate hold requests back around stops
 * and power changes, IoStopped marks the port as closed, and a remove lock keeps the device alive
 * during work. Where both mutexes are needed, PollMutex is taken before DeviceMutex.
 */
#include "zorveda2k.h"

#include <cstring>

#include "CtBcsEmulation.h"
#include "DriverBytes.h"
#include "DriverIrp.h"

namespace zvdrv {

// Each text ends in its own line break, so a caller that prints it adds none. The array size is
// written out: a new entry needs the 7 raised as well.
const MESSAGE_TABLE_ENTRY kSerialReaderMessages[7] = {
    {0x40040006,
     "The version of the dependency driver smclib.sys is not compatbile to this driver.\r\n"},
    {0x40040007,
     "The current serial port cannot be used because it uses a shared interrupt which is "
     "already in use.\r\nPlease connect the smart card reader to a different serial port.\r\n"},
    {0xC0040001, "A new device cannot be created due to a system call failure.\r\n"},
    {0xC0040002, "The system does not have enough memory.\r\n"},
    {0xC0040004, "Internal error: Cannot connect to assigned serial port.\r\n"},
    {0xC0040005,
     "The maximum number of devices has already been created. \r\nA new device cannot be "
     "created.\r\n"},
    {0xC0100003, "An internal i/o buffer is too small.\r\n"},
};

// Linear search on the whole 32-bit id: 0x40040006 finds the first entry, while a bare 6 finds
// nothing and gives nullptr. The text returned belongs to the table and must not be freed.
const char* SerialReaderMessageText(ULONG id) {
    for (const MESSAGE_TABLE_ENTRY& m : kSerialReaderMessages)
        if (m.Id == id) return m.Text;
    return nullptr;
}

namespace {

// Tags for the remove lock, one per kind of holder. A release has to carry the tag of its acquire;
// kTagOpen is the long-lived one, taken in the create request and given back in the close.
constexpr ULONG kTagPnp = ZvPoolTag("PnP ");
constexpr ULONG kTagPower = ZvPoolTag("Powr");
constexpr ULONG kTagIoctl = ZvPoolTag("Ioct");
constexpr ULONG kTagOpen = ZvPoolTag("CrCl");

inline SERIAL_READER_DEVICE_EXTENSION* ext(PDEVICE_OBJECT d) {
    return static_cast<SERIAL_READER_DEVICE_EXTENSION*>(d->DeviceExtension);
}
// The cast holds only while Transport points at a SERIAL_PORT_LINK; addDevice hands &x->Port to
// InitializeReader for this reader.
inline SERIAL_PORT_LINK* portOf(PSMARTCARD_EXTENSION e) {
    return static_cast<SERIAL_PORT_LINK*>(e->ReaderExtension->Transport);
}

// One request to the port: a serial control code, or (major IRP_MJ_READ / IRP_MJ_WRITE) a read
// into out or a write from in. *moved: the bytes the port driver reports.
NTSTATUS portRequest(PDEVICE_OBJECT lower, ULONG code, UCHAR major, PVOID in, ULONG inLength,
                     PVOID out, ULONG outLength, ULONG_PTR* moved) {
    *moved = 0;
    // The event and the status block live on this stack frame, so the function must not return
    // while the port driver still has the request.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The I/O manager frees a request built this way once it completes, so there is no IoFreeIrp
    // here. A zero length turns its buffer into nullptr, whatever pointer the caller gave.
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, lower, inLength ? in : nullptr, inLength,
                                      outLength ? out : nullptr, outLength, FALSE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        // The request was built as a device control; for a transfer its next stack location is
        // rewritten into a read or write before it is sent. Read and Write share one parameter
        // layout, so filling Parameters.Read serves both. A 5-byte write gets Length 5 from
        // inLength, a read gets outLength.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->Parameters.Read.Length = major == IRP_MJ_READ ? outLength : inLength;
        next->Parameters.Read.ByteOffset.QuadPart = 0;
    }
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        // A kernel-mode, non-alertable wait keeps this stack resident and cannot end early, which
        // the event and status block on it depend on.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    } else {
        status = iosb.Status;
    }
    *moved = iosb.Information;
    return status;
}

NTSTATUS writeBytes(PDEVICE_OBJECT lower, const UCHAR* data, ULONG length) {
    ULONG_PTR moved = 0;
    return portRequest(lower, SMARTCARD_WRITE, IRP_MJ_WRITE, const_cast<UCHAR*>(data), length,
                       nullptr, 0, &moved);
}

// Sends the frame that stands in SendBuffer, SendLength bytes long. Reader types up to 3 get it
// byte by byte with a pause before each byte; type 4 and above get it in one write.
NTSTATUS writeFrame(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = e->ReaderExtension;
    return SerialPortTransfer(portOf(e)->LowerDevice, r->SendBuffer, r->SendLength,
                              r->ReaderType <= 3);
}

// ---- the port's open and close ------------------------------------------------------------------

// An open or close of the port on a request of our own (one stack location more than the port
// needs); its completion status.
NTSTATUS portOpenClose(PDEVICE_OBJECT lower, PIRP irp, UCHAR major) {
    // The same request can serve again, so its state is reset first. The status put in here is
    // what the caller sees if no driver below sets another.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The stack location is cleared before the major code goes in, so that nothing from an earlier
    // use reaches the port driver. The completion routine is set after this, since the clearing
    // would wipe it.
    std::memset(next, 0, sizeof *next);
    next->MajorFunction = major;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // All three flags are TRUE, so the routine runs on success, error and cancel alike and the
    // wait below ends in each case.
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Switches the device interface on or off. Without a registered interface it makes no call and
// reports STATUS_UNSUCCESSFUL, which only callers that pass status get to see; the shutdown paths
// pass none and carry on.
void setInterface(SERIAL_READER_DEVICE_EXTENSION* x, BOOLEAN on, NTSTATUS* status = nullptr) {
    const NTSTATUS s = x->InterfaceRegistered ? IoSetDeviceInterfaceState(&x->InterfaceName, on)
                                              : STATUS_UNSUCCESSFUL;
    if (status) *status = s;
}

// Takes the interface away before closing the port, so that no new client finds the reader while
// it goes down. If no request can be allocated the close is left out, but IoStopped is still set
// and SerialIoCallback refuses further work.
void disconnectSerialPort(PDEVICE_OBJECT device) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    SERIAL_PORT_LINK* p = &x->Port;
    setInterface(x, FALSE);
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(p->LowerDevice->StackSize + 1), FALSE);
    if (irp) {
        // A port another program holds open was never ours to close.
        if (!p->PortAlreadyOpen) portOpenClose(p->LowerDevice, irp, IRP_MJ_CLOSE);
        IoFreeIrp(irp);
    }
    p->PortAlreadyOpen = 0;
    KeSetEvent(&p->IoStopped, IO_NO_INCREMENT, FALSE);
}

// Does nothing when IoStopped is already set, so a stop followed by a removal closes the port
// once. The same test covers a device that never started, where LowerDevice may still be null. The
// poll thread ends first because it may use the port.
void stopSerialReader(PDEVICE_OBJECT device) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    if (KeReadStateEvent(&x->Port.IoStopped)) return;
    StopPollThread(&x->Smartcard);
    disconnectSerialPort(device);
}

// Opens the port, sets up the line, looks for the reader and enables the interface, in that order.
// A failure after a successful open is undone by stopSerialReader; a failed open leaves IoStopped
// set and has nothing to undo.
NTSTATUS startSerialReader(PDEVICE_OBJECT device) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    SERIAL_PORT_LINK* p = &x->Port;
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(p->LowerDevice->StackSize + 1), FALSE);
    if (!irp) return STATUS_NO_MEMORY;
    NTSTATUS status = portOpenClose(p->LowerDevice, irp, IRP_MJ_CREATE);
    p->PortAlreadyOpen = 0;
    if (status == STATUS_ACCESS_DENIED) {
        // Another client has the port open: the reader is used through it all the same.
        p->PortAlreadyOpen = 1;
        status = STATUS_SUCCESS;
    }
    bool opened = NT_SUCCESS(status);
    // SerialIoCallback turns everything away while IoStopped is set, so the event is cleared
    // before the line setup.
    if (opened) {
        KeClearEvent(&p->IoStopped);
        status = SetupSerialLine(e);
    }
    if (NT_SUCCESS(status)) {
        {
            // PollMutex first, then DeviceMutex, the order that requests and powerDown follow too.
            // Taking them the other way round could deadlock. The guards release both at the end
            // of the block, before the interface is enabled.
            KMutexGuard poll(&e->ReaderExtension->PollMutex);
            KMutexGuard dev(&e->ReaderExtension->DeviceMutex);
            // A reader that does not answer still leaves a started device.
            DetectReader(e);
            ReadReaderVersionString(e);
        }
        // From here status is the result of enabling the interface, so a device whose interface
        // cannot be enabled fails its start and the port is closed again.
        setInterface(x, TRUE, &status);
    }
    // Lets through the device control requests that dispatchDeviceControl holds back until the
    // device has started.
    if (NT_SUCCESS(status)) KeSetEvent(&x->Started, IO_NO_INCREMENT, FALSE);
    if (status == STATUS_SHARED_IRQ_BUSY)
        SmartcardLogError(device, kLogSharedIrq, nullptr, static_cast<ULONG>(status));
    if (!NT_SUCCESS(status) && opened) stopSerialReader(device);
    IoFreeIrp(irp);
    return status;
}

// ---- dispatch -----------------------------------------------------------------------------------

NTSTATUS dispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (st->MajorFunction == IRP_MJ_CREATE) {
        // The device has no namespace below it, so an open that names a file under it is refused.
        if (st->FileObject && st->FileObject->FileName.Length)
            return CompleteRequest(irp, STATUS_ACCESS_DENIED);
        // This hold lasts as long as the handle, not just this request: a successful create leaves
        // it in place and the close releases it.
        if (!NT_SUCCESS(SmartcardAcquireRemoveLockWithTag(e, kTagOpen)))
            return CompleteRequest(irp, STATUS_DEVICE_REMOVED);
        // One handle at a time. The exchange changes Open from 0 to 1 in one atomic step, so of
        // two racing opens one sees 0 and wins; the other sees 1, returns its lock and gets
        // STATUS_ACCESS_DENIED.
        if (InterlockedCompareExchange(&x->Open, 1, 0) != 0) {
            SmartcardReleaseRemoveLockWithTag(e, kTagOpen);
            return CompleteRequest(irp, STATUS_ACCESS_DENIED);
        }
        StartPollThread(e);
        return CompleteRequest(irp, STATUS_SUCCESS);
    }
    // The poll thread ends before the handle's hold on the device goes, so that a removal
    // waiting for it never frees what the thread still uses.
    StopPollThread(e);
    InterlockedExchange(&x->Open, 0);
    SmartcardReleaseRemoveLockWithTag(e, kTagOpen);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// Cleanup comes when the last handle to the file object is closed, ahead of the close request. A
// card tracking request still waiting is completed here, as the close cannot arrive while it is
// outstanding.
NTSTATUS dispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    CompleteCardTracking(&ext(device)->Smartcard);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// The raw link requests point the library's buffers at the request's system buffer for the
// call and put them back after it.
NTSTATUS rawRequest(PSMARTCARD_EXTENSION e, ULONG code, PUCHAR buffer, ULONG in, ULONG out,
                    ULONG_PTR* info) {
    *info = 0;
    // Both lengths must be nonzero even though each direction uses one of them: a raw write also
    // needs an output buffer, although it reports 0 bytes back.
    if (!buffer || !in || !out) return STATUS_UNSUCCESSFUL;
    // Full copies of both structures, so pointers, lengths and sizes all come back below.
    // Otherwise the library would be left with pointers into a system buffer that is gone once the
    // request completes.
    const SMARTCARD_REQUEST request = e->SmartcardRequest;
    const SMARTCARD_REPLY reply = e->SmartcardReply;
    e->SmartcardRequest.Buffer = buffer;
    e->SmartcardRequest.BufferLength = in;
    e->SmartcardReply.Buffer = buffer;
    e->SmartcardReply.BufferLength = out;
    e->SmartcardReply.BufferSize = out;
    NTSTATUS status;
    {
        KMutexGuard dev(&e->ReaderExtension->DeviceMutex);
        if (code == IOCTL_READER_RAW_WRITE) {
            e->ReaderExtension->SerialIoControlCode = SMARTCARD_WRITE;
            status = SerialIoCallback(e);
        } else {
            // A read starts with an empty reply. ReceiveLinkReply leaves the count in
            // BufferLength, and it has to be read before the saved reply is put back.
            e->SmartcardReply.BufferLength = 0;
            status = ReceiveLinkReply(e, TRUE);
            *info = e->SmartcardReply.BufferLength;
        }
    }
    e->SmartcardRequest = request;
    e->SmartcardReply = reply;
    return status;
}

// Picks the codes that go on to SmartcardDeviceControl. Any other code is matched against the
// reader's own requests in serveIoctl and otherwise ends as STATUS_NOT_SUPPORTED.
bool smartcardCode(ULONG code) {
    switch (code) {
        case IOCTL_SMARTCARD_POWER:
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
        case IOCTL_SMARTCARD_CONFISCATE:
        case IOCTL_SMARTCARD_TRANSMIT:
        case IOCTL_SMARTCARD_EJECT:
        case IOCTL_SMARTCARD_SWALLOW:
        case IOCTL_SMARTCARD_IS_PRESENT:
        case IOCTL_SMARTCARD_IS_ABSENT:
        case IOCTL_SMARTCARD_SET_PROTOCOL:
        case IOCTL_SMARTCARD_GET_STATE:
        case IOCTL_SMARTCARD_GET_LAST_ERROR:
        case IOCTL_SMARTCARD_GET_PERF_CNTR:
            return true;
        default:
            return false;
    }
}

// Each path completes the request exactly once, here or in the library, so the caller must not
// touch irp afterwards. It runs with PollMutex and the remove lock held by dispatchDeviceControl.
NTSTATUS serveIoctl(SERIAL_READER_DEVICE_EXTENSION* x, PIRP irp) {
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = st->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = st->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = st->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (smartcardCode(code)) {
        // The check comes before the library sees the request; a failure completes it with the
        // check's own status.
        const NTSTATUS check = CheckSmartcardRequest(code, irp);
        if (!NT_SUCCESS(check)) return CompleteRequest(irp, check);
        return SmartcardDeviceControl(e, irp);
    }
    ULONG_PTR info = 0;
    NTSTATUS status;
    switch (code) {
        case IOCTL_SMARTCARD_ZORVA_SPECIFIC:
            if (!buffer || !in || !out) return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
            status = ReaderDirectRequest(e, buffer, in, out, &info);
            return CompleteRequest(irp, status, info);
        case IOCTL_READER_RAW_WRITE:
        case IOCTL_READER_RAW_READ:
            status = rawRequest(e, code, buffer, in, out, &info);
            return CompleteRequest(irp, status, info);
        default:
            return CompleteRequest(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS dispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    // The wait for the started event and for the power gate comes before the poll mutex: a
    // request that waited holding it would keep the power-down path, which needs it, from
    // running.
    for (;;) {
        KeWaitForSingleObject(&x->PowerGate, Executive, KernelMode, FALSE, nullptr);
        KIRQL irql;
        KeAcquireSpinLock(&x->SpinLock, &irql);
        // A request is counted only when Started is set or others are already counted, and Started
        // is cleared only at count 0. So while the count is above 0, Started is set and needs no
        // test. Test and increment share the spin lock with the stop and sleep queries: either the
        // query sees this request and answers busy, or this request sees Started cleared and
        // waits.
        if (x->PendingIoctls == 0 && !KeReadStateEvent(&x->Started)) {
            KeReleaseSpinLock(&x->SpinLock, irql);
            KeWaitForSingleObject(&x->Started, Executive, KernelMode, FALSE, nullptr);
            // Back to the top rather than on: by the time the wait ends the power gate may have
            // closed or Started may be cleared again.
            continue;
        }
        ++x->PendingIoctls;
        KeReleaseSpinLock(&x->SpinLock, irql);
        KeWaitForSingleObject(&e->ReaderExtension->PollMutex, Executive, KernelMode, FALSE,
                              nullptr);
        // powerDown clears PowerGate while it holds PollMutex, so with the mutex in hand this
        // answer stays true until the request is done.
        if (KeReadStateEvent(&x->PowerGate)) break;
        // Powered down while this request waited for the mutex: wait for the power-up.
        KeReleaseMutex(&e->ReaderExtension->PollMutex, FALSE);
        KeAcquireSpinLock(&x->SpinLock, &irql);
        // The count is given back before waiting again; left in place, it would make later stop
        // and sleep queries answer busy for a request that is not running.
        --x->PendingIoctls;
        KeReleaseSpinLock(&x->SpinLock, irql);
    }
    NTSTATUS status;
    // A removed device still goes through the common exit below, so the count and the mutex are
    // returned in this case too.
    if (!NT_SUCCESS(SmartcardAcquireRemoveLockWithTag(e, kTagIoctl))) {
        status = CompleteRequest(irp, STATUS_DEVICE_REMOVED);
    } else {
        status = serveIoctl(x, irp);
        SmartcardReleaseRemoveLockWithTag(e, kTagIoctl);
    }
    KIRQL irql;
    KeAcquireSpinLock(&x->SpinLock, &irql);
    --x->PendingIoctls;
    KeReleaseSpinLock(&x->SpinLock, irql);
    KeReleaseMutex(&e->ReaderExtension->PollMutex, FALSE);
    return status;
}

// Nothing here handles these requests, so they go to the port's stack unchanged and unlocked; the
// lower driver completes them.
NTSTATUS dispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext(device)->Port.LowerDevice, irp);
}

// ---- plug and play ------------------------------------------------------------------------------

// What removal undoes of AddDevice, up to the detach (the caller passes a remove request down
// in between, while the device is still attached).
void releaseSerialReader(PDEVICE_OBJECT device) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    ReleaseReader(&x->Smartcard);
    stopSerialReader(device);
}

// Detaches first, so that no new request arrives from above, then frees what the reader holds and
// the interface name. IoDeleteDevice comes last because the extension x points into goes with the
// device.
void deleteSerialReader(PDEVICE_OBJECT device) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    if (x->Port.LowerDevice) IoDetachDevice(x->Port.LowerDevice);
    ExitReader(&x->Smartcard);
    if (x->InterfaceRegistered) {
        RtlFreeUnicodeString(&x->InterfaceName);
        x->InterfaceRegistered = FALSE;
    }
    IoDeleteDevice(device);
}

// Both halves in one go, for an addDevice that failed midway and has no remove request to pass
// down between them.
void removeSerialReader(PDEVICE_OBJECT device) {
    if (!device) return;
    releaseSerialReader(device);
    deleteSerialReader(device);
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    PDEVICE_OBJECT lower = x->Port.LowerDevice;
    // Held across the whole request and released at the bottom, except for the remove request,
    // which releases it early and returns on its own.
    NTSTATUS status = SmartcardAcquireRemoveLockWithTag(e, kTagPnp);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // A start works from the bottom up: the port must be running before startSerialReader
            // can open it.
            status = CallLowerDriverSync(lower, irp);
            if (NT_SUCCESS(status)) status = startSerialReader(device);
            CompleteRequest(irp, status, irp->IoStatus.Information);
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            setInterface(x, FALSE);
            // Exchanging 0 for 0 changes nothing and serves as an atomic read of Open. An open
            // handle makes the query fail here, and the lower driver never sees it.
            if (InterlockedCompareExchange(&x->Open, 0, 0)) {
                status = CompleteRequest(irp, STATUS_UNSUCCESSFUL);
            } else {
                status = CallLowerDriverSync(lower, irp);
                CompleteRequest(irp, status, irp->IoStatus.Information);
            }
            break;
        case IRP_MN_REMOVE_DEVICE:
            // The removal waits for every hold on the device, this one's too: it goes first.
            SmartcardReleaseRemoveLockWithTag(e, kTagPnp);
            releaseSerialReader(device);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            status = IoCallDriver(lower, irp);
            deleteSerialReader(device);
            // Returns directly: the lock is already released and the extension it lives in is
            // gone, so the common exit would touch freed memory.
            return status;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            status = CallLowerDriverSync(lower, irp);
            CompleteRequest(irp, status, irp->IoStatus.Information);
            break;
        case IRP_MN_STOP_DEVICE:
            // A stop works from the top down: the port is closed while the driver below can still
            // carry out the close. Started, cleared by the query before it, stays clear until the
            // next start.
            stopSerialReader(device);
            status = CallLowerDriverSync(lower, irp);
            CompleteRequest(irp, status, irp->IoStatus.Information);
            break;
        case IRP_MN_QUERY_STOP_DEVICE: {
            KIRQL irql;
            KeAcquireSpinLock(&x->SpinLock, &irql);
            // Test and clear happen under one spin lock, so no request can be counted between
            // them. From here new requests wait on Started, until a restart or a cancelled stop
            // sets it.
            const bool idle = x->PendingIoctls == 0;
            if (idle) KeClearEvent(&x->Started);
            KeReleaseSpinLock(&x->SpinLock, irql);
            if (!idle) {
                status = CompleteRequest(irp, STATUS_DEVICE_BUSY);
            } else {
                status = CallLowerDriverSync(lower, irp);
                CompleteRequest(irp, status, irp->IoStatus.Information);
            }
            break;
        }
        case IRP_MN_CANCEL_STOP_DEVICE:
            status = CallLowerDriverSync(lower, irp);
            // Set after the lower driver has handled the cancel, because this releases the waiting
            // requests onto the port.
            KeSetEvent(&x->Started, IO_NO_INCREMENT, FALSE);
            CompleteRequest(irp, status, irp->IoStatus.Information);
            break;
        default:
            IoSkipCurrentIrpStackLocation(irp);
            status = IoCallDriver(lower, irp);
            break;
    }
    SmartcardReleaseRemoveLockWithTag(e, kTagPnp);
    return status;
}

// ---- power --------------------------------------------------------------------------------------

VOID powerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// The reader after D0: detected again, a tracking request that waits for a change completed
// when a card was or is in, and requests and poll passes let through again.
void powerUp(PDEVICE_OBJECT device, PIRP irp) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    READER_LINK_EXTENSION* r = e->ReaderExtension;
    {
        KMutexGuard dev(&r->DeviceMutex);
        DetectReader(e);
    }
    if (r->CardBeforePowerDown || CardState(e) > SCARD_ABSENT) CompleteCardTracking(e);
    // DevicePower is 1 while the reader is up and 2 after powerDown; dispatchPower compares
    // against these to skip changes that are already made.
    r->DevicePower = 1;
    SmartcardReleaseRemoveLockWithTag(e, kTagPower);
    PoSetPowerState(device, DevicePowerState,
                    IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    KeSetEvent(&x->Started, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&x->PowerGate, IO_NO_INCREMENT, FALSE);
}

// D3: the reader reset when a card is in, then the running request or pass waited for and the
// next ones held back until the power-up (which another thread may bring).
void powerDown(PDEVICE_OBJECT device, PIRP irp) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    READER_LINK_EXTENSION* r = e->ReaderExtension;
    PoSetPowerState(device, DevicePowerState,
                    IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State);
    // Waiting for PollMutex is what lets a running request finish. It is held to the end of the
    // function, so the gate closes and DevicePower changes before another request can get the
    // mutex and look at the gate.
    KMutexGuard poll(&r->PollMutex);
    // Remembered for powerUp: a card pulled out during sleep leaves no card to see afterwards, yet
    // the tracking request must still complete.
    r->CardBeforePowerDown = CardState(e) > SCARD_ABSENT;
    if (r->CardBeforePowerDown) {
        KMutexGuard dev(&r->DeviceMutex);
        DetectReader(e);
    }
    KeClearEvent(&x->PowerGate);
    r->DevicePower = 2;
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    PSMARTCARD_EXTENSION e = &x->Smartcard;
    PDEVICE_OBJECT lower = x->Port.LowerDevice;
    const NTSTATUS locked = SmartcardAcquireRemoveLockWithTag(e, kTagPower);
    if (!NT_SUCCESS(locked)) {
        PoStartNextPowerIrp(irp);
        return CompleteRequest(irp, locked);
    }
    // The common way out for a request not completed here. The lock release and
    // PoStartNextPowerIrp come before the request is passed on, since irp may be gone after
    // PoCallDriver.
    const auto passDown = [&] {
        SmartcardReleaseRemoveLockWithTag(e, kTagPower);
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower, irp);
    };
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const bool system = st->Parameters.Power.Type == SystemPowerState;
    const SYSTEM_POWER_STATE sys = st->Parameters.Power.State.SystemState;
    // Covers the sleep states, hibernation and shutdown. The state is a union member that means
    // something for system requests only, so each use of this value stands behind the system test.
    const bool sleeping = sys >= PowerSystemSleeping1 && sys <= PowerSystemShutdown;
    if (st->MinorFunction == IRP_MN_QUERY_POWER && system && sleeping) {
        KIRQL irql;
        KeAcquireSpinLock(&x->SpinLock, &irql);
        // The same bargain as with the stop query: busy if a request is counted, otherwise Started
        // is cleared so that new ones wait for the return to the working state.
        const bool idle = x->PendingIoctls == 0;
        if (idle) KeClearEvent(&x->Started);
        KeReleaseSpinLock(&x->SpinLock, irql);
        if (idle) return passDown();
        SmartcardReleaseRemoveLockWithTag(e, kTagPower);
        PoStartNextPowerIrp(irp);
        return CompleteRequest(irp, STATUS_DEVICE_BUSY);
    }
    if (st->MinorFunction != IRP_MN_SET_POWER) return passDown();
    READER_LINK_EXTENSION* r = e->ReaderExtension;
    if (system) {
        const bool working = sys == PowerSystemWorking || sys == PowerSystemMaximum;
        if (!working && !sleeping) return passDown();
        // The device never went down, as when a sleep was agreed to here but called off elsewhere.
        // Started was cleared by that query and has to be set again, or requests would wait
        // forever.
        if (working && r->DevicePower == 1) {
            KeSetEvent(&x->Started, IO_NO_INCREMENT, FALSE);
            return passDown();
        }
        if (!working && r->DevicePower == 2) return passDown();
        POWER_STATE wanted;
        // A system state is turned into a device state. Going to PowerSystemSleeping3 with
        // DevicePower 1 asks for D3; that request enters this routine anew, runs powerDown and
        // leaves DevicePower 2. The later PowerSystemWorking then asks for D0 and runs powerUp.
        wanted.DeviceState = working ? PowerDeviceD0 : PowerDeviceD3;
        // Cleared before the request is made; afterwards, a quick completion could be wiped out
        // and the wait below would not end.
        KeClearEvent(&x->PowerRequestDone);
        const NTSTATUS requested =
            PoRequestPowerIrp(x->PhysicalDevice, IRP_MN_SET_POWER, wanted, powerRequestDone,
                              &x->PowerRequestDone, nullptr);
        // PoRequestPowerIrp reports success as STATUS_PENDING. Any other status means no request
        // was sent and the callback will not run, so waiting would hang.
        if (requested != STATUS_PENDING) {
            SmartcardReleaseRemoveLockWithTag(e, kTagPower);
            PoStartNextPowerIrp(irp);
            return CompleteRequest(irp, requested);
        }
        KeWaitForSingleObject(&x->PowerRequestDone, Executive, KernelMode, FALSE, nullptr);
        if (working) PoSetPowerState(device, SystemPowerState, st->Parameters.Power.State);
        return passDown();
    }
    if (st->Parameters.Power.State.DeviceState == PowerDeviceD0) {
        // The port has to be powered before the reader is spoken to, so the lower driver finishes
        // D0 first and powerUp follows.
        const NTSTATUS status = CallLowerDriverSync(lower, irp, true);
        powerUp(device, irp);
        return CompleteRequest(irp, status, irp->IoStatus.Information);
    }
    // A device state other than D0 counts as down. When the reader is down already, the second
    // request is passed on without another reset.
    if (r->DevicePower == 1) powerDown(device, irp);
    return passDown();
}

// ---- the device ---------------------------------------------------------------------------------

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(SERIAL_READER_DEVICE_EXTENSION), nullptr,
                                     FILE_DEVICE_SMARTCARD, 0, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        SmartcardLogError(driver, kLogCreateFailed, nullptr, 0);
        return status;
    }
    SERIAL_READER_DEVICE_EXTENSION* x = ext(device);
    std::memset(x, 0, sizeof *x);
    x->PhysicalDevice = pdo;
    x->Port.DeviceObject = device;
    x->Port.PhysicalDevice = pdo;
    // Starts set, as the port is not open yet. The failure path relies on it: stopSerialReader
    // returns at once and never reaches LowerDevice, which may be null.
    KeInitializeEvent(&x->Port.IoStopped, NotificationEvent, TRUE);
    // Starts clear, so requests that arrive before the PnP start wait. PowerGate starts set, since
    // the device counts as powered from the beginning.
    KeInitializeEvent(&x->Started, NotificationEvent, FALSE);
    KeInitializeEvent(&x->PowerGate, NotificationEvent, TRUE);
    KeInitializeEvent(&x->PowerRequestDone, NotificationEvent, FALSE);
    KeInitializeSpinLock(&x->SpinLock);
    status = InitializeReader(device, &x->Smartcard, SerialIoCallback, &kSerialLinkOps, &x->Port);
    if (NT_SUCCESS(status)) {
        // Polling is given the same gate as device control requests, so one event holds both back
        // during power-down.
        x->Smartcard.ReaderExtension->PollGate = &x->PowerGate;
        x->Port.LowerDevice = IoAttachDeviceToDeviceStack(device, pdo);
        if (!x->Port.LowerDevice) {
            SmartcardLogError(device, kLogCannotConnect, nullptr, 0);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        status =
            IoRegisterDeviceInterface(pdo, &kSmartcardReaderInterface, nullptr, &x->InterfaceName);
        // Records that InterfaceName is valid; setInterface and deleteSerialReader use the name
        // only when this is set.
        x->InterfaceRegistered = NT_SUCCESS(status);
    }
    if (!NT_SUCCESS(status)) {
        removeSerialReader(device);
        return status;
    }
    // DO_POWER_PAGABLE has power requests delivered at PASSIVE_LEVEL, which the mutex and event
    // waits in dispatchPower need.
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // Cleared last: Windows refuses opens of a device while this flag is set, so nobody reaches a
    // half-built one.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Empty because each device cleans up after itself in its remove request. It must still be
// installed, as Windows does not unload a driver that has no unload routine.
VOID unload(PDRIVER_OBJECT) {}

}  // namespace

// Carries out one port operation chosen by SerialIoControlCode, which the caller sets first.
// Reply.BufferLength works both ways: on entry the number of bytes wanted, on return the number
// the port reported. A caller has to set it again before the next read.
NTSTATUS SerialIoCallback(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = e->ReaderExtension;
    SERIAL_PORT_LINK* p = portOf(e);
    if (KeReadStateEvent(&p->IoStopped)) return STATUS_UNSUCCESSFUL;
    if (e->SmartcardReply.BufferLength > e->SmartcardReply.BufferSize ||
        e->SmartcardRequest.BufferLength > e->SmartcardRequest.BufferSize) {
        SmartcardLogError(r->DeviceObject, kLogBufferTooSmall, nullptr, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG_PTR moved = 0;
    NTSTATUS status;
    switch (r->SerialIoControlCode) {
        case SMARTCARD_READ:
            status = portRequest(p->LowerDevice, SMARTCARD_READ, IRP_MJ_READ, nullptr, 0,
                                 e->SmartcardReply.Buffer, e->SmartcardReply.BufferLength, &moved);
            break;
        case SMARTCARD_WRITE: {
            const PUCHAR data = e->SmartcardRequest.Buffer;
            const ULONG length = e->SmartcardRequest.BufferLength;
            const ULONG gt = e->CardCapabilities.GT;
            // One write for the whole buffer needs both conditions: no guard time and a reader
            // type other than 3. Type 3 takes single bytes even when GT is 0, then without a stall
            // between them.
            if (gt == 0 && r->ReaderType != 3) {
                status = portRequest(p->LowerDevice, SMARTCARD_WRITE, IRP_MJ_WRITE, data, length,
                                     nullptr, 0, &moved);
                break;
            }
            // Spaced bytes for cards with an extra guard time and the readers that need them.
            status = STATUS_SUCCESS;
            for (ULONG i = 0; i < length; ++i) {
                // The stall is in microseconds and goes between bytes, not before the first: 3
                // bytes with GT 20 give two stalls of 20. It is a busy wait that occupies the
                // processor, not a sleep.
                if (i && gt) KeStallExecutionProcessor(gt);
                status = portRequest(p->LowerDevice, SMARTCARD_WRITE, IRP_MJ_WRITE, data + i, 1,
                                     nullptr, 0, &moved);
            }
            break;
        }
        default:
            // Any other code goes to the port driver as a device control, with the request buffer
            // as input and the reply buffer as output.
            status = portRequest(p->LowerDevice, r->SerialIoControlCode, IRP_MJ_DEVICE_CONTROL,
                                 e->SmartcardRequest.Buffer, e->SmartcardRequest.BufferLength,
                                 e->SmartcardReply.Buffer, e->SmartcardReply.BufferLength, &moved);
            break;
    }
    e->SmartcardReply.BufferLength = static_cast<ULONG>(moved);
    return status;
}

// Sends a whole buffer at once or, with byteWise, one byte per write. An empty byteWise buffer
// sends nothing and succeeds. The pauses put the thread to sleep, so the caller must be in a
// context that may wait.
NTSTATUS SerialPortTransfer(PDEVICE_OBJECT lower, const UCHAR* buffer, ULONG length,
                            BOOLEAN byteWise) {
    if (!byteWise) return writeBytes(lower, buffer, length);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < length; ++i) {
        LARGE_INTEGER shortest;
        // Negative values are relative times in units of 100 ns. This is the shortest sleep that
        // can be asked for; the system clock's tick makes the real pause longer. 4 bytes mean four
        // sleeps and four writes.
        shortest.QuadPart = -1;
        KeDelayExecutionThread(KernelMode, FALSE, &shortest);
        status = writeBytes(lower, buffer + i, 1);
    }
    return status;
}

// Handed to InitializeReader in addDevice next to SerialIoCallback; writeFrame is the one function
// filled in for the serial link.
const READER_LINK_OPS kSerialLinkOps = {TRUE, writeFrame, nullptr, nullptr, nullptr};

// Only fills in the tables and cannot fail. Create and close share a routine that tells them apart
// by major code. No device exists until the PnP manager calls addDevice for a port.
NTSTATUS Zorveda2kDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = dispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatchSystemControl;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    driver->DriverExtension->AddDevice = addDevice;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}

}  // namespace zvdrv
