/*
 * Carries commands to a reader and their responses back as checksummed blocks, with sequence bits,
 * chaining and limited retries. BlockSend and BlockReceive build and take apart single frames;
 * sRequest makes S-block round trips out of them, and BlockExchange runs a whole command with its
 * response, serving the reader's own requests in between. The functions share LinkState, SeqBits
 * and IFSC in the context. After LinkPrepare the link is unsynchronised and requests are refused,
 * so BlockReset has to come first; BlockLinkStart then resynchronises, sets the field sizes and
 * reads the reader's information.
 */
#include "BlockLink.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "CTBCSData.h"
#include "PCSCMisc.h"
#include "Port.h"

namespace {

enum LinkStateValue : int32_t {
    LINK_SYNCHRONISED = 0,
    LINK_FAILED = 2,
    LINK_TIMED_OUT = 3,
    LINK_UNSYNCHRONISED = 4,
};

// A response carries the code of its request with S_RESPONSE added: S_IFS, 0xC1, is answered by
// 0xE1.
enum : uint8_t {
    S_RESYNCH = 0xC0,
    S_IFS = 0xC1,
    S_ABORT = 0xC2,
    S_WTX = 0xC3,
    S_RESPONSE = 0x20,
};

constexpr int kRetries = 3;
constexpr uint16_t kReceiveBuffer = 261;
constexpr uint32_t kInitialIfsc = 32;
constexpr uint32_t kLinkTimeoutMs = 1000;

// The bit is flipped after each I-block sent, so once a block is out it holds the number that
// acknowledges that block.
uint32_t ourSeq(const CTContext* c) { return c->SeqBits & 1; }
uint32_t theirSeq(const CTContext* c) { return (c->SeqBits >> 1) & 1; }

// An S-block request answered by its response, up to three times: 0 when the check holds.
template <typename Check>
int sRequest(CTContext* c, uint8_t request, int value, Check accept) {
    // Both states are refused before any frame goes out. Within these functions BlockReset is what
    // leads from them back to LINK_SYNCHRONISED.
    if (c->LinkState == LINK_UNSYNCHRONISED) return IS_FATAL;
    if (c->LinkState == LINK_TIMED_OUT) return IS_TIMEOUT;
    for (int i = 0; i < kRetries; ++i) {
        const uint8_t byte = static_cast<uint8_t>(value);
        // A negative value means a request without information field: the length is then 0 and the
        // byte is not sent.
        if (BlockSend(c, 0, request, value >= 0 ? 1 : 0, &byte,
                      static_cast<uint32_t>(c->ResponseTimeout)) < 0) {
            c->LinkState = LINK_TIMED_OUT;
            return IS_TIMEOUT;
        }
        uint8_t nad = 0;
        uint8_t pcb = 0;
        uint8_t inf[254];
        const int len = BlockReceive(c, &nad, &pcb, inf);
        // Silence ends the request at once, while a damaged or unexpected frame uses up one of the
        // tries.
        if (len == IS_TIMEOUT) {
            c->LinkState = LINK_TIMED_OUT;
            return IS_TIMEOUT;
        }
        if (len >= 0 && pcb == (request | S_RESPONSE) && accept(len, inf)) return 0;
    }
    c->LinkState = LINK_UNSYNCHRONISED;
    return IS_FATAL;
}

// The result of a command to the reader itself: its answer when it ends in 90 00.
bool askReader(CTContext* c, const uint8_t* command, uint16_t length, uint8_t* answer,
               uint16_t capacity, int* got) {
    // BlockExchange replaces both addresses with those of the answer, so each call starts from its
    // own pair.
    uint8_t dad = 1;
    uint8_t sad = 2;
    *got = BlockExchange(c, &dad, &sad, command, length, answer, capacity);
    return *got >= 2 && answer[*got - 2] == 0x90 && answer[*got - 1] == 0x00;
}

}  // namespace

