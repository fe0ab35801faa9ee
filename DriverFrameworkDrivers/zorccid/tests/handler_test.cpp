// The protocol handlers on the simulated CCID reader: power-up with the voltage steps, the
// slot state, protocol selection with PPS and SetParameters, and transmits at TPDU level (the
// library's T=1 blocks, WTX in bBWI) and at character level (T=0 procedure bytes) against
// byte-level cards in the model's slot.
#include <deque>
#include <fstream>
#include <mutex>

#include "KProtocolHandler.h"
#include "ccid_fixture.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/byte_slot_card.h"

namespace zorccid::testing {
namespace {

using Bytes = std::vector<UCHAR>;

// A reader object for the handler: the library's extension and the slot, nothing else.
class TestReader : public KSmcReader {
  public:
    // Version and both buffer sizes are filled in before SmartcardInitialize, which checks the
    // version and allocates the buffers from those sizes. A constructor has no status to return,
    // so the result is kept in `ok` for the fixture to assert.
    TestReader(KCcidUsbDevice* d, UCHAR slot) {
        m_usb = d;
        m_slot = slot;
        m_smartcard.Version = SMCLIB_VERSION;
        m_smartcard.SmartcardRequest.BufferSize = 512;
        m_smartcard.SmartcardReply.BufferSize = 512;
        ok = SmartcardInitialize(&m_smartcard) == STATUS_SUCCESS;
        m_smartcard.ReaderCapabilities.MaxIFSD = 254;
        // Default and maximum, in kHz and then in bit/s. 4 MHz / 372 gives 10753 at the default
        // rate, and 344086 is 32 times the unrounded quotient. The default clock is what the
        // power-up test expects back from Clock().
        m_smartcard.ReaderCapabilities.CLKFrequency = {4000, 12000};
        m_smartcard.ReaderCapabilities.DataRate = {10753, 344086};
        m_channel = &m_bytes;
    }
    ~TestReader() override { SmartcardExit(&m_smartcard); }
    // The tests call the handler directly, so the reader's own entry points are stubs; apart from
    // Initialize they refuse, which would show up a call that took this way by mistake.
    NTSTATUS Initialize() override { return STATUS_SUCCESS; }
    NTSTATUS CardPower() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS Transmit() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS CardTracking() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SetProtocol() override { return STATUS_NOT_SUPPORTED; }
    // The ATR the handler left in the library's reply buffer into the card capabilities.
    NTSTATUS TakeAtr() {
        auto& c = m_smartcard.CardCapabilities;
        // An ATR has at most 33 bytes, the size of the library's ATR buffer, so a longer reply is
        // cut rather than written past its end.
        const ULONG n = std::min<ULONG>(m_smartcard.SmartcardReply.BufferLength, 33);
        std::memcpy(c.ATR.Buffer, m_smartcard.SmartcardReply.Buffer, n);
        c.ATR.Length = static_cast<UCHAR>(n);
        // The state is only a starting point: parsing the ATR moves it on. For 3B 10 96 the PPS
        // test finds SCARD_NEGOTIABLE after this call.
        SetCardState(SCARD_POWERED);
        return SmartcardUpdateCardCapabilities(&m_smartcard);
    }
    void SetHardwareId(const char* id) { m_hardwareId = id; }
    bool ok = false;

  private:
    KByteChannel m_bytes;
};

using zv::sim::ByteSlotCard;

// READ BINARY gives Le bytes; 88 answers 61 10; the rest 90 00.
class ApduCard : public zv::sim::SimCard {
  public:
    explicit ApduCard(Bytes atr) : m_atr(std::move(atr)) {}
    Bytes atr() const override { return m_atr; }
    zv::sim::Protocol protocol() const override { return zv::sim::Protocol::T1; }
    bool powered() const override { return true; }
    Bytes powerOn() override { return m_atr; }
    void powerOff() override {}
    Bytes reset() override { return m_atr; }
    Bytes transmit(std::span<const uint8_t> apdu) override {
        // The length is tested first because a byte-level card could pass on a command too short
        // to have an INS byte.
        if (apdu.size() >= 2 && apdu[1] == 0x88) return {0x61, 0x10};
        Bytes out;
        // Only the five-byte form (header and Le) returns data. 00 B0 00 00 04 gives 00 01 02 03
        // 90 00; the counting pattern shows lost or reordered bytes.
        if (apdu.size() == 5 && apdu[1] == 0xB0) {
            for (int i = 0; i < apdu[4]; ++i) out.push_back(static_cast<UCHAR>(i));
        }
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }

