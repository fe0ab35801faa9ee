/*
 * Powers up cards in a native-protocol reader, works out from the ATR how to talk to them, and
 * carries commands to them. CardActivate resets the card, AnalyseAtr picks the protocol and its
 * parameters, and a card without a usable ATR is tried as a memory card. The work that depends on
 * the protocol waits for the first command: NativeICCExchange then negotiates a pending PPS, sets
 * the reader's card mode and prepares the link. The engine state holds one working parameter set,
 * swapped by SelectSlot, and one buffer that receives ATRs, PPS answers and memory headers in
 * turn, each overwriting the last.
 */
#include "CardEngine.h"

#include <algorithm>
#include <cstring>

#include "HostT1.h"
#include "MemoryCardCommands.h"
#include "NativeLink.h"

namespace {

constexpr uint32_t kDefaultClockKHz = 4000;
constexpr uint16_t kBufferSize = sizeof(CardEngineState::Buffer);

// D and F by the DI and FI index; 0 marks what the engine does not run. D of the indices 10
// to 15 is 1/x with x = kDInverse.
constexpr unsigned kD[16] = {0, 1, 2, 4, 8, 16, 32, 0, 12, 20, 0, 0, 0, 0, 0, 0};
// Kept as whole numbers so that ComputeEtu can multiply by them: index 12 stands for D = 1/8.
constexpr unsigned kDInverse[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 8, 16, 32, 64};
constexpr unsigned kF[16] = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                             0,   512, 768, 1024, 1536, 2048, 0,    0};

void setStatus(CommandStatus* status, uint8_t sw1, uint8_t sw2) {
    // Callers with no use for a status word, such as the power-off paths of NativeICCExchange,
    // pass null.
    if (!status) return;
    status->sw1 = sw1;
    status->sw2 = sw2;
}

// This test and the next look only at the status byte last stored in the context; neither asks the
// reader.
bool present(const CTContext* ctx) { return (ctx->ReaderStatus & 0x40) != 0; }
bool poweredCard(const CTContext* ctx) { return (ctx->ReaderStatus & 0x60) == 0x60; }

void indicatorsOff(CTContext* ctx) {
    CardEngineState& e = EngineOf(ctx);
    if (e.IndicatorAuto) SetIndicatorBits(EngineOf(ctx), 0x01);
}

// The interface bytes of an ATR as far as the bytes received reach.
struct AtrBytes {
    static constexpr int kGroups = 8;
    // The arrays hold offsets into the ATR, not byte values, with -1 for an absent byte. They are
    // indexed by group number from 1, hence the extra element.
    int ta[kGroups + 1];
    int tb[kGroups + 1];
    int tc[kGroups + 1];
    int td[kGroups + 1];
    int groups = 0;
    bool complete = false;       // every announced byte is there
    std::size_t historical = 0;  // offset of the historical bytes
    std::size_t historicalCount = 0;
};

// For 3B 90 11 00, the high half of the second byte announces TA1 and TD1, found at offsets 2 and
// 3. TD1 announces nothing more, so group 2 is empty and the historical bytes would start at
// offset 4.
AtrBytes walkAtr(const uint8_t* atr, std::size_t length) {
    AtrBytes a;
    std::fill(std::begin(a.ta), std::end(a.ta), -1);
    std::fill(std::begin(a.tb), std::end(a.tb), -1);
    std::fill(std::begin(a.tc), std::end(a.tc), -1);
    std::fill(std::begin(a.td), std::end(a.td), -1);
    if (length < 2) return a;
    std::size_t pos = 2;
    uint8_t y = atr[1] >> 4;
    for (int i = 1;; ++i) {
        // More than eight groups leave the result incomplete, just as a missing announced byte
        // does.
        if (i > AtrBytes::kGroups) return a;
        a.groups = i;
        int* slots[4] = {&a.ta[i], &a.tb[i], &a.tc[i], &a.td[i]};
        for (int bit = 0; bit < 4; ++bit) {
            if (!(y & (1 << bit))) continue;
            if (pos >= length) return a;
            *slots[bit] = static_cast<int>(pos++);
        }
        if (a.td[i] < 0) break;
        y = atr[a.td[i]] >> 4;
    }
    a.historical = pos;
    a.historicalCount = atr[1] & 0x0F;
    // A check byte after the historical bytes is not counted here.
    a.complete = pos + a.historicalCount <= length;
    return a;
}

