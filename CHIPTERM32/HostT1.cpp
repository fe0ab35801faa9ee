/*
 * Drives T=1 on the host. T1Init derives the waiting times and announces the host's field size,
 * then T1Exchange sends a command as one or more I-blocks and loops over the card's blocks until
 * the answer is complete. Each block is built, sent and checked through BlockIo in the engine's
 * single buffer, so a received block must be used up before the next one is prepared. Sequence
 * bits, card field size and protocol state live in the card's current parameters and carry over
 * from one command to the next. A lost exchange leaves the state at T1_RESYNCH, which the next
 * command tries to repair first.
 */
#include "HostT1.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "CTBCSData.h"
#include "CardEngine.h"
#include "NativeLink.h"

namespace {

constexpr uint16_t kBufferSize = sizeof(CardEngineState::Buffer);
constexpr std::size_t kMaxResponse = 0xD000;
constexpr uint8_t kIfsd = 0x20;
constexpr int kRetries = 3;

enum : uint8_t {
    S_RESYNCH = 0xC0,
    S_IFS = 0xC1,
    S_ABORT = 0xC2,
    S_WTX = 0xC3,
    S_RESPONSE = 0x20,
};

// The numbers matter outside this enum: IccStatusObject uses the stored state as an index into its
// own code table.
enum T1State : uint8_t { T1_NOT_STARTED = 0, T1_READY = 1, T1_RESYNCH = 2, T1_FAILED = 3 };

// Where the block the host sends stands: its length, for the transceive, and the PIN it
// carries, for the trace.
struct Prepared {
    uint16_t length = 0;
    FrameSecret secret;
};

uint16_t epilogueSize(const CardEngineState& e) { return e.T1Crc ? 2 : 1; }

// The reader's waiting time from a block waiting time in milliseconds.
void setReaderWaitingTime(CTContext* ctx, uint32_t bwtMs) {
    NativeSetWaitingTime(ctx, WaitingTimeUnits(bwtMs));
}

// Prepares the block in the buffer and sends it; the card's block comes back into the buffer.
struct BlockIo {
    CTContext* ctx;
    CardEngineState& e;
    Prepared prepared;

    // INF bytes must already stand at Buffer[3] onwards, because the check bytes computed here
    // cover them. Returns 0 without touching the buffer when the card is gone, otherwise 1.
    int prepare(uint8_t pcb, uint8_t len, FrameSecret secret = {}) {
        // A card that is gone takes no block.
        if (!(ctx->ReaderStatus & 0x40)) return 0;
        e.Buffer[0] = 0;
        e.Buffer[1] = pcb;
        e.Buffer[2] = len;
        const std::size_t body = 3u + len;
        if (e.T1Crc) {
            putLe16(e.Buffer + body, FrameCrc16(e.Buffer, body));
        } else {
            e.Buffer[body] = FrameLrc(e.Buffer, body);
        }
        prepared.length = static_cast<uint16_t>(body + epilogueSize(e));
        // The secret's position counts from the start of INF; the three header bytes in front of
        // it move it to its place in the block.
        prepared.secret = ShiftSecret(secret, 3);
        return 1;
    }

    int transceive() {
        uint8_t block[kBufferSize];
        // The answer is received into e.Buffer, so the outgoing block is sent from a copy.
        std::memcpy(block, e.Buffer, prepared.length);
        uint16_t n = kBufferSize;
        const int r =
            NativeCardExchange(ctx, block, prepared.length, e.Buffer, &n, prepared.secret);
        if (r < 0) {
            // A zero length tells T1Exchange that no PCB arrived, so it does not judge a stale
            // one.
            e.BufferLength = 0;
            return r;
        }
        e.BufferLength = n;
        // The walk over the answer stays within what came: header, LEN bytes, epilogue.
        if (n < 3 + epilogueSize(e) || n != 3u + e.Buffer[2] + epilogueSize(e)) return IS_CHECKSUM;
        if (e.Buffer[0] != 0) return IS_PROTOCOL;
        if (e.T1Crc) {
            // The CRC runs over the whole block including its two check bytes; an intact block
            // then leaves a fixed residue, so no separate comparison is needed. The LRC branch
            // works alike with a result of 0.
            uint16_t reg = CRC16_PRESET;
            for (uint16_t i = 0; i < n; ++i) reg = Crc16Step(reg, e.Buffer[i]);
            if (reg != CRC16_GOOD_RESIDUE) return IS_CHECKSUM;
        } else if (FrameLrc(e.Buffer, n) != 0) {
            return IS_CHECKSUM;
        }
        return n;
    }

