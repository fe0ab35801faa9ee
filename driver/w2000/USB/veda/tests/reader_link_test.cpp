// The reader link, the card state and the card callbacks of the first family on a byte stream,
// against scripted replies and the simulated native reader.
#include <cstring>

#include "DriverBytes.h"
#include "ReaderCallbacks.h"
#include "reader_fixture.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/card.h"
#include "zv/sim/echo_card.h"

namespace {

using namespace zvdrv;
using namespace zvdrv::testing;

// The length 0x03 covers two data bytes and the status, so ReplyLength is 2 and the status goes to
// ReaderStatus. With TRUE as the second argument the data is also found in the library's
// SmartcardReply.
TEST_F(ReaderLayer, AReplyFrameGivesItsDataAndStatusByte) {
    m_link.pushReply({0x00, 0x03, 0xAA, 0xBB, 0x60, 0x72});
    ASSERT_EQ(ReceiveLinkReply(&m_ext, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(m_reader->ReaderStatus, 0x60);
    EXPECT_EQ(m_reader->ReplyLength, 2u);
    EXPECT_EQ(Bytes(m_reader->ReceiveBuffer, m_reader->ReceiveBuffer + 2), (Bytes{0xAA, 0xBB}));
    ASSERT_EQ(m_ext.SmartcardReply.BufferLength, 2u);
    EXPECT_EQ(m_ext.SmartcardReply.Buffer[0], 0xAA);
}

// 263 data bytes and the status make 264 = 0x108, sent as 0x80 0x08. ExtendedLength keeps the high
// bit, while ReplyLength again leaves the status out.
TEST_F(ReaderLayer, AnExtendedReplyOf264BytesIsTaken) {
    Bytes data(263, 0x5A);
    m_link.pushReply(replyFrame(data, 0x40));
    ASSERT_EQ(ReceiveLinkReply(&m_ext, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(m_reader->ReplyLength, 263u);
    EXPECT_EQ(m_reader->ExtendedLength, 1);
    EXPECT_EQ(m_reader->ReaderStatus, 0x40);
}

// A length of 0 has no room for the status byte, 0x80 0x09 means 265 and is one above the longest
// reply taken, and 0x7F and 0x01 are not valid first bytes. ParseLinkReply by itself accepts a
// length of 0; ReceiveLinkReply does not.
TEST_F(ReaderLayer, BadHeadersPauseAndPurgeTwice) {
    const Bytes heads[] = {{0x00, 0x00}, {0x80, 0x09}, {0x7F, 0x02}, {0x01, 0x02}};
    for (const Bytes& h : heads) {
        m_link.serial.clear();
        m_link.clears = 0;
        m_link.pushReply(h);
        const auto start = now();
        EXPECT_EQ(ReceiveLinkReply(&m_ext, FALSE), STATUS_DEVICE_PROTOCOL_ERROR)
            << std::hex << int(h[0]) << " " << int(h[1]);
        // The 1.5 seconds pass on the host's virtual clock, so the pause can be measured without
        // waiting for it.
        EXPECT_GE(now() - start, std::chrono::milliseconds(1500));
        EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_PURGE), 2u);
        EXPECT_EQ(m_link.clears, 2u);
        ASSERT_FALSE(m_link.serial.empty());
        // The purge mask is a little-endian ULONG; 0x0F sets the four purge flags, abort and clear
        // for both directions.
        EXPECT_EQ(m_link.serial[0].data, (Bytes{0x0F, 0, 0, 0}));
    }
}

TEST_F(ReaderLayer, ABadChecksumPurgesOnceAndAShortBodyNotAtAll) {
    m_link.pushReply({0x00, 0x03, 0xAA, 0xBB, 0x60, 0x73});
    EXPECT_EQ(ReceiveLinkReply(&m_ext, FALSE), STATUS_DATA_ERROR);
    EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_PURGE), 1u);

    m_link.serial.clear();
    // The header promises three bytes and one comes. This is a data error, not a time-out, because
    // the reply had begun. The time-out expected from the next call also shows that nothing of
    // this reply is left in the stream.
    m_link.pushReply({0x00, 0x03, 0xAA});  // the rest never comes
    EXPECT_EQ(ReceiveLinkReply(&m_ext, FALSE), STATUS_DATA_ERROR);

    m_link.serial.clear();
    EXPECT_EQ(ReceiveLinkReply(&m_ext, FALSE), STATUS_TIMEOUT);  // no header at all
    EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_PURGE), 0u);

    // One byte of header is told apart from silence: it gives a protocol error where an empty
    // stream gives a time-out.
    m_link.pushReply({0x00});  // half a header is no reply
    EXPECT_EQ(ReceiveLinkReply(&m_ext, FALSE), STATUS_DEVICE_PROTOCOL_ERROR);
}

