/*
 * Runs one USB smart-card reader: it reads its settings and unit number, configures the device,
 * and presents each card slot as a child device. Initialize prepares the locks and events that the
 * rest relies on, so it has to come before a start. StartUsb builds the slot table and the
 * children once, then starts the receive and send threads, and StopUsb undoes the run but keeps
 * slots and children for the next start. Power and wait-wake requests from the children meet in
 * the slot table, where they are reconciled with the single device underneath.
 */
#include "KCcidUsbDevice.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "KCcidSlotPdo.h"
#include "zorccid_driver.h"

namespace zorccid {
namespace {

// The system's default locale, as the language rule reads it (a current English Windows).
constexpr USHORT kSystemLocale = 0x0409;

// Folds only a to z, by subtracting 32, so other letters must match exactly. The loop stops at the
// shorter string, and the last test then demands that both have ended: "tru" against "TRUE" fails
// there.
bool equalsNoCase(const std::u16string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char16_t x = a[i];
        char y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != static_cast<char16_t>(y)) return false;
    }
    return i == a.size() && !b[i];
}

}  // namespace

KCcidUsbDevice* KCcidUsbDevice::FindByUnit(ULONG unit) { return FindDevice(unit); }

NTSTATUS KCcidUsbDevice::Initialize() {
    // Set before anything can fail: the destructor waits on events and takes locks only when it
    // knows that they were initialized.
    m_initialized = true;
    KeInitializeSpinLock(&m_pendingLock);
    KeInitializeSpinLock(&m_inFlightLock);
    KeInitializeSpinLock(&m_slotLock);
    InitializeListHead(&m_pending);
    InitializeListHead(&m_inFlight);
    KeInitializeMutex(&m_sendMutex, 0);
    KeInitializeMutex(&m_interactiveMutex, 0);
    KeInitializeEvent(&m_sendEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&m_receiveEvent, SynchronizationEvent, FALSE);
    // A notification event stays signalled until cleared, so one set reaches every waiter. The two
    // synchronization events above let a single waiter through and reset themselves.
    KeInitializeEvent(&m_stopEvent, NotificationEvent, FALSE);
    KeInitializeTimerEx(&m_holdTimer, NotificationTimer);
    KeInitializeSpinLock(&m_callersLock);
    // Starts signalled because nobody is inside yet, which lets the destructor's wait pass when no
    // caller ever came.
    KeInitializeEvent(&m_callersIdle, NotificationEvent, TRUE);
    m_usb.Initialize(Lower());

    KRegistryKey hw;
    NTSTATUS s = hw.OpenDeviceKey(Pdo());
    if (!NT_SUCCESS(s)) return s;
    bool have = false;
    m_unitNo = hw.ReadDword(u"UnitNo", 0, &have);
    if (!have) {
        // The lock makes reading, adding one and writing back a single step, so two new readers
        // cannot draw the same number. With UnitCount at 2, this reader becomes 3 and the service
        // key then holds 3. The number also goes to the device's own key, so the next load skips
        // this block.
        AcquireUnitCountLock();
        KRegistryKey service;
        if (NT_SUCCESS(service.OpenPath(KDriverRegistryPath()))) {
            m_unitNo = service.ReadDword(u"UnitCount", 0) + 1;
            service.WriteDword(u"UnitCount", m_unitNo);
        }
        ReleaseUnitCountLock();
        hw.WriteDword(u"UnitNo", m_unitNo);
    }
    m_readDelay = hw.ReadDword(u"ReadDelay", 0);
    // The registry values are negative switches: a missing value or 0 means supported, any other
    // number turns the feature off.
    m_abortSupported = hw.ReadDword(u"NoAbortSupport", 0) == 0;
    m_timeExtensionsSupported = hw.ReadDword(u"NoTimeoutExtensionsSupported", 0) == 0;
    m_timeoutDelta = hw.ReadDword(u"TimeoutDelta", 5000);
    m_emvWaitTime = hw.ReadDword(u"emvWaitTime", 1000000);

    // Three cases: "TRUE" in any case selects the built-in handling, other text names a mini
    // driver's service, and an empty value leaves the registry settings as read.
    const std::u16string mini = hw.ReadString(u"MiniDriver");
    if (equalsNoCase(mini, "TRUE")) {
        m_builtIn = true;
        m_sharedOpen = true;
        // With every unit taken the reader would share a unit, and so the instance ids, with
        // another one: refused.
        ULONG unit = 0;
        s = TakeBuiltInUnit(&unit);
        if (!NT_SUCCESS(s)) return s;
        m_builtInUnit = unit;
        m_unitNo = unit;
        hw.WriteDword(u"UnitNo", m_unitNo);
    } else if (!mini.empty()) {
        // A mini driver: loaded by its service name when it has not registered yet.
        s = BindMiniDriver(mini, &m_mini);
        if (!NT_SUCCESS(s)) return s;
        // The mini driver's values replace those just read from the registry, while TimeoutDelta
        // and emvWaitTime keep theirs.
        m_readDelay = m_mini.readDelay;
        m_abortSupported = m_mini.abortSupported;
        m_timeExtensionsSupported = m_mini.timeExtensionsSupported;
        m_sharedOpen = m_mini.sharedOpen;
        // A unit of 0 means that the mini driver has no wish, and the number found above stays.
        if (m_mini.unit) {
            m_unitNo = m_mini.unit;
            hw.WriteDword(u"UnitNo", m_unitNo);
        }
    }
    // Comes last, so the device is registered only with its final unit number. The early returns
    // above leave it unregistered.
    RegisterDevice(this);
    return STATUS_SUCCESS;
}

