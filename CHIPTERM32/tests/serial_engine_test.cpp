// The host card engine: answers to reset, activation, PPS, T=0 and T=14, through the native
// link to a simulated reader and byte-level cards.
#include <cstring>

#include "CardEngine.h"
#include "NativeLink.h"
#include "serial_fixture.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/sync_memory_card.h"

namespace serialtest {
namespace {

using zv::sim::fromHex;
using zv::sim::IsoByteCard;
using zv::sim::IsoCardOptions;
using zv::sim::PpsBehaviour;

// Drives the host card engine down to a simulated native reader. SetUp starts from an empty engine
// state, and CardEngineReset comes last because it works on the attached and opened line.
class EngineTest : public SerialTest {
  protected:
    std::shared_ptr<zv::sim::NativeReader> reader = std::make_shared<zv::sim::NativeReader>();
    void SetUp() override {
        SerialTest::SetUp();
        engine() = CardEngineState{};
        attach(reader);
        open(PROTOCOL_NATIVE);
        CardEngineReset(ctx.get());
    }
    std::shared_ptr<IsoByteCard> insertIso(const std::string& atr, IsoCardOptions o = {},
                                           std::shared_ptr<zv::sim::SimCard> apdu = nullptr) {
        // Unless a test brings its own command layer, an echo card answers. The atr argument
        // replaces whatever o.atr held.
        if (!apdu) apdu = std::make_shared<EchoCard>(fromHex(atr));
        o.atr = fromHex(atr);
        auto card = std::make_shared<IsoByteCard>(apdu, o);
        reader->insertCard(card);
        return card;
    }
    struct Activation {
        Bytes data;
        uint8_t sw1, sw2;
    };
    // Mode 1 returns the whole ATR and mode 2 only its historical bytes, as the activation cases
    // show. A negative result gives empty data, and the status bytes tell the reason.
    Activation activate(int mode, int slot = 0) {
        uint8_t response[64];
        CommandStatus status;
        const int n = CardActivate(ctx.get(), response, sizeof response, slot, mode, 1, &status);
        return {Bytes(response, response + std::max(n, 0)), status.sw1, status.sw2};
    }
    Bytes exchange(const Bytes& command, uint8_t sad = 2) {
        uint8_t dad = 0;
        uint8_t response[600];
        const int n =
            NativeICCExchange(ctx.get(), &dad, &sad, command.data(),
                              static_cast<uint16_t>(command.size()), response, sizeof response, 0);
        // A failed exchange comes back empty, while a refusal reported in status bytes still has
        // its two bytes.
        return n < 0 ? Bytes{} : Bytes(response, response + n);
    }
};

// The analysis of an ATR in the engine's buffer, with every announced byte present or not.
TEST_F(EngineTest, AnswerToResetTable) {
    struct Case {
        const char* name;
        const char* atr;
        int cold;
        int protocol;
        bool pps;
        uint8_t ifsc;
    };
    // In 3B 90 11 81 31 FE 45 00 the 90 announces TA1 and TD1. TA1 is 11, the default rates, so no
    // PPS is needed. TD1 81 offers T=1 and announces TD2, whose 31 names T=1 again and announces
    // TA3 and TB3; TA3 FE sets the field size to 254. A TA1 of 18 differs from 11 and calls for a
    // PPS.
    const Case cases[] = {
        {"no interface bytes: T=0", "3B 00", 1, CARD_T0, false, 32},
        {"T=1 offered twice is one protocol", "3B 90 11 81 31 FE 45 00", 1, CARD_T1, false, 254},
        {"rates other than 372/1", "3B 10 18", 1, CARD_T0, true, 32},
        {"T=0 and T=1 offered", "3B 80 80 01 01", 1, CARD_T0, true, 32},
        {"T=15 is no protocol of its own", "3B 80 81 1F 00", 1, CARD_T1, false, 32},
        {"first TD offers T=15", "3B 80 0F 0F", 1, CARD_NONE, false, 32},
        {"programming voltage after a cold reset", "3B 20 05", 1, CARD_NONE, false, 32},
        {"programming voltage after a warm reset", "3B 20 05", 0, CARD_T0, false, 32},
        {"TB2", "3B 80 20 05", 1, CARD_NONE, false, 32},
        {"IFSC 0", "3B 80 81 11 00 00", 1, CARD_NONE, false, 32},
        {"IFSC FF", "3B 80 81 11 FF 00", 1, CARD_NONE, false, 32},
        {"BWI above 9", "3B 80 81 21 A5 00", 1, CARD_NONE, false, 32},
        {"cut short inside the interface bytes", "3B 90 11 81", 1, CARD_NONE, false, 32},
        {"cut short after TD1", "3B 80", 1, CARD_NONE, false, 32},
        {"a single byte", "3B", 1, CARD_NONE, false, 32},
        {"T=14 at its default rates", "3B 80 0E 0E", 1, CARD_T14, false, 32},
        {"T=14 at other rates", "3B 90 11 0E 0E", 1, CARD_T14, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine() = CardEngineState{};
        const Bytes atr = fromHex(c.atr);
        std::memcpy(engine().Buffer, atr.data(), atr.size());
        engine().BufferLength = static_cast<uint16_t>(atr.size());
        // No card is activated here, so the test itself fills the buffer and marks its ATR as
        // valid, which an activation would otherwise do.
        engine().AtrValid[0] = 1;
        EXPECT_EQ(AnalyseAtr(ctx.get(), c.cold), c.protocol);
        // A rejected ATR leaves nothing further to compare, so pps and ifsc in those rows are only
        // placeholders; ifsc counts for T=1 alone.
        if (c.protocol == CARD_NONE) continue;
        EXPECT_EQ(engine().PpsNeeded[0] != 0, c.pps);
        if (c.protocol == CARD_T1) {
            EXPECT_EQ(engine().Current.Ifsc, c.ifsc);
        }
    }
}

TEST_F(EngineTest, ElementaryTimeUnit) {
    struct Case {
        uint32_t clock;
        uint8_t di, fi;
        int etu;
    };
    // DI and FI are table indices, not factors. At 4000 kHz the default 372 clocks last 93 us; DI
    // 3 stands for 4 and gives 23.25, cut to 23, and DI 10 stands for one half and gives 186. A
    // clock of 0 counts as 4000 kHz. The result 0 means that no usable unit exists, as for indices
    // above 15.
    const Case cases[] = {
        {4000, 1, 1, 93},   {3571, 1, 1, 104}, {4000, 3, 1, 23},  {4000, 8, 1, 0},
        {4000, 10, 1, 186}, {4000, 13, 1, 0},  {4000, 7, 1, 0},   {4000, 1, 7, 0},
        {0, 1, 1, 93},      {4000, 16, 1, 0},  {4000, 1, 200, 0}, {1000, 1, 1, 0},
    };
    for (const Case& c : cases) {
        ctx->cardClockKHz = c.clock;
        EXPECT_EQ(ComputeEtu(ctx.get(), c.di, c.fi), c.etu)
            << c.clock << " kHz, DI " << int(c.di) << ", FI " << int(c.fi);
    }
}

TEST_F(EngineTest, ActivationAnswersByTheCard) {
    struct Case {
        const char* name;
        // Stored as a function so that the card goes in just before its own activation, replacing
        // that of the previous case.
        std::function<void()> insert;
        int mode;
        const char* data;
        uint16_t sw;
        uint8_t protocol;
    };
    // Processor cards end in 90 01 and memory cards in 90 00. The T=1 card's 82 announces two
    // historical bytes, so mode 2 returns AB CD; for a memory card it returns the last two of the
    // four ATR bytes.
    const Case cases[] = {
        {"T=0 card, the whole ATR", [&] { insertIso("3B 00"); }, 1, "3B 00", 0x9001, CARD_T0},
        {"T=1 card, the historical bytes", [&] { insertIso("3B 82 81 31 FE 45 AB CD 1E"); }, 2,
         "AB CD", 0x9001, CARD_T1},
        {"no card", [&] { reader->removeCard(); }, 1, "", 0x64A1, CARD_NONE},
        {"no protocol after cold and warm reset", [&] { insertIso("3B 80 0F 0F"); }, 1, "", 0x64A3,
         CARD_NONE},
        {"memory card by its ATR",
         [&] {
             reader->insertCard(
                 std::make_shared<zv::sim::SyncMemoryCard>(zv::sim::SyncMemoryOptions{}));
         },
         1, "A2 13 10 91", 0x9000, 0x82},
        {"memory card without ATR, found in its memory",
         [&] {
             reader->insertCard(std::make_shared<zv::sim::SyncMemoryCard>(
                 zv::sim::SyncMemoryOptions{.type = 0x80, .muteReset = true}));
         },
         2, "10 91", 0x9000, 0x80},
        {"a card mute on the cold reset", [&] { insertIso("3B 00", {.muteOnColdReset = true}); }, 1,
         "", 0x64A2, CARD_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.insert();
        const Activation a = activate(c.mode);
        EXPECT_EQ(hexOf(a.data), c.data);
        EXPECT_EQ(a.sw1 << 8 | a.sw2, c.sw);
        EXPECT_EQ(ctx->CardProtocol, c.protocol);
    }
    // Slot 1 is refused. The activation runs twice, once for each status byte, so both runs have
    // to agree.
    EXPECT_EQ(activate(1, 1).sw1 << 8 | activate(1, 1).sw2, 0x6B00);
}

TEST_F(EngineTest, ZeroCardClockCountsAsTheDefault) {
    ctx->cardClockKHz = 0;
    insertIso("3B 00");
    ASSERT_EQ(activate(0).sw1, 0x90);
    EXPECT_EQ(engine().Current.EtuUs, 93);
    ASSERT_EQ(exchange(hex("00 B0 00 00 05")).size(), 7u);
    // That makes 892,800 us; the reader takes units of 10 ms, cut down to 89.
    EXPECT_EQ(reader->waitingTime(), 89) << "work waiting time 93 x 10 x 960 us";
}

TEST_F(EngineTest, T0CommandsAsTheReaderTakesThem) {
    auto fs = zv::sim::makeDemoCard(zv::sim::Protocol::T0);
    insertIso("3B 00", {}, fs);
    ASSERT_EQ(activate(0).sw1, 0x90);
    const Bytes select = exchange(hex("00 A4 04 00 06 D2 76 00 00 05 01"));
    ASSERT_EQ(select.size(), 2u);
    EXPECT_EQ(select[0], 0x61) << "61 xx reaches the caller; no GET RESPONSE is sent";
    EXPECT_EQ(hexOf(exchange(hex("00 A4 02 0C 02 50 01"))), "90 00");
    EXPECT_EQ(hexOf(exchange(hex("00 B0 00 00 04"))), "00 01 02 03 90 00");
    exchange(hex("00 44 00 00"));
    EXPECT_EQ(hexOf(reader->lastCardCommand()), "00 44 00 00 00") << "case 1 goes with P3 00";
    // Both data and an expected length are present here, which T=0 cannot carry in one command.
    EXPECT_EQ(hexOf(exchange(hex("00 B0 00 00 02 AA BB 02"))), "64 A8") << "case 4 is refused";
    // The command is the one that worked above; only the source address 3 instead of 2 makes it
    // fail.
    EXPECT_EQ(hexOf(exchange(hex("00 B0 00 00 04"), 3)), "6F 82");
}

TEST_F(EngineTest, PpsBeforeTheFirstCommand) {
    struct Case {
        PpsBehaviour pps;
        bool answered;
        bool powered;
    };
    const Case cases[] = {
        {PpsBehaviour::Accept, true, true},
        {PpsBehaviour::KeepRates, true, true},
        {PpsBehaviour::Silent, true, true},  // the warm reset brings the card back
        {PpsBehaviour::WrongRates, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pps));
        engine() = CardEngineState{};
        // TA1 18 differs from the default 11, so the activation notes a PPS, which is held back
        // until the first command.
        insertIso("3B 10 18", {.pps = c.pps});
        ASSERT_EQ(activate(0).sw1, 0x90);
        EXPECT_EQ(engine().PpsNeeded[0], 1);
        line->clearLog();
        const Bytes answer = exchange(hex("00 B0 00 00 05"));
        // The request proposes F 372, D 1 whatever the card offered.
        bool proposed = false;
        // The card's bytes start at index 2 of a native frame, and the size check keeps the range
        // within it. FF opens the request, 10 selects T=0 and announces the rates byte 11, and FE
        // is the check byte: FF ^ 10 ^ 11.
        for (const Bytes& w : writes()) {
            if (w.size() >= 6 && w[0] == NATIVE_CARD_EXCHANGE &&
                hexOf(Bytes(w.begin() + 2, w.begin() + 6)) == "FF 10 11 FE") {
                proposed = true;
            }
        }
        EXPECT_TRUE(proposed) << [&] {
            std::string t;
            for (const Bytes& w : writes()) t += hexOf(w) + "\n";
            return t;
        }();
        if (c.answered) {
            // Five data bytes and two status bytes. The unit of 93 us shows that the card runs at
            // the default rates, whether it agreed or was reset.
            EXPECT_EQ(answer.size(), 7u);
            EXPECT_EQ(engine().Current.EtuUs, 93);
        } else {
            EXPECT_EQ(hexOf(answer), "64 AA");
        }
        // Bit 0x20 says that the card is powered; an answer with rates nobody proposed costs it
        // its power.
        EXPECT_EQ((ctx->ReaderStatus & 0x20) != 0, c.powered);
    }
}

TEST_F(EngineTest, T14CardsFailAndThenAreDead) {
    insertIso("3B 80 0E 0E");
    ASSERT_EQ(activate(0).sw1, 0x90) << line->logText();
    // With the PPS mark cleared, the first command goes straight to the T=14 exchange.
    engine().PpsNeeded[0] = 0;
    EXPECT_EQ(hexOf(exchange(hex("00 B0 00 00 05"))), "64 A8");
    // The same command now gets a different status: the first failure has marked the link dead,
    // and this call finds it so.
    EXPECT_EQ(hexOf(exchange(hex("00 B0 00 00 05"))), "64 A9");
    EXPECT_EQ(ctx->ReaderStatus & 0x20, 0) << "a dead link powers the card off";
}

}  // namespace
}  // namespace serialtest