void LinkPrepare(CTContext* ctx) {
    ctx->LinkState = LINK_UNSYNCHRONISED;
    ctx->SeqBits = 0;
    ctx->IFSC = kInitialIfsc;
    std::memset(ctx->readerManufacturer, 0, sizeof ctx->readerManufacturer);
}

int BlockClose(CTContext* ctx) {
    ctx->portOpen = 0;
    return PortClose(ctx);
}

// PortReset runs only when the line settings were accepted. SeqBits keep their old value here; the
// BlockResync that BlockLinkStart makes next sets them to 0.
int BlockReset(CTContext* ctx) {
    ctx->ResponseTimeout = kLinkTimeoutMs;
    ctx->IFSC = kInitialIfsc;
    const int set = PortSetParameter(ctx, 200, 0, 8, 1, 1, 0);
    const int r = set < 0 ? set : PortReset(ctx);
    ctx->LinkState = r < 0 ? LINK_UNSYNCHRONISED : LINK_SYNCHRONISED;
    return r;
}

int BlockResync(CTContext* ctx) {
    const int r = sRequest(ctx, S_RESYNCH, -1, [](int len, const uint8_t*) { return len == 0; });
    if (r == 0) {
        // Both sides count from 0 again, and the reader's field size falls back to 32 until it is
        // set anew.
        ctx->SeqBits = 0;
        ctx->IFSC = kInitialIfsc;
        ctx->LinkState = LINK_SYNCHRONISED;
    }
    return r;
}

void BlockSetIFSC(CTContext* ctx, uint32_t value) {
    // Values outside 1 to 254 are ignored and the old size stays; a size of 0 would make
    // sendInformation send empty pieces for ever.
    if (value > 0 && value < 255) ctx->IFSC = value;
}

// Holds only when the reader echoes the very size it was sent.
int BlockSetIFSD(CTContext* ctx, uint8_t value) {
    return sRequest(ctx, S_IFS, value,
                    [value](int len, const uint8_t* inf) { return len == 1 && inf[0] == value; });
}

int BlockSetLineParameters(CTContext* ctx, uint32_t baudIndex, uint32_t parity, uint32_t stopBits,
                           uint32_t useCrc) {
    PortSetParameter(ctx, 200, baudIndex, 8, parity, stopBits, useCrc);
    return 0;
}

int BlockSend(CTContext* ctx, uint8_t nad, uint8_t pcb, uint8_t len, const uint8_t* inf,
              uint32_t timeoutMs, FrameSecret secret) {
    uint8_t frame[3 + 254 + 2];
    // 254 is the largest field the frame array has room for: 3 header bytes, 254 of information
    // and 2 of CRC.
    if (len > 254 || (len && !inf)) return IS_INVALID;
    frame[0] = nad;
    frame[1] = pcb;
    frame[2] = len;
    if (len) std::memcpy(frame + 3, inf, len);
    std::size_t n = 3u + len;
    if (ctx->portRecord.UseCRC) {
        putLe16(frame + n, FrameCrc16(frame, n));
        n += 2;
    } else {
        frame[n] = FrameLrc(frame, n);
        ++n;
    }
    // Has to precede PortWrite, because the range it sets applies to the next frame written.
    SetWriteSecret(&ctx->portRecord, secret, n);
    return PortWrite(ctx, static_cast<uint32_t>(n), frame, timeoutMs);
}

int BlockReceive(CTContext* ctx, uint8_t* nad, uint8_t* pcb, uint8_t* inf) {
    uint8_t buffer[kReceiveBuffer] = {};
    const int body = PortRead(ctx, buffer, kReceiveBuffer);
    if (body < 0) return body;
    // The port driver read the announced body; a frame that says otherwise is no frame.
    const int epilogue = ctx->portRecord.UseCRC ? 2 : 1;
    // The returned count covers the information field and the epilogue but not the header: LEN 5
    // with an LRC must give 6. A LEN of 255 is refused because callers provide 254 bytes.
    if (body != buffer[2] + epilogue || buffer[2] > 254) return IS_CHECKSUM;
    *nad = buffer[0];
    *pcb = buffer[1];
    std::memcpy(inf, buffer + 3, buffer[2]);
    return buffer[2];
}

