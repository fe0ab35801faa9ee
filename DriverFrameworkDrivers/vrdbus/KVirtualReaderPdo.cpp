/*
 * Answers the plug-and-play and power requests sent to a virtual reader's child device; any other
 * major function is refused before the base class dispatches it. Identity and the target relation
 * are answered here, from the index and one fixed device id. Capability, config, bus-information
 * and interface queries go on to the enumerator's parent stack. Removal, device power and
 * wait-wake are handed to the enumerator together with the child. A minor function without a case
 * ends with the status it came with.
 */
#include "KVirtualReaderPdo.h"

#include <cstdio>

#include "KVirtualReaderBus.h"

namespace vrdbus {
namespace {

constexpr const char* kReaderId = "ZORVIRT\\READER";

NTSTATUS keep(PIRP irp) {
    // Read before completion, since the IRP may be freed as soon as IoCompleteRequest has run.
    const NTSTATUS s = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

}  // namespace

NTSTATUS KVirtualReaderPdo::Initialize() {
    DeviceObject()->Flags |= DO_POWER_PAGABLE;
    DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

std::string KVirtualReaderPdo::InstanceId() const {
    char b[32];
    // Pads to two digits: index 0 gives Reader00, 12 gives Reader12 and 100 gives Reader100. The
    // longest int still fits the 32 bytes.
    std::snprintf(b, sizeof b, "Reader%2.2d", static_cast<int>(m_index));
    return b;
}

NTSTATUS KVirtualReaderPdo::DispatchRequest(PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) return KDevice::DispatchRequest(irp);
    return KCompleteRequest(irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS KVirtualReaderPdo::Pnp(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            std::string text;
            switch (st->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                case BusQueryHardwareIDs:
                    text = kReaderId;
                    break;
                case BusQueryInstanceID:
                    text = InstanceId();
                    break;
                case BusQueryCompatibleIDs:
                    return KCompleteRequest(irp, STATUS_NOT_SUPPORTED);
                default:
                    return keep(irp);
            }
            // Zero means the allocation failed. Otherwise the string travels in Information, and
            // the plug-and-play manager frees it.
            const ULONG_PTR p = KAllocateIdString(text);
            return p ? KCompleteRequest(irp, STATUS_SUCCESS, p)
                     : KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (st->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return keep(irp);
            return KAnswerTargetRelation(DeviceObject(), irp);
        case IRP_MN_QUERY_CAPABILITIES:
        case IRP_MN_READ_CONFIG:
        case IRP_MN_WRITE_CONFIG:
        case IRP_MN_QUERY_BUS_INFORMATION:
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        case IRP_MN_QUERY_INTERFACE:
            return KForwardToParentStack(DeviceObject(), m_bus->Pdo(), irp, m_index);
        case IRP_MN_QUERY_RESOURCES:
        case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
        case IRP_MN_SURPRISE_REMOVAL:
            // Information is passed through, so a requirements list already placed there by the
            // caller or a driver above is not lost.
            return KCompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            if (!m_bus->HasChild(this) || m_bus->IsMarkedRemoved(this)) {
                // The removed bit is added to the state bits already present, which keeps what
                // other drivers in the stack reported.
                return KCompleteRequest(irp, STATUS_SUCCESS,
                                        irp->IoStatus.Information | PNP_DEVICE_REMOVED);
            }
            return keep(irp);
        case IRP_MN_REMOVE_DEVICE:
            return m_bus->ChildRemoveDevice(this, irp);
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return KCompleteRequest(irp, STATUS_SUCCESS);
        default:
            return keep(irp);
    }
}

NTSTATUS KVirtualReaderPdo::Power(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MinorFunction) {
        case IRP_MN_SET_POWER:
        case IRP_MN_QUERY_POWER:
            if (st->Parameters.Power.Type == DevicePowerState)
                return m_bus->ChildPowerRequest(this, irp);
            // System power needs no work here. The next power request is released before this one
            // completes, or later ones could stay queued.
            PoStartNextPowerIrp(irp);
            return KCompleteRequest(irp, STATUS_SUCCESS);
        case IRP_MN_WAIT_WAKE:
            return m_bus->ChildWaitWake(this, irp);
        case IRP_MN_POWER_SEQUENCE:
            PoStartNextPowerIrp(irp);
            return KCompleteRequest(irp, STATUS_NOT_IMPLEMENTED);
        default:
            PoStartNextPowerIrp(irp);
            return keep(irp);
    }
}

}  // namespace vrdbus
