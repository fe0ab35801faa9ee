// The T=1 engine against byte-level cards: the IFSD announced once per reset from MaxIFSD,
// chaining both ways, the card's WTX and IFS requests, EDC errors, silence and wrong sequence
// numbers recovered by R-blocks and RESYNCH, an abort, and blocks that make no sense.
#include <deque>

#include "smclib_fixture.h"

namespace smcltest {
namespace {

Bytes readBinary(UCHAR le) { return {0x00, 0xB0, 0x00, 0x00, le}; }

Bytes update(size_t n) {
    Bytes c{0x00, 0xD6, 0x00, 0x00, static_cast<UCHAR>(n)};
    for (size_t i = 0; i < n; ++i) c.push_back(static_cast<UCHAR>(0xA0 + i));
    return c;
}

// The response behind the I/O header, checked as the pattern card answers.
Bytes body(const Answer& a) {
    return a.data.size() >= 8 ? Bytes(a.data.begin() + 8, a.data.end()) : Bytes{};
}

Bytes pattern(size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<UCHAR>(i));
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
}

using Kind = zv::sim::T1Fault::Kind;

TEST_F(SmclibReader, T1ExchangesChainAndAnnounceTheIfsdOnce) {
    ready();
    const Answer first = apdu(readBinary(16));
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(body(first), pattern(16));
    // S(IFS request) with MaxIFSD before the first command, and only then.
    ASSERT_GE(m_reader.blocks.size(), 2u);
    EXPECT_EQ(m_reader.blocks[0], (Bytes{0x00, 0xC1, 0x01, 0xFE, 0x3E}));
    EXPECT_EQ(m_reader.card->ifsd(), 254u);
    EXPECT_EQ(m_reader.ext.T1.IFSD, 254);
    m_reader.blocks.clear();
    // 100 bytes to a card with IFSC 32 go in four I-blocks; the echo comes in one.
    const Bytes command = update(100);
    const Answer chained = apdu(command);
    ASSERT_EQ(chained.status, STATUS_SUCCESS);
    Bytes expected(command.begin() + 5, command.end());
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(body(chained), expected);
    ASSERT_EQ(m_reader.blocks.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(m_reader.blocks[i][1] & 0x20, 0x20) << i;
    EXPECT_EQ(m_reader.blocks[3][1] & 0x20, 0);
    // An extended response of 300 bytes comes chained; the engine acknowledges each block.
    const Answer big = apdu({0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x2C});
    ASSERT_EQ(big.status, STATUS_SUCCESS);
    EXPECT_EQ(body(big), pattern(300));
}

TEST_F(SmclibReader, T1TakesTheCardsWaitingTimeAndFieldSizeRequests) {
    ready();
    m_reader.card->script().push_back({Kind::Wtx, 3});
    m_reader.blocks.clear();
    m_reader.wtx.clear();
    ASSERT_EQ(apdu(readBinary(4)).status, STATUS_SUCCESS);
    // The S(WTX response) carries the multiplier, and T1.Wtx tells the driver while it goes.
    ASSERT_EQ(m_reader.blocks.size(), 3u);  // IFS, I, WTX response
    EXPECT_EQ(m_reader.blocks[2][1], 0xE3);
    EXPECT_EQ(m_reader.blocks[2][3], 3);
    EXPECT_EQ(m_reader.wtx, (std::vector<UCHAR>{0, 0, 3}));
    EXPECT_EQ(m_reader.ext.T1.Wtx, 0);
    // The card asks for a smaller IFSC: the next command is chained at 16.
    m_reader.card->script().push_back({Kind::Ifs, 16});
    ASSERT_EQ(apdu(readBinary(2)).status, STATUS_SUCCESS);
    EXPECT_EQ(m_reader.ext.T1.IFSC, 16);
    m_reader.blocks.clear();
    ASSERT_EQ(apdu(update(40)).status, STATUS_SUCCESS);
    EXPECT_EQ(m_reader.blocks.size(), 3u);
}

TEST_F(SmclibReader, T1RecoversFromFaultsOfTheCard) {
    struct Case {
        const char* name;
        std::vector<zv::sim::T1Fault> faults;
        NTSTATUS result;
        unsigned resynchs;
    } cases[] = {
        {"corrupt epilogue", {{Kind::CorruptEdc}}, STATUS_SUCCESS, 0},
        // The card answers the R-block with its last block of the previous exchange: RESYNCH.
        {"one block ignored", {{Kind::Silence}}, STATUS_SUCCESS, 1},
        {"wrong sequence number", {{Kind::WrongSequence}}, STATUS_SUCCESS, 1},
        {"aborted", {{Kind::Abort}}, STATUS_CANCELLED, 0},
        {"mute", std::vector<zv::sim::T1Fault>(40, {Kind::Silence}), STATUS_IO_TIMEOUT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useCard(t1Atr());
        ready();
        ASSERT_EQ(apdu(readBinary(1)).status, STATUS_SUCCESS);
        for (const auto& f : c.faults) m_reader.card->script().push_back(f);
        m_reader.blocks.clear();
        const Answer a = apdu(readBinary(8));
        EXPECT_EQ(a.status, c.result);
        if (c.result == STATUS_SUCCESS) {
            EXPECT_EQ(body(a), pattern(8));
            EXPECT_EQ(m_reader.card->counts().resynchs, c.resynchs);
        }
        // Bounded: a few repetitions and RESYNCHs, never an endless exchange.
        EXPECT_LE(m_reader.blocks.size(), 16u);
        // The card serves the next command.
        m_reader.card->script().clear();
        const Answer next = apdu(readBinary(3));
        EXPECT_EQ(next.status, STATUS_SUCCESS);
        EXPECT_EQ(body(next), pattern(3));
    }
}

TEST_F(SmclibReader, T1UsesTheCrcAndSkipsTheIfsdWhereTheReaderNamesNone) {
    struct Case {
        const char* name;
        bool crc;
        ULONG maxIfsd;
        bool suppress;
        unsigned cardIfsd;
    } cases[] = {
        {"CRC card", true, 254, false, 254},
        {"MaxIFSD 0", false, 0, false, 32},
        {"MaxIFSD 255", false, 255, false, 32},
        {"suppressed by the attribute", false, 254, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useCard(t1Atr(c.crc));
        m_reader.ext.ReaderCapabilities.MaxIFSD = c.maxIfsd;
        ready();
        if (c.suppress) {
            ASSERT_EQ(
                control(IOCTL_SMARTCARD_SET_ATTRIBUTE, u32(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST), 0)
                    .status,
                STATUS_SUCCESS);
        }
        m_reader.blocks.clear();
        const Answer a = apdu(update(50));
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(m_reader.card->ifsd(), c.cardIfsd);
        EXPECT_EQ(m_reader.blocks[0][1], c.cardIfsd == 32 ? 0x20 : 0xC1);
        // NAD PCB LEN INF and one or two epilogue bytes.
        EXPECT_EQ(m_reader.blocks[0].size(), 3u + m_reader.blocks[0][2] + (c.crc ? 2 : 1));
        // Without SET_ATTRIBUTE's value the suppression stays until the library is told
        // otherwise.
        if (c.suppress) {
            Bytes off = u32(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST);
            const Bytes zero = u32(0);
            off.insert(off.end(), zero.begin(), zero.end());
            EXPECT_EQ(control(IOCTL_SMARTCARD_SET_ATTRIBUTE, off, 0).status, STATUS_SUCCESS);
        }
    }
}

// A card that answers with the blocks it is given, whatever it got.
class ScriptedCard : public zv::sim::ByteCard {
  public:
    Bytes coldReset() override { return t1Atr(); }
    Bytes warmReset() override { return t1Atr(); }
    void powerOff() override {}
    bool powered() const override { return true; }
    zv::sim::CardAnswer receive(std::span<const uint8_t>) override {
        if (answers.empty()) return {};
        Bytes b = answers.front();
        answers.pop_front();
        return {b, {}};
    }
    std::deque<Bytes> answers;
};

Bytes block(Bytes b) {
    UCHAR x = 0;
    for (UCHAR v : b) x ^= v;
    b.push_back(x);
    return b;
}

TEST_F(SmclibReader, T1BlocksThatMakeNoSenseAreAskedForAgain) {
    m_reader.ext.ReaderCapabilities.MaxIFSD = 0;
    const Bytes good = block({0x00, 0x00, 0x02, 0x90, 0x00});
    const Bytes bogus[] = {
        {0x00, 0x00, 0x05, 0x90, 0x00, 0x90},   // LEN past what came
        block({0x00, 0x00, 0xFF}),              // reserved LEN
        block({0x00, 0x80, 0x01, 0x00}),        // R-block with data
        block({0x00, 0xC5, 0x00}),              // unknown S-block
        block({0x00, 0x40, 0x02, 0x90, 0x00}),  // I-block with the wrong N(S)
        block({0x00, 0xE1, 0x01, 0x20}),        // an IFS response nobody asked for
        {0x00},                                 // two bytes short of a block
    };
    for (const Bytes& b : bogus) {
        SCOPED_TRACE(::testing::PrintToString(b));
        PSMARTCARD_EXTENSION e = &m_reader.ext;
        // A fresh card state each time: power-up as the driver would, then the scripted card.
        useCard(t1Atr());
        ready();
        auto scripted = std::make_shared<ScriptedCard>();
        scripted->answers = {b, good};
        e->T1.SSN = e->T1.RSN = 0;
        Bytes request = ioRequest(SCARD_PROTOCOL_T1, readBinary(0));
        e->IoRequest.RequestBuffer = request.data();
        e->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
        Bytes reply(64);
        ULONG information = 0;
        e->IoRequest.ReplyBuffer = reply.data();
        e->IoRequest.ReplyBufferLength = static_cast<ULONG>(reply.size());
        e->IoRequest.Information = &information;
        NTSTATUS s;
        std::vector<Bytes> sent;
        do {
            e->SmartcardRequest.BufferLength = 0;
            ASSERT_EQ(SmartcardT1Request(e), STATUS_SUCCESS);
            sent.emplace_back(e->SmartcardRequest.Buffer,
                              e->SmartcardRequest.Buffer + e->SmartcardRequest.BufferLength);
            const auto a = scripted->receive(sent.back());
            std::copy(a.bytes.begin(), a.bytes.end(), e->SmartcardReply.Buffer);
            e->SmartcardReply.BufferLength = static_cast<ULONG>(a.bytes.size());
            s = SmartcardT1Reply(e);
        } while (s == STATUS_MORE_PROCESSING_REQUIRED);
        EXPECT_EQ(s, STATUS_SUCCESS);
        EXPECT_EQ(information, 10u);
        ASSERT_EQ(sent.size(), 2u);
        // The second block asks for the card's block again: R(N(R) 0) with an error.
        EXPECT_EQ(sent[1][1] & 0xEC, 0x80);
        EXPECT_NE(sent[1][1] & 0x03, 0);
    }
}

TEST_F(SmclibReader, T1GivesUpOnACardThatOnlyTalksNonsense) {
    useCard(t1Atr());
    ready();
    PSMARTCARD_EXTENSION e = &m_reader.ext;
    Bytes request = ioRequest(SCARD_PROTOCOL_T1, readBinary(0));
    e->IoRequest.RequestBuffer = request.data();
    e->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
    Bytes reply(64);
    ULONG information = 0;
    e->IoRequest.ReplyBuffer = reply.data();
    e->IoRequest.ReplyBufferLength = static_cast<ULONG>(reply.size());
    e->IoRequest.Information = &information;
    NTSTATUS s;
    unsigned rounds = 0;
    do {
        e->SmartcardRequest.BufferLength = 0;
        ASSERT_EQ(SmartcardT1Request(e), STATUS_SUCCESS);
        const Bytes nonsense = block({0x00, 0xC5, 0x00});
        std::copy(nonsense.begin(), nonsense.end(), e->SmartcardReply.Buffer);
        e->SmartcardReply.BufferLength = static_cast<ULONG>(nonsense.size());
        s = SmartcardT1Reply(e);
        ASSERT_LT(++rounds, 64u);
    } while (s == STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(s, STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(information, 0u);
    // A reply buffer length past its size is refused, not read.
    e->SmartcardRequest.BufferLength = 0;
    ASSERT_EQ(SmartcardT1Request(e), STATUS_SUCCESS);
    e->SmartcardReply.BufferLength = e->SmartcardReply.BufferSize + 1;
    EXPECT_EQ(SmartcardT1Reply(e), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace smcltest