// Several ids share an opcode: 102, 114 and 3 all send opcode 3. The frames' data comes from the
// reader record, not from the caller: WaitingTime for opcode 4, DisplayText for 10 and PtsRequest
// for 8. These fields must therefore be set before the command is given.
TEST_F(ReaderLayer, ReaderCommandIdsSendTheirOpcodeOrSerialRequest) {
    m_reader->WaitingTime[0] = 0x02;
    m_reader->WaitingTime[1] = 0x3C;
    static const UCHAR text[] = {'H', 'i'};
    m_reader->DisplayText = text;
    m_reader->DisplayLength = 2;
    static const UCHAR pts[] = {0xFF, 0x10, 0x11, 0xFE};
    m_reader->PtsRequest = pts;
    m_reader->PtsLength = 4;
    struct Case {
        ULONG id;
        UCHAR opcode;
        Bytes data;
    };
    const Case frames[] = {
        {101, 1, {}},         {1, 1, {}},    {109, 2, {}}, {2, 2, {}},
        {102, 3, {}},         {114, 3, {}},  {3, 3, {}},   {117, 4, {0x02, 0x3C}},
        {4, 4, {0x02, 0x3C}}, {116, 9, {}},  {9, 9, {}},   {115, 10, {'H', 'i'}},
        {10, 10, {'H', 'i'}}, {103, 11, {}}, {11, 11, {}}, {124, 8, {0xFF, 0x10, 0x11, 0xFE}},
    };
    for (const Case& k : frames) {
        m_link.frames.clear();
        // No simulated reader is attached in this test, so the answer has to be in the stream
        // before the command is sent; without it the command would find no reply.
        m_link.pushReply(replyFrame({}, 0x40));
        EXPECT_EQ(ReaderCommand(k.id, &m_ext), STATUS_SUCCESS) << k.id;
        ASSERT_EQ(m_link.frames.size(), 1u) << k.id;
        Bytes want = {k.opcode, static_cast<UCHAR>(k.data.size())};
        want.insert(want.end(), k.data.begin(), k.data.end());
        want.push_back(LinkChecksum(want.data(), static_cast<ULONG>(want.size())));
        EXPECT_EQ(m_link.frames[0], want) << k.id;
    }

    // These ids drive the serial line itself. They write no frame and wait for no reply, so
    // nothing is queued for them.
    const std::pair<ULONG, ULONG> serial[] = {
        {118, IOCTL_SERIAL_CLR_RTS}, {119, IOCTL_SERIAL_SET_RTS}, {120, IOCTL_SERIAL_CLR_DTR},
        {121, IOCTL_SERIAL_SET_DTR}, {122, IOCTL_SERIAL_PURGE},   {123, IOCTL_SERIAL_SET_TIMEOUTS}};
    for (const auto& [id, code] : serial) {
        m_link.serial.clear();
        m_link.frames.clear();
        EXPECT_EQ(ReaderCommand(id, &m_ext), STATUS_SUCCESS) << id;
        ASSERT_EQ(m_link.serial.size(), 1u) << id;
        EXPECT_EQ(m_link.serial[0].code, code) << id;
        EXPECT_TRUE(m_link.frames.empty());
    }
    m_link.serial.clear();
    ReaderCommand(123, &m_ext);
    // SERIAL_TIMEOUTS is five ULONGs, 20 bytes. The read interval stands at offset 0 and the
    // constant part of the total read time at offset 8: 1000 ms and 5000 ms, the values the
    // fixture's ResetLinkTimeouts has put there.
    ASSERT_EQ(m_link.serial[0].data.size(), 20u);
    EXPECT_EQ(le32(m_link.serial[0].data.data()), 1000u);
    EXPECT_EQ(le32(m_link.serial[0].data.data() + 8), 5000u);

    // An unknown id has to be refused before anything reaches the link, as a frame sent by mistake
    // would leave an unexpected reply in the stream.
    m_link.frames.clear();
    for (ULONG id : {104u, 105u, 108u, 110u, 112u, 125u, 0u, 6u})
        EXPECT_EQ(ReaderCommand(id, &m_ext), STATUS_NOT_SUPPORTED) << id;
    EXPECT_TRUE(m_link.frames.empty());
}

