/*
 * Holds the library-side steps that readers share: start-up, unit numbers, the card state and the
 * single held tracking request. State and request are guarded by the library's OsData spin lock,
 * so InitializeSmartcardLibrary must succeed before they are used. HoldCardTracking arms the
 * request's cancel routine, and CompleteCardTracking takes the request out and finishes it,
 * whether the card changed or the request was cancelled.
 */
#include "SmartcardShared.h"

namespace zvdrv {
namespace {

// The I/O manager calls this with the cancel spin lock held. It must be released first, because
// CompleteCardTracking acquires it again and would deadlock.
VOID trackingCancel(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteCardTracking(static_cast<PSMARTCARD_EXTENSION>(device->DeviceExtension));
}

}  // namespace

// Tries 0, 1, 2 and so on against the driver's other devices; with 0 and 2 taken it returns 1.
// Devices without a reader record don't count.
ULONG LowestFreeUnit(PDEVICE_OBJECT self) {
    if (!self || !self->DriverObject) return 0;
    for (ULONG unit = 0;; ++unit) {
        bool used = false;
        for (PDEVICE_OBJECT d = self->DriverObject->DeviceObject; d && !used; d = d->NextDevice) {
            if (d == self || !d->DeviceExtension) continue;
            const auto* other = static_cast<PSMARTCARD_EXTENSION>(d->DeviceExtension);
            used = other->ReaderExtension && other->VendorAttr.UnitNo == unit;
        }
        if (!used) return unit;
    }
}

NTSTATUS InitializeSmartcardLibrary(PDEVICE_OBJECT device, PSMARTCARD_EXTENSION e, ULONG bufferSize,
                                    NTSTATUS logNoMemory, NTSTATUS logFailed) {
    e->Version = SMCLIB_VERSION;
    e->SmartcardRequest.BufferSize = bufferSize;
    e->SmartcardReply.BufferSize = bufferSize;
    const NTSTATUS status = SmartcardInitialize(e);
    if (!NT_SUCCESS(status)) {
        SmartcardLogError(device, e->OsData ? logFailed : logNoMemory, nullptr, 0);
        return status;
    }
    e->OsData->DeviceObject = device;
    return STATUS_SUCCESS;
}

void SetCardState(PSMARTCARD_EXTENSION e, ULONG state) {
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    e->ReaderCapabilities.CurrentState = state;
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
}

ULONG CardState(PSMARTCARD_EXTENSION e) {
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    const ULONG state = e->ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    return state;
}

void CompleteCardTracking(PSMARTCARD_EXTENSION e) {
    KIRQL cancelIrql, irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    // The cancel lock is taken before the library's lock, here and in HoldCardTracking; both must
    // keep that order.
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    PIRP irp = e->OsData->NotificationIrp;
    // Taking the pointer out under the locks lets just one caller complete the request; a second
    // one finds null and returns.
    e->OsData->NotificationIrp = nullptr;
    if (irp) IoSetCancelRoutine(irp, nullptr);
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    if (!irp) return;
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS HoldCardTracking(PSMARTCARD_EXTENSION e) {
    KIRQL cancelIrql, irql;
    bool cancelled = false;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    PIRP irp = e->OsData->NotificationIrp;
    if (irp) {
        // If Cancel is already set, whoever gets the routine back out owns the completion. A null
        // result means that trackingCancel has been taken up and will complete the request itself.
        IoSetCancelRoutine(irp, trackingCancel);
        // Cancelled before the routine was in place: nobody else completes it.
        cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr);
    }
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    if (cancelled) CompleteCardTracking(e);
    return STATUS_PENDING;
}

}  // namespace zvdrv
