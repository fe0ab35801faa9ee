// The host's T=1 engine: SmartcardT1Request builds the next block of the exchange under way,
// SmartcardT1Reply takes the card's block and decides what goes next (chaining, R-blocks, the
// S-block requests and answers, retransmissions and RESYNCH), one block per round of the
// driver's loop.
#include <algorithm>
#include <cstring>

#include "smclib_internal.h"

using namespace zv::smclib;

namespace {

using Phase = T1Engine::Phase;

// A block's repetitions before a RESYNCH, and RESYNCHs before the exchange fails.
constexpr unsigned kMaxRetries = 3;
constexpr unsigned kMaxResynchs = 3;
// A card asking for more time without end would hold the caller for ever.
constexpr unsigned kMaxWtxInARow = 255;
// The longest response an exchange collects: an extended one with its status word.
constexpr size_t kMaxResponse = 65536 + 2;

constexpr UCHAR kPcbIfsRequest = 0xC1;
constexpr UCHAR kPcbIfsResponse = 0xE1;
constexpr UCHAR kPcbResynchRequest = 0xC0;
constexpr UCHAR kPcbResynchResponse = 0xE0;
constexpr UCHAR kPcbAbortRequest = 0xC2;
constexpr UCHAR kPcbAbortResponse = 0xE2;
constexpr UCHAR kPcbWtxRequest = 0xC3;
constexpr UCHAR kPcbWtxResponse = 0xE3;
constexpr UCHAR kErrorEdc = 0x01;
constexpr UCHAR kErrorOther = 0x02;

bool usesCrc(PSMARTCARD_EXTENSION e) { return (e->CardCapabilities.T1.EDC & 1) != 0; }

UCHAR lrc(const UCHAR* bytes, ULONG length) {
    UCHAR x = 0;
    for (ULONG i = 0; i < length; ++i) x ^= bytes[i];
    return x;
}

// CRC of ISO/IEC 13239 (polynomial 0x8408 reflected, preset 0xFFFF, complemented); the block
// carries it low byte first.
USHORT crc(const UCHAR* bytes, ULONG length) {
    USHORT reg = 0xFFFF;
    for (ULONG i = 0; i < length; ++i) {
        reg ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
    }
    return static_cast<USHORT>(~reg);
}

void setState(PSMARTCARD_EXTENSION e, Phase p) {
    privateOf(e)->t1.phase = p;
    e->T1.State = static_cast<UCHAR>(p);
}

// The engine's block into the request buffer, behind the driver's prefix.
NTSTATUS emit(PSMARTCARD_EXTENSION e, UCHAR pcb, const UCHAR* inf, ULONG infLength) {
    T1Engine& t = privateOf(e)->t1;
    std::vector<UCHAR>& b = t.lastBlock;
    b.clear();
    b.push_back(e->T1.NAD);
    b.push_back(pcb);
    b.push_back(static_cast<UCHAR>(infLength));
    b.insert(b.end(), inf, inf + infLength);
    if (usesCrc(e)) {
        const USHORT c = crc(b.data(), static_cast<ULONG>(b.size()));
        b.push_back(static_cast<UCHAR>(c & 0xFF));
        b.push_back(static_cast<UCHAR>(c >> 8));
    } else {
        b.push_back(lrc(b.data(), static_cast<ULONG>(b.size())));
    }
    SMARTCARD_REQUEST& r = e->SmartcardRequest;
    if (!r.Buffer || r.BufferLength > r.BufferSize || r.BufferSize - r.BufferLength < b.size())
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(r.Buffer + r.BufferLength, b.data(), b.size());
    r.BufferLength += static_cast<ULONG>(b.size());
    return STATUS_SUCCESS;
}

// The exchange starts: the caller's command is taken, the IFSD announced first when due.
NTSTATUS begin(PSMARTCARD_EXTENSION e) {
    SmclibPrivate* p = privateOf(e);
    T1Engine& t = p->t1;
    const UCHAR* command = nullptr;
    ULONG n = 0, protocol = 0;
    if (!requestCommand(e, &command, &n, &protocol)) return STATUS_INVALID_PARAMETER;
    t.command.assign(command, command + n);
    t.response.clear();
    t.dwProtocol = protocol;
    t.offset = t.chunk = 0;
    t.chaining = t.iPending = false;
    t.retries = t.resynchs = t.wtxInARow = 0;
    t.lastWasTimeout = false;
    t.aborted = false;
    e->T1.BytesSent = e->T1.BytesReceived = 0;
    e->T1.BytesToSend = n;
    // Outside 1..254 the reader names no size the card can be told: 32 stays.
    const ULONG maxIfsd = e->ReaderCapabilities.MaxIFSD;
    if (!t.ifsDone && !p->suppressIfs && maxIfsd >= 1 && maxIfsd <= 254) {
        setState(e, Phase::SendIfs);
    } else {
        t.ifsDone = true;
        setState(e, Phase::SendI);
    }
    return STATUS_SUCCESS;
}

NTSTATUS fail(PSMARTCARD_EXTENSION e, NTSTATUS status) {
    setState(e, Phase::Idle);
    e->T1.Wtx = 0;
    return status;
}

// The block kind `next` goes (again) as a repetition: after too many a RESYNCH, after too many
// of those (or a RESYNCH that fails) the exchange fails.
NTSTATUS again(PSMARTCARD_EXTENSION e, Phase next) {
    T1Engine& t = privateOf(e)->t1;
    if (++t.retries >= kMaxRetries) {
        if (t.sent == Phase::SendResynch || t.resynchs >= kMaxResynchs)
            return fail(e, t.lastWasTimeout ? STATUS_IO_TIMEOUT : STATUS_DEVICE_PROTOCOL_ERROR);
        ++t.resynchs;
        t.retries = 0;
        next = Phase::SendResynch;
    }
    e->T1.Retries = static_cast<UCHAR>(t.retries);
    setState(e, next);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A block that went wrong or did not come: our S requests are simply sent again; otherwise the
// card is asked for its block with an R-block.
NTSTATUS recover(PSMARTCARD_EXTENSION e, UCHAR errorBits, bool timeout) {
    T1Engine& t = privateOf(e)->t1;
    t.lastWasTimeout = timeout;
    if (t.sent == Phase::SendIfs || t.sent == Phase::SendResynch)
        return again(e, Phase::Retransmit);
    t.errorBits = errorBits;
    return again(e, Phase::SendR);
}

// Our I-block under way was taken by the card.
void acknowledged(PSMARTCARD_EXTENSION e) {
    T1Engine& t = privateOf(e)->t1;
    if (!t.iPending) return;
    t.offset += t.chunk;
    e->T1.BytesSent = t.offset;
    t.chunk = 0;
    t.iPending = false;
    e->T1.SSN ^= 1;
}

NTSTATUS onIBlock(PSMARTCARD_EXTENSION e, UCHAR pcb, const UCHAR* inf, ULONG len) {
    T1Engine& t = privateOf(e)->t1;
    // While our chain is under way the card acknowledges with R-blocks only.
    if (t.iPending && t.chaining) return recover(e, kErrorOther, false);
    if (t.sent == Phase::SendIfs || t.sent == Phase::SendResynch)
        return recover(e, kErrorOther, false);
    const UCHAR ns = (pcb >> 6) & 1;
    if (ns != e->T1.RSN) return recover(e, kErrorOther, false);
    acknowledged(e);
    if (t.offset < t.command.size()) return recover(e, kErrorOther, false);
    if (t.response.size() + len > kMaxResponse) return fail(e, STATUS_BUFFER_TOO_SMALL);
    t.response.insert(t.response.end(), inf, inf + len);
    e->T1.BytesReceived = static_cast<ULONG>(t.response.size());
    e->T1.RSN ^= 1;
    t.retries = 0;
    t.wtxInARow = 0;
    if (pcb & 0x20) {
        t.errorBits = 0;
        setState(e, Phase::SendR);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    setState(e, Phase::Idle);
    e->T1.Wtx = 0;
    return writeResponse(e, t.dwProtocol, t.response.data(), static_cast<ULONG>(t.response.size()));
}

NTSTATUS onRBlock(PSMARTCARD_EXTENSION e, UCHAR pcb) {
    T1Engine& t = privateOf(e)->t1;
    const UCHAR nr = (pcb >> 4) & 1;
    if (t.iPending && t.chaining && nr != e->T1.SSN) {
        // The card took our block and asks for the next one.
        acknowledged(e);
        t.retries = 0;
        t.wtxInARow = 0;
        setState(e, Phase::SendI);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The card asks for our I-block under way again (it is built anew, unchanged).
    if (t.iPending && nr == e->T1.SSN) return again(e, Phase::SendI);
    return recover(e, kErrorOther, false);
}

NTSTATUS onSBlock(PSMARTCARD_EXTENSION e, UCHAR pcb, const UCHAR* inf, ULONG len) {
    SmclibPrivate* p = privateOf(e);
    T1Engine& t = p->t1;
    switch (pcb) {
        case kPcbIfsResponse:
            if (t.sent != Phase::SendIfs || len != 1 || inf[0] != t.lastBlock[3])
                return recover(e, kErrorOther, false);
            e->T1.IFSD = inf[0];
            t.ifsDone = true;
            t.retries = 0;
            setState(e, Phase::SendI);
            return STATUS_MORE_PROCESSING_REQUIRED;
        case kPcbResynchResponse:
            if (t.sent != Phase::SendResynch || len != 0) return recover(e, kErrorOther, false);
            // Both sides start again from the card's reset values; the command goes anew.
            e->T1.SSN = e->T1.RSN = 0;
            e->T1.IFSC = p->atrIfsc;
            e->T1.IFSD = 32;
            t.ifsDone = false;
            t.offset = t.chunk = 0;
            t.chaining = t.iPending = false;
            t.response.clear();
            t.retries = 0;
            {
                const ULONG maxIfsd = e->ReaderCapabilities.MaxIFSD;
                const bool announce = !p->suppressIfs && maxIfsd >= 1 && maxIfsd <= 254;
                if (!announce) t.ifsDone = true;
                setState(e, announce ? Phase::SendIfs : Phase::SendI);
            }
            return STATUS_MORE_PROCESSING_REQUIRED;
        case kPcbIfsRequest:
            if (len != 1 || inf[0] == 0 || inf[0] == 0xFF) return recover(e, kErrorOther, false);
            e->T1.IFSC = inf[0];
            t.sInf = inf[0];
            setState(e, Phase::SendIfsReply);
            return STATUS_MORE_PROCESSING_REQUIRED;
        case kPcbWtxRequest:
            if (len != 1) return recover(e, kErrorOther, false);
            if (++t.wtxInARow > kMaxWtxInARow) return fail(e, STATUS_DEVICE_PROTOCOL_ERROR);
            t.sInf = inf[0];
            setState(e, Phase::SendWtx);
            return STATUS_MORE_PROCESSING_REQUIRED;
        case kPcbAbortRequest:
            t.aborted = true;
            setState(e, Phase::SendAbortReply);
            return STATUS_MORE_PROCESSING_REQUIRED;
        default:
            return recover(e, kErrorOther, false);
    }
}

}  // namespace

namespace zv::smclib {

void resetT1(PSMARTCARD_EXTENSION e) {
    SmclibPrivate* p = privateOf(e);
    if (!p) return;
    p->t1 = T1Engine{};
    e->T1.IFSC = p->atrIfsc;
    e->T1.IFSD = 32;
    e->T1.NAD = 0;
    e->T1.SSN = e->T1.RSN = 0;
    e->T1.Wtx = 0;
    e->T1.Retries = 0;
    e->T1.State = 0;
}

}  // namespace zv::smclib

NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION e) {
    SmclibPrivate* p = privateOf(e);
    if (!p) return STATUS_INVALID_PARAMETER;
    T1Engine& t = p->t1;
    if (t.phase == Phase::Idle) {
        const NTSTATUS s = begin(e);
        if (!NT_SUCCESS(s)) return s;
    }
    e->T1.Wtx = 0;
    const Phase phase = t.phase;
    switch (phase) {
        case Phase::SendIfs: {
            const UCHAR ifsd = static_cast<UCHAR>(e->ReaderCapabilities.MaxIFSD);
            t.sent = phase;
            return emit(e, kPcbIfsRequest, &ifsd, 1);
        }
        case Phase::SendI: {
            const ULONG ifsc = e->T1.IFSC ? e->T1.IFSC : 32;
            const ULONG rest = static_cast<ULONG>(t.command.size()) - t.offset;
            t.chunk = std::min(rest, ifsc);
            t.chaining = rest > ifsc;
            t.iPending = true;
            const UCHAR pcb = static_cast<UCHAR>((e->T1.SSN & 1) << 6 | (t.chaining ? 0x20 : 0x00));
            t.sent = phase;
            return emit(e, pcb, t.command.data() + t.offset, t.chunk);
        }
        case Phase::Retransmit: {
            // t.sent keeps the kind of the block repeated.
            SMARTCARD_REQUEST& r = e->SmartcardRequest;
            const size_t n = t.lastBlock.size();
            if (!r.Buffer || r.BufferLength > r.BufferSize || r.BufferSize - r.BufferLength < n)
                return STATUS_BUFFER_TOO_SMALL;
            std::memcpy(r.Buffer + r.BufferLength, t.lastBlock.data(), n);
            r.BufferLength += static_cast<ULONG>(n);
            return STATUS_SUCCESS;
        }
        case Phase::SendR: {
            const UCHAR pcb = static_cast<UCHAR>(0x80 | (e->T1.RSN & 1) << 4 | t.errorBits);
            t.sent = phase;
            return emit(e, pcb, nullptr, 0);
        }
        case Phase::SendWtx:
            t.sent = phase;
            e->T1.Wtx = t.sInf;
            return emit(e, kPcbWtxResponse, &t.sInf, 1);
        case Phase::SendIfsReply:
            t.sent = phase;
            return emit(e, kPcbIfsResponse, &t.sInf, 1);
        case Phase::SendAbortReply:
            t.sent = phase;
            return emit(e, kPcbAbortResponse, nullptr, 0);
        case Phase::SendResynch:
            t.sent = phase;
            return emit(e, kPcbResynchRequest, nullptr, 0);
        case Phase::Idle:
            break;
    }
    return STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION e) {
    SmclibPrivate* p = privateOf(e);
    if (!p) return STATUS_INVALID_PARAMETER;
    T1Engine& t = p->t1;
    if (t.phase == Phase::Idle) return STATUS_INVALID_DEVICE_STATE;
    if (t.aborted) return fail(e, STATUS_CANCELLED);
    const SMARTCARD_REPLY& r = e->SmartcardReply;
    if (!r.Buffer || r.BufferLength > r.BufferSize) return fail(e, STATUS_BUFFER_TOO_SMALL);
    if (r.BufferLength == 0) return recover(e, kErrorOther, true);
    const UCHAR* b = r.Buffer;
    const ULONG n = r.BufferLength;
    const ULONG edc = usesCrc(e) ? 2 : 1;
    // NAD PCB LEN INF EDC, LEN as long as what came (0xFF is reserved).
    if (n < 3 + edc || b[2] == 0xFF || b[2] != n - 3 - edc) return recover(e, kErrorOther, false);
    const ULONG body = n - edc;
    bool edcOk;
    if (edc == 2) {
        const USHORT c = crc(b, body);
        edcOk = b[body] == (c & 0xFF) && b[body + 1] == (c >> 8);
    } else {
        edcOk = b[body] == lrc(b, body);
    }
    if (!edcOk) return recover(e, kErrorEdc, false);
    const UCHAR pcb = b[1];
    const UCHAR* inf = b + 3;
    const ULONG len = b[2];
    if (!(pcb & 0x80)) return onIBlock(e, pcb, inf, len);
    if ((pcb & 0xC0) == 0x80) {
        if (len != 0) return recover(e, kErrorOther, false);
        return onRBlock(e, pcb);
    }
    return onSBlock(e, pcb, inf, len);
}