// Command 113 translates the library's protocol value into the reader's own mode number. T=1 sends
// 05 01 01 with the checksum 5 ^ 1 ^ 1 = 5. The raw protocol has no mode, so it is refused with no
// frame written.
TEST_F(ReaderLayer, TheProtocolCommandCarriesTheReadersModeOfTheSelectedProtocol) {
    const std::pair<ULONG, UCHAR> modes[] = {
        {SCARD_PROTOCOL_T0, 0}, {SCARD_PROTOCOL_T1, 1}, {16, 2}};
    for (const auto& [protocol, mode] : modes) {
        m_link.frames.clear();
        m_ext.CardCapabilities.Protocol.Selected = protocol;
        m_link.pushReply(replyFrame({}, 0x60));
        ASSERT_EQ(ReaderCommand(113, &m_ext), STATUS_SUCCESS);
        ASSERT_EQ(m_link.frames.size(), 1u);
        EXPECT_EQ(m_link.frames[0], (Bytes{5, 1, mode, static_cast<UCHAR>(5 ^ 1 ^ mode)}));
    }
    m_link.frames.clear();
    m_ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_RAW;
    EXPECT_EQ(ReaderCommand(113, &m_ext), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(m_link.frames.empty());
}

// The transport's own status is not passed on: a write that fails with STATUS_IO_TIMEOUT comes
// back as STATUS_DATA_ERROR. No reply is queued, since the command must end at the failed write.
TEST_F(ReaderLayer, AFailedFrameWriteIsADataError) {
    m_link.writeStatus = STATUS_IO_TIMEOUT;
    EXPECT_EQ(ReaderCommand(103, &m_ext), STATUS_DATA_ERROR);
}

// DTR and RTS are raised last, when speed, format, time-outs and flow control are already set. The
// sizes checked are those of the serial driver's structures: 3 bytes for the line control, 6 for
// the special characters and 16 for the handshake.
TEST_F(ReaderLayer, SerialLineSetUpSendsItsEightRequestsInOrder) {
    ASSERT_EQ(SetupSerialLine(&m_ext), STATUS_SUCCESS);
    const ULONG order[] = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                           IOCTL_SERIAL_SET_CHARS,     IOCTL_SERIAL_SET_TIMEOUTS,
                           IOCTL_SERIAL_SET_HANDFLOW,  IOCTL_SERIAL_SET_BREAK_OFF,
                           IOCTL_SERIAL_SET_DTR,       IOCTL_SERIAL_SET_RTS};
    ASSERT_EQ(m_link.serial.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m_link.serial[i].code, order[i]) << i;
    EXPECT_EQ(m_link.serial[1].data.size(), 3u);
    EXPECT_EQ(m_link.serial[2].data.size(), 6u);
    EXPECT_EQ(m_link.serial[4].data.size(), 16u);

    m_link.serial.clear();
    // The first refused request ends the set-up, so one entry is recorded. Unlike a failed frame
    // write, its status reaches the caller unchanged.
    m_link.serialStatus = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(SetupSerialLine(&m_ext), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_link.serial.size(), 1u);
}

// The fourth version byte 0x58 is 88, which is type 10 at 4000 kHz. The same four bytes, shown
// digit by digit, give the display text, which goes out last with opcode 10.
TEST_F(ReaderLayer, DetectionNamesTheModelByTheFourthVersionByteAndShowsTheVersion) {
    zv::sim::NativeReaderOptions o;
    o.version = {0x05, 0x12, 0x1F, 0x58};
    auto reader = native(o);
    const auto start = now();
    ASSERT_EQ(DetectReader(&m_ext), STATUS_SUCCESS);
    EXPECT_GE(now() - start, std::chrono::milliseconds(4000));  // 1 + 1 + 0.5 + 1.5 s
    EXPECT_EQ(m_reader->ReaderType, 10u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_ext.VendorAttr.IfdType.Buffer), "VEDA Std USB");
    // The length counts the terminator: 12 characters and one zero byte.
    EXPECT_EQ(m_ext.VendorAttr.IfdType.Length, 13);
    EXPECT_EQ(m_ext.ReaderCapabilities.CLKFrequency.Default, 4000u);
    ASSERT_FALSE(reader->displayLog().empty());
    EXPECT_EQ(reader->displayLog().back(), "05121?58");
    EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_SET_BAUD_RATE), 1u);  // the line set-up ran
    EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_PURGE), 2u);
    const auto ops = m_link.opcodes();
    EXPECT_EQ(ops, (std::vector<UCHAR>{1, 11, 9, 9, 10}));
}