int groupAfter(const AtrBytes& a, const uint8_t* atr, unsigned protocol, int nth) {
    // The nth interface group (1-based) that follows a TD with `protocol`, from TD2 on.
    int seen = 0;
    for (int i = 2; i <= a.groups; ++i) {
        const int td = a.td[i - 1];
        if (td < 0 || (atr[td] & 0x0F) != protocol) continue;
        // For protocols other than 0 the group right after TD1 is passed over. With TD1 = 81 and
        // TD2 = 31, the first group found for T=1 is therefore group 3.
        if (i < 3 && protocol != 0) continue;
        if (++seen == nth) return i;
    }
    return -1;
}

bool analyseT0(CTContext* ctx, const AtrBytes& a, const uint8_t* atr) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    const int slot = e.CurrentSlot & 1;
    p.Wi = 10;
    if (e.AtrValid[slot]) {
        if (a.tc[2] >= 0) p.Wi = atr[a.tc[2]];
        // Index 1 for both means F 372 and D 1, the rates that hold after a reset; other rates
        // have to be settled by a PPS before the first command.
        if (p.Fi != 1 || p.Di != 1) e.PpsNeeded[slot] = 1;
        if (p.ExtraGuard == 0xFF) {
            p.ExtraGuard = 0;
            e.PpsNeeded[slot] = 1;
        }
    }
    // A WI of 0 would give no waiting time at all.
    if (p.Wi == 0) p.Wi = 10;
    p.T0Ready = 1;
    return true;
}

// Starts from defaults and lets the first T=1 group override them. False means a value the engine
// refuses; AnalyseAtr turns that into CARD_NONE, and CardActivate then tries a warm reset.
bool analyseT1(CTContext* ctx, const AtrBytes& a, const uint8_t* atr) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    const int slot = e.CurrentSlot & 1;
    p.Ifsc = 32;
    p.Wi = 13;
    p.Limit = 4;
    e.T1Crc = 0;
    bool ok = true;
    if (e.AtrValid[slot]) {
        const int g = groupAfter(a, atr, 1, 1);
        if (g > 0) {
            if (a.ta[g] >= 0) {
                const uint8_t ifsc = atr[a.ta[g]];
                // Both ends of the byte's range are refused as field sizes, leaving 1 to 254.
                if (ifsc == 0 || ifsc == 0xFF) ok = false;
                p.Ifsc = ifsc;
            }
            if (ok && a.tb[g] >= 0) {
                // One byte carries two values: 4D gives 13 in the low half and 4 in the high half,
                // which are the defaults above.
                p.Wi = atr[a.tb[g]] & 0x0F;
                p.Limit = atr[a.tb[g]] >> 4;
                if (p.Limit > 9) ok = false;
            }
            if (ok && a.tc[g] >= 0) e.T1Crc = atr[a.tc[g]] & 1;
        }
        if (ok && (p.Fi != 1 || p.Di != 1)) e.PpsNeeded[slot] = 1;
    }
    p.T1State = ok ? 1 : 0;
    return ok;
}

bool analyseT14(CTContext* ctx, const AtrBytes& a, const uint8_t* atr) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    const int slot = e.CurrentSlot & 1;
    if (a.ta[1] < 0) p.Fi = 9;  // the T=14 default without TA1
    // The defaults follow the same scaling as the card's own bytes below: 1843000 is 20 x 92150,
    // and 4605 is 5 x 921.
    p.BwtMs = 1843000;
    p.WaitValue = 4605;
    p.Limit = 64;
    if (e.AtrValid[slot]) {
        const int first = groupAfter(a, atr, 14, 1);
        const int second = groupAfter(a, atr, 14, 2);
        if (first > 0 && a.tb[first] >= 0) p.WaitValue = atr[a.tb[first]] * 921u;
        if (first > 0 && a.tc[first] >= 0) p.Limit = atr[a.tc[first]];
        if (second > 0 && a.ta[second] >= 0) p.BwtMs = atr[a.ta[second]] * 92150u;
        // Index 9 for F is the normal case for this protocol, so it is 9 and not 1 that needs no
        // PPS.
        if (p.Fi != 9 || p.Di != 1 || p.ExtraGuard == 0xFF) e.PpsNeeded[slot] = 1;
    }
    p.Wi = 1;  // the T=14 link state
    return true;
}

