/*
 * Turns bytes from the card and the reader into decisions, sending nothing itself and keeping no
 * state between calls. ParseAtr fills an AtrInterface and may lower its rate byte. A Fi/Di byte
 * goes out through BuildPps, CheckPpsAnswer tells which one is then in force, and
 * SetParametersData packs it for the reader. FirstVoltage and NextVoltage serve a separate
 * power-up sequence that steps down until NextVoltage returns 0.
 */
#include "ccid_card.h"

#include <cstring>

#include "ccid_messages.h"

namespace zorccid {

namespace {

constexpr ULONG kFi[16] = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                           0,   512, 768, 1024, 1536, 2048, 0,    0};
constexpr ULONG kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};
constexpr ULONG kFmax[16] = {4000, 5000, 6000, 8000,  12000, 16000, 20000, 0,
                             0,    5000, 7500, 10000, 15000, 20000, 0,     0};

// Reverses the bit order, then complements: 0x03 becomes 0xC0 and then 0x3F, the TS that ParseAtr
// goes on to accept.
UCHAR invert(UCHAR b) {
    UCHAR v = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (b & (1 << bit)) v |= static_cast<UCHAR>(0x80 >> bit);
    }
    return static_cast<UCHAR>(~v);
}

// Bits per second from fmax in kHz: fi 9 and di 4 give 5000 * 8 * 1000 / 512 = 78125. fi must name
// a nonzero kFi entry, so ParseAtr replaces undefined indexes before it calls this.
ULONG rate(UCHAR fi, UCHAR di) {
    return static_cast<ULONG>(static_cast<ULONGLONG>(kFmax[fi]) * kDi[di] * 1000 / kFi[fi]);
}

}  // namespace

ULONG FiOf(UCHAR index) { return kFi[index & 0x0F]; }
ULONG DiOf(UCHAR index) { return kDi[index & 0x0F]; }
ULONG FmaxOf(UCHAR index) { return kFmax[index & 0x0F]; }

void ResetAtrInterface(AtrInterface* a) {
    std::memset(a->ta, 0, sizeof a->ta);
    std::memset(a->tb, 0, sizeof a->tb);
    std::memset(a->tc, 0, sizeof a->tc);
    std::memset(a->td, 0, sizeof a->td);
    a->ta[1] = 0x11;
    // Counts when TD2 names T=15 but TA3 is absent: ParseAtr then finds class 1, where a 0 would
    // make it refuse the ATR.
    a->ta[3] = 0x01;
    a->tb[1] = 0x45;
}

bool ParseAtr(const UCHAR* raw, ULONG length, ULONG maxDataRate, AtrInterface* a) {
    if (!raw || length < 2) return false;
    // A copy: the bytes at most an ATR can have, the caller's buffer stays as read.
    UCHAR atr[64];
    if (length > sizeof atr) length = sizeof atr;
    std::memcpy(atr, raw, length);
    if (atr[0] == 0x03) {
        for (ULONG i = 0; i < length; ++i) atr[i] = invert(atr[i]);
    }
    if (atr[0] != 0x3B && atr[0] != 0x3F) return false;
    a->ts = atr[0];
    a->t0 = atr[1];
    ResetAtrInterface(a);
    ULONG pos = 2;
    UCHAR y = atr[1] >> 4;
    ULONG groups = 0;
    while (pos < length && y != 0 && groups < 15) {
        const ULONG i = ++groups;
        UCHAR* fields[4] = {&a->ta[i], &a->tb[i], &a->tc[i], &a->td[i]};
        a->td[i] = 0;
        for (int which = 0; which < 4; ++which) {
            if (!(y & (1 << which))) continue;
            // Announced but the answer ends: no byte is taken from beyond it.
            if (pos >= length) return false;
            *fields[which] = atr[pos++];
        }
        // TDi's high nibble announces the next group; without TDi the chain ends. T0 0x95 gives y
        // = 9, so TA1 and TD1 are read, and 5 historical bytes follow the groups.
        y = (y & 0x08) ? static_cast<UCHAR>(a->td[i] >> 4) : 0;
    }
    // Still announced with no byte left.
    if (y != 0 && groups < 15 && pos >= length) return false;
    const ULONG k = atr[1] & 0x0F;
    if (groups >= 15 || pos + k > length) return false;
    std::memcpy(a->historical, atr + pos, k);
    a->historicalLength = static_cast<UCHAR>(k);
    a->firstProtocol = a->td[1] & 0x0F;
    if (a->firstProtocol == 15) return false;

    // RFU rates fall back to the next lower index that is defined.
    UCHAR fi = a->ta[1] >> 4, di = a->ta[1] & 0x0F;
    while (fi > 0 && kFi[fi] == 0) --fi;
    while (di > 1 && kDi[di] == 0) --di;
    if (kDi[di] == 0) di = 1;
    // The card's fastest rate must not exceed the reader's.
    while (di > 1 && rate(fi, di) > maxDataRate) {
        // Steps by index, not by Di: below index 8 (12) lies index 7 (64), which is faster and
        // gets passed as well. With fi 9, index 6 runs at 312500 bit/s; a limit of 200000 leads to
        // index 5 at 156250. Index 1 is the floor.
        do {
            --di;
        } while (di > 1 && kDi[di] == 0);
    }
    a->ta[1] = static_cast<UCHAR>(fi << 4 | di);
    a->f = kFi[fi];
    a->d = kDi[di];

    a->clockStop = 0;
    a->classIndicator = 1;
    for (ULONG i = 2; i <= 14; ++i) {
        // The TA after a T=15 TD holds the clock stop in its top two bits and the classes below.
        // Ending at 14 keeps i + 1 inside ta.
        if ((a->td[i] & 0x0F) == 15) {
            a->clockStop = a->ta[i + 1] >> 6;
            a->classIndicator = a->ta[i + 1] & 0x3F;
        }
    }
    return a->classIndicator != 0 && a->classIndicator <= 7;
}