// The first member of kStreamSerialOps is TRUE, which marks the serial driver. The model name then
// comes without "via USB", although version 82 has it under the fixture's default operations. The
// shorter path also stays below the four seconds of the full detection.
TEST_F(ReaderLayer, TheSerialDriversDetectionSkipsTheLineSetUpAndTheSecondPurge) {
    m_reader->Ops = &kStreamSerialOps;
    zv::sim::NativeReaderOptions o;
    o.version = {0x06, 0x01, 0x01, 82};
    native(o);
    const auto start = now();
    ASSERT_EQ(DetectReader(&m_ext), STATUS_SUCCESS);
    EXPECT_LT(now() - start, std::chrono::milliseconds(4000));
    EXPECT_STREQ(reinterpret_cast<const char*>(m_ext.VendorAttr.IfdType.Buffer), "VEDA Std Plus");
    EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_SET_BAUD_RATE), 0u);
    EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_PURGE), 1u);
}

// Version 112 is type 4, which has no display. Detection still succeeds and nothing is shown,
// whereas asking for the version text directly is answered with STATUS_NOT_SUPPORTED.
TEST_F(ReaderLayer, ReadersWithoutADisplayGetNoVersionText) {
    zv::sim::NativeReaderOptions o;
    o.version = {0x05, 0x12, 0x1F, 112};  // a DYAD
    auto reader = native(o);
    ASSERT_EQ(DetectReader(&m_ext), STATUS_SUCCESS);
    EXPECT_EQ(m_reader->ReaderType, 4u);
    EXPECT_EQ(m_ext.ReaderCapabilities.CLKFrequency.Max, 3000u);
    EXPECT_TRUE(reader->displayLog().empty());
    EXPECT_EQ(ShowReaderVersion(&m_ext), STATUS_NOT_SUPPORTED);
}

// ReaderType is set to 2 beforehand to show that a failure does not overwrite it. Without a reader
// the call times out; a version of two bytes is a proper reply but lacks the fourth byte that
// names the model, so it counts as a protocol error.
TEST_F(ReaderLayer, AFailedVersionLeavesTheModelAndAShortOneNamesNone) {
    m_reader->ReaderType = 2;
    EXPECT_EQ(DetectReader(&m_ext), STATUS_TIMEOUT);  // nobody answers
    EXPECT_EQ(m_reader->ReaderType, 2u);
    zv::sim::NativeReaderOptions o;
    o.version = {0x05, 0x12};
    native(o);
    EXPECT_EQ(DetectReader(&m_ext), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(m_reader->ReaderType, 2u);
}

TEST_F(ReaderLayer, TheVersionStringFillsTheSerialNumber) {
    zv::sim::NativeReaderOptions o;
    o.version = {0x05, 0x12, 0x1F, 0x58};
    native(o);
    ASSERT_EQ(ReadReaderVersionString(&m_ext), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_ext.VendorAttr.IfdSerialNo.Buffer),
                 "2005-12-1f, V58");
    EXPECT_EQ(m_ext.VendorAttr.IfdVersion.BuildNumber, 67);
    EXPECT_EQ(m_ext.VendorAttr.IfdVersion.VersionMinor, 151);
    EXPECT_EQ(state(), SCARD_ABSENT);  // the status that followed found no card
}

// ---- card state ---------------------------------------------------------------------------

struct AtrCase {
    // Becomes the end of the test's name, so it must be unique in the list and made of letters,
    // digits or underscores.
    const char* name;
    Bytes atr;
    ULONG state;
    ULONG selected;  // 0: unchanged
    // Whether a frame with opcode 5, the protocol command, has to go out.
    bool protocolCommand;
    ULONG kind;
};

class CardStateUpdate : public ReaderLayer, public ::testing::WithParamInterface<AtrCase> {};

