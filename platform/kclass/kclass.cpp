/*
 * Carries requests from the I/O manager to C++ device objects and provides the kernel helpers that
 * those objects use. KDevice::Dispatch finds the object through the device extension and calls the
 * virtual for the major function; KPnpDevice adds the plug-and-play state, a queue for requests
 * held during a pending stop or removal, and a remove lock around the handlers. Power changes and
 * wake requests end in completion routines that use the device object, so removal waits for them
 * before deleting it. The USB classes send each request down and block until it ends, which needs
 * passive level.
 */
#include "zv/kclass/kclass.h"

#include <cstring>
#include <new>

namespace {

constexpr ULONG kTag = ZvPoolTag("KCls");
// Empty until KDriverInitialize has run; the text lives in g_registryBuffer, so the string needs
// no freeing.
UNICODE_STRING g_registryPath{};
WCHAR g_registryBuffer[512];

// Completion routine for ForwardAndWait. Stopping the completion here hands the request back to
// the waiter, which still has to complete it.
NTSTATUS signalled(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Defined out of line, which ties the vtable and type information to this source file.
KNtStatusException::~KNtStatusException() = default;

bool KIsWindows2000Generation() { return false; }

NTSTATUS KDriverInitialize(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                           PDRIVER_ADD_DEVICE addDevice) {
    // Every major function enters through Dispatch; those without a virtual of their own end in
    // Unsupported.
    for (auto& f : driver->MajorFunction) f = KDevice::Dispatch;
    driver->DriverExtension->AddDevice = addDevice;
    g_registryPath.Buffer = g_registryBuffer;
    g_registryPath.Length = 0;
    // One character is kept back for the terminating zero. RtlCopyUnicodeString cuts a longer path
    // to this maximum, so the index written below stays inside the buffer.
    g_registryPath.MaximumLength = sizeof g_registryBuffer - sizeof(WCHAR);
    if (registryPath) RtlCopyUnicodeString(&g_registryPath, registryPath);
    g_registryBuffer[g_registryPath.Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

const UNICODE_STRING& KDriverRegistryPath() { return g_registryPath; }

// Returns the status passed in and not the one in the request, because the request may be freed as
// soon as IoCompleteRequest has run. Callers must not touch it afterwards either.
NTSTATUS KCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void KSleepMs(ULONG ms) {
    // The negative value makes the wait relative: 100 ms becomes -1000000 units of 100 ns.
    LARGE_INTEGER t = KRelativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// ---- KDevice -----------------------------------------------------------------------------------

KDevice::~KDevice() = default;

// The device extension holds a single pointer back to this object, which From reads. If creation
// fails, m_device stays null and nothing needs undoing.
NTSTATUS KDevice::CreateDeviceObject(PDRIVER_OBJECT driver, ULONG type, ULONG characteristics,
                                     PUNICODE_STRING name) {
    PDEVICE_OBJECT d = nullptr;
    const NTSTATUS s =
        IoCreateDevice(driver, sizeof(KDevice*), name, type, characteristics, FALSE, &d);
    if (!NT_SUCCESS(s)) return s;
    *static_cast<KDevice**>(d->DeviceExtension) = this;
    m_device = d;
    return STATUS_SUCCESS;
}

// Null for a device whose extension was cleared by DeleteSelf; Dispatch then answers
// STATUS_NO_SUCH_DEVICE.
KDevice* KDevice::From(PDEVICE_OBJECT device) {
    return device && device->DeviceExtension ? *static_cast<KDevice**>(device->DeviceExtension)
                                             : nullptr;
}

// The caller must not use any member after this returns. The extension is cleared first so that
// From no longer finds the object.
void KDevice::DeleteSelf() {
    // Copied to a local because the member is gone after the delete. The device object goes last,
    // since the destructors may still need it, for example to free the work item allocated for it.
    PDEVICE_OBJECT d = m_device;
    *static_cast<KDevice**>(d->DeviceExtension) = nullptr;
    delete this;
    IoDeleteDevice(d);
}

// A handler may throw only while it still owns the request; after completing it or passing it
// down, a throw would complete it a second time here. Exception types other than the two caught
// are not handled.
NTSTATUS KDevice::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    KDevice* self = From(device);
    if (!self) return KCompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
    try {
        return self->DispatchRequest(irp);
    } catch (const KNtStatusException& e) {
        // Thrown before the request was handed on: it ends here with the failure.
        return KCompleteRequest(irp, e.Status());
    } catch (const std::bad_alloc&) {
        return KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
}

NTSTATUS KDevice::DispatchRequest(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_CREATE:
            return Create(irp);
        case IRP_MJ_CLOSE:
            return Close(irp);
        case IRP_MJ_CLEANUP:
            return Cleanup(irp);
        case IRP_MJ_READ:
            return Read(irp);
        case IRP_MJ_WRITE:
            return Write(irp);
        case IRP_MJ_DEVICE_CONTROL:
            return DeviceControl(irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return InternalDeviceControl(irp);
        case IRP_MJ_SYSTEM_CONTROL:
            return SystemControl(irp);
        case IRP_MJ_PNP:
            return Pnp(irp);
        case IRP_MJ_POWER:
            return Power(irp);
        default:
            return Unsupported(irp);
    }
}

// Completes with the status already in the request, which is how a driver reports that it did not
// handle a system-control request.
NTSTATUS KDevice::SystemControl(PIRP irp) {
    const NTSTATUS s = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

// An unhandled plug-and-play request must keep its status, since that may be the answer of another
// driver.
NTSTATUS KDevice::Pnp(PIRP irp) {
    const NTSTATUS s = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

NTSTATUS KDevice::Power(PIRP irp) {
    // Has to come before the completion, while the current stack location still belongs to this
    // driver.
    PoStartNextPowerIrp(irp);
    // Read first, because the request may no longer exist after its completion.
    const NTSTATUS s = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

// ---- KIrpQueue -------------------------------------------------------------------------------

KIrpQueue::KIrpQueue(KPnpDevice* owner) : m_owner(owner) {
    KeInitializeSpinLock(&m_lock);
    InitializeListHead(&m_list);
    m_csq.self = this;
    // The cancel-safe queue library calls these routines itself: Insert, Remove and Peek run
    // between Acquire and ReleaseLock, so they take no lock of their own.
    IoCsqInitialize(&m_csq.csq, Insert, Remove, Peek, Acquire, ReleaseLock, CompleteCancelled);
}

// The list head disappears with the object, so whatever is still queued must be ended now.
KIrpQueue::~KIrpQueue() { CancelAll(STATUS_DELETE_PENDING); }

// Adding at the tail while Peek searches from the head keeps the requests in order of arrival.
VOID KIrpQueue::Insert(PIO_CSQ csq, PIRP irp) {
    InsertTailList(&Self(csq)->m_list, &irp->Tail.ListEntry);
}

VOID KIrpQueue::Remove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.ListEntry); }

// Returns the first match after irp, or from the head when irp is null. A null context matches any
// request; otherwise the context is a file object and only its requests match. Null means that the
// list has no further match.
PIRP KIrpQueue::Peek(PIO_CSQ csq, PIRP irp, PVOID context) {
    KIrpQueue* q = Self(csq);
    PLIST_ENTRY e = irp ? irp->Tail.ListEntry.Flink : q->m_list.Flink;
    for (; e != &q->m_list; e = e->Flink) {
        PIRP next = CONTAINING_RECORD(e, IRP, Tail.ListEntry);
        if (!context || IoGetCurrentIrpStackLocation(next)->FileObject == context) return next;
    }
    return nullptr;
}

VOID KIrpQueue::Acquire(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&Self(csq)->m_lock, irql); }

VOID KIrpQueue::ReleaseLock(PIO_CSQ csq, KIRQL irql) {
    KeReleaseSpinLock(&Self(csq)->m_lock, irql);
}

// Called for a queued request that is cancelled, after it has been taken off the list and the lock
// released, so completing it here is allowed.
VOID KIrpQueue::CompleteCancelled(PIO_CSQ, PIRP irp) { KCompleteRequest(irp, STATUS_CANCELLED); }

bool KIrpQueue::QueueIfHeld(PIRP irp) {
    if (!m_held) return false;
    // Marked before the insertion: once in the queue, the request can be taken and completed by
    // another thread.
    IoMarkIrpPending(irp);
    IoCsqInsertIrp(&m_csq.csq, irp, nullptr);
    return true;
}

// Clears the flag before draining. Dispatch leads back to QueueIfHeld, and with the flag still set
// each request would be queued again and the loop would not end.
void KIrpQueue::Release() {
    m_held = false;
    while (PIRP irp = IoCsqRemoveNextIrp(&m_csq.csq, nullptr))
        KDevice::Dispatch(m_owner->DeviceObject(), irp);
}

void KIrpQueue::CancelFileObject(PFILE_OBJECT file) {
    while (PIRP irp = IoCsqRemoveNextIrp(&m_csq.csq, file)) KCompleteRequest(irp, STATUS_CANCELLED);
}

// Leaves the hold as it is. During a removal the state is changed before this call, so
// DispatchRequest turns new requests away before they reach the queue.
void KIrpQueue::CancelAll(NTSTATUS status) {
    while (PIRP irp = IoCsqRemoveNextIrp(&m_csq.csq, nullptr)) KCompleteRequest(irp, status);
}

// ---- KPnpDevice ------------------------------------------------------------------------------

KPnpDevice::KPnpDevice() : m_queue(this) {
    // Until a start has read the real capabilities, CanWakeSystem answers false.
    m_caps.SystemWake = PowerSystemUnspecified;
    m_caps.DeviceWake = PowerDeviceUnspecified;
    KeInitializeEvent(&m_wakeDone, NotificationEvent, TRUE);
    // Starts signalled, so that removing a device that never queued the D0 work does not wait
    // forever.
    KeInitializeEvent(&m_powerWorkIdle, NotificationEvent, TRUE);
}

// The completion routine of the wake request uses this object, so that request must have ended
// before the members go.
KPnpDevice::~KPnpDevice() {
    DisarmWake();
    if (m_powerWork) IoFreeWorkItem(m_powerWork);
}

// CreateDeviceObject must have succeeded first, as the device object is what gets attached.
NTSTATUS KPnpDevice::Attach(PDEVICE_OBJECT pdo) {
    m_pdo = pdo;
    // This is the device that was on top of the stack, which need not be the pdo itself when other
    // drivers are attached in between.
    m_lower = IoAttachDeviceToDeviceStack(DeviceObject(), pdo);
    if (!m_lower) return STATUS_NO_SUCH_DEVICE;
    IoInitializeRemoveLock(&m_removeLock, kTag, 0, 0);
    // Allocated in advance because PowerUpDone, which queues it, may run at raised IRQL and has no
    // good way to report a lack of memory.
    m_powerWork = IoAllocateWorkItem(DeviceObject());
    if (!m_powerWork) return STATUS_INSUFFICIENT_RESOURCES;
    DeviceObject()->Flags |= DO_POWER_PAGABLE;
    return STATUS_SUCCESS;
}

// The stack location is reused and no completion routine is set, so the request belongs to the
// lower driver from here on.
NTSTATUS KPnpDevice::PassDown(PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(m_lower, irp);
}

// Sends the request down and returns with it owned by the caller again, who must complete it. It
// blocks, so it must run at passive level.
NTSTATUS KPnpDevice::ForwardAndWait(PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Copied, not skipped: a completion routine is stored in the next stack location, which must
    // therefore be separate from ours.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, signalled, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(m_lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS KPnpDevice::DispatchRequest(PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // These bypass both queue and lock. Holding them would block the very requests that end the
    // hold, and the remove handler itself waits for the lock to drain.
    if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) return KDevice::DispatchRequest(irp);
    if (IsRemoving()) return KCompleteRequest(irp, STATUS_DELETE_PENDING);
    // While a stop or removal is pending requests wait; close and cleanup always go through.
    if (major != IRP_MJ_CLOSE && major != IRP_MJ_CLEANUP && m_queue.QueueIfHeld(irp))
        return STATUS_PENDING;
    // Held until the handler returns; IRP_MN_REMOVE_DEVICE waits for such holders before the
    // object is deleted. The request pointer serves only as a tag, so it may be used for the
    // release even after completion.
    const NTSTATUS lock = IoAcquireRemoveLock(&m_removeLock, irp);
    if (!NT_SUCCESS(lock)) return KCompleteRequest(irp, lock);
    NTSTATUS s;
    try {
        s = KDevice::DispatchRequest(irp);
    } catch (...) {
        // Without this release a throwing handler would leave the removal waiting forever. The
        // rethrown exception is turned into a completion by Dispatch.
        IoReleaseRemoveLock(&m_removeLock, irp);
        throw;
    }
    IoReleaseRemoveLock(&m_removeLock, irp);
    return s;
}

NTSTATUS KPnpDevice::Cleanup(PIRP irp) {
    // Requests of the closing handle that still wait in the queue end as cancelled before the
    // cleanup itself completes.
    m_queue.CancelFileObject(IoGetCurrentIrpStackLocation(irp)->FileObject);
    return KCompleteRequest(irp, STATUS_SUCCESS);
}

// The device keeps running while a query is pending, so those two states count as started. After a
// stop the state is Stopped, and a following removal does not call OnStopDevice again. Callers set
// the new state only after this returns.
void KPnpDevice::StopIfStarted() {
    const State s = m_state;
    if (s == State::Started || s == State::StopPending || s == State::RemovePending) {
        DisarmWake();
        OnStopDevice();
    }
}

NTSTATUS KPnpDevice::Pnp(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The lower drivers must have started the device before OnStartDevice may talk to it.
            NTSTATUS s = ForwardAndWait(irp);
            if (NT_SUCCESS(s)) {
                // The capabilities of the stack below, for wake and power mapping.
                DEVICE_CAPABILITIES caps{};
                // The caller has to set the size and version; all ones in the address and UI
                // number mean unknown.
                caps.Size = sizeof caps;
                caps.Version = 1;
                caps.Address = caps.UINumber = 0xFFFFFFFF;
                KEVENT event;
                KeInitializeEvent(&event, NotificationEvent, FALSE);
                IO_STATUS_BLOCK iosb{};
                PIRP q = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, m_lower, nullptr, 0, nullptr,
                                                      &event, &iosb);
                if (q) {
                    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(q);
                    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
                    next->Parameters.DeviceCapabilities.Capabilities = &caps;
                    // Plug-and-play requests start with this status. If no driver answers, it
                    // remains and the capabilities are not taken over.
                    q->IoStatus.Status = STATUS_NOT_SUPPORTED;
                    if (IoCallDriver(m_lower, q) == STATUS_PENDING)
                        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                    if (NT_SUCCESS(iosb.Status)) m_caps = caps;
                }
                // The flag is not reset, so every start after the first stop is announced, and
                // before OnStartDevice runs.
                if (m_everStopped) OnRestarted();
                try {
                    s = OnStartDevice();
                } catch (const KNtStatusException& e) {
                    s = e.Status();
                }
                if (NT_SUCCESS(s)) {
                    // The state changes first because Release runs the waiting handlers at once,
                    // and they may ask IsStarted. After a failed start the state and the hold stay
                    // unchanged.
                    m_state = State::Started;
                    m_queue.Release();
                }
            }
            return KCompleteRequest(irp, s);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
            // Remembered for a cancel: Started becomes StopPending, and the cancel returns it to
            // Started and releases the queue.
            m_stateBeforeQuery = m_state;
            m_queue.Hold();
            m_state = st->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? State::StopPending
                                                                    : State::RemovePending;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(irp);
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE: {
            // The lower drivers resume first, so released requests find them working.
            const NTSTATUS s = ForwardAndWait(irp);
            // A cancel without a preceding query changes nothing.
            if (m_state == State::StopPending || m_state == State::RemovePending) {
                m_state = m_stateBeforeQuery;
                // If the device had not been started, the queue stays held until a successful
                // start releases it.
                if (m_state == State::Started) m_queue.Release();
            }
            return KCompleteRequest(
                irp, NT_SUCCESS(s) || s == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : s);
        }
        case IRP_MN_STOP_DEVICE:
            StopIfStarted();
            // A hold set by the query lasts through the stop, so requests wait for the next start.
            m_state = State::Stopped;
            m_everStopped = true;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(irp);
        case IRP_MN_SURPRISE_REMOVAL:
            StopIfStarted();
            // Set before the queue is emptied, so that later requests are refused instead of
            // queued behind it.
            m_state = State::SurpriseRemoved;
            m_queue.CancelAll(STATUS_DELETE_PENDING);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(irp);
        case IRP_MN_REMOVE_DEVICE: {
            StopIfStarted();
            m_state = State::Removed;
            m_queue.CancelAll(STATUS_DELETE_PENDING);
            // IoReleaseRemoveLockAndWait gives up the caller's own acquisition, so one is needed
            // first. It returns when all other holders are done, and later acquisitions fail.
            IoAcquireRemoveLock(&m_removeLock, irp);
            IoReleaseRemoveLockAndWait(&m_removeLock, irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Kept in a local because DeleteSelf destroys the object. Detaching comes after the
            // pass down, which still needs m_lower.
            const NTSTATUS s = PassDown(irp);
            IoDetachDevice(m_lower);
            // PowerD0Work uses this object and must have finished before the delete.
            KeWaitForSingleObject(&m_powerWorkIdle, Executive, KernelMode, FALSE, nullptr);
            DeleteSelf();
            return s;
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            return OnQueryDeviceRelations(irp);
        default:
            return PassDown(irp);
    }
}

// Runs after the lower drivers have powered up, possibly at raised IRQL, so OnDevicePowerD0 is
// left to a work item. After a failed power-up m_power keeps its old value.
NTSTATUS KPnpDevice::PowerUpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<KPnpDevice*>(context);
    // A completion routine that lets completion continue must pass the pending mark on.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoSetPowerState(self->DeviceObject(), DevicePowerState, d0);
        self->m_power = PowerDeviceD0;
        // A work item must not be queued twice, so a second D0 before the worker starts shares its
        // run.
        if (!self->m_powerWorkQueued.exchange(true)) {
            // Cleared before queuing: the worker could otherwise set the event first, and the
            // later clear would leave a removal waiting.
            KeClearEvent(&self->m_powerWorkIdle);
            IoQueueWorkItem(self->m_powerWork, PowerD0Work, DelayedWorkQueue, self);
        }
    }
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
}

VOID KPnpDevice::PowerD0Work(PDEVICE_OBJECT, PVOID context) {
    auto* self = static_cast<KPnpDevice*>(context);
    // Reset before the callback, so a D0 that arrives during it is not lost but queues another
    // run.
    self->m_powerWorkQueued = false;
    if (!self->IsRemoving()) self->OnDevicePowerD0();
    KeSetEvent(&self->m_powerWorkIdle, IO_NO_INCREMENT, FALSE);
}

NTSTATUS KPnpDevice::SystemPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<KPnpDevice*>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        // The device follows the system: the state the capabilities name for it.
        const SYSTEM_POWER_STATE s = st->Parameters.Power.State.SystemState;
        // Working maps to D0, and a sleep state to the entry in the capabilities: if the entry for
        // S3 is D2, the device goes to D2. An unspecified entry leaves D3.
        DEVICE_POWER_STATE d = s == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        if (s > PowerSystemWorking && s < PowerSystemMaximum &&
            self->m_caps.DeviceState[s] != PowerDeviceUnspecified)
            d = self->m_caps.DeviceState[s];
        // Nothing waits for this request; the system request completes independently of it.
        if (d != self->m_power) self->RequestDevicePower(d, nullptr, nullptr);
    }
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS KPnpDevice::Power(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (st->MinorFunction == IRP_MN_SET_POWER && st->Parameters.Power.Type == DevicePowerState) {
        const DEVICE_POWER_STATE d = st->Parameters.Power.State.DeviceState;
        // Power-up goes down first and is recorded on the way back, when the hardware below is
        // ready.
        if (d == PowerDeviceD0) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, PowerUpDone, this, TRUE, TRUE, TRUE);
            return PoCallDriver(m_lower, irp);
        }
        // Power-down is recorded before the request goes on, while the device still has power.
        PoSetPowerState(DeviceObject(), DevicePowerState, st->Parameters.Power.State);
        m_power = d;
    } else if (st->MinorFunction == IRP_MN_SET_POWER && !IsRemoving()) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemPowerDone, this, TRUE, TRUE, TRUE);
        return PoCallDriver(m_lower, irp);
    }
    // Must precede the skip, which gives up this driver's stack location.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(m_lower, irp);
}

