// The reader-direct code's CT-BCS emulation on a byte stream with the simulated native reader.
#include "CtBcsEmulation.h"
#include "reader_fixture.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/card.h"
#include "zv/sim/echo_card.h"

namespace {

using namespace zvdrv;
using namespace zvdrv::testing;

class CtBcs : public ReaderLayer {
  protected:
    void SetUp() override {
        ReaderLayer::SetUp();
        m_native = native();
    }
    // One reader-direct request; the answer, and its status in *status.
    Bytes direct(const Bytes& command, ULONG out = 64, NTSTATUS* status = nullptr) {
        // One buffer serves for both command and answer, so it must hold the larger: a five-byte
        // command with room for one byte still needs five.
        Bytes buffer(std::max<std::size_t>(command.size(), out), 0);
        std::copy(command.begin(), command.end(), buffer.begin());
        ULONG_PTR information = 0;
        const NTSTATUS s = ReaderDirectRequest(
            &m_ext, buffer.data(), static_cast<ULONG>(command.size()), out, &information);
        if (status) *status = s;
        // The buffer is cut to what the request reports, so an empty result means that no answer
        // bytes were given, not even a status.
        buffer.resize(information);
        return buffer;
    }
    void insertPowered() {
        auto card =
            std::make_shared<zv::sim::IsoByteCard>(std::make_shared<zv::sim::ApduEchoCard>());
        m_native->insertCard(card);
        // The fields are filled as for a cold reset requested through the card library, and the
        // callback is then called directly.
        m_ext.MinorIoControlCode = SCARD_COLD_RESET;
        UCHAR atr[40];
        m_ext.IoRequest.ReplyBuffer = atr;
        m_ext.IoRequest.ReplyBufferLength = sizeof atr;
        ASSERT_EQ(CardPowerCallback(&m_ext), STATUS_SUCCESS);
        // The ATR buffer lives on this function's stack, so the extension must not keep a pointer
        // to it.
        m_ext.IoRequest.ReplyBuffer = nullptr;
    }
    static Bytes text(const char* t) { return Bytes(t, t + std::strlen(t)); }