  private:
    Bytes m_atr;
};

// TD1 81 and TD2 31 name T=1 and announce TA3 and TB3: IFSC 0x20 (32 bytes) and 0x45 (BWI 4, CWI
// 5). The last byte is TCK, the XOR of all bytes after TS, here 0x55. The chaining test depends on
// the IFSC.
const Bytes kT1Atr{0x3B, 0x80, 0x81, 0x31, 0x20, 0x45, 0x80 ^ 0x81 ^ 0x31 ^ 0x20 ^ 0x45};
// No interface or historical bytes: T=0 at the default rates. With T=0 alone an ATR carries no
// TCK.
const Bytes kT0Atr{0x3B, 0x00};
// Class A only, announced by T=15 (clock stop 1).
const Bytes kClassAAtr{0x3B, 0x80, 0x80, 0x1F, 0x41, 0x80 ^ 0x80 ^ 0x1F ^ 0x41};
// As above, but the low six bits of TA3 are 3 instead of 1, so classes A and B (5.0 V and 3.0 V)
// are both allowed.
const Bytes kClassABAtr{0x3B, 0x80, 0x80, 0x1F, 0x43, 0x80 ^ 0x80 ^ 0x1F ^ 0x43};

// Builds the chain from model to handler in dependency order. A test calls startWith first, then
// either drives the power and protocol steps itself or lets ready() do them, and only then
// transmits. What the reader received is read back from the model with commandsOf.
class HandlerTest : public CcidTest {
  protected:
    // A started reader with the card in slot 0 and a handler of the exchange level.
    template <class Handler>
    void startWith(std::shared_ptr<ByteSlotCard> card, ULONG features, UCHAR voltageSupport = 7) {
        zv::sim::CcidReaderConfig c;
        c.features = features;
        c.voltageSupport = voltageSupport;
        m_model = makeReader(c);
        m_card = std::move(card);
        // The card goes in before the reader starts, so the device comes up with an occupied slot.
        m_model->insertCard(0, m_card, false);
        m_device = start(m_model);
        // ASSERT macros return from the function they stand in, which is why these helpers return
        // void; a failure here ends the helper, not the calling test.
        ASSERT_NE(m_device, nullptr);
        m_reader = std::make_unique<TestReader>(m_device, 0);
        ASSERT_TRUE(m_reader->ok);
        PSMARTCARD_EXTENSION e = m_reader->Smartcard();
        // The slot gets the library's own reply buffer, so the library must have been initialised
        // (`ok`) and the reader object must outlive the attachment.
        m_device->AttachSlot(0, m_slots[0].get(), e->SmartcardReply.Buffer,
                             e->SmartcardReply.BufferSize);
        m_handler = std::make_unique<Handler>();
        ASSERT_EQ(m_handler->Initialize(m_reader.get()), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Detached while m_reader still exists, since the slot holds a pointer into its reply
        // buffer. Tests that unplug the reader themselves set m_device to null, which skips this.
        if (m_device) m_device->DetachSlot(0);
    }
    // Returns copies in the order received. The record grows over the whole life of the model, so
    // a test interested in one step takes the count before it and compares the difference.
    std::vector<zv::sim::CcidReaderModel::Command> commandsOf(UCHAR type) {
        std::vector<zv::sim::CcidReaderModel::Command> out;
        for (auto& c : m_model->commands()) {
            if (c.type == type) out.push_back(c);
        }
        return out;
    }
    // One APDU through the handler's Transmit, as the library's transmit request hands it.
    NTSTATUS transmit(ULONG protocol, const Bytes& apdu, Bytes* response) {
        PSMARTCARD_EXTENSION e = m_reader->Smartcard();
        // The request starts with the eight-byte SCARD_IO_REQUEST header: protocol and header
        // length (8), both little-endian 32-bit values. One byte is enough for the protocol
        // because T=0 is 1 and T=1 is 2.
        Bytes request{UCHAR(protocol), 0, 0, 0, 8, 0, 0, 0};
        request.insert(request.end(), apdu.begin(), apdu.end());
        Bytes reply(600);
        ULONG information = 0;
        // These pointers refer to locals and are valid only until this function returns; whoever
        // calls Transmit directly must set all of them again.
        e->IoRequest.RequestBuffer = request.data();
        e->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
        e->IoRequest.ReplyBuffer = reply.data();
        e->IoRequest.ReplyBufferLength = static_cast<ULONG>(reply.size());
        e->IoRequest.Information = &information;
        const NTSTATUS s = m_handler->Transmit();
        // The reply carries the same eight-byte header, which is dropped here. On a failure with
        // Information 0 both ends of the range coincide and the response is empty instead of
        // running backwards.
        response->assign(reply.begin() + std::min<ULONG>(8, information),
                         reply.begin() + information);
        return s;
    }
    // Power-up and the library's view of the card; T=protocol selected.
    void ready(ULONG protocol) {
        // The order matters: PowerCardUp leaves the ATR in the reply buffer, TakeAtr must parse it
        // before another exchange reuses that buffer, and SetProtocol chooses from the parsed
        // capabilities.
        ASSERT_EQ(m_handler->PowerCardUp(), STATUS_SUCCESS);
        ASSERT_EQ(m_reader->TakeAtr(), STATUS_SUCCESS);
        ASSERT_EQ(m_handler->SetProtocol(protocol), STATUS_SUCCESS);
        m_reader->Smartcard()->CardCapabilities.Protocol.Selected = protocol;
        m_reader->SetCardState(SCARD_SPECIFIC);
    }

    // The power-up's pause between two voltages runs on virtual time.
    Ticker m_ticker{m_host.clock()};
    std::shared_ptr<zv::sim::CcidReaderModel> m_model;
    std::shared_ptr<ByteSlotCard> m_card;
    KCcidUsbDevice* m_device = nullptr;
    // Declared before m_handler, so it is destroyed after it: the handler was initialised with a
    // raw pointer to this reader.
    std::unique_ptr<TestReader> m_reader;
    std::unique_ptr<KCcidProtocolHandler> m_handler;
};

// Wraps an APDU-level card in a byte-level one and puts that into the slot. `character` must match
// the handler under test: true with KCharacterProtocolHandler, false with KTpduProtocolHandler.
// The ATR is given to both inner layers so that they agree.
std::shared_ptr<ByteSlotCard> byteCard(Bytes atr, bool character) {
    zv::sim::IsoCardOptions o;
    o.atr = atr;
    return std::make_shared<ByteSlotCard>(
        std::make_shared<zv::sim::IsoByteCard>(std::make_shared<ApduCard>(atr), o), character);
}

// Voltages are bPowerSelect codes: 0 automatic, 1 is 5.0 V, 2 is 3.0 V, 3 is 1.8 V. The steps go
// upwards from 1.8 V. A card that answers but excludes the present class is powered off and taken
// straight to one it allows, so class A skips 3.0 V; a mute card needs no power-off. The memory
// card's answer does not begin with 3B or 3F and is accepted at the first voltage.
TEST_F(HandlerTest, PowerUpStepsThroughTheVoltagesTheCardsClassAllows) {
    struct Case {
        const char* name;
        ULONG features;
        // Answer by bPowerSelect code; an empty one stands for a card that stays mute at that
        // voltage.
        std::map<UCHAR, Bytes> atrAt;
        NTSTATUS result;
        std::vector<UCHAR> voltages;
        size_t powerOffs;
        Bytes atr;
    } cases[] = {
        {"class A card: 1.8 V, off, 5.0 V",
         0,
         {{3, kClassAAtr}, {1, kClassAAtr}},
         STATUS_SUCCESS,
         {3, 1},
         1,
         kClassAAtr},
        {"mute at 1.8 V: 3.0 V without off",
         0,
         {{3, {}}, {2, kClassABAtr}},
         STATUS_SUCCESS,
         {3, 2},
         0,
         kClassABAtr},
        {"memory card",
         0,
         {{3, {0xA2, 0x13, 0x10, 0x91}}},
         STATUS_SUCCESS,
         {3},
         0,
         Bytes{0xA2, 0x13, 0x10, 0x91}},
        {"automatic voltage", kFeatureAutoVoltage, {{0, kT0Atr}}, STATUS_SUCCESS, {0}, 0, kT0Atr},
        {"mute everywhere", 0, {{3, {}}, {2, {}}, {1, {}}}, STATUS_IO_TIMEOUT, {3, 2, 1}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = byteCard(kT0Atr, true);
        // The per-voltage answers replace the ATR given to byteCard, as the comparison with c.atr
        // below shows.
        card->atrAt = c.atrAt;
        startWith<KCharacterProtocolHandler>(card, c.features);
        const NTSTATUS s = m_handler->PowerCardUp();
        EXPECT_EQ(s, c.result);
        EXPECT_EQ(m_card->voltages(), c.voltages);
        EXPECT_EQ(commandsOf(PC_to_RDR_IccPowerOff).size(), c.powerOffs);
        if (s == STATUS_SUCCESS) {
            const SMARTCARD_REPLY& r = m_reader->Smartcard()->SmartcardReply;
            EXPECT_EQ(Bytes(r.Buffer, r.Buffer + r.BufferLength), c.atr);
        }
        // The clock and rate of the class descriptor.
        EXPECT_EQ(m_handler->Clock(), 4000u);
        // The next round builds a new model and reader, so this one is detached while its reply
        // buffer still exists. The null pointer keeps TearDown from detaching the last one a
        // second time.
        m_device->DetachSlot(0);
        m_device = nullptr;
        m_host.unplug(m_port);
    }
}

TEST_F(HandlerTest, SlotStateAndWarmReset) {
    startWith<KTpduProtocolHandler>(byteCard(kT1Atr, false), 0x000104BA);
    EXPECT_EQ(m_handler->GetReaderState(), 2);  // present, not powered
    ASSERT_EQ(m_handler->PowerCardUp(), STATUS_SUCCESS);
    EXPECT_EQ(m_handler->GetReaderState(), 6);
    ASSERT_EQ(m_handler->WarmReset(), STATUS_SUCCESS);
    // A warm reset must reuse the voltage the power-up settled on; starting the steps again could
    // give the card a voltage its class excludes.
    EXPECT_EQ(m_card->voltages().back(), m_handler->PowerSelect());
    ASSERT_EQ(m_handler->PowerCardDown(), STATUS_SUCCESS);
    EXPECT_EQ(m_handler->GetReaderState(), 2);
    m_model->removeCard(0, false);
    EXPECT_EQ(m_handler->GetReaderState(), 0);
    // An empty slot is reported as such, not as the timeout a mute card gives.
    EXPECT_EQ(m_handler->PowerCardUp(), STATUS_NO_MEDIA);
}

// The ID-token model's power-down before a reset leaves the slot's card state to the reset:
// the reader device hears of no change from it; an ordinary power-down is passed on.
TEST_F(HandlerTest, PowerDownBeforeAnIdTokenResetKeepsTheSlotState) {
    startWith<KTpduProtocolHandler>(byteCard(kT1Atr, false), 0x000104BA);
    ASSERT_EQ(m_handler->PowerCardUp(), STATUS_SUCCESS);
    // Copies the list under the slot's lock, because the reader side appends to it; the copy is
    // complete before the guard releases the lock.
    auto states = [this] {
        std::lock_guard g(m_slots[0]->lock);
        return m_slots[0]->states;
    };
    ASSERT_FALSE(states().empty());
    EXPECT_EQ(states().back(), 6);
    const size_t before = states().size();
    const size_t offs = commandsOf(PC_to_RDR_IccPowerOff).size();
    ASSERT_EQ(m_handler->PowerCardDownOnIDToken(), STATUS_SUCCESS);
    // The count is compared rather than the last value, so even a repeated report of state 6 would
    // be noticed. The command count below proves that the card really was powered off.
    EXPECT_EQ(states().size(), before);
    EXPECT_EQ(commandsOf(PC_to_RDR_IccPowerOff).size(), offs + 1);
    // Powered again so that the ordinary power-down starts from the same state and differs only in
    // reporting 2.
    ASSERT_EQ(m_handler->PowerCardUp(), STATUS_SUCCESS);
    ASSERT_EQ(m_handler->PowerCardDown(), STATUS_SUCCESS);
    EXPECT_EQ(states().back(), 2);
}

TEST_F(HandlerTest, PpsWithoutPps1AsksForTheDefaultRatesInSetParameters) {
    // TA1 96; the reader sets clock and baud rate itself: the card's TA1 goes first.
    const Bytes atr{0x3B, 0x10, 0x96};
    auto card = byteCard(atr, true);
    // PPS0 00 leaves out PPS1: the card accepts T=0 but keeps the default rates. PCK is FF ^ 00 =
    // FF.
    card->ppsAnswer = {0xFF, 0x00, 0xFF};
    startWith<KCharacterProtocolHandler>(card, 0x30);
    ASSERT_EQ(m_handler->PowerCardUp(), STATUS_SUCCESS);
    ASSERT_EQ(m_reader->TakeAtr(), STATUS_SUCCESS);
    ASSERT_EQ(m_reader->CardState(), ULONG(SCARD_NEGOTIABLE));
    ASSERT_EQ(m_handler->SetProtocol(SCARD_PROTOCOL_T0), STATUS_SUCCESS);
    const auto pps = commandsOf(PC_to_RDR_XfrBlock);
    ASSERT_EQ(pps.size(), 1u);
    // The data follows the ten-byte CCID header. PPS0 10 says that PPS1 is present and asks for
    // T=0, PPS1 repeats TA1, and PCK is FF ^ 10 ^ 96 = 79.
    EXPECT_EQ(Bytes(pps[0].message.begin() + 10, pps[0].message.end()),
              (Bytes{0xFF, 0x10, 0x96, 0x79}));
    EXPECT_EQ(pps[0].message[8], 4);  // character level: four bytes to read
    const auto params = commandsOf(PC_to_RDR_SetParameters);
    ASSERT_EQ(params.size(), 1u);
    // Offset 7 is bProtocolNum, and offset 10 is the first data byte, the Fi/Di code.
    EXPECT_EQ(params[0].message[7], 0);      // T=0
    EXPECT_EQ(params[0].message[10], 0x11);  // the rates the card kept
    EXPECT_EQ(m_handler->ProtocolData()[0], 0x11);
    // Both clock and rate automatic: no SetDataRateAndClockFrequency.
    EXPECT_TRUE(commandsOf(PC_to_RDR_SetDataRateAndClockFrequency).empty());
    EXPECT_EQ(m_handler->Protocol(), ULONG(SCARD_PROTOCOL_T0));
}

TEST_F(HandlerTest, RefusedPpsFailsTheSelection) {
    const Bytes atr{0x3B, 0x10, 0x96};
    auto card = byteCard(atr, true);
    // The check byte is right (FF ^ 10 ^ 95 = 7A), so the refusal can only come from PPS1 being 95
    // where 96 was asked for.
    card->ppsAnswer = {0xFF, 0x10, 0x95, 0x7A};
    startWith<KCharacterProtocolHandler>(card, 0);
    ASSERT_EQ(m_handler->PowerCardUp(), STATUS_SUCCESS);
    ASSERT_EQ(m_reader->TakeAtr(), STATUS_SUCCESS);
    EXPECT_EQ(m_handler->SetProtocol(SCARD_PROTOCOL_T0), STATUS_NOT_SUPPORTED);
    // The reader must not be switched to parameters the card has not agreed to.
    EXPECT_TRUE(commandsOf(PC_to_RDR_SetParameters).empty());
}

TEST_F(HandlerTest, TpduLevelCarriesTheLibrarysT1Blocks) {
    // TPDU level, automatic parameters from the ATR.
    startWith<KTpduProtocolHandler>(byteCard(kT1Atr, false), 0x000104BA);
    ready(SCARD_PROTOCOL_T1);
    Bytes response;
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x04}, &response),
              STATUS_SUCCESS);
    EXPECT_EQ(response, (Bytes{0, 1, 2, 3, 0x90, 0x00}));
    // 100 bytes: chained in blocks of IFSC 32.
    Bytes update{0x00, 0xD6, 0x00, 0x00, 100};
    // Five header bytes and 100 of data make 105, sent as 32 + 32 + 32 + 9: the four messages
    // counted below. The count is taken after the first exchange, so its messages do not enter.
    update.resize(105, 0x5A);
    const size_t before = commandsOf(PC_to_RDR_XfrBlock).size();
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, update, &response), STATUS_SUCCESS);
    EXPECT_EQ(response, (Bytes{0x90, 0x00}));
    EXPECT_EQ(commandsOf(PC_to_RDR_XfrBlock).size() - before, 4u);
}

