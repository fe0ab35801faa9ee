// The COM port driver on an in-memory line: what goes over the wire, on virtual time.
#include <cstring>

#include "Command.h"
#include "ct_api.h"
#include "serial_fixture.h"

namespace serialtest {
namespace {

using zv::platform::LineOp;

// Puts a scripted peer at the far end of the line before each test but leaves the port closed; a
// test opens it through SerialOpen or the fixture's open. Results are then read from the port
// record and from the line's event log.
class ComDriverTest : public SerialTest {
  protected:
    std::shared_ptr<ScriptPeer> peer = std::make_shared<ScriptPeer>();
    void SetUp() override {
        SerialTest::SetUp();
        attach(peer);
    }
    PortDriverState& port() { return ctx->portRecord; }

    // The events of the log in the form of its text, one per line, without the times.
    std::vector<std::string> events() const {
        // A log line is padding, the time, a space and the text. With two blanks and the time 150
        // the time starts at 2, the space is at 5 and the text is taken from 6. A line without
        // that space comes back whole, as npos + 1 wraps to 0.
        std::vector<std::string> out;
        std::istringstream text(line->logText());
        std::string l;
        while (std::getline(text, l)) {
            const auto space = l.find_first_not_of(' ');
            const auto after = l.find(' ', space);
            out.push_back(l.substr(after + 1));
        }
        return out;
    }
    // Line time of the first event whose text begins with prefix.
    std::chrono::milliseconds at(const std::string& prefix) const {
        // Pairs log entry i with text i, so it relies on one line of text for each entry. The
        // first match wins when an event repeats, and -1 means that no text matched.
        const std::vector<LineEvent> log = line->log();
        const std::vector<std::string> texts = events();
        for (std::size_t i = 0; i < log.size() && i < texts.size(); ++i) {
            if (texts[i].compare(0, prefix.size(), prefix) == 0) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(log[i].at);
            }
        }
        return std::chrono::milliseconds(-1);
    }
};

TEST_F(ComDriverTest, OpenSetsTheLineTheTimeoutsAndTheTimings) {
    RegistrySetTiming(TimingPnPChar, 80);
    ASSERT_EQ(SerialOpen(&port(), "COM5"), 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"open", "timeouts 100 100 10000",
                                                  "settings 9600,E,8,1", "dtr on", "rts on"}));
    EXPECT_STREQ(port().DeviceName, "COM5");
    EXPECT_EQ(port().DsrSilent, 1u);
    EXPECT_EQ(port().DTRLowTime, 50u);
    EXPECT_EQ(port().DSRWaitTime, 2000u);
    EXPECT_EQ(port().PnPCharTime, 80u);
    EXPECT_EQ(port().Q7PnPWait, 1500u);
    EXPECT_EQ(port().VedaPnPWait, 600u);
    // The default passed below is 1, so a 2000 can only be the value that the open itself stored.
    uint32_t stored = 0;
    EXPECT_EQ(RegistryGetTiming(TimingQ7DSRRespActive, &stored, 1), 1) << "written with default";
    EXPECT_EQ(stored, 2000u);
}

TEST_F(ComDriverTest, OpenFailuresLeaveThePortFree) {
    EXPECT_EQ(SerialOpen(&port(), "COM6"), 0);
    EXPECT_EQ(SerialOpen(&port(), "\\\\.\\COM77"), 0);
    // This failure strikes once the device is open, so the driver has to close it again and clear
    // the handle. It is used up by one call, which lets the last open succeed.
    line->failNext(LineOp::SetSettings, 31);
    EXPECT_EQ(SerialOpen(&port(), "COM5"), 0);
    EXPECT_EQ(port().Handle, nullptr);
    EXPECT_FALSE(line->isOpen());
    // A device text with two backslashes in front is taken as it stands.
    EXPECT_EQ(SerialOpen(&port(), "\\\\.\\COM5"), 1);
    EXPECT_TRUE(line->isOpen());
}