// The ATR's part for the response by the mode: 0 none, 1 all, 2 the historical bytes.
int atrPart(const uint8_t* atr, std::size_t length, int mode, uint8_t* response, uint16_t size) {
    if (mode == 0) return 0;
    std::size_t from = 0;
    std::size_t n = length;
    if (mode >= 2) {
        const AtrBytes a = walkAtr(atr, length);
        // An ATR that walkAtr could not follow to its end gives offset and count 0, so no bytes
        // are returned. The second limit covers an ATR that holds fewer historical bytes than it
        // announces.
        from = std::min(a.historical, length);
        n = std::min(a.historicalCount, length - from);
    }
    if (n > size) return IS_OVERFLOW;
    if (n) std::memcpy(response, atr + from, n);
    return static_cast<int>(n);
}

// What the memory-card detection found: a memory type, a card that answered without one, a
// card set to type 0x80 whose memory did not read as one, or nothing.
enum class MemoryFound { Type, Unknown, TypeUnread, Nothing };

MemoryFound detectMemoryCard(CTContext* ctx) {
    CardEngineState& e = EngineOf(ctx);
    // A fresh cold reset refills the buffer; the first byte of the answer then decides the type.
    const int n = NativeColdReset(ctx, e.Buffer, kBufferSize);
    if (n <= 0) {
        NativePowerOff(ctx, 0);
        e.BufferLength = 0;
        return MemoryFound::Nothing;
    }
    e.BufferLength = static_cast<uint16_t>(n);
    switch (e.Buffer[0]) {
        case 0x82:
            ctx->CardProtocol = 0x80;
            return MemoryFound::Type;
        case 0x92:
            ctx->CardProtocol = 0x81;
            return MemoryFound::Type;
        case 0xA2:
            ctx->CardProtocol = 0x82;
            return MemoryFound::Type;
        case 0x00:
        case 0xFF: {
            // Neither value identifies a card, so the type is set to 0x80 and the first four bytes
            // are read from memory instead. The same values again, or a short read, count as no
            // card.
            NativeSetCardMode(ctx, 0, 0x80);
            const int r = NativeReadMemory(ctx, 0, 4, e.Buffer, kBufferSize);
            if (r < 4 || e.Buffer[0] == 0x00 || e.Buffer[0] == 0xFF) {
                e.BufferLength = 0;
                return MemoryFound::Nothing;
            }
            e.BufferLength = 4;
            ctx->CardProtocol = 0x80;
            return e.Buffer[0] == 0x82 ? MemoryFound::Type : MemoryFound::TypeUnread;
        }
        default:
            // CardProtocol stays at the CARD_NONE that CardActivate set, so later commands are
            // answered 64 A5.
            return MemoryFound::Unknown;
    }
}

int initProtocol(CTContext* ctx) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    switch (ctx->CardProtocol) {
        case CARD_T0: {
            // The work waiting time: etu x WI x 960, in microseconds.
            p.WaitValue = static_cast<uint32_t>(
                std::min<uint64_t>(uint64_t{p.EtuUs} * p.Wi * 960u, 0xFFFFFFFFu));
            NativeSetWaitingTime(ctx, WaitingTimeUnits(p.WaitValue / 1000u));
            p.T0Ready = 1;
            return 0;
        }
        case CARD_T1:
            return T1Init(ctx);
        case CARD_T14:
            // For T=14 the fields T0Ready and Wi are reused: here as the sequence number, below as
            // the link state.
            p.T0Ready = 0;  // the send sequence number
            p.T14Aux = 0;
            // The default of 1843000 gives 20 + 1 = 21.
            p.BwtBaseMs = (p.BwtMs / 92150u + 1) & 0xFFFF;
            p.Wi = 1;
            return 0;
        default:
            return 0;
    }
}

// T=14 blocks have no defined way through the reader: the command fails, and the link, once
// its three acknowledgements are spent, is dead.
int t14Exchange(CTContext* ctx) {
    CardParameters& p = EngineOf(ctx).Current;
    // Nothing is sent to the card. The first command moves the state from 1 to 3 and fails with
    // IS_PROTOCOL; the second moves it to 6 and returns T1_DEAD, on which NativeICCExchange powers
    // the card off.
    if (p.Wi >= 6) return T1_DEAD;
    if (p.Wi == 3) {
        p.Wi = 6;
        return T1_DEAD;
    }
    p.Wi = 3;
    return IS_PROTOCOL;
}

}  // namespace

