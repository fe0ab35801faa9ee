// The second family's reader object on a byte stream: the start (DTR reset, link set-up, product
// name), the serial line, the card callbacks in CT-BCS, the card state from GET STATUS and the
// reader-direct code, against the simulated terminal and a scripted one for the answers a
// terminal may give.
#include <gtest/gtest.h>

#include <string>

#include "t1_reader_fixture.h"
#include "zv/sim/card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/q7_terminal.h"

namespace {

using namespace zvdrv::q7;
using zvq7test::Bytes;
using zvq7test::ScriptedTerminal;
using zvq7test::T1ReaderTest;

using T1Reader = T1ReaderTest;

// Lays a ULONG out low byte first, as the serial and smart-card buffers hold it: 9600 is 0x2580
// and becomes 80 25 00 00.
Bytes le32Bytes(ULONG v) {
    return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16),
            static_cast<UCHAR>(v >> 24)};
}
Bytes withSw(Bytes b, UCHAR sw1, UCHAR sw2) {
    b.push_back(sw1);
    b.push_back(sw2);
    return b;
}
// The size is compared first, since std::equal over a shorter b would read past its end.
bool starts(const Bytes& b, const Bytes& prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

TEST_F(T1Reader, TheStartResetsTheTerminalSetsUpTheLinkAndNamesTheProduct) {
    auto terminal = std::make_shared<zv::sim::BlockReader>(zv::sim::q7TerminalOptions());
    terminal->insertCard(std::make_shared<zv::sim::ApduEchoCard>());
    m_stream.terminal = terminal;
    ASSERT_EQ(StartT1Reader(&m_ext), STATUS_SUCCESS);

    std::vector<ULONG> dtr;
    for (ULONG code : m_stream.codes())
        if (code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_CLR_DTR) dtr.push_back(code);
    // DTR has to go down once and then be set seven times in a row. The filter above drops the
    // other serial codes, so this sequence alone is compared.
    std::vector<ULONG> want = {IOCTL_SERIAL_CLR_DTR};
    want.insert(want.end(), 7, IOCTL_SERIAL_SET_DTR);
    EXPECT_EQ(dtr, want);
    EXPECT_EQ(record()->Resetting, 0);
    EXPECT_EQ(record()->Link.LinkState, kLinkReady);
    // The field size is agreed in both directions: Ifsc limits what the host sends in one block,
    // ifsd what the terminal may send back.
    EXPECT_EQ(record()->Link.Ifsc, 254u);
    EXPECT_EQ(terminal->ifsd(), 254u);
    EXPECT_EQ(state(), SCARD_SWALLOWED);
    const auto& type = m_ext.VendorAttr.IfdType;
    EXPECT_EQ(std::string(type.Buffer, type.Buffer + type.Length), "Q7 Pro");
}

TEST_F(T1Reader, AStartWithASilentTerminalFailsAfterTwoResynchronisations) {
    auto terminal = scripted();
    terminal->silent = true;
    EXPECT_NE(StartT1Reader(&m_ext), STATUS_SUCCESS);
    std::size_t resynchs = 0;
    // The second byte of a block is its PCB, and 0xC0 marks a resynchronisation request. Each
    // comparison adds 0 or 1, and the size test keeps the index in range.
    for (const auto& w : m_stream.writes) resynchs += w.size() >= 2 && w[1] == 0xC0;
    EXPECT_EQ(resynchs, 6u);  // three tries each
    const auto& type = m_ext.VendorAttr.IfdType;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(type.Buffer)), "Q7 Pro USB");
}