// Zeroing the unit makes a second call harmless for it, as 0 stands for no built-in unit taken.
void KCcidUsbDevice::ReleaseUnit() {
    if (m_builtInUnit) ReleaseBuiltInUnit(m_builtInUnit);
    m_builtInUnit = 0;
    ReleaseMiniDriver(&m_mini);
}

KCcidUsbDevice::~KCcidUsbDevice() {
    UnregisterDevice(this);
    // A caller whose command failed at the stop may still be reading its reply.
    if (m_initialized) {
        FailAllCommands();
        // A wake-up alone does not end the wait: the count is read again under the lock, and if it
        // is not zero the loop waits once more. The unit, the mini driver and the children are
        // given up only afterwards.
        for (bool idle = false; !idle;) {
            KeWaitForSingleObject(&m_callersIdle, Executive, KernelMode, FALSE, nullptr);
            // The last caller sets the event still holding the lock: taking it once means that
            // caller is out of this object.
            KIRQL irql;
            KeAcquireSpinLock(&m_callersLock, &irql);
            idle = m_callers == 0;
            KeReleaseSpinLock(&m_callersLock, irql);
        }
    }
    ReleaseUnit();
    ReleaseInteractiveReply();
    for (KCcidSlotPdo* c : m_children) {
        if (c) c->Destroy();
    }
    m_children.clear();
}

void KCcidUsbDevice::OnRestarted() {
    m_sequence = 0;
    m_failed = false;
}

bool KCcidUsbDevice::HasChild(const KCcidSlotPdo* pdo) const {
    return std::find(m_children.begin(), m_children.end(), pdo) != m_children.end();
}

// StartUsb returns from many points without undoing its work, so a failure is cleaned up here in
// one place. If the threads failed to start, StopUsb has already run these steps, so they must
// tolerate being repeated.
NTSTATUS KCcidUsbDevice::OnStartDevice() {
    const NTSTATUS s = StartUsb();
    if (!NT_SUCCESS(s)) {
        m_bulkIn.Unbind();
        m_bulkOut.Unbind();
        m_interrupt.Unbind();
        m_usb.Deconfigure();
        m_receive.clear();
    }
    return s;
}

