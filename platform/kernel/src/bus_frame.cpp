/*
 * Answers plug and play IRPs for a bus device that sits above a lower driver. dispatchBusPnp
 * chooses the path: a start goes down, is waited for and is then completed here, while other
 * requests pass down with this driver's answer already in the IRP. An IRP leaves either through
 * completeWith or through a last IoCallDriver, and is not touched afterwards.
 */
#include "zv/kernel/bus_frame.h"

namespace zv::kernel {
namespace {

// STATUS_MORE_PROCESSING_REQUIRED halts completion at this level, so the IRP still belongs to
// forwardAndWait once the event is set.
NTSTATUS signalled(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS completeWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS forwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, signalled, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

bool answerBusRelations(PIRP irp, const std::vector<PDEVICE_OBJECT>& children, ULONG tag) {
    // DEVICE_RELATIONS already holds one object slot: three children add two pointers, and an
    // empty list must not reach size() - 1, which would wrap.
    const SIZE_T size =
        sizeof(DEVICE_RELATIONS) + (children.empty() ? 0 : children.size() - 1) * sizeof(PVOID);
    auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, tag));
    if (!rel) return false;
    rel->Count = 0;
    for (PDEVICE_OBJECT pdo : children) {
        // The receiver of the list drops these references.
        ObReferenceObject(pdo);
        rel->Objects[rel->Count++] = pdo;
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return true;
}

NTSTATUS dispatchBusPnp(PIRP irp, const BusFdo& bus) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return completeWith(irp, forwardAndWait(bus.lower, irp));
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (st->Parameters.QueryDeviceRelations.Type != BusRelations) break;
            if (!answerBusRelations(irp, bus.presentChildren(), bus.tag))
                return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
            break;
        case IRP_MN_REMOVE_DEVICE: {
            bus.removeChildren();
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            // The status is kept because the IRP may be gone after the call; bus.lower is still
            // needed for the detach, so release comes last.
            const NTSTATUS status = IoCallDriver(bus.lower, irp);
            IoDetachDevice(bus.lower);
            bus.release();
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus.lower, irp);
}

}  // namespace zv::kernel