int BlockExchange(CTContext* ctx, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                  uint16_t length, uint8_t* response, uint16_t capacity) {
    if (!dad || !sad || (!command && length) || (!response && capacity)) return IS_INTERNAL;
    if (ctx->LinkState == LINK_FAILED || ctx->LinkState == LINK_TIMED_OUT) {
        BlockResync(ctx);
    } else if (ctx->LinkState == LINK_UNSYNCHRONISED) {
        // sRequest turns this state down, so the call ends with IS_FATAL before any part of the
        // command is sent.
        if (BlockResync(ctx) < 0) return IS_FATAL;
    }
    // The keys a reader sends for INPUT stay out of the raw trace.
    struct SecretAnswers {
        PortDriverState& port;
        SecretAnswers(PortDriverState& p, bool on) : port(p) { port.TraceSecretAnswers = on; }
        // Being a destructor, this clears the flag on each return path of the exchange, failures
        // included.
        ~SecretAnswers() { port.TraceSecretAnswers = 0; }
    } answers(ctx->portRecord,
              *dad == 1 && length >= 2 && command[0] == 0x20 && command[1] == 0x16);
    const FrameSecret secret = CommandSecret(command, length);
    const uint32_t timeout = static_cast<uint32_t>(ctx->ResponseTimeout);
    // P is the start of the piece in transit and Q its end; P equal to length marks the command as
    // delivered. R counts the response bytes collected so far.
    std::size_t P = 0;
    std::size_t Q = 0;
    std::size_t R = 0;
    int retries = kRetries;
    bool readerAbort = false;

    auto sendInformation = [&]() -> int {
        // Destination 1 and source 2 give the node address 0x12.
        const uint8_t nad = static_cast<uint8_t>((*dad & 7) << 4 | (*sad & 7));
        const std::size_t rest = length - P;
        // With 300 bytes and an IFSC of 254, the first block takes 254 bytes and the chaining bit
        // 0x20, the second the remaining 46 without it. P moves only on acknowledgement, so
        // calling this again repeats the same piece.
        const bool more = rest > ctx->IFSC;
        const std::size_t n = more ? ctx->IFSC : rest;
        Q = P + n;
        const uint8_t pcb = static_cast<uint8_t>(ourSeq(ctx) << 6 | (more ? 0x20 : 0));
        if (BlockSend(ctx, nad, pcb, static_cast<uint8_t>(n), command + P, timeout,
                      SecretInPiece(secret, P, n, 3)) < 0) {
            ctx->LinkState = LINK_TIMED_OUT;
            return IS_TIMEOUT;
        }
        ctx->SeqBits ^= 1;
        return 0;
    };
    auto sendControl = [&](uint8_t pcb, int value, uint32_t wait) -> int {
        const uint8_t byte = static_cast<uint8_t>(value);
        if (BlockSend(ctx, 0, pcb, value >= 0 ? 1 : 0, &byte, wait) < 0) {
            ctx->LinkState = LINK_TIMED_OUT;
            return IS_TIMEOUT;
        }
        return 0;
    };
    auto error = [&](unsigned code) -> int {
        // Three errors are answered with an R-block that asks for the expected block again; the
        // fourth in a row gives up. With the reader's bit at 1 and code 1, the R-block is 0x91.
        if (retries == 0) {
            ctx->LinkState = LINK_FAILED;
            return IS_PROTOCOL;
        }
        --retries;
        return sendControl(static_cast<uint8_t>(0x80 | theirSeq(ctx) << 4 | code), -1, timeout);
    };
    // The response does not fit: the reader is asked to abort it.
    auto overflow = [&]() -> int {
        for (int i = 0; i < kRetries; ++i) {
            if (sendControl(S_ABORT, -1, timeout) < 0) return IS_TIMEOUT;
            uint8_t nad = 0;
            uint8_t pcb = 0;
            uint8_t inf[254];
            const int len = BlockReceive(ctx, &nad, &pcb, inf);
            if (len == IS_TIMEOUT) {
                ctx->LinkState = LINK_TIMED_OUT;
                return IS_TIMEOUT;
            }
            // Other frames that arrive meanwhile are dropped and the abort is sent again, three
            // times at most.
            if (len == 0 && pcb == (S_ABORT | S_RESPONSE)) return IS_OVERFLOW;
        }
        ctx->LinkState = LINK_FAILED;
        return IS_PROTOCOL;
    };

    if (int r = sendInformation(); r < 0) return r;
    for (;;) {
        uint8_t nad = 0;
        uint8_t pcb = 0;
        uint8_t inf[254];
        const int len = BlockReceive(ctx, &nad, &pcb, inf);
        int step = 0;
        if (len < 0) {
            // A receive time-out also lands here as code 2, so silence is answered with a request
            // to repeat instead of ending the exchange.
            step = error(len == IS_CHECKSUM ? 1 : 2);
        } else if (!(pcb & 0x80)) {  // I-block
            const bool sending = P != length;
            // A response is accepted only with the expected sequence bit and only after the last
            // piece of the command has gone out.
            if (((pcb >> 6) & 1) != theirSeq(ctx) || (sending && Q != length)) {
                step = error(2);
            } else {
                if (sending) {
                    // The first response block also acknowledges the final piece, so no separate
                    // R-block is needed for it.
                    R = 0;
                    P = length;
                }
                *dad = (nad >> 4) & 7;
                *sad = nad & 7;
                // Flipped before the capacity check, so that the count stays in step with the
                // reader even when the block does not fit.
                ctx->SeqBits ^= 2;
                if (R + static_cast<std::size_t>(len) > capacity) return overflow();
                std::memcpy(response + R, inf, static_cast<std::size_t>(len));
                R += static_cast<std::size_t>(len);
                if (!(pcb & 0x20)) return static_cast<int>(R);
                retries = kRetries;
                // The bit is already flipped, so this R-block names the next block and thereby
                // acknowledges the one just stored.
                step = sendControl(static_cast<uint8_t>(0x80 | theirSeq(ctx) << 4), -1, timeout);
            }
        } else if ((pcb & 0xC0) == 0x80) {  // R-block
            const uint32_t nr = (pcb >> 4) & 1;
            if ((pcb & 0x20) || len != 0) {
                step = error(2);
            } else if (nr != ourSeq(ctx)) {
                // The reader asks for the block just sent once more.
                if (retries == 0) {
                    ctx->LinkState = LINK_FAILED;
                    return IS_PROTOCOL;
                }
                --retries;
                // Undoes the flip made after sending, so the piece goes out again under its old
                // number.
                ctx->SeqBits ^= 1;
                step = sendInformation();
            } else {
                // The reader aborted the chain earlier; its acknowledgement after our abort
                // response closes the exchange.
                if (readerAbort) return IS_ABORT;
                if (Q < length) {
                    retries = kRetries;
                    P = Q;
                    step = sendInformation();
                } else {
                    step = error(2);
                }
            }
        } else if (pcb == S_ABORT) {
            if (len != 0) {
                step = error(2);
            } else {
                step = sendControl(S_ABORT | S_RESPONSE, -1, timeout);
                // While the command is still being sent the abort concerns the command; afterwards
                // it concerns the response, whose collection starts over.
                if (P != length) {
                    readerAbort = true;
                } else {
                    R = 0;
                }
                retries = kRetries;
            }
        } else if ((pcb == S_IFS || pcb == S_WTX) && len == 1) {
            const uint8_t v = inf[0];
            uint32_t wait = timeout;
            if (pcb == S_IFS) {
                // A field size of 0 or 255 would stop the chaining; the request is refused.
                if (v == 0 || v == 255) {
                    step = error(2);
                    if (step < 0) return step;
                    continue;
                }
                // Counts from the next piece on, repeated ones included, because sendInformation
                // works out the size each time.
                ctx->IFSC = v;
            } else {
                // A factor of 5 on a time-out of 1000 ms gives 5000 ms. The product is formed in
                // 64 bits and capped, and a factor of 0 counts as 1.
                wait = static_cast<uint32_t>(
                    std::min<uint64_t>(uint64_t{timeout} * std::max<uint8_t>(v, 1), 0x7FFFFFFF));
            }
            step = sendControl(static_cast<uint8_t>(pcb | S_RESPONSE), v, wait);
            retries = kRetries;
        } else {
            step = error(2);
        }
        if (step < 0) return step;
    }
}