TEST_F(T1Reader, TheSerialLineIsSetUpWithThisFamilysSettings) {
    ASSERT_EQ(SetupT1SerialLine(&m_ext), STATUS_SUCCESS);
    const std::vector<ULONG> want = {
        IOCTL_SERIAL_RESET_DEVICE,     IOCTL_SERIAL_CLR_DTR,       IOCTL_SERIAL_SET_BAUD_RATE,
        IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS,     IOCTL_SERIAL_SET_TIMEOUTS,
        IOCTL_SERIAL_SET_HANDFLOW,     IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_SET_DTR};
    // An assertion and not an expectation, because the checks below index the recorded requests by
    // position and would read past a shorter list.
    ASSERT_EQ(m_stream.codes(), want);
    EXPECT_EQ(m_stream.serial[2].data, le32Bytes(9600));
    EXPECT_EQ(m_stream.serial[3].data, (Bytes{STOP_BIT_1, EVEN_PARITY, 8}));
    EXPECT_EQ(m_stream.serial[4].data[2], 0xFF);
    Bytes timeouts;
    // The fields of SERIAL_TIMEOUTS in order: read interval, read multiplier and constant, write
    // multiplier and constant, in milliseconds. A read of 4 bytes may thus take 4 * 50 + 10000 =
    // 10200 ms in total.
    for (ULONG v : {50u, 50u, 10000u, 1u, 1000u}) {
        const Bytes b = le32Bytes(v);
        timeouts.insert(timeouts.end(), b.begin(), b.end());
    }
    EXPECT_EQ(m_stream.serial[5].data, timeouts);
    EXPECT_TRUE(starts(m_stream.serial[6].data, Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
}

// StartT1Reader is not called here, so the values come from InitializeT1Reader in SetUp. The
// strings are read up to a zero byte, which the buffers must therefore contain.
TEST_F(T1Reader, TheAttributesNameTheTerminalBeforeItIsAsked) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_ext.VendorAttr.VendorName.Buffer)),
              "ZORVA Systems");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_ext.VendorAttr.IfdSerialNo.Buffer)),
              "0000-0000");
    EXPECT_EQ(m_ext.VendorAttr.IfdVersion.BuildNumber, 61);
    EXPECT_EQ(m_ext.VendorAttr.IfdVersion.VersionMinor, 146);
    EXPECT_EQ(m_ext.ReaderCapabilities.MaxIFSD, 254u);
    EXPECT_EQ(m_ext.ReaderCapabilities.CLKFrequency.Default, 5000u);
    EXPECT_EQ(m_ext.ReaderCapabilities.DataRatesSupported.Entries, 6);
    EXPECT_EQ(m_ext.ReaderCapabilities.DataRatesSupported.List[5], 115200u);
    EXPECT_EQ(state(), SCARD_ABSENT);
}

// One power request. The terminal gives two answers, one to the power command and one to the GET
// STATUS that follows, and the expected state comes from the second even where the result is an
// error.
struct PowerCase {
    const char* name;
    ULONG minor;
    Bytes answer;  // to RESET CT or to the power-down
    Bytes status;  // to GET STATUS
    NTSTATUS result;
    ULONG state;
    bool atrBack;
};

