/*
 * Moves bytes between a USB converter and its callers: it builds and submits URBs, reads
 * descriptors, selects interfaces and pipes, and runs a thread that fills a ring buffer from the
 * interrupt-IN pipe. Reads drain that ring while the thread exists and do a single transfer
 * otherwise; writes go out packet by packet under the device mutex. URBs pass through SubmitUrb,
 * which tracks one request at a time for its watchdog and for cancelling, so its callers hold
 * DeviceMutex. Other requests raise MutexWanted and cancel the pending read to get that mutex.
 * ConverterInit comes first, then the descriptors, SelectConfiguration and SetupPipes.
 */
#include "ConverterTransport.h"

#include <algorithm>
#include <cstring>

#include "DriverBytes.h"

namespace zvdrv {

// ConverterInit stores a pointer to one of these, not a copy, so they have to live as long as the
// driver does. The values are positional: a new field in CONVERTER_VARIANT must be added here in
// the same place.
const CONVERTER_VARIANT kVedaConverter = {ZvPoolTag("SCV2"), TRUE, TRUE, FALSE, TRUE};
const CONVERTER_VARIANT kQ7Converter = {ZvPoolTag("SCQ7"), FALSE, FALSE, TRUE, FALSE};

namespace {

// A configuration descriptor larger than this is no converter's.
constexpr ULONG kMaxConfiguration = 0xFFFF;
// A read's waiting slice is never shorter than this, so that a zero multiplier cannot spin.
constexpr ULONG kMinSliceMs = 8;

// The wait has no time limit and is not alertable, so its result needs no check. A kernel mutex
// may be taken again by the thread that owns it, which nested guards here rely on; each take needs
// its own release, on the same thread.
void lockMutex(PKMUTEX m) { KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr); }
void unlockMutex(PKMUTEX m) { KeReleaseMutex(m, FALSE); }

// Holds a mutex for a scope. With take false it stores null, and then neither the constructor nor
// the destructor touches the mutex.
struct MutexGuard {
    explicit MutexGuard(PKMUTEX m, bool take = true) : m_mutex(take ? m : nullptr) {
        if (m_mutex) lockMutex(m_mutex);
    }
    ~MutexGuard() {
        if (m_mutex) unlockMutex(m_mutex);
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    PKMUTEX m_mutex;
};

// The device mutex for a request other than the read thread's: the read transfer in flight is
// cancelled, and one about to start stands back until the request has the mutex.
struct RequestGuard {
    // With take false nothing is locked, counted or cancelled; this serves a caller that already
    // owns the device mutex.
    explicit RequestGuard(USB_CONVERTER* c, bool take = true) : m_mutex(nullptr) {
        if (!take) return;
        LockDeviceForRequest(c);
        // Set after the lock is held, so the destructor releases exactly what was taken.
        m_mutex = &c->DeviceMutex;
    }
    ~RequestGuard() {
        if (m_mutex) unlockMutex(m_mutex);
    }
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

