// The test function driver: one named device with a DOS link and an interface per device stack,
// device control in all three methods, read and write, a request held until a timer DPC
// completes it or it is cancelled, and PnP and power handlers that record what came in the
// device's hardware key (value "Events").
#include <cstdio>
#include <cstring>

#include "zvkd_common.h"
#include "zvkd_ioctl.h"

namespace {

// Serves requests on one Extension per device stack, which holds the stored data, the queue of
// held requests and the power state. Device control, read, write and PnP requests take the remove
// lock first, so that removal can wait for those in flight. A held request keeps that lock while
// it sits in the cancel-safe queue, and whoever takes it out (the timer DPC, a cancel, a handle
// cleanup or a removal) completes it and then releases the lock. The PnP and power handlers write
// each event to the registry before acting on it, so the order can be read back afterwards.
constexpr ULONG kTag = ZvPoolTag("ZvkT");
constexpr ULONG kCapacity = 4096;

// Lives in the device extension and is deleted with the device, so a timer DPC or a request that
// still uses it must be finished by then. held and heldCount belong together and change under
// heldLock, by way of the csq callbacks. The dosName text is kept because REMOVE_DEVICE needs it
// to delete the link.
struct Extension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    IO_REMOVE_LOCK removeLock;
    IO_CSQ csq;
    LIST_ENTRY held;
    KSPIN_LOCK heldLock;
    LONG heldCount;
    KTIMER timer;
    KDPC dpc;
    UCHAR* data;  // what WRITE stored, READ returns
    ULONG dataLength;
    ULONG value;
    LONG vetoSleep;
    DEVICE_POWER_STATE power;
    BOOLEAN gone;  // surprise-removed
    UNICODE_STRING interfaceName;
    WCHAR dosName[32];
};

// Starts at -1 so that the first addDevice, which adds before it reads, gets unit 0.
LONG g_units = -1;
PVOID g_leak = nullptr;
HANDLE g_strayThread = nullptr;
KEVENT g_never;

Extension* ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

// Appends a line to the device's "Events" value (REG_MULTI_SZ) in its hardware key.
void record(Extension* e, const char* what) {
    HANDLE key;
    // An event is dropped silently when the key cannot be opened, so recording never fails a
    // request.
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(e->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key)))
        return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Events");
    ULONG need = 0;
    WCHAR buffer[2048] = {};
    ULONG used = 0;  // characters before the final zero
    UCHAR info[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof buffer];
    if (NT_SUCCESS(
            ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof info, &need))) {
        auto* p = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(info);
        used = p->DataLength / sizeof(WCHAR);
        std::memcpy(buffer, p->Data, used * sizeof(WCHAR));
        // Drops the list's final zero so the new text follows the last string's own zero. "ADD" is
        // stored as 5 characters (3 and two zeros); the next call starts at 4, and adding "START"
        // gives 4 + 5 + 2 = 11.
        if (used > 0) --used;
    }
    for (const char* c = what; *c && used < 2040; ++c) buffer[used++] = static_cast<WCHAR>(*c);
    buffer[used++] = 0;
    buffer[used++] = 0;
    ZwSetValueKey(key, &name, 0, REG_MULTI_SZ, buffer, used * sizeof(WCHAR));
    ZwClose(key);
}

// ---- the queue of held requests -------------------------------------------------------------

VOID csqInsert(PIO_CSQ csq, PIRP irp) {
    // The queue calls insert, remove and peek between csqAcquire and csqRelease, so heldCount
    // needs no lock of its own here.
    Extension* e = CONTAINING_RECORD(csq, Extension, csq);
    InsertTailList(&e->held, &irp->Tail.ListEntry);
    ++e->heldCount;
}
VOID csqRemove(PIO_CSQ csq, PIRP irp) {
    Extension* e = CONTAINING_RECORD(csq, Extension, csq);
    RemoveEntryList(&irp->Tail.ListEntry);
    --e->heldCount;
}
// Starts at the head when irp is null, otherwise after irp, and returns the first request of the
// given file. A null file matches any request, which is how the timer and the removal paths reach
// them all.
PIRP csqPeek(PIO_CSQ csq, PIRP irp, PVOID file) {
    Extension* e = CONTAINING_RECORD(csq, Extension, csq);
    PLIST_ENTRY next = irp ? irp->Tail.ListEntry.Flink : e->held.Flink;
    for (; next != &e->held; next = next->Flink) {
        PIRP candidate = CONTAINING_RECORD(next, IRP, Tail.ListEntry);
        if (!file || IoGetCurrentIrpStackLocation(candidate)->FileObject == file) return candidate;
    }
    return nullptr;
}
VOID csqAcquire(PIO_CSQ csq, PKIRQL irql) {
    KeAcquireSpinLock(&CONTAINING_RECORD(csq, Extension, csq)->heldLock, irql);
}
VOID csqRelease(PIO_CSQ csq, KIRQL irql) {
    KeReleaseSpinLock(&CONTAINING_RECORD(csq, Extension, csq)->heldLock, irql);
}
// Runs after the queue has taken the request out and released its lock, so only the completion and
// the remove lock are left to do.
VOID csqCancelled(PIO_CSQ csq, PIRP irp) {
    Extension* e = CONTAINING_RECORD(csq, Extension, csq);
    zvkd::complete(irp, STATUS_CANCELLED);
    IoReleaseRemoveLock(&e->removeLock, irp);
}

