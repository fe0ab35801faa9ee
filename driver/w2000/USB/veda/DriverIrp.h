// Request helpers the driver shells share: completing a request, and passing one down to wait
// for the lower drivers while it stays ours.
#pragma once

#include "zv/kernel/wdm.h"

namespace zvdrv {

// The reader-direct code: a CT-BCS command for the reader itself.
inline constexpr ULONG IOCTL_SMARTCARD_ZORVA_SPECIFIC = 0x003100DC;

// The smart-card reader interface class, {50DD5230-BA8A-11D1-BF5D-0000F805F530}.
inline constexpr GUID kSmartcardReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

inline NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down (power requests through PoCallDriver), waits when it is pending and
// returns the lower drivers' completion status.
inline NTSTATUS CallLowerDriverSync(PDEVICE_OBJECT lower, PIRP irp, bool power = false) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    const NTSTATUS s = power ? PoCallDriver(lower, irp) : IoCallDriver(lower, irp);
    if (s == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// The check of a standard smart-card request before the library serves it: its failure status,
// STATUS_SUCCESS when it passes, STATUS_NOT_SUPPORTED for a code the table lacks.
NTSTATUS CheckSmartcardRequest(ULONG code, PIRP irp);

}  // namespace zvdrv