    // A block without INF, or with one byte.
    int send(uint8_t pcb, int value = -1) {
        uint8_t len = 0;
        if (value >= 0) {
            e.Buffer[3] = static_cast<uint8_t>(value);
            len = 1;
        }
        return prepare(pcb, len);
    }
};

}  // namespace

int T1PrepareBlock(CTContext* ctx, uint8_t pcb, uint8_t len) {
    BlockIo io{ctx, EngineOf(ctx), {}};
    return io.prepare(pcb, len);
}

int T1Transceive(CTContext* ctx) {
    // The block in the buffer as prepared: its LEN byte tells its length.
    CardEngineState& e = EngineOf(ctx);
    BlockIo io{ctx, e, {}};
    io.prepared.length = static_cast<uint16_t>(3u + e.Buffer[2] + epilogueSize(e));
    return io.transceive();
}

// Sends an S-request up to three times until the card confirms it with the same PCB plus bit 0x20
// and no INF; C0 for instance must come back as E0. Success returns the positive block length and
// sets T1_READY, failure returns a negative T1Result and leaves T1_RESYNCH.
int T1SBlock(CTContext* ctx, uint8_t request) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    BlockIo io{ctx, e, {}};
    for (int i = 0; i < kRetries; ++i) {
        if (!io.send(request)) {
            p.T1State = T1_RESYNCH;
            return T1_NO_BLOCK;
        }
        const int r = io.transceive();
        if (r > 0 && e.Buffer[1] == (request | S_RESPONSE) && e.Buffer[2] == 0) {
            p.T1State = T1_READY;
            return r;
        }
    }
    p.T1State = T1_RESYNCH;
    return T1_PROTOCOL;
}

int T1SetIfsd(CTContext* ctx) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    BlockIo io{ctx, e, {}};
    for (int i = 0; i < kRetries; ++i) {
        if (!io.send(S_IFS, kIfsd)) {
            p.T1State = T1_RESYNCH;
            return T1_NO_BLOCK;
        }
        if (io.transceive() > 0 && e.Buffer[1] == (S_IFS | S_RESPONSE) && e.Buffer[2] == 1 &&
            e.Buffer[3] == kIfsd) {
            break;
        }
    }
    // A card that does not answer keeps the default field size of 32 all the same.
    p.T1State = T1_READY;
    return 0;
}

// Must run after each activation. T1SetIfsd at its end sets T1_READY, which is also the way out of
// T1_FAILED, since T1Exchange refuses that state at once.
int T1Init(CTContext* ctx) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    p.HostSeq = 0;
    p.CardSeq = 0;
    const uint64_t etu = p.EtuUs;
    const unsigned cwi = std::min<unsigned>(p.Wi, 15);
    const unsigned bwi = std::min<unsigned>(p.Limit, 9);
    // Character waiting time in milliseconds, rounded to nearest. With an etu of 93 us and an
    // exponent of 13 this is (93 * 8203 + 500) / 1000 = 763.
    p.WaitValue = static_cast<uint32_t>((etu * ((1u << cwi) + 11) + 500) / 1000);
    // Block waiting time of 2^BWI * 960 * 372 clocks plus 11 etu. With exponent 4, a clock value
    // of 3571 and an etu of 93 us it gives 1600 + 1 = 1601 ms.
    const uint64_t bwt =
        (uint64_t{1} << bwi) * 357120u / CardClockOf(ctx) + (etu * 11 + 500) / 1000;
    p.BwtBaseMs = static_cast<uint32_t>(std::min<uint64_t>(bwt, 0xFFFFFFFEu));
    p.BwtMs = p.BwtBaseMs;
    p.BwtPlusOne = static_cast<uint16_t>(std::min<uint64_t>(uint64_t{p.BwtMs} + 1, 0xFFFF));
    p.WtxFactor = 1;
    setReaderWaitingTime(ctx, p.BwtMs);
    return T1SetIfsd(ctx);
}

int T1StateCode(CTContext* ctx) {
    switch (EngineOf(ctx).Current.T1State) {
        case T1_NOT_STARTED:
            return 0;
        case T1_READY:
            return 2;
        case T1_RESYNCH:
            return 4;
        default:
            return 5;
    }
}