namespace {
// Allocated by RequestDevicePower and freed by powerRequestDone after the callback.
struct PowerRequestContext {
    KPnpDevice* device;
    KPnpDevice::PowerDone done;
    PVOID context;
};
VOID powerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* c = static_cast<PowerRequestContext*>(context);
    if (c->done) c->done(c->device, iosb->Status, c->context);
    ExFreePoolWithTag(c, kTag);
}
}  // namespace

// The request goes to the top of the device's stack and so comes back through Power. An accepted
// request returns STATUS_PENDING, and the final status reaches done, which may be null.
NTSTATUS KPnpDevice::RequestDevicePower(DEVICE_POWER_STATE state, PowerDone done, PVOID context) {
    auto* c = static_cast<PowerRequestContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerRequestContext), kTag));
    if (!c) return STATUS_INSUFFICIENT_RESOURCES;
    *c = PowerRequestContext{this, done, context};
    POWER_STATE s;
    s.DeviceState = state;
    return PoRequestPowerIrp(m_pdo, IRP_MN_SET_POWER, s, powerRequestDone, c, nullptr);
}

// OnWaitWakeComplete must not call ArmForWake or DisarmWake: both would wait for m_wakeDone, which
// is set only after it returns.
NTSTATUS KPnpDevice::WakeDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<KPnpDevice*>(context);
    const NTSTATUS status = irp->IoStatus.Status;
    self->m_wakeArmed = false;
    self->OnWaitWakeComplete(status);
    // Set last, because DisarmWake may then free the request and the device may go away.
    KeSetEvent(&self->m_wakeDone, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the request is ours; DisarmWake frees it
}