TEST_F(T1Reader, CardPowerFollowsTheTerminalsStatusWord) {
    const Bytes atr = zv::sim::makeAtr(zv::sim::Protocol::T1);
    const Bytes present = {0x80, 0x01, 0x03, 0x90, 0x00};
    const Bytes powered = {0x80, 0x01, 0x05, 0x90, 0x00};
    // On a reset, 90 01 after the data means that an ATR came back, while 90 00 stands for a card
    // without a usable one: the request fails though the card is powered. The 40-byte answer
    // exceeds the 33 bytes an ATR may have, and a lone 90 is too short for a status word.
    const PowerCase cases[] = {
        {"cold reset", SCARD_COLD_RESET, withSw(atr, 0x90, 0x01), powered, STATUS_SUCCESS,
         SCARD_NEGOTIABLE, true},
        {"synchronous card",
         SCARD_COLD_RESET,
         {0x90, 0x00},
         powered,
         STATUS_UNRECOGNIZED_MEDIA,
         SCARD_POWERED,
         false},
        {"no card",
         SCARD_WARM_RESET,
         {0x64, 0xA1},
         {0x80, 0x01, 0x00, 0x90, 0x00},
         STATUS_NO_MEDIA,
         SCARD_ABSENT,
         false},
        {"answer too long for an ATR", SCARD_COLD_RESET, withSw(Bytes(40, 0x3B), 0x90, 0x01),
         powered, STATUS_UNRECOGNIZED_MEDIA, SCARD_POWERED, false},
        {"no status word",
         SCARD_COLD_RESET,
         {0x90},
         powered,
         STATUS_DEVICE_PROTOCOL_ERROR,
         SCARD_POWERED,
         false},
        {"power down",
         SCARD_POWER_DOWN,
         {0x90, 0x00},
         present,
         STATUS_SUCCESS,
         SCARD_SWALLOWED,
         false},
        {"power down refused",
         SCARD_POWER_DOWN,
         {0x6F, 0x00},
         powered,
         STATUS_UNSUCCESSFUL,
         SCARD_POWERED,
         false},
    };
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto terminal = scripted();
        // Splits the two answers by command: 20 13 is GET STATUS, anything else here is the reset
        // or the power-down.
        terminal->respond = [&](UCHAR, const Bytes& command) -> ScriptedTerminal::Answer {
            if (starts(command, {0x20, 0x13})) return {1, c.status};
            return {1, c.answer};
        };
        m_ext.MinorIoControlCode = c.minor;
        // The reply length outlives a case. Without clearing it, the ATR of the first case would
        // seem to be returned by the next.
        m_information = 0;
        EXPECT_EQ(T1CardPower(&m_ext), c.result);
        EXPECT_EQ(state(), c.state);
        const Bytes sent = terminal->terminalCommands().at(0);
        // Cold and warm reset share one command, 20 10 01 01, so the terminal is not told which of
        // them was asked for.
        EXPECT_EQ(sent, c.minor == SCARD_POWER_DOWN ? (Bytes{0x20, 0x14, 0x01, 0x00})
                                                    : (Bytes{0x20, 0x10, 0x01, 0x01}));
        EXPECT_EQ(reply(), c.atrBack ? atr : Bytes{});
    }
}

TEST_F(T1Reader, CardPowerOnASilentTerminalIsAnIoTimeout) {
    scripted()->silent = true;
    m_ext.MinorIoControlCode = SCARD_COLD_RESET;
    EXPECT_EQ(T1CardPower(&m_ext), STATUS_IO_TIMEOUT);
    EXPECT_EQ(m_ext.CardCapabilities.ATR.Length, 0);
}

TEST_F(T1Reader, AnAtrThatDoesNotFitTheCallersBufferIsRefused) {
    const Bytes atr = zv::sim::makeAtr(zv::sim::Protocol::T1);
    scripted()->respond = [&](UCHAR, const Bytes&) -> ScriptedTerminal::Answer {
        return {1, withSw(atr, 0x90, 0x01)};
    };
    m_ext.MinorIoControlCode = SCARD_COLD_RESET;
    m_ext.IoRequest.ReplyBufferLength = 2;
    EXPECT_EQ(T1CardPower(&m_ext), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_information, 0u);
}

struct ProtocolCase {
    const char* name;
    ULONG requested;
    Bytes answer;
    NTSTATUS result;
    ULONG selected;  // 0: none sent
};