TEST_F(HandlerTest, CharacterLevelT0FollowsTheProcedureBytes) {
    startWith<KCharacterProtocolHandler>(byteCard(kT0Atr, true), 0);
    ready(SCARD_PROTOCOL_T0);
    Bytes response;
    // A command without data answered 61 10: the answer is 61 10 only.
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T0, {0x00, 0x88, 0x00, 0x00}, &response), STATUS_SUCCESS);
    EXPECT_EQ(response, (Bytes{0x61, 0x10}));
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x03}, &response),
              STATUS_SUCCESS);
    EXPECT_EQ(response, (Bytes{0, 1, 2, 0x90, 0x00}));
    // Each XfrBlock asks for the bytes the machine reads next.
    const auto x = commandsOf(PC_to_RDR_XfrBlock);
    ASSERT_FALSE(x.empty());
    // wLevelParameter is little-endian at offsets 8 and 9; at character level it is the number of
    // bytes expected back.
    EXPECT_EQ(x.back().message[8] | x.back().message[9] << 8, 1);
}

// An APDU-level card: the command comes in CCID parts (1, 3, 2 or 0 whole), the response goes
// in parts of at most `chunk` bytes (bChainParameter 1, 3, 2), the next asked for with 0x10.
// READ BINARY with an extended Le gives Le bytes; any other command its length (u16) and 90 00.
class ChainingCard : public zv::sim::CcidCard {
  public:
    explicit ChainingCard(size_t chunk) : m_chunk(chunk) {}
    std::vector<std::uint8_t> powerOn(std::uint8_t) override { return {0x3B, 0x02, 0x14, 0x50}; }
    std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>& data,
                                       std::uint16_t level) override {
        std::lock_guard g(m_lock);
        // Recorded before any branch, so the requests for further response parts appear in the
        // list too.
        levels.push_back(level);
        if (level == 0x10) return next();
        m_command.insert(m_command.end(), data.begin(), data.end());
        // Parts 1 (first) and 3 (middle) are only collected; the empty answer with chain parameter
        // 0x10 asks for the next one. Levels 0 and 2 complete the command and fall through.
        if (level == 1 || level == 3) {
            m_chain = 0x10;
            return {};
        }
        commands.push_back(m_command);
        const Bytes c = std::move(m_command);
        // A moved-from vector has no guaranteed content, so it is cleared before the next command
        // is collected in it.
        m_command.clear();
        m_response.clear();
        if (c.size() == 7 && c[1] == 0xB0) {
            // An extended Le of 00 00 means 65536; 01 F4 means 500.
            const size_t le = (c[5] << 8 | c[6]) ? (c[5] << 8 | c[6]) : 65536;
            for (size_t i = 0; i < le; ++i) m_response.push_back(static_cast<UCHAR>(i));
        } else {
            // Returning the joined length lets a test see that no part was lost: 300 bytes come
            // back as 01 2C.
            m_response = {UCHAR(c.size() >> 8), UCHAR(c.size())};
        }
        m_response.push_back(0x90);
        m_response.push_back(0x00);
        m_first = true;
        return next();
    }
    std::uint8_t chainParameter() const override { return m_chain; }
    std::vector<std::uint16_t> levels;
    std::vector<Bytes> commands;

  private:
    // Cuts off the next part and sets the chain code from what remains. 502 bytes with a chunk of
    // 200 go as 200 (code 1), 200 (code 3) and 102 (code 2); a response that fits in one part has
    // code 0. m_first is what separates 1 and 0 from 3 and 2.
    Bytes next() {
        const size_t n = std::min(m_chunk, m_response.size());
        Bytes out(m_response.begin(), m_response.begin() + static_cast<long>(n));
        m_response.erase(m_response.begin(), m_response.begin() + static_cast<long>(n));
        const bool more = !m_response.empty();
        m_chain = m_first ? (more ? 1 : 0) : (more ? 3 : 2);
        m_first = false;
        return out;
    }
    mutable std::mutex m_lock;
    size_t m_chunk;
    Bytes m_command, m_response;
    bool m_first = true;
    UCHAR m_chain = 0;
};

