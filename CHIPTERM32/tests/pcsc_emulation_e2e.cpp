// The terminal commands a PC/SC terminal answers on the host, end to end: CT_data through the
// real pcsc-lite to a private pcscd and simulated readers whose own reader-direct answers each
// test sets.
#include <chrono>

#include "pcsc_terminal.h"
#include "zv/platform/clock.h"
#include "zv/sim/keypad_reader.h"
#include "zv/sim/reader_memory_card.h"

namespace pcsctest {
namespace {

using zv::sim::makeDemoCard;
using zv::sim::Protocol;
using zv::sim::toHex;
using namespace std::chrono_literals;

// Used by many tests as the first card command, to show that the card can be addressed.
const Bytes kSelectApplication = fromHex("00 A4 04 0C 06 D2 76 00 00 05 01");

std::string Hex(const Answer& a) { return toHex(a.data); }

// Counts the power requests of one kind since the last clearExchanges(), so a test clears the list
// just before the command it measures.
size_t PowerRequests(const zv::sim::SimReader& reader, zv::sim::PowerAction action) {
    size_t n = 0;
    for (const auto& x : reader.exchanges()) {
        if (x.kind == zv::sim::Exchange::Kind::Power && x.code == static_cast<uint32_t>(action)) {
            ++n;
        }
    }
    return n;
}

// Readers have to be added before Open(), which starts pcscd and takes reader 0. A card inserted
// later needs waitForCard(), because pcscd notices it with a delay.
class EmulationTest : public PcscTerminalTest {
  protected:
    // A reader on the maker's CCID driver that knows none of the emulated commands itself,
    // unless the test gives it answers.
    std::shared_ptr<zv::sim::SimReader> AddReader(std::vector<zv::sim::DirectAnswer> direct = {},
                                                  zv::sim::CcidFeatureOptions options = {}) {
        auto reader = m_pcscd->addReader({"ZORVA CCID Test", "ZORVA", "CCID Test", "SN1"});
        zv::sim::installCcidDriver(*reader, options, zv::sim::ByteOrder::LittleEndian, direct);
        return reader;
    }
    // Starts pcscd and opens terminal 1 on the first reader.
    void Open() {
        m_pcscd->start();
        // The third field already holds 3, the value that library_pcscd_e2e.cpp sees written back
        // after detection.
        SetPort(1, "PCSC;" + m_pcscd->readerName(0) + ";3;0;x");
        ASSERT_EQ(Init(1, 1), 0);
    }
    // Sends to address 1, the terminal, from address 2; size is the room offered for the answer.
    static Answer Terminal(const char* command, unsigned short size = 512) {
        return Data(1, 1, 2, fromHex(command), size);
    }
};

// Third byte 00 resets the terminal and 01 the card; fourth byte 01 asks for the ATR in the
// answer. A processor card ends in 90 01 and a missing card gives 64 A1.
TEST_F(EmulationTest, ResetCtAnswersByTheKindOfCard) {
    struct Case {
        const char* name;
        std::shared_ptr<zv::sim::FileSystemCard> card;
        uint32_t autoSync;
        const char* command;
        std::string answer;
    };
    const auto processor = makeDemoCard(Protocol::T1);
    const std::string atr = toHex(processor->atr());
    const Case cases[] = {
        {"terminal", processor, 1, "20 11 00 00", "90 00"},
        {"processor card with ATR", processor, 1, "20 11 01 01 00", atr + " 90 01"},
        {"processor card without ATR", processor, 1, "20 11 01 00 00", "90 01"},
        {"T=0 card", makeDemoCard(Protocol::T0), 0, "20 11 01 00", "90 01"},
        {"no card", nullptr, 1, "20 11 01 01 00", "64 A1"},
    };
    auto reader = AddReader();
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistrySetOption(OptionAutoSyncMode, c.autoSync);
        // The card of the row before has to be gone from pcscd's view as well. Otherwise the row
        // without a card could still see it, and a new card could be taken for the old one.
        reader->removeCard();
        ASSERT_TRUE(m_pcscd->waitForCard(0, false));
        if (c.card) {
            reader->insertCard(c.card);
            ASSERT_TRUE(m_pcscd->waitForCard(0, true));
        }
        reader->clearExchanges();
        const Answer a = Terminal(c.command);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(Hex(a), c.answer);
        EXPECT_EQ(a.sad, 1);
        EXPECT_EQ(a.dad, 2);
    }
}

// vpcd's driver refuses SCARD_ATTR_ATR_STRING, our IFD handler answers it: both terminals
// answer the card's ATR as a Windows reader would.
TEST_F(EmulationTest, TheAtrIsAnsweredWhetherTheDriverKnowsTheAttributeOrNot) {
    const Bytes historical = fromHex("80 31 80 65 B0");
    // Both cards carry the same historical bytes, so the expected answers differ only where the
    // whole ATR is asked for.
    auto card = [&](Protocol p) {
        return std::make_shared<zv::sim::FileSystemCard>(
            zv::sim::FileSystemCard::Options{p, zv::sim::makeAtr(p, historical)});
    };
    auto reader = AddReader();
    reader->insertCard(card(Protocol::T1));
    const size_t vpcd = m_pcscd->addVpcdReader("Virtual PCD");
    m_pcscd->start();
    // The virtual reader gets its card only once pcscd is running, unlike the simulated reader
    // above.
    m_pcscd->vpcd(vpcd).insertCard(card(Protocol::T0));
    ASSERT_TRUE(m_pcscd->waitForCard(vpcd, true));
    SetPort(1, "PCSC;" + m_pcscd->readerName(0) + ";3;0;x");
    SetPort(2, "PCSC;" + m_pcscd->readerName(vpcd) + ";3;0;vpcd");
    ASSERT_EQ(Init(1, 1), 0);
    ASSERT_EQ(Init(2, 2), 0);

    struct Case {
        const char* command;
        bool withAtr;  // else the historical bytes
    };
    const Case cases[] = {
        {"20 12 01 01 00", true},
        {"20 12 01 02 00", false},
        {"20 11 01 01 00", true},
    };
    for (unsigned short ctn : {1, 2}) {
        const Bytes atr = zv::sim::makeAtr(ctn == 1 ? Protocol::T1 : Protocol::T0, historical);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.command) + " on terminal " + std::to_string(ctn));
            // A card that was handed over is not handed over again until the terminal is reset, so
            // every request starts with this.
            ASSERT_EQ(toHex(Data(ctn, 1, 2, fromHex("20 11 00 00")).data), "90 00");
            const Answer a = Data(ctn, 1, 2, fromHex(c.command));
            EXPECT_EQ(a.rc, 0);
            // Fourth byte 01 asks for the whole ATR and 02 for the historical bytes alone.
            EXPECT_EQ(Hex(a), toHex(c.withAtr ? atr : historical) + " 90 01");
            EXPECT_EQ(a.sad, 1);
        }
        // An answer buffer one byte short of the ATR and its status word: an error, and
        // nothing written.
        SCOPED_TRACE("too small on terminal " + std::to_string(ctn));
        ASSERT_EQ(toHex(Data(ctn, 1, 2, fromHex("20 11 00 00")).data), "90 00");
        Bytes command = fromHex("20 12 01 01 00");
        // The filler 0xEE makes a single written byte visible.
        Bytes response(64, 0xEE);
        // The answer needs the ATR plus two status bytes, so this is one byte too few.
        unsigned short lenr = static_cast<unsigned short>(atr.size() + 1);
        uint8_t dad = 1;
        uint8_t sad = 2;
        EXPECT_EQ(CT_data(ctn, &dad, &sad, static_cast<unsigned short>(command.size()),
                          command.data(), &lenr, response.data()),
                  CTAPI_ERR_INVALID);
        EXPECT_EQ(lenr, 0);
        EXPECT_EQ(response, Bytes(64, 0xEE));
        // The card was not handed over: the next request with room answers it.
        EXPECT_EQ(Hex(Data(ctn, 1, 2, fromHex("20 12 01 01 00"))), toHex(atr) + " 90 01");
    }
}

