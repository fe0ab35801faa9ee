// The library's frame: initialisation and exit, SmartcardDeviceControl with the standard
// smart-card IOCTLs and the attributes, the event log, the remove locks and the reader links.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "smclib_internal.h"

using namespace zv::smclib;

namespace {

// One level for the whole library, not one per reader; atomic because it is set and read without a
// lock.
std::atomic<ULONG> g_debugLevel{0};

// Zeroed and non-paged: the spin lock and mutex placed in this memory are used where a page fault
// is not allowed. Returns null when the pool is exhausted.
PVOID allocate(SIZE_T bytes) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, kTag);
    if (p) std::memset(p, 0, bytes);
    return p;
}

// The request's buffers by the code's transfer method.
struct Buffers {
    PUCHAR in = nullptr;
    ULONG inLength = 0;
    PUCHAR out = nullptr;
    ULONG outLength = 0;
};

// For buffered codes, input and output are the same memory, so a handler must read its input
// before it writes the reply. For direct codes, the output is the mapped MDL, and the mapping can
// fail and give null.
Buffers buffersOf(PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = st->Parameters.DeviceIoControl.IoControlCode;
    Buffers b;
    b.inLength = st->Parameters.DeviceIoControl.InputBufferLength;
    b.outLength = st->Parameters.DeviceIoControl.OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            b.in = b.out = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            b.in = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
            b.out = irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
                                          irp->MdlAddress, NormalPagePriority))
                                    : nullptr;
            break;
        default:
            b.in = static_cast<PUCHAR>(st->Parameters.DeviceIoControl.Type3InputBuffer);
            b.out = static_cast<PUCHAR>(irp->UserBuffer);
            break;
    }
    // A missing buffer gets length 0, so the length checks in the handlers also cover null
    // pointers.
    if (!b.in) b.inLength = 0;
    if (!b.out) b.outLength = 0;
    return b;
}

// A snapshot: the driver can change the state as soon as the lock is released, for instance when
// the card is pulled.
ULONG currentState(PSMARTCARD_EXTENSION e) {
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    const ULONG s = e->ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    return s;
}

// A driver leaves the entries of functions it does not offer null, which turns into
// STATUS_NOT_SUPPORTED here.
NTSTATUS callback(PSMARTCARD_EXTENSION e, ULONG index) {
    PREADER_FUNCTION f = e->ReaderFunction[index];
    return f ? f(e) : STATUS_NOT_SUPPORTED;
}

// An attribute's value: a u32, or bytes.
NTSTATUS answer(PSMARTCARD_EXTENSION e, const UCHAR* bytes, ULONG length) {
    // Nothing is written when the value does not fit, so the caller gets no truncated value. A
    // length of 0 succeeds with an empty answer.
    if (e->IoRequest.ReplyBufferLength < length) return STATUS_BUFFER_TOO_SMALL;
    if (length) std::memmove(e->IoRequest.ReplyBuffer, bytes, length);
    *e->IoRequest.Information = length;
    return STATUS_SUCCESS;
}

NTSTATUS answer32(PSMARTCARD_EXTENSION e, ULONG v) {
    UCHAR b[4];
    putLe32(b, v);
    return answer(e, b, 4);
}

// The rate factors in use: those the protocol selection asks for.
ULONG currentF(const SCARD_CARD_CAPABILITIES& c) {
    const ULONG f = ClockRateConversion[c.PtsData.Fl & 0x0F].F;
    return f ? f : 372;
}
ULONG currentD(const SCARD_CARD_CAPABILITIES& c) {
    const BIT_RATE_ADJUSTMENT& d = BitRateAdjustment[c.PtsData.Dl & 0x0F];
    return d.DDivisor ? d.DNumerator / d.DDivisor : 1;
}