// Takes the requests out one by one, so a cancel that comes in meanwhile finds each of them either
// still queued or already owned here, never both.
void failHeld(Extension* e, PVOID file, NTSTATUS status) {
    while (PIRP irp = IoCsqRemoveNextIrp(&e->csq, file)) {
        zvkd::complete(irp, status);
        // Released after the completion, since this lock is what keeps the extension alive. The
        // request serves only as the tag by now and must not be read.
        IoReleaseRemoveLock(&e->removeLock, irp);
    }
}

VOID timerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* e = static_cast<Extension*>(context);
    // Takes the oldest request, which need not be the one that set the timer. The queue may also
    // be empty, when a cancel or a cleanup came first.
    if (PIRP irp = IoCsqRemoveNextIrp(&e->csq, nullptr)) {
        ULONG_PTR n = 0;
        // A caller with less than 4 bytes of output still gets success, with a length of 0.
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength >= 4) {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, "TIMR", 4);
            n = 4;
        }
        zvkd::complete(irp, STATUS_SUCCESS, n);
        IoReleaseRemoveLock(&e->removeLock, irp);
    }
}

// ---- dispatch --------------------------------------------------------------------------------

NTSTATUS deviceControl(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    // Fails once REMOVE_DEVICE has begun its wait. The gone check below covers the time between a
    // surprise removal and that point.
    NTSTATUS status = IoAcquireRemoveLock(&e->removeLock, irp);
    if (!NT_SUCCESS(status)) return zvkd::complete(irp, status);
    if (e->gone) {
        IoReleaseRemoveLock(&e->removeLock, irp);
        return zvkd::complete(irp, STATUS_DELETE_PENDING);
    }
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = st->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = st->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buf = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG_PTR info = 0;
    switch (st->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_ZVKD_ECHO_BUFFERED:
            // The buffer is as large as the longer of the two lengths, but only out bytes can go
            // back to the caller.
            if (out < in) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            info = in;  // the input is in the buffer already
            status = STATUS_SUCCESS;
            break;
        case IOCTL_ZVKD_REVERSE_OUT_DIRECT:
        case IOCTL_ZVKD_REVERSE_IN_DIRECT: {
            auto* to = static_cast<UCHAR*>(
                MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            if (!to || out < in) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            // Input comes from the system buffer and output goes through the mapped MDL, so the
            // two do not overlap: 1 2 3 becomes 3 2 1.
            for (ULONG i = 0; i < in; ++i) to[i] = buf[in - 1 - i];
            info = in;
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_ZVKD_INCREMENT_NEITHER: {
            auto* from = static_cast<const UCHAR*>(st->Parameters.DeviceIoControl.Type3InputBuffer);
            auto* to = static_cast<UCHAR*>(irp->UserBuffer);
            if ((in && !from) || out < in || (in && !to)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            for (ULONG i = 0; i < in; ++i) to[i] = static_cast<UCHAR>(from[i] + 1);
            info = in;
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_ZVKD_SET_VALUE:
            if (in < 4) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            e->value = zvkd::readU32(buf);
            status = STATUS_SUCCESS;
            break;
        case IOCTL_ZVKD_GET_VALUE:
        case IOCTL_ZVKD_HELD_COUNT:
        case IOCTL_ZVKD_POWER_STATE:
            if (out < 4) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            if (st->Parameters.DeviceIoControl.IoControlCode == IOCTL_ZVKD_HELD_COUNT) {
                // The count changes under the queue's lock, also from a cancel on another thread.
                KIRQL irql;
                KeAcquireSpinLock(&e->heldLock, &irql);
                const ULONG held = static_cast<ULONG>(e->heldCount);
                KeReleaseSpinLock(&e->heldLock, irql);
                zvkd::writeU32(buf, held);
            } else {
                // The power state goes out as the raw enumerator, 1 for D0 and 4 for D3, unlike in
                // the event lines, which subtract 1.
                zvkd::writeU32(buf,
                               st->Parameters.DeviceIoControl.IoControlCode == IOCTL_ZVKD_GET_VALUE
                                   ? e->value
                                   : static_cast<ULONG>(e->power));
            }
            info = 4;
            status = STATUS_SUCCESS;
            break;
        case IOCTL_ZVKD_VETO_SLEEP:
            if (in < 4) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            // Any value other than 0 counts as 1. The flag is read in power when a system query
            // comes in.
            e->vetoSleep = zvkd::readU32(buf) != 0;
            status = STATUS_SUCCESS;
            break;
        case IOCTL_ZVKD_ALLOCATE: {
            if (in < 4) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, zvkd::readU32(buf), kTag);
            if (!block) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            ExFreePoolWithTag(block, kTag);
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_ZVKD_HOLD: {
            // Read before the request is queued, because from then on another thread may complete
            // it and its buffer with it. An input shorter than 4 bytes counts as 0, which sets no
            // timer.
            const ULONG ms = in >= 4 ? zvkd::readU32(buf) : 0;
            // Marks the request pending, so this path must return STATUS_PENDING and leave both
            // the request and the remove lock alone.
            IoCsqInsertIrp(&e->csq, irp, nullptr);  // the remove lock goes with the held request
            if (ms) {
                LARGE_INTEGER due;
                // A negative time is relative, in units of 100 ns: 5 ms gives -50000. The cast
                // comes before the multiplication, so large values do not overflow 32 bits.
                due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
                // The device has a single timer, so a second hold moves the due time of the first
                // instead of adding another.
                KeSetTimer(&e->timer, due, &e->dpc);
            }
            return STATUS_PENDING;
        }
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    IoReleaseRemoveLock(&e->removeLock, irp);
    return zvkd::complete(irp, status, info);
}

NTSTATUS readWrite(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    NTSTATUS status = IoAcquireRemoveLock(&e->removeLock, irp);
    if (!NT_SUCCESS(status)) return zvkd::complete(irp, status);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    // Also right for a write, as the length sits at the same place in both parameter blocks.
    const ULONG length = st->Parameters.Read.Length;
    ULONG_PTR info = 0;
    if (e->gone) {
        status = STATUS_DELETE_PENDING;
    } else if (st->MajorFunction == IRP_MJ_WRITE) {
        if (length > kCapacity) {
            status = STATUS_INVALID_BUFFER_SIZE;
        } else {
            std::memcpy(e->data, irp->AssociatedIrp.SystemBuffer, length);
            // Each write replaces what was stored, so a write of 0 bytes empties the device.
            e->dataLength = length;
            info = length;
            status = STATUS_SUCCESS;
        }
    } else {
        // A read starts at the first byte whatever its offset: after a write of 10 bytes, two
        // reads of 4 return the same 4 bytes.
        info = length < e->dataLength ? length : e->dataLength;
        if (info) std::memcpy(irp->AssociatedIrp.SystemBuffer, e->data, info);
        status = info || e->dataLength == 0 ? STATUS_SUCCESS : STATUS_SUCCESS;
        // Tells an empty device apart from a read of length 0, which succeeds.
        if (e->dataLength == 0) status = STATUS_END_OF_FILE;
    }
    IoReleaseRemoveLock(&e->removeLock, irp);
    return zvkd::complete(irp, status, info);
}

NTSTATUS createClose(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    // Only new opens are refused after a surprise removal; close and cleanup must still succeed
    // for handles that are already open.
    if (st->MajorFunction == IRP_MJ_CREATE && e->gone)
        return zvkd::complete(irp, STATUS_DELETE_PENDING);
    // Cleanup comes when the last handle to the file object is closed. Its held requests are
    // completed here, while those of other files stay queued.
    if (st->MajorFunction == IRP_MJ_CLEANUP) failHeld(e, st->FileObject, STATUS_CANCELLED);
    return zvkd::complete(irp, STATUS_SUCCESS);
}

NTSTATUS pnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = IoAcquireRemoveLock(&e->removeLock, irp);
    if (!NT_SUCCESS(status)) return zvkd::complete(irp, status);
    // Indexed by the minor function code, from 0 for START to 6 for CANCEL_STOP, so the order must
    // not change. The test below keeps higher codes out of the table.
    static const char* const kNames[] = {"START", "QUERY_REMOVE", "REMOVE",     "CANCEL_REMOVE",
                                         "STOP",  "QUERY_STOP",   "CANCEL_STOP"};
    if (st->MinorFunction <= IRP_MN_CANCEL_STOP_DEVICE) record(e, kNames[st->MinorFunction]);
    if (st->MinorFunction == IRP_MN_SURPRISE_REMOVAL) record(e, "SURPRISE_REMOVAL");
    switch (st->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // The bus has to start the device first, so the interface is enabled only after its
            // success has come back.
            status = zvkd::forwardAndWait(e->lower, irp);
            if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&e->interfaceName, TRUE);
            IoReleaseRemoveLock(&e->removeLock, irp);
            return zvkd::complete(irp, status, irp->IoStatus.Information);
        case IRP_MN_SURPRISE_REMOVAL:
            // Set before the queue is emptied, so that device control requests arriving from now
            // on are turned away.
            e->gone = TRUE;
            KeCancelTimer(&e->timer);
            failHeld(e, nullptr, STATUS_NO_SUCH_DEVICE);
            IoSetDeviceInterfaceState(&e->interfaceName, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE: {
            e->gone = TRUE;
            IoReleaseRemoveLockAndWait(&e->removeLock, irp);
            KeCancelTimer(&e->timer);
            // Cancelling the timer does not stop a DPC that is already queued, so this waits for
            // it before the extension it works on goes away.
            KeFlushQueuedDpcs();
            failHeld(e, nullptr, STATUS_NO_SUCH_DEVICE);
            IoSetDeviceInterfaceState(&e->interfaceName, FALSE);
            RtlFreeUnicodeString(&e->interfaceName);
            UNICODE_STRING dos;
            RtlInitUnicodeString(&dos, e->dosName);
            IoDeleteSymbolicLink(&dos);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            // The request goes down before the detach, while the lower device is still linked, and
            // e->data and the device follow last.
            status = IoCallDriver(e->lower, irp);
            IoDetachDevice(e->lower);
            ExFreePoolWithTag(e->data, kTag);
            IoDeleteDevice(device);
            // Returns here because IoReleaseRemoveLockAndWait has already given back the lock
            // taken at the top; the shared ending below would release it twice.
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    status = IoCallDriver(e->lower, irp);
    IoReleaseRemoveLock(&e->removeLock, irp);
    return status;
}

// A system power request goes on once the device power request it makes has completed.
VOID devicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    auto* systemIrp = static_cast<PIRP>(context);
    // Read before the skip below, which moves the request's current stack location away from this
    // driver's.
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject;
    PoStartNextPowerIrp(systemIrp);
    IoSkipCurrentIrpStackLocation(systemIrp);
    PoCallDriver(ext(device)->lower, systemIrp);
}

// Handles the system request and the device request it leads to. For S3 on a device in D0 the
// first call asks for D3 and leaves the system request pending; the D3 request then comes through
// here as well, updates e->power and goes down, and devicePowerDone sends the system request after
// it.
NTSTATUS power(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    char line[48];
    const bool system = st->Parameters.Power.Type == SystemPowerState;
    if (st->MinorFunction == IRP_MN_QUERY_POWER && system) {
        // The enumerators start at 1 for the working state, so 1 prints as S0 and 4 as S3.
        std::snprintf(line, sizeof line, "S-QUERY S%d", st->Parameters.Power.State.SystemState - 1);
        record(e, line);
        // Only sleep and shutdown states can be refused; a query for the working state passes even
        // with the veto set.
        if (e->vetoSleep && st->Parameters.Power.State.SystemState != PowerSystemWorking) {
            PoStartNextPowerIrp(irp);
            return zvkd::complete(irp, STATUS_UNSUCCESSFUL);
        }
    } else if (st->MinorFunction == IRP_MN_SET_POWER && system) {
        std::snprintf(line, sizeof line, "S-SET S%d", st->Parameters.Power.State.SystemState - 1);
        record(e, line);
        POWER_STATE wanted;
        wanted.DeviceState = st->Parameters.Power.State.SystemState == PowerSystemWorking
                                 ? PowerDeviceD0
                                 : PowerDeviceD3;
        // When the device is already in the wanted state, no device request is made and the system
        // request goes straight down.
        if (wanted.DeviceState != e->power) {
            // Marked before the device request is made, since devicePowerDone may run and pass the
            // system request on before PoRequestPowerIrp returns.
            IoMarkIrpPending(irp);
            PoRequestPowerIrp(e->pdo, IRP_MN_SET_POWER, wanted, devicePowerDone, irp, nullptr);
            return STATUS_PENDING;
        }
    } else if (st->MinorFunction == IRP_MN_SET_POWER) {
        std::snprintf(line, sizeof line, "D-SET D%d", st->Parameters.Power.State.DeviceState - 1);
        record(e, line);
        // The system branch compares against this value, and the power state control code returns
        // it.
        e->power = st->Parameters.Power.State.DeviceState;
        PoSetPowerState(device, DevicePowerState, st->Parameters.Power.State);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(e->lower, irp);
}

NTSTATUS systemControl(PDEVICE_OBJECT device, PIRP irp) {
    // No WMI here: passed down, where the bus answers it as unsupported.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext(device)->lower, irp);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Atomic, so two stacks set up at the same time get different numbers. A number is used up
    // even when a later step fails.
    const LONG unit = __atomic_add_fetch(&g_units, 1, __ATOMIC_SEQ_CST);
    WCHAR deviceName[32];
    char digits[16];
    std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(unit));
    // Joins prefix and unit number, so unit 0 gives "\DosDevices\USBVEDA0". The longer prefix has
    // 19 characters; with up to 11 for the number and the zero that makes 31, within the 32 of
    // both arrays.
    auto build = [&](WCHAR* to, const char16_t* prefix) {
        std::size_t i = 0;
        for (; prefix[i]; ++i) to[i] = prefix[i];
        for (std::size_t j = 0; digits[j]; ++j) to[i++] = static_cast<WCHAR>(digits[j]);
        to[i] = 0;
    };
    build(deviceName, u"\\Device\\ZvkdTest");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Extension* e = ext(device);
    std::memset(e, 0, sizeof *e);
    e->self = device;
    e->pdo = pdo;
    e->power = PowerDeviceD0;
    build(e->dosName, u"\\DosDevices\\USBVEDA");
    e->data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, kCapacity, kTag));
    if (!e->data) {
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoInitializeRemoveLock(&e->removeLock, kTag, 0, 0);
    InitializeListHead(&e->held);
    KeInitializeSpinLock(&e->heldLock);
    IoCsqInitialize(&e->csq, csqInsert, csqRemove, csqPeek, csqAcquire, csqRelease, csqCancelled);
    KeInitializeTimer(&e->timer);
    KeInitializeDpc(&e->dpc, timerDpc, e);
    status =
        IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_ZVKDTEST, nullptr, &e->interfaceName);
    UNICODE_STRING dos;
    RtlInitUnicodeString(&dos, e->dosName);
    if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&dos, &name);
    // Covers a failed registration and a failed link alike. The device is not attached yet, so no
    // stack has to be undone.
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&e->interfaceName);
        ExFreePoolWithTag(e->data, kTag);
        IoDeleteDevice(device);
        return status;
    }
    // Attached once the lock, queue, timer and names are ready, because requests sent down the
    // stack can arrive from here on.
    e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    record(e, "ADD");
    return STATUS_SUCCESS;
}