// A memory card (ATR A2 13 10 91) in a reader that carries SELECT and READ BINARY to it: pcsc-lite
// connects it only raw.
TEST_F(EmulationTest, AMemoryCardIsAnsweredAndReadThroughAReaderThatHandlesIt) {
    const Bytes kvk = fromHex("D2 76 00 00 01 01");
    Bytes memory = fromHex("A2 13 10 91 46 0B 44 45 5A 4F 52 56 41");
    // The rest of the 256 bytes reads as FF. A read of 8 bytes at offset FC (252) therefore finds
    // only 256 - 252 = 4 of them and ends in 62 82.
    memory.resize(256, 0xFF);
    const size_t vpcd = m_pcscd->addVpcdReader("Virtual PCD");
    m_pcscd->start();
    m_pcscd->vpcd(vpcd).insertCard(std::make_shared<zv::sim::ReaderMemoryCard>(
        zv::sim::ReaderMemoryCard::Options{.memory = memory, .applicationNames = {kvk}}));
    ASSERT_TRUE(m_pcscd->waitForCard(vpcd, true));
    SetPort(1, "PCSC;" + m_pcscd->readerName(vpcd) + ";3;0;vpcd");
    ASSERT_EQ(Init(1, 1), 0);

    struct Step {
        uint8_t dad;
        const char* command;
        const char* answer;
    };
    // A memory card answers 90 00 where a processor card answers 90 01. Its last two ATR bytes, 10
    // 91, serve as the historical bytes. Each request for the card follows a terminal reset,
    // because the card is handed over only once.
    const Step steps[] = {
        {1, "20 11 00 00", "90 00"},
        {1, "20 11 01 01 00", "A2 13 10 91 90 00"},
        {1, "20 11 00 00", "90 00"},
        {1, "20 12 01 00 00", "90 00"},
        {1, "20 11 00 00", "90 00"},
        {1, "20 12 01 01 00", "A2 13 10 91 90 00"},
        {1, "20 11 00 00", "90 00"},
        {1, "20 12 01 02 00", "10 91 90 00"},
        {1, "20 13 00 80 00", "80 01 05 90 00"},
        {0, "00 A4 04 00 06 D2 76 00 00 01 01", "90 00"},
        {0, "00 B0 00 04 09", "46 0B 44 45 5A 4F 52 56 41 90 00"},
        {0, "00 B0 00 FC 08", "FF FF FF FF 62 82"},
        {1, "20 15 00 00", "90 00"},
    };
    for (const Step& s : steps) {
        const Answer a = Data(1, s.dad, 2, fromHex(s.command));
        EXPECT_EQ(a.rc, 0) << s.command;
        EXPECT_EQ(Hex(a), s.answer) << s.command;
        // Commands to address 0 are answered by the card, the others by the terminal.
        EXPECT_EQ(a.sad, s.dad == 0 ? 0 : 1) << s.command;
    }
}