// The order matters: the descriptors are checked before a configuration is selected, so a refused
// device is never configured. The threads start last because they need bound pipes, the receive
// buffer and the slots.
NTSTATUS KCcidUsbDevice::StartUsb() {
    m_failed = false;
    m_sequence = 0;
    std::vector<UCHAR> config;
    NTSTATUS s = m_usb.GetConfigurationDescriptor(0, &config);
    if (!NT_SUCCESS(s)) return s;
    CcidInterface info;
    s = ParseCcidConfiguration(config.data(), static_cast<ULONG>(config.size()), &info);
    if (!NT_SUCCESS(s)) return s;
    std::vector<UCHAR> device;
    s = m_usb.GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &device);
    if (!NT_SUCCESS(s)) return s;
    // These are the standard device descriptor's offsets: 18 bytes in all, vendor at 8, product at
    // 10, release at 12 and the serial string's index at 16. Words are little-endian, so bytes 34
    // 12 read as 0x1234.
    if (device.size() < 18 || le16(&device[8]) != kVendorId)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    if (!m_builtIn && m_mini.factory) {
        s = m_mini.factory->CheckDevice(device.data(), info.classDescriptor.Bytes());
        if (!NT_SUCCESS(s)) return s;
    }
    if (m_slots.empty()) {
        m_class = info.classDescriptor;
    } else {
        // The slot table of the first start stays: the reader devices are attached to it.
        const UCHAR slots = m_class.MaxSlotIndex();
        m_class = info.classDescriptor;
        // Byte 4 of the class descriptor is the highest slot index. If the first start read 1 and
        // a restart reads 0, it is put back to 1, which keeps the descriptor in step with m_slots
        // and m_children.
        m_class.Bytes()[4] = slots;
    }
    m_interfaceNumber = info.interfaceNumber;
    m_configuration = config;

    std::vector<USBD_PIPE_INFORMATION> pipes;
    s = m_usb.SelectConfiguration(config, m_interfaceNumber, m_class.MaxMessageLength(), &pipes);
    if (!NT_SUCCESS(s)) return s;
    // The interrupt pipe is optional and its absence is only noted here, whereas a missing bulk
    // pipe ends the start below.
    m_hasInterrupt = false;
    for (const auto& p : pipes) {
        if (p.EndpointAddress == info.bulkIn.address) m_bulkIn.Bind(Lower(), p);
        if (p.EndpointAddress == info.bulkOut.address) m_bulkOut.Bind(Lower(), p);
        if (info.interruptIn.present && p.EndpointAddress == info.interruptIn.address) {
            m_interrupt.Bind(Lower(), p);
            m_hasInterrupt = true;
        }
    }
    if (!m_bulkIn.Bound() || !m_bulkOut.Bound()) return STATUS_DEVICE_CONFIGURATION_ERROR;
    try {
        m_receive.assign(m_class.MaxMessageLength(), 0);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // A list is fetched once and kept over restarts. The flag is set only on success, so a failed
    // request is tried again at the next start. Entries are 4 bytes each and an incomplete last
    // one is dropped: a count of 3 gives a 12-byte buffer, and an answer of 10 bytes yields two
    // entries.
    auto readList = [&](UCHAR request, UCHAR count, bool* have, std::vector<ULONG>* list) {
        if (*have || count == 0) return;
        std::vector<UCHAR> b(4u * count);
        ULONG n = static_cast<ULONG>(b.size());
        if (NT_SUCCESS(m_usb.ControlRequest(URB_FUNCTION_CLASS_INTERFACE, true, request, 0,
                                            m_interfaceNumber, b.data(), &n))) {
            list->clear();
            for (ULONG i = 0; i + 4 <= n; i += 4) list->push_back(le32(&b[i]));
            *have = true;
        }
    };
    readList(kRequestGetClockFrequencies, m_class.NumClockSupported(), &m_haveClocks, &m_clocks);
    readList(kRequestGetDataRates, m_class.NumDataRatesSupported(), &m_haveDataRates, &m_dataRates);
    if (!m_haveLanguages) {
        std::vector<UCHAR> langs;
        if (NT_SUCCESS(m_usb.GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, &langs)))
            m_languages = ParseLanguageList(langs.data(), static_cast<ULONG>(langs.size()));
        // Unlike the two lists above, this is set even after a failure, so the languages are asked
        // for only once.
        m_haveLanguages = true;
    }
    if (m_languages.empty()) m_class.ClearLcdLayout();  // no strings: no display either
    m_idVendor = le16(&device[8]);
    m_idProduct = le16(&device[10]);
    m_bcdDevice = le16(&device[12]);
    m_serial.clear();
    // Index 0 means that the device has no serial string, and m_serial then stays empty.
    if (device[16]) {
        const USHORT lang =
            m_languages.empty() ? 0x0409 : ChooseLanguage(0, m_languages, kSystemLocale);
        std::vector<UCHAR> text;
        if (NT_SUCCESS(
                m_usb.GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, device[16], lang, 255, &text)) &&
            text.size() >= 2 && text[1] == 3) {
            // The descriptor states its own length in byte 0, but no more than the bytes received
            // are trusted. Two header bytes come first, then 16-bit characters: a length of 10
            // gives four, at offsets 2, 4, 6 and 8.
            const std::size_t end = std::min<std::size_t>(text[0], text.size());
            for (std::size_t i = 2; i + 1 < end; i += 2)
                m_serial.push_back(static_cast<char16_t>(le16(&text[i])));
        }
    }
    if ((config[7] & USB_CONFIG_REMOTE_WAKEUP) && CanWakeSystem()) ArmForWake();

    if (m_slots.empty()) {
        for (ULONG i = 0; i < m_class.SlotCount(); ++i) {
            // Each entry lives on the heap so that its address survives growth of m_slots: it
            // holds a kernel event, which must not move once initialized. The reply pointer starts
            // out at the entry's own buffer.
            auto e = std::make_unique<SlotEntry>();
            e->own.assign(m_class.MaxMessageLength(), 0);
            e->reply = e->own.data();
            e->capacity = static_cast<ULONG>(e->own.size());
            KeInitializeEvent(&e->clientIdle, NotificationEvent, TRUE);
            m_slots.push_back(std::move(e));
        }
    }
    if (m_children.empty()) {
        for (ULONG i = 0; i < m_class.SlotCount(); ++i) {
            auto* child = new (std::nothrow) KCcidSlotPdo(this, static_cast<UCHAR>(i));
            if (!child) return STATUS_INSUFFICIENT_RESOURCES;
            s = child->CreateDeviceObject(m_driver, kSlotDeviceType,
                                          FILE_AUTOGENERATED_DEVICE_NAME);
            if (NT_SUCCESS(s)) s = child->Initialize();
            if (!NT_SUCCESS(s)) {
                // Once the device object exists the child must go through Destroy, and before that
                // a plain delete is enough.
                if (child->DeviceObject()) {
                    child->Destroy();
                } else {
                    delete child;
                }
                return s;
            }
            m_children.push_back(child);
        }
    }

    // Must precede the thread starts: after an earlier stop the flag and the event are still set,
    // and new threads would take them for a stop of their own.
    m_stopping = false;
    KeClearEvent(&m_stopEvent);
    m_queueRunning = true;
    s = m_receiveThread.Start(ReceiveThread, this);
    if (NT_SUCCESS(s)) s = m_sendThread.Start(SendThread, this);
    if (NT_SUCCESS(s) && m_hasInterrupt) s = m_interrupt.StartReading(InterruptHandler, this, 64);
    if (!NT_SUCCESS(s)) {
        StopUsb();
        return s;
    }
    return STATUS_SUCCESS;
}