uint32_t CardClockOf(const CTContext* ctx) {
    // Never returns 0, which the etu calculations rely on when they divide by the clock.
    return ctx->cardClockKHz ? ctx->cardClockKHz : kDefaultClockKHz;
}

bool IsMemoryCardType(uint8_t type) {
    return (type >= 0x80 && type <= 0x83) || (type >= 0x90 && type <= 0x93);
}

uint32_t WaitingTimeUnits(uint64_t ms) {
    // Units of 10 ms, rounded to the nearest: 894 gives 89 and 895 gives 90. Larger times stop at
    // 0xFFFF.
    return static_cast<uint32_t>(std::min<uint64_t>((ms + 5) / 10, 0xFFFF));
}

void CardEngineReset(CTContext* ctx) {
    CardEngineState& e = EngineOf(ctx);
    NativePowerOff(ctx, 0);
    e.IndicatorAuto = 1;
    e.Current.T0Ready = 0;
    e.Current.T1State = 0;
    e.Current.Wi = 0;  // T=14 link state
    // Copied after the clearing above, so that a later SelectSlot cannot bring back a protocol
    // marked ready before the reset.
    e.SlotSaved[0] = e.Current;
    e.SlotSaved[1] = e.Current;
    e.CurrentSlot = 0;
    e.IndicatorBits &= static_cast<uint8_t>(~0x11);
}

// Only the parameter set is swapped; AtrValid and PpsNeeded are kept per slot already. Selecting
// the current slot again changes nothing, so unsaved values are not lost.
void SelectSlot(CTContext* ctx, int slot) {
    CardEngineState& e = EngineOf(ctx);
    const int s = slot & 1;
    if (s == e.CurrentSlot) return;
    e.SlotSaved[e.CurrentSlot & 1] = e.Current;
    e.Current = e.SlotSaved[s];
    e.CurrentSlot = static_cast<uint8_t>(s);
}

int ResetAndReadAtr(CTContext* ctx, int slot, int cold) {
    CardEngineState& e = EngineOf(ctx);
    const int n = cold ? NativeColdReset(ctx, e.Buffer, kBufferSize)
                       : NativeWarmReset(ctx, e.Buffer, kBufferSize);
    // Without an answer the card is powered off and the buffer emptied. An answer that does not
    // start with 3B or 3F also returns -1, but stays in the buffer with the power left on.
    if (n <= 0) {
        NativePowerOff(ctx, slot);
        e.BufferLength = 0;
        return -1;
    }
    e.BufferLength = static_cast<uint16_t>(n);
    if (e.Buffer[0] != 0x3B && e.Buffer[0] != 0x3F) return -1;
    // F 372, D 1; a clock too slow for 8 bits of microseconds gets the largest etu.
    e.Current.EtuUs = static_cast<uint8_t>(std::min<uint32_t>(372000u / CardClockOf(ctx), 255));
    return n;
}

// Works on the ATR in the engine's buffer and returns the protocol, or none when the card cannot
// be used as it is. The caller must set AtrValid for the slot first, because otherwise the
// interface bytes are mostly passed over. PpsNeeded is raised here but not cleared.
int AnalyseAtr(CTContext* ctx, int cold) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    const int slot = e.CurrentSlot & 1;
    const uint8_t* atr = e.Buffer;
    const std::size_t length = std::min<std::size_t>(e.BufferLength, kBufferSize);
    const AtrBytes a = walkAtr(atr, length);
    // An ATR cut short of its own interface bytes settles nothing.
    if (length < 2 || (e.AtrValid[slot] && !a.complete)) return 0;
    p.Fi = 1;
    p.Di = 1;
    p.ExtraGuard = 0;
    if (e.AtrValid[slot]) {
        if (a.ta[1] >= 0) {
            p.Fi = atr[a.ta[1]] >> 4;
            p.Di = atr[a.ta[1]] & 0x0F;
        }
        // Tested after a cold reset only, so the same ATR can pass on the warm reset that
        // CardActivate tries next.
        if (a.tb[1] >= 0 && atr[a.tb[1]] != 0 && cold) return 0;  // programming voltage asked
        if (a.tb[2] >= 0) return 0;
        if (a.tc[1] >= 0) p.ExtraGuard = atr[a.tc[1]];
    }
    if (a.td[1] < 0) return analyseT0(ctx, a, atr) ? CARD_T0 : CARD_NONE;
    // T=15 marks global bytes; it offers no protocol of its own.
    unsigned offered = 0;
    for (int i = 1; i <= a.groups; ++i) {
        if (a.td[i] < 0) break;
        const unsigned t = atr[a.td[i]] & 0x0F;
        if (t != 15) offered |= 1u << t;
    }
    // Clearing the lowest bit leaves something only when at least two protocols are offered: T=0
    // and T=1 give 3, and 3 & 2 is 2; T=1 alone gives 2, and 2 & 1 is 0.
    if ((offered & (offered - 1)) != 0) e.PpsNeeded[slot] = 1;
    // The protocol of TD1, the first one offered, is the one used.
    switch (atr[a.td[1]] & 0x0F) {
        case 1:
            return analyseT1(ctx, a, atr) ? CARD_T1 : CARD_NONE;
        case 14:
            return analyseT14(ctx, a, atr) ? CARD_T14 : CARD_NONE;
        case 0:
            return analyseT0(ctx, a, atr) ? CARD_T0 : CARD_NONE;
        default:
            return CARD_NONE;
    }
}

