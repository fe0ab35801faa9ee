// The toy bus driver: on its root device it makes children that come (plug), go (unplug: no
// longer reported, so the kernel removes them, with a surprise removal when they were started)
// and twins with a present child's instance path. It counts what each child heard.
#include <cstdio>
#include <cstring>

#include "zvkd_common.h"
#include "zvkd_ioctl.h"

namespace {

// Runs two kinds of device through one dispatch routine: a single bus device, which also takes the
// control requests, and the child devices it makes. plug and unplug change the bus's child table
// and ask for a rescan; the kernel then queries the bus relations, gets the present children from
// busPnp, and starts or removes them through childPnp. A child's device object goes in its own
// REMOVE_DEVICE once it is no longer present, or together with the bus. The counters live outside
// the device extensions, so they can still be read after a child is gone.
constexpr ULONG kTag = ZvPoolTag("ZvkB");
constexpr ULONG kMaxChildren = 16;

// A slot is free when pdo is null. Between unplug and the child's REMOVE_DEVICE, present is FALSE
// while pdo still stands, so plug cannot reuse the slot in that time.
struct Child {
    PDEVICE_OBJECT pdo;
    ULONG serial;
    BOOLEAN present;
};

// Kept per serial number, so a child and its twin share one record. A record with exists FALSE and
// both counts zero is free; one with a count stays claimed after its child is gone.
struct Counters {
    ULONG serial;
    ULONG surprises;
    ULONG removals;
    BOOLEAN exists;
};

// Bus and child devices use the same layout, and isBus tells dispatch which of the two it has. On
// a child only the child pointer is set, and it points into the bus's own table.
struct Extension {
    BOOLEAN isBus;
    PDEVICE_OBJECT lower;  // bus: the root device below
    PDEVICE_OBJECT pdo;    // bus: its physical device object
    Child* child;          // child: itself
    KMUTEX lock;           // bus: the children
    Child children[kMaxChildren];
    ULONG count;
};

Extension* g_bus = nullptr;
Counters g_counters[64];

Extension* ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

// Looks for a record in use by this serial first, then claims a free one. Claiming writes only the
// serial, so the record still counts as free until the caller sets exists or raises a count.
Counters* countersOf(ULONG serial) {
    for (auto& c : g_counters) {
        if (c.serial == serial && (c.exists || c.surprises || c.removals)) return &c;
    }
    for (auto& c : g_counters) {
        if (!c.exists && !c.surprises && !c.removals) {
            c.serial = serial;
            return &c;
        }
    }
    return &g_counters[0];
}

// Widens a plain text into pool memory and ends it with two zeros, so the block serves both as a
// single string and as the string list that hardware IDs need. "ZVKDBUS\CHILD" has 13 characters
// and so takes 15, or 30 bytes. Returns 0 when the allocation fails; otherwise the block ends up
// with the PnP manager, which frees it.
ULONG_PTR multiString(const char* text) {
    const std::size_t n = std::strlen(text);
    auto* p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, (n + 2) * sizeof(WCHAR), kTag));
    if (!p) return 0;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<WCHAR>(text[i]);
    p[n] = 0;
    p[n + 1] = 0;
    return reinterpret_cast<ULONG_PTR>(p);
}

// ---- children ---------------------------------------------------------------------------------