void KCcidUsbDevice::OnStopDevice() { StopUsb(); }

// The order is what makes the stop end: flag and event first, then the aborts that free threads
// blocked in a transfer, then the joins. Only when both threads are gone are the remaining
// commands failed and the pipes unbound, so no thread touches either meanwhile.
void KCcidUsbDevice::StopUsb() {
    m_interrupt.StopReading();
    m_stopping = true;
    m_queueRunning = false;
    KeSetEvent(&m_stopEvent, IO_NO_INCREMENT, FALSE);
    // Reads and writes under way end as cancelled, so that the threads see the stop.
    m_bulkIn.Abort();
    m_bulkOut.Abort();
    m_sendThread.Join();
    m_receiveThread.Join();
    KeCancelTimer(&m_holdTimer);
    m_holdArmed = false;
    FailAllCommands();
    // The PIN thread ends once its command failed.
    ReleaseInteractiveReply();
    for (auto& s : m_slots) s->abortPending = false;
    m_bulkIn.Unbind();
    m_bulkOut.Unbind();
    m_interrupt.Unbind();
    m_usb.Deconfigure();
    m_receive.clear();
}

// Adds the children to whatever list the request already carries, then passes it down. Other
// relation types, and a device without children yet, go down untouched.
NTSTATUS KCcidUsbDevice::OnQueryDeviceRelations(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (st->Parameters.QueryDeviceRelations.Type != BusRelations || m_children.empty())
        return PassDown(irp);
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG kept = old ? old->Count : 0;
    const ULONG count = kept + static_cast<ULONG>(m_children.size());
    // The structure already has room for one pointer, hence count - 1. One kept object and two
    // children make 3, so two more pointers are added. Count is at least 1, since an empty child
    // list returned above.
    auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(
        PagedPool, sizeof(DEVICE_RELATIONS) + (count - 1) * sizeof(PDEVICE_OBJECT),
        ZvPoolTag("CcRl")));
    if (!rel) return KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    rel->Count = 0;
    for (ULONG i = 0; i < kept; ++i) rel->Objects[rel->Count++] = old->Objects[i];
    for (KCcidSlotPdo* c : m_children) {
        // The PnP manager drops one reference for each reported object, so each child needs a
        // fresh one. The kept objects bring theirs along from the old list.
        ObReferenceObject(c->DeviceObject());
        rel->Objects[rel->Count++] = c->DeviceObject();
    }
    if (old) ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(irp);
}