    std::shared_ptr<zv::sim::NativeReader> m_native;
};

TEST_F(CtBcs, GetStatusAnswersManufacturerCardAndUnits) {
    // Tag 46 is followed by the length 0F, the 15 characters of the name, and then the status.
    Bytes manufacturer = {0x46, 0x0F};
    const Bytes name = text("DExxxTR598V1.61");
    manufacturer.insert(manufacturer.end(), name.begin(), name.end());
    manufacturer.insert(manufacturer.end(), {0x90, 0x00});
    EXPECT_EQ(direct({0x20, 0x13, 0x00, 0x46, 0x00}), manufacturer);
    EXPECT_EQ(direct({0x20, 0x13, 0x00, 0x80, 0x00}), (Bytes{0x80, 0x01, 0x00, 0x90, 0x00}));
    // The units come from the reader type: type 4 reports just the card slot, type 10 reports 40
    // and 50 as well.
    m_reader->ReaderType = 4;
    EXPECT_EQ(direct({0x20, 0x13, 0x00, 0x81, 0x00}), (Bytes{0x81, 0x01, 0x01, 0x90, 0x00}));
    m_reader->ReaderType = 10;
    EXPECT_EQ(direct({0x20, 0x13, 0x00, 0x81, 0x00}),
              (Bytes{0x81, 0x03, 0x01, 0x40, 0x50, 0x90, 0x00}));
    EXPECT_EQ(direct({0x20, 0x13, 0x00, 0x47, 0x00}), (Bytes{0x6A, 0x00}));
    // The card is powered last because the same status request has to give 00 without it above and
    // 05 with it here.
    insertPowered();
    EXPECT_EQ(direct({0x20, 0x13, 0x00, 0x80, 0x00}), (Bytes{0x80, 0x01, 0x05, 0x90, 0x00}));
}

TEST_F(CtBcs, ResetCtAnswersFromTheCardStateWithoutTouchingTheCard) {
    EXPECT_EQ(direct({0x20, 0x11, 0x01, 0x01, 0x00}), (Bytes{0x64, 0xA1}));
    EXPECT_EQ(direct({0x20, 0x10, 0x00, 0x00, 0x00}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(direct({0x20, 0x10, 0x01, 0x00, 0x00}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(direct({0x20, 0x10, 0x02, 0x00, 0x00}), Bytes{});
    insertPowered();
    // Powering the card has already sent frames. With the list emptied, one that is still empty at
    // the end proves that the ATR came from the driver's memory.
    m_link.frames.clear();
    Bytes want = zv::sim::makeAtr(zv::sim::Protocol::T1);
    want.insert(want.end(), {0x90, 0x01});
    EXPECT_EQ(direct({0x20, 0x11, 0x01, 0x01, 0x00}), want);
    EXPECT_TRUE(m_link.frames.empty());
}

TEST_F(CtBcs, CommandsOutsideTheTableAndMalformedOnesAreRefused) {
    // Two kinds of refusal are mixed here: 6D 00 for a command that is unknown or too short to
    // recognise, and a length status for a known one whose data does not fit. In the last row Lc
    // promises five bytes but only two follow.
    const std::pair<Bytes, Bytes> cases[] = {
        {{0x20, 0x99, 0x00, 0x00}, {0x6D, 0x00}},
        {{0x20, 0x30, 0x00, 0x00}, {0x6D, 0x00}},
        {{0x20, 0x33, 0x00, 0x00, 0x00}, {0x6D, 0x00}},
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, {0x6D, 0x00}},
        {{0x20}, {0x6D, 0x00}},
        {{0x20, 0x16, 0x50, 0x00}, {0x6C, 0x00}},                    // INPUT without Le
        {{0x20, 0x18, 0x00, 0x00, 0x00}, {0x67, 0x00}},              // PERFORM without data
        {{0x80, 0x60, 0x00, 0x00}, {0x67, 0x00}},                    // SET INTERFACE without data
        {{0x20, 0x17, 0x40, 0x00, 0x05, 0x50, 0x01}, {0x67, 0x00}},  // Lc past the end
    };
    for (const auto& [command, answer] : cases) EXPECT_EQ(direct(command), answer);
}

TEST_F(CtBcs, ApduCasesAreParsedByTheirLengths) {
    struct Case {
        Bytes apdu;
        int kind;
        USHORT lc, le;
    };
    // Kind 0 means malformed, and 1 to 4 are the usual APDU cases. A zero after the header with
    // more bytes behind it starts the extended form: 0, 1, 0 is an Le of 256, and 0, 0, 2 an Lc of
    // 2. A single zero stays an Le of 0 and is not widened to 256.
    const Case cases[] = {
        {{1, 2, 3}, 0, 0, 0},
        {{1, 2, 3, 4}, 1, 0, 0},
        {{1, 2, 3, 4, 0}, 2, 0, 0},
        {{1, 2, 3, 4, 9}, 2, 0, 9},
        {{1, 2, 3, 4, 2, 7, 7}, 3, 2, 0},
        {{1, 2, 3, 4, 2, 7, 7, 5}, 4, 2, 5},
        {{1, 2, 3, 4, 2, 7}, 0, 0, 0},
        {{1, 2, 3, 4, 0, 1, 0}, 2, 0, 256},
        {{1, 2, 3, 4, 0, 0, 2, 7, 7}, 3, 2, 0},
        {{1, 2, 3, 4, 0, 0, 2, 7, 7, 0, 9}, 4, 2, 9},
        {{1, 2, 3, 4, 0, 0, 0, 7}, 0, 0, 0},
    };
    for (const Case& k : cases) {
        CTBCS_APDU_RECORD a;
        EXPECT_EQ(ParseCtBcsApdu(k.apdu.data(), static_cast<ULONG>(k.apdu.size()), &a), k.kind)
            << k.apdu.size();
        // A malformed command promises nothing about its lengths, so they are not compared.
        if (!k.kind) continue;
        EXPECT_EQ(a.Lc, k.lc);
        EXPECT_EQ(a.Le, k.le);
    }
}

TEST_F(CtBcs, OutputShowsTheTextObject) {
    EXPECT_EQ(direct({0x20, 0x17, 0x40, 0x00, 0x05, 0x50, 0x03, 'A', 'B', 'C'}),
              (Bytes{0x90, 0x00}));
    ASSERT_FALSE(m_native->displayLog().empty());
    EXPECT_EQ(m_native->displayLog().back(), "ABC");
    // Not for the display: no answer bytes.
    EXPECT_EQ(direct({0x20, 0x17, 0x00, 0x00, 0x03, 0x50, 0x01, 'A'}), Bytes{});
}

TEST_F(CtBcs, InputEchoesHiddenDigitsAndEndsAtTheExpectedCount) {
    m_native->keypad().type("1234", std::chrono::milliseconds(200));
    // The final 04 is the expected count, so the input ends with the fourth digit and no
    // confirmation key is needed. The object 50 01 'A' carries the prompt.
    EXPECT_EQ(direct({0x20, 0x16, 0x50, 0x02, 0x03, 0x50, 0x01, 'A', 0x04}),
              (Bytes{'1', '2', '3', '4', 0x90, 0x00}));
    const auto log = m_native->displayLog();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], "A       ");
    // The echo steps are searched for anywhere in the log because only the first and last displays
    // have a fixed place. The last is blank, so nothing of the input stays visible.
    EXPECT_NE(std::find(log.begin(), log.end(), "-       "), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "----    "), log.end());
    EXPECT_EQ(log.back(), "        ");
}

TEST_F(CtBcs, InputEndsWithTheConfirmationKeyOrItsTimeOut) {
    m_native->keypad().type("12E", std::chrono::milliseconds(100));
    // With an Le of 0 there is no fixed count, so the key E ends the input, and it is not part of
    // the answer.
    EXPECT_EQ(direct({0x20, 0x16, 0x50, 0x01, 0x00}), (Bytes{'1', '2', 0x90, 0x00}));
    const auto start = now();
    // No keys are left, so this request runs for the full 15 seconds of virtual time and answers
    // 64 00.
    EXPECT_EQ(direct({0x20, 0x16, 0x50, 0x01, 0x00}), (Bytes{0x64, 0x00}));
    EXPECT_GE(now() - start, std::chrono::milliseconds(15000));
    EXPECT_EQ(direct({0x20, 0x16, 0x40, 0x01, 0x00}), (Bytes{0x6A, 0x00}));
}

TEST_F(CtBcs, AnAnswerThatDoesNotFitIsALengthError) {
    // The whole answer takes 2 + 15 + 2 = 19 bytes. Eight are too few for it but enough for the
    // two-byte error; a single byte cannot hold even that.
    EXPECT_EQ(direct({0x20, 0x13, 0x00, 0x46, 0x00}, 8), (Bytes{0x67, 0x00}));
    EXPECT_EQ(direct({0x20, 0x13, 0x00, 0x46, 0x00}, 1), Bytes{});
}

TEST_F(CtBcs, VerificationWithoutAPoweredCardAnswersFromTheState) {
    // Object 52 holds nine bytes: the control byte 82, the PIN position 05, and the card command
    // 00 20 00 81 02 FF FF.
    const Bytes perform = {0x20, 0x18, 0x01, 0x00, 0x0B, 0x52, 0x09, 0x82,
                           0x05, 0x00, 0x20, 0x00, 0x81, 0x02, 0xFF, 0xFF};
    EXPECT_EQ(direct(perform), (Bytes{0x64, 0xA1}));
    auto card = std::make_shared<zv::sim::IsoByteCard>(std::make_shared<zv::sim::ApduEchoCard>());
    m_native->insertCard(card);
    // The driver learns of the new card only by asking the reader. The card is then present but
    // unpowered, which changes the answer from A1 to A2.
    ASSERT_EQ(ReadReaderStatus(&m_ext), STATUS_SUCCESS);
    ASSERT_EQ(state(), SCARD_SWALLOWED);
    EXPECT_EQ(direct(perform), (Bytes{0x64, 0xA2}));
    // No PIN object: nothing but a blank display.
    EXPECT_EQ(direct({0x20, 0x18, 0x01, 0x00, 0x03, 0x50, 0x01, 'P'}), Bytes{});
    EXPECT_EQ(m_native->displayLog().back(), "        ");
}

// A reader that answers every frame with the same reply.
struct FixedReply : zv::sim::SerialReaderModel {
    Bytes reply;
    // Each call adds one entry, so the frames can be examined one by one afterwards.
    std::vector<Bytes> heard;
    void hostBytes(std::span<const uint8_t> b, zv::sim::ReaderOutput& out) override {
        heard.emplace_back(b.begin(), b.end());
        out.send(reply, {});
    }
};

TEST_F(CtBcs, AVerificationTheReaderAnswersWith9000GivesThatResult) {
    auto reader = std::make_shared<FixedReply>();
    reader->reply = replyFrame({0x90, 0x00}, 0x60);
    m_link.reader = reader;
    m_reader->ReaderStatus = 0x60;
    // The fixed reply cannot play a power-up, so the state and protocol that one would leave
    // behind are set by hand.
    SetCardState(&m_ext, SCARD_SPECIFIC);
    m_ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    const Bytes perform = {0x20, 0x18, 0x01, 0x00, 0x0B, 0x52, 0x09, 0x82,
                           0x05, 0x00, 0x20, 0x00, 0x81, 0x02, 0xFF, 0xFF};
    EXPECT_EQ(direct(perform), (Bytes{0x90, 0x00}));
    // Without this flag the loop would pass even if no PIN frame, known by its first byte 15, had
    // been sent.
    bool pinFrame = false;
    for (const auto& f : reader->heard) {
        if (f.size() < 4 || f[0] != 15) continue;
        pinFrame = true;
        EXPECT_EQ(f[2], 0x82);  // control byte
        EXPECT_EQ(f[3], 0x05);  // PIN position, no prologue under T=0
    }
    EXPECT_TRUE(pinFrame);
    // The PIN mode must be left again once the reader has answered.
    EXPECT_EQ(m_reader->PinMode, 0u);
}

TEST_F(CtBcs, SetInterfaceParameterSelectsTheProtocolQuietly) {
    // The object 22 01 02 asks for T=1. Success gives no answer bytes, so the selected protocol
    // and a single frame with opcode 5 are the evidence.
    EXPECT_EQ(direct({0x80, 0x60, 0x00, 0x00, 0x03, 0x22, 0x01, 0x02}), Bytes{});
    EXPECT_EQ(m_ext.CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_T1);
    const auto ops = m_link.opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 5), 1);
}

TEST_F(CtBcs, TheReadersErrorBitFailsTheRequest) {
    m_native->addFault({zv::sim::NativeFault::Kind::Fail});
    NTSTATUS status = STATUS_SUCCESS;
    const Bytes answer = direct({0x20, 0x13, 0x00, 0x80, 0x00}, 64, &status);
    EXPECT_EQ(status, STATUS_DEVICE_DATA_ERROR);
    // The failure travels in the driver status, while the request still hands bytes back.
    EXPECT_FALSE(answer.empty());
}

}  // namespace