// Two switches with a state check between them. The first answers what is known without a powered
// card; the second answers values taken from the answer to reset or the T=1 state. An id unknown
// to both gives STATUS_NOT_SUPPORTED only with a powered card, otherwise the state error comes
// first.
NTSTATUS getAttribute(PSMARTCARD_EXTENSION e) {
    if (e->IoRequest.RequestBufferLength < 4) return STATUS_INVALID_PARAMETER;
    const ULONG id = le32(e->IoRequest.RequestBuffer);
    const auto& v = e->VendorAttr;
    const auto& r = e->ReaderCapabilities;
    const auto& c = e->CardCapabilities;
    // Length is the driver's own figure, so it is capped before it is used to copy.
    auto text = [&](const UCHAR* buffer, USHORT length) {
        return answer(e, buffer, std::min<ULONG>(length, MAXIMUM_ATTR_STRING_LENGTH));
    };
    // Read once, so presence, interface status and the later power check judge the same state even
    // if the card moves meanwhile.
    const ULONG state = currentState(e);
    switch (id) {
        case SCARD_ATTR_VENDOR_NAME:
            return text(v.VendorName.Buffer, v.VendorName.Length);
        case SCARD_ATTR_VENDOR_IFD_TYPE:
            return text(v.IfdType.Buffer, v.IfdType.Length);
        case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
            return text(v.IfdSerialNo.Buffer, v.IfdSerialNo.Length);
        case SCARD_ATTR_VENDOR_IFD_VERSION:
            // Major version in the top byte, minor in the next, build in the low 16 bits: 1.2
            // build 3 gives 0x01020003.
            return answer32(e, static_cast<ULONG>(v.IfdVersion.VersionMajor) << 24 |
                                   static_cast<ULONG>(v.IfdVersion.VersionMinor) << 16 |
                                   v.IfdVersion.BuildNumber);
        case SCARD_ATTR_DEVICE_UNIT:
            return answer32(e, v.UnitNo);
        case SCARD_ATTR_CHANNEL_ID:
            // Reader type in the high half, channel in the low half; the mask keeps a large
            // channel number from spilling into the type.
            return answer32(e, r.ReaderType << 16 | (r.Channel & 0xFFFF));
        case SCARD_ATTR_PROTOCOL_TYPES:
            return answer32(e, r.SupportedProtocols);
        case SCARD_ATTR_DEFAULT_CLK:
            return answer32(e, r.CLKFrequency.Default);
        case SCARD_ATTR_MAX_CLK:
            return answer32(e, r.CLKFrequency.Max);
        case SCARD_ATTR_DEFAULT_DATA_RATE:
            return answer32(e, r.DataRate.Default);
        case SCARD_ATTR_MAX_DATA_RATE:
            return answer32(e, r.DataRate.Max);
        case SCARD_ATTR_MAX_IFSD:
            return answer32(e, r.MaxIFSD);
        case SCARD_ATTR_POWER_MGMT_SUPPORT:
            return answer32(e, r.PowerMgmtSupport);
        case SCARD_ATTR_CHARACTERISTICS:
            return answer32(e, r.MechProperties);
        case SCARD_ATTR_ICC_PRESENCE:
            // 0 no card, 1 present, 2 present and swallowed (PC/SC's numbering).
            return answer32(e, state <= SCARD_ABSENT ? 0 : state == SCARD_PRESENT ? 1 : 2);
        case SCARD_ATTR_ICC_INTERFACE_STATUS: {
            const UCHAR active = state >= SCARD_POWERED ? 1 : 0;
            return answer(e, &active, 1);
        }
        default:
            break;
    }
    // The card's values exist while it is powered.
    if (state < SCARD_NEGOTIABLE)
        return state <= SCARD_ABSENT ? STATUS_NO_MEDIA : STATUS_INVALID_DEVICE_STATE;
    switch (id) {
        case SCARD_ATTR_ATR_STRING:
            return answer(e, c.ATR.Buffer, std::min<ULONG>(c.ATR.Length, sizeof c.ATR.Buffer));
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
            return answer32(e, c.Protocol.Selected);
        case SCARD_ATTR_CURRENT_CLK:
            return answer32(e, c.PtsData.CLKFrequency);
        case SCARD_ATTR_CURRENT_F:
            return answer32(e, currentF(c));
        case SCARD_ATTR_CURRENT_D:
            return answer32(e, currentD(c));
        case SCARD_ATTR_CURRENT_N:
            return answer32(e, c.N);
        case SCARD_ATTR_CURRENT_W:
            return answer32(e, c.T0.WI);
        case SCARD_ATTR_CURRENT_IFSC:
            return answer32(e, e->T1.IFSC);
        case SCARD_ATTR_CURRENT_IFSD:
            return answer32(e, e->T1.IFSD);
        case SCARD_ATTR_CURRENT_BWT:
            return answer32(e, c.T1.BWT);
        case SCARD_ATTR_CURRENT_CWT:
            return answer32(e, c.T1.CWT);
        case SCARD_ATTR_CURRENT_EBC_ENCODING:
            return answer32(e, c.T1.EDC & 1);
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS setAttribute(PSMARTCARD_EXTENSION e) {
    if (e->IoRequest.RequestBufferLength < 4) return STATUS_INVALID_PARAMETER;
    const ULONG id = le32(e->IoRequest.RequestBuffer);
    if (id != SCARD_ATTR_SUPRESS_T1_IFS_REQUEST) return STATUS_NOT_SUPPORTED;
    // The value is optional: the attribute alone asks for the suppression.
    bool on = true;
    if (e->IoRequest.RequestBufferLength >= 8) on = le32(e->IoRequest.RequestBuffer + 4) != 0;
    // Kept in the private data, outside the fields clearCard resets directly. A request of only 4
    // bytes turns it on; a value of 0 turns it off again.
    privateOf(e)->suppressIfs = on;
    return STATUS_SUCCESS;
}

// Resets what the card's previous answer to reset left, before a new one comes.
void clearCard(PSMARTCARD_EXTENSION e) {
    auto& c = e->CardCapabilities;
    c.ATR.Length = 0;
    c.HistoricalChars.Length = 0;
    c.InversConvention = FALSE;
    c.Protocol.Supported = 0;
    c.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    resetT1(e);
}

NTSTATUS power(PSMARTCARD_EXTENSION e) {
    // Needed before the code is looked at: SmartcardDeviceControl sets the minor code to 0 for
    // shorter input, and 0 is SCARD_POWER_DOWN, so an empty request would power the card down.
    if (e->IoRequest.RequestBufferLength < 4) return STATUS_INVALID_PARAMETER;
    const ULONG minor = e->MinorIoControlCode;
    if (minor != SCARD_POWER_DOWN && minor != SCARD_COLD_RESET && minor != SCARD_WARM_RESET)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!e->ReaderFunction[RDF_CARD_POWER]) return STATUS_NOT_SUPPORTED;
    // Runs after the checks, so a refused request keeps the current card's data. A power-down
    // skips it; getAttribute withholds the card's values once the driver has lowered the state
    // below SCARD_NEGOTIABLE.
    if (minor != SCARD_POWER_DOWN) clearCard(e);
    return callback(e, RDF_CARD_POWER);
}

NTSTATUS setProtocol(PSMARTCARD_EXTENSION e) {
    if (e->IoRequest.RequestBufferLength < 4) return STATUS_INVALID_PARAMETER;
    // Checked before the callback, so a caller without room for a 4-byte answer is refused before
    // the driver talks to the card.
    if (e->IoRequest.ReplyBufferLength < 4) return STATUS_BUFFER_TOO_SMALL;
    if (!e->ReaderFunction[RDF_SET_PROTOCOL]) return STATUS_NOT_SUPPORTED;
    const ULONG state = currentState(e);
    if (state <= SCARD_ABSENT) return STATUS_NO_MEDIA;
    // A card already in SCARD_SPECIFIC passes too; how to treat a repeated selection is left to
    // the driver's callback.
    if (state < SCARD_NEGOTIABLE) return STATUS_INVALID_DEVICE_STATE;
    return callback(e, RDF_SET_PROTOCOL);
}

NTSTATUS transmit(PSMARTCARD_EXTENSION e) {
    if (e->IoRequest.RequestBufferLength < kScardIoRequestLength) return STATUS_INVALID_PARAMETER;
    if (e->IoRequest.ReplyBufferLength < kScardIoRequestLength) return STATUS_BUFFER_TOO_SMALL;
    if (!e->ReaderFunction[RDF_TRANSMIT]) return STATUS_NOT_SUPPORTED;
    const ULONG state = currentState(e);
    if (state <= SCARD_ABSENT) return STATUS_NO_MEDIA;
    // Stricter than setProtocol: a card still in SCARD_NEGOTIABLE has no agreed protocol to carry
    // a command.
    if (state != SCARD_SPECIFIC) return STATUS_INVALID_DEVICE_STATE;
    // The caller's protocol must be the one selected.
    if (le32(e->IoRequest.RequestBuffer) != e->CardCapabilities.Protocol.Selected)
        return STATUS_INVALID_DEVICE_STATE;
    // The request functions append behind BufferLength, so leftovers from the previous exchange
    // would be sent in front of the new command. Setting the T=1 phase to Idle likewise drops an
    // exchange that was broken off.
    e->SmartcardRequest.BufferLength = 0;
    e->SmartcardReply.BufferLength = 0;
    privateOf(e)->t1.phase = T1Engine::Phase::Idle;
    return callback(e, RDF_TRANSMIT);
}

NTSTATUS state(PSMARTCARD_EXTENSION e) { return answer32(e, currentState(e)); }

// IS_PRESENT and IS_ABSENT: at once when the card is where the caller asks, else the request
// waits as the one notification request, held by the driver's tracking callback.
NTSTATUS tracking(PSMARTCARD_EXTENSION e, PIRP irp, ULONG code) {
    // Checked before the request is stored or marked pending; from then on it could no longer be
    // returned as an ordinary failure.
    if (!e->ReaderFunction[RDF_CARD_TRACKING]) return STATUS_NOT_SUPPORTED;
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    // An unknown state counts as absent. The test and the storing of the request happen under one
    // hold of the lock, so a card change cannot slip in between and leave the request waiting for
    // an event that has passed.
    const bool present = e->ReaderCapabilities.CurrentState > SCARD_ABSENT;
    if ((code == IOCTL_SMARTCARD_IS_PRESENT) == present) {
        KeReleaseSpinLock(&e->OsData->SpinLock, irql);
        return STATUS_SUCCESS;
    }
    // There is one slot, so a second waiter is turned away, even if it asks for the opposite
    // event.
    if (e->OsData->NotificationIrp) {
        KeReleaseSpinLock(&e->OsData->SpinLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    e->OsData->NotificationIrp = irp;
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    // Marked before the callback: the driver may complete it on another thread at once.
    IoMarkIrpPending(irp);
    const NTSTATUS s = callback(e, RDF_CARD_TRACKING);
    if (s != STATUS_PENDING) {
        KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
        // Whoever takes the request out of the slot under the lock completes it. If the callback
        // returns an error but the slot no longer holds this request, someone else has taken it,
        // and completing it here would complete it twice.
        const bool mine = e->OsData->NotificationIrp == irp;
        if (mine) e->OsData->NotificationIrp = nullptr;
        KeReleaseSpinLock(&e->OsData->SpinLock, irql);
        if (mine) {
            irp->IoStatus.Status = s;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
    // Returned even when the request was just completed above: it is marked pending, and this
    // value keeps SmartcardDeviceControl from completing it again.
    return STATUS_PENDING;
}

NTSTATUS dispatch(PSMARTCARD_EXTENSION e, ULONG code) {
    switch (code) {
        case IOCTL_SMARTCARD_POWER:
            return power(e);
        case IOCTL_SMARTCARD_SET_PROTOCOL:
            return setProtocol(e);
        case IOCTL_SMARTCARD_TRANSMIT:
            return transmit(e);
        case IOCTL_SMARTCARD_GET_STATE:
            return state(e);
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
            return getAttribute(e);
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
            return setAttribute(e);
        case IOCTL_SMARTCARD_GET_LAST_ERROR:
            return answer32(e, e->LastError);
        case IOCTL_SMARTCARD_EJECT:
            return callback(e, RDF_CARD_EJECT);
        case IOCTL_SMARTCARD_SWALLOW:
            return callback(e, RDF_READER_SWALLOW);
        case IOCTL_SMARTCARD_CONFISCATE:
            return callback(e, RDF_CARD_CONFISCATE);
        default:
            // A code outside the standard set goes to the driver's vendor function; without one it
            // is an invalid request rather than an unsupported function.
            return e->ReaderFunction[RDF_IOCTL_VENDOR] ? callback(e, RDF_IOCTL_VENDOR)
                                                       : STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Information is forced to 0 on failure, so no byte count goes back with an error. The request
// must not be touched after this call.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// Indexed by the four-bit Fl, as the table below is by Dl. Rows with F = 0, or with a zero divisor
// below, are the ones validRate refuses. SmartcardInitialize hands both tables to the driver
// through the card capabilities.
CLOCK_RATE_CONVERSION ClockRateConversion[16] = {
    {372, 4000},   {372, 5000},   {558, 6000}, {744, 8000}, {1116, 12000}, {1488, 16000},
    {1860, 20000}, {0, 0},        {0, 0},      {512, 5000}, {768, 7500},   {1024, 10000},
    {1536, 15000}, {2048, 20000}, {0, 0},      {0, 0}};
BIT_RATE_ADJUSTMENT BitRateAdjustment[16] = {{0, 0},  {1, 1},  {2, 1},  {4, 1},  {8, 1}, {16, 1},
                                             {32, 1}, {64, 1}, {12, 1}, {20, 1}, {0, 0}, {0, 0},
                                             {0, 0},  {0, 0},  {0, 0},  {0, 0}};

namespace zv::smclib {

// Splits the caller's buffer into the SCARD_IO_REQUEST header and the command behind it. The
// header states its own length and may be longer than the structure: 13 bytes with a stated length
// of 8 leave a 5-byte command. A header filling the whole buffer gives an empty command and still
// succeeds. The pointer returned points into the request buffer, nothing is copied.
bool requestCommand(PSMARTCARD_EXTENSION e, const UCHAR** command, ULONG* length, ULONG* protocol) {
    const ULONG n = e->IoRequest.RequestBufferLength;
    const PUCHAR b = e->IoRequest.RequestBuffer;
    if (!b || n < kScardIoRequestLength) return false;
    const ULONG header = le32(b + 4);
    if (header < kScardIoRequestLength || header > n) return false;
    *protocol = le32(b);
    *command = b + header;
    *length = n - header;
    return true;
}

NTSTATUS writeResponse(PSMARTCARD_EXTENSION e, ULONG protocol, const UCHAR* data, ULONG length) {
    const ULONG room = e->IoRequest.ReplyBufferLength;
    // The header size is subtracted after it is known to fit, so the unsigned difference cannot
    // wrap.
    if (!e->IoRequest.ReplyBuffer || room < kScardIoRequestLength ||
        room - kScardIoRequestLength < length)
        return STATUS_BUFFER_TOO_SMALL;
    // The reply buffer may be the request's: the data move, the header is written last.
    if (length) std::memmove(e->IoRequest.ReplyBuffer + kScardIoRequestLength, data, length);
    putLe32(e->IoRequest.ReplyBuffer, protocol);
    putLe32(e->IoRequest.ReplyBuffer + 4, kScardIoRequestLength);
    *e->IoRequest.Information = kScardIoRequestLength + length;
    return STATUS_SUCCESS;
}

}  // namespace zv::smclib

// Can be called again: existing OsData and buffers are kept and just the missing ones are created.
// The driver fills in the version and the wanted buffer sizes beforehand.
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION e) {
    if (!e) return STATUS_INVALID_PARAMETER;
    if (!e->OsData) {
        auto* os = static_cast<POS_DEP_DATA>(allocate(sizeof(OS_DEP_DATA)));
        if (!os) return STATUS_INSUFFICIENT_RESOURCES;
        PVOID raw = allocate(sizeof(SmclibPrivate));
        if (!raw) {
            ExFreePoolWithTag(os, kTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The pool gives raw memory, so the object is constructed in place; SmartcardExit calls
        // its destructor by hand to match.
        os->Private = new (raw) SmclibPrivate();
        KeInitializeMutex(&os->Mutex, 0);
        KeInitializeSpinLock(&os->SpinLock);
        IoInitializeRemoveLock(&os->RemoveLock, kTag, 0, 0);
        e->OsData = os;
    }
    if (e->Version < SMCLIB_VERSION_REQUIRED || e->Version > SMCLIB_VERSION)
        return STATUS_UNSUCCESSFUL;
    SmclibPrivate* p = e->OsData->Private;
    auto buffer = [&](SMARTCARD_REQUEST& r, PUCHAR* owned, ULONG* ownedSize) {
        if (*owned) return true;
        // A larger size asked for by the driver is honoured, a smaller or zero one is raised to
        // the minimum.
        r.BufferSize = std::max(r.BufferSize, MIN_BUFFER_SIZE);
        *owned = static_cast<PUCHAR>(allocate(r.BufferSize));
        if (!*owned) return false;
        *ownedSize = r.BufferSize;
        r.Buffer = *owned;
        r.BufferLength = 0;
        return true;
    };
    // If the second allocation fails, the first buffer stays recorded in the private data, and
    // SmartcardExit frees it.
    if (!buffer(e->SmartcardRequest, &p->requestBuffer, &p->requestSize) ||
        !buffer(e->SmartcardReply, &p->replyBuffer, &p->replySize))
        return STATUS_INSUFFICIENT_RESOURCES;
    e->IoRequest.Information = &p->information;
    e->CardCapabilities.ClockRateConversion = ClockRateConversion;
    e->CardCapabilities.BitRateAdjustment = BitRateAdjustment;
    resetT1(e);
    return STATUS_SUCCESS;
}

VOID SmartcardExit(PSMARTCARD_EXTENSION e) {
    if (!e || !e->OsData) return;
    SmclibPrivate* p = e->OsData->Private;
    if (p) {
        if (p->requestBuffer) ExFreePoolWithTag(p->requestBuffer, kTag);
        if (p->replyBuffer) ExFreePoolWithTag(p->replyBuffer, kTag);
        // Cleared only if it still points to the library's buffer; a pointer the driver has put
        // there itself is left alone.
        if (e->SmartcardRequest.Buffer == p->requestBuffer) e->SmartcardRequest.Buffer = nullptr;
        if (e->SmartcardReply.Buffer == p->replyBuffer) e->SmartcardReply.Buffer = nullptr;
        // Information points into the private object, so it has to go before that memory is freed.
        if (e->IoRequest.Information == &p->information) e->IoRequest.Information = nullptr;
        p->~SmclibPrivate();
        ExFreePoolWithTag(p, kTag);
    }
    ExFreePoolWithTag(e->OsData, kTag);
    e->OsData = nullptr;
}

// Completes the request itself unless the result is STATUS_PENDING, so the driver returns the
// status and leaves the request alone. The wait for the mutex has no timeout and needs an IRQL
// below DISPATCH_LEVEL.
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION e, PIRP irp) {
    if (!irp) return STATUS_INVALID_PARAMETER;
    if (!e || !privateOf(e)) return complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (st->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    const ULONG code = st->Parameters.DeviceIoControl.IoControlCode;
    const Buffers b = buffersOf(irp);
    SmclibPrivate* p = privateOf(e);

    // One request at a time per reader: the request fields, both card buffers and the T=1 state
    // are shared by the handlers and callbacks. A waiting tracking request does not hold the
    // mutex, so other requests go on meanwhile.
    KeWaitForSingleObject(&e->OsData->Mutex, Executive, KernelMode, FALSE, nullptr);
    e->OsData->CurrentIrp = irp;
    // Set anew for each request and zeroed, so a handler that writes no length reports 0 instead
    // of the previous request's count.
    e->IoRequest.Information = &p->information;
    p->information = 0;
    e->IoRequest.RequestBuffer = b.in;
    e->IoRequest.RequestBufferLength = b.inLength;
    e->IoRequest.ReplyBuffer = b.out;
    e->IoRequest.ReplyBufferLength = b.outLength;
    e->MajorIoControlCode = code;
    e->MinorIoControlCode = b.inLength >= 4 ? le32(b.in) : 0;
    NTSTATUS s;
    if (code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT) {
        s = tracking(e, irp, code);
    } else {
        s = dispatch(e, code);
    }
    // Copied while the mutex is still held; the next request zeroes the field as soon as it gets
    // in.
    const ULONG information = p->information;
    e->OsData->CurrentIrp = nullptr;
    KeReleaseMutex(&e->OsData->Mutex, FALSE);
    // Pending: the tracking request is held, or a callback took the request as its own.
    if (s == STATUS_PENDING) return s;
    // A driver callback can report any count; the cap keeps the I/O manager from copying back more
    // than the caller's output length.
    return complete(irp, s, std::min<ULONG_PTR>(information, b.outLength));
}

// Mirrors the bits of each byte and complements them: 03 mirrored is C0, complemented 3F. Applying
// it twice restores the data. A null buffer does nothing.
VOID SmartcardInvertData(PUCHAR buffer, ULONG length) {
    for (ULONG i = 0; buffer && i < length; ++i) {
        UCHAR v = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (buffer[i] & (1 << bit)) v |= static_cast<UCHAR>(0x80 >> bit);
        }
        buffer[i] = static_cast<UCHAR>(~v);
    }
}

VOID SmartcardLogError(PVOID object, NTSTATUS errorCode, PUNICODE_STRING insertion,
                       ULONG dumpData) {
    if (!object) return;
    // A UNICODE_STRING's Length is in bytes and leaves out the terminator, so one WCHAR is added
    // for it.
    const ULONG textBytes =
        insertion && insertion->Buffer ? insertion->Length + static_cast<ULONG>(sizeof(WCHAR)) : 0;
    ULONG size = sizeof(IO_ERROR_LOG_PACKET) + textBytes;
    // Log entries have a system limit, so a long insertion is cut to the room left below, with
    // space kept for its terminator.
    if (size > ERROR_LOG_MAXIMUM_SIZE) size = ERROR_LOG_MAXIMUM_SIZE;
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(object, static_cast<UCHAR>(size)));
    // Logging is best effort: without an entry the event is dropped and the caller learns nothing
    // of it.
    if (!entry) return;
    entry->ErrorCode = errorCode;
    entry->DumpDataSize = sizeof(ULONG);
    entry->DumpData[0] = dumpData;
    if (textBytes) {
        const ULONG room = size - static_cast<ULONG>(sizeof(IO_ERROR_LOG_PACKET));
        if (room >= sizeof(WCHAR)) {
            const ULONG copy = std::min<ULONG>(insertion->Length, room - sizeof(WCHAR));
            auto* text = reinterpret_cast<UCHAR*>(entry) + sizeof(IO_ERROR_LOG_PACKET);
            std::memcpy(text, insertion->Buffer, copy);
            text[copy] = text[copy + 1] = 0;
            entry->NumberOfStrings = 1;
            entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
        }
    }
    // Hands the entry over to the system, which also frees it.
    IoWriteErrorLogEntry(entry);
}

// Takes the first free number by trying to create each link in turn: if SCReader0 exists, creation
// fails and SCReader1 is tried. On success the caller owns the name in linkName and has to free it
// as well as delete the link.
NTSTATUS SmartcardCreateLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
    if (!linkName || !deviceName) return STATUS_INVALID_PARAMETER;
    for (ULONG n = 0; n < MAXIMUM_SMARTCARD_READERS; ++n) {
        WCHAR text[32];
        const char* prefix = "\\DosDevices\\SCReader";
        ULONG i = 0;
        for (; prefix[i]; ++i) text[i] = static_cast<WCHAR>(prefix[i]);
        text[i++] = static_cast<WCHAR>(u'0' + n);
        text[i] = 0;
        UNICODE_STRING candidate;
        RtlInitUnicodeString(&candidate, text);
        if (!NT_SUCCESS(IoCreateSymbolicLink(&candidate, deviceName))) continue;
        auto* copy = static_cast<PWCHAR>(
            ExAllocatePoolWithTag(PagedPool, candidate.Length + sizeof(WCHAR), kTag));
        if (!copy) {
            // Without the name the caller could not delete the link later, so it is withdrawn here
            // and the number becomes free again.
            IoDeleteSymbolicLink(&candidate);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The candidate lives on the stack, so the caller gets a pool copy, terminator included.
        std::memcpy(copy, text, candidate.Length + sizeof(WCHAR));
        linkName->Buffer = copy;
        linkName->Length = candidate.Length;
        linkName->MaximumLength = static_cast<USHORT>(candidate.Length + sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION e) {
    return SmartcardAcquireRemoveLockWithTag(e, 0);
}

NTSTATUS SmartcardAcquireRemoveLockWithTag(PSMARTCARD_EXTENSION e, ULONG tag) {
    // Without OsData there is no lock to take, so the caller sees the same status as for a device
    // being removed.
    if (!e || !e->OsData) return STATUS_DELETE_PENDING;
    return IoAcquireRemoveLock(&e->OsData->RemoveLock, static_cast<ULONG_PTR>(tag));
}

VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION e) { SmartcardReleaseRemoveLockWithTag(e, 0); }

VOID SmartcardReleaseRemoveLockWithTag(PSMARTCARD_EXTENSION e, ULONG tag) {
    if (e && e->OsData) IoReleaseRemoveLock(&e->OsData->RemoveLock, static_cast<ULONG_PTR>(tag));
}

VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION e) {
    if (!e || !e->OsData) return;
    // The wait's own acquisition: the caller holds none when it calls this.
    IoAcquireRemoveLock(&e->OsData->RemoveLock, static_cast<ULONG_PTR>(kTag));
    // Gives back the acquisition above and waits until the other holders have released theirs.
    // Later attempts to acquire fail with STATUS_DELETE_PENDING, so this belongs to device
    // removal, before SmartcardExit frees the lock.
    IoReleaseRemoveLockAndWait(&e->OsData->RemoveLock, static_cast<ULONG_PTR>(kTag));
}

VOID SmartcardSetDebugLevel(ULONG level) { g_debugLevel = level; }
ULONG SmartcardGetDebugLevel() { return g_debugLevel; }