// Each pass of the loop transceives the prepared block, judges the answer and prepares the next
// one. P and Q bound the command piece in flight, got counts the answer bytes stored, and sending
// stays true until the card's first valid I-block. The caller gets a length other than 0 only with
// T1_OK.
int T1Exchange(CTContext* ctx, const uint8_t* command, uint16_t length, uint8_t* response,
               uint16_t capacity, uint16_t* responseLength) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    *responseLength = 0;
    if (p.T1State == T1_FAILED) return T1_DEAD;
    if (p.T1State == T1_RESYNCH) {
        int r = T1SBlock(ctx, S_RESYNCH);
        if (r > 0) {
            // A confirmed resynchronisation restarts both sequence counters at 0, and the field
            // size is announced again before the command goes out.
            p.HostSeq = 0;
            p.CardSeq = 0;
            r = T1SetIfsd(ctx);
        }
        if (r < 0) {
            // Without a card the state stays T1_RESYNCH, so a later command tries again instead of
            // finding the protocol dead.
            if (r == T1_NO_BLOCK) return r;
            p.T1State = T1_FAILED;
            return T1_DEAD;
        }
    }
    if (p.T1State != T1_READY) return T1_PROTOCOL;

    BlockIo io{ctx, e, {}};
    const FrameSecret secret = CommandSecret(command, length);
    std::size_t P = 0;
    std::size_t Q = 0;
    std::size_t got = 0;
    bool sending = true;
    bool cardAbort = false;
    int retries = kRetries;
    CardParameters saved = p;

    // Builds the I-block for the piece starting at P. With 70 bytes and a card field size of 32
    // the pieces are 32, 32 and 6, the first two with the more bit 0x20. An empty command still
    // gives one block without INF.
    auto sendInformation = [&]() -> int {
        const std::size_t rest = length - P;
        const bool more = rest > p.Ifsc;
        const std::size_t n = more ? p.Ifsc : rest;
        if (n) std::memcpy(e.Buffer + 3, command + P, n);
        Q = P + n;
        saved = p;
        const uint8_t pcb = static_cast<uint8_t>((p.HostSeq & 1) << 6 | (more ? 0x20 : 0));
        if (!io.prepare(pcb, static_cast<uint8_t>(n), SecretInPiece(secret, P, n, 0))) {
            p.T1State = T1_RESYNCH;
            return T1_NO_BLOCK;
        }
        // HostSeq now holds the number of the next block, which is what the card's R-block carries
        // when it accepts this one.
        p.HostSeq ^= 1;
        return 0;
    };
    auto sendControl = [&](uint8_t pcb, int value = -1) -> int {
        if (!io.send(pcb, value)) {
            p.T1State = T1_RESYNCH;
            return T1_NO_BLOCK;
        }
        return 0;
    };
    // An R-block asking for the card's block again; the error code when the faulty answer's
    // PCB had bit 6 set.
    auto retry = [&](int error, bool answered, uint8_t faultyPcb) -> int {
        if (retries == 0) {
            p.T1State = T1_RESYNCH;
            return T1_PROTOCOL;
        }
        --retries;
        const int code = answered && (faultyPcb & 0x40) ? error : 0;
        return sendControl(static_cast<uint8_t>(0x80 | (p.CardSeq & 1) << 4 | code));
    };

    if (int r = sendInformation(); r < 0) return r;
    for (;;) {
        // Cleared before every transceive so that only a PIN answer from this exchange counts.
        ctx->ReaderPinAnswer = 0;
        const int t = io.transceive();
        if (ctx->ReaderPinAnswer) {
            // The reader ended the PIN entry itself: its two bytes are the status word.
            const std::size_t n = std::min<std::size_t>(e.BufferLength, 2);
            if (capacity < n) return T1_PROTOCOL;
            std::memcpy(response, e.Buffer, n);
            *responseLength = static_cast<uint16_t>(n);
            // Takes the parameters back to the snapshot made before the last I-block, including
            // the sequence bit that block had advanced.
            p = saved;
            return T1_OK;
        }
        // A waiting time extension covers one answer only, so the base time returns as soon as
        // that wait is over.
        if (p.WtxFactor != 1) {
            p.BwtMs = p.BwtBaseMs;
            p.WtxFactor = 1;
            setReaderWaitingTime(ctx, p.BwtMs);
        }
        const int error = t == IS_CHECKSUM ? 1 : 2;
        const bool answered = e.BufferLength >= 2;
        const uint8_t pcb = answered ? e.Buffer[1] : 0;
        int step = 0;
        if (t < 0) {
            step = retry(error, answered, pcb);
        } else {
            const uint8_t len = e.Buffer[2];
            if (cardAbort) {
                // After confirming the card's abort the host waits for an empty block whose bit 4
                // matches HostSeq. The command has failed, yet the protocol stays ready for the
                // next one.
                if ((pcb & 0x60) == 0 && len == 0 && ((pcb >> 4) & 1) == (p.HostSeq & 1)) {
                    p.T1State = T1_READY;
                    return T1_PROTOCOL;
                }
                step = retry(error, true, pcb);
            } else if (!(pcb & 0x80)) {  // I-block
                // The card may answer only when the whole command has gone out, and its sequence
                // bit must be the expected one; a repeated block is therefore not stored twice.
                if (((pcb >> 6) & 1) != (p.CardSeq & 1) || (sending && Q != length)) {
                    step = retry(2, true, pcb);
                } else {
                    if (sending) {
                        sending = false;
                        got = 0;
                    }
                    p.CardSeq ^= 1;
                    if (got + len > kMaxResponse || got + len > capacity) {
                        // The check comes before the copy, so response is never overrun. Even when
                        // the card confirms the abort the command fails, as its answer is
                        // incomplete.
                        const int r = T1SBlock(ctx, S_ABORT);
                        if (r < 0) return r;
                        p.T1State = T1_READY;
                        return T1_PROTOCOL;
                    }
                    std::memcpy(response + got, e.Buffer + 3, len);
                    got += len;
                    if (!(pcb & 0x20)) {
                        p.T1State = T1_READY;
                        *responseLength = static_cast<uint16_t>(got);
                        return T1_OK;
                    }
                    retries = kRetries;
                    // CardSeq has already advanced, so this R-block acknowledges the stored piece
                    // and asks for the next.
                    step = sendControl(static_cast<uint8_t>(0x80 | (p.CardSeq & 1) << 4));
                }
            } else if ((pcb & 0xC0) == 0x80) {  // R-block
                if ((pcb & 0x20) || len != 0 || !sending) {
                    step = retry(2, true, pcb);
                } else if (((pcb >> 4) & 1) != (p.HostSeq & 1)) {
                    // The card asks for the last block again.
                    if (retries == 0) {
                        p.T1State = T1_RESYNCH;
                        return T1_PROTOCOL;
                    }
                    --retries;
                    // Stepping the bit back while P stays unchanged makes sendInformation build
                    // the same piece under the same number.
                    p.HostSeq ^= 1;
                    step = sendInformation();
                } else if (Q < length) {
                    retries = kRetries;
                    P = Q;
                    step = sendInformation();
                } else {
                    // The last piece was acknowledged but no answer came with it, so the host asks
                    // for the card's I-block.
                    step = retry(2, true, pcb);
                }
            } else {  // S-block
                // With LEN 0 this is a check byte, so value counts only in the branches that
                // require LEN 1.
                const uint8_t value = e.Buffer[3];
                if (pcb == S_ABORT && len == 0) {
                    step = sendControl(S_ABORT | S_RESPONSE);
                    if (sending) {
                        cardAbort = true;
                    } else {
                        // The card gave up its own answer; what it sends next is stored from the
                        // start of response.
                        got = 0;
                        Q = 0;
                    }
                    retries = kRetries;
                } else if (pcb == S_WTX && len == 1) {
                    p.WtxFactor = value;
                    // The factor applies to the base time, not to an earlier extension: 3 with a
                    // base of 1601 ms gives 4803 ms.
                    p.BwtMs = static_cast<uint32_t>(
                        std::min<uint64_t>(uint64_t{value} * p.BwtBaseMs, 0xFFFFFFFEu));
                    setReaderWaitingTime(ctx, p.BwtMs);
                    retries = kRetries;
                    step = sendControl(S_WTX | S_RESPONSE, value);
                } else if (pcb == S_IFS && len == 1 && value >= 0x10 && value <= 0xFE) {
                    // The new size takes effect with the next I-block built, even in the middle of
                    // a chain.
                    p.Ifsc = value;
                    retries = kRetries;
                    step = sendControl(S_IFS | S_RESPONSE, value);
                } else {
                    step = retry(2, true, pcb);
                }
            }
        }
        if (step < 0) return step;
    }
}