VoltagePlan FirstVoltage(ULONG features, UCHAR voltageSupport) {
    VoltagePlan p;
    p.allowed = voltageSupport & 0x07;
    if (features & kFeatureAutoVoltage) {
        p.powerSelect = 0;
        p.nextStart = 1;
    } else if (features & kFeatureAutoActivation) {
        p.powerSelect = 0;
        // From 4, NextVoltage can still try codes 3, 2 and 1; the automatic-voltage branch starts
        // at 1, which leaves nothing lower.
        p.nextStart = 4;
    } else {
        p.powerSelect = (voltageSupport & 0x04) ? 3 : (voltageSupport & 0x02) ? 2 : 1;
        p.nextStart = 1;
    }
    return p;
}

UCHAR NextVoltage(UCHAR used, UCHAR nextStart, UCHAR allowed) {
    const UCHAR d = used ? used : nextStart;
    // With used 3 and allowed 0x05, code 2 is skipped and 1 is returned.
    for (int c = d - 1; c >= 1; --c) {
        if (allowed & (1u << (c - 1))) return static_cast<UCHAR>(c);
    }
    return 0;
}

void BuildPps(UCHAR t, UCHAR fidi, UCHAR out[4]) {
    out[0] = 0xFF;
    out[1] = static_cast<UCHAR>(0x10 | (t & 0x0F));
    out[2] = fidi;
    // Makes the XOR of all four bytes 0: T=1 with 0x95 gives FF 11 95 7B.
    out[3] = static_cast<UCHAR>(out[0] ^ out[1] ^ out[2]);
}

bool CheckPpsAnswer(const UCHAR* answer, ULONG length, UCHAR t, UCHAR sentFidi,
                    UCHAR* negotiatedFidi) {
    if (!answer || length < 3 || answer[0] != 0xFF || (answer[1] & 0x0F) != (t & 0x0F))
        return false;
    if (!(answer[1] & 0x10)) {
        if ((answer[0] ^ answer[1] ^ answer[2]) != 0) return false;
        *negotiatedFidi = 0x11;
        return true;
    }
    if (length < 4 || answer[2] != sentFidi || (answer[0] ^ answer[1] ^ answer[2] ^ answer[3]) != 0)
        return false;
    *negotiatedFidi = sentFidi;
    return true;
}

UCHAR SetParametersData(const ParameterInputs& in, std::vector<UCHAR>* data) {
    if (in.protocol == 2) {
        *data = {in.fidi,      static_cast<UCHAR>(in.crc ? 0x11 : 0x10),
                 in.n,         static_cast<UCHAR>(in.bwi << 4 | (in.cwi & 0x0F)),
                 in.clockStop, in.ifsc,
                 0x00};
        return 1;
    }
    UCHAR guard = in.n;
    // TPDU readers time the extra guard time from the card's rate: two more etu.
    if (in.tpdu && in.ta1 != 0x11) {
        // In ISO 7816-3 the value 255 stands for the minimum guard time, so it counts as 0 and
        // becomes 2. 253 and 254 end at 254, because adding 2 would reach 255 or wrap.
        guard = in.n == 255 ? 2 : in.n >= 253 ? 254 : static_cast<UCHAR>(in.n + 2);
    }
    *data = {in.fidi, 0x00, guard, in.wi, in.clockStop};
    return 0;
}

NTSTATUS MapCcidErrorToNtStatus(const UCHAR* reply) {
    // A missing card takes precedence over any error code in the reply.
    if (ReplyHeader::IccStatus(reply) == 2) return STATUS_NO_MEDIA;
    if (ReplyHeader::CommandStatus(reply) != 1) return STATUS_SUCCESS;
    switch (ReplyHeader::Error(reply)) {
        case 0xFF:
        case 0xEF:
            return STATUS_CANCELLED;
        case 0xFE:
        case 0xF0:
            return STATUS_IO_TIMEOUT;
        case 0xF3:
        case 0xF4:
            return STATUS_DEVICE_PROTOCOL_ERROR;
        case 0xF6:
            return STATUS_NOT_SUPPORTED;
        default:
            return STATUS_DATA_ERROR;
    }
}

}  // namespace zorccid