// Nothing in the driver signals g_never, so this thread stays in its wait for good.
VOID strayThread(PVOID) { KeWaitForSingleObject(&g_never, Executive, KernelMode, FALSE, nullptr); }

VOID unload(PDRIVER_OBJECT) {
    // LeakAtUnload (service Parameters) 1 leaves a pool block, 2 a running thread: the kernel's
    // checks must catch both.
    if (g_strayThread) ZwClose(g_strayThread);
}

}  // namespace

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    g_units = -1;
    // Cleared first so that the loop further down can tell which entries were left without a
    // handler.
    for (auto& f : driver->MajorFunction) f = nullptr;
    driver->MajorFunction[IRP_MJ_CREATE] = createClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = createClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = createClose;
    driver->MajorFunction[IRP_MJ_READ] = readWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = readWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = deviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = pnp;
    driver->MajorFunction[IRP_MJ_POWER] = power;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = systemControl;
    for (auto& f : driver->MajorFunction) {
        if (!f)
            f = [](PDEVICE_OBJECT, PIRP irp) {
                return zvkd::complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            };
    }
    driver->DriverExtension->AddDevice = addDevice;
    driver->DriverUnload = unload;
    const ULONG leak = zvkd::serviceParameter(registryPath, u"LeakAtUnload", 0);
    if (leak == 1) g_leak = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    if (leak == 2) {
        // The event must be ready before the thread starts, as the thread waits on it at once.
        KeInitializeEvent(&g_never, NotificationEvent, FALSE);
        PsCreateSystemThread(&g_strayThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                             strayThread, nullptr);
    }
    return STATUS_SUCCESS;
}