// ---- power between the card-slot devices and the USB device ------------------------------

namespace {
// Carries one child's power request to the completion callback, which frees it. If the request
// cannot be issued, ChildPowerRequest frees it instead.
struct ChildPower {
    KCcidUsbDevice* device;
    PIRP irp;
    UCHAR slot;
    DEVICE_POWER_STATE state;
    bool set;
};
}  // namespace

// The device serves all slots, so it may sleep only as deeply as the most powered slot allows.
// Lower values mean more power (D0 is 1, D3 is 4), so std::min finds that slot. With slot 1 in D0,
// slot 0 asking for D3 gives D0: the device stays up and only slot 0's state is noted. When slot 1
// asks for D3 too, the device follows.
NTSTATUS KCcidUsbDevice::ChildPowerRequest(UCHAR slot, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const bool set = st->MinorFunction == IRP_MN_SET_POWER;
    const DEVICE_POWER_STATE asked = st->Parameters.Power.State.DeviceState;
    if (slot >= m_slots.size() || asked <= PowerDeviceUnspecified || asked >= PowerDeviceMaximum) {
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_INVALID_PARAMETER);
    }
    // The most powered state among the asked one and the other slots' states.
    DEVICE_POWER_STATE most = asked;
    for (ULONG i = 0; i < m_slots.size(); ++i) {
        if (i != slot) most = std::min(most, m_slots[i]->power);
    }
    const DEVICE_POWER_STATE current = DevicePower();
    // Nothing needs to go to the device when it is already in the wanted state, or when a mere
    // query asks for more power than it has now. A query never changes the slot's recorded state.
    if (most == current || (!set && most < current)) {
        if (set) m_slots[slot]->power = asked;
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_SUCCESS);
    }
    auto* c = static_cast<ChildPower*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ChildPower), ZvPoolTag("CcPw")));
    if (!c) {
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    *c = ChildPower{this, irp, slot, asked, set};
    // Marked before the request goes out, because the callback may complete the IRP before
    // RequestDevicePower returns. From here on the function has to return STATUS_PENDING, even
    // when the request fails.
    IoMarkIrpPending(irp);
    const NTSTATUS s = RequestDevicePower(
        most,
        [](KPnpDevice*, NTSTATUS status, PVOID context) {
            auto* c = static_cast<ChildPower*>(context);
            // The new state is recorded only once the device has reached it, so a failed change
            // does not distort later comparisons.
            if (c->set && NT_SUCCESS(status)) c->device->m_slots[c->slot]->power = c->state;
            PoStartNextPowerIrp(c->irp);
            PIRP irp = c->irp;
            ExFreePoolWithTag(c, ZvPoolTag("CcPw"));
            KCompleteRequest(irp, status);
        },
        c);
    // Relies on the callback not having run when an error is returned, as both paths free the
    // context and complete the IRP.
    if (!NT_SUCCESS(s) && s != STATUS_PENDING) {
        ExFreePoolWithTag(c, ZvPoolTag("CcPw"));
        PoStartNextPowerIrp(irp);
        KCompleteRequest(irp, s);
    }
    return STATUS_PENDING;
}