// The free CCID driver lists reader-direct (tag 8) most significant byte first, the maker's
// driver least significant byte first: each reader gets the code its driver wrote.
TEST_F(EmulationTest, ReaderDirectGoesOutWithTheCodeTheReadersMakerWrote) {
    struct Case {
        zv::sim::ReaderInfo info;
        uint32_t code;
        zv::sim::ByteOrder order;
        const char* answer;
    };
    const Case cases[] = {
        {{"ZORVA CCID Test", "ZORVA", "CCID Test", "SN1"},
         zv::sim::kCodeMktReaderDirect,
         zv::sim::ByteOrder::LittleEndian,
         "46 03 5A 4F 52 90 00"},
        {{"Other Maker Reader", "Other", "Reader", "SN2"},
         0x42330008,
         zv::sim::ByteOrder::BigEndian,
         "46 03 4F 54 48 90 00"},
    };
    for (const Case& c : cases) {
        auto reader = m_pcscd->addReader(c.info);
        // The feature list is offered under both numberings of the control code, in the byte order
        // of the driver being played.
        zv::sim::onControlBothNumberings(
            *reader, zv::sim::kIoctlGetFeatureRequest,
            zv::sim::featureListHandler({{zv::sim::kFeatureMktReaderDirect, c.code}}, c.order));
        // Answers come only under the reader's own code. If the second list were read in the wrong
        // order, 0x42330008 would turn into 0x08003342, for which no handler is set.
        reader->onControl(
            c.code, zv::sim::readerDirectHandler({{fromHex("20 13 00 46"), fromHex(c.answer)}}));
        reader->insertCard(makeDemoCard(Protocol::T1));
    }
    m_pcscd->start();
    for (unsigned short i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].info.name);
        const unsigned short ctn = i + 1;
        SetPort(ctn, "PCSC;" + m_pcscd->readerName(i) + ";3;0;x");
        ASSERT_EQ(Init(ctn, ctn), 0);
        // The bytes differ between the two readers and from the answer the host makes up itself,
        // so they show which reader was asked.
        EXPECT_EQ(Hex(Data(ctn, 1, 2, fromHex("20 13 00 46 00"))), cases[i].answer);
    }
}