TEST_F(ComDriverTest, BlockReaderResetPulsesDtrWaitsForDsrAndReadsThePnPString) {
    peer->dsrAfterDtr = 150ms;
    // All 11 bytes land in PnPRaw, while PnPId keeps only the 7 from the opening to the closing
    // bracket.
    peer->pnp = Bytes{'x', 'y', '(', 1, '$', 'Z', 'O', 'R', ')', 'z', 'w'};
    open(PROTOCOL_BLOCK);
    ASSERT_EQ(SerialReset(&port(), PROTOCOL_BLOCK), 0);
    const std::vector<std::string> e = events();
    ASSERT_GE(e.size(), 5u);
    EXPECT_EQ(e[0], "settings 1200,N,7,1");
    EXPECT_EQ(e[1], "purge a");
    EXPECT_EQ(e[2], "dtr off");
    EXPECT_EQ(at("dtr on") - at("dtr off"), 50ms);
    EXPECT_EQ(port().DsrSilent, 0u);
    EXPECT_EQ(std::string(port().PnPId, port().PnPIdLength), "(\x01$ZOR)");
    EXPECT_EQ(port().PnPRawLength, 11);
    EXPECT_EQ(std::memcmp(port().PnPRaw, peer->pnp.data(), 11), 0);
    EXPECT_EQ(line->settings().baud, 9600u) << "the link's settings come back";
    EXPECT_EQ(line->settings().parity, zv::platform::Parity::Even);
}

TEST_F(ComDriverTest, ReaderWithoutDsrStillGetsItsPnPReadAfter22Polls) {
    // No DSR delay is scripted, so the reset runs through all its polls: 22 of 100 ms put the read
    // 2200 ms after DTR. The string is read nonetheless.
    peer->pnp = Bytes{'(', 'a', ')'};
    open(PROTOCOL_BLOCK);
    ASSERT_EQ(SerialReset(&port(), PROTOCOL_BLOCK), 0);
    EXPECT_EQ(port().DsrSilent, 1u);
    EXPECT_EQ(at("timeouts 150 150 150") - at("dtr on"), 2200ms);
    EXPECT_EQ(std::string(port().PnPId, port().PnPIdLength), "(a)");
}

TEST_F(ComDriverTest, PnPStringMarkers) {
    struct Case {
        const char* name;
        Bytes sent;
        std::string id;
        int raw;
    };
    Bytes longString(300, 'q');
    // The string runs from the last begin marker, an opening bracket or 0x08, to the last end
    // marker, a closing bracket or 0x09. In (a)(b) these are at 3 and 5, which gives the 3 bytes
    // (b). Without a begin marker it starts at the first byte; without an end marker behind the
    // start its length is 1, even when nothing was received.
    const Case cases[] = {
        {"nothing", {}, std::string(1, '\0'), 0},
        {"no markers", {'a', 'b', 'c'}, "a", 3},
        {"seven-bit markers",
         {'k', 0x08, 'a', 0x09, 'k'},
         "\x08"
         "a\x09",
         5},
        {"last markers count", {'(', 'a', ')', '(', 'b', ')'}, "(b)", 6},
        {"end before begin", {')', 'x', '('}, "(", 3},
        {"longer than the field", longString, "q", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->pnp = c.sent;
        SerialClose(&port());
        open(PROTOCOL_NATIVE);
        // What the new open's DTR brought has arrived and goes with the reset's purge.
        clock.advance(500ms);
        ASSERT_EQ(SerialReset(&port(), PROTOCOL_NATIVE), 0);
        EXPECT_EQ(std::string(port().PnPId, port().PnPIdLength), c.id);
        EXPECT_EQ(port().PnPRawLength, c.raw);
    }
}

TEST_F(ComDriverTest, NativeReaderResetPulsesRtsAndDtr) {
    open(PROTOCOL_NATIVE);
    ASSERT_EQ(SerialReset(&port(), PROTOCOL_NATIVE), 0);
    const std::vector<std::string> e = events();
    ASSERT_GE(e.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(e.begin(), e.begin() + 6),
              (std::vector<std::string>{"settings 1200,N,7,1", "purge a", "rts off", "dtr off",
                                        "rts on", "dtr on"}));
    // RTS drops first, DTR follows 100 ms later and both rise 200 ms after that. The read starts
    // another 200 ms on although no DSR is scripted, where the block reset would poll for 2200 ms.
    EXPECT_EQ(at("dtr off") - at("rts off"), 100ms);
    EXPECT_EQ(at("rts on") - at("dtr off"), 200ms);
    EXPECT_EQ(at("timeouts 150 150 150") - at("dtr on"), 200ms);
    EXPECT_EQ(SerialReset(&port(), 3), IS_PROTOCOL);
}

TEST_F(ComDriverTest, FailedSystemCallsAreReported) {
    open(PROTOCOL_BLOCK);
    // Each step arms its own failure, because one call uses it up; the second reset therefore gets
    // past GetSettings and fails at DTR.
    line->failNext(LineOp::GetSettings, 31);
    EXPECT_LT(SerialReset(&port(), PROTOCOL_BLOCK), 0);
    line->failNext(LineOp::SetDtr, 31);
    EXPECT_LT(SerialReset(&port(), PROTOCOL_BLOCK), 0);
    line->failNext(LineOp::SetSettings, 31);
    // After the port come the character waiting time, rate index, data bits, parity, stop bits and
    // CRC flag. The flag is 1 here but UseCRC stays 0: a refused setting must not switch the frame
    // check, while CWT is already stored.
    EXPECT_EQ(SerialSetParameter(&port(), 300, 1, 8, 1, 1, 1), IS_INTERNAL);
    EXPECT_EQ(port().CWT, 300u) << "the character waiting time is taken all the same";
    EXPECT_EQ(port().UseCRC, 0u);
    line->failNext(LineOp::Write, 31);
    const uint8_t b[] = {1, 2, 3};
    EXPECT_EQ(SerialWrite(&port(), 3, b, 1000), IS_INTERNAL);
}

TEST_F(ComDriverTest, SetParameterTakesTheRateFromTheIndexTable) {
    open(PROTOCOL_BLOCK);
    const uint32_t rates[] = {9600, 19200, 28800, 38400, 57600, 115200, 64000, 12800};
    // The rates are not in ascending order: index 6 is 64000 and index 7 is 12800. Parity 2 means
    // odd and, in the last call, 0 means none.
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(SerialSetParameter(&port(), 200, i, 8, 2, 2, 1), 0);
        EXPECT_EQ(line->settings().baud, rates[i]);
        EXPECT_EQ(line->settings().parity, zv::platform::Parity::Odd);
        EXPECT_EQ(line->settings().stopBits, 2);
    }
    EXPECT_EQ(port().UseCRC, 1u);
    // Outside the table nothing changes.
    EXPECT_EQ(SerialSetParameter(&port(), 200, 8, 8, 0, 1, 0), IS_INVALID);
    EXPECT_EQ(line->settings().baud, 12800u);
    // Stop bits other than 1 or 2 keep the line's.
    ASSERT_EQ(SerialSetParameter(&port(), 200, 0, 8, 0, 5, 0), 0);
    EXPECT_EQ(line->settings().stopBits, 2);
    EXPECT_EQ(line->settings().parity, zv::platform::Parity::None);
}