// Returns the length of one bit in microseconds, or 0 when the indices or the result cannot be
// used. F is scaled by 8 to keep three binary places for rounding: at 4000 kHz, F 372 and D 1 give
// 2976 x 1000 / 4000 = 744, and (744 + 4) / 8 = 93.
int ComputeEtu(CTContext* ctx, uint8_t di, uint8_t fi) {
    if (di > 15 || fi > 15) return 0;  // indices from a caller or a card
    const uint64_t f8 = 8ull * kF[fi];
    const uint64_t clock = CardClockOf(ctx);
    if (f8 == 0) return 0;
    if (di >= 10) {
        // Dividing by 1/x becomes a multiplication by x: index 10 with F 372 at 4000 kHz gives
        // 186.
        const uint64_t etu = (kDInverse[di] * f8 * 1000 / clock + 4) / 8;
        return etu > 255 ? 0 : static_cast<int>(etu);
    }
    if (kD[di] == 0) return 0;
    const uint64_t etu = ((f8 / kD[di]) * 1000 / clock + 4) / 8;
    // Rates faster than 14 us per bit are refused, as are results too long for the one-byte etu
    // field.
    return etu < 14 || etu > 255 ? 0 : static_cast<int>(etu);
}

namespace {

// One PPS request in byte mode; its answer into the buffer. The answer's length, or -1.
int ppsRequest(CTContext* ctx, const uint8_t* request, uint16_t length) {
    CardEngineState& e = EngineOf(ctx);
    NativeSetCardMode(ctx, 0, 2);
    const uint8_t protocol = ctx->CardProtocol;
    ctx->CardProtocol = 0;  // no pending PIN command rides on a PPS
    uint16_t n = kBufferSize;
    const int r = NativeCardExchange(ctx, request, length, e.Buffer, &n);
    // Restored before the result is looked at, so a failed request leaves the protocol as it was.
    ctx->CardProtocol = protocol;
    if (r <= 0) return -1;
    e.BufferLength = n;
    return n;
}

// The answer's check against the request: 1 the rates asked for hold, 0 not.
bool ppsAnswerAccepted(CTContext* ctx, unsigned t, bool withPps1) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    const uint8_t* a = e.Buffer;
    const std::size_t n = e.BufferLength;
    if (n < 3 || a[0] != 0xFF) return false;
    const uint8_t pps0 = a[1];
    // Three bytes are the minimum, plus one for each optional byte announced. In FF 10 11 FE one
    // is announced, so four are needed, and their XOR is 0.
    std::size_t need = 3;
    for (uint8_t bit : {0x10, 0x20, 0x40}) {
        if (pps0 & bit) ++need;
    }
    // The answer must hold what its PPS0 announces and check out.
    if (n < need || FrameLrc(a, need) != 0) return false;
    // The card must confirm the same protocol. Answers announcing the second or third optional
    // byte are counted above but refused here.
    if ((pps0 & 0x0F) != t || (pps0 & 0xE0) != 0) return false;
    if (!withPps1) {
        if (pps0 & 0x10) return false;
    } else if (pps0 & 0x10) {
        if (a[2] != 0x11) return false;
    } else {
        // An answer without the rate byte turns the proposal down, which leaves F 372 and D 1 in
        // force.
        p.Di = 1;
        p.Fi = 1;
    }
    p.EtuUs = static_cast<uint8_t>(ComputeEtu(ctx, p.Di, p.Fi));
    return true;
}

}  // namespace