  private:
    PKMUTEX m_mutex;
};

// Non-paged, because the USB stack may touch URBs and transfer buffers at raised IRQL. The tag
// comes from Variant, so Variant must be set before the first allocation, and release has to be
// given the same converter.
PVOID allocate(USB_CONVERTER* c, SIZE_T n) {
    return ExAllocatePoolWithTag(NonPagedPool, n, c->Variant->PoolTag);
}
void release(USB_CONVERTER* c, PVOID p) {
    if (p) ExFreePoolWithTag(p, c->Variant->PoolTag);
}

// ---- request submission ------------------------------------------------------------------------

struct UrbWait {
    // Lives on the stack of SubmitUrb, which therefore may not return before the completion
    // routine has set the event.
    USB_CONVERTER* converter;
    KEVENT done;
};

// Runs when the lower driver completes the IRP, possibly at DISPATCH_LEVEL.
NTSTATUS urbCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* w = static_cast<UrbWait*>(context);
    USB_CONVERTER* c = w->converter;
    KIRQL irql;
    KeAcquireSpinLock(&c->UrbLock, &irql);
    // The pointer is dropped under UrbLock before the waiter wakes, because SubmitUrb frees the
    // IRP soon after and a canceller must not find it still recorded.
    if (c->CurrentUrbIrp == irp) {
        c->CurrentUrbIrp = nullptr;
        c->CurrentIsRead = FALSE;
    }
    KeReleaseSpinLock(&c->UrbLock, irql);
    // The last access to w: once the event is set, SubmitUrb may return and its stack frame is
    // gone.
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from going on with the IRP, since SubmitUrb still reads its status and
    // frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Cancels the request the timer was set for, and no later one.
VOID urbWatchdog(PKDPC, PVOID context, PVOID, PVOID) {
    auto* c = static_cast<USB_CONVERTER*>(context);
    KeAcquireSpinLockAtDpcLevel(&c->UrbLock);
    // WatchedUrb gets a request's number once that request is pending and goes back to 0 when it
    // ends. If request 7 was watched and request 8 has just been entered, the numbers 0 and 8
    // differ and nothing is cancelled.
    if (c->CurrentUrbIrp && c->WatchedUrb == c->UrbSequence) IoCancelIrp(c->CurrentUrbIrp);
    KeReleaseSpinLockFromDpcLevel(&c->UrbLock);
}

// Sends a port request and waits for it without a time limit. It uses neither the device mutex nor
// the watchdog. The I/O manager frees this IRP on completion, so there is no IoFreeIrp here.
NTSTATUS internalRequest(USB_CONVERTER* c, ULONG code, PVOID argument) {
    if (!c->LowerDevice) return STATUS_NO_SUCH_DEVICE;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, c->LowerDevice, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The USB port requests take their argument in this stack field, not in the input or output
    // buffers, which are therefore null.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    NTSTATUS status = IoCallDriver(c->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // After a pending return the real result is in iosb; otherwise the value from IoCallDriver
        // is already final.
        status = iosb.Status;
    }
    return status;
}

// A request with a transfer buffer of the driver's; the bytes moved come back in *moved.
NTSTATUS vendorUrb(USB_CONVERTER* c, bool in, UCHAR request, USHORT value, USHORT index,
                   PVOID buffer, ULONG length, ULONG* moved) {
    // The caller must hold the device mutex, because nothing here takes it.
    auto* urb = static_cast<PURB>(allocate(c, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    // Short transfers are accepted inwards, so a device that answers with fewer bytes than asked
    // for does not turn the request into an error.
    const ULONG flags =
        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_ENDPOINT,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request, value,
                          index, buffer, nullptr, length, nullptr);
    const NTSTATUS status = SubmitUrb(c, urb);
    // The USB stack overwrites this length with the bytes really moved. After a failure it may
    // still be the length asked for, so callers look at the status first.
    if (moved) *moved = urb->UrbControlVendorClassRequest.TransferBufferLength;
    release(c, urb);
    return status;
}

// Unlike vendorUrb this takes the device mutex itself, around the submission alone, so the read
// thread is held off no longer than one descriptor takes.
NTSTATUS descriptorUrb(USB_CONVERTER* c, UCHAR type, UCHAR index, PVOID buffer, ULONG length,
                       ULONG* moved) {
    auto* urb = static_cast<PURB>(allocate(c, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0,
                                 buffer, nullptr, length, nullptr);
    NTSTATUS status;
    {
        RequestGuard guard(c);
        status = SubmitUrb(c, urb);
    }
    *moved = urb->UrbControlDescriptorRequest.TransferBufferLength;
    release(c, urb);
    return status;
}

// The caller holds the device mutex and has checked that pipe is not null. isRead marks the
// transfer as one that other requests may cancel; ConverterRead passes false for its own direct
// read, so that one is left alone.
NTSTATUS interruptTransfer(USB_CONVERTER* c, CONVERTER_PIPE_SLOT* pipe, PUCHAR buffer, ULONG length,
                           bool in, ULONG* moved, bool isRead) {
    auto* urb = static_cast<PURB>(allocate(c, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG flags =
        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           pipe->Info.PipeHandle, buffer, nullptr, length, flags,
                                           nullptr);
    const NTSTATUS status = SubmitUrb(c, urb, isRead);
    *moved = std::min(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, length);
    release(c, urb);
    return status;
}

// ---- descriptors and configuration ---------------------------------------------------------

// The interface descriptor (number, alternate) and the number of its endpoints.
PUSB_INTERFACE_DESCRIPTOR findInterface(USB_CONVERTER* c, LONG number, LONG alternate) {
    // The result points into ConfigurationDescriptor and is valid only as long as that buffer. The
    // -1 arguments match any class, subclass and protocol.
    if (!c->ConfigurationDescriptor) return nullptr;
    auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c->ConfigurationDescriptor);
    return USBD_ParseConfigurationDescriptorEx(cfg, cfg, number, alternate, -1, -1, -1);
}

// The bInterval of the first interrupt-IN endpoint of an interface descriptor, or -1.
int interruptInInterval(USB_CONVERTER* c, PUSB_INTERFACE_DESCRIPTOR iface) {
    const UCHAR* base = c->ConfigurationDescriptor;
    const ULONG total = c->ConfigurationLength;
    // Starts just behind the interface descriptor: one at offset 9 with bLength 9 gives 18.
    ULONG at = static_cast<ULONG>(reinterpret_cast<const UCHAR*>(iface) - base) + iface->bLength;
    while (at + 2 <= total) {
        const UCHAR len = base[at];
        const UCHAR type = base[at + 1];
        // A length below 2 would keep the walk from advancing, and one past the end would read
        // outside the buffer. The next interface descriptor ends this interface's endpoints.
        if (len < 2 || at + len > total || type == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        // Bit 0x80 of the address at offset 2 means IN, the low bits at offset 3 give the transfer
        // type, and bInterval is at offset 6, hence the minimum length of 7. Other descriptors in
        // between, such as class descriptors, are stepped over.
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7 && (base[at + 2] & 0x80) &&
            (base[at + 3] & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT)
            return base[at + 6];
        at += len;
    }
    return -1;
}

// Copies the interface information out of the URB, which the caller is about to free. The old copy
// is released after the new one exists, so a failed allocation leaves the old one in place.
void keepInterface(USB_CONVERTER* c, const USBD_INTERFACE_INFORMATION* info) {
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(allocate(c, info->Length));
    if (!copy) return;
    std::memcpy(copy, info, info->Length);
    release(c, c->Interface);
    c->Interface = copy;
}

}  // namespace

// ---- ring buffer
// ---------------------------------------------------------------------------------

BOOLEAN RingHoldsFrame(const UCHAR* bytes, ULONG n) {
    // A frame is a first byte of 0x00 or 0x80, a length byte, that many bytes and one more. 00 05
    // needs 5 + 3 = 8 bytes; 80 04 stands for 260 and needs 263. Any other first byte is not taken
    // as the start of a frame.
    if (n < 2 || (bytes[0] != 0x00 && bytes[0] != 0x80)) return FALSE;
    const ULONG l = bytes[1] + (bytes[0] == 0x80 ? 256u : 0u);
    return n >= l + 3;
}

// Must run before any other ring function, since they all take the mutex set up here. Data needs
// no clearing, because bytes beyond Count are not read.
void RingInit(CONVERTER_RING_BUFFER* ring) {
    ring->Count = 0;
    KeInitializeMutex(&ring->Mutex, 0);
    ring->CountEvent = nullptr;
    ring->CountThreshold = 0;
    ring->FrameEvent = nullptr;
}

// Forgets the bytes and the count waiter, without signalling it, but keeps FrameEvent registered.
void RingClear(CONVERTER_RING_BUFFER* ring) {
    MutexGuard guard(&ring->Mutex);
    ring->Count = 0;
    ring->CountEvent = nullptr;
    ring->CountThreshold = 0;
}

void RingAppend(CONVERTER_RING_BUFFER* ring, const UCHAR* bytes, ULONG n, BOOLEAN frameEvents) {
    MutexGuard guard(&ring->Mutex);
    // Written as a subtraction so that a large n cannot overflow the sum; Count stays at or below
    // kRingSize. A block that does not fit is dropped whole, so no part of a packet gets in.
    if (n <= kRingSize - ring->Count) {
        std::memcpy(ring->Data + ring->Count, bytes, n);
        ring->Count += n;
    }
    // Signalled under the mutex, so a waiter that has unregistered its event can be sure that it
    // is no longer touched.
    if (ring->CountEvent && ring->Count >= ring->CountThreshold)
        KeSetEvent(ring->CountEvent, IO_NO_INCREMENT, FALSE);
    if (frameEvents && ring->FrameEvent && RingHoldsFrame(ring->Data, ring->Count))
        KeSetEvent(ring->FrameEvent, IO_NO_INCREMENT, FALSE);
}

// Hands over at most what is there, which may be 0.
ULONG RingTake(CONVERTER_RING_BUFFER* ring, UCHAR* out, ULONG n) {
    MutexGuard guard(&ring->Mutex);
    n = std::min(n, ring->Count);
    std::memcpy(out, ring->Data, n);
    // The oldest byte stays at Data[0], so there are no read and write positions to wrap. With 10
    // bytes held and 4 taken, the other 6 move to the front; the regions can overlap, hence
    // memmove.
    std::memmove(ring->Data, ring->Data + n, ring->Count - n);
    ring->Count -= n;
    return n;
}

// A snapshot: the read thread may add bytes as soon as the mutex is released.
ULONG RingCount(CONVERTER_RING_BUFFER* ring) {
    MutexGuard guard(&ring->Mutex);
    return ring->Count;
}

// A null event unregisters. There is room for one count waiter, and a second registration replaces
// the first.
void RingRegisterCountWaiter(CONVERTER_RING_BUFFER* ring, PKEVENT event, ULONG threshold) {
    MutexGuard guard(&ring->Mutex);
    ring->CountEvent = event;
    ring->CountThreshold = threshold;
    // Tested under the same mutex as the registration: bytes that came after the caller's last
    // count would otherwise leave it waiting for a signal already missed.
    if (event && ring->Count >= threshold) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

void RingRegisterFrameEvent(CONVERTER_RING_BUFFER* ring, PKEVENT event) {
    MutexGuard guard(&ring->Mutex);
    ring->FrameEvent = event;
    // As with the count waiter, a frame that is already complete is reported at once instead of at
    // the next append.
    if (event && RingHoldsFrame(ring->Data, ring->Count)) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Signals whatever the threshold, so a woken waiter must count the bytes again before it relies on
// them.
void RingWakeWaiters(CONVERTER_RING_BUFFER* ring) {
    MutexGuard guard(&ring->Mutex);
    if (ring->CountEvent) KeSetEvent(ring->CountEvent, IO_NO_INCREMENT, FALSE);
    if (ring->FrameEvent) KeSetEvent(ring->FrameEvent, IO_NO_INCREMENT, FALSE);
}

// ---- set-up ------------------------------------------------------------------------------------

void ConverterInit(USB_CONVERTER* c, const CONVERTER_VARIANT* variant, PDEVICE_OBJECT self,
                   PDEVICE_OBJECT lower, PDEVICE_OBJECT physical) {
    // Fields not set here, among them ReadThread, CurrentUrbIrp, MutexWanted and the descriptor
    // pointers, are tested elsewhere and must already be zero when this is called.
    c->Variant = variant;
    c->Self = self;
    c->LowerDevice = lower;
    c->PhysicalDevice = physical;
    KeInitializeSpinLock(&c->UrbLock);
    KeInitializeTimer(&c->UrbTimer);
    KeInitializeDpc(&c->UrbDpc, urbWatchdog, c);
    KeInitializeMutex(&c->DeviceMutex, 0);
    KeInitializeMutex(&c->ReadMutex, 0);
    KeInitializeEvent(&c->ReadStop, NotificationEvent, FALSE);
    KeInitializeEvent(&c->ReadEnded, NotificationEvent, FALSE);
    // A notification event stays set until it is cleared, so while reading is enabled the thread
    // goes from one transfer to the next without a new signal.
    KeInitializeEvent(&c->ReadEnable, NotificationEvent, FALSE);
    RingInit(&c->Ring);
    c->Timeouts = {50, 50, 5000, 50, 50};
    c->FollowBaud = TRUE;
    c->Started = 1;
    for (auto& p : c->Pipes) {
        p.Open = FALSE;
        p.Present = FALSE;
        std::strcpy(p.Name, "\\PIPE0X");
    }
    // An empty string over its own buffer: the length is 0 and the maximum is the buffer's size in
    // bytes.
    c->LinkName = {0, sizeof c->LinkBuffer, c->LinkBuffer};
    c->DeviceName = {0, sizeof c->DeviceBuffer, c->DeviceBuffer};
    c->LinkExists = FALSE;
}

// Does not end the read thread, which still uses the converter, so StopReadThread has to come
// first.
void ConverterFree(USB_CONVERTER* c) {
    KeCancelTimer(&c->UrbTimer);
    // A watchdog DPC already queued survives the timer's cancelling; this waits until it has run,
    // so that it cannot touch the converter later.
    KeFlushQueuedDpcs();
    release(c, c->DeviceDescriptor);
    release(c, c->ConfigurationDescriptor);
    release(c, c->Interface);
    // The pointers are cleared so that a second call frees nothing and later lookups find no
    // descriptor.
    c->DeviceDescriptor = c->ConfigurationDescriptor = nullptr;
    c->Interface = nullptr;
    c->ConfigurationLength = 0;
}

// ---- requests
// ------------------------------------------------------------------------------------

NTSTATUS SubmitUrb(USB_CONVERTER* c, PURB urb, BOOLEAN isRead) {
    // Waits until the request is over, so it must run at PASSIVE_LEVEL. The caller keeps ownership
    // of the URB. The result is the status left in the completed IRP, not what IoCallDriver
    // returned.
    if (!c->LowerDevice) return STATUS_NO_SUCH_DEVICE;
    PIRP irp = IoAllocateIrp(c->LowerDevice->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    UrbWait wait{c, {}};
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    // Preset so that a driver below which completes the IRP without setting a status does not make
    // it look successful.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // Called on success, error and cancel alike; a missed case would leave the wait below without
    // its signal.
    IoSetCompletionRoutine(irp, urbCompleted, &wait, TRUE, TRUE, TRUE);
    ULONG sequence;
    {
        KIRQL irql;
        KeAcquireSpinLock(&c->UrbLock, &irql);
        // LockDeviceForRequest raises MutexWanted before it cancels under this same lock. So
        // either the count is seen here and the read stands back, or the canceller finds the IRP
        // recorded below. Comparing 0 with 0 is just an atomic read.
        if (isRead && InterlockedCompareExchange(&c->MutexWanted, 0, 0) > 0) {
            KeReleaseSpinLock(&c->UrbLock, irql);
            IoFreeIrp(irp);
            // Never handed down, so nothing moved: the length still says what was asked for,
            // and the read thread would take the last packet's bytes again.
            if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
                urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            return STATUS_CANCELLED;
        }
        c->CurrentUrbIrp = irp;
        c->CurrentIsRead = isRead;
        // The number tells this request from earlier ones for the watchdog, which a reused IRP
        // address could not do.
        sequence = ++c->UrbSequence;
        KeReleaseSpinLock(&c->UrbLock, irql);
    }
    if (IoCallDriver(c->LowerDevice, irp) == STATUS_PENDING) {
        {
            KIRQL irql;
            // The IRP may have completed meanwhile, but it is freed further down in this function,
            // so it can still be passed to IoCancelIrp here.
            KeAcquireSpinLock(&c->UrbLock, &irql);
            c->WatchedUrb = sequence;
            // A request that came for the mutex while this read was handed down.
            if (isRead && InterlockedCompareExchange(&c->MutexWanted, 0, 0) > 0) IoCancelIrp(irp);
            KeReleaseSpinLock(&c->UrbLock, irql);
        }
        KeSetTimer(&c->UrbTimer, RelativeMs(kUrbWatchdogMs), &c->UrbDpc);
        KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        KeCancelTimer(&c->UrbTimer);
    } else {
        // Finished without pending, so no watchdog is needed; the completion routine sets the
        // event here too.
        KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    }
    {
        KIRQL irql;
        KeAcquireSpinLock(&c->UrbLock, &irql);
        if (c->CurrentUrbIrp == irp) c->CurrentUrbIrp = nullptr;
        c->WatchedUrb = 0;
        KeReleaseSpinLock(&c->UrbLock, irql);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// The caller owns the returned buffer. A USB device descriptor has 18 bytes, so a shorter answer
// counts as an error even if the transfer succeeded.
PUCHAR GetDeviceDescriptor(USB_CONVERTER* c, NTSTATUS* status) {
    auto* d = static_cast<PUCHAR>(allocate(c, 18));
    if (!d) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    ULONG moved = 0;
    *status = descriptorUrb(c, USB_DEVICE_DESCRIPTOR_TYPE, 0, d, 18, &moved);
    if (NT_SUCCESS(*status) && moved < 18) *status = STATUS_DEVICE_DATA_ERROR;
    if (!NT_SUCCESS(*status)) {
        release(c, d);
        return nullptr;
    }
    return d;
}

// Reads with a guessed size first. If the descriptor claims 300 bytes, the first round gets at
// most 265 and the second asks for 300; one of 40 bytes is done in the first round. The caller
// owns the buffer.
PUCHAR GetConfigurationDescriptor(USB_CONVERTER* c, ULONG* length, NTSTATUS* status) {
    ULONG size = 265;
    for (int round = 0; round < 2; ++round) {
        auto* d = static_cast<PUCHAR>(allocate(c, size));
        if (!d) {
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return nullptr;
        }
        ULONG moved = 0;
        *status = descriptorUrb(c, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, d, size, &moved);
        if (!NT_SUCCESS(*status)) {
            release(c, d);
            return nullptr;
        }
        // The total length is at offset 2, so at least 4 bytes must have come before it is read.
        // The configuration descriptor alone takes 9, the least that is accepted.
        const ULONG total = moved >= 4 ? le16(d + 2) : 0;
        if (moved < 9 || total < 9) {
            release(c, d);
            *status = STATUS_DEVICE_CONFIGURATION_ERROR;
            return nullptr;
        }
        // Read again with the whole length once; a device that still sends less than it
        // claims is taken with what it sent.
        if (total > size && round == 0) {
            release(c, d);
            size = std::min(total, kMaxConfiguration);
            continue;
        }
        // The length in the buffer is lowered to what really arrived, because the parser trusts
        // that field and would otherwise walk past the received bytes. A claim of 300 with 280
        // received becomes 280.
        const ULONG kept = std::min(total, moved);
        putLe16(d + 2, static_cast<USHORT>(kept));
        *length = kept;
        return d;
    }
    *status = STATUS_DEVICE_CONFIGURATION_ERROR;
    return nullptr;
}

// Asks twice: a few bytes first, because the descriptor's first byte holds its full length, then
// exactly that length. The caller owns the result, and *length is what the second answer really
// brought.
PUCHAR GetStringDescriptor(USB_CONVERTER* c, UCHAR index, ULONG* length, NTSTATUS* status) {
    UCHAR head[4] = {};
    ULONG moved = 0;
    *status = descriptorUrb(c, USB_STRING_DESCRIPTOR_TYPE, index, head, sizeof head, &moved);
    if (!NT_SUCCESS(*status)) return nullptr;
    if (moved < 2 || head[0] < 2) {
        *status = STATUS_DEVICE_DATA_ERROR;
        return nullptr;
    }
    const ULONG size = head[0];
    auto* d = static_cast<PUCHAR>(allocate(c, size));
    if (!d) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    *status = descriptorUrb(c, USB_STRING_DESCRIPTOR_TYPE, index, d, size, &moved);
    if (!NT_SUCCESS(*status)) {
        release(c, d);
        return nullptr;
    }
    *length = std::min(moved, size);
    return d;
}

// The lower driver writes through the pointer; zeroing first leaves a defined value if the request
// fails.
NTSTATUS QueryPortStatus(USB_CONVERTER* c, ULONG* status) {
    *status = 0;
    return internalRequest(c, IOCTL_INTERNAL_USB_GET_PORT_STATUS, status);
}

NTSTATUS ResetPort(USB_CONVERTER* c) {
    return internalRequest(c, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

// A negative number selects the configuration with the first interface found; otherwise just the
// given interface and alternate setting are switched, which needs the handle from the earlier
// selection. Both give new pipe information, so SetupPipes must follow before pipes are used.
NTSTATUS SelectConfiguration(USB_CONVERTER* c, LONG number, LONG alternate) {
    if (!c->ConfigurationDescriptor) return STATUS_DEVICE_CONFIGURATION_ERROR;
    auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c->ConfigurationDescriptor);
    // Tries 5 by 5 pairs, numbers 0 to 4 each. The count is kept, so later calls skip the search
    // once something was found.
    if (!c->InterfaceCombinations) {
        for (LONG i = 0; i <= 4; ++i) {
            for (LONG a = 0; a <= 4; ++a) {
                if (findInterface(c, i, a)) ++c->InterfaceCombinations;
            }
        }
    }
    if (number < 0) {
        PUSB_INTERFACE_DESCRIPTOR iface =
            USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, -1, -1, -1, -1);
        if (!iface) return STATUS_DEVICE_CONFIGURATION_ERROR;
        // The entry with a null descriptor ends the list. The request builder fills in
        // list[0].Interface, which points into the URB.
        USBD_INTERFACE_LIST_ENTRY list[2] = {{iface, nullptr}, {nullptr, nullptr}};
        PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
        if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
        PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) info->Pipes[p].MaximumTransferSize = 8;
        NTSTATUS status;
        {
            RequestGuard guard(c);
            status = SubmitUrb(c, urb);
        }
        if (NT_SUCCESS(status)) {
            c->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
            // Must come before the URB is freed, because info lies inside it.
            keepInterface(c, info);
            if (!c->Interface) status = STATUS_INSUFFICIENT_RESOURCES;
        }
        // The USB library allocated this URB, not allocate, so it is not freed with the variant's
        // tag.
        ExFreePool(urb);
        return status;
    }
    PUSB_INTERFACE_DESCRIPTOR iface = findInterface(c, number, alternate);
    if (!iface || !c->ConfigurationHandle) return STATUS_INVALID_PARAMETER;
    const ULONG infoSize = GET_USBD_INTERFACE_SIZE(iface->bNumEndpoints);
    // The interface information ends in a variable number of pipes, so the size is the offset of
    // that part plus the room for this interface's endpoints.
    const ULONG size = static_cast<ULONG>(offsetof(_URB_SELECT_INTERFACE, Interface)) + infoSize;
    auto* urb = static_cast<PURB>(allocate(c, size));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(urb, 0, size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbSelectInterface.ConfigurationHandle = c->ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
    info->Length = static_cast<USHORT>(infoSize);
    info->InterfaceNumber = iface->bInterfaceNumber;
    info->AlternateSetting = iface->bAlternateSetting;
    info->NumberOfPipes = iface->bNumEndpoints;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) info->Pipes[p].MaximumTransferSize = 8;
    NTSTATUS status;
    {
        RequestGuard guard(c);
        status = SubmitUrb(c, urb);
    }
    if (NT_SUCCESS(status)) {
        keepInterface(c, info);
        if (!c->Interface) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    release(c, urb);
    return status;
}

// A null configuration descriptor asks for the unconfigured state. The pipes and the handle are
// forgotten even if the request fails, so neither side goes on using old handles.
NTSTATUS Deconfigure(USB_CONVERTER* c) {
    const ULONG size = sizeof(_URB_SELECT_CONFIGURATION);
    auto* urb = static_cast<PURB>(allocate(c, size));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(urb, 0, size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    NTSTATUS status;
    {
        RequestGuard guard(c);
        status = SubmitUrb(c, urb);
    }
    release(c, urb);
    for (auto& p : c->Pipes) p.Present = FALSE;
    // With InPipe null the read thread starts no transfer and just sleeps between its passes.
    c->InPipe = c->OutPipe = nullptr;
    c->ConfigurationHandle = nullptr;
    return status;
}

// Rebuilds the slots from the kept interface information. InPipe and OutPipe point into c->Pipes,
// so they stay valid after Interface is replaced, but their handles are old until this runs again.
void SetupPipes(USB_CONVERTER* c) {
    for (auto& p : c->Pipes) {
        std::strcpy(p.Name, "\\PIPE0X");
        p.Present = FALSE;
    }
    c->InPipe = c->OutPipe = nullptr;
    if (!c->Interface) return;
    const ULONG n = std::min<ULONG>(c->Interface->NumberOfPipes, 2);
    for (ULONG i = 0; i < n; ++i) {
        CONVERTER_PIPE_SLOT& slot = c->Pipes[i];
        slot.Info = c->Interface->Pipes[i];
        slot.Present = TRUE;
        std::strcpy(slot.Name, i == 0 ? "\\PIPE00" : "\\PIPE01");
        // The top bit of an endpoint address means IN. If both pipes have the same direction, the
        // second one wins and the other pointer stays null.
        if (slot.Info.EndpointAddress & 0x80) {
            c->InPipe = &slot;
        } else {
            c->OutPipe = &slot;
        }
    }
}

// Codes outside the table are taken as the rate itself, so 4800 gives 4800. A rate like 115200
// does not fit in 16 bits and needs its code.
ULONG BaudOfCode(USHORT code) {
    switch (code) {
        case 0x100:
            return 1200;
        case 0x200:
            return 9600;
        case 0x400:
            return 19200;
        case 0x800:
            return 28800;
        case 0x1000:
            return 38400;
        case 0x2000:
            return 57600;
        case 0x4000:
            return 115200;
        default:
            return code;
    }
}

// Picks the interface setting whose interrupt-IN interval is nearest to a target for the rate and
// switches to it. It needs a configuration selected before.
NTSTATUS FollowBaudRate(USB_CONVERTER* c, USHORT baudCode) {
    const ULONG baud = BaudOfCode(baudCode);
    if (!baud || !c->ConfigurationDescriptor) return STATUS_INVALID_PARAMETER;
    // Integer division: 9600 gives 9, 38400 gives 2 and 115200 gives 0. A rate of 0 was refused
    // above, so this cannot divide by zero.
    const LONG target = static_cast<LONG>(88000 / baud);
    PUSB_INTERFACE_DESCRIPTOR best = nullptr;
    LONG bestDistance = 0, bestInterval = 0;
    for (LONG i = 0; i <= 4; ++i) {
        for (LONG a = 0; a <= 4; ++a) {
            PUSB_INTERFACE_DESCRIPTOR iface = findInterface(c, i, a);
            if (!iface) continue;
            const int interval = interruptInInterval(c, iface);
            if (interval < 0) continue;
            const LONG distance = interval > target ? interval - target : target - interval;
            // On a tie the shorter interval wins: for a target of 9, intervals 8 and 10 are both 1
            // away and 8 is taken.
            if (!best || distance < bestDistance ||
                (distance == bestDistance && interval < bestInterval)) {
                best = iface;
                bestDistance = distance;
                bestInterval = interval;
            }
        }
    }
    if (!best) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = SelectConfiguration(c, best->bInterfaceNumber, best->bAlternateSetting);
    if (NT_SUCCESS(status)) SetupPipes(c);
    return status;
}

NTSTATUS ConverterVendorWrite(USB_CONVERTER* c, UCHAR request, USHORT value, USHORT index,
                              const UCHAR* data, ULONG length) {
    RequestGuard guard(c);
    // The cast is needed by the shared helper's signature; an outward transfer just reads the
    // buffer.
    return vendorUrb(c, false, request, value, index, const_cast<UCHAR*>(data), length, nullptr);
}

// *value and *index go out with the request and are replaced by the answer, but stay as they were
// on failure. Pass FALSE when the calling thread already holds the device mutex.
NTSTATUS ConverterVendorRead(USB_CONVERTER* c, UCHAR request, USHORT* value, USHORT* index,
                             BOOLEAN takeDeviceMutex) {
    SUSBCR_Internal_StopPermanentReading(c);
    RequestGuard whole(c, takeDeviceMutex);
    UCHAR reply[8] = {};
    ULONG moved = 0;
    NTSTATUS status;
    {
        // Nested inside the outer guard, or the caller's; this works because the owning thread can
        // take the mutex again.
        MutexGuard guard(&c->DeviceMutex);
        status = vendorUrb(c, true, request, *value, *index, reply, sizeof reply, &moved);
    }
    if (NT_SUCCESS(status)) {
        // A short answer leaves its missing bytes 0.
        *value = le16(reply);
        *index = le16(reply + 2);
    }
    return status;
}

NTSTATUS ConverterVendorCommand(USB_CONVERTER* c, USHORT value) {
    // Taken with the device mutex like every other request: two requests in flight would share
    // the one watchdog record.
    return ConverterVendorWrite(c, kVendorRegister, value, 0);
}

// Reads up to three registers, chosen by the value sent. A register that cannot be read leaves its
// fields unchanged; the result is TRUE only if register 2 was read with both tested bits clear.
BOOLEAN ReadConverterRegisters(USB_CONVERTER* c) {
    USHORT value = 1, index = 0;
    BOOLEAN flowByRegister4 = FALSE;
    if (NT_SUCCESS(ConverterVendorRead(c, kVendorRegister, &value, &index, TRUE))) {
        // The high half of index is the fourth reply byte. A reply of 00 00 00 60 gives index
        // 0x6000 and byte3 0x60, so both tested bits are set.
        const UCHAR byte3 = static_cast<UCHAR>(index >> 8);
        flowByRegister4 = (byte3 & 0x40) != 0;
        c->PermanentReading = (byte3 & 0x20) != 0;
    }
    if (flowByRegister4) {
        value = 4;
        index = 0;
        if (NT_SUCCESS(ConverterVendorRead(c, kVendorRegister, &value, &index, TRUE)))
            c->WriteFlowControl = (value & 0x01) != 0;
    }
    value = 2;
    index = 0;
    if (NT_SUCCESS(ConverterVendorRead(c, kVendorRegister, &value, &index, TRUE))) {
        const UCHAR byte2 = static_cast<UCHAR>(index);
        return (byte2 & 0x06) == 0;
    }
    return FALSE;
}

// ---- the read thread ------------------------------------------------------------------------

void LockDeviceForRequest(USB_CONVERTER* c) {
    // Raised before the cancel, so the read thread cannot slip in another transfer between the
    // cancel and the lock. It is a counter because several requests may wait at once.
    InterlockedIncrement(&c->MutexWanted);
    SUSBCR_Internal_StopPermanentReading(c);
    lockMutex(&c->DeviceMutex);
    InterlockedDecrement(&c->MutexWanted);
}

// Must be called by the thread that locked, since a kernel mutex belongs to its thread.
void UnlockDevice(USB_CONVERTER* c) { unlockMutex(&c->DeviceMutex); }

// Asks for the cancel but does not wait for the transfer to end, and the thread itself goes on.
// Requests not marked as reads are left alone.
void SUSBCR_Internal_StopPermanentReading(USB_CONVERTER* c) {
    KIRQL irql;
    KeAcquireSpinLock(&c->UrbLock, &irql);
    if (c->CurrentUrbIrp && c->CurrentIsRead) IoCancelIrp(c->CurrentUrbIrp);
    KeReleaseSpinLock(&c->UrbLock, irql);
}

// Switching off does not end a transfer in flight; the thread pauses at its next wait.
void SetReadEnable(USB_CONVERTER* c, BOOLEAN on) {
    if (on) {
        KeSetEvent(&c->ReadEnable, IO_NO_INCREMENT, FALSE);
    } else {
        KeClearEvent(&c->ReadEnable);
    }
}

namespace {

// One pass is one transfer. The device mutex is dropped after each, so that other requests get
// their turn, and the bytes are put in the ring outside it.
VOID readThread(PVOID context) {
    auto* c = static_cast<USB_CONVERTER*>(context);
    KeSetPriorityThread(KeGetCurrentThread(), 31);
    for (;;) {
        PVOID objects[2] = {&c->ReadEnable, &c->ReadStop};
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                 nullptr);
        lockMutex(&c->DeviceMutex);
        // Checked by itself because the wait above may have been satisfied by ReadEnable while the
        // stop is set too.
        if (KeReadStateEvent(&c->ReadStop)) {
            // Released before the thread ends, because a system thread may not terminate while it
            // owns a mutex. PsTerminateSystemThread does not return.
            unlockMutex(&c->DeviceMutex);
            KeSetEvent(&c->ReadEnded, IO_NO_INCREMENT, FALSE);
            RingWakeWaiters(&c->Ring);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        ULONG moved = 0;
        NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
        if (c->InPipe)
            status =
                interruptTransfer(c, c->InPipe, c->ReadScratch, kPacketSize, true, &moved, true);
        unlockMutex(&c->DeviceMutex);
        // A cancelled transfer can still have brought bytes, and they are kept; otherwise every
        // request that interrupts a read could lose data.
        if ((NT_SUCCESS(status) || status == STATUS_CANCELLED) && moved) {
            // ConverterRead passes through this mutex before it counts, so it does not count in
            // the middle of an append.
            MutexGuard barrier(&c->ReadMutex);
            RingAppend(&c->Ring, c->ReadScratch, moved, c->Variant->FrameEvent);
        } else if (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DEVICE_REMOVED) {
            // Cleared before the wake, so that a woken waiter already sees the device as gone.
            InterlockedExchange(&c->Started, 0);
            RingWakeWaiters(&c->Ring);
            // Nothing more comes; wait for the stop without spinning.
            KeWaitForSingleObject(&c->ReadStop, Executive, KernelMode, FALSE, nullptr);
        } else if (status == STATUS_CANCELLED &&
                   InterlockedCompareExchange(&c->MutexWanted, 0, 0) > 0) {
            // Let the waiting request take the mutex before the next transfer.
            SleepMs(1);
        } else if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
            // A failed transfer is tried again, but not faster than the pipe's own pace.
            SleepMs(kPacketSize);
        }
    }
}

}  // namespace

// Does nothing if a thread is already there.
NTSTATUS StartReadThread(USB_CONVERTER* c) {
    if (c->ReadThread) return STATUS_SUCCESS;
    // Both events may still be set from an earlier stop; a leftover ReadStop would end the new
    // thread in its first pass.
    KeClearEvent(&c->ReadStop);
    KeClearEvent(&c->ReadEnded);
    PKTHREAD thread = nullptr;
    BOOLEAN started = FALSE;
    const NTSTATUS status = CreateOwnedThread(readThread, c, &thread, &started);
    if (!NT_SUCCESS(status)) {
        // A thread that runs ends at the stop like any other.
        if (started) KeSetEvent(&c->ReadStop, IO_NO_INCREMENT, FALSE);
        return status;
    }
    c->ReadThread = thread;
    return STATUS_SUCCESS;
}

// The caller must not hold the device mutex: the thread needs it to notice the stop, and the wait
// here would not end.
void StopReadThread(USB_CONVERTER* c) {
    PKTHREAD thread = c->ReadThread;
    if (!thread) return;
    // Set before the cancel, so that a thread thrown out of its transfer finds the stop on its
    // next pass.
    KeSetEvent(&c->ReadStop, IO_NO_INCREMENT, FALSE);
    SUSBCR_Internal_StopPermanentReading(c);
    // Waits for the thread object itself, so none of the thread's code runs any more when this
    // returns. The reference held in ReadThread is then given back.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    c->ReadThread = nullptr;
}

BOOLEAN ReadThreadRuns(USB_CONVERTER* c) { return c->ReadThread != nullptr; }

// ---- READ and WRITE ----------------------------------------------------------------------------

NTSTATUS ConverterRead(USB_CONVERTER* c, PUCHAR buffer, ULONG length, ULONG* done) {
    *done = 0;
    if (!buffer || !length) return STATUS_BUFFER_TOO_SMALL;
    if (!ReadThreadRuns(c)) {
        // Without the thread, one read is one packet at most.
        if (length > kPacketSize) return STATUS_INVALID_USER_BUFFER;
        if (!c->InPipe || c->InPipe->Info.PipeType != UsbdPipeTypeInterrupt)
            return STATUS_INVALID_DEVICE_STATE;
        UCHAR packet[kPacketSize];
        ULONG moved = 0;
        NTSTATUS status;
        {
            MutexGuard guard(&c->DeviceMutex);
            // A whole packet is asked for even if the caller wants less, because a device that
            // sends more than the buffer holds makes the transfer fail. With length 3 and 7 bytes
            // received, 3 are handed over and the other 4 are not kept.
            status = interruptTransfer(c, c->InPipe, packet, kPacketSize, true, &moved, false);
        }
        if (!NT_SUCCESS(status)) return status;
        *done = std::min(moved, length);
        std::memcpy(buffer, packet, *done);
        return STATUS_SUCCESS;
    }
    // ConverterWrite switches reading off, so each buffered read switches it on again before it
    // waits.
    SetReadEnable(c, TRUE);
    { MutexGuard barrier(&c->ReadMutex); }
    ULONG have = RingCount(&c->Ring);
    if (have < length) {
        KEVENT enough;
        KeInitializeEvent(&enough, NotificationEvent, FALSE);
        // The event is on this stack, so once it is registered, each way out of the loop must
        // reach the unregistering below.
        RingRegisterCountWaiter(&c->Ring, &enough, length);
        const ULONG multiplier = c->Timeouts.ReadTotalTimeoutMultiplier;
        const ULONG constant = c->Timeouts.ReadTotalTimeoutConstant;
        // With multiplier 50, constant 5000, length 10 and 2 bytes held, total is 8 * 50 + 5000 =
        // 5400 and the slice is 400. The cast keeps a long read from overflowing 32 bits.
        const ULONGLONG total = static_cast<ULONGLONG>(length - have) * multiplier + constant;
        const ULONG slice = std::max<ULONG>(multiplier * 8, kMinSliceMs);
        const ULONGLONG start = InterruptMs();
        for (;;) {
            const ULONG before = RingCount(&c->Ring);
            LARGE_INTEGER t = RelativeMs(slice);
            if (KeWaitForSingleObject(&enough, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
                break;
            // The wait is given up early when the device is gone or powered down; bytes already in
            // the ring are still returned.
            if (!IsStarted(c) || IsPoweredDown(c)) break;
            // Another slice only while it ends within the limit: bytes that came in this
            // slice give the whole total, silence only the constant.
            const ULONGLONG elapsed = InterruptMs() - start;
            const bool arrived = RingCount(&c->Ring) != before;
            // In that example, at 4800 ms a silent slice ends the wait, since 5200 exceeds 5000,
            // while a slice that brought bytes allows another, since 5200 is within 5400.
            if (elapsed + slice > (arrived ? total : constant)) break;
        }
        RingRegisterCountWaiter(&c->Ring, nullptr, 0);
    }
    // Fewer bytes than asked for still count as success; the timeout is reported only for an empty
    // ring.
    if (!RingCount(&c->Ring)) return STATUS_TIMEOUT;
    *done = RingTake(&c->Ring, buffer, length);
    return STATUS_SUCCESS;
}

NTSTATUS ConverterWrite(USB_CONVERTER* c, const UCHAR* buffer, ULONG length, ULONG* done) {
    *done = 0;
    // Done before any check, so even a write that is refused or empty pauses the read thread until
    // the next read.
    SetReadEnable(c, FALSE);
    if (!IsStarted(c)) return STATUS_DEVICE_DATA_ERROR;
    if (!length) return STATUS_SUCCESS;
    if (length >= 65536 || !buffer) return STATUS_INVALID_USER_BUFFER;
    if (!c->OutPipe) return STATUS_INVALID_HANDLE;
    if (c->OutPipe->Info.PipeType != UsbdPipeTypeInterrupt) return STATUS_INVALID_DEVICE_STATE;
    // Held for the whole write, so no other request gets between two of its packets. It also
    // protects WriteScratch.
    RequestGuard guard(c);
    NTSTATUS status = STATUS_SUCCESS;
    while (*done < length) {
        const ULONG n = std::min(kPacketSize, length - *done);
        std::memcpy(c->WriteScratch, buffer + *done, n);
        ULONG moved = 0;
        status = interruptTransfer(c, c->OutPipe, c->WriteScratch, n, false, &moved, false);
        // *done already counts the packets that went out, so the caller learns how far a failed
        // write got.
        if (!NT_SUCCESS(status)) return status;
        *done += n;
        // Asked between packets and not after the last one. Bit 0 of the returned index lets the
        // next packet go; a failed query also ends the polling.
        if (*done < length && c->WriteFlowControl) {
            for (;;) {
                // Set again on every round, because the query overwrites both with its answer.
                USHORT value = 4, index = 0;
                if (!NT_SUCCESS(ConverterVendorRead(c, kVendorRegister, &value, &index, FALSE)))
                    break;
                if (index & 0x01) break;
                SleepMs(8);
            }
        }
    }
    return status;
}

namespace {

// After IoCompleteRequest the IRP may no longer be touched, so the status is returned from the
// parameter.
NTSTATUS completeIo(PIRP irp, NTSTATUS status, ULONG information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// Expects buffered I/O, where SystemBuffer receives the bytes. The read runs in the calling thread
// and the IRP is completed before returning, so it is not marked pending.
NTSTATUS ConverterDispatchRead(USB_CONVERTER* c, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    ULONG done = 0;
    const NTSTATUS status = ConverterRead(c, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer),
                                          st->Parameters.Read.Length, &done);
    return completeIo(irp, status, done);
}

// The byte count goes back even with a failure status, as ConverterWrite may have sent some
// packets before it failed.
NTSTATUS ConverterDispatchWrite(USB_CONVERTER* c, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    ULONG done = 0;
    const NTSTATUS status =
        ConverterWrite(c, static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer),
                       st->Parameters.Write.Length, &done);
    return completeIo(irp, status, done);
}

}  // namespace zvdrv