TEST_F(T1Reader, TheProtocolIsSetOnTheTerminal) {
    // With both protocols offered T=1 wins. For T=0 the answer 6A 80 still counts as success,
    // while 6F 00 is a refusal. The value 0x10 is neither protocol and is turned down before
    // anything is sent.
    const ProtocolCase cases[] = {
        {"T=1 accepted",
         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
         {0x90, 0x00},
         STATUS_SUCCESS,
         SCARD_PROTOCOL_T1},
        {"T=0 with 6A 80", SCARD_PROTOCOL_T0, {0x6A, 0x80}, STATUS_SUCCESS, SCARD_PROTOCOL_T0},
        {"refused", SCARD_PROTOCOL_T1, {0x6F, 0x00}, STATUS_DEVICE_PROTOCOL_ERROR, 0},
        {"unknown protocol", 0x10, {0x90, 0x00}, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto terminal = scripted();
        terminal->respond = [&](UCHAR, const Bytes&) -> ScriptedTerminal::Answer {
            return {1, c.answer};
        };
        // Each case starts from an unset protocol, since a success leaves one in force and a
        // request for a protocol already in force sends nothing.
        m_ext.CardCapabilities.Protocol.Supported = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        m_ext.CardCapabilities.Protocol.Selected = 0;
        m_ext.ReaderCapabilities.CurrentState = SCARD_NEGOTIABLE;
        m_ext.MinorIoControlCode = c.requested;
        m_information = 0;
        EXPECT_EQ(T1SetProtocol(&m_ext), c.result);
        if (c.requested == 0x10) {
            EXPECT_TRUE(terminal->commands.empty());
            continue;
        }
        // The value byte is 2 for T=1 and 1 for T=0: a mask of 3 offers both, has the T=1 bit and
        // gives 2.
        const UCHAR t = c.requested & SCARD_PROTOCOL_T1 ? 2 : 1;
        EXPECT_EQ(terminal->terminalCommands().at(0),
                  (Bytes{0x80, 0x60, 0x00, 0x00, 0x03, 0x22, 0x01, t}));
        if (c.selected) {
            EXPECT_EQ(reply(), le32Bytes(c.selected));
            EXPECT_EQ(state(), SCARD_SPECIFIC);
            EXPECT_EQ(m_ext.CardCapabilities.Protocol.Selected, c.selected);
        } else {
            EXPECT_EQ(state(), SCARD_NEGOTIABLE);
        }
    }
}

TEST_F(T1Reader, AProtocolAlreadyInForceIsNotSetAgain) {
    auto terminal = scripted();
    // Selected and CurrentState together say that T=1 is in force. The request is then met from
    // these fields, so the caller still gets its four bytes though no command goes out.
    m_ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    m_ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    m_ext.MinorIoControlCode = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    EXPECT_EQ(T1SetProtocol(&m_ext), STATUS_SUCCESS);
    EXPECT_EQ(reply(), le32Bytes(SCARD_PROTOCOL_T1));
    EXPECT_TRUE(terminal->commands.empty());
}

// The source is the sender's address in the answer block, 0 for the card and 1 for the terminal.
// It decides whether the bytes are the card's reply or a status to turn into an error.
struct TransmitCase {
    const char* name;
    UCHAR source;
    Bytes answer;
    NTSTATUS result;
};

TEST_F(T1Reader, ATransmitGoesToTheCardAndTheTerminalsOwnAnswersAreErrors) {
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x02};
    const TransmitCase cases[] = {
        {"the card answers", 0, {0x01, 0x02, 0x90, 0x00}, STATUS_SUCCESS},
        {"card mute", 1, {0x64, 0xA0}, STATUS_IO_TIMEOUT},
        {"no card", 1, {0x64, 0xA1}, STATUS_NO_MEDIA},
        {"other 64", 1, {0x64, 0x02}, STATUS_DEVICE_PROTOCOL_ERROR},
        {"wrong length", 1, {0x67, 0x00}, STATUS_INVALID_PARAMETER},
        {"anything else", 1, {0x6F, 0x00}, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const TransmitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto terminal = scripted();
        terminal->respond = [&](UCHAR, const Bytes&) -> ScriptedTerminal::Answer {
            return {c.source, c.answer};
        };
        m_ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
        // An SCARD_IO_REQUEST header, the protocol and its own length of 8, goes before the
        // command: 8 + 5 = 13 bytes.
        Bytes req = le32Bytes(SCARD_PROTOCOL_T1);
        const Bytes header = le32Bytes(8);
        req.insert(req.end(), header.begin(), header.end());
        req.insert(req.end(), apdu.begin(), apdu.end());
        request(req);
        m_information = 0;
        EXPECT_EQ(T1Transmit(&m_ext), c.result);
        ASSERT_EQ(terminal->commands.size(), 1u);
        EXPECT_EQ(terminal->commands[0].dad, 0);
        EXPECT_EQ(terminal->commands[0].data, apdu);
        if (c.result == STATUS_SUCCESS) {
            // The reply begins with the same 8-byte header, so the 4 bytes from the card give 12
            // in all.
            Bytes want(req.begin(), req.begin() + 8);
            want.insert(want.end(), c.answer.begin(), c.answer.end());
            EXPECT_EQ(reply(), want);
        } else {
            EXPECT_EQ(m_information, 0u);
        }
    }
}

TEST_F(T1Reader, ATransmitInAnotherProtocolIsRefused) {
    auto terminal = scripted();
    m_ext.CardCapabilities.Protocol.Selected = 0x10;
    request(Bytes(13, 0));
    EXPECT_EQ(T1Transmit(&m_ext), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(terminal->commands.empty());
}

struct StateCase {
    const char* name;
    ULONG before;
    Bytes answer;
    ULONG after;
};

TEST_F(T1Reader, TheCardStateComesFromGetStatus) {
    // The status byte is the one just before the status word, with or without two bytes in front:
    // 05 is powered, 03 present, 00 no card. With 6F 00 the data is ignored and the card counts as
    // absent. 05 does not lower SCARD_SPECIFIC to SCARD_POWERED, or a status read would undo the
    // negotiation.
    const StateCase cases[] = {
        {"powered", SCARD_ABSENT, {0x80, 0x01, 0x05, 0x90, 0x00}, SCARD_POWERED},
        {"present", SCARD_ABSENT, {0x80, 0x01, 0x03, 0x90, 0x00}, SCARD_SWALLOWED},
        {"status byte alone", SCARD_ABSENT, {0x05, 0x90, 0x00}, SCARD_POWERED},
        {"no card", SCARD_POWERED, {0x80, 0x01, 0x00, 0x90, 0x00}, SCARD_ABSENT},
        {"refused", SCARD_POWERED, {0x80, 0x01, 0x05, 0x6F, 0x00}, SCARD_ABSENT},
        {"a negotiated card keeps its state",
         SCARD_SPECIFIC,
         {0x80, 0x01, 0x05, 0x90, 0x00},
         SCARD_SPECIFIC},
        {"a card powered off", SCARD_SPECIFIC, {0x80, 0x01, 0x03, 0x90, 0x00}, SCARD_SWALLOWED},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto terminal = scripted();
        terminal->respond = [&](UCHAR, const Bytes&) -> ScriptedTerminal::Answer {
            return {1, c.answer};
        };
        m_ext.ReaderCapabilities.CurrentState = c.before;
        m_ext.CardCapabilities.ATR.Length = 5;
        UpdateTerminalCardState(&m_ext);
        EXPECT_EQ(terminal->terminalCommands().at(0), (Bytes{0x20, 0x13, 0x00, 0x80, 0x00}));
        EXPECT_EQ(state(), c.after);
        // Relies on the ascending order of the SCARD states: absent (1) and swallowed (3) drop the
        // ATR, powered (4) and specific (6) keep it.
        EXPECT_EQ(m_ext.CardCapabilities.ATR.Length, c.after <= SCARD_SWALLOWED ? 0 : 5);
    }
}

TEST_F(T1Reader, TheReaderDirectCodeAnswersAResetOfTheTerminalItself) {
    auto terminal = scripted();
    UCHAR buffer[64] = {0x20, 0x10, 0x00, 0x00};
    ULONG_PTR info = 0;
    EXPECT_EQ(T1ReaderDirect(&m_ext, buffer, 4, sizeof buffer, &info), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + info), (Bytes{0x90, 0x00}));
    // The third byte was 00, the terminal itself, so the driver answers 90 00 on its own and sends
    // nothing. With 01 below, the card, the command goes through.
    EXPECT_TRUE(terminal->commands.empty());

    const Bytes card = {0x20, 0x11, 0x01, 0x01, 0x00};
    terminal->respond = [](UCHAR, const Bytes&) -> ScriptedTerminal::Answer {
        return {1, {0x3B, 0x00, 0x90, 0x01}};
    };
    std::copy(card.begin(), card.end(), buffer);
    EXPECT_EQ(T1ReaderDirect(&m_ext, buffer, 5, sizeof buffer, &info), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + info), (Bytes{0x3B, 0x00, 0x90, 0x01}));
    EXPECT_EQ(terminal->terminalCommands().at(0), card);
}