// Replaces the byte-level card by a ChainingCard, which sees the CCID level parameters directly.
// startApdu takes the place of both startWith and ready.
class ApduHandlerTest : public HandlerTest {
  protected:
    void startApdu(const char* hardwareId, ULONG features = 0x000404BA) {
        zv::sim::CcidReaderConfig c;
        c.features = features;
        // 271 less the ten-byte CCID header leaves 261 bytes of data, the point at which a command
        // has to be split.
        c.maxMessageLength = 271;
        m_model = makeReader(c);
        m_chaining = std::make_shared<ChainingCard>(200);
        m_model->insertCard(0, m_chaining, false);
        m_device = start(m_model);
        ASSERT_NE(m_device, nullptr);
        m_reader = std::make_unique<TestReader>(m_device, 0);
        // Set before the handler is initialised, because the handler treats one model differently
        // by this id.
        m_reader->SetHardwareId(hardwareId);
        PSMARTCARD_EXTENSION e = m_reader->Smartcard();
        const char vendor[] = "ZORVA Systems";
        // Only the 13 characters are copied, without the terminating zero, so that it cannot turn
        // up in the vendor name answer.
        std::memcpy(e->VendorAttr.VendorName.Buffer, vendor, 13);
        e->VendorAttr.VendorName.Length = 13;
        m_device->AttachSlot(0, m_slots[0].get(), e->SmartcardReply.Buffer,
                             e->SmartcardReply.BufferSize);
        m_handler = std::make_unique<KExtendedApduProtocolHandler>();
        ASSERT_EQ(m_handler->Initialize(m_reader.get()), STATUS_SUCCESS);
        ASSERT_EQ(m_handler->PowerCardUp(), STATUS_SUCCESS);
        // Set by hand, since no ATR is parsed and no protocol negotiated here.
        e->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    }
    std::shared_ptr<ChainingCard> m_chaining;
};