NTSTATUS KPnpDevice::ArmForWake() {
    if (!CanWakeSystem()) return STATUS_NOT_SUPPORTED;
    if (m_wakeArmed) return STATUS_SUCCESS;
    // Frees an earlier wake request that has ended but is still stored in m_wakeIrp.
    DisarmWake();
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(m_lower->StackSize + 1), FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoSetNextIrpStackLocation(irp);  // a location of our own for the completion
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_WAIT_WAKE;
    next->Parameters.WaitWake.PowerState = m_caps.SystemWake;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(irp, WakeDone, this, TRUE, TRUE, TRUE);
    // The request may complete inside PoCallDriver, so the event, the pointer and the flag must be
    // ready before it is sent.
    KeClearEvent(&m_wakeDone);
    m_wakeIrp = irp;
    m_wakeArmed = true;
    PoCallDriver(m_lower, irp);
    return STATUS_SUCCESS;
}

// Harmless when nothing was armed. It blocks, so it needs passive level.
void KPnpDevice::DisarmWake() {
    PIRP irp = m_wakeIrp;
    if (!irp) return;
    if (m_wakeArmed) IoCancelIrp(irp);
    // Waited for even if the flag is already clear, since WakeDone may still be running its
    // callback.
    KeWaitForSingleObject(&m_wakeDone, Executive, KernelMode, FALSE, nullptr);
    m_wakeIrp = nullptr;
    IoFreeIrp(irp);
}