TEST_F(EmulationTest, ResetOfTheCardIsAColdResetOnceTheCardWasHandedOver) {
    auto reader = AddReader();
    reader->insertCard(makeDemoCard(Protocol::T1));
    Open();
    const Bytes selectSecret = fromHex("00 A4 02 0C 02 50 02");
    const Bytes verify = fromHex("00 20 00 81 04 31 32 33 34");
    const Bytes read = fromHex("00 B0 00 00 08");
    // The answer ends in 90 01. This hands the card over, which is what makes the later reset a
    // cold one.
    ASSERT_EQ(Terminal("20 12 01 00 00").data.back(), 0x01);
    for (const Bytes& apdu : {kSelectApplication, selectSecret, verify}) {
        ASSERT_EQ(Hex(Data(1, 0, 2, apdu)), "90 00");
    }
    // Readable only because of the VERIFY just before; the same read at the end shows whether that
    // state is gone.
    ASSERT_EQ(Hex(Data(1, 0, 2, read)), "53 45 43 52 45 54 00 00 90 00");

    reader->clearExchanges();
    EXPECT_EQ(Hex(Terminal("20 11 01 00 00")), "90 01");
    // Power has to go down exactly once; a warm reset would leave this at 0.
    EXPECT_EQ(PowerRequests(*reader, zv::sim::PowerAction::Down), 1u);
    // The card starts afresh: the verified PIN is gone, and the card may be addressed at once.
    for (const Bytes& apdu : {kSelectApplication, selectSecret}) {
        EXPECT_EQ(Hex(Data(1, 0, 2, apdu)), "90 00");
    }
    EXPECT_EQ(Hex(Data(1, 0, 2, read)), "69 82");
}

// The status object shows the steps: 05 while the card is handed over, 03 when it is present but
// not handed over. A second request in state 05 gets 62 01, and a terminal reset leads back to 03
// and makes the next request work.
TEST_F(EmulationTest, RequestIccHandsTheCardOverOnceUntilTheTerminalIsReset) {
    auto reader = AddReader();
    const auto card = makeDemoCard(Protocol::T1);
    reader->insertCard(card);
    Open();

    const Answer first = Terminal("20 12 01 01 00");
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(Hex(first), toHex(card->atr()) + " 90 01");
    EXPECT_EQ(first.sad, 1);
    EXPECT_EQ(Hex(Terminal("20 12 01 01 00")), "62 01");
    EXPECT_EQ(Hex(Terminal("20 13 00 80 00")), "80 01 05 90 00");

    EXPECT_EQ(Hex(Terminal("20 11 00 00")), "90 00");
    EXPECT_EQ(Hex(Terminal("20 13 00 80 00")), "80 01 03 90 00");
    EXPECT_EQ(Hex(Terminal("20 12 01 00 00")), "90 01");
    EXPECT_EQ(Hex(Data(1, 0, 2, kSelectApplication)), "90 00");
}

TEST_F(EmulationTest, RequestIccWithoutACardWaitsOnlyWhenAsked) {
    AddReader();
    Open();
    // From here on waits run on virtual time, so the five seconds below pass without a real delay.
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock installed(clock);

    EXPECT_EQ(Hex(Terminal("20 12 01 01 00")), "62 00");
    EXPECT_EQ(clock.elapsed(), 0ms);

    // The data field 80 01 05 asks for a wait of 5 seconds. The limits below allow up to half a
    // second on top, for the last poll.
    const Answer waited = Terminal("20 12 01 01 03 80 01 05 00");
    EXPECT_EQ(waited.rc, 0);
    EXPECT_EQ(Hex(waited), "62 00");
    EXPECT_GE(clock.elapsed(), 5000ms);
    EXPECT_LT(clock.elapsed(), 5500ms);
}

