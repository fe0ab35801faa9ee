// The block protocol link against the simulated block-protocol reader on an in-memory line.
#include "BlockLink.h"
#include "PCSCMisc.h"
#include "serial_fixture.h"
#include "zv/sim/block_reader.h"
#include "zv/sim/filesystem_card.h"

namespace serialtest {
namespace {

using zv::sim::Block;
using zv::sim::BlockFault;
using zv::sim::fromHex;

// Joins the link code to a simulated reader holding a T=1 card that echoes commands. SetUp stops
// at an open port: portData and LinkPrepare come before the open, and a test calls start() when it
// needs the link up and the card powered.
class BlockTest : public SerialTest {
  protected:
    std::shared_ptr<zv::sim::BlockReader> reader = std::make_shared<zv::sim::BlockReader>();
    PortData portData{};

    void SetUp() override {
        SerialTest::SetUp();
        attach(reader);
        reader->insertCard(std::make_shared<EchoCard>(zv::sim::makeAtr(zv::sim::Protocol::T1)));
        ctx->portData = &portData;
        LinkPrepare(ctx.get());
        open(PROTOCOL_BLOCK);
    }
    void TearDown() override {
        // The context only borrows the fixture's portData, so the pointer is taken back before the
        // base class tears the context down.
        ctx->portData = nullptr;
        SerialTest::TearDown();
    }
    // The reader up and its card powered.
    void start() {
        // The order matters: the reset brings the reader up, the link start settles the block
        // protocol, and only then can a command, sent to the reader as address 1, power the card.
        ASSERT_EQ(BlockReset(ctx.get()), 0);
        ASSERT_EQ(BlockLinkStart(ctx.get()), 0);
        uint8_t dad = 1, sad = 2, response[64];
        const uint8_t request[] = {0x20, 0x12, 0x01, 0x00};
        ASSERT_GT(BlockExchange(ctx.get(), &dad, &sad, request, 4, response, sizeof response), 0);
    }
    struct Answer {
        int result;
        Bytes bytes;
        uint8_t dad, sad;
    };
    // Address 1 is the reader and 0 the card; the host is 2. BlockExchange gets copies of both
    // addresses because it overwrites them with those of the answer. A negative result leaves
    // bytes empty, so tests of failures look at result.
    Answer exchange(const Bytes& command, uint8_t dad = 1, uint16_t capacity = 1024) {
        uint8_t d = dad;
        uint8_t s = 2;
        std::vector<uint8_t> response(capacity);
        const int r =
            BlockExchange(ctx.get(), &d, &s, command.data(), static_cast<uint16_t>(command.size()),
                          response.data(), capacity);
        return {r, r > 0 ? Bytes(response.begin(), response.begin() + r) : Bytes{}, d, s};
    }
    // The information blocks the reader got since `from`: their lengths and more-bits.
    std::vector<std::pair<std::size_t, bool>> informationBlocks(std::size_t from) const {
        // The caller passes the block count taken before an exchange, and the R- and S-blocks
        // after it are skipped.
        std::vector<std::pair<std::size_t, bool>> out;
        const auto blocks = reader->blocksFromHost();
        for (std::size_t i = from; i < blocks.size(); ++i) {
            if (blocks[i].isI()) out.emplace_back(blocks[i].inf.size(), blocks[i].more());
        }
        return out;
    }
    // Builds a command of n bytes in all with an extended length: 300 less the 7 header bytes is
    // 293, written as 00 01 25. An n below 7 would make the length wrap.
    Bytes big(std::size_t n) {
        Bytes c{0x00,
                0xD6,
                0x00,
                0x00,
                0x00,
                static_cast<uint8_t>((n - 7) >> 8),
                static_cast<uint8_t>(n - 7)};
        c.resize(n, 0x5A);
        return c;
    }
};

TEST_F(BlockTest, ResetReadsDsrThePnPStringAndTheReadersInformation) {
    start();
    EXPECT_EQ(ctx->LinkState, 0);
    EXPECT_EQ(ctx->portRecord.DsrSilent, 0u);
    EXPECT_EQ(std::string(ctx->portRecord.PnPId, ctx->portRecord.PnPIdLength),
              "(\x01$ZOR0100\\Q7)");
    EXPECT_EQ(ctx->IFSC, 254u);
    EXPECT_EQ(reader->ifsd(), 254u);
    EXPECT_STREQ(ctx->readerManufacturer, "ZORVA Systems");
    EXPECT_NE(std::string(ctx->readerIdentification).find("ZORVA"), std::string::npos);
    EXPECT_EQ(portData.hasDisplay, 1u);
    EXPECT_EQ(portData.hasKeypad, 1u);
}

TEST_F(BlockTest, LongCommandsAndAnswersAreChained) {
    start();
    const std::size_t before = reader->blocksFromHost().size();
    const Bytes command = big(300);
    const Answer a = exchange(command, 0);
    // The echo adds two status bytes, so the answer has 302 bytes and needs chaining as well; the
    // command splits into 254 and 46.
    EXPECT_EQ(a.bytes, zv::sim::withStatus(command, 0x9000));
    EXPECT_EQ(a.dad, 2);
    EXPECT_EQ(a.sad, 0) << "the card answered";
    EXPECT_EQ(informationBlocks(before),
              (std::vector<std::pair<std::size_t, bool>>{{254, true}, {46, false}}));
    // An empty command is one empty block.
    const std::size_t now = reader->blocksFromHost().size();
    EXPECT_EQ(exchange({}).bytes, fromHex("67 00"));
    EXPECT_EQ(informationBlocks(now), (std::vector<std::pair<std::size_t, bool>>{{0, false}}));
}

TEST_F(BlockTest, WaitingTimeExtension) {
    start();
    reader->addFault({BlockFault::Kind::Wtx, 3});
    // Clears the timeouts of the start, so that a readConstant of 3000, three times 1000, can only
    // come from this exchange.
    line->clearLog();
    EXPECT_EQ(exchange(fromHex("20 13 00 81 00")).bytes, fromHex("81 03 01 40 50 90 00"));
    // The block after the S(WTX response) is awaited three times as long.
    bool tripled = false;
    for (const LineEvent& e : line->log()) {
        if (e.kind == LineEvent::Kind::Timeouts)
            tripled = tripled || e.timeouts.readConstant == 3000;
    }
    EXPECT_TRUE(tripled);
    // A card that comes later: the reader asks for the time it needs.
    reader->removeCard();
    // The card arrives 3 s of line time from now, so the exchange lasts longer than a single block
    // wait and succeeds only through extensions.
    reader->insertCard(std::make_shared<EchoCard>(fromHex("3B 00")), line->now() + 3000000us);
    const auto start = clock.elapsed();
    EXPECT_EQ(exchange(fromHex("20 12 01 01 01 05")).bytes, fromHex("3B 00 90 01"));
    EXPECT_GE(clock.elapsed() - start, 3000ms);
}

TEST_F(BlockTest, AnswersTooLongForTheCallerAreAborted) {
    start();
    // The echo would be 602 bytes, more than the 300 the caller has room for.
    EXPECT_EQ(exchange(big(600), 0, 300).result, IS_OVERFLOW);
    EXPECT_EQ(exchange(fromHex("20 13 00 81 00")).result, 7) << "the link goes on";
}

TEST_F(BlockTest, AFailedExchangeIsFollowedByAResynchronisation) {
    start();
    reader->addFault({BlockFault::Kind::WrongSequence});
    EXPECT_EQ(exchange(fromHex("20 13 00 81 00")).result, IS_PROTOCOL);
    EXPECT_EQ(ctx->LinkState, 2);
    const std::size_t before = reader->blocksFromHost().size();
    EXPECT_EQ(exchange(big(40), 0).result, 42);
    const auto blocks = reader->blocksFromHost();
    // State 2 makes the next exchange send S(RESYNCH request) ahead of its own first block. That
    // resets the sequence numbers and the field size, hence 40 bytes go as 32 and 8.
    EXPECT_EQ(blocks[before].pcb, zv::sim::kSResynchRequest);
    EXPECT_EQ(blocks[before + 1].pcb & 0x40, 0) << "N(S) 0 again";
    EXPECT_EQ(informationBlocks(before),
              (std::vector<std::pair<std::size_t, bool>>{{32, true}, {8, false}}))
        << "IFSC 32 after the resynchronisation";
}

TEST_F(BlockTest, SilentReaderTimesTheLinkOut) {
    start();
    reader->addFault({BlockFault::Kind::Silence});
    EXPECT_EQ(BlockResync(ctx.get()), IS_TIMEOUT);
    EXPECT_EQ(ctx->LinkState, 3);
    const std::size_t before = reader->blocksFromHost().size();
    // State 3 stops further attempts, shown by the unchanged block count; the call reports the
    // timeout without using the line.
    EXPECT_EQ(BlockResync(ctx.get()), IS_TIMEOUT);
    EXPECT_EQ(reader->blocksFromHost().size(), before) << "no attempt in state 3";
    EXPECT_EQ(exchange(fromHex("20 13 00 81 00")).result, 7) << "commands still go out";
}

TEST_F(BlockTest, TheReadersOwnRequestsAndFaults) {
    start();
    reader->addFault({BlockFault::Kind::Ifs, 40});
    EXPECT_EQ(exchange(fromHex("20 13 00 81 00")).result, 7);
    EXPECT_EQ(ctx->IFSC, 40u);
    std::size_t before = reader->blocksFromHost().size();
    exchange(big(100), 0);
    EXPECT_EQ(informationBlocks(before),
              (std::vector<std::pair<std::size_t, bool>>{{40, true}, {40, true}, {20, false}}));
    // A field size of 0 would never end a chain.
    reader->addFault({BlockFault::Kind::Ifs, 0});
    EXPECT_EQ(exchange(fromHex("20 13 00 81 00")).result, IS_PROTOCOL);
    EXPECT_EQ(ctx->IFSC, 40u);
    // A damaged block is asked for again with an R-block of error 1.
    BlockResync(ctx.get());
    reader->addFault({BlockFault::Kind::CorruptEdc});
    before = reader->blocksFromHost().size();
    EXPECT_EQ(exchange(fromHex("20 13 00 81 00")).result, 7);
    // The mask removes bit 0x10, the sequence number N(R), which does not matter here; 0x80 marks
    // an R-block and 1 an error in the check bytes.
    EXPECT_EQ(reader->blocksFromHost()[before + 1].pcb & 0xEF, 0x81);
    // The reader aborts the host's chain.
    reader->addFault({BlockFault::Kind::AbortChain});
    // 100 bytes exceed the field size, so there is a chain for the reader to abort.
    EXPECT_EQ(exchange(big(100), 0).result, IS_ABORT);
}

TEST_F(BlockTest, CrcOnceTheReaderAnsweredSetInterface) {
    start();
    EXPECT_EQ(exchange(fromHex("80 60 00 00 03 13 01 01")).bytes, fromHex("90 00"));
    // The host changes its side only after the answer, which still carries the old check. The
    // exchange that follows proves that both ends agree on the CRC.
    BlockSetLineParameters(ctx.get(), 0, 1, 1, 1);
    EXPECT_EQ(reader->epilogue(), zv::sim::Epilogue::Crc);
    EXPECT_EQ(exchange(fromHex("20 13 00 81 00")).result, 7);
}

TEST_F(BlockTest, PinsAndKeysStayOutOfTheRawTrace) {
    trace(3);
    reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    start();
    // With 8 bytes to a block the 13-byte command splits into 8 and 5. The PIN's 31 32 33 ends the
    // first block and 34 to 38 fill the second, so masking has to carry over; five data bytes and
    // the LRC make the six pairs of stars.
    BlockSetIFSC(ctx.get(), 8);
    // The PIN runs over two blocks.
    exchange(fromHex("00 20 00 81 08 31 32 33 34 35 36 37 38"), 0);
    // The digits come back to the caller as 39 38 37, but the trace must not show them.
    reader->keypad().type("987E", 200ms);
    EXPECT_EQ(exchange(fromHex("20 16 50 00 00")).bytes, fromHex("39 38 37 90 00"));
    const std::string text = traceText();
    EXPECT_EQ(text.find("31 32"), std::string::npos);
    EXPECT_EQ(text.find("35 36"), std::string::npos);
    EXPECT_EQ(text.find("39 38 37"), std::string::npos);
    // The PIN's second block: from the PIN on nothing shows, its check byte neither.
    EXPECT_NE(text.find("> 02 40 05 ** ** ** ** ** ** \n"), std::string::npos) << text;
}

}  // namespace
}  // namespace serialtest