// Entered with the system's cancel lock held, which is released first. Finding the IRP in the slot
// table under m_slotLock decides who completes it: if OnWaitWakeComplete has already taken it out,
// nothing is done here.
VOID KCcidUsbDevice::WakeCancel(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* pdo = static_cast<KCcidSlotPdo*>(KDevice::From(device));
    KCcidUsbDevice* self = pdo ? pdo->Parent() : nullptr;
    if (!self) return;
    KIRQL irql;
    KeAcquireSpinLock(&self->m_slotLock, &irql);
    bool mine = false;
    for (auto& s : self->m_slots) {
        if (s->waitWake == irp) {
            s->waitWake = nullptr;
            mine = true;
        }
    }
    KeReleaseSpinLock(&self->m_slotLock, irql);
    if (mine) {
        PoStartNextPowerIrp(irp);
        KCompleteRequest(irp, STATUS_CANCELLED);
    }
}

NTSTATUS KCcidUsbDevice::ChildWaitWake(UCHAR slot, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS s = STATUS_SUCCESS;
    if (!CanWakeSystem()) {
        s = STATUS_NOT_SUPPORTED;
    } else if (st->Parameters.WaitWake.PowerState > Capabilities().SystemWake) {
        s = STATUS_INVALID_DEVICE_STATE;
    } else if (slot >= m_slots.size()) {
        s = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(s)) {
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, s);
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_slotLock, &irql);
    // A slot holds one wait-wake at a time. Testing and storing under one hold of the lock keeps
    // two requests from both finding it free.
    const bool busy = m_slots[slot]->waitWake != nullptr;
    if (!busy) m_slots[slot]->waitWake = irp;
    KeReleaseSpinLock(&m_slotLock, irql);
    if (busy) {
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_DEVICE_BUSY);
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, WakeCancel);
    // A cancel that came before the routine was set would not have called it, so the flag is
    // checked afterwards. Getting the routine back from the exchange means that it will not run,
    // and the IRP is completed here. Getting null leaves that to the other side.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
        KeAcquireSpinLock(&m_slotLock, &irql);
        m_slots[slot]->waitWake = nullptr;
        KeReleaseSpinLock(&m_slotLock, irql);
        PoStartNextPowerIrp(irp);
        KCompleteRequest(irp, STATUS_CANCELLED);
    }
    return STATUS_PENDING;
}

// A failed wait leaves the queued requests in place. On success the IRPs are collected under the
// lock but completed after its release, since completion can run other drivers' code, which may
// queue a new wait-wake and need the same lock.
void KCcidUsbDevice::OnWaitWakeComplete(NTSTATUS status) {
    if (!NT_SUCCESS(status)) return;
    PoSetSystemState(ES_USER_PRESENT);
    // Which slot woke the device is not known: every slot's queued wait-wake completes.
    std::vector<PIRP> wakes;
    KIRQL irql;
    KeAcquireSpinLock(&m_slotLock, &irql);
    for (auto& s : m_slots) {
        if (s->waitWake) wakes.push_back(s->waitWake);
        s->waitWake = nullptr;
    }
    KeReleaseSpinLock(&m_slotLock, irql);
    for (PIRP irp : wakes) {
        IoSetCancelRoutine(irp, nullptr);
        PoStartNextPowerIrp(irp);
        KCompleteRequest(irp, status);
    }
}

}  // namespace zorccid