TEST_F(ApduHandlerTest, ExtendedCommandsAndResponsesAreChained) {
    startApdu("USB\\VID_E7A2&PID_3001");
    // 300 bytes in messages of at most 261: wLevelParameter 1, then 2.
    Bytes command{0x00, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x25};
    // Lc 01 25 is 293, which with the seven bytes before it makes 300; the parts are 261 and 39
    // bytes.
    command.resize(300, 0x33);
    Bytes response;
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, command, &response), STATUS_SUCCESS);
    EXPECT_EQ(response, (Bytes{0x01, 0x2C, 0x90, 0x00}));
    EXPECT_EQ(m_chaining->levels, (std::vector<std::uint16_t>{1, 2}));
    // Lc 258 (265 bytes): two parts as well.
    Bytes lc258{0x00, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x02};
    lc258.resize(7 + 258, 0x44);
    m_chaining->levels.clear();
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, lc258, &response), STATUS_SUCCESS);
    EXPECT_EQ(response, (Bytes{0x01, 0x09, 0x90, 0x00}));
    EXPECT_EQ(m_chaining->levels, (std::vector<std::uint16_t>{1, 2}));
    // A 500-byte response: parts of 200 asked for with empty 0x10 messages.
    m_chaining->levels.clear();
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0xF4}, &response),
              STATUS_SUCCESS);
    ASSERT_EQ(response.size(), 502u);
    // The last data byte, 499 modulo 256 = 0xF3, is in place only if the three parts were joined
    // without a gap or a repeat.
    EXPECT_EQ(response[499], UCHAR(499));
    EXPECT_EQ(m_chaining->levels, (std::vector<std::uint16_t>{0, 0x10, 0x10}));
    // Short commands go the short way, in one message.
    m_chaining->levels.clear();
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, &response),
              STATUS_SUCCESS);
    EXPECT_EQ(response, (Bytes{0x00, 0x07, 0x90, 0x00}));
    EXPECT_EQ(m_chaining->levels, (std::vector<std::uint16_t>{0}));
}