TEST_F(EmulationTest, RequestIccSeesACardInsertedWhileItWaits) {
    auto reader = AddReader();
    Open();
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock installed(clock);
    const auto card = makeDemoCard(Protocol::T1);
    bool seen = false;
    // Runs from inside the wait once virtual time reaches two seconds. It returns only when pcscd
    // has seen the card, so the next poll can find it.
    clock.at(2000ms, [&] {
        reader->insertCard(card);
        seen = m_pcscd->waitForCard(0, true);
    });

    // 1E allows 30 seconds. Ending before 5 shows that the card ended the wait and not the time
    // limit.
    const Answer a = Terminal("20 12 01 01 03 80 01 1E 00");
    ASSERT_TRUE(seen);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(Hex(a), toHex(card->atr()) + " 90 01");
    EXPECT_LT(clock.elapsed(), 5000ms);
    // The card can be spoken to right away.
    EXPECT_EQ(Hex(Data(1, 0, 2, kSelectApplication)), "90 00");
}

TEST_F(EmulationTest, ACallFromInsideTheWaitIsAnsweredBusy) {
    AddReader();
    Open();
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock installed(clock);
    Answer nested{};
    // Runs on the thread that is still inside the outer call, so terminal 1 is in use at that
    // moment.
    clock.at(1000ms, [&] { nested = Terminal("20 13 00 80 00"); });

    const Answer outer = Terminal("20 12 01 01 03 80 01 02 00");
    EXPECT_EQ(nested.rc, CTAPI_ERR_CT);
    EXPECT_TRUE(nested.data.empty());
    // The refused inner call does not disturb the wait, which ends normally without a card.
    EXPECT_EQ(Hex(outer), "62 00");
    // The terminal is free again afterwards.
    EXPECT_EQ(Hex(Terminal("20 13 00 80 00")), "80 01 00 90 00");
}

// Work run inside a wait may call into another terminal and, from there, close either one:
// each close would wait for this very thread, so both are answered busy and nothing closes.
TEST_F(EmulationTest, ACloseFromInsideNestedWaitsIsAnsweredBusy) {
    AddReader();
    AddReader();
    m_pcscd->start();
    for (unsigned short n : {1, 2}) {
        SetPort(n, "PCSC;" + m_pcscd->readerName(n - 1U) + ";3;0;x");
        ASSERT_EQ(Init(n, n), 0);
    }
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock installed(clock);
    Answer inner{};
    // Both start at 0, the result of a successful close, so the checks below also fail if the
    // second callback never runs.
    int closeOuter = 0;
    int closeInner = 0;
    // The outer wait covers seconds 0 to 3. At 1.0 terminal 2 starts its own wait of 2 seconds
    // inside it, and at 1.5 both closes are tried, when neither call has returned.
    clock.at(1000ms, [&] { inner = Data(2, 1, 2, fromHex("20 12 01 01 03 80 01 02 00")); });
    clock.at(1500ms, [&] {
        closeOuter = CT_close(1);
        closeInner = CT_close(2);
    });

    const Answer outer = Terminal("20 12 01 01 03 80 01 03 00");
    EXPECT_EQ(closeOuter, CTAPI_ERR_CT);
    EXPECT_EQ(closeInner, CTAPI_ERR_CT);
    EXPECT_EQ(Hex(inner), "62 00");
    EXPECT_EQ(Hex(outer), "62 00");
    for (unsigned short n : {1, 2}) {
        EXPECT_EQ(Hex(Data(n, 1, 2, fromHex("20 13 00 80 00"))), "80 01 00 90 00");
        // With both waits over, the same close succeeds.
        EXPECT_EQ(Close(n), 0);
    }
}

// An answer the reader has itself is passed on unchanged; otherwise the host makes one up. For
// object 81 the host lists 01 and adds 50 when the driver reports PIN entry, so the length grows
// from 1 to 2.
TEST_F(EmulationTest, GetStatusAsksTheReaderFirst) {
    struct Case {
        const char* name;
        std::vector<zv::sim::DirectAnswer> direct;
        zv::sim::CcidFeatureOptions options;
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        {"reader's maker object",
         {{fromHex("20 13 00 46"), fromHex("46 03 44 45 5A 90 00")}},
         {},
         "20 13 00 46 00",
         "46 03 44 45 5A 90 00"},
        {"host's maker object",
         {},
         {},
         "20 13 00 46 00",
         "46 0F 44 45 5A 4F 52 43 54 3F 3F 3F 56 31 2E 37 30 90 00"},
        {"reader's units",
         {{fromHex("20 13 00 81"), fromHex("81 02 40 50 90 00")}},
         {},
         "20 13 00 81 00",
         "81 02 40 50 90 00"},
        {"host's units, no keypad", {}, {}, "20 13 00 81 00", "81 01 01 90 00"},
        {"host's units, keypad", {}, {.pinVerify = true}, "20 13 00 81 00", "81 02 01 50 90 00"},
        {"unknown object", {}, {}, "20 13 00 47 00", "6A 00"},
        {"second unit, reader fails", {}, {}, "20 13 02 80 00", "6D 00"},
    };
    // One pcscd serves all rows, so every reader is added before it starts. Row i then uses reader
    // i and terminal i + 1, and the number in the name keeps the readers apart.
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto reader = m_pcscd->addReader(
            {"ZORVA CCID Test " + std::to_string(i), "ZORVA", "CCID Test", "SN1"});
        zv::sim::installCcidDriver(*reader, cases[i].options, zv::sim::ByteOrder::LittleEndian,
                                   cases[i].direct);
    }
    m_pcscd->start();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto n = static_cast<unsigned short>(i + 1);
        SetPort(n, "PCSC;" + m_pcscd->readerName(i) + ";3;0;x");
        ASSERT_EQ(Init(n, n), 0);
        const Answer a = Data(n, 1, 2, fromHex(c.command));
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(Hex(a), c.answer);
        Close(n);
    }
}

