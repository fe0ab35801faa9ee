/*
 * Runs the reader device that sits on a card-slot device. Add creates and attaches the device
 * object, then Initialize picks a protocol handler, builds the smart-card reader object on it and
 * attaches the slot to the USB device. Device control, start, stop, power return and presence
 * changes enter the reader object through an Active guard, which shares a count, a flag and an
 * event under one spin lock with Leave. Leave shuts that gate, waits for the count to reach zero,
 * ends a held tracking request and detaches the slot; it runs on removal and again from the
 * destructor.
 */
#include "KCcidReaderFdo.h"

#include <new>

#include "KCcidSlotPdo.h"
#include "KCcidUsbDevice.h"
#include "zv/smclib/smclib.h"

namespace zorccid {

namespace {

constexpr ULONG kTag = ZvPoolTag("CcRd");

// The CCID driver's own interface on each reader device.
constexpr GUID kCcidDriverInterface = {
    0x92FC609D, 0x2A20, 0x42DE, {0x8A, 0xF7, 0x61, 0x57, 0x7E, 0x99, 0xB6, 0xE7}};

constexpr ULONG kLevelTpdu = 0x10000, kLevelApdu = 0x20000, kLevelExtendedApdu = 0x40000;

// A text property of the card-slot device as ANSI ("" without one); a multi-string gives its
// first entry.
std::string property(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY which) {
    // The first call just asks for the size; need stays 0 when the property does not exist, and
    // the check below then returns the empty text.
    ULONG need = 0;
    IoGetDeviceProperty(pdo, which, 0, nullptr, &need);
    if (need < sizeof(WCHAR) || need > 4096) return {};
    // The extra element also makes room for an odd byte count: 11 bytes give 11 / 2 + 1 = 6
    // elements, which is 12 bytes. Being zeroed, it ends a text that has no terminator of its own.
    std::vector<WCHAR> text(need / sizeof(WCHAR) + 1, 0);
    if (!NT_SUCCESS(IoGetDeviceProperty(pdo, which, need, text.data(), &need))) return {};
    std::string out;
    for (WCHAR c : text) {
        if (c == 0) break;
        // Codes up to 0xFF keep their value as one byte, with no code-page conversion; higher ones
        // become a question mark.
        out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace

KCcidProtocolHandler* CreateProtocolHandlerForLevel(ULONG level) {
    switch (level) {
        case kLevelTpdu:
            return new (std::nothrow) KTpduProtocolHandler;
        case kLevelApdu:
            return new (std::nothrow) KApduProtocolHandler;
        case kLevelExtendedApdu:
            return new (std::nothrow) KExtendedApduProtocolHandler;
        default:
            // A level with none of the three bits, or with two at once such as 0x30000, matches no
            // case above and ends here.
            return new (std::nothrow) KCharacterProtocolHandler;
    }
}

// ---- work on the reader object ------------------------------------------------------------------

KCcidReaderFdo::Active::Active(KCcidReaderFdo* fdo) : m_fdo(fdo) {
    // The flag is tested and the count raised under one lock hold, so either Leave sees this work
    // counted or this work sees m_leaving. The step from 0 to 1 clears the event; later entries
    // find it clear.
    KIRQL irql;
    KeAcquireSpinLock(&fdo->m_activeLock, &irql);
    m_admitted = !fdo->m_leaving;
    if (m_admitted && fdo->m_active++ == 0) KeClearEvent(&fdo->m_idle);
    KeReleaseSpinLock(&fdo->m_activeLock, irql);
}

KCcidReaderFdo::Active::~Active() {
    if (!m_admitted) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_fdo->m_activeLock, &irql);
    // The last one out sets the event inside the lock. Outside it, new work could clear the event
    // first and this late set would then report idle while that work still runs.
    if (--m_fdo->m_active == 0) KeSetEvent(&m_fdo->m_idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_fdo->m_activeLock, irql);
}

// ---- making and removing ------------------------------------------------------------------------

KCcidReaderFdo::KCcidReaderFdo(KCcidSlotPdo* slotPdo)
    : m_slotPdo(slotPdo), m_usb(slotPdo->Parent()), m_slot(slotPdo->Slot()) {
    KeInitializeSpinLock(&m_activeLock);
    // Starts signalled, so Leave does not block when no work ever ran. As a notification event it
    // stays signalled for the destructor's second Leave.
    KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
}

KCcidReaderFdo::~KCcidReaderFdo() {
    // The order matters: Leave ends running work before the reader object goes, and the reader
    // object goes before the handler it points to. Tracker and channel are members and die after
    // this body, so the reader object's destructor can still use the tracker.
    Leave();
    m_reader.reset();
    if (m_handler) m_handler->JustShootMe();
    if (m_driverInterface.Buffer) RtlFreeUnicodeString(&m_driverInterface);
}

NTSTATUS KCcidReaderFdo::Add(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Only this driver's own card-slot devices carry a reader device.
    auto* slot =
        pdo->DriverObject == driver ? dynamic_cast<KCcidSlotPdo*>(KDevice::From(pdo)) : nullptr;
    if (!slot || !slot->Parent()) return STATUS_NOT_SUPPORTED;
    auto* d = new (std::nothrow) KCcidReaderFdo(slot);
    if (!d) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = d->CreateDeviceObject(driver, FILE_DEVICE_SMARTCARD, 0);
    if (!NT_SUCCESS(s)) {
        delete d;
        return s;
    }
    s = d->Attach(pdo);
    if (NT_SUCCESS(s)) s = d->Initialize();
    if (!NT_SUCCESS(s)) {
        // Both pointers are read before the delete, as they are needed after it. The extension's
        // pointer is cleared so that the device object no longer leads to the deleted
        // KCcidReaderFdo, and the detach comes before the device object is deleted.
        PDEVICE_OBJECT object = d->DeviceObject();
        PDEVICE_OBJECT lower = d->Lower();
        *static_cast<KDevice**>(object->DeviceExtension) = nullptr;
        delete d;
        if (lower) IoDetachDevice(lower);
        IoDeleteDevice(object);
        return s;
    }
    // Cleared last, since the I/O manager refuses opens while this flag is set.
    d->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS KCcidReaderFdo::Initialize() {
    PDEVICE_OBJECT self = DeviceObject();
    self->Flags |= DO_DIRECT_IO;
    self->StackSize = static_cast<CCHAR>(self->StackSize + 1);

    const CcidClassDescriptor& d = m_usb->ClassDescriptor();
    if (m_usb->BuiltIn()) {
        m_handler = CreatePinPadProtocolHandler(d.Bytes());
    } else if (KMiniDriverFactory* f = m_usb->MiniDriverFactory()) {
        // The mini driver's handler or none: no generic one in its place.
        m_handler = f->CreateProtocolHandler(d.Bytes());
    } else {
        m_handler = CreateProtocolHandlerForLevel(d.ExchangeLevel());
    }
    m_tracker.reset(new (std::nothrow) KCardTracker);
    m_channel.reset(new (std::nothrow) KByteChannel);
    if (!m_handler || !m_tracker || !m_channel) return STATUS_INSUFFICIENT_RESOURCES;

    PDEVICE_OBJECT pdo = m_slotPdo->DeviceObject();
    KCcidReaderSetup setup;
    setup.readerDevice = self;
    setup.slotPdo = pdo;
    setup.usb = m_usb;
    setup.slot = m_slot;
    setup.hardwareId = property(pdo, DevicePropertyHardwareID);
    setup.manufacturer = property(pdo, DevicePropertyManufacturer);
    setup.description = property(pdo, DevicePropertyDeviceDescription);
    m_reader.reset(new (std::nothrow)
                       KCcidSmcReader(setup, m_channel.get(), m_handler, m_tracker.get()));
    if (!m_reader) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = m_reader->Initialize();
    if (!NT_SUCCESS(s)) return s;

    // Replies land in the library's reply buffer.
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    // Must follow the reader object's Initialize: the library allocates the reply buffer there,
    // with the size chosen there.
    s = m_usb->AttachSlot(m_slot, this, e->SmartcardReply.Buffer, e->SmartcardReply.BufferSize);
    if (!NT_SUCCESS(s)) return s;
    m_attached = true;
    // Registering does not enable the interface; OnStartDevice does that through SetInterfaces.
    return IoRegisterDeviceInterface(pdo, &kCcidDriverInterface, nullptr, &m_driverInterface);
}

void KCcidReaderFdo::Leave() {
    KIRQL irql;
    KeAcquireSpinLock(&m_activeLock, &irql);
    m_leaving = true;
    KeReleaseSpinLock(&m_activeLock, irql);
    // Waits with the lock released, because the running work needs the lock to lower the count.
    KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
    if (m_reader) {
        m_reader->SetRemoving(true);
        // A held tracking request is not in the count, as its DeviceControl call returned long ago
        // with pending status, so it is ended here by hand.
        m_reader->CancelTracking(STATUS_DELETE_PENDING);
    }
    // The USB device may go before this object: nothing of it is used after this.
    if (m_attached) m_usb->DetachSlot(m_slot, this);
    m_attached = false;
}

NTSTATUS KCcidReaderFdo::Pnp(PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
        SetInterfaces(false);
        {
            // The card is gone with the reader: a power-down sends nothing, a wait for the
            // card's removal ends.
            Active work(this);
            // When a remove follows a surprise removal, Leave has already set m_leaving and this
            // block is skipped.
            if (work.Admitted() && IsStarted()) {
                m_reader->SetRemoving(true);
                m_reader->Stop();
            }
        }
        // The braces above end the guard first. Were it still alive, Leave would wait for this
        // thread's own count forever.
        Leave();
    }
    return KPnpDevice::Pnp(irp);
}

void KCcidReaderFdo::SetInterfaces(bool enable) {
    if (m_driverInterface.Buffer) IoSetDeviceInterfaceState(&m_driverInterface, enable);
}

NTSTATUS KCcidReaderFdo::OnStartDevice() {
    Active work(this);
    if (!work.Admitted()) return STATUS_DELETE_PENDING;
    const NTSTATUS s = m_reader->Start();
    // Enabled once Start succeeded, so applications do not find a reader that failed to start.
    if (NT_SUCCESS(s)) SetInterfaces(true);
    return s;
}

void KCcidReaderFdo::OnStopDevice() {
    SetInterfaces(false);
    Active work(this);
    if (work.Admitted()) m_reader->Stop();
}

void KCcidReaderFdo::OnDevicePowerD0() {
    Active work(this);
    if (work.Admitted()) m_reader->PowerReturned();
}

// ---- requests -------------------------------------------------------------------------------

NTSTATUS KCcidReaderFdo::Create(PIRP irp) {
    // Only readers whose handling shares the card (the built-in PIN pad, a mini driver that
    // allows it) take a second open.
    const LONG before = m_opens.fetch_add(1);
    // The atomic add claims and tests in one step: two opens at the same time get 0 and 1, so one
    // of them counts as the first. A refused open gives its count back.
    if (before > 0 && !m_usb->SharedOpen()) {
        m_opens.fetch_sub(1);
        return KCompleteRequest(irp, STATUS_ACCESS_DENIED);
    }
    return KCompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS KCcidReaderFdo::Close(PIRP irp) {
    m_opens.fetch_sub(1);
    return KCompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS KCcidReaderFdo::Cleanup(PIRP irp) {
    m_tracker->TrackingEnded();
    return KPnpDevice::Cleanup(irp);
}

NTSTATUS KCcidReaderFdo::DeviceControl(PIRP irp) {
    Active work(this);
    if (!work.Admitted()) return KCompleteRequest(irp, STATUS_DELETE_PENDING);
    LONG status = STATUS_SUCCESS;
    // On true the handler has dealt with the request, completion included, and the library does
    // not see it.
    if (m_handler->PreHandleIoctl(irp, status)) return status;
    // The library completes the request unless it keeps it pending.
    return SmartcardDeviceControl(m_reader->Smartcard(), irp);
}

// ---- the slot client ----------------------------------------------------------------------------

ULONG KCcidReaderFdo::SelectedProtocol() const {
    return m_reader->Smartcard()->CardCapabilities.Protocol.Selected;
}

ULONG KCcidReaderFdo::BlockWaitingTimeUs() const {
    return m_reader->Smartcard()->CardCapabilities.T1.BWT;
}

ULONG KCcidReaderFdo::WorkWaitingTimeUs() const {
    return m_reader->Smartcard()->CardCapabilities.T0.WT;
}

void KCcidReaderFdo::CardStateChanged(UCHAR code) { m_reader->UpdateCardState(code); }

// Carries one presence change from a raised IRQL to a worker thread; the routine frees it together
// with its work item.
struct KCcidReaderFdo::PresenceWork {
    KCcidReaderFdo* fdo;
    PIO_WORKITEM item;
    bool present;
};

VOID KCcidReaderFdo::PresenceWorkRoutine(PDEVICE_OBJECT, PVOID context) {
    auto* w = static_cast<PresenceWork*>(context);
    KCcidReaderFdo* fdo = w->fdo;
    // Tested again because the device may have stopped while the work was queued.
    if (fdo->IsStarted()) fdo->m_reader->PresenceChanged(w->present);
    IoFreeWorkItem(w->item);
    ExFreePoolWithTag(w, kTag);
    // The count taken when the work was queued.
    KIRQL irql;
    // The count drops after the last use of the reader object, since Leave goes on once it reaches
    // zero.
    KeAcquireSpinLock(&fdo->m_activeLock, &irql);
    if (--fdo->m_active == 0) KeSetEvent(&fdo->m_idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&fdo->m_activeLock, irql);
}

void KCcidReaderFdo::PresenceChanged(bool present) {
    if (!IsStarted()) return;
    Active work(this);
    if (!work.Admitted()) return;
    // Up to APC_LEVEL the change is handled at once; above that it goes to a work item.
    if (KeGetCurrentIrql() <= APC_LEVEL) {
        m_reader->PresenceChanged(present);
        return;
    }
    auto* w =
        static_cast<PresenceWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PresenceWork), kTag));
    PIO_WORKITEM item = w ? IoAllocateWorkItem(DeviceObject()) : nullptr;
    if (!item) {
        if (w) ExFreePoolWithTag(w, kTag);
        return;
    }
    *w = PresenceWork{this, item, present};
    // The work counts as running until its routine ends.
    KIRQL irql;
    // The guard in this method still holds its count, so the event is already clear and needs no
    // second clearing. From 1 the count goes to 2, back to 1 when this method returns, and to 0
    // when the routine ends and sets the event.
    KeAcquireSpinLock(&m_activeLock, &irql);
    ++m_active;
    KeReleaseSpinLock(&m_activeLock, irql);
    IoQueueWorkItem(item, PresenceWorkRoutine, DelayedWorkQueue, w);
}

void KCcidReaderFdo::FailRequests(NTSTATUS status) {
    // The held tracking request belongs to the reader object and not to the queue, so it needs its
    // own call.
    m_reader->CancelTracking(status);
    Queue().CancelAll(status);
}

void KCcidReaderFdo::HandleNotification(const UCHAR* message, ULONG length) {
    m_handler->HandleNotification(const_cast<UCHAR*>(message), length);
}

}  // namespace zorccid