TEST_F(ApduHandlerTest, AShortLevelResponseIsBoundedOnlyByTheCallersBuffer) {
    startApdu("USB\\VID_E7A2&PID_3001", 0x000204BA);
    // startApdu has already powered the card through the extended handler; only the handler is
    // exchanged, and the card stays powered.
    m_handler = std::make_unique<KApduProtocolHandler>();
    ASSERT_EQ(m_handler->Initialize(m_reader.get()), STATUS_SUCCESS);
    // An extended Le the short-level reader passes on to the card: 500 bytes in parts of 200.
    Bytes response;
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0xF4}, &response),
              STATUS_SUCCESS);
    // A short APDU response has at most 258 bytes, so 502 shows that the handler does not apply
    // that limit.
    ASSERT_EQ(response.size(), 502u);
    EXPECT_EQ(response[499], UCHAR(499));
    EXPECT_EQ(m_chaining->levels, (std::vector<std::uint16_t>{0, 0x10, 0x10}));
}

TEST_F(ApduHandlerTest, IdTokenModelAnswersItsVendorNameItself) {
    const Bytes query{0xFF, 0x9A, 0x01, 0x01, 0x00};
    startApdu("ZORCCID_E7A2_301D\\0001");
    Bytes response;
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, query, &response), STATUS_SUCCESS);
    Bytes expected{'Z', 'O', 'R', 'V', 'A', ' ', 'S', 'y', 's', 't', 'e', 'm', 's', 0x90, 0x00};
    EXPECT_EQ(response, expected);
    // The card has seen no command at all: the answer was built from the vendor name in the
    // library's extension.
    EXPECT_TRUE(m_chaining->commands.empty());
    // The same clearing as between the power-up cases, needed before startApdu can build a second
    // reader.
    m_device->DetachSlot(0);
    m_device = nullptr;
    m_host.unplug(m_port);
    // Another model sends it to the card.
    startApdu("USB\\VID_E7A2&PID_3001");
    ASSERT_EQ(transmit(SCARD_PROTOCOL_T1, query, &response), STATUS_SUCCESS);
    // startApdu inserted a new card, so the count covers this query alone.
    EXPECT_EQ(m_chaining->commands.size(), 1u);
}