// No power-up takes place: the ATR, its parsed interface bytes and the status 0x60 are put in
// place by hand, as a reset would have left them. UpdateCardState reads all three, so they must be
// set before the call.
TEST_P(CardStateUpdate, ThePoweredCardsAtrDecidesStateAndProtocol) {
    const AtrCase& k = GetParam();
    std::memcpy(m_ext.CardCapabilities.ATR.Buffer, k.atr.data(), k.atr.size());
    m_ext.CardCapabilities.ATR.Length = static_cast<UCHAR>(k.atr.size());
    ParseAtrInterfaceBytes(k.atr.data(), static_cast<ULONG>(k.atr.size()), &m_reader->AtrInterface);
    m_reader->ReaderStatus = 0x60;
    // More answers than the update may need, each repeating 0x60 so that a command sent on the way
    // does not change the card's status.
    for (int i = 0; i < 4; ++i) m_link.pushReply(replyFrame({}, 0x60));
    UpdateCardState(&m_ext);
    EXPECT_EQ(state(), k.state);
    EXPECT_EQ(m_reader->CardKind, k.kind);
    // A zero in the row means that the selected protocol is not compared.
    if (k.selected) {
        EXPECT_EQ(m_ext.CardCapabilities.Protocol.Selected, k.selected);
    }
    const auto ops = m_link.opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 5), k.protocolCommand ? 1 : 0);
    // Arrival sends fresh time-outs.
    EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_SET_TIMEOUTS), 1u);
}

// In 3B 80 80 01 01 the first TD names T=0 and the second T=1, so the card stays negotiable and no
// protocol is sent. In 3B 80 81 31 both name T=1, which settles it. 3B 00 has no TD, which means
// T=0. A single TD of T=1 makes the card specific but sends no protocol command.
INSTANTIATE_TEST_SUITE_P(
    Atrs, CardStateUpdate,
    ::testing::Values(
        AtrCase{"ShortAtrIsKindTen",
                {0x3B, 0x02, 0x14, 0x50},
                SCARD_SPECIFIC,
                SCARD_PROTOCOL_T0,
                true,
                kCardShortAtr},
        AtrCase{
            "OnlyTdNamesT1", {0x3B, 0x81, 0x01, 0x55, 0x54}, SCARD_SPECIFIC, 0, false, kCardAsync},
        AtrCase{"NoTd1MeansT0", {0x3B, 0x00}, SCARD_SPECIFIC, SCARD_PROTOCOL_T0, true, kCardAsync},
        AtrCase{"BothProtocolsStayNegotiable",
                {0x3B, 0x80, 0x80, 0x01, 0x01},
                SCARD_NEGOTIABLE,
                0,
                false,
                kCardAsync},
        AtrCase{"TwoTdsOfT1AreSpecificT1",
                {0x3B, 0x80, 0x81, 0x31, 0x20, 0x45, 0x00},
                SCARD_SPECIFIC,
                SCARD_PROTOCOL_T1,
                true,
                kCardAsync}),
    [](const auto& info) { return std::string(info.param.name); });

// Bit 0x40 says that a card is in and 0x20 that it has power; 0x20 without 0x40 still means
// absent. The ATR is empty here, so 0x60 gets no further than SCARD_POWERED and the kind stays
// kCardNone.
TEST_F(ReaderLayer, TheStatusByteAloneGivesAbsentPresentAndPowered) {
    const std::pair<UCHAR, ULONG> cases[] = {
        {0x00, SCARD_ABSENT}, {0x40, SCARD_SWALLOWED}, {0x60, SCARD_POWERED}, {0x20, SCARD_ABSENT}};
    for (const auto& [status, want] : cases) {
        m_reader->ReaderStatus = status;
        UpdateCardState(&m_ext);
        EXPECT_EQ(state(), want) << std::hex << int(status);
        EXPECT_EQ(m_reader->CardKind, kCardNone);
    }
}