int BlockReaderInfo(CTContext* ctx) {
    PortData* data = ctx->portData;
    uint8_t answer[1024];
    static const uint8_t kStatus[] = {0x20, 0x13, 0x00, 0x81, 0x00};
    int got = 0;
    askReader(ctx, kStatus, sizeof kStatus, answer, 128, &got);
    // The status word is not required to be 90 00 here. The answer 81 02 40 50 90 00 has 6 bytes,
    // so the loop ends at offset 4 and finds both a display and a keypad.
    if (got > 2 && answer[0] == 0x81 && data) {
        // The functional units, as far as the object and the answer reach.
        const int end = std::min(got - 2, 2 + answer[1]);
        for (int i = 2; i < end; ++i) {
            if (answer[i] == 0x40) data->hasDisplay = 1;
            if (answer[i] == 0x50) data->hasKeypad = 1;
        }
    }
    static const uint8_t kResetOld[] = {0x20, 0x10, 0x00, 0x00, 0x00};
    static const uint8_t kSelectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    static const uint8_t kSelectInfo[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x20};
    static const uint8_t kRead[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    // The commands build on each other, so the first failure skips the rest and leaves the maker
    // text as it was.
    if (!askReader(ctx, kResetOld, sizeof kResetOld, answer, sizeof answer, &got) ||
        !askReader(ctx, kSelectMf, sizeof kSelectMf, answer, sizeof answer, &got) ||
        !askReader(ctx, kSelectInfo, sizeof kSelectInfo, answer, sizeof answer, &got) ||
        !askReader(ctx, kRead, sizeof kRead, answer, sizeof answer, &got)) {
        return 0;
    }
    // Leaves out the status word. For 01 03 41 42 43 90 00 the end is 5, and the single object
    // fills it exactly.
    const int end = got - 2;
    for (int i = 0; i + 1 < end;) {
        const int n = answer[i + 1];
        if (i + 2 + n > end) break;
        if (answer[i] == 0x01) {
            // Keeps at most 127 bytes, which leaves room for the terminating zero.
            const int kept = std::min<int>(n, sizeof ctx->readerManufacturer - 1);
            std::memcpy(ctx->readerManufacturer, answer + i + 2, static_cast<std::size_t>(kept));
            ctx->readerManufacturer[kept] = '\0';
        }
        i += 2 + n;
    }
    return 0;
}

int BlockLinkStart(CTContext* ctx) {
    const int r = BlockResync(ctx);
    if (r < 0) return r;
    // Has to follow the resynchronisation, which puts the size back to 32. This call changes only
    // the host's side; the next one tells the reader.
    BlockSetIFSC(ctx, 254);
    BlockSetIFSD(ctx, 254);
    BlockReaderInfo(ctx);
    // The source is 128 bytes and fits the 258-byte field.
    std::memcpy(ctx->readerIdentification, ctx->readerManufacturer, sizeof ctx->readerManufacturer);
    return 0;
}
