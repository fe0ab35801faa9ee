// The T=0 and raw request and reply functions: the caller's command into the library's request
// buffer (behind what the driver reserved), the card's answer back into the caller's reply.
#include <cstring>

#include "smclib_internal.h"

using namespace zv::smclib;

namespace {

// Appends bytes behind the request buffer's BufferLength bytes.
NTSTATUS append(PSMARTCARD_EXTENSION e, const UCHAR* bytes, ULONG length) {
    SMARTCARD_REQUEST& r = e->SmartcardRequest;
    if (!r.Buffer || r.BufferLength > r.BufferSize || r.BufferSize - r.BufferLength < length)
        return STATUS_BUFFER_TOO_SMALL;
    if (length) std::memcpy(r.Buffer + r.BufferLength, bytes, length);
    r.BufferLength += length;
    return STATUS_SUCCESS;
}

// The card's answer in the reply buffer, bounded by its size.
bool replyBytes(PSMARTCARD_EXTENSION e, const UCHAR** bytes, ULONG* length) {
    const SMARTCARD_REPLY& r = e->SmartcardReply;
    if (!r.Buffer || r.BufferLength > r.BufferSize) return false;
    *bytes = r.Buffer;
    *length = r.BufferLength;
    return true;
}

}  // namespace

NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION e) {
    if (!privateOf(e)) return STATUS_INVALID_PARAMETER;
    const UCHAR* apdu = nullptr;
    ULONG n = 0, protocol = 0;
    if (!requestCommand(e, &apdu, &n, &protocol)) return STATUS_INVALID_PARAMETER;
    // The TPDU: case 1 gets P3 = 0, case 4 loses its Le (the card answers 61 xx).
    UCHAR header[5] = {};
    if (n < 4) return STATUS_INVALID_PARAMETER;
    e->T0.Lc = 0;
    e->T0.Le = 0;
    if (n == 4) {
        std::memcpy(header, apdu, 4);
        return append(e, header, 5);
    }
    if (n == 5) {
        e->T0.Le = apdu[4] ? apdu[4] : 256;
        return append(e, apdu, 5);
    }
    const ULONG lc = apdu[4];
    if (lc == 0 || (n != 5 + lc && n != 6 + lc)) return STATUS_INVALID_PARAMETER;
    e->T0.Lc = lc;
    if (n == 6 + lc) e->T0.Le = apdu[5 + lc] ? apdu[5 + lc] : 256;
    return append(e, apdu, 5 + lc);
}

NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION e) {
    if (!privateOf(e)) return STATUS_INVALID_PARAMETER;
    const UCHAR* apdu = nullptr;
    ULONG n = 0, protocol = 0;
    if (!requestCommand(e, &apdu, &n, &protocol)) return STATUS_INVALID_PARAMETER;
    const UCHAR* bytes = nullptr;
    ULONG length = 0;
    if (!replyBytes(e, &bytes, &length)) return STATUS_BUFFER_TOO_SMALL;
    // At least the status word.
    if (length < 2) return STATUS_DEVICE_PROTOCOL_ERROR;
    return writeResponse(e, protocol, bytes, length);
}

NTSTATUS SmartcardRawRequest(PSMARTCARD_EXTENSION e) {
    if (!privateOf(e)) return STATUS_INVALID_PARAMETER;
    const UCHAR* command = nullptr;
    ULONG n = 0, protocol = 0;
    if (!requestCommand(e, &command, &n, &protocol)) return STATUS_INVALID_PARAMETER;
    return append(e, command, n);
}

NTSTATUS SmartcardRawReply(PSMARTCARD_EXTENSION e) {
    if (!privateOf(e)) return STATUS_INVALID_PARAMETER;
    const UCHAR* command = nullptr;
    ULONG n = 0, protocol = 0;
    if (!requestCommand(e, &command, &n, &protocol)) return STATUS_INVALID_PARAMETER;
    const UCHAR* bytes = nullptr;
    ULONG length = 0;
    if (!replyBytes(e, &bytes, &length)) return STATUS_BUFFER_TOO_SMALL;
    return writeResponse(e, protocol, bytes, length);
}
