// The host's T=1 with a simulated T=1 card behind a native-protocol reader.
#include "CardEngine.h"
#include "HostT1.h"
#include "NativeLink.h"
#include "serial_fixture.h"
#include "zv/sim/native_reader.h"

namespace serialtest {
namespace {

using zv::sim::T1Fault;

// T=1 only, IFSC 32 (TA3), BWI 4 and CWI 5 (TB3).
const Bytes kAtr = atrWithCheck(zv::sim::fromHex("3B 80 81 31 20 45"));

// Each test starts with the card activated for T=1. The card object stays reachable, so a test can
// queue faults in its script and afterwards read its counters and field size.
class T1Test : public SerialTest {
  protected:
    std::shared_ptr<zv::sim::NativeReader> reader = std::make_shared<zv::sim::NativeReader>();
    std::shared_ptr<zv::sim::IsoByteCard> card =
        std::make_shared<zv::sim::IsoByteCard>(std::make_shared<EchoCard>(kAtr));

    // The engine state is cleared before the reader is attached, so the block numbers and field
    // sizes used here come from this activation. A failed ASSERT in SetUp keeps the test body from
    // running.
    void SetUp() override {
        SerialTest::SetUp();
        engine() = CardEngineState{};
        attach(reader);
        open(PROTOCOL_NATIVE);
        reader->insertCard(card);
        ASSERT_EQ(activateCard().sw1, 0x90);
        ASSERT_EQ(ctx->CardProtocol, CARD_T1);
    }

    // The capacity is both the buffer's size and the limit given to the exchange, so a small one
    // provokes an answer that does not fit. A negative result comes back as an empty string of
    // bytes; status bytes such as 64 A8 are ordinary content.
    Bytes exchange(const Bytes& command, uint16_t capacity = 600) {
        uint8_t dad = 0;
        uint8_t sad = 2;
        std::vector<uint8_t> response(capacity);
        const int n =
            NativeICCExchange(ctx.get(), &dad, &sad, command.data(),
                              static_cast<uint16_t>(command.size()), response.data(), capacity, 0);
        return n < 0 ? Bytes{} : Bytes(response.begin(), response.begin() + n);
    }

    // The T=1 blocks the host sent since the log was cleared: PCB and LEN of each.
    std::vector<std::pair<uint8_t, uint8_t>> hostBlocks() const {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const Bytes& w : writes()) {
            const bool carries = w[0] == NATIVE_CARD_EXCHANGE || w[0] == NATIVE_VERIFY_PIN;
            // The block follows a header of two bytes in a card exchange and of four in a PIN
            // command. It opens with NAD, PCB and LEN, and at least one check byte ends it, hence
            // the minimum of at + 4.
            const std::size_t at = w[0] == NATIVE_VERIFY_PIN ? 4 : 2;
            if (carries && w.size() >= at + 4) out.emplace_back(w[at + 1], w[at + 2]);
        }
        return out;
    }
    std::vector<unsigned> waitingTimes() const {
        std::vector<unsigned> out;
        for (const Bytes& w : writes()) {
            // The time stands high byte first: 01 1E gives 286.
            if (w[0] == NATIVE_WAITING_TIME && w.size() == 5) out.push_back(w[2] << 8 | w[3]);
        }
        return out;
    }
};

// The length must lie between 5 and 260, since Lc is one byte: 40 gives Lc 35. Each data byte
// holds its own position, so a lost or repeated piece of a chain shows in the echo.
Bytes command(std::size_t length) {
    Bytes c{0x00, 0xD6, 0x00, 0x00, static_cast<uint8_t>(length - 5)};
    for (std::size_t i = 5; i < length; ++i) c.push_back(static_cast<uint8_t>(i));
    return c;
}

TEST_F(T1Test, LongCommandsAndAnswersAreChained) {
    const Bytes c = command(40);
    // C1 is the field size request, 20 an I-block with N(S) 0 and more to follow, 40 the last one
    // with N(S) 1, and 90 the R-block that asks for the second part of the card's answer.
    EXPECT_EQ(exchange(c), zv::sim::withStatus(c, 0x9000));
    // IFSD 32 at the start; 32 + 8 bytes out; the card's 42 bytes come as 32 + 10.
    EXPECT_EQ(hostBlocks(), (std::vector<std::pair<uint8_t, uint8_t>>{
                                {0xC1, 1}, {0x20, 32}, {0x40, 8}, {0x90, 0}}));
    EXPECT_EQ(card->ifsd(), 32u);
}

TEST_F(T1Test, WaitingTimeExtensionHoldsForTheNextBlockOnly) {
    // This exchange gets the opening field size request out of the way, so that the scripted
    // extension meets the I-block of the next command.
    exchange(command(10));
    line->clearLog();
    card->script().push_back({T1Fault::Kind::Wtx, 2});
    const Bytes c = command(12);
    EXPECT_EQ(exchange(c), zv::sim::withStatus(c, 0x9000));
    // A block waiting time of 1429 ms: 143 units, doubled for the one block, then back.
    EXPECT_EQ(waitingTimes(), (std::vector<unsigned>{286, 143}));
}

TEST_F(T1Test, TheCardsFieldSizeRequest) {
    struct Case {
        uint8_t value;
        bool answered;
        uint8_t ifsc;
    };
    // FE and 10 are taken over as the new IFSC; 0F, one below, is refused and leaves 32 in place.
    const Case cases[] = {{0xFE, true, 0xFE}, {0x10, true, 0x10}, {0x0F, false, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.value));
        // Every row starts from the field size of the ATR, whatever the row before has negotiated.
        engine().Current.Ifsc = 32;
        engine().Current.T1State = 1;
        card->script().push_back({T1Fault::Kind::Ifs, c.value});
        const Bytes cmd = command(8);
        const Bytes answer = exchange(cmd);
        if (c.answered) {
            EXPECT_EQ(answer, zv::sim::withStatus(cmd, 0x9000));
        } else {
            EXPECT_EQ(hexOf(answer), "64 A8") << "refused with R-blocks until retries are spent";
        }
        EXPECT_EQ(engine().Current.Ifsc, c.ifsc);
        // A fault left in the script or a failed exchange must not reach into the next row.
        card->script().clear();
        activateCard();
    }
}

