// The native command protocol's frames and attempts against scripted and simulated readers.
#include "NativeLink.h"
#include "serial_fixture.h"
#include "zv/sim/native_reader.h"

namespace serialtest {
namespace {

using zv::sim::NativeFault;

// An answer frame: length, data, status, LRC.
Bytes answerFrame(const Bytes& data, uint8_t status) {
    Bytes f;
    f.push_back(0x00);
    // The length counts the status byte too. Its high byte is fixed at 0, so data may have at most
    // 254 bytes. Empty data with status 4E gives 00 01 4E 4F.
    f.push_back(static_cast<uint8_t>(data.size() + 1));
    for (uint8_t b : data) f.push_back(b);
    f.push_back(status);
    uint8_t x = 0;
    for (uint8_t b : f) x ^= b;
    f.push_back(x);
    return f;
}

// For tests that dictate the answers byte by byte; they fill peer->answers before calling the
// host.
class ScriptedNativeTest : public SerialTest {
  protected:
    std::shared_ptr<ScriptPeer> peer = std::make_shared<ScriptPeer>();
    void SetUp() override {
        SerialTest::SetUp();
        // The peer is connected before open(), which clears the line log at its end, so tests
        // count frames from zero.
        attach(peer);
        open(PROTOCOL_NATIVE);
    }
};

// For tests that need a reader with behaviour of its own, including faults and an inserted card.
class NativeReaderTest : public SerialTest {
  protected:
    std::shared_ptr<zv::sim::NativeReader> reader = std::make_shared<zv::sim::NativeReader>();
    void SetUp() override {
        SerialTest::SetUp();
        attach(reader);
        open(PROTOCOL_NATIVE);
    }
};

TEST_F(NativeReaderTest, WaitingTimeFrameAndTheHostsTimeout) {
    ASSERT_GT(NativeSetWaitingTime(ctx.get(), 89), 0);
    ASSERT_EQ(writes().size(), 1u);
    // 89 is hex 59, sent as two bytes, high one first. The host's own timeout becomes 89 x 10 +
    // 1000 = 1890, so it waits longer than the time given to the reader.
    EXPECT_EQ(hexOf(writes()[0]), "04 02 00 59 5F");
    EXPECT_EQ(ctx->ResponseTimeout, 1890);
    // A value beyond 16 bits is held at the largest, never wrapped.
    line->clearLog();
    ASSERT_GT(NativeSetWaitingTime(ctx.get(), 0x12345), 0);
    EXPECT_EQ(hexOf(writes()[0]), "04 02 FF FF 06");
    // This is 656350, more than 16 bits hold, so the timeout must be kept in a wider type than the
    // value in the frame.
    EXPECT_EQ(ctx->ResponseTimeout, 0xFFFF * 10 + 1000);
}

TEST_F(NativeReaderTest, CommandsOf256BytesOrMoreSetBit7OfTheOpcode) {
    const Bytes text(256, '1');
    ASSERT_GT(NativeCommand(ctx.get(), NATIVE_DISPLAY, text.data(), 256, nullptr, nullptr), 0);
    ASSERT_EQ(writes().size(), 1u);
    // Opcode, one length byte, 256 data bytes and the LRC make 259. The length byte carries the
    // low 8 bits, 00 for 256, and bit 7 of the opcode stands for the ninth, turning 0A into 8A.
    EXPECT_EQ(writes()[0].size(), 259u);
    EXPECT_EQ(writes()[0][0], 0x8A);
    EXPECT_EQ(writes()[0][1], 0x00);
    // Longer than a frame can carry: nothing goes out.
    line->clearLog();
    const Bytes tooLong(298, '1');
    uint16_t n = 0;
    EXPECT_EQ(NativeCommand(ctx.get(), NATIVE_DISPLAY, tooLong.data(), 298, nullptr, &n), -1);
    EXPECT_TRUE(writes().empty());
}

TEST_F(ScriptedNativeTest, StatusOnlyAnswerAndKeyEvents) {
    // The low four bits of the status are the key: 40 gives key 0, 4E gives 0E, and 4F gives 0F,
    // which means that no key was pressed.
    peer->answers = {{hex("00 01 40 41")}, {answerFrame({}, 0x4E)}, {answerFrame({}, 0x4F)}};
    EXPECT_EQ(NativeGetStatus(ctx.get()), 1);
    EXPECT_EQ(ctx->ReaderStatus, 0x40);
    EXPECT_EQ(ctx->LastKey, 0x00);
    // Cleared by hand, so that the 1 below must come from the next call.
    ctx->KeyEvent = 0;
    EXPECT_EQ(NativeGetStatus(ctx.get()), 1);
    EXPECT_EQ(ctx->LastKey, 0x0E);
    EXPECT_EQ(ctx->KeyEvent, 1);
    ctx->KeyEvent = 0;
    EXPECT_EQ(NativeGetStatus(ctx.get()), 1);
    EXPECT_EQ(ctx->LastKey, 0x0F);
    EXPECT_EQ(ctx->KeyEvent, 0) << "no key is no key event";
}

TEST_F(NativeReaderTest, FailedAnswersAreRepeatedTwiceOutsideCardExchanges) {
    struct Case {
        NativeFault::Kind fault;
        unsigned count;
        int result;
        std::size_t frames;
    };
    // A command gets three attempts in total: two faults still end in success on the third frame,
    // three faults give -1. One invalid head costs one repeat, hence 2 frames.
    const Case cases[] = {
        {NativeFault::Kind::Fail, 3, -1, 3},       {NativeFault::Kind::Fail, 2, 1, 3},
        {NativeFault::Kind::BadLrc, 3, -1, 3},     {NativeFault::Kind::Silence, 3, -1, 3},
        {NativeFault::Kind::InvalidHead, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        line->clearLog();
        for (unsigned i = 0; i < c.count; ++i) reader->addFault({c.fault});
        EXPECT_EQ(NativeGetStatus(ctx.get()), c.result);
        EXPECT_EQ(writes().size(), c.frames);
        // The log is cleared at the top of the loop, so these extra frames do not count for the
        // next case.
        for (unsigned i = 0; i < 3; ++i) NativeGetStatus(ctx.get());  // spend what is left
    }
}

TEST_F(NativeReaderTest, CardExchangesAreNeverSentTwice) {
    auto card = std::make_shared<zv::sim::IsoByteCard>(
        std::make_shared<EchoCard>(zv::sim::fromHex("3B 00")));
    reader->insertCard(card);
    uint8_t atr[33];
    // The card must be powered before it can be exchanged with.
    ASSERT_GT(NativeColdReset(ctx.get(), atr, sizeof atr), 0);
    const Bytes select = hex("00 B0 00 00 05");  // the echo is the 5 bytes asked for
    struct Case {
        std::optional<NativeFault> fault;
        int result;
    };
    // Unlike the status command above, a failed exchange is not repeated, because the card could
    // then carry out the same command twice. Three progress messages are waited out and the answer
    // still arrives; with 100 the host gives up.
    const Case cases[] = {
        {NativeFault{NativeFault::Kind::Fail}, -1},
        {NativeFault{NativeFault::Kind::Interim, 3}, 8},  // 5 data, the status word, status
        // The reader keeps sending progress: the host stops waiting without sending again.
        {NativeFault{NativeFault::Kind::Interim, 100}, -1},
    };
    for (const Case& c : cases) {
        line->clearLog();
        if (c.fault) reader->addFault(*c.fault);
        uint8_t reply[300];
        // Holds the buffer size on entry, so it is set afresh for each call.
        uint16_t n = sizeof reply;
        EXPECT_EQ(NativeCardExchange(ctx.get(), select.data(), 5, reply, &n), c.result);
        EXPECT_EQ(writes().size(), 1u);
        // Lets late progress messages arrive before the log is cleared and the status call runs,
        // so that they do not disturb the next case.
        clock.advance(5000ms);  // whatever the reader still sends is past
        line->clearLog();
        NativeGetStatus(ctx.get());
    }
}

TEST_F(ScriptedNativeTest, DisplayTextByWhatTheDisplayShows) {
    struct Case {
        uint32_t alpha;
        const char* text;
        const char* frame;
    };
    // With alpha 0, a tab goes out as a blank, letters cannot be shown and a status command is
    // sent instead, and a form feed becomes nine blanks. With alpha 1 the form feed is sent as 0C
    // and letters pass unchanged.
    const Case cases[] = {
        {0, "12 34", "0A 05 31 32 20 33 34 2B"},
        {0, "1\t2", "0A 03 31 20 32 2A"},
        {0, "AB", "0B 00 0B"},                             // a status command in its place
        {0, "\f", "0A 09 20 20 20 20 20 20 20 20 20 23"},  // cleared with nine blanks
        {1, "\fAB", "0A 03 0C 41 42 06"},
        {1, "1234567890AB", "0A 0C 31 32 33 34 35 36 37 38 39 30 41 42 04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        line->clearLog();
        ctx->AlphaDisplay = c.alpha;
        // Refilled for each case, as each one sends a single frame and uses up a single answer.
        peer->answers = {{answerFrame({}, 0x4F)}};
        EXPECT_GT(NativeDisplayText(ctx.get(), c.text), 0);
        ASSERT_EQ(writes().size(), 1u);
        EXPECT_EQ(hexOf(writes()[0]), c.frame);
    }
}

TEST_F(ScriptedNativeTest, PendingVerificationWaitsForTheNextT1InformationBlock) {
    // Sets by hand the state of a PIN command that is waiting to go out on a T=1 card.
    ctx->CardProtocol = 2;
    ctx->VerifyPending = 1;
    ctx->PinFormat = 0x02;
    ctx->PinPosition = 7;
    ctx->PinTimeout = 10;
    // An R-block carries no command, so it must pass as an ordinary exchange and leave the PIN
    // command pending. The I-block holds 5 bytes, 00 20 00 81 00, and is the one to be replaced.
    const Bytes rBlock = hex("00 81 00 81");
    const Bytes iBlock = hex("00 00 05 00 20 00 81 00 A4");
    peer->answers = {{answerFrame(hex("00 81 00 81"), 0x6F)},
                     {answerFrame(hex("00 00 02 90 00 92"), 0x6F)}};
    uint8_t reply[300];
    uint16_t n = sizeof reply;
    ASSERT_GT(NativeCardExchange(ctx.get(), rBlock.data(), 4, reply, &n), 0);
    EXPECT_EQ(writes()[0][0], NATIVE_CARD_EXCHANGE);
    EXPECT_EQ(ctx->VerifyPending, 1u);
    // The first exchange may have changed n, so the buffer size is set again.
    n = sizeof reply;
    ASSERT_GT(NativeCardExchange(ctx.get(), iBlock.data(), 9, reply, &n), 0);
    const Bytes sent = writes()[1];
    EXPECT_EQ(sent[0], NATIVE_VERIFY_PIN);
    EXPECT_EQ(sent[2], 0x02);
    // 7 plus the three prologue bytes NAD, PCB and LEN.
    EXPECT_EQ(sent[3], 10) << "the position counts the block prologue";
    EXPECT_EQ(ctx->VerifyPending, 0u);
    EXPECT_EQ(ctx->ResponseTimeout, 1000) << "the PIN command's waiting time is undone";
}

}  // namespace
}  // namespace serialtest
