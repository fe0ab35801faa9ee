/*
 * Runs T=1 block exchanges over a port given as a table of functions. A command is cut into
 * I-blocks no larger than Ifsc, and the answer's blocks are checked, acknowledged and joined in
 * the caller's buffer. Sequence bits, block sizes, time-outs and the receive buffer live in the
 * link structure and carry over from one exchange to the next, so calls on one link must not
 * overlap. LinkState decides what may follow: a new link starts in the error state, and a
 * transceive on a link that is not ready resynchronises first.
 */
#include "T1Link.h"

#include <cstring>

namespace zvdrv::q7 {
namespace {

constexpr UCHAR kPcbMore = 0x20;
constexpr UCHAR kPcbR = 0x80;
constexpr UCHAR kPcbS = 0xC0;
constexpr UCHAR kResynchRequest = 0xC0;
constexpr UCHAR kIfsRequest = 0xC1;
constexpr UCHAR kAbortRequest = 0xC2;
constexpr UCHAR kWtxRequest = 0xC3;
// Same bit as kPcbMore, but in an S-block it marks the response: request C1 is answered by E1.
constexpr UCHAR kResponse = 0x20;
constexpr UCHAR kErrEdc = 1;
constexpr UCHAR kErrOther = 2;
constexpr int kRetries = 3;

bool IsIBlock(UCHAR pcb) { return (pcb & 0x80) == 0; }
bool IsRBlock(UCHAR pcb) { return (pcb & 0xC0) == kPcbR; }
bool IsSBlock(UCHAR pcb) { return (pcb & 0xC0) == kPcbS; }
UCHAR SendBit(const T1_LINK* l) { return l->Sequence & kSeqSend; }
UCHAR ReceiveBit(const T1_LINK* l) { return (l->Sequence & kSeqReceive) ? 1 : 0; }

// Reads exactly `length` bytes at `at`; a part that does not come is a time-out.
NTSTATUS ReadPart(T1_LINK* link, UCHAR* at, ULONG length) {
    ULONG got = 0;
    const NTSTATUS status = link->Ops->Read(link->Context, at, length, &got);
    // A time-out falls through to the length check, so a read that timed out with its full count
    // still succeeds.
    if (status != STATUS_SUCCESS && status != STATUS_TIMEOUT) return status;
    return got == length ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS ReceiveInner(T1_LINK* link) {
    UCHAR* b = link->ReceiveBuffer;
    // The length is known only after the prologue, hence three reads. The largest block, 3 + 255 +
    // 1 = 259 bytes, fits the 512-byte buffer.
    NTSTATUS status = ReadPart(link, b, 1);
    if (status == STATUS_SUCCESS) status = ReadPart(link, b + 1, 2);
    if (status == STATUS_SUCCESS) status = ReadPart(link, b + 3, ULONG{b[2]} + 1);
    if (status != STATUS_SUCCESS) return status;
    link->ReceiveLength = ULONG{b[2]} + 4;
    // A bad checksum keeps ReceiveLength, unlike a time-out, so callers must look at the status
    // before they use the block.
    return T1BlockValid(b, link->ReceiveLength) ? STATUS_SUCCESS : STATUS_CRC_ERROR;
}

// The received block, when it is an S-block of `pcb` carrying `len` bytes.
bool ReceivedS(const T1_LINK* link, UCHAR pcb, UCHAR len) {
    // The length check keeps a block left in the buffer by an earlier read from passing as the
    // answer, since ReceiveT1Block sets the length to 0 first.
    return link->ReceiveLength >= 4 && link->ReceiveBuffer[1] == pcb &&
           link->ReceiveBuffer[2] == len;
}

// The resynchronisation loop itself; the guards on the link state are the caller's.
NTSTATUS ResynchLoop(T1_LINK* link) {
    for (int i = 0; i < kRetries; ++i) {
        // A failed send gives up at once, while a missing or wrong answer uses up one of the three
        // tries.
        if (SendT1Block(link, 0, kResynchRequest, 0, nullptr, link->BlockTimeout) !=
            STATUS_SUCCESS) {
            link->LinkState = kLinkMute;
            return STATUS_TIMEOUT;
        }
        const NTSTATUS status = ReceiveT1Block(link);
        if (status == STATUS_SUCCESS && ReceivedS(link, kResynchRequest | kResponse, 0)) {
            // Both sides start again from the defaults, with 32-byte blocks and both sequence bits
            // 0. A larger Ifsc set before is lost here.
            link->Ifsc = 32;
            link->LinkState = kLinkReady;
            link->Sequence = 0;
            return STATUS_SUCCESS;
        }
        if (status == STATUS_TIMEOUT) link->LinkState = kLinkMute;
    }
    // From here GuardState refuses the link; T1Transceive still tries to revive it.
    link->LinkState = kLinkDead;
    return STATUS_INVALID_DEVICE_STATE;
}

// kLinkError passes, which is what lets T1Resynch work on a freshly initialised link.
NTSTATUS GuardState(const T1_LINK* link) {
    if (link->LinkState == kLinkDead) return STATUS_INVALID_DEVICE_STATE;
    if (link->LinkState == kLinkMute) return STATUS_TIMEOUT;
    return STATUS_SUCCESS;
}

}  // namespace

void InitT1Link(T1_LINK* link, const T1_PORT_OPS* ops, PVOID context) {
    std::memset(link, 0, sizeof *link);
    link->Ops = ops;
    link->Context = context;
    link->LinkState = kLinkError;  // resynchronise before the first exchange
    link->Ifsc = 32;
    link->BlockTimeout = kT1BlockTimeout;
    link->CharTimeout = kT1CharTimeout;
}

UCHAR T1Edc(const UCHAR* data, ULONG length) {
    UCHAR x = 0;
    for (ULONG i = 0; i < length; ++i) x ^= data[i];
    return x;
}

BOOLEAN T1BlockValid(const UCHAR* block, ULONG length) {
    // The EDC is the XOR of the bytes before it, so the XOR over the whole block, EDC included,
    // must be 0.
    return length >= 4 && ULONG{block[2]} + 4 == length && T1Edc(block, length) == 0;
}

NTSTATUS SendT1Block(T1_LINK* link, UCHAR nad, UCHAR pcb, UCHAR len, const UCHAR* inf,
                     ULONG blockTimeout) {
    UCHAR block[3 + 255 + 1];
    block[0] = nad;
    block[1] = pcb;
    block[2] = len;
    if (len) std::memcpy(block + 3, inf, len);
    block[3 + len] = T1Edc(block, 3u + len);
    // Late bytes of an earlier answer would be read as the prologue of the next one, so they are
    // dropped before the block goes out.
    link->Ops->Purge(link->Context);
    NTSTATUS status = link->Ops->Write(link->Context, block, 4u + len);
    if (status != STATUS_SUCCESS) return status;
    // The character time-out is also the per-byte multiplier: with the defaults a one-byte read
    // may wait 500 + 5000 = 5500 ms. The values are set again with each block, so a longer
    // time-out lasts only until the next send.
    return link->Ops->SetTimeouts(link->Context, link->CharTimeout, link->CharTimeout,
                                  blockTimeout);
}

NTSTATUS ReceiveT1Block(T1_LINK* link) {
    link->ReceiveLength = 0;
    if (link->Ops->ReadEnable) link->Ops->ReadEnable(link->Context, TRUE);
    // The result is kept so that read-enable is switched off again on failure too.
    const NTSTATUS status = ReceiveInner(link);
    if (status == STATUS_TIMEOUT) link->ReceiveLength = 0;
    if (link->Ops->ReadEnable) link->Ops->ReadEnable(link->Context, FALSE);
    return status;
}

NTSTATUS T1Resynch(T1_LINK* link) {
    const NTSTATUS guard = GuardState(link);
    return guard != STATUS_SUCCESS ? guard : ResynchLoop(link);
}

NTSTATUS T1SetIfsd(T1_LINK* link, ULONG value) {
    const NTSTATUS guard = GuardState(link);
    if (guard != STATUS_SUCCESS) return guard;
    // 255 is not a valid information field size in T=1, and the value must fit the one INF byte.
    if (value == 0 || value > 254) return STATUS_INVALID_PARAMETER;
    const UCHAR v = static_cast<UCHAR>(value);
    for (int i = 0; i < kRetries; ++i) {
        NTSTATUS status = SendT1Block(link, T1Nad(kAddrTerminal, kAddrHost), kIfsRequest, 1, &v,
                                      link->BlockTimeout);
        if (status == STATUS_SUCCESS) status = ReceiveT1Block(link);
        if (status == STATUS_TIMEOUT) {
            link->LinkState = kLinkMute;
            return STATUS_TIMEOUT;
        }
        // The terminal has to echo the same size; another answer or a damaged one costs a try,
        // while a time-out ends the call.
        if (status == STATUS_SUCCESS && ReceivedS(link, kIfsRequest | kResponse, 1) &&
            link->ReceiveBuffer[3] == v)
            return STATUS_SUCCESS;
    }
    link->LinkState = kLinkDead;
    return STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS T1Transceive(T1_LINK* link, UCHAR* dad, UCHAR* sad, const UCHAR* data, ULONG length,
                      UCHAR* reply, ULONG* replyLength) {
    // On entry the caller passes the room in `reply`, on return it gets the bytes received; it has
    // to be set again before each call.
    const ULONG capacity = *replyLength;
    *replyLength = 0;
    bool resynchronised = false;
    if (link->LinkState != kLinkReady) {
        // A mute or dead link gets one more resynchronisation with each exchange.
        const bool dead = link->LinkState == kLinkDead;
        // Calls the loop directly, past GuardState, so that a mute or dead link can recover.
        const NTSTATUS r = ResynchLoop(link);
        resynchronised = true;
        if (dead && r != STATUS_SUCCESS) return STATUS_INVALID_DEVICE_STATE;
    }
    // Built once, because *dad and *sad are overwritten by the answer's addresses while blocks
    // still have to go out. Host to terminal is 12, and the answer 21 gives dad 2 and sad 1.
    const UCHAR nad = T1Nad(*dad, *sad);
    ULONG sent = 0;  // bytes handed out in chunks that went
    ULONG lastChunk = 0;
    bool aborted = false;
    int budget = kRetries;
    NTSTATUS last = STATUS_SUCCESS;

    // Sends the chunk that starts at `offset`. With 300 bytes and an Ifsc of 254, the first block
    // carries 254 bytes and the more bit, the second 46 without it. A zero length still sends one
    // empty I-block.
    auto sendChunk = [&](ULONG offset) -> NTSTATUS {
        const ULONG rest = length - offset;
        const ULONG n = rest < link->Ifsc ? rest : link->Ifsc;
        UCHAR pcb = static_cast<UCHAR>(SendBit(link) << 6);
        if (n < rest) pcb |= kPcbMore;
        const NTSTATUS s =
            SendT1Block(link, nad, pcb, static_cast<UCHAR>(n), data + offset, link->BlockTimeout);
        if (s != STATUS_SUCCESS) {
            link->LinkState = kLinkMute;
            return STATUS_TIMEOUT;
        }
        // Flipped on sending and not on the acknowledgement, so from here SendBit is the number of
        // the next block. The R-block handling below relies on this.
        link->Sequence ^= kSeqSend;
        lastChunk = n;
        // Counted from the offset, so a repeat that goes out shorter after Ifsc shrank continues
        // at the right byte.
        sent = offset + n;
        return STATUS_SUCCESS;
    };
    // R- and S-blocks carry no send number, so Sequence stays as it is.
    auto sendControl = [&](UCHAR pcb, UCHAR len, const UCHAR* inf, ULONG timeout) -> NTSTATUS {
        if (SendT1Block(link, nad, pcb, len, inf, timeout) != STATUS_SUCCESS) {
            link->LinkState = kLinkMute;
            return STATUS_TIMEOUT;
        }
        return STATUS_SUCCESS;
    };

    NTSTATUS status = sendChunk(0);
    if (status != STATUS_SUCCESS) return status;
    for (;;) {
        status = ReceiveT1Block(link);
        const UCHAR* b = link->ReceiveBuffer;
        UCHAR code = 0;
        bool error = false;
        if (status == STATUS_CRC_ERROR) {
            error = true;
            code = kErrEdc;
        } else if (status == STATUS_TIMEOUT) {
            error = true;
            code = kErrOther;
        } else if (status != STATUS_SUCCESS) {
            link->LinkState = kLinkError;
            return status;
        } else if (IsIBlock(b[1])) {
            const UCHAR ns = (b[1] >> 6) & 1;
            // An answer block is out of place while chunks are still unsent, and a wrong number
            // means a repeated or lost block.
            if (ns != ReceiveBit(link) || sent < length) {
                error = true;
                code = kErrOther;
            } else {
                *dad = (b[0] >> 4) & 7;
                *sad = b[0] & 7;
                // Flipped before the acknowledgement is built, because an R-block names the block
                // expected next: after block 0 it is 90.
                link->Sequence ^= kSeqReceive;
                budget = kRetries;
                const ULONG len = b[2];
                // The answer does not fit, so the terminal is asked to abort its chain. Once it
                // confirms, the link stays ready and *replyLength holds the bytes of the blocks
                // copied before.
                if (*replyLength + len > capacity) {
                    for (int i = 0; i < kRetries; ++i) {
                        if (sendControl(kAbortRequest, 0, nullptr, link->BlockTimeout) !=
                            STATUS_SUCCESS)
                            return STATUS_TIMEOUT;
                        const NTSTATUS a = ReceiveT1Block(link);
                        if (a == STATUS_TIMEOUT) {
                            link->LinkState = kLinkMute;
                            return STATUS_TIMEOUT;
                        }
                        if (a == STATUS_SUCCESS && ReceivedS(link, kAbortRequest | kResponse, 0))
                            return STATUS_BUFFER_TOO_SMALL;
                    }
                    link->LinkState = kLinkError;
                    return STATUS_DEVICE_PROTOCOL_ERROR;
                }
                if (len) std::memcpy(reply + *replyLength, b + 3, len);
                *replyLength += len;
                if ((b[1] & kPcbMore) == 0) return STATUS_SUCCESS;
                const UCHAR ack = static_cast<UCHAR>(kPcbR | (ReceiveBit(link) << 4));
                status = sendControl(ack, 0, nullptr, link->BlockTimeout);
                if (status != STATUS_SUCCESS) return status;
                continue;
            }
        } else if (IsSBlock(b[1])) {
            const UCHAR pcb = b[1];
            // Requests that change a size or a time need exactly one byte and not 0; for a block
            // size 255 is refused as well.
            if ((pcb == kIfsRequest || pcb == kWtxRequest) && b[2] == 1 && b[3] != 0 &&
                !(pcb == kIfsRequest && b[3] == 255)) {
                const UCHAR v = b[3];
                // A waiting time request multiplies the time-out for the next answer only: 3 gives
                // 15000 ms.
                const ULONG timeout =
                    pcb == kWtxRequest ? link->BlockTimeout * v : link->BlockTimeout;
                if (pcb == kIfsRequest) link->Ifsc = v;
                status = sendControl(pcb | kResponse, 1, &v, timeout);
                if (status != STATUS_SUCCESS) return status;
                budget = kRetries;
                continue;
            }
            if (pcb == kAbortRequest && b[2] == 0) {
                status = sendControl(kAbortRequest | kResponse, 0, nullptr, link->BlockTimeout);
                if (status != STATUS_SUCCESS) return status;
                // With the command fully sent, the abort concerns the answer, so what was
                // collected is dropped and reading goes on. Otherwise the terminal stopped our
                // chain, and the R-block that follows ends the exchange.
                if (sent >= length)
                    *replyLength = 0;
                else
                    aborted = true;
                budget = kRetries;
                continue;
            }
            error = true;
            code = kErrOther;
        } else if (IsRBlock(b[1]) && (b[1] & kPcbMore) == 0 && b[2] == 0) {
            const UCHAR nr = (b[1] >> 4) & 1;
            // Asking for the next number acknowledges the last chunk. With nothing left to send,
            // an answer was due instead, so this counts as an error.
            if (nr == SendBit(link)) {
                if (aborted) return kStatusChainAborted;
                if (sent < length) {
                    status = sendChunk(sent);
                    if (status != STATUS_SUCCESS) return status;
                    continue;
                }
                error = true;
                code = kErrOther;
            } else {
                // The other number asks for the last chunk again. Flipping back first makes the
                // repeat carry its old number, and sendChunk then flips forward once more.
                link->Sequence ^= kSeqSend;
                status = sendChunk(sent - lastChunk);
                if (status != STATUS_SUCCESS) return status;
                continue;
            }
        } else {
            error = true;
            code = kErrOther;
        }
        if (!error) continue;
        // STATUS_SUCCESS here means the block was intact but did not belong at this point.
        last = status == STATUS_SUCCESS ? STATUS_DEVICE_PROTOCOL_ERROR : status;
        // Three errors are answered with an R-block and the fourth ends the exchange, unless an
        // accepted I-block or S-block request refilled the budget. If a resynchronisation already
        // preceded this exchange, the link is given up as dead.
        if (budget == 0) {
            if (resynchronised) {
                link->LinkState = kLinkDead;
                return STATUS_INVALID_DEVICE_STATE;
            }
            link->LinkState = last == STATUS_TIMEOUT ? kLinkMute : kLinkError;
            return last;
        }
        --budget;
        // Names the block still expected plus the reason: a checksum error while waiting for block
        // 0 gives 81, another error 82.
        const UCHAR nack = static_cast<UCHAR>(kPcbR | (ReceiveBit(link) << 4) | code);
        status = sendControl(nack, 0, nullptr, link->BlockTimeout);
        if (status != STATUS_SUCCESS) return status;
    }
}

NTSTATUS T1SendCommandList(T1_LINK* link, const T1_COMMAND* list, UCHAR* reply, ULONG size,
                           ULONG* length) {
    // Stays the result when the list is empty.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    *length = 0;
    for (const T1_COMMAND* c = list; c->Length != 0; ++c) {
        UCHAR dad = kAddrTerminal;
        UCHAR sad = kAddrHost;
        // T1Transceive replaces the room by the received length, so it is set anew for each
        // command; each reply overwrites the one before.
        ULONG n = size;
        status = T1Transceive(link, &dad, &sad, c->Data, c->Length, reply, &n);
        if (status != STATUS_SUCCESS) return status;
        *length = n;
        if (c->Last) break;
    }
    return status;
}

}  // namespace zvdrv::q7