TEST_F(ApduHandlerTest, BadCommandsAndShortBuffersFailBeforeOrWithoutWriting) {
    startApdu("USB\\VID_E7A2&PID_3001");
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    Bytes response;
    // Under T=0 a command whose Lc does not fit is refused before anything is sent.
    e->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    const size_t before = commandsOf(PC_to_RDR_XfrBlock).size();
    // Lc promises five bytes and one follows.
    EXPECT_EQ(transmit(SCARD_PROTOCOL_T0, {0x00, 0xD6, 0x00, 0x00, 0x05, 0x01}, &response),
              STATUS_INVALID_PARAMETER);
    // Extended Lc is 1 and AA is its data, which leaves a single byte where an extended Le takes
    // two: nine bytes fit neither the form without Le (8) nor the one with it (10).
    EXPECT_EQ(transmit(SCARD_PROTOCOL_T0, {0x00, 0x88, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x01},
                       &response),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(commandsOf(PC_to_RDR_XfrBlock).size(), before);
    e->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    // A response larger than the caller's buffer.
    Bytes request{2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x40};
    Bytes reply(20, 0xEE);
    ULONG information = 0;
    e->IoRequest.RequestBuffer = request.data();
    e->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
    e->IoRequest.ReplyBuffer = reply.data();
    e->IoRequest.ReplyBufferLength = static_cast<ULONG>(reply.size());
    e->IoRequest.Information = &information;
    EXPECT_EQ(m_handler->Transmit(), STATUS_BUFFER_TOO_SMALL);
    // The fill pattern shows that not even the header was written, and Information still has its
    // initial 0.
    EXPECT_EQ(reply, Bytes(20, 0xEE));
    EXPECT_EQ(information, 0u);
}

}  // namespace
}  // namespace zorccid::testing