TEST_F(ReaderLayer, AtrInterfaceBytesFollowThePresenceBits) {
    // The record is not initialised and is used again for each ATR, so the parser itself has to
    // clear the flags of the TD bytes it does not find.
    ATR_INTERFACE_RECORD r;
    const Bytes twoProtocols = {0x3B, 0x80, 0x80, 0x01, 0x01};
    // The high half of 0x80 announces TD1 alone. TD1 = 0x80 names T=0 and announces TD2; TD2 =
    // 0x01 names T=1 and announces nothing more, so the walk ends there.
    ParseAtrInterfaceBytes(twoProtocols.data(), 5, &r);
    EXPECT_TRUE(r.TdPresent[0]);
    EXPECT_TRUE(r.TdPresent[1]);
    EXPECT_FALSE(r.TdPresent[2]);
    EXPECT_EQ(r.TdProtocol[0], 0);
    EXPECT_EQ(r.TdProtocol[1], 1);
    EXPECT_EQ(r.LastProtocol, 1);
    // TA1, TB1, TC1 before TD1; an ATR cut inside the interface bytes stops the walk.
    const Bytes full = {0x3B, 0xF0, 0x11, 0x00, 0xFF, 0x81, 0x31};
    ParseAtrInterfaceBytes(full.data(), static_cast<ULONG>(full.size()), &r);
    EXPECT_TRUE(r.TdPresent[0]);
    EXPECT_EQ(r.TdProtocol[0], 1);
    EXPECT_TRUE(r.TdPresent[1]);
    // 0xF0 promises four interface bytes but the ATR ends after TA1. TD1 must read as missing,
    // although the call before had set its flag.
    const Bytes cut = {0x3B, 0xF0, 0x11};
    ParseAtrInterfaceBytes(cut.data(), 3, &r);
    EXPECT_FALSE(r.TdPresent[0]);
}

// The text has 12 characters and needs 13 bytes with its terminator. Information reports 12, but a
// buffer of 12 is refused.
TEST_F(ReaderLayer, TheVendorCallbackAnswersItsTextOrTooSmall) {
    UCHAR reply[16] = {};
    m_ext.IoRequest.ReplyBuffer = reply;
    m_ext.IoRequest.ReplyBufferLength = 13;
    ASSERT_EQ(VendorIoctlCallback(&m_ext), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply), "Vendor IOCTL");
    EXPECT_EQ(m_information, 12u);
    m_ext.IoRequest.ReplyBufferLength = 12;
    EXPECT_EQ(VendorIoctlCallback(&m_ext), STATUS_BUFFER_TOO_SMALL);
}

// ---- card callbacks -----------------------------------------------------------------------

class CardCallbacks : public ReaderLayer {
  protected:
    void SetUp() override {
        // The base builds the library's extension and the link first; the simulated reader is then
        // put behind that link with its slot empty until insert() is called.
        ReaderLayer::SetUp();
        m_native = native();
    }
    // Each call makes a new card that echoes its APDUs. m_card keeps hold of it, so a test can ask
    // for its power state and counts after the driver has used it.
    void insert(zv::sim::IsoCardOptions o = {}, zv::sim::Protocol p = zv::sim::Protocol::T1) {
        m_card = std::make_shared<zv::sim::IsoByteCard>(std::make_shared<zv::sim::ApduEchoCard>(p),
                                                        std::move(o));
        m_native->insertCard(m_card);
    }
    NTSTATUS power(ULONG minor) {
        // The library hands the kind of reset or power-down over in the minor code. The ATR comes
        // back in m_reply and its length in m_information.
        m_ext.MinorIoControlCode = minor;
        m_ext.IoRequest.ReplyBuffer = m_reply;
        m_ext.IoRequest.ReplyBufferLength = sizeof m_reply;
        return CardPowerCallback(&m_ext);
    }
    NTSTATUS protocol(ULONG mask) {
        // Here the minor code is a mask of acceptable protocols. The four reply bytes receive the
        // one that was chosen, as a little-endian ULONG.
        m_ext.MinorIoControlCode = mask;
        m_ext.IoRequest.ReplyBuffer = m_reply;
        m_ext.IoRequest.ReplyBufferLength = 4;
        return SetProtocolCallback(&m_ext);
    }
    // The data of the frames with this opcode.
    std::vector<Bytes> sent(UCHAR opcode) const {
        // Two header bytes and the checksum are cut off. The opcode is compared without bit 7,
        // which belongs to the length.
        std::vector<Bytes> out;
        for (const auto& f : m_link.frames)
            if (f.size() >= 3 && (f[0] & 0x7F) == opcode)
                out.emplace_back(f.begin() + 2, f.end() - 1);
        return out;
    }

