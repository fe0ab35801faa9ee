// The handlers' decisions from a card's bytes: the ATR with the rates the reader runs, the
// voltages of a power-up, the PPS answer, the SetParameters data and the CCID errors.
#include <gtest/gtest.h>

#include "ccid_card.h"
#include "ccid_ioctl.h"
#include "ccid_messages.h"

namespace zorccid {
namespace {

using Bytes = std::vector<UCHAR>;

// Gives the bytes of an inverse-convention card as a direct-convention reader sees them, by
// reversing the bit order and then complementing. 0x3F reversed is 0xFC, and its complement is
// 0x03.
Bytes inverted(Bytes a) {
    for (UCHAR& b : a) {
        UCHAR v = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (b & (1 << bit)) v |= static_cast<UCHAR>(0x80 >> bit);
        }
        b = static_cast<UCHAR>(~v);
    }
    return a;
}

// T0 0x80 announces TD1, each 0x81 announces a further TD and names T=1, and the final 0x01 only
// names T=1. No check byte follows, though T=1 calls for one, so the 14-group case also shows that
// ParseAtr accepts its absence.
Bytes groups(int n) {
    // n groups, each TD announcing the next; the last TD announces nothing.
    Bytes a{0x3B, 0x80};
    for (int i = 0; i < n; ++i) a.push_back(i == n - 1 ? 0x01 : 0x81);
    return a;
}

TEST(CcidCard, ParseAtrTable) {
    // The fields after ok are expected results and are compared only for accepted ATRs; the zeros
    // in rejected rows are fillers. TA1 0x96 means F 512 and D 32: at 115200 bit/s the expected D
    // drops to 8 with F kept, which is 0x94, while at 400000 bit/s it stays. In the class row, TD2
    // 0x1F announces a TA3 for T=15, whose 0xC6 holds class bits 6, so B and C. Check bytes of
    // 0x00 that do not match are accepted too.
    struct Case {
        const char* name;
        Bytes atr;
        ULONG maxRate;
        bool ok;
        UCHAR ta1;
        ULONG f, d;
        UCHAR cls;
        UCHAR historical;
        UCHAR first;
    } cases[] = {
        {"3B 02 14 50: defaults, class A",
         {0x3B, 0x02, 0x14, 0x50},
         9600,
         true,
         0x11,
         372,
         1,
         1,
         2,
         0},
        {"TA1 96 at 115200 bit/s", {0x3B, 0x10, 0x96}, 115200, true, 0x94, 512, 8, 1, 0, 0},
        {"TA1 96 on a fast reader", {0x3B, 0x10, 0x96}, 400000, true, 0x96, 512, 32, 1, 0, 0},
        {"RFU Fi and Di fall back", {0x3B, 0x10, 0x8A}, 1000000, true, 0x69, 1860, 20, 1, 0, 0},
        {"inverse convention as read", inverted({0x3F, 0x10, 0x11}), 9600, true, 0x11, 372, 1, 1, 0,
         0},
        {"T=1 first",
         {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x00},
         9600,
         true,
         0x11,
         372,
         1,
         1,
         0,
         1},
        {"class B and C from T=15",
         {0x3B, 0x80, 0x80, 0x1F, 0xC6, 0x00},
         9600,
         true,
         0x11,
         372,
         1,
         6,
         0,
         0},
        {"14 groups", groups(14), 9600, true, 0x11, 372, 1, 1, 0, 1},
        {"15 groups", groups(15), 9600, false, 0, 0, 0, 0, 0, 0},
        {"no historical bytes", {0x3B, 0x00}, 9600, true, 0x11, 372, 1, 1, 0, 0},
        {"historical bytes missing", {0x3B, 0x04, 0x01}, 9600, false, 0, 0, 0, 0, 0, 0},
        {"announced TB1 and TC1 past the end", {0x3B, 0x70, 0x11}, 9600, false, 0, 0, 0, 0, 0, 0},
        {"TD1 announces what is not there", {0x3B, 0x80, 0x80}, 9600, false, 0, 0, 0, 0, 0, 0},
        {"TD1 names T=15", {0x3B, 0x80, 0x0F}, 9600, false, 0, 0, 0, 0, 0, 0},
        {"class 0", {0x3B, 0x80, 0x80, 0x1F, 0xC0, 0x00}, 9600, false, 0, 0, 0, 0, 0, 0},
        {"bad TS", {0x3C, 0x00}, 9600, false, 0, 0, 0, 0, 0, 0},
        {"memory card", {0xA2, 0x13, 0x10, 0x91}, 9600, false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtrInterface a;
        // Only the ATR's own bytes are there to read.
        Bytes exact = c.atr;
        EXPECT_EQ(ParseAtr(exact.data(), static_cast<ULONG>(exact.size()), c.maxRate, &a), c.ok);
        EXPECT_EQ(exact, c.atr);  // the caller's bytes stay as read
        if (!c.ok) continue;
        // The arrays are indexed by the ISO numbering, so ta[1] is TA1. It holds the rate chosen
        // for the reader, which may differ from the byte in the ATR.
        EXPECT_EQ(a.ta[1], c.ta1);
        EXPECT_EQ(a.f, c.f);
        EXPECT_EQ(a.d, c.d);
        EXPECT_EQ(a.classIndicator, c.cls);
        EXPECT_EQ(a.historicalLength, c.historical);
        EXPECT_EQ(a.firstProtocol, c.first);
    }
}

TEST(CcidCard, ParseAtrKeepsTheDefaultsOfAbsentBytes) {
    AtrInterface a;
    // Only TD1 is present and it announces nothing more, so the other values checked here must
    // come from the presets. The preset ta[3] of 0x01 agrees with the class 1 expected in the
    // table for cards that name no class.
    const Bytes atr{0x3B, 0x80, 0x01};
    ASSERT_TRUE(ParseAtr(atr.data(), 3, 9600, &a));
    EXPECT_EQ(a.tb[1], 0x45);
    EXPECT_EQ(a.ta[3], 0x01);
    EXPECT_EQ(a.td[1], 0x01);
    EXPECT_EQ(a.td[2], 0x00);
}

// One power-up as the handler runs it, on a card that answers per voltage.
struct PowerUpRun {
    std::vector<UCHAR> tried;
    std::vector<UCHAR> poweredOff;  // after which voltage
    // 0xFF stands for no answer, because 0 is a real selection, the automatic voltage.
    UCHAR answeredAt = 0xFF;
};

// answers[v]: the class the card's ATR names at voltage v (0: mute).
PowerUpRun powerUp(ULONG features, UCHAR support, const UCHAR answers[4]) {
    // Runs the real FirstVoltage, ClassAllows, ClassVoltages and NextVoltage against a simulated
    // card. The voltage value indexes answers, so it must stay within 0 to 3.
    PowerUpRun run;
    const VoltagePlan plan = FirstVoltage(features, support);
    UCHAR v = plan.powerSelect;
    UCHAR allowed = plan.allowed;
    // The bound turns a voltage sequence that never ends into a test failure instead of a hang.
    for (int guard = 0; guard < 8; ++guard) {
        run.tried.push_back(v);
        const UCHAR cls = answers[v];
        if (cls) {
            // With automatic voltage any class is accepted, since the reader made the choice;
            // otherwise the class must cover the voltage just used.
            if ((features & kFeatureAutoVoltage) || ClassAllows(cls, v)) {
                run.answeredAt = v;
                return run;
            }
            // A card that answered has named its voltages, so the others are dropped from the
            // later steps. It is also powered and must be switched off first, which a mute card
            // does not need.
            allowed &= ClassVoltages(cls);
            run.poweredOff.push_back(v);
        }
        v = NextVoltage(v, plan.nextStart, allowed);
        // 0 from NextVoltage means that no voltage is left. It is tested only here because 0 as
        // the first selection means automatic.
        if (v == 0) return run;
    }
    ADD_FAILURE() << "no end";
    return run;
}

TEST(CcidCard, VoltagesOfAPowerUp) {
    // In the first row the card answers at 1.8 V with class A, which removes 3.0 V as well, so 5.0
    // V is tried next. In the second row the card is mute at 1.8 V, nothing is removed and 3.0 V
    // follows. With automatic voltage a mute card ends the run at once, whereas automatic
    // activation goes on through the single voltages.
    struct Case {
        const char* name;
        ULONG features;
        UCHAR support;
        UCHAR answers[4];  // automatic, 5.0, 3.0, 1.8 V
        std::vector<UCHAR> tried;
        std::vector<UCHAR> poweredOff;
        UCHAR answeredAt;
    } cases[] = {
        {"class-A card: 1.8 V, off, 5.0 V", 0, 0x07, {0, 1, 1, 1}, {3, 1}, {3}, 1},
        {"mute at 1.8 V: 3.0 V without off", 0, 0x07, {0, 3, 3, 0}, {3, 2}, {}, 2},
        {"5 V reader", 0, 0x01, {0, 1, 0, 0}, {1}, {}, 1},
        {"mute everywhere", 0, 0x07, {0, 0, 0, 0}, {3, 2, 1}, {}, 0xFF},
        {"automatic voltage", kFeatureAutoVoltage, 0x07, {1, 0, 0, 0}, {0}, {}, 0},
        {"automatic voltage, mute", kFeatureAutoVoltage, 0x07, {0, 1, 1, 1}, {0}, {}, 0xFF},
        {"automatic activation, then steps",
         kFeatureAutoActivation,
         0x07,
         {0, 1, 3, 0},
         {0, 3, 2},
         {},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PowerUpRun run = powerUp(c.features, c.support, c.answers);
        EXPECT_EQ(run.tried, c.tried);
        EXPECT_EQ(run.poweredOff, c.poweredOff);
        EXPECT_EQ(run.answeredAt, c.answeredAt);
    }
}

TEST(CcidCard, PpsAnswers) {
    UCHAR request[4];
    BuildPps(1, 0x96, request);
    // The last byte is the exclusive-or of the others: FF, 11 and 96 give 78.
    EXPECT_EQ(Bytes(request, request + 4), (Bytes{0xFF, 0x11, 0x96, 0x78}));
    BuildPps(0, 0x96, request);
    EXPECT_EQ(Bytes(request, request + 4), (Bytes{0xFF, 0x10, 0x96, 0x79}));
    // The answers with other rates, another protocol or a wrong first byte carry correct check
    // bytes, so each is refused for the named reason alone. FF, 10 and 95, for example, do give
    // 7A.
    struct Case {
        Bytes answer;
        bool ok;
        UCHAR fidi;
    } cases[] = {
        {{0xFF, 0x00, 0xFF}, true, 0x11},        // PPS1 left out: the default rates
        {{0xFF, 0x10, 0x96, 0x79}, true, 0x96},  // echoed
        {{0xFF, 0x10, 0x95, 0x7A}, false, 0},    // other rates
        {{0xFF, 0x10, 0x96, 0x00}, false, 0},    // bad PCK
        {{0xFF, 0x01, 0xFE}, false, 0},          // other protocol
        {{0xFE, 0x00, 0xFE}, false, 0},          // not a PPS
        {{0xFF, 0x00}, false, 0},                // short
        {{0xFF, 0x10, 0x96}, false, 0},          // PPS1 announced, PCK missing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answer));
        UCHAR fidi = 0;
        EXPECT_EQ(
            CheckPpsAnswer(c.answer.data(), static_cast<ULONG>(c.answer.size()), 0, 0x96, &fidi),
            c.ok);
        if (c.ok) {
            EXPECT_EQ(fidi, c.fidi);
        }
    }
}

TEST(CcidCard, SetParametersBytes) {
    // A T=0 block has 5 bytes and a T=1 block 7. In the fast TPDU rows the guard time grows by 2:
    // 1 becomes 3 and 255 counts as 0, giving 2. 253 would become 255, which has a special meaning
    // as a guard time, so 254 is expected. For T=1 the two waiting integers share a byte, 4 and 5
    // making 0x45, and the low bit of the second byte selects CRC.
    struct Case {
        const char* name;
        ParameterInputs in;
        UCHAR protocolNum;
        Bytes data;
    } cases[] = {
        {"T=0", {1, 0x11, 0, 10, 4, 13, false, 32, 0, false, 0x11}, 0, {0x11, 0x00, 0, 10, 0}},
        {"T=0 TPDU fast card: N + 2",
         {1, 0x94, 1, 10, 4, 13, false, 32, 0, true, 0x94},
         0,
         {0x94, 0x00, 3, 10, 0}},
        {"T=0 TPDU N 255",
         {1, 0x94, 255, 10, 4, 13, false, 32, 0, true, 0x94},
         0,
         {0x94, 0x00, 2, 10, 0}},
        {"T=0 TPDU N 253",
         {1, 0x94, 253, 10, 4, 13, false, 32, 0, true, 0x94},
         0,
         {0x94, 0x00, 254, 10, 0}},
        {"T=0 TPDU default rate keeps N",
         {1, 0x11, 5, 10, 4, 13, false, 32, 0, true, 0x11},
         0,
         {0x11, 0x00, 5, 10, 0}},
        {"T=1 LRC",
         {2, 0x11, 0, 10, 4, 5, false, 254, 0, false, 0x11},
         1,
         {0x11, 0x10, 0, 0x45, 0, 254, 0}},
        {"T=1 CRC, clock stop",
         {2, 0x96, 2, 10, 7, 3, true, 32, 3, false, 0x96},
         1,
         {0x96, 0x11, 2, 0x73, 3, 32, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data;
        EXPECT_EQ(SetParametersData(c.in, &data), c.protocolNum);
        EXPECT_EQ(data, c.data);
    }
}

TEST(CcidCard, MapCcidErrorToNtStatus) {
    // The low two bits of status are the card's state and the top two the command's. A missing
    // card, 2, wins over any error code, as 0x42 with 0xFE shows. The error byte counts only when
    // the command failed, so 0x00 and the time extension 0x81 succeed even with 0xFE.
    struct Case {
        UCHAR status, error;
        NTSTATUS result;
    } cases[] = {
        {0x02, 0x00, STATUS_NO_MEDIA},
        {0x42, 0xFE, STATUS_NO_MEDIA},
        {0x00, 0xFE, STATUS_SUCCESS},
        {0x81, 0xFE, STATUS_SUCCESS},
        {0x41, 0xFF, STATUS_CANCELLED},
        {0x40, 0xEF, STATUS_CANCELLED},
        {0x41, 0xFE, STATUS_IO_TIMEOUT},
        {0x40, 0xF0, STATUS_IO_TIMEOUT},
        {0x40, 0xF3, STATUS_DEVICE_PROTOCOL_ERROR},
        {0x40, 0xF4, STATUS_DEVICE_PROTOCOL_ERROR},
        {0x40, 0xF6, STATUS_NOT_SUPPORTED},
        {0x40, 0xFB, STATUS_DATA_ERROR},
        {0x40, 0x05, STATUS_DATA_ERROR},
    };
    for (const Case& c : cases) {
        // The casts make the two bytes print as hexadecimal numbers; as UCHAR they would appear as
        // characters.
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.status) << " " << int(c.error));
        UCHAR reply[10] = {RDR_to_PC_SlotStatus, 0, 0, 0, 0, 0, 1, c.status, c.error, 0};
        EXPECT_EQ(MapCcidErrorToNtStatus(reply), c.result);
    }
}

}  // namespace
}  // namespace zorccid

namespace zorccid {
namespace {

TEST(ReaderLanguage, FollowsTheCallerThenTheSystemThenEnglish) {
    // A caller's language is matched exactly, then by its low ten bits, where 0x0807 and 0x0407
    // both give 0x0007, and otherwise yields 0 with no fallback. When 0 is asked, the system
    // language goes through the same two steps, then English, then the first entry; an empty list
    // gives 0x0409.
    struct Case {
        USHORT asked;
        std::vector<USHORT> list;
        USHORT system, shown;
    } cases[] = {
        {0x0407, {0x0409}, 0x0409, 0},  // German asked, only English: none
        {0x0407, {0x0409, 0x0407}, 0x0409, 0x0407},
        {0x0807, {0x0409, 0x0407}, 0x0409, 0x0007},  // Swiss German: the primary language
        {0x0000, {0x0409}, 0x0407, 0x0409},          // the system's German is not there
        {0x0000, {0x0409, 0x0407}, 0x0407, 0x0407},
        {0x0000, {0x0409, 0x0C07}, 0x0407, 0x0007},
        {0x0000, {}, 0x0407, 0x0409},
        {0x0000, {0x0809, 0x040C}, 0x0410, 0x0009},  // British English: English
        {0x0000, {0x040C, 0x0410}, 0x0407, 0x040C},  // the first entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(ReaderLanguage(c.asked, c.list, c.system), c.shown);
    }
}

TEST(PinCommand, T0LengthsAndTheEntryWait) {
    // Lc is 8 here, so the only lengths accepted beyond a bare header of 4 or 5 bytes are 13 and
    // 14, the latter with Le. A length of 6 agrees with neither.
    const UCHAR apdu[] = {0x00, 0x20, 0x00, 0x81, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00};
    EXPECT_FALSE(PinApduFitsT0(apdu, 3));
    EXPECT_TRUE(PinApduFitsT0(apdu, 4));
    EXPECT_TRUE(PinApduFitsT0(apdu, 5));
    EXPECT_FALSE(PinApduFitsT0(apdu, 6));
    EXPECT_TRUE(PinApduFitsT0(apdu, 13));  // Lc + 5
    EXPECT_TRUE(PinApduFitsT0(apdu, 14));  // Lc + 6
    // The first argument is in seconds and the result in milliseconds. An entry time of 0 gives 60
    // seconds, and the second argument is a lower bound: 1 second against 2000 gives 2000.
    EXPECT_EQ(PinTimeoutMs(30, 75, true), 30000u);
    EXPECT_EQ(PinTimeoutMs(0, 75, true), 60000u);
    EXPECT_EQ(PinTimeoutMs(1, 2000, true), 2000u);
    EXPECT_EQ(PinTimeoutMs(30, 75, false), 0u);  // no abort: no limit
}

}  // namespace
}  // namespace zorccid
