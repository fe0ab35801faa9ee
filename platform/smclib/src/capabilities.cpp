// SmartcardUpdateCardCapabilities: the answer to reset read into the card capabilities, the rates
// a protocol selection asks for, and the card state.
#include <cstring>

#include "smclib_internal.h"

using namespace zv::smclib;

namespace {

// Filled by parse. T0 announces group 1 and TD(i) announces group i+1, so index 0 stays unused.
// The present flag has to be tested before a value, because an absent byte also reads as 0.
struct AtrBytes {
    bool present[16][4] = {};  // group i, TA TB TC TD
    UCHAR value[16][4] = {};
    ULONG protocolOf[16] = {};  // the protocol group i's bytes belong to (that of TD(i-1))
    ULONG groups = 0;
    ULONG supported = 0;
    bool checkByte = false;
};

enum { A, B, C, D };

// A zero F or divisor marks an index without a rate. rateOf divides by both and does not mask its
// indexes, so a pair has to pass here first or be the default 1 and 1.
bool validRate(ULONG fl, ULONG dl) {
    return ClockRateConversion[fl & 0x0F].F != 0 && BitRateAdjustment[dl & 0x0F].DDivisor != 0;
}

// Bits per second from a clock in kHz: 3580 kHz with F = 372 and D = 1 gives 3580000 / 372 = 9623,
// truncated.
ULONG rateOf(ULONG clockKhz, ULONG fl, ULONG dl) {
    const ULONGLONG f = ClockRateConversion[fl].F;
    const ULONGLONG d = BitRateAdjustment[dl].DNumerator / BitRateAdjustment[dl].DDivisor;
    return static_cast<ULONG>(static_cast<ULONGLONG>(clockKhz) * 1000 * d / f);
}

// The reader runs this rate: not above its maximum, and one of its listed rates (within 1 %)
// when it lists any.
bool readerRuns(const SCARD_READER_CAPABILITIES& r, ULONG rate) {
    if (r.DataRate.Max && rate > r.DataRate.Max) return false;
    if (!r.DataRatesSupported.List || r.DataRatesSupported.Entries == 0) return true;
    for (UCHAR i = 0; i < r.DataRatesSupported.Entries; ++i) {
        const ULONG listed = r.DataRatesSupported.List[i];
        const ULONG diff = listed > rate ? listed - rate : rate - listed;
        // The tolerance is measured on the listed rate: 9623 against a listed 9600 differs by 23,
        // and 2300 <= 9600 accepts it.
        if (static_cast<ULONGLONG>(diff) * 100 <= listed) return true;
    }
    return false;
}

// Follows the chain of TD bytes, then takes the historical characters and the check byte. For 3B
// 80 80 01 01, T0 announces TD1 = 80 (T=0, another TD follows) and TD2 = 01 (T=1, nothing
// follows). The result is two groups, both protocols, no historical characters and 01 as check
// byte. On false, the output may be partly filled.
bool parse(const UCHAR* atr, ULONG length, AtrBytes* out, UCHAR* historical, UCHAR* k) {
    if (length < 2) return false;
    ULONG pos = 2;
    UCHAR y = atr[1] >> 4;
    *k = atr[1] & 0x0F;
    ULONG group = 1;
    out->protocolOf[1] = SCARD_PROTOCOL_T0;
    bool anyTd = false;
    ULONG t0 = 0, t1 = 0;
    while (y) {
        // Each TD can announce another group, so the card decides how long the chain gets; the
        // arrays end at index 15.
        if (group >= 16) return false;
        for (int which = A; which <= D; ++which) {
            if (!(y & (1 << which))) continue;
            if (pos >= length) return false;  // announced, but the answer ends
            out->present[group][which] = true;
            out->value[group][which] = atr[pos++];
        }
        out->groups = group;
        if (!out->present[group][D]) break;
        const UCHAR td = out->value[group][D];
        const UCHAR t = td & 0x0F;
        anyTd = true;
        if (t != 0) out->checkByte = true;
        if (t == 0) t0 = SCARD_PROTOCOL_T0;
        if (t == 1) t1 = SCARD_PROTOCOL_T1;
        y = td >> 4;
        ++group;
        if (group < 16) out->protocolOf[group] = t;
    }
    if (out->groups == 0) out->groups = 1;
    // k comes from four bits, so it is at most 15 and fits the caller's historical array.
    if (pos + *k > length) return false;
    std::memcpy(historical, atr + pos, *k);
    pos += *k;
    if (out->checkByte) {
        if (pos >= length) return false;
        UCHAR x = 0;
        // pos is the index of the check byte here. The XOR runs from T0 through that byte, leaves
        // out TS, and must come to 0: 80 ^ 80 ^ 01 ^ 01 = 0.
        for (ULONG i = 1; i <= pos; ++i) x ^= atr[i];
        if (x != 0) return false;
    }
    // An answer without any TD means T=0. One whose TD bytes name neither T=0 nor T=1 leaves the
    // mask empty and is refused.
    out->supported = anyTd ? (t0 | t1) : SCARD_PROTOCOL_T0;
    return out->supported != 0;
}

ULONG roundedDiv(ULONGLONG a, ULONGLONG b) { return static_cast<ULONG>((a + b / 2) / b); }

}  // namespace

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION e) {
    if (!e || !privateOf(e)) return STATUS_INVALID_PARAMETER;
    auto& c = e->CardCapabilities;
    const auto& r = e->ReaderCapabilities;
    const ULONG length = c.ATR.Length;
    if (length < 2 || length > MAXIMUM_ATR_LENGTH) return STATUS_UNRECOGNIZED_MEDIA;
    UCHAR atr[MAXIMUM_ATR_LENGTH];
    std::memcpy(atr, c.ATR.Buffer, length);
    // An answer as read from an inverse-convention card's line: TS comes as 03.
    bool inverse = false;
    if (atr[0] == 0x03) {
        // This inverts the local copy, so the answer stored in the extension keeps the bytes as
        // the driver delivered them. 03 becomes 3F, which the next test accepts.
        SmartcardInvertData(atr, length);
        inverse = true;
    }
    if (atr[0] != 0x3B && atr[0] != 0x3F) return STATUS_UNRECOGNIZED_MEDIA;
    AtrBytes a;
    UCHAR historical[15];
    UCHAR k = 0;
    if (!parse(atr, length, &a, historical, &k)) return STATUS_UNRECOGNIZED_MEDIA;

    // The card's rates and the ones asked for in a protocol selection.
    UCHAR fl = 1, dl = 1;
    if (a.present[1][A]) {
        fl = a.value[1][A] >> 4;
        dl = a.value[1][A] & 0x0F;
    }
    // TA2 puts the card in specific mode: it dictates protocol and rates, so the search for a rate
    // the reader runs is skipped below.
    const bool specific = a.groups >= 2 && a.present[2][A];
    ULONG selected = SCARD_PROTOCOL_UNDEFINED;
    if (specific) {
        const UCHAR t = a.value[2][A] & 0x0F;
        if (t > 1) return STATUS_UNRECOGNIZED_MEDIA;
        selected = t == 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
        // Implicit rates (b5 set) are the defaults; explicit ones must be valid.
        if (a.value[2][A] & 0x10) {
            fl = dl = 1;
        } else if (!validRate(fl, dl)) {
            return STATUS_UNRECOGNIZED_MEDIA;
        }
    }
    const ULONG clock = r.CLKFrequency.Default ? r.CLKFrequency.Default : 3580;
    UCHAR ptsFl = 1, ptsDl = 1;
    if (validRate(fl, dl)) {
        ptsFl = fl;
        ptsDl = dl;
        if (!specific) {
            // The highest rate at the card's F that the reader runs; else the default rate.
            while (!readerRuns(r, rateOf(clock, ptsFl, ptsDl)) && ptsDl > 1) {
                do {
                    --ptsDl;
                } while (ptsDl > 1 && BitRateAdjustment[ptsDl].DDivisor == 0);
            }
            if (!readerRuns(r, rateOf(clock, ptsFl, ptsDl))) ptsFl = ptsDl = 1;
        }
    }
    const ULONGLONG fUsed = ClockRateConversion[ptsFl].F;
    const ULONGLONG dUsed = BitRateAdjustment[ptsDl].DNumerator / BitRateAdjustment[ptsDl].DDivisor;

    // Every failure return lies above this point, so a refused answer leaves the previous
    // capabilities and the card state as they were.
    c.InversConvention = (inverse || atr[0] == 0x3F) ? TRUE : FALSE;
    c.Fl = fl;
    c.Dl = dl;
    c.II = 0;
    c.P = 5;
    if (a.present[1][B]) {
        c.II = (a.value[1][B] >> 5) & 0x03;
        c.P = a.value[1][B] & 0x1F;
    }
    c.N = a.present[1][C] ? a.value[1][C] : 0;
    c.HistoricalChars.Length = k;
    std::memcpy(c.HistoricalChars.Buffer, historical, k);
    c.Protocol.Supported = a.supported;
    c.Protocol.Selected = selected;
    c.PtsData.Type = (ptsFl == 1 && ptsDl == 1) ? PTS_TYPE_DEFAULT : PTS_TYPE_OPTIMAL;
    c.PtsData.Fl = ptsFl;
    c.PtsData.Dl = ptsDl;
    c.PtsData.CLKFrequency = clock;
    c.PtsData.DataRate = rateOf(clock, ptsFl, ptsDl);
    c.PtsData.StopBits = 2;

    // Times are in microseconds. With the default rates at 3580 kHz, 372000 / 3580 rounds to an
    // etu of 104.
    c.etu = roundedDiv(1000 * fUsed, dUsed * clock);
    c.GT = c.N == 255 ? 0 : c.N * c.etu;
    // T=0: WI from TC2; WT = WI x 960 x Fi / f.
    c.T0.WI = 10;
    if (a.groups >= 2 && a.present[2][C] && a.value[2][C] != 0) c.T0.WI = a.value[2][C];
    const ULONGLONG fCard = validRate(fl, dl) ? ClockRateConversion[fl].F : 372;
    c.T0.WT = roundedDiv(static_cast<ULONGLONG>(c.T0.WI) * 960 * fCard * 1000, clock);
    // T=1: the first group of T=1 bytes (i >= 3).
    c.T1.IFSC = 32;
    c.T1.CWI = 13;
    c.T1.BWI = 4;
    c.T1.EDC = 0;
    for (ULONG g = 3; g <= a.groups && g < 16; ++g) {
        if (a.protocolOf[g] != 1) continue;
        if (a.present[g][A] && a.value[g][A] != 0 && a.value[g][A] != 0xFF)
            c.T1.IFSC = a.value[g][A];
        if (a.present[g][B]) {
            c.T1.BWI = a.value[g][B] >> 4;
            c.T1.CWI = a.value[g][B] & 0x0F;
        }
        if (a.present[g][C]) c.T1.EDC = a.value[g][C] & 0x01;
        break;
    }
    c.T1.CWT = static_cast<ULONG>((11ULL + (1ULL << c.T1.CWI)) * c.etu);
    c.T1.BWT = static_cast<ULONG>(11ULL * c.etu +
                                  roundedDiv((1ULL << c.T1.BWI) * 960 * 372 * 1000, clock));
    c.T1.BGT = 22 * c.etu;

    privateOf(e)->atrIfsc = c.T1.IFSC;
    resetT1(e);
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    // Set last, under the lock that state readers take, so whoever sees the new state finds the
    // capabilities already filled. A specific card can transmit at once; a negotiable one first
    // needs a protocol selection.
    e->ReaderCapabilities.CurrentState = specific ? SCARD_SPECIFIC : SCARD_NEGOTIABLE;
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    return STATUS_SUCCESS;
}
