/*
 * Screens a smart-card request's buffers by a table before it is handled. CheckSmartcardRequest
 * finds the row for the control code, tests the system buffer and both lengths, and answers with
 * that row's failure status; a code without a row gets STATUS_NOT_SUPPORTED.
 */
#include "DriverIrp.h"
#include "zv/smclib/smclib.h"

namespace zvdrv {
namespace {

// Stands for any length but zero. lengthMeets has to test it before the cast, which would turn -1
// into the largest ULONG.
constexpr LONG kNonZero = -1;

struct IOCTL_CHECK_ENTRY {
    ULONG Code;
    BOOLEAN NeedsBuffer;
    LONG MinOut;
    LONG MinIn;
    NTSTATUS Failure;
};

// A minimum of 0 accepts every length. A transmit with an empty output buffer fails, as does a
// set-protocol request with 3 input bytes.
const IOCTL_CHECK_ENTRY kChecks[] = {
    {IOCTL_SMARTCARD_POWER, TRUE, 0, 0, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_GET_ATTRIBUTE, TRUE, 0, 0, STATUS_INVALID_DEVICE_STATE},
    {IOCTL_SMARTCARD_SET_ATTRIBUTE, TRUE, 0, kNonZero, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_CONFISCATE, FALSE, 0, 0, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_TRANSMIT, TRUE, kNonZero, kNonZero, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_EJECT, FALSE, 0, 0, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_SWALLOW, FALSE, 0, 0, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_SET_PROTOCOL, TRUE, 4, 4, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_GET_LAST_ERROR, FALSE, 0, 0, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_GET_PERF_CNTR, FALSE, 0, 0, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_IS_PRESENT, FALSE, 0, 0, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_IS_ABSENT, FALSE, 0, 0, STATUS_NOT_SUPPORTED},
    {IOCTL_SMARTCARD_GET_STATE, TRUE, 4, 0, STATUS_NOT_SUPPORTED},
};

bool lengthMeets(LONG demand, ULONG length) {
    return demand == kNonZero ? length != 0 : length >= static_cast<ULONG>(demand);
}

}  // namespace

NTSTATUS CheckSmartcardRequest(ULONG code, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    for (const IOCTL_CHECK_ENTRY& k : kChecks) {
        if (k.Code != code) continue;
        const ULONG in = st->Parameters.DeviceIoControl.InputBufferLength;
        const ULONG out = st->Parameters.DeviceIoControl.OutputBufferLength;
        // A missing buffer and a short length give the same status, so callers can't tell them
        // apart.
        if (k.NeedsBuffer && !irp->AssociatedIrp.SystemBuffer) return k.Failure;
        if (!lengthMeets(k.MinOut, out) || !lengthMeets(k.MinIn, in)) return k.Failure;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

}  // namespace zvdrv
