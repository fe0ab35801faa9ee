// How an exchange is carried: APDU lengths (the extended Le only when both its bytes are
// there), CCID chaining levels, time-outs, the ID-token models' own answers, and the
// character-level T=0 machine and T=1 block read against byte-level cards, with the bounds on
// what a card may ask for.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "ccid_exchange.h"
#include "zv/sim/byte_card.h"

namespace zorccid {
namespace {

using Bytes = std::vector<UCHAR>;

// Lengths are encoded with zero as the maximum: Le 00 means 256 and Le 0000 means 65536. A short
// command has one length byte, an extended one has 00 and two more. T=0 is the stricter side: an
// Lc of 3 with one data byte is refused there but passes under T=1, and so does half an extended
// Le, which then counts as none.
TEST(CcidExchange, ApduSizes) {
    struct Case {
        const char* name;
        Bytes c;
        bool extended, t0;
        NTSTATUS result;
        ULONG lc, le;
    } cases[] = {
        {"case 1", {0, 0xA4, 0, 0}, false, true, STATUS_SUCCESS, 0, 0},
        {"case 2, Le 00", {0, 0xB0, 0, 0, 0}, false, true, STATUS_SUCCESS, 0, 256},
        {"case 3", {0, 0xD6, 0, 0, 2, 1, 2}, false, true, STATUS_SUCCESS, 2, 0},
        {"case 4", {0, 0x88, 0, 0, 1, 1, 8}, false, true, STATUS_SUCCESS, 1, 8},
        {"short under T=0", {0, 0xA4, 0}, false, true, STATUS_INVALID_PARAMETER, 0, 0},
        {"Lc past the data under T=0",
         {0, 0xD6, 0, 0, 3, 1},
         false,
         true,
         STATUS_INVALID_PARAMETER,
         0,
         0},
        {"Lc past the data under T=1", {0, 0xD6, 0, 0, 3, 1}, false, false, STATUS_SUCCESS, 3, 0},
        {"extended Le 0000", {0, 0xB0, 0, 0, 0, 0, 0}, true, false, STATUS_SUCCESS, 0, 65536},
        {"extended Lc 258",
         [] {
             // 0x0102 is 258. The seven bytes before the data are the four of the header, the 00
             // marker and the two of Lc.
             Bytes c{0, 0xD6, 0, 0, 0, 0x01, 0x02};
             c.resize(7 + 258, 0xAB);
             return c;
         }(),
         true, false, STATUS_SUCCESS, 258, 0},
        {"extended case 4",
         {0, 0x88, 0, 0, 0, 0, 1, 0xAA, 0x01, 0x00},
         true,
         false,
         STATUS_SUCCESS,
         1,
         256},
        // n = Lc + 8: one Le byte only; the second would lie past the command.
        {"extended with half an Le",
         {0, 0x88, 0, 0, 0, 0, 1, 0xAA, 0x01},
         true,
         false,
         STATUS_SUCCESS,
         1,
         0},
        {"extended half an Le under T=0",
         {0, 0x88, 0, 0, 0, 0, 1, 0xAA, 0x01},
         true,
         true,
         STATUS_INVALID_PARAMETER,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG n = static_cast<ULONG>(c.c.size());
        EXPECT_EQ(IsExtendedApdu(c.c.data(), n), c.extended);
        // Exactly the command's bytes: a read past them is a sanitizer report.
        const auto heap = std::make_unique<UCHAR[]>(n);
        std::copy(c.c.begin(), c.c.end(), heap.get());
        ApduSizes s;
        // The parser is chosen by the table and not by IsExtendedApdu, so a wrong answer there
        // does not also send the command down the wrong path.
        const NTSTATUS r = c.extended ? ExtendedApduSizes(heap.get(), n, c.t0, &s)
                                      : ShortApduSizes(heap.get(), n, c.t0, &s);
        EXPECT_EQ(r, c.result);
        // The sizes mean nothing after a refusal and are not compared.
        if (r != STATUS_SUCCESS) continue;
        EXPECT_EQ(s.lc, c.lc);
        EXPECT_EQ(s.le, c.le);
    }
    const Bytes tpdu{0, 0x88, 0, 0, 1, 0xAA, 8};
    // The fifth byte counts the data, here one byte, and the byte after the data is Le.
    EXPECT_EQ(TpduSizes(tpdu.data(), 7).lc, 1u);
    EXPECT_EQ(TpduSizes(tpdu.data(), 7).le, 8u);
}

TEST(CcidExchange, ChainLevelsAndTimeouts) {
    // 300 bytes in messages of 261 data bytes (dwMaxCCIDMessageLength 271): 1, then 2.
    EXPECT_EQ(CommandChainLevel(0, 261, 300), kChainFirst);
    // The level follows from offset, length and total: 261 + 39 reaches 300, so this is the last
    // piece. Offset 0 with the full length is a whole command, and 100 + 100 of 400 touches
    // neither end.
    EXPECT_EQ(CommandChainLevel(261, 39, 300), kChainLast);
    EXPECT_EQ(CommandChainLevel(0, 20, 20), kChainWhole);
    EXPECT_EQ(CommandChainLevel(100, 100, 400), kChainMiddle);
    EXPECT_TRUE(ResponseContinues(1));
    EXPECT_TRUE(ResponseContinues(3));
    // An empty answer that asks for the next piece of the command also means that the exchange
    // goes on.
    EXPECT_TRUE(ResponseContinues(0x10));
    EXPECT_FALSE(ResponseContinues(0));
    EXPECT_FALSE(ResponseContinues(2));
    // Bytes in both directions and the overhead are added, multiplied by the time per byte, and
    // the fixed part comes on top: (0 + 65536 + 10) * 2 + 1000 = 132092. When all of that is zero,
    // the last argument is the result.
    EXPECT_EQ(ExchangeTimeoutMs(0, 65536, 10, 2, 1000, 75), (65546u * 2) + 1000);
    EXPECT_EQ(ExchangeTimeoutMs(0, 0, 0, 0, 0, 75), 75u);
    // 131088 times 0xFFFFFFFF does not fit in 32 bits. The result stops at 0xFFFFFFFE, one short
    // of the value that Windows waits take as no limit.
    EXPECT_EQ(ExchangeTimeoutMs(65535, 65536, 17, 0xFFFFFFFF, 1, 75), 0xFFFFFFFEu);
}

// A local answer is the field followed by 90 00. The hardware id matches in either case and with
// text around it, and the fourth command byte picks the field. Versions go out as raw bytes with a
// dot (2E) between them, so 0x0102 becomes 01 2E 02. Another class byte, a missing Le or a field
// the model does not answer itself leaves the command to the card.
TEST(CcidExchange, IdTokenModelsAnswerReaderQueriesThemselves) {
    ReaderIdentity r;
    r.vendorName = {'Z', 'O', 'R', 'V', 'A'};
    r.ifdType = {'I', 'D'};
    r.bcdDevice = 0x0102;
    r.versionMajor = 0xDB;
    r.versionMinor = 12;
    r.buildNumber = 0x1304;
    struct Case {
        const char* id;
        Bytes command;
        bool local;
        Bytes answer;
    } cases[] = {
        {"ZORCCID_E7A2_301D&REV_0100",
         {0xFF, 0x9A, 0x01, 0x01, 0x00},
         true,
         {'Z', 'O', 'R', 'V', 'A', 0x90, 0x00}},
        {"vid_e7a2&pid_301d", {0xFF, 0x9A, 0x01, 0x03, 0x00}, true, {'I', 'D', 0x90, 0x00}},
        {"VID_E7A2&PID_301D", {0xFF, 0x9A, 0x01, 0x06, 0x00}, true, {0x01, 0x2E, 0x02, 0x90, 0x00}},
        {"VID_E7A2&PID_301D",
         {0xFF, 0x9A, 0x01, 0x07, 0x00},
         true,
         {0xDB, 0x2E, 12, 0x2E, 0x13, 0x04, 0x90, 0x00}},
        {"VID_E7A2&PID_301D", {0xFF, 0x9A, 0x01, 0x02, 0x00}, false, {}},
        {"VID_E7A2&PID_301C", {0xFF, 0x9A, 0x01, 0x01, 0x00}, false, {}},
        {"VID_E7A2&PID_301C",
         {0xFF, 0x9A, 0x01, 0x07, 0x00},
         true,
         {0xDB, 0x2E, 12, 0x2E, 0x13, 0x04, 0x90, 0x00}},
        {"VID_E7A2&PID_3010", {0xFF, 0x9A, 0x01, 0x01, 0x00}, false, {}},
        {"VID_E7A2&PID_301D", {0x00, 0x9A, 0x01, 0x01, 0x00}, false, {}},
        {"VID_E7A2&PID_301D", {0xFF, 0x9A, 0x01, 0x01}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        r.hardwareId = c.id;
        Bytes answer;
        EXPECT_EQ(LocalAnswer(r, c.command.data(), static_cast<ULONG>(c.command.size()), &answer),
                  c.local);
        if (c.local) {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

// The reader's side at character level: what it sends goes to the card, reads come from
// what the card sent; too few bytes is a mute card.
struct CardLine {
    explicit CardLine(std::shared_ptr<zv::sim::ByteCard> c) : card(std::move(c)) {}
    std::shared_ptr<zv::sim::ByteCard> card;
    std::deque<UCHAR> pending;
    unsigned exchanges = 0;
    // Bytes that the card sent beyond what was asked stay in pending for later calls, so one long
    // card answer can feed several reads.
    NTSTATUS operator()(const UCHAR* out, ULONG outLength, UCHAR* in, ULONG capacity,
                        ULONG expected, ULONG* received, ULONG) {
        // Counts reads as well as sends, so an unchanged count proves that the line was not used
        // at all.
        ++exchanges;
        // Without output this is a plain read: the card is not called and only bytes already
        // queued can arrive.
        if (outLength) {
            const auto a = card->receive(std::span<const uint8_t>(out, outLength));
            pending.insert(pending.end(), a.bytes.begin(), a.bytes.end());
        }
        const ULONG n = std::min<ULONG>({expected, capacity, static_cast<ULONG>(pending.size())});
        for (ULONG i = 0; i < n; ++i) {
            in[i] = pending.front();
            pending.pop_front();
        }
        *received = n;
        // The bytes that did arrive are still delivered and counted, but a short read ends as a
        // time-out, as with a card that falls silent.
        return n < expected ? STATUS_IO_TIMEOUT : STATUS_SUCCESS;
    }
};

// An APDU card: READ BINARY gives Le bytes, 88 (a case-1 command here) asks for a GET
// RESPONSE with 61 10, the rest is accepted.
class T0Card : public zv::sim::SimCard {
  public:
    Bytes atr() const override { return {0x3B, 0x00}; }
    zv::sim::Protocol protocol() const override { return zv::sim::Protocol::T0; }
    bool powered() const override { return true; }
    Bytes powerOn() override { return atr(); }
    void powerOff() override {}
    Bytes reset() override { return atr(); }
    Bytes transmit(std::span<const uint8_t> apdu) override {
        if (apdu.size() >= 2 && apdu[1] == 0x88) return {0x61, 0x10};
        if (apdu.size() >= 5 && apdu[1] == 0xB0) {
            Bytes out;
            // The data counts up from 0, so a lost, doubled or swapped byte shows: Le 4 gives 00
            // 01 02 03 90 00.
            for (int i = 0; i < apdu[4]; ++i) out.push_back(static_cast<UCHAR>(i));
            out.push_back(0x90);
            out.push_back(0x00);
            return out;
        }
        return {0x90, 0x00};
    }
};

// A TPDU longer than its five header bytes carries data for the card, and the flag passed on says
// so. The line goes in by reference, so its queue and counter last from one call to the next. The
// reply is cut to the reported length, so a failure that reports 0 leaves it empty.
NTSTATUS runT0(CardLine& line, const Bytes& tpdu, Bytes* reply, ULONG capacity = 300) {
    reply->assign(capacity, 0);
    ULONG n = 0;
    const NTSTATUS s = CharacterT0(tpdu.data(), static_cast<ULONG>(tpdu.size()), tpdu.size() > 5,
                                   1000, std::ref(line), reply->data(), capacity, &n);
    reply->resize(n);
    return s;
}

TEST(CcidExchange, CharacterT0AgainstAByteCard) {
    zv::sim::IsoCardOptions options;
    // NULL bytes (60) only ask the reader to keep waiting, so none of them may show up in the
    // replies below.
    options.t0NullBytes = 2;
    CardLine line(std::make_shared<zv::sim::IsoByteCard>(std::make_shared<T0Card>(), options));
    // The card is reset directly and its answer to reset is dropped, so those bytes never enter
    // the line's queue.
    line.card->coldReset();
    Bytes reply;
    ASSERT_EQ(runT0(line, {0x00, 0xB0, 0x00, 0x00, 0x04}, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0, 1, 2, 3, 0x90, 0x00}));
    // A command without data answered 61 10: the answer is 61 10 only.
    ASSERT_EQ(runT0(line, {0x00, 0x88, 0x00, 0x00, 0x00}, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0x61, 0x10}));
    // Data to the card after its acknowledge.
    ASSERT_EQ(runT0(line, {0x00, 0xD6, 0x00, 0x00, 0x03, 1, 2, 3}, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
    // An answer larger than the reply buffer: refused before it is read.
    EXPECT_EQ(runT0(line, {0x00, 0xB0, 0x00, 0x00, 0x20}, &reply, 16),
              STATUS_DEVICE_PROTOCOL_ERROR);
    // 0x20 asks for 32 data bytes, and with the two status bytes the answer needs 34 where the
    // buffer has 16.
    EXPECT_TRUE(reply.empty());
}

// A card that sends the given bytes, one piece per exchange the reader starts.
class ScriptCard : public zv::sim::ByteCard {
  public:
    explicit ScriptCard(std::deque<Bytes> pieces) : m_pieces(std::move(pieces)) {}
    Bytes coldReset() override { return {0x3B, 0x00}; }
    Bytes warmReset() override { return coldReset(); }
    void powerOff() override {}
    bool powered() const override { return true; }
    // What the reader sends is ignored. CardLine calls this only when there is output, so a plain
    // read draws no new piece. An exhausted script answers with nothing, which the line turns into
    // a time-out.
    zv::sim::CardAnswer receive(std::span<const uint8_t>) override {
        if (m_pieces.empty()) return {};
        // Copied before the pop, which destroys the element.
        Bytes b = m_pieces.front();
        m_pieces.pop_front();
        return {b, {}};
    }

  private:
    std::deque<Bytes> m_pieces;
};

// A procedure byte equal to INS asks for all remaining data, and its complement asks for one byte:
// for D6 that is 29. In the first two cases the first request uses up the data and the second has
// nothing left to take. 42 is neither of these, nor a NULL byte, nor the start of a status.
TEST(CcidExchange, CharacterT0RefusesWhatTheCardMayNotAsk) {
    struct Case {
        const char* name;
        Bytes tpdu;
        std::deque<Bytes> card;
        NTSTATUS result;
    } cases[] = {
        {"acknowledge after all data went",
         {0x00, 0xD6, 0, 0, 2, 1, 2},
         {{0xD6}, {0xD6}},
         STATUS_DEVICE_PROTOCOL_ERROR},
        {"single acknowledges past the data",
         {0x00, 0xD6, 0, 0, 1, 1},
         {{0x29}, {0x29}},
         STATUS_DEVICE_PROTOCOL_ERROR},
        {"acknowledge after all data came",
         {0x00, 0xB0, 0, 0, 2},
         {{0xB0, 1, 2, 0xB0}},
         STATUS_DEVICE_PROTOCOL_ERROR},
        {"unknown procedure byte", {0x00, 0xB0, 0, 0, 2}, {{0x42}}, STATUS_DEVICE_DATA_ERROR},
        {"mute card", {0x00, 0xB0, 0, 0, 2}, {}, STATUS_IO_TIMEOUT},
        {"NULL bytes without end", {0x00, 0xB0, 0, 0, 2}, {Bytes(20000, 0x60)}, STATUS_IO_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new line for every case, so that bytes left unread by one card cannot reach the next.
        CardLine line(std::make_shared<ScriptCard>(c.card));
        Bytes reply;
        EXPECT_EQ(runT0(line, c.tpdu, &reply), c.result);
        // Nothing is reported on failure, even where two good data bytes came before the bad one.
        EXPECT_TRUE(reply.empty());
    }
}

// Appends the XOR of all bytes, so that the finished block XORs to zero. For 00 C1 01 FE the steps
// are C1, C0, 3E, and 3E is added.
Bytes withLrc(Bytes b) {
    UCHAR x = 0;
    for (UCHAR v : b) x ^= v;
    b.push_back(x);
    return b;
}

TEST(CcidExchange, CharacterT1ReadsTheCardsBlockWithinBounds) {
    // T=1, IFSC 32, with its check byte.
    zv::sim::IsoCardOptions options;
    // The check byte covers everything after the leading 3B: 80, 81, 31, 20 and 45 give 55.
    options.atr = {0x3B, 0x80, 0x81, 0x31, 0x20, 0x45, 0x80 ^ 0x81 ^ 0x31 ^ 0x20 ^ 0x45};
    CardLine line(std::make_shared<zv::sim::IsoByteCard>(std::make_shared<T0Card>(), options));
    line.card->coldReset();
    // Node address 00, control byte 00 for an information block, length 5, then a READ BINARY for
    // two bytes. The card's block therefore has length 4: two data bytes and 90 00.
    const Bytes block = withLrc({0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x02});
    Bytes reply(64);
    ULONG n = 0;
    ASSERT_EQ(CharacterT1(block.data(), static_cast<ULONG>(block.size()), false, false, 10, 1000,
                          std::ref(line), reply.data(), 64, &n),
              STATUS_SUCCESS);
    reply.resize(n);
    EXPECT_EQ(reply, withLrc({0x00, 0x00, 0x04, 0, 1, 0x90, 0x00}));

    // The reader's own IFSD exchange: answered without a message, LRC or CRC right.
    const unsigned before = line.exchanges;
    // C1 is the request to set the information field size and E1 its response, with the same
    // length and the same value FE. Only the control byte and the check byte differ between the
    // two blocks.
    const Bytes ifs = withLrc({0x00, 0xC1, 0x01, 0xFE});
    reply.assign(64, 0);
    ASSERT_EQ(
        CharacterT1(ifs.data(), 5, false, true, 10, 1000, std::ref(line), reply.data(), 64, &n),
        STATUS_SUCCESS);
    reply.resize(n);
    EXPECT_EQ(reply, withLrc({0x00, 0xE1, 0x01, 0xFE}));
    EXPECT_EQ(line.exchanges, before);
    // The two zeros hold the place of a CRC, which makes the block six bytes long where the LRC
    // form has five.
    Bytes ifsCrc = {0x00, 0xC1, 0x01, 0xFE, 0, 0};
    const Bytes expectedCrc = [] {
        Bytes b{0x00, 0xE1, 0x01, 0xFE};
        // Worked out here on its own, so that the expected bytes do not come from the code being
        // tested: start at FFFF, shift right with 8408, invert at the end and send the low byte
        // first.
        USHORT reg = 0xFFFF;
        for (UCHAR v : b) {
            reg ^= v;
            for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
        }
        reg = static_cast<USHORT>(~reg);
        b.push_back(static_cast<UCHAR>(reg & 0xFF));
        b.push_back(static_cast<UCHAR>(reg >> 8));
        return b;
    }();
    reply.assign(64, 0);
    ASSERT_EQ(
        CharacterT1(ifsCrc.data(), 6, true, true, 10, 1000, std::ref(line), reply.data(), 64, &n),
        STATUS_SUCCESS);
    reply.resize(n);
    EXPECT_EQ(reply, expectedCrc);

    // LEN FE announces 3 + 254 + 1 = 258 bytes for a buffer of 64. The expected status is a
    // protocol error and not a time-out, so the length must be judged before the rest is read. In
    // the second case the length fits, and the missing bytes end in a time-out.
    struct Case {
        const char* name;
        std::deque<Bytes> card;
        ULONG capacity;
        NTSTATUS result;
    } cases[] = {
        {"LEN past the reply buffer",
         {{0x00, 0x00, 0xFE, 1, 2, 3}},
         64,
         STATUS_DEVICE_PROTOCOL_ERROR},
        {"block shorter than its LEN", {{0x00, 0x00, 0x04, 1}}, 64, STATUS_IO_TIMEOUT},
        {"mute", {}, 64, STATUS_IO_TIMEOUT},
        {"no room for a prologue", {{0x00, 0x00, 0x00, 0x00}}, 2, STATUS_DEVICE_PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardLine scripted(std::make_shared<ScriptCard>(c.card));
        // Exactly as large as the capacity passed in, so that a write past it lands outside the
        // allocation.
        Bytes out(c.capacity);
        // Starts at a value that no case expects, so the 0 checked below proves that the count is
        // also written on failure.
        ULONG got = 99;
        EXPECT_EQ(CharacterT1(block.data(), static_cast<ULONG>(block.size()), false, false, 10,
                              1000, std::ref(scripted), out.data(), c.capacity, &got),
                  c.result);
        EXPECT_EQ(got, 0u);
    }
    // A reader that reports success with fewer bytes than asked.
    auto shortReader = [](const UCHAR*, ULONG, UCHAR* in, ULONG, ULONG, ULONG* received, ULONG) {
        // One byte is too few for the three-byte prologue, yet the status says success. The
        // received count has to be checked as well, and the result is a data error.
        in[0] = 0;
        *received = 1;
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(CharacterT1(block.data(), static_cast<ULONG>(block.size()), false, false, 10, 1000,
                          shortReader, reply.data(), 64, &n),
              STATUS_DATA_ERROR);
}

}  // namespace
}  // namespace zorccid