NTSTATUS childPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    Child* c = e->child;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    // The child's device object is the bottom of its stack, so each case completes the request
    // here and none passes it on.
    switch (st->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            char text[64];
            switch (st->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                case BusQueryHardwareIDs:
                    std::snprintf(text, sizeof text, "ZVKDBUS\\CHILD");
                    break;
                case BusQueryInstanceID:
                    // Serial 7 gives "0007". A twin has the same serial and so the same instance
                    // ID, which is what makes the two collide.
                    std::snprintf(text, sizeof text, "%04lu",
                                  static_cast<unsigned long>(c->serial));
                    break;
                default:
                    // An ID type without an answer must keep the status the request came with.
                    return zvkd::complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            }
            const ULONG_PTR p = multiString(text);
            return p ? zvkd::complete(irp, STATUS_SUCCESS, p)
                     : zvkd::complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = st->Parameters.DeviceCapabilities.Capabilities;
            caps->UINumber = c->serial;
            caps->SurpriseRemovalOK = 1;
            caps->Removable = 1;
            return zvkd::complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            ++countersOf(c->serial)->surprises;
            return zvkd::complete(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE: {
            ++countersOf(c->serial)->removals;
            zvkd::complete(irp, STATUS_SUCCESS);
            // A child that is still present keeps its device object, because the bus goes on
            // reporting it. After an unplug the slot is emptied, under the lock because plug
            // searches for free slots, and the object is deleted.
            if (!c->present) {
                countersOf(c->serial)->exists = FALSE;
                KeWaitForSingleObject(&g_bus->lock, Executive, KernelMode, FALSE, nullptr);
                c->pdo = nullptr;
                KeReleaseMutex(&g_bus->lock, FALSE);
                IoDeleteDevice(device);
            }
            return STATUS_SUCCESS;
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            return zvkd::complete(irp, STATUS_SUCCESS);
        default:
            return zvkd::complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS childOther(PDEVICE_OBJECT, PIRP irp) {
    // No WMI: a system-control request ends here as unsupported.
    return zvkd::complete(irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS childPower(PDEVICE_OBJECT, PIRP irp) {
    // Has to come before the request is completed, while its stack location still belongs to this
    // driver.
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (st->MinorFunction == IRP_MN_SET_POWER || st->MinorFunction == IRP_MN_QUERY_POWER) {
        return zvkd::complete(irp, STATUS_SUCCESS);
    }
    return zvkd::complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

PDRIVER_OBJECT g_driver = nullptr;

// Fills the first free slot with a new child. The serial must be unknown for a plain plug and
// known for a twin: plugging 5 twice gives STATUS_OBJECT_NAME_COLLISION, and a twin of an absent 5
// gives STATUS_NO_SUCH_DEVICE. With all 16 slots taken the result is
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS plug(ULONG serial, bool twin) {
    KeWaitForSingleObject(&g_bus->lock, Executive, KernelMode, FALSE, nullptr);
    bool known = false;
    // A child that was unplugged but not yet removed does not count as known, so its serial can be
    // plugged again at once, into another slot.
    for (ULONG i = 0; i < kMaxChildren; ++i) {
        known |= g_bus->children[i].pdo && g_bus->children[i].present &&
                 g_bus->children[i].serial == serial;
    }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (known != twin) {
        status = twin ? STATUS_NO_SUCH_DEVICE : STATUS_OBJECT_NAME_COLLISION;
    } else {
        for (ULONG i = 0; i < kMaxChildren; ++i) {
            Child& c = g_bus->children[i];
            if (c.pdo) continue;
            PDEVICE_OBJECT pdo = nullptr;
            status = IoCreateDevice(g_driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                    FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
            if (!NT_SUCCESS(status)) break;
            Extension* e = ext(pdo);
            // This leaves isBus FALSE, which is what sends the new device's requests to the child
            // handlers.
            std::memset(e, 0, sizeof *e);
            e->child = &c;
            c.pdo = pdo;
            c.serial = serial;
            c.present = TRUE;
            Counters* counters = countersOf(serial);
            // A plain plug starts the counts afresh. A twin shares the record and must not wipe
            // what the first child has heard.
            if (!twin) *counters = Counters{serial, 0, 0, TRUE};
            counters->exists = TRUE;
            pdo->Flags &= ~DO_DEVICE_INITIALIZING;
            ++g_bus->count;
            break;
        }
    }
    KeReleaseMutex(&g_bus->lock, FALSE);
    // Asked for after the lock is released, since the query that follows takes the same lock in
    // busPnp.
    if (NT_SUCCESS(status)) IoInvalidateDeviceRelations(g_bus->pdo, BusRelations);
    return status;
}

// Only marks the child as absent; its device object lives on until the kernel sends REMOVE_DEVICE.
// The loop does not stop at a match, so a child and its twin go together.
NTSTATUS unplug(ULONG serial) {
    KeWaitForSingleObject(&g_bus->lock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    for (ULONG i = 0; i < kMaxChildren; ++i) {
        Child& c = g_bus->children[i];
        if (c.pdo && c.present && c.serial == serial) {
            c.present = FALSE;
            status = STATUS_SUCCESS;
        }
    }
    KeReleaseMutex(&g_bus->lock, FALSE);
    if (NT_SUCCESS(status)) IoInvalidateDeviceRelations(g_bus->pdo, BusRelations);
    return status;
}

// ---- the bus ---------------------------------------------------------------------------------

NTSTATUS busPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The devices below have to start first. forwardAndWait leaves the request with this
            // driver, so it is completed here and not passed down again.
            const NTSTATUS status = zvkd::forwardAndWait(e->lower, irp);
            return zvkd::complete(irp, status);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            if (st->Parameters.QueryDeviceRelations.Type != BusRelations) break;
            KeWaitForSingleObject(&e->lock, Executive, KernelMode, FALSE, nullptr);
            ULONG present = 0;
            for (const Child& c : e->children) present += c.pdo && c.present;
            // DEVICE_RELATIONS already has room for one pointer: 3 children add 2 more, while 1
            // child or none adds nothing.
            const SIZE_T size =
                sizeof(DEVICE_RELATIONS) + (present ? present - 1 : 0) * sizeof(PDEVICE_OBJECT);
            auto* rel =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kTag));
            if (!rel) {
                KeReleaseMutex(&e->lock, FALSE);
                return zvkd::complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            }
            rel->Count = 0;
            for (const Child& c : e->children) {
                if (!c.pdo || !c.present) continue;
                // The PnP manager drops one reference per listed object when it is done with the
                // list, so each child needs its own here. The list itself is also freed by the PnP
                // manager.
                ObReferenceObject(c.pdo);
                rel->Objects[rel->Count++] = c.pdo;
            }
            KeReleaseMutex(&e->lock, FALSE);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_REMOVE_DEVICE: {
            // Children still there go with the bus.
            for (Child& c : e->children) {
                if (!c.pdo) continue;
                countersOf(c.serial)->exists = FALSE;
                IoDeleteDevice(c.pdo);
                c.pdo = nullptr;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            // The request goes down while the lower device is still attached. The bus device is
            // deleted last because its extension holds e, which is needed until then.
            const NTSTATUS status = IoCallDriver(e->lower, irp);
            UNICODE_STRING dos;
            RtlInitUnicodeString(&dos, u"\\DosDevices\\ZVKDBUS");
            IoDeleteSymbolicLink(&dos);
            IoDetachDevice(e->lower);
            // Lets addDevice accept a bus again.
            g_bus = nullptr;
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            // Success is set before the request goes down, as the drivers below may complete it
            // with the status they find.
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->lower, irp);
}

NTSTATUS busControl(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    auto* buf = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // All control codes here start with a serial, so the length is checked once for all of them.
    if (st->Parameters.DeviceIoControl.InputBufferLength < 4)
        return zvkd::complete(irp, STATUS_INVALID_PARAMETER);
    // Input and output share this buffer, so the serial is read before CHILD_INFO writes its
    // answer over it.
    const ULONG serial = zvkd::readU32(buf);
    switch (st->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_ZVKDBUS_PLUG:
            return zvkd::complete(irp, plug(serial, false));
        case IOCTL_ZVKDBUS_PLUG_TWIN:
            return zvkd::complete(irp, plug(serial, true));
        case IOCTL_ZVKDBUS_UNPLUG:
            return zvkd::complete(irp, unplug(serial));
        case IOCTL_ZVKDBUS_CHILD_INFO: {
            if (st->Parameters.DeviceIoControl.OutputBufferLength < 12)
                return zvkd::complete(irp, STATUS_BUFFER_TOO_SMALL);
            // A serial without a record yields three zeros as long as a free record is left.
            const Counters* c = countersOf(serial);
            zvkd::writeU32(buf, c->surprises);
            zvkd::writeU32(buf + 4, c->removals);
            zvkd::writeU32(buf + 8, c->exists);
            return zvkd::complete(irp, STATUS_SUCCESS, 12);
        }
        default:
            return zvkd::complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Extension* e = ext(device);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    // The children share the driver's dispatch table with the bus, so the device is told apart
    // first. A child cannot be opened: create falls into the default case and fails.
    if (!e->isBus) {
        switch (st->MajorFunction) {
            case IRP_MJ_PNP:
                return childPnp(device, irp);
            case IRP_MJ_POWER:
                return childPower(device, irp);
            case IRP_MJ_SYSTEM_CONTROL:
                return childOther(device, irp);
            default:
                return zvkd::complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }
    switch (st->MajorFunction) {
        case IRP_MJ_PNP:
            return busPnp(device, irp);
        case IRP_MJ_POWER:
            // Called before the stack location is skipped, because it relies on the current
            // location being this driver's.
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(e->lower, irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return zvkd::complete(irp, STATUS_SUCCESS);
        case IRP_MJ_DEVICE_CONTROL:
            return busControl(irp);
        default:
            return zvkd::complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (g_bus) return STATUS_DEVICE_BUSY;  // one toy bus at a time
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\ZvkdBus");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_BUS_EXTENDER, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Extension* e = ext(device);
    std::memset(e, 0, sizeof *e);
    e->isBus = TRUE;
    e->pdo = pdo;
    KeInitializeMutex(&e->lock, 0);
    UNICODE_STRING dos;
    RtlInitUnicodeString(&dos, u"\\DosDevices\\ZVKDBUS");
    // The link is made before the device is attached, so a failure here has only the device to
    // undo.
    status = IoCreateSymbolicLink(&dos, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // From here plug and unplug can reach the child table through g_bus, so it is set once the
    // lock is ready.
    g_bus = e;
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Devices are deleted in their REMOVE_DEVICE, so nothing is left to undo. The routine must still
// exist, since a driver without one cannot be unloaded.
VOID unload(PDRIVER_OBJECT) {}

}  // namespace

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // plug creates devices while handling a control request, where no driver object is passed in,
    // so it is kept here.
    g_driver = driver;
    g_bus = nullptr;
    std::memset(g_counters, 0, sizeof g_counters);
    for (auto& f : driver->MajorFunction) f = dispatch;
    driver->DriverExtension->AddDevice = addDevice;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}