// The third byte of the answer follows the card: 00 for none, 03 for present, 05 once it was
// handed over.
TEST_F(EmulationTest, GetStatusReportsTheCard) {
    auto reader = AddReader();
    Open();
    EXPECT_EQ(Hex(Terminal("20 13 00 80 00")), "80 01 00 90 00");
    reader->insertCard(makeDemoCard(Protocol::T1));
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    EXPECT_EQ(Hex(Terminal("20 13 00 80 00")), "80 01 03 90 00");
    ASSERT_EQ(Terminal("20 12 01 00 00").rc, 0);
    EXPECT_EQ(Hex(Terminal("20 13 00 80 00")), "80 01 05 90 00");
    // Too small a buffer gets no cut answer.
    const Answer cut = Terminal("20 13 00 80 00", 4);
    EXPECT_EQ(cut.rc, CTAPI_ERR_INVALID);
    EXPECT_TRUE(cut.data.empty());
}

TEST_F(EmulationTest, EjectAndResetOfTheCard) {
    auto reader = AddReader();
    Open();
    // Without a card both commands fail alike, before there is anything to power.
    EXPECT_EQ(Hex(Terminal("20 15 00 00")), "64 A1");
    EXPECT_EQ(Hex(Terminal("20 14 01 00")), "64 A1");

    reader->insertCard(makeDemoCard(Protocol::T1));
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    ASSERT_EQ(Terminal("20 12 01 00 00").rc, 0);
    ASSERT_EQ(Hex(Data(1, 0, 2, kSelectApplication)), "90 00");

    reader->clearExchanges();
    EXPECT_EQ(Hex(Terminal("20 14 01 00")), "90 00");
    // The reset may reach the reader as a power-up or as a reset request, so the two are added up,
    // and together there has to be exactly one.
    EXPECT_EQ(PowerRequests(*reader, zv::sim::PowerAction::Up) +
                  PowerRequests(*reader, zv::sim::PowerAction::Reset),
              1u);
    // The reset also takes the card back: it is present, but has to be requested again.
    EXPECT_EQ(Hex(Terminal("20 13 00 80 00")), "80 01 03 90 00");

    reader->clearExchanges();
    EXPECT_EQ(Hex(Terminal("20 15 00 00")), "90 00");
    // Ejecting switches the card off exactly once, although it stays in the reader.
    EXPECT_EQ(PowerRequests(*reader, zv::sim::PowerAction::Down), 1u);
    // The next one who asks gets the card again.
    EXPECT_EQ(Hex(Terminal("20 12 01 00 00")), "90 01");
    EXPECT_EQ(Hex(Data(1, 0, 2, kSelectApplication)), "90 00");
}

TEST_F(EmulationTest, WithoutPowerControlTheCardIsLeftAlone) {
    // Set before the terminal is opened. The commands still report 90 00, but neither a power-down
    // nor a reset may reach the reader.
    RegistrySetPCSCParam(2, 1);
    auto reader = AddReader();
    reader->insertCard(makeDemoCard(Protocol::T1));
    Open();
    reader->clearExchanges();
    EXPECT_EQ(Hex(Terminal("20 14 01 00")), "90 00");
    EXPECT_EQ(Hex(Terminal("20 15 00 00")), "90 00");
    EXPECT_EQ(PowerRequests(*reader, zv::sim::PowerAction::Down), 0u);
    EXPECT_EQ(PowerRequests(*reader, zv::sim::PowerAction::Reset), 0u);
}