TEST_F(T1Reader, ASetInterfaceParameterThatTheTerminalTakesSwitchesTheLine) {
    for (const Bytes& answer : {Bytes{0x90, 0x00}, Bytes{0x6A, 0x00}}) {
        SCOPED_TRACE(answer[0]);
        auto terminal = scripted();
        terminal->respond = [&](UCHAR, const Bytes&) -> ScriptedTerminal::Answer {
            return {1, answer};
        };
        // Serial requests add up over the fixture's life, so the second answer would otherwise be
        // judged by the first one's rate change.
        m_stream.serial.clear();
        const Bytes command = {0x80, 0x60, 0x00, 0x00, 0x03, 0x11, 0x01, 0x03};
        UCHAR buffer[64] = {};
        std::copy(command.begin(), command.end(), buffer);
        ULONG_PTR info = 0;
        // Both answers give STATUS_SUCCESS, since the terminal's status word goes back to the
        // caller as data; what depends on it is the line's speed.
        EXPECT_EQ(T1ReaderDirect(&m_ext, buffer, static_cast<ULONG>(command.size()), sizeof buffer,
                                 &info),
                  STATUS_SUCCESS);
        EXPECT_EQ(terminal->terminalCommands().at(0), command);
        std::vector<Bytes> rates;
        for (const auto& s : m_stream.serial)
            if (s.code == IOCTL_SERIAL_SET_BAUD_RATE) rates.push_back(s.data);
        // Value 03 in the command goes with 38400 baud, 00 96 00 00 low byte first. The host must
        // follow once when the terminal takes the change and keep its rate when it does not, or
        // the two would run at different speeds.
        if (answer[0] == 0x90)
            EXPECT_EQ(rates, std::vector<Bytes>{le32Bytes(38400)});
        else
            EXPECT_TRUE(rates.empty());
    }
}

TEST_F(T1Reader, TheReaderDirectCodeOnASilentTerminalIsAnIoTimeout) {
    scripted()->silent = true;
    UCHAR buffer[64] = {0x20, 0x13, 0x00, 0x80, 0x00};
    ULONG_PTR info = 0;
    EXPECT_EQ(T1ReaderDirect(&m_ext, buffer, 5, sizeof buffer, &info), STATUS_IO_TIMEOUT);
    EXPECT_EQ(info, 0u);
}

TEST_F(T1Reader, AFailedStatusReadDuringAResetKeepsTheCardState) {
    scripted()->silent = true;
    m_ext.ReaderCapabilities.CurrentState = SCARD_SWALLOWED;
    // While Resetting is 1, silence says nothing about the card and the state is kept. Once it is
    // 0, the same silence makes the card absent.
    record()->Resetting = 1;
    UpdateTerminalCardState(&m_ext);
    EXPECT_EQ(state(), SCARD_SWALLOWED);
    record()->Resetting = 0;
    UpdateTerminalCardState(&m_ext);
    EXPECT_EQ(state(), SCARD_ABSENT);
}

}  // namespace