TEST_F(ComDriverTest, WritePurgesSendsAndSetsTheAnswerTimeouts) {
    open(PROTOCOL_BLOCK);
    const uint8_t b[] = {0x12, 0x00, 0x00, 0x12};
    // The purge comes before the write so that old bytes are not taken for the answer. The 3000
    // passed here returns as the last figure of the timeouts, which are set once the command is
    // out.
    ASSERT_EQ(SerialWrite(&port(), 4, b, 3000), 0);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"purge 8", "write 12 00 00 12", "timeouts 200 100 3000"}));
}

TEST_F(ComDriverTest, ReadOneFrame) {
    struct Case {
        const char* name;
        int protocol;
        uint32_t crc;
        uint32_t size;
        Bytes answer;
        int result;
        std::size_t left;  // bytes still on the line afterwards
    };
    // L of 256: 255 data bytes and the status byte.
    Bytes big{0x80, 0x00};
    // With the status byte L is 256, which the one length byte carries as 00. The expected result
    // is L + 1, here 257, just as an L of 1 gives 2.
    big.resize(2 + 255, 0x11);
    big.push_back(0x40);
    {
        // The LRC is the XOR of all bytes before it. An odd count of 0x11 leaves 0x11, so 80 ^ 00
        // ^ 11 ^ 40 gives D1.
        uint8_t x = 0;
        for (uint8_t v : big) x ^= v;
        big.push_back(x);
    }
    // For a block the result counts information and check bytes but not the 3 header bytes: 2 + 1
    // with an LRC, 3 + 2 in the CRC frame below. The oversized frame consists of its header alone,
    // so the overflow has to be detected before any body is read.
    const Case cases[] = {
        {"block with LRC", 1, 0, 261, hex("00 40 02 90 00 D2"), 3, 0},
        {"block with a wrong LRC", 1, 0, 261, hex("00 40 02 90 00 D3"), IS_CHECKSUM, 0},
        {"buffer too small for a CRC frame", 1, 1, 4, hex("00 00 00 FF FF"), IS_OVERFLOW, 5},
        {"native status only", 2, 0, 300, hex("00 01 40 41"), 2, 0},
        {"native with status bits in the head", 2, 0, 300, hex("01 01 40 40"), IS_PROTOCOL, 2},
        {"native answer of 256", 2, 0, 300, big, 257, 0},
        {"header cut short", 1, 0, 261, hex("00 40"), IS_TIMEOUT, 0},
        {"body cut short", 1, 0, 261, hex("00 40 05 01 02"), IS_TIMEOUT, 0},
        {"frame larger than the buffer", 2, 0, 100, hex("00 FF"), IS_OVERFLOW, 0},
        {"another protocol", 3, 0, 300, hex("00 01 40 41"), IS_INTERNAL, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialClose(&port());
        open(PROTOCOL_BLOCK);
        port().UseCRC = c.crc;
        peer->answers = {{c.answer, 0us}};
        const uint8_t ask[] = {0};
        // The peer answers a write, so a command has to go out before there is anything to read.
        // The 500 ms limit the wait in the cases that are cut short.
        SerialWrite(&port(), 1, ask, 500);
        Bytes buffer(c.size);
        EXPECT_EQ(SerialRead(&port(), c.protocol, buffer.data(), c.size), c.result);
        EXPECT_EQ(line->pendingBytes(), c.left);
    }
    // A CRC frame: the check runs over header, body and the two CRC bytes.
    Bytes frame = hex("00 40 03 61 62 63");
    const uint16_t crc = FrameCrc16(frame.data(), frame.size());
    // The low byte goes first; only in this order does the CRC over the whole frame end in the
    // fixed residue checked below, whatever the data.
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    SerialClose(&port());
    open(PROTOCOL_BLOCK);
    port().UseCRC = 1;
    peer->answers = {{frame, 0us}};
    const uint8_t ask[] = {0};
    SerialWrite(&port(), 1, ask, 500);
    Bytes buffer(261);
    EXPECT_EQ(SerialRead(&port(), PROTOCOL_BLOCK, buffer.data(), 261), 5);
    EXPECT_EQ(port().EpilogueValue, CRC16_GOOD_RESIDUE);
}

TEST_F(ComDriverTest, WaitForDsr) {
    // The record's owner points back to this entry, whose waitForFreezeActive flag decides whether
    // the wait may go on.
    CTContext& entry = CTContextTable[kCtContextCount - 1];
    entry.portRecord = PortDriverState{.owner = &entry};
    ASSERT_EQ(SerialOpen(&entry.portRecord, "COM5"), 1);
    entry.waitForFreezeActive = 1;
    EXPECT_EQ(SerialWaitDSR(&entry.portRecord, 3), -2);
    // The argument counts seconds, so 3 gives 3000 ms of virtual time, and the open has used none.
    EXPECT_EQ(clock.elapsed(), 3000ms);
    line->setDsr(true, 1500ms);
    EXPECT_EQ(SerialWaitDSR(&entry.portRecord, 5), 0);
    EXPECT_EQ(SerialWaitDSR(&entry.portRecord, 5), -1) << "on already";
    line->setDsr(false);
    entry.waitForFreezeActive = 0;  // ended by CT_close or another command
    EXPECT_EQ(SerialWaitDSR(&entry.portRecord, 0), IS_INTERNAL);
    SerialClose(&entry.portRecord);
}

TEST_F(ComDriverTest, CapabilitiesAndClose) {
    struct Case {
        int kind;
        int value;
        int answer;
    };
    // The port is still closed, so the answers do not depend on a reader. Within kind 2 the values
    // 0, 1, 3, 4 and 5 are answered with 1, the others listed with 0.
    const Case cases[] = {{0, 0, 1}, {2, 0, 1}, {2, 1, 1}, {2, 2, 0}, {2, 3, 1}, {2, 4, 1},
                          {2, 5, 1}, {2, 6, 0}, {2, 7, 0}, {2, 8, 0}, {1, 0, 0}, {3, 5, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(SerialGetCapability(&port(), c.kind, c.value), c.answer) << c.kind << c.value;
    }
    // A string of two bytes makes the PnP lengths non-zero, so the zeros found later are the work
    // of the close.
    peer->pnp = Bytes{'(', ')'};
    open(PROTOCOL_NATIVE);
    SerialReset(&port(), PROTOCOL_NATIVE);
    line->clearLog();
    EXPECT_NE(SerialClose(&port()), 0);
    EXPECT_EQ(port().Handle, nullptr);
    EXPECT_EQ(port().PnPIdLength, 0);
    EXPECT_EQ(port().PnPRawLength, 0);
    EXPECT_EQ(events().front(), "dtr off");
    EXPECT_FALSE(line->isOpen());
}

}  // namespace
}  // namespace serialtest
