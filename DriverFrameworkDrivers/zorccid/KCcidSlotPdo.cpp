/*
 * Answers plug-and-play and power requests for one card-slot child of a USB reader. Pnp and Power
 * first fetch the parent through LiveParent: with one, identifiers are built here, bus questions
 * go to the parent's stack and device power goes to the parent; without one, little more than the
 * removal is left to answer. The REMOVE request and the parent's own end may come in either order.
 * Destroy clears m_parent and REMOVE sets m_removed, both under m_lock, and whichever finds the
 * other already done deletes the object.
 */
#include "KCcidSlotPdo.h"

#include <cstdio>

#include "KCcidUsbDevice.h"

namespace zorccid {
namespace {

NTSTATUS keep(PIRP irp) {
    // The status is read before completion, because the request may be freed as soon as it is
    // completed. Leaving it unchanged is the rule for plug-and-play requests a driver does not
    // handle.
    const NTSTATUS s = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

}  // namespace

KCcidUsbDevice* KCcidSlotPdo::LiveParent() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    KCcidUsbDevice* p = m_parent;
    KeReleaseSpinLock(&m_lock, irql);
    return p;
}

void KCcidSlotPdo::Destroy() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // One lock hold covers clearing the parent and reading m_removed. REMOVE does the mirror
    // image, so one of the two sees the other's mark and the object is not deleted twice.
    m_parent = nullptr;
    const bool removed = m_removed;
    KeReleaseSpinLock(&m_lock, irql);
    // Comes after the unlock, since the lock is part of the object being deleted.
    if (removed) DeleteSelf();
}

NTSTATUS KCcidSlotPdo::Initialize() {
    // With this flag, power requests arrive at PASSIVE_LEVEL.
    DeviceObject()->Flags |= DO_POWER_PAGABLE;
    DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

std::string KCcidSlotPdo::DeviceId() const {
    char b[96];
    // With prefix P, vendor 0x1234, product 0xAB and slot 0 this gives P_1234_00AB\CARDSLOT0.
    std::snprintf(b, sizeof b, "%s_%4.4X_%4.4X\\CARDSLOT%1.1d", m_parent->IdPrefix(),
                  m_parent->IdVendor(), m_parent->IdProduct(), m_slot);
    return b;
}

std::string KCcidSlotPdo::InstanceId() const {
    char b[32];
    // The unit number is cut to 16 bits to keep four digits: unit 0x12345 in slot 1 gives
    // 2345&0001.
    std::snprintf(b, sizeof b, "%4.4X&%4.4X", static_cast<unsigned>(m_parent->UnitNo() & 0xFFFF),
                  m_slot);
    return b;
}

// In a new request, to the top of the USB device's stack; its answer is ours.
NTSTATUS KCcidSlotPdo::Forward(PIRP irp) {
    KCcidUsbDevice* parent = LiveParent();
    if (!parent) return KCompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
    return KForwardToParentStack(DeviceObject(), parent->Pdo(), irp, m_slot);
}

NTSTATUS KCcidSlotPdo::Pnp(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    KCcidUsbDevice* parent = LiveParent();
    if (!parent) {
        // The reader went while this device's stack was still open: only its end is left.
        switch (st->MinorFunction) {
            case IRP_MN_REMOVE_DEVICE:
                KCompleteRequest(irp, STATUS_SUCCESS);
                // The request is completed first, and a constant is returned because neither the
                // request nor this object may be touched afterwards.
                DeleteSelf();
                return STATUS_SUCCESS;
            case IRP_MN_SURPRISE_REMOVAL:
                return KCompleteRequest(irp, STATUS_SUCCESS);
            case IRP_MN_QUERY_PNP_DEVICE_STATE:
                return KCompleteRequest(irp, STATUS_SUCCESS,
                                        irp->IoStatus.Information | PNP_DEVICE_REMOVED);
            default:
                return keep(irp);
        }
    }
    switch (st->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            std::string text;
            switch (st->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                // The hardware ID list has the device ID as its one entry, so the same text serves
                // both.
                case BusQueryHardwareIDs:
                    text = DeviceId();
                    break;
                case BusQueryInstanceID:
                    text = InstanceId();
                    break;
                case BusQueryCompatibleIDs:
                    return KCompleteRequest(irp, STATUS_NOT_SUPPORTED);
                default:
                    return keep(irp);
            }
            const ULONG_PTR p = KAllocateIdString(text);
            // On success the string travels in IoStatus.Information and the plug-and-play manager
            // frees it.
            return p ? KCompleteRequest(irp, STATUS_SUCCESS, p)
                     : KCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            // Of the relations, a child device answers for the target device; the other types keep
            // their status.
            if (st->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return keep(irp);
            return KAnswerTargetRelation(DeviceObject(), irp);
        case IRP_MN_QUERY_CAPABILITIES:
        case IRP_MN_READ_CONFIG:
        case IRP_MN_WRITE_CONFIG:
        case IRP_MN_QUERY_BUS_INFORMATION:
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        case IRP_MN_QUERY_INTERFACE:
            return Forward(irp);
        // Information is passed through unchanged, so a list that a driver above put there is not
        // lost.
        case IRP_MN_QUERY_RESOURCES:
        case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
        case IRP_MN_SURPRISE_REMOVAL:
            return KCompleteRequest(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            if (!parent->HasChild(this)) {
                return KCompleteRequest(irp, STATUS_SUCCESS,
                                        irp->IoStatus.Information | PNP_DEVICE_REMOVED);
            }
            return keep(irp);
        case IRP_MN_REMOVE_DEVICE: {
            // The device object stays while the USB device has it; it goes with the parent.
            KIRQL irql;
            KeAcquireSpinLock(&m_lock, &irql);
            m_removed = true;
            // Worked out under the lock and kept in a local: when it is false, Destroy may delete
            // this object right after the unlock, and the lines below then touch no member.
            const bool gone = !m_parent || !m_parent->HasChild(this);
            KeReleaseSpinLock(&m_lock, irql);
            KCompleteRequest(irp, STATUS_SUCCESS);
            if (gone) DeleteSelf();
            return STATUS_SUCCESS;
        }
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

NTSTATUS KCcidSlotPdo::Power(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    KCcidUsbDevice* parent = LiveParent();
    if (!parent) {
        // Has to come before the request is completed. This method calls it just on the paths it
        // completes itself; requests handed to the parent go there without it.
        PoStartNextPowerIrp(irp);
        return KCompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
    }
    switch (st->MinorFunction) {
        case IRP_MN_SET_POWER:
        case IRP_MN_QUERY_POWER:
            // Device power concerns the reader's hardware and goes to the parent; a system power
            // request is merely acknowledged.
            if (st->Parameters.Power.Type == DevicePowerState)
                return parent->ChildPowerRequest(m_slot, irp);
            PoStartNextPowerIrp(irp);
            return KCompleteRequest(irp, STATUS_SUCCESS);
        case IRP_MN_WAIT_WAKE:
            return parent->ChildWaitWake(m_slot, irp);
        case IRP_MN_POWER_SEQUENCE:
            PoStartNextPowerIrp(irp);
            return KCompleteRequest(irp, STATUS_NOT_IMPLEMENTED);
        default:
            PoStartNextPowerIrp(irp);
            return keep(irp);
    }
}

}  // namespace zorccid