    std::shared_ptr<zv::sim::NativeReader> m_native;
    std::shared_ptr<zv::sim::IsoByteCard> m_card;
    UCHAR m_reply[64] = {};
};

TEST_F(CardCallbacks, AColdResetReturnsTheAtrAndSendsTheT1WaitingTime) {
    insert();
    ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    const auto atr = zv::sim::makeAtr(zv::sim::Protocol::T1);
    ASSERT_EQ(m_information, atr.size());
    EXPECT_TRUE(std::equal(atr.begin(), atr.end(), m_reply));
    EXPECT_EQ(state(), SCARD_SPECIFIC);
    EXPECT_EQ(m_ext.CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_T1);
    // BWI of the card's ATR at 4000 kHz: floor(179 x 2^BWI / 10) x 2.
    const ULONG bwi = m_ext.CardCapabilities.T1.BWI;
    // The division comes before the doubling and drops its remainder: a BWI of 0 gives 17 x 2 =
    // 34, not 35. A BWI of 4 gives 179 x 16 / 10 = 286, doubled 572 = 0x023C, sent high byte first
    // as 02 3C.
    const ULONG wt = 179 * (1u << bwi) / 10 * 2;
    const auto waits = sent(4);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back(), (Bytes{static_cast<UCHAR>(wt >> 8), static_cast<UCHAR>(wt)}));
    EXPECT_EQ(m_native->waitingTime(), wt);
}

// A card that answers with a wrong first byte is not tried again: one frame with opcode 2, the
// power-up, is sent. Only silence leads to repeats, as the next test shows. The refused ATR is not
// kept.
TEST_F(CardCallbacks, AnAtrNotStartingWith3Bor3FIsRefusedAfterOnePowerUp) {
    zv::sim::IsoCardOptions o;
    o.atr = {0x3C, 0x00};
    insert(o);
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_EQ(sent(2).size(), 1u);
    EXPECT_EQ(m_ext.CardCapabilities.ATR.Length, 0);
}

TEST_F(CardCallbacks, FourPowerUpsWithoutAnAnswerClearTheStatus) {
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_UNRECOGNIZED_MEDIA);  // no card
    EXPECT_EQ(sent(2).size(), 4u);
    EXPECT_EQ(state(), SCARD_ABSENT);
    // A minor code that names no power request is an error of its own and not a missing card.
    EXPECT_EQ(power(7), STATUS_DEVICE_DATA_ERROR);
}

TEST_F(CardCallbacks, PowerDownLeavesAPresentCard) {
    insert();
    ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    ASSERT_EQ(power(SCARD_POWER_DOWN), STATUS_SUCCESS);
    EXPECT_EQ(state(), SCARD_SWALLOWED);
    EXPECT_FALSE(m_card->powered());
}

// When both protocols are allowed T=1 wins. Its PTS is FF 11 11 with the check byte FF ^ 11 ^ 11 =
// FF: the low digit of the second byte is the protocol and its high digit announces the third
// byte. For T=0 this becomes FF 10 11 FE.
TEST_F(CardCallbacks, ProtocolSelectionSendsThePtsOfTheChosenProtocol) {
    struct Case {
        ULONG mask;
        Bytes pts;
        ULONG selected;
    };
    const Case cases[] = {
        {SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, {0xFF, 0x11, 0x11, 0xFF}, SCARD_PROTOCOL_T1},
        {SCARD_PROTOCOL_T0, {0xFF, 0x10, 0x11, 0xFE}, SCARD_PROTOCOL_T0},
    };
    zv::sim::IsoCardOptions o;
    o.atr = {0x3B, 0x80, 0x80, 0x01, 0x01};  // offers T=0 and T=1
    for (const Case& k : cases) {
        insert(o);
        ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
        ASSERT_EQ(state(), SCARD_NEGOTIABLE);
        // The log is emptied after the reset so that only the frames of the protocol selection are
        // counted.
        m_link.frames.clear();
        ASSERT_EQ(protocol(k.mask), STATUS_SUCCESS);
        const auto pts = sent(8);
        ASSERT_EQ(pts.size(), 1u);
        EXPECT_EQ(pts[0], k.pts);
        EXPECT_EQ(m_ext.CardCapabilities.Protocol.Selected, k.selected);
        EXPECT_EQ(le32(m_reply), k.selected);
        EXPECT_EQ(state(), SCARD_SPECIFIC);
        // The card's times are microseconds: the link's time-outs stay at their minimums here,
        // not at minutes.
        if (k.selected == SCARD_PROTOCOL_T1) {
            EXPECT_EQ(m_reader->Timeouts.ReadIntervalTimeout, 1000u);
            EXPECT_EQ(m_reader->Timeouts.ReadTotalTimeoutConstant, 5000u);
        } else {
            EXPECT_LT(m_reader->Timeouts.ReadTotalTimeoutConstant, 60000u);
        }
        m_native->removeCard();
    }
}

