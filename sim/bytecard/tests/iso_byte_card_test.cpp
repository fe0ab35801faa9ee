/*
 * Plays the host against the byte-level card: frames and command bytes go into receive() and the
 * bytes that come back are compared. Framing is checked first, then T=1 block dialogues, T=0
 * procedure bytes, PPS replies and the cold and warm resets. Within a T=1 test the sequence
 * numbers run on from one exchange to the next, so the steps cannot be reordered or dropped
 * singly.
 */
#include <gtest/gtest.h>

#include "zv/sim/byte_card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/filesystem_card.h"

namespace zv::sim {
namespace {

Bytes pattern(std::size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

Bytes lrcBlock(uint8_t pcb, Bytes inf = {}) {
    return makeBlock({0, pcb, std::move(inf)}, Epilogue::Lrc);
}

TEST(BlockFrameTest, EpiloguesOfTheKnownVectors) {
    const Bytes abc{0x61, 0x62, 0x63};
    const uint16_t crc = crcOf(abc);
    // The low byte travels first: the CRC 9E25 goes out as 25 9E, as the longer frame below has
    // it.
    EXPECT_EQ(crc & 0xFF, 0x25);
    EXPECT_EQ(crc >> 8, 0x9E);
    // The whole frame with its CRC leaves the register at F0B8 (its complement is returned).
    EXPECT_EQ(crcOf(Bytes{0x61, 0x62, 0x63, 0x25, 0x9E}), static_cast<uint16_t>(~0xF0B8));
    // The LRC is the XOR of the bytes before it: 00 ^ 40 ^ 01 ^ 55 is 14.
    EXPECT_EQ(lrcOf(Bytes{0x00, 0x40, 0x01, 0x55}), 0x14);
    const Bytes frame = makeBlock({0x12, 0x00, {0xAA}}, Epilogue::Crc);
    ASSERT_TRUE(parseBlock(frame, Epilogue::Crc));
    Bytes bad = frame;
    // Index 3 is the information byte after the three prologue bytes, so the CRC no longer fits.
    bad[3] ^= 1;
    EXPECT_FALSE(parseBlock(bad, Epilogue::Crc));
    // The length byte announces five information bytes, but only two bytes follow.
    EXPECT_FALSE(parseBlock(Bytes{0, 0, 5, 1, 2}, Epilogue::Lrc));
}

class T1CardTest : public ::testing::Test {
  protected:
    std::shared_ptr<IsoByteCard> card =
        std::make_shared<IsoByteCard>(std::make_shared<ApduEchoCard>());
    // A fatal failure in SetUp keeps the test body from running on a card that did not answer its
    // reset as expected.
    void SetUp() override { ASSERT_EQ(card->coldReset(), makeAtr(Protocol::T1)); }

    Block send(const Bytes& frame) {
        const CardAnswer a = card->receive(frame);
        auto b = parseBlock(a.bytes, Epilogue::Lrc);
        EXPECT_TRUE(b) << toHex(a.bytes);
        // The filler block gives the caller's own checks a defined value to fail on, in place of
        // an empty optional.
        return b.value_or(Block{0xFF, 0xFF, {}});
    }
};

TEST_F(T1CardTest, ChainsBothWays) {
    const Bytes command = pattern(300);
    // The 300 bytes go out as 254 and 46, since the ATR offers fields of up to 254. The card
    // acknowledges the first part by asking for block 1.
    Block b = send(lrcBlock(iPcb(0, true), Bytes(command.begin(), command.begin() + 254)));
    EXPECT_EQ(b.pcb, rPcb(1, 0));
    b = send(lrcBlock(iPcb(1, false), Bytes(command.begin() + 254, command.end())));
    // 302 answer bytes in fields of the default 32.
    Bytes response;
    // The number expected in the card's next block. It flips after each block, and the R-block
    // that asks for more carries the flipped value.
    unsigned hostNr = 0;
    while (true) {
        ASSERT_TRUE(b.isI());
        EXPECT_EQ(b.ns(), hostNr);
        // With full fields the answer takes nine blocks of 32 bytes and one of 14.
        EXPECT_LE(b.inf.size(), 32u);
        response.insert(response.end(), b.inf.begin(), b.inf.end());
        hostNr ^= 1;
        if (!b.more()) break;
        b = send(lrcBlock(rPcb(hostNr, 0)));
    }
    EXPECT_EQ(response, withStatus(command, 0x9000));
}

TEST_F(T1CardTest, AnswersTheHostsSBlocks) {
    // This allows the card fields of 254 bytes, so the 102 bytes below (100 echoed and a status
    // word) fit one block without chaining.
    EXPECT_EQ(send(lrcBlock(kSIfsRequest, {0xFE})).pcb, kSIfsRequest | kSResponse);
    EXPECT_EQ(card->ifsd(), 254u);
    Block b = send(lrcBlock(iPcb(0, false), pattern(100)));
    EXPECT_EQ(b.inf.size(), 102u);
    EXPECT_FALSE(b.more());
    EXPECT_EQ(send(lrcBlock(kSResynchRequest)).pcb, kSResynchRequest | kSResponse);
    // Resynchronisation also puts the field size back to its default.
    EXPECT_EQ(card->ifsd(), 32u);
    // After the resynchronisation both sides start at N(S) 0 again.
    b = send(lrcBlock(iPcb(0, false), {1, 2, 3, 4}));
    EXPECT_EQ(b.pcb, iPcb(0, false));
    EXPECT_EQ(send(lrcBlock(kSAbortRequest)).pcb, kSAbortRequest | kSResponse);
}

TEST_F(T1CardTest, WrongEpilogueFromTheHostGetsAnRBlockWithError1) {
    Bytes frame = lrcBlock(iPcb(0, false), {1, 2, 3, 4});
    frame.back() ^= 0xFF;
    const Block b = send(frame);
    // The damaged block was not accepted, so the card still asks for number 0.
    EXPECT_EQ(b.pcb, rPcb(0, 1));
    EXPECT_EQ(card->counts().edcErrorsSeen, 1u);
    // The wrong sequence number is another error.
    EXPECT_EQ(send(lrcBlock(iPcb(1, false), {1, 2, 3, 4})).pcb, rPcb(0, 2));
}

TEST_F(T1CardTest, ScriptedFaults) {
    // A fault is queued before the frame it is to affect. Here the card first asks for more time,
    // and the echo comes only after the host has granted it.
    card->script().push_back({T1Fault::Kind::Wtx, 3});
    Block b = send(lrcBlock(iPcb(0, false), {1, 2, 3, 4}));
    EXPECT_EQ(b.pcb, kSWtxRequest);
    EXPECT_EQ(b.inf, Bytes{3});
    b = send(lrcBlock(kSWtxRequest | kSResponse, {3}));
    EXPECT_EQ(b.pcb, iPcb(0, false));

    card->script().push_back({T1Fault::Kind::CorruptEdc});
    // Number 1, because the exchange above used up block 0 on both sides.
    const CardAnswer damaged = card->receive(lrcBlock(iPcb(1, false), {5, 6, 7, 8}));
    EXPECT_FALSE(parseBlock(damaged.bytes, Epilogue::Lrc));
    // The host asks again for the block it could not read and gets it whole.
    b = send(lrcBlock(rPcb(1, 1)));
    EXPECT_EQ(b.pcb, iPcb(1, false));
    EXPECT_EQ(b.inf, (Bytes{5, 6, 7, 8, 0x90, 0x00}));

    card->script().push_back({T1Fault::Kind::Silence});
    EXPECT_TRUE(card->receive(lrcBlock(iPcb(0, false), {9, 9, 9, 9})).bytes.empty());

    card->script().push_back({T1Fault::Kind::Abort});
    EXPECT_EQ(send(lrcBlock(iPcb(0, true), pattern(32))).pcb, kSAbortRequest);
    // The host's block 0 counts as received, so after the abort the card asks for number 1.
    EXPECT_EQ(send(lrcBlock(kSAbortRequest | kSResponse)).pcb, rPcb(1, 0));
}

TEST(T0CardTest, ProcedureBytesFollowTheDirectionOfTheData) {
    auto fs = makeDemoCard(Protocol::T0);
    // One NULL byte is set, which is why the answers below start with 60.
    auto card = std::make_shared<IsoByteCard>(fs, IsoCardOptions{.t0NullBytes = 1});
    ASSERT_FALSE(card->coldReset().empty());
    // Case 3: the card asks for the data with its ACK, then answers with 61 xx.
    EXPECT_EQ(card->receive(fromHex("00 A4 04 00 06")).bytes, fromHex("60 A4"));
    // Three bytes are 60 and 61 11: the selected DF has a 17-byte template waiting, 6F 0F and 15
    // bytes of parameters.
    EXPECT_EQ(card->receive(fromHex("D2 76 00 00 05 01")).bytes.size(), 3u);
    // Case 2: ACK, the data, the status word.
    EXPECT_EQ(card->receive(fromHex("00 A4 02 0C 02")).bytes, fromHex("60 A4"));
    // P2 0C asked for no file information, so only the status word follows. The select made 5001
    // current for the reads below.
    EXPECT_EQ(card->receive(fromHex("50 01")).bytes, fromHex("60 90 00"));
    EXPECT_EQ(card->receive(fromHex("00 B0 00 00 04")).bytes, fromHex("60 B0 00 01 02 03 90 00"));
    // A wrong length comes back as 6C with the right one.
    EXPECT_EQ(card->receive(fromHex("00 B0 00 00 20")).bytes, fromHex("60 6C 10"));
}

TEST(PpsCardTest, AnswersByItsBehaviour) {
    struct Case {
        PpsBehaviour behaviour;
        const char* request;
        const char* answer;
        unsigned d;
        bool poweredAfter;
    };
    // The last byte of a valid request or answer makes the XOR of all its bytes 0: FF ^ 11 ^ 13 is
    // FD. An empty answer means the card stays silent, and those rows also expect it to lose
    // power.
    const Case cases[] = {
        {PpsBehaviour::Accept, "FF 11 13 FD", "FF 11 13 FD", 4, true},
        {PpsBehaviour::Accept, "FF 01 FE", "FF 01 FE", 1, true},
        {PpsBehaviour::KeepRates, "FF 11 13 FD", "FF 01 FE", 1, true},
        {PpsBehaviour::WrongRates, "FF 11 13 FD", "FF 11 96 78", 1, true},
        {PpsBehaviour::Silent, "FF 11 13 FD", "", 1, false},
        {PpsBehaviour::Accept, "FF 11 13 00", "", 1, false},  // wrong check byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto card = std::make_shared<IsoByteCard>(std::make_shared<ApduEchoCard>(),
                                                  IsoCardOptions{.pps = c.behaviour});
        card->coldReset();
        EXPECT_EQ(card->receive(fromHex(c.request)).bytes, fromHex(c.answer));
        // Only the row where the card agrees to 13 reaches D = 4; the other rows stay at 1.
        EXPECT_EQ(card->timing().d, c.d);
        EXPECT_EQ(card->powered(), c.poweredAfter);
    }
}

TEST(AtrCardTest, MuteOnColdResetAnswersTheWarmOne) {
    auto card = std::make_shared<IsoByteCard>(
        std::make_shared<ApduEchoCard>(),
        IsoCardOptions{.warmAtr = fromHex("3B 00"), .muteOnColdReset = true});
    EXPECT_TRUE(card->coldReset().empty());
    EXPECT_FALSE(card->powered());
    EXPECT_EQ(card->warmReset(), fromHex("3B 00"));
    // 255 shows that no protocol is settled yet; the first command bytes after the reset decide
    // it.
    EXPECT_EQ(card->timing().protocol, 255u);
    card->receive(fromHex("00 B0 00 00 00"));
    EXPECT_EQ(card->timing().protocol, 0u);  // no TD1: T=0
}

}  // namespace
}  // namespace zv::sim