// Returns 1 when the card can be used, which may be under another protocol than before, and 0 when
// the caller should give it up. A first request that gets an answer is decided by that answer
// alone; the warm resets below are for silence.
int MakePps(CTContext* ctx, int slot) {
    CardEngineState& e = EngineOf(ctx);
    CardParameters& p = e.Current;
    const unsigned t = ctx->CardProtocol == CARD_T1 ? 1 : ctx->CardProtocol == CARD_T14 ? 14 : 0;
    uint8_t request[4] = {0xFF, static_cast<uint8_t>(t)};
    uint16_t length = 2;
    const bool withPps1 = p.Di != 1 || p.Fi != 1;
    if (withPps1) {
        // F 372, D 1 is proposed, whatever the ATR offered.
        request[1] |= 0x10;
        request[length++] = 0x11;
        p.Di = 1;
        p.Fi = 1;
    }
    // The check byte makes the XOR of the whole request 0: T=1 without a rate byte becomes FF 01
    // FE.
    request[length] = FrameLrc(request, length);
    ++length;
    if (ppsRequest(ctx, request, length) > 0) return ppsAnswerAccepted(ctx, t, withPps1) ? 1 : 0;

    // No answer: the card takes a warm reset and perhaps a second, plain request.
    auto warm = [&] {
        if (ResetAndReadAtr(ctx, slot, 0) <= 0) return -1;
        e.AtrValid[slot & 1] = 1;
        const int protocol = AnalyseAtr(ctx, 0);
        p.Di = 1;
        p.Fi = 1;
        return protocol;
    };
    const int protocol = warm();
    if (protocol < 0) return 0;
    // After the warm reset the card names the wanted protocol first, so no further request is
    // made.
    if (protocol == ctx->CardProtocol) return 1;
    const uint8_t second[4] = {0xFF, static_cast<uint8_t>(t | 0x10), 0x11,
                               static_cast<uint8_t>(0xFF ^ (t | 0x10) ^ 0x11)};
    if (ppsRequest(ctx, second, 4) <= 0) {
        const int again = warm();
        if (again <= 0) return 0;
        // The second request stayed unanswered too, so the protocol the card names after another
        // warm reset is adopted.
        ctx->CardProtocol = static_cast<uint8_t>(again);
        return 1;
    }
    // Success: the parameters of the protocol in use come from the warm ATR again.
    const std::size_t answer = e.BufferLength;
    uint8_t kept[8];
    std::memcpy(kept, e.Buffer, std::min<std::size_t>(answer, sizeof kept));
    AnalyseAtr(ctx, 0);
    std::memcpy(e.Buffer, kept, std::min<std::size_t>(answer, sizeof kept));
    e.BufferLength = static_cast<uint16_t>(std::min<std::size_t>(answer, sizeof kept));
    p.Di = 1;
    p.Fi = 1;
    return ppsAnswerAccepted(ctx, t, true) ? 1 : 0;
}