// ---- threads and registry --------------------------------------------------------------------

NTSTATUS KSystemThread::Start(PKSTART_ROUTINE routine, PVOID context) {
    HANDLE h = nullptr;
    NTSTATUS s =
        PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
    if (!NT_SUCCESS(s)) return s;
    PVOID object = nullptr;
    // Join waits on the thread object, so a reference replaces the handle, which can be closed at
    // once.
    s = ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                                  nullptr);
    ZwClose(h);
    if (NT_SUCCESS(s)) m_thread = static_cast<PKTHREAD>(object);
    return s;
}

// Must not be called by the thread itself, which would wait for its own end. A second call does
// nothing.
void KSystemThread::Join() {
    if (!m_thread) return;
    KeWaitForSingleObject(m_thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_thread);
    m_thread = nullptr;
}

NTSTATUS KRegistryKey::OpenDeviceKey(PDEVICE_OBJECT pdo) {
    CloseKey();
    return IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &m_key);
}

NTSTATUS KRegistryKey::OpenPath(const UNICODE_STRING& path) {
    CloseKey();
    OBJECT_ATTRIBUTES a;
    InitializeObjectAttributes(&a, const_cast<PUNICODE_STRING>(&path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(&m_key, KEY_ALL_ACCESS, &a, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

void KRegistryKey::CloseKey() {
    if (m_key) ZwClose(m_key);
    m_key = nullptr;
}

// Gives the fallback without a key, for a missing value, and for a value of another type or size.
// The present flag tells a stored value from an equal fallback.
ULONG KRegistryKey::ReadDword(PCWSTR name, ULONG fallback, bool* present) const {
    if (present) *present = false;
    if (!m_key) return fallback;
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    // Has room for more than a DWORD's four bytes; a value too long for it makes the query fail
    // and so gives the fallback.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG got = 0;
    if (!NT_SUCCESS(
            ZwQueryValueKey(m_key, &n, KeyValuePartialInformation, buffer, sizeof buffer, &got)))
        return fallback;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (info->Type != REG_DWORD || info->DataLength != 4) return fallback;
    ULONG v;
    std::memcpy(&v, info->Data, 4);
    if (present) *present = true;
    return v;
}

NTSTATUS KRegistryKey::WriteDword(PCWSTR name, ULONG value) const {
    if (!m_key) return STATUS_INVALID_HANDLE;
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    return ZwSetValueKey(m_key, &n, 0, REG_DWORD, &value, sizeof value);
}

std::u16string KRegistryKey::ReadString(PCWSTR name) const {
    if (!m_key) return {};
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    ULONG need = 0;
    // Asks only for the size, so its failure is expected. An absent value leaves need at 0.
    ZwQueryValueKey(m_key, &n, KeyValuePartialInformation, nullptr, 0, &need);
    if (need == 0 || need > 64 * 1024) return {};
    std::vector<UCHAR> buffer(need);
    if (!NT_SUCCESS(
            ZwQueryValueKey(m_key, &n, KeyValuePartialInformation, buffer.data(), need, &need)))
        return {};
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) return {};
    // The query's size includes the header before Data; only the rest can hold text.
    const ULONG room = need - static_cast<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    std::u16string s;
    // A stray odd byte is dropped: a length of 5 gives two characters. Reading also stops at the
    // first zero.
    for (ULONG i = 0; i + 1 < std::min(info->DataLength, room); i += 2) {
        const char16_t c = static_cast<char16_t>(info->Data[i] | (info->Data[i + 1] << 8));
        if (!c) break;
        s.push_back(c);
    }
    return s;
}

// ---- USB ------------------------------------------------------------------------------------

namespace {

// Returns only when the request has ended, so callers can keep the URB and its buffer on their
// stack. The I/O manager frees the request it built.
NTSTATUS submitTo(PDEVICE_OBJECT lower, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // This internal control code carries the URB here and not in the input or output buffer.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

}  // namespace

void KUsbPipe::Bind(PDEVICE_OBJECT lower, const USBD_PIPE_INFORMATION& info) {
    m_lower = lower;
    m_handle = info.PipeHandle;
    m_address = info.EndpointAddress;
    m_type = static_cast<UCHAR>(info.PipeType);
}

NTSTATUS KUsbPipe::Transfer(PVOID buffer, ULONG length, ULONG* transferred) {
    if (transferred) *transferred = 0;
    if (!m_handle) return STATUS_INVALID_DEVICE_STATE;
    URB urb;
    // The top bit of the endpoint address gives the direction: 0x81 is IN, 0x02 is OUT.
    const bool in = USB_ENDPOINT_DIRECTION_IN(m_address);
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), m_handle, buffer, nullptr, length,
        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT,
        nullptr);
    const NTSTATUS s = submitTo(m_lower, &urb);
    if (NT_SUCCESS(s) && transferred)
        *transferred = std::min(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, length);
    return s;
}

NTSTATUS KUsbPipe::Reset() {
    if (!m_handle) return STATUS_INVALID_DEVICE_STATE;
    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbPipeRequest.PipeHandle = m_handle;
    return submitTo(m_lower, &urb);
}

// Lets another thread end a Transfer that is blocked; StopReading depends on this.
NTSTATUS KUsbPipe::Abort() {
    if (!m_handle) return STATUS_INVALID_DEVICE_STATE;
    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb.UrbPipeRequest.PipeHandle = m_handle;
    return submitTo(m_lower, &urb);
}

NTSTATUS KUsbInterruptPipe::StartReading(Handler handler, PVOID context, ULONG length) {
    // A loop that ended by itself still counts as running until StopReading has joined it.
    if (!m_handle || m_thread.Running()) return STATUS_INVALID_DEVICE_STATE;
    // Everything ReadLoop uses is set before the thread starts. A length of 0 gives a buffer of 8
    // bytes.
    m_handler = handler;
    m_context = context;
    m_buffer.assign(length ? length : 8, 0);
    m_stop = false;
    return m_thread.Start(ReadLoop, this);
}

// Call it before Unbind, since Abort does nothing without a handle, and not from the handler,
// which runs on the thread being joined.
void KUsbInterruptPipe::StopReading() {
    if (!m_thread.Running()) return;
    // Set before the abort, so the loop takes the cancelled transfer as the end.
    m_stop = true;
    Abort();
    m_thread.Join();
}

VOID KUsbInterruptPipe::ReadLoop(PVOID context) {
    auto* self = static_cast<KUsbInterruptPipe*>(context);
    while (!self->m_stop) {
        ULONG got = 0;
        const NTSTATUS s =
            self->Transfer(self->m_buffer.data(), static_cast<ULONG>(self->m_buffer.size()), &got);
        if (self->m_stop || s == STATUS_DEVICE_NOT_CONNECTED) break;
        if (NT_SUCCESS(s)) {
            // The data lies in m_buffer, which the next transfer overwrites; a handler that needs
            // it longer must copy it.
            if (got) self->m_handler(self->m_context, self->m_buffer.data(), got);
        } else if (s != STATUS_CANCELLED) {
            // A stall or a bad transfer: clear the pipe and go on after a pause, never spinning.
            self->Reset();
            KSleepMs(100);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS KUsbLowerDevice::SubmitUrb(PURB urb) { return submitTo(m_lower, urb); }

// On return out holds just the bytes received, which may be fewer than asked for, and is empty
// after a failure.
NTSTATUS KUsbLowerDevice::GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length,
                                        std::vector<UCHAR>* out) {
    out->assign(length, 0);
    URB urb;
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                 language, out->data(), nullptr, length, nullptr);
    const NTSTATUS s = submitTo(m_lower, &urb);
    out->resize(
        NT_SUCCESS(s) ? std::min(urb.UrbControlDescriptorRequest.TransferBufferLength, length) : 0);
    return s;
}

NTSTATUS KUsbLowerDevice::GetConfigurationDescriptor(UCHAR index, std::vector<UCHAR>* out) {
    // The first 9 bytes are the fixed header, which holds the length of the whole set.
    NTSTATUS s = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, 9, out);
    if (!NT_SUCCESS(s)) return s;
    if (out->size() < 9) return STATUS_DEVICE_DATA_ERROR;
    // Little-endian: the bytes 0x5D and 0x00 give 93.
    const ULONG total = (*out)[2] | ((*out)[3] << 8);
    if (total < 9) return STATUS_DEVICE_DATA_ERROR;
    s = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, total, out);
    if (!NT_SUCCESS(s)) return s;
    // The bytes are what counts: wTotalLength is cut to what came.
    if (out->size() < total) {
        (*out)[2] = static_cast<UCHAR>(out->size());
        (*out)[3] = static_cast<UCHAR>(out->size() >> 8);
    }
    return STATUS_SUCCESS;
}

NTSTATUS KUsbLowerDevice::SelectConfiguration(std::vector<UCHAR> configuration,
                                              UCHAR interfaceNumber, ULONG maxBulkTransfer,
                                              std::vector<USBD_PIPE_INFORMATION>* pipes) {
    // Stored first because the pointers below reach into these bytes. They must hold a whole
    // configuration descriptor.
    m_configuration = std::move(configuration);
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(m_configuration.data());
    // Each -1 matches anything, so the first descriptor with this interface number is taken.
    PUSB_INTERFACE_DESCRIPTOR i =
        USBD_ParseConfigurationDescriptorEx(c, c, interfaceNumber, -1, -1, -1, -1);
    if (!i) return STATUS_DEVICE_CONFIGURATION_ERROR;
    USBD_INTERFACE_LIST_ENTRY list[2] = {{i, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(c, list);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    // Bulk pipes carry whole messages; the interrupt pipe's short reports fit the same limit.
    for (ULONG p = 0; p < info->NumberOfPipes; ++p)
        info->Pipes[p].MaximumTransferSize = std::max<ULONG>(maxBulkTransfer, 64);
    const NTSTATUS s = submitTo(m_lower, urb);
    if (NT_SUCCESS(s)) {
        // The interface information lies inside the URB, so the pipes are copied out before it is
        // freed.
        pipes->assign(info->Pipes, info->Pipes + info->NumberOfPipes);
        m_configured = true;
    }
    ExFreePool(urb);
    return s;
}

NTSTATUS KUsbLowerDevice::Deconfigure() {
    if (!m_configured) return STATUS_SUCCESS;
    // The zeroed URB has no configuration descriptor, which asks for the unconfigured state. Pipe
    // handles from the earlier selection are invalid afterwards.
    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_SELECT_CONFIGURATION);
    urb.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    const NTSTATUS s = submitTo(m_lower, &urb);
    m_configured = false;
    return s;
}

// A null length means a request without data. After a failure the length is set to 0, so callers
// do not use stale bytes.
NTSTATUS KUsbLowerDevice::ControlRequest(USHORT function, bool in, UCHAR request, USHORT value,
                                         USHORT index, PVOID buffer, ULONG* length) {
    URB urb;
    UsbBuildVendorRequest(&urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request,
                          value, index, buffer, nullptr, length ? *length : 0, nullptr);
    const NTSTATUS s = submitTo(m_lower, &urb);
    if (length) *length = NT_SUCCESS(s) ? urb.UrbControlVendorClassRequest.TransferBufferLength : 0;
    return s;
}

NTSTATUS KUsbLowerDevice::GetPortStatus(ULONG* bits) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, m_lower, nullptr,
                                             0, nullptr, 0, TRUE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The lower driver writes the port status through this pointer.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = bits;
    if (IoCallDriver(m_lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

// ---- child devices of a bus -----------------------------------------------------------------

namespace {

constexpr ULONG kChildTag = ZvPoolTag("KChd");

// Lives from KForwardToParentStack to childForwardDone, which also drops the reference on top.
struct ChildForward {
    PIRP original;
    PDEVICE_OBJECT top;
    UCHAR minor;
    ULONG uiNumber;
};

NTSTATUS childForwardDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* f = static_cast<ChildForward*>(context);
    PIRP mine = f->original;
    mine->IoStatus.Information = irp->IoStatus.Information;
    const NTSTATUS s = irp->IoStatus.Status;
    if (s != STATUS_NOT_SUPPORTED) {
        mine->IoStatus.Status = s;
    } else if (f->minor == IRP_MN_READ_CONFIG || f->minor == IRP_MN_WRITE_CONFIG ||
               f->minor == IRP_MN_QUERY_BUS_INFORMATION ||
               f->minor == IRP_MN_QUERY_LEGACY_BUS_INFORMATION) {
        mine->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    // Tests the child's final status, so a success that the child had set itself counts as well.
    // The number from the parent's stack describes the parent and is replaced.
    if (f->minor == IRP_MN_QUERY_CAPABILITIES && NT_SUCCESS(mine->IoStatus.Status)) {
        PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(mine);
        st->Parameters.DeviceCapabilities.Capabilities->UINumber = f->uiNumber;
    }
    ObDereferenceObject(f->top);
    ExFreePoolWithTag(f, kChildTag);
    IoFreeIrp(irp);
    IoCompleteRequest(mine, IO_NO_INCREMENT);
    // The forwarded request was freed above, so the I/O manager must not go on with it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

ULONG_PTR KAllocateIdString(const std::string& text) {
    auto* p = static_cast<PWCHAR>(
        ExAllocatePoolWithTag(PagedPool, (text.size() + 2) * sizeof(WCHAR), kChildTag));
    if (!p) return 0;
    // Each byte is widened as unsigned: 0xE9 becomes 0x00E9 and is not sign-extended.
    for (std::size_t i = 0; i < text.size(); ++i)
        p[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    p[text.size()] = 0;
    p[text.size() + 1] = 0;
    return reinterpret_cast<ULONG_PTR>(p);
}

NTSTATUS KForwardToParentStack(PDEVICE_OBJECT child, PDEVICE_OBJECT parentPdo, PIRP irp,
                               ULONG uiNumber) {
    // The reference keeps the top device alive until the forwarded request has ended.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(parentPdo);
    auto* f = static_cast<ChildForward*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ChildForward), kChildTag));
    // One location more than the stack needs, so the completion routine gets the child as its
    // device.
    PIRP fwd = f ? IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE) : nullptr;
    if (!fwd) {
        if (f) ExFreePoolWithTag(f, kChildTag);
        ObDereferenceObject(top);
        return KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    *f = ChildForward{irp, top, own->MinorFunction, uiNumber};
    IoSetNextIrpStackLocation(fwd);
    IoGetCurrentIrpStackLocation(fwd)->DeviceObject = child;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(fwd);
    *next = *own;
    next->DeviceObject = nullptr;
    // The copied flags belong to the original request's completion routine and must not act on
    // this one.
    next->Control = 0;
    fwd->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(fwd, childForwardDone, f, TRUE, TRUE, TRUE);
    // Marked before the call, because childForwardDone may complete irp before IoCallDriver
    // returns. For the same reason the result is STATUS_PENDING in every case.
    IoMarkIrpPending(irp);
    IoCallDriver(top, fwd);
    return STATUS_PENDING;
}

NTSTATUS KAnswerTargetRelation(PDEVICE_OBJECT child, PIRP irp) {
    auto* rel = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kChildTag));
    if (!rel) return KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    rel->Count = 1;
    rel->Objects[0] = child;
    // Whoever receives the relations drops this reference and frees the list.
    ObReferenceObject(child);
    return KCompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
}