TEST_F(EmulationTest, TheHostsCardStateFileFollowsTheCard) {
    // The reader knows just this one SELECT and refuses it, which tells its answer apart from one
    // of the host.
    auto reader = AddReader({{fromHex("00 A4 00 00 02 7F 60"), fromHex("6A 82")}});
    Open();
    // The reader's own answer stands; what it does not know, the host's files answer.
    EXPECT_EQ(Hex(Terminal("00 A4 00 00 02 7F 60")), "6A 82");
    for (const char* select : {"00 A4 00 00 02 3F 00", "00 A4 00 00 02 7F 70"}) {
        // Each byte takes three characters of the text, so position 30 is the eleventh byte: ten
        // bytes of file data come before the status word.
        ASSERT_EQ(Hex(Terminal(select)).substr(30), "90 00") << select;
    }
    // The file is reached step by step from 3F 00 through 7F 70, and it stays selected for both
    // reads below.
    ASSERT_EQ(Hex(Terminal("00 A4 00 00 02 70 21")).substr(30), "90 00");
    const std::string empty = Hex(Terminal("00 B0 00 00 00"));
    EXPECT_EQ(empty.substr(0, 2), "21");
    // Position 6 is the third byte, the first value under tag 21: 00 without a card and 02 with
    // one.
    EXPECT_EQ(empty.substr(6, 2), "00");

    reader->insertCard(makeDemoCard(Protocol::T1));
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    // Read again without a new SELECT, so the content has to be built at the time of the read and
    // not when the file was selected.
    const std::string ready = Hex(Terminal("00 B0 00 00 00"));
    EXPECT_EQ(ready.substr(6, 2), "02");
    EXPECT_EQ(ready.substr(ready.size() - 5), "90 00");
}

TEST_F(EmulationTest, PinEntryOnTheKeypadOfAReadyCard) {
    auto reader = std::make_shared<zv::sim::KeypadReader>(
        zv::sim::ReaderInfo{"ZORVA Keypad", "ZORVA", "Keypad", "KP01"}, zv::sim::KeypadOptions{});
    m_pcscd->addReader(reader);
    Open();
    // The key polls of the entry run on virtual time; the keys come by poll, not by time.
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock installed(clock);
    // PIN 81 is "1234": four ASCII digits into the VERIFY, twice four into the CHANGE.
    const char* verify = "20 18 01 00 0D 52 0B 41 06 00 20 00 81 04 FF FF FF FF";
    // Two positions are given here: 06 for the old PIN and 0A = 10 for the new one, which starts
    // four bytes later.
    const char* modify = "20 19 01 00 12 52 10 41 06 0A 00 24 00 81 08 FF FF FF FF FF FF FF FF";
    // Without a card the entry is refused at once; no keys have been pressed yet.
    EXPECT_EQ(Hex(Terminal(verify)), "64 A1");

    const auto card = makeDemoCard(Protocol::T1);
    reader->insertCard(card);
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    ASSERT_EQ(Terminal("20 12 01 00 00").rc, 0);
    ASSERT_EQ(Hex(Data(1, 0, 2, kSelectApplication)), "90 00");
    struct Step {
        const char* command;
        const char* keys;
        const char* answer;
    };
    // The rows build on each other. The change takes twelve keys: the old PIN 1234, then the new
    // PIN 8264 twice. The last row works only if the card really took the new PIN.
    const Step steps[] = {
        {verify, "1234", "90 00"},
        {verify, "1243", "63 C2"},
        {modify, "123482648264", "90 00"},
        {verify, "8264", "90 00"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.keys);
        // The keys are queued before the command, which collects them while it polls the keypad.
        reader->pressKeys(s.keys);
        const Answer a = Terminal(s.command);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(Hex(a), s.answer);
    }
    // The card stores the digits as ASCII, so 8264 is 38 32 36 34.
    EXPECT_EQ(toHex(*card->pinValue(0x81)), "38 32 36 34");
    // A leftover key would mean that an entry ended early and the next one began with the wrong
    // digit.
    EXPECT_EQ(reader->keysLeft(), 0u);
}

}  // namespace
}  // namespace pcsctest