// Returns the number of ATR or header bytes put into the response, or IS_OVERFLOW. The card's
// condition is reported only through the status word, so 0 can go with both success and failure.
int CardActivate(CTContext* ctx, uint8_t* response, uint16_t size, int slot, int mode, int cold,
                 CommandStatus* status) {
    CardEngineState& e = EngineOf(ctx);
    SelectSlot(ctx, slot);
    const int s = e.CurrentSlot & 1;
    ctx->CardProtocol = CARD_NONE;
    e.PpsNeeded[s] = 0;
    NativeGetStatus(ctx);
    if (slot != 0) {
        setStatus(status, 0x6B, 0x00);
        return 0;
    }
    if (!present(ctx)) {
        setStatus(status, 0x64, 0xA1);
        return 0;
    }
    if (e.IndicatorAuto) SetIndicatorBits(EngineOf(ctx), 0x11);

    int data = 0;
    // The status word of an activation that settled something other than a usable card.
    uint8_t partial = 0;
    int r = ResetAndReadAtr(ctx, 0, cold);
    if (r > 0) {
        e.AtrValid[s] = 1;
        ctx->CardProtocol = static_cast<uint8_t>(AnalyseAtr(ctx, cold));
        if (ctx->CardProtocol == CARD_NONE) {
            // Second chance with a warm reset, after which a card may present a different ATR and
            // AnalyseAtr no longer objects to TB1.
            r = ResetAndReadAtr(ctx, 0, 0);
            e.AtrValid[s] = 1;
            ctx->CardProtocol = static_cast<uint8_t>(r > 0 ? AnalyseAtr(ctx, 0) : CARD_NONE);
            if (ctx->CardProtocol == CARD_NONE || r <= 0) {
                setStatus(status, 0x64, 0xA3);
                return 0;
            }
        }
        data = atrPart(e.Buffer, e.BufferLength, mode, response, size);
        if (data < 0) return data;
        setStatus(status, 0x90, 0x01);
    } else if (!cold) {
        setStatus(status, 0x64, 0xA7);
        indicatorsOff(ctx);
        return 0;
    } else {
        e.AtrValid[s] = 0;
        const MemoryFound found = detectMemoryCard(ctx);
        if (found != MemoryFound::Nothing) {
            // A memory card has a header of at most four bytes in place of an ATR. Mode 2 returns
            // its third and fourth byte, and nothing when the header is shorter.
            const std::size_t n = std::min<std::size_t>(e.BufferLength, 4);
            if (mode == 1) {
                if (n > size) return IS_OVERFLOW;
                std::memcpy(response, e.Buffer, n);
                data = static_cast<int>(n);
            } else if (mode == 2 && n >= 4) {
                if (size < 2) return IS_OVERFLOW;
                response[0] = e.Buffer[2];
                response[1] = e.Buffer[3];
                data = 2;
            }
        }
        partial = found == MemoryFound::Unknown      ? 0xA5
                  : found == MemoryFound::TypeUnread ? 0xA6
                  : found == MemoryFound::Nothing    ? 0xA7
                                                     : 0;
        setStatus(status, 0x90, 0x00);
    }
    // Outranks the words set above: a card that is gone or without power is reported as such, even
    // if the reset had answered.
    if (!poweredCard(ctx)) {
        setStatus(status, 0x64, present(ctx) ? 0xA2 : 0xA1);
        indicatorsOff(ctx);
        return 0;
    }
    // Makes the next NativeICCExchange set the card mode and, for processor cards, prepare the
    // protocol.
    e.CardFresh = 1;
    if (partial) setStatus(status, 0x62, partial);
    if (ctx->CardProtocol & 0x80) MemoryInit(ctx);
    return data;
}

void CardDeactivate(CTContext* ctx, int keep, CommandStatus* status) {
    // With keep set the card stays powered, and only the status word is filled in.
    if (!keep) {
        NativePowerOff(ctx, 0);
        indicatorsOff(ctx);
    }
    setStatus(status, 0x90, 0x00);
}

int T0Exchange(CTContext* ctx, const uint8_t* command, uint16_t length, uint8_t* response,
               uint16_t* responseLength) {
    const uint16_t capacity = *responseLength;
    *responseLength = 0;
    if (!EngineOf(ctx).Current.T0Ready) return -1;
    // The longest command is a 5-byte header with 255 data bytes.
    if (length > 260) return -2;
    uint8_t tpdu[261];
    uint16_t n = length;
    // A command of four bytes has no length byte, so a 00 is added as the fifth.
    if (length == 4) {
        std::memcpy(tpdu, command, 4);
        tpdu[4] = 0x00;
        // The data must fill the command exactly: 00 A4 00 00 02 3F 00 has 2 + 5 = 7 bytes and
        // passes, while an eighth byte is refused.
        n = 5;
    } else if (length == 5 || (length > 5 && length == command[4] + 5u)) {
        std::memcpy(tpdu, command, length);
    } else {
        return -1;  // a command with data and Le is no T=0 command
    }
    uint16_t got = capacity;
    const int r = NativeCardExchange(ctx, tpdu, n, response, &got, CommandSecret(tpdu, n));
    if (r < 0) return r;
    *responseLength = got;
    return 0;
}