TEST_F(T1Test, WrongEpiloguesAreAskedForAgainUntilRetriesAreSpent) {
    exchange(command(6));  // the card's next I-block carries N(S) 1: PCB bit 6 set
    line->clearLog();
    // Four bad answers use up the command block and three repeat requests, which makes the four
    // host blocks counted below.
    for (int i = 0; i < 4; ++i) card->script().push_back({T1Fault::Kind::CorruptEdc});
    EXPECT_EQ(hexOf(exchange(command(6))), "64 A8");
    const auto blocks = hostBlocks();
    ASSERT_EQ(blocks.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(blocks[i].first, 0x81 | 0x10) << "R(N(R) 1) with error 1";
    }
    // The next command begins with a resynchronisation and works.
    const Bytes c = command(7);
    EXPECT_EQ(exchange(c), zv::sim::withStatus(c, 0x9000));
    EXPECT_EQ(card->counts().resynchs, 1u);
}

TEST_F(T1Test, ThreeUnansweredFieldSizeRequestsLeaveTheProtocolReady) {
    ASSERT_EQ(activateCard().sw1, 0x90);
    // The first block after an activation is the field size request, so the silences meet it and
    // not the command. 32 is also the size T=1 starts with, so it holds without an answer.
    for (int i = 0; i < 3; ++i) card->script().push_back({T1Fault::Kind::Silence});
    const Bytes c = command(9);
    EXPECT_EQ(exchange(c), zv::sim::withStatus(c, 0x9000));
    EXPECT_EQ(card->ifsd(), 32u);
}

TEST_F(T1Test, AnswersTooLongForTheCallerAreAborted) {
    // The echo is 42 bytes long, and its first part of 32 already exceeds the 20 allowed.
    EXPECT_EQ(hexOf(exchange(command(40), 20)), "64 A8");
    // The link is ready for the next command.
    const Bytes c = command(5);
    EXPECT_EQ(exchange(c), zv::sim::withStatus(c, 0x9000));
}

TEST_F(T1Test, CardAbortOfTheHostsChain) {
    exchange(command(5));
    card->script().push_back({T1Fault::Kind::Abort});
    // Forty bytes need two blocks, so the abort arrives while the host still has 8 bytes to send.
    EXPECT_EQ(hexOf(exchange(command(40))), "64 A8");
    const Bytes c = command(5);
    EXPECT_EQ(exchange(c), zv::sim::withStatus(c, 0x9000));
}

TEST_F(T1Test, ThePinEntryEndedByTheReaderGivesItsTwoBytes) {
    exchange(command(5));
    // The exchange gets a plain VERIFY command; these context fields are what mark it as a PIN
    // entry on the reader.
    ctx->VerifyPending = 1;
    ctx->PinFormat = 0x02;
    ctx->PinPosition = 7;
    ctx->PinTimeout = 150;  // the host waits 151 s, longer than the reader's 30 s
    const Bytes verify = zv::sim::fromHex("00 20 00 81 08 2F FF FF FF FF FF FF FF");
    EXPECT_EQ(hexOf(exchange(verify)), "64 00");
    // That is 2430 ms: the long wait for the PIN is gone again, and the next command gets the
    // usual second plus 143 units of 10 ms.
    EXPECT_EQ(ctx->ResponseTimeout, 1000 + 143 * 10);
    EXPECT_EQ(engine().Current.T1State, 1);
}

}  // namespace
}  // namespace serialtest