TEST_F(CardCallbacks, TheSelectedProtocolAgainOnlySetsTheTimeouts) {
    insert();
    ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    // The reset has itself sent a power-up and time-outs; both logs are emptied so that the counts
    // below belong to the selection alone.
    m_link.frames.clear();
    m_link.serial.clear();
    ASSERT_EQ(protocol(SCARD_PROTOCOL_T1), STATUS_SUCCESS);
    EXPECT_TRUE(sent(2).empty());
    EXPECT_EQ(m_link.serialCount(IOCTL_SERIAL_SET_TIMEOUTS), 1u);
    EXPECT_EQ(le32(m_reply), SCARD_PROTOCOL_T1);
    EXPECT_EQ(protocol(SCARD_PROTOCOL_RAW), STATUS_NOT_SUPPORTED);
}

TEST_F(CardCallbacks, ProtocolSelectionRefusesAnUnreadyCardOrAnUnofferedProtocol) {
    // No card has been powered yet, so the card's state is refused before its protocols are looked
    // at.
    EXPECT_EQ(protocol(SCARD_PROTOCOL_T1), STATUS_INVALID_DEVICE_STATE);
    zv::sim::IsoCardOptions o;
    o.atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
    insert(o);
    ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    // The ATR offers both protocols, but the library's Supported mask is narrowed by hand: the
    // selection has to go by that mask.
    m_ext.CardCapabilities.Protocol.Supported = SCARD_PROTOCOL_T0;
    EXPECT_EQ(protocol(SCARD_PROTOCOL_T1), STATUS_NOT_SUPPORTED);
}

TEST_F(CardCallbacks, AT1TransmitCarriesTheApduThroughTheLibrarysBlocks) {
    insert();
    ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    // The first eight bytes are the library's request header, protocol 2 (T=1) and header length
    // 8. The APDU of seven bytes follows.
    Bytes request = {0x02, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    UCHAR reply[64] = {};
    m_ext.IoRequest.RequestBuffer = request.data();
    m_ext.IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
    m_ext.IoRequest.ReplyBuffer = reply;
    m_ext.IoRequest.ReplyBufferLength = sizeof reply;
    m_ext.MajorIoControlCode = IOCTL_SMARTCARD_TRANSMIT;
    ASSERT_EQ(TransmitCallback(&m_ext), STATUS_SUCCESS);
    const Bytes apdu(request.begin() + 8, request.end());
    // The reply has the same eight-byte header, then the seven echoed bytes and a status word of
    // two: 8 + 7 + 2 = 17. The status word therefore starts at reply[15].
    ASSERT_EQ(m_information, 8 + apdu.size() + 2);
    EXPECT_TRUE(std::equal(apdu.begin(), apdu.end(), reply + 8));
    EXPECT_EQ(reply[8 + apdu.size()], 0x90);
    EXPECT_EQ(m_card->counts().apdus, 1u);
}

TEST_F(CardCallbacks, TransmitNeedsAPoweredCard) {
    insert();
    // The protocol is chosen by hand, so that the missing power-up is the only reason left for the
    // refusal. An inserted but unpowered card counts as no medium.
    m_ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    EXPECT_EQ(TransmitCallback(&m_ext), STATUS_NO_MEDIA);
}

// The base grows as the clock slows. 179 is the factor in the cold reset's waiting time; with 240
// in its place a BWI of 4 would come to 240 x 16 / 10 x 2 = 768.
TEST_F(CardCallbacks, WaitingTimeBaseFollowsTheClock) {
    EXPECT_EQ(WaitingTimeBase(4000), 179u);
    EXPECT_EQ(WaitingTimeBase(3000), 240u);
    EXPECT_EQ(WaitingTimeBase(4800), 149u);
}

}  // namespace