int NativeICCExchange(CTContext* ctx, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                      uint16_t length, uint8_t* response, uint16_t capacity, int slot) {
    if (!ctx || !dad || !sad || (!command && length) || !response) return IS_INTERNAL;
    // Each engine-made answer needs two bytes for its status word, so a smaller buffer is refused
    // before anything is done.
    if (capacity < 2) return IS_OVERFLOW;
    CardEngineState& e = EngineOf(ctx);
    *dad = *sad;
    SelectSlot(ctx, slot);
    const int s = e.CurrentSlot & 1;
    NativeGetStatus(ctx);
    // The answer the engine builds: a status word alone.
    auto engineAnswer = [&](uint8_t sw1, uint8_t sw2) {
        *sad = 1;
        response[0] = sw1;
        response[1] = sw2;
        return 2;
    };
    // The source address must be 2 or 5; other callers get 6F 82 and the card is not touched.
    if (*sad != 2 && *sad != 5) return engineAnswer(0x6F, 0x82);
    if (slot == 0 && !poweredCard(ctx)) return engineAnswer(0x64, present(ctx) ? 0xA2 : 0xA1);
    *sad = slot == 0 ? 0 : 2;

    int n = -1;
    uint8_t sw1 = 0;
    uint8_t sw2 = 0;
    if (IsMemoryCardType(ctx->CardProtocol)) {
        if (e.CardFresh) {
            e.CardFresh = 0;
            NativeSetCardMode(ctx, 0, ctx->CardProtocol);
        }
        CommandStatus st;
        const int data = MemoryCardExecute(ctx, command, length, response,
                                           static_cast<uint16_t>(capacity - 2), &st);
        if (data < 0) return data;
        n = data;
        sw1 = st.sw1;
        sw2 = st.sw2;
    } else if (ctx->CardProtocol & 0x80) {
        return engineAnswer(0x64, 0xA5);
    } else if (ctx->CardProtocol == CARD_NONE) {
        return engineAnswer(0x64, 0xA5);
    } else {
        // Negotiated before the card mode is set below, because ppsRequest leaves the reader in
        // mode 2.
        if (e.PpsNeeded[s]) {
            if (!MakePps(ctx, slot)) {
                CardDeactivate(ctx, 0, nullptr);
                return engineAnswer(0x64, 0xAA);
            }
        }
        // Cleared after MakePps and not before, since the AnalyseAtr on its warm-reset path can
        // raise the flag again.
        e.PpsNeeded[s] = 0;
        int r = 0;
        if (e.CardFresh) {
            e.CardFresh = 0;
            // The reader's modes count from 0 where CardProtocol counts from 1: T=0 gives mode 0
            // and T=1 gives mode 1.
            NativeSetCardMode(ctx, 0, static_cast<uint8_t>(ctx->CardProtocol - 1));
            r = initProtocol(ctx);
        }
        uint16_t got = capacity;
        // A failed preparation skips the exchange, and its code goes through the same mapping to a
        // status word as a failed command.
        if (r >= 0) {
            switch (ctx->CardProtocol) {
                case CARD_T0:
                    r = T0Exchange(ctx, command, length, response, &got);
                    break;
                case CARD_T1:
                    r = T1Exchange(ctx, command, length, response, capacity, &got);
                    break;
                default:
                    r = t14Exchange(ctx);
                    break;
            }
        }
        if (r >= 0) {
            // The card's own answer, its status word included.
            if (slot == 0 && !poweredCard(ctx))
                return engineAnswer(0x64, present(ctx) ? 0xA2 : 0xA1);
            // The count already includes the card's own status word, so nothing is appended on
            // this path.
            return got;
        }
        *sad = 1;
        switch (r) {
            case T1_NO_BLOCK:
                sw1 = 0x64, sw2 = 0xAB;
                break;
            case T1_DEAD:
                CardDeactivate(ctx, 0, nullptr);
                sw1 = 0x64, sw2 = 0xA9;
                break;
            case IS_TIMEOUT:
                sw1 = 0x64, sw2 = 0xA0;
                break;
            default:
                sw1 = 0x64, sw2 = 0xA8;
                break;
        }
        // A failed exchange returns no data, so the status word goes to the start of the response.
        n = 0;
    }
    // A card the engine itself powered off (a dead link) keeps its status word.
    const bool deadLink = sw1 == 0x64 && sw2 == 0xA9;
    if (slot == 0 && !deadLink && !poweredCard(ctx)) {
        return engineAnswer(0x64, present(ctx) ? 0xA2 : 0xA1);
    }
    response[n] = sw1;
    response[n + 1] = sw2;
    return n + 2;
}
