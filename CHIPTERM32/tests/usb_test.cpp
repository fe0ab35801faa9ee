// The USB converter port driver and its converter access layer against the simulated converter:
// how a device is classified from its versions, how line requests are mapped, how an answer
// frame is collected and handed out, and where the time-outs end it.
#include <gtest/gtest.h>

#include <cstring>

#include "CTContext.h"
#include "PortEnumeration.h"
#include "usb_fixture.h"

namespace {

using namespace usbtest;

// The four software bytes are major, minor, build and a byte of feature bits. In the rows, bit
// 0x10 goes with purging by request 8 and bit 0x20 with a queue that needs no manual reset, as
// long as driver commands exist.
struct ClassifyCase {
    const char* name;
    std::array<uint8_t, 4> software;
    uint8_t wiring;  // hardware byte 2
    bool driverCommands;
    uint8_t inverted, rtsAsDtr, dtrAsRts, noLineControl, purge8, queueMode, manualReset;
    // How often one USBCreateFile call opens the converter. A 3 means two reopen attempts before
    // the device was accepted.
    int opens;
};

// Each row is one device identity and the flags the access layer must derive from it. Wiring bit
// 0x04 puts RTS on the DTR line, 0x02 puts DTR on the RTS line, and with neither there is no line
// control. Such a device is consistent when it has wiring bit 0x01 or software bit 0x10; with
// neither of them it is reopened.
TEST_F(UsbTest, ClassifiesTheDeviceByItsVersions) {
    const ClassifyCase cases[] = {
        {"1.1 build 3 inverts its lines", {1, 1, 3, 0x06}, 0x02, true, 1, 0, 1, 0, 0, 1, 1, 1},
        {"1.1 build 4 does not", {1, 1, 4, 0x06}, 0x02, true, 0, 0, 1, 0, 0, 1, 1, 1},
        {"RTS on the DTR line", {1, 7, 5, 0x34}, 0x04, true, 0, 1, 0, 0, 1, 1, 0, 1},
        {"both bits: RTS on DTR wins", {1, 7, 5, 0x00}, 0x06, true, 0, 1, 0, 0, 0, 1, 1, 1},
        {"no line control, handshake bit", {1, 7, 5, 0x00}, 0x01, true, 0, 0, 0, 1, 0, 1, 1, 1},
        {"no line control, purge by 8", {1, 7, 5, 0x10}, 0x00, true, 0, 0, 0, 1, 1, 1, 1, 1},
        {"inconsistent: opened three times", {1, 7, 5, 0x00}, 0x00, true, 0, 0, 0, 1, 0, 1, 1, 3},
        {"no driver commands: no queue", {1, 7, 5, 0x20}, 0x04, false, 0, 1, 0, 0, 0, 0, 0, 1},
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        zv::sim::ConverterOptions o;
        o.software = c.software;
        o.hardware = {2, 0, c.wiring, 0};
        o.driverCommands = c.driverCommands;
        plug(o);
        // Opened through the access layer rather than UsbOpen, so that the flags and the open
        // count come from classification alone, without the line setup the port driver adds.
        ConverterHandle h = USBCreateFile(kDevice, 0, 0, nullptr, 0, 0, nullptr);
        ConverterDevice* d = USBDeviceOf(h);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->InvertedLines, c.inverted);
        EXPECT_EQ(d->RtsAsDtr, c.rtsAsDtr);
        EXPECT_EQ(d->DtrAsRts, c.dtrAsRts);
        EXPECT_EQ(d->NoLineControl, c.noLineControl);
        EXPECT_EQ(d->PurgeByRequest8, c.purge8);
        EXPECT_EQ(d->QueueMode, c.queueMode);
        EXPECT_EQ(d->ManualQueueReset, c.manualReset);
        EXPECT_EQ(converter->openCount(), c.opens);
        // Permanent reading is asked for where the converter reads permanently.
        EXPECT_EQ(converter->permanentReading(), c.driverCommands && (c.software[3] & 0x20));
        // The handle must be closed before the next row, because a converter accepts one user at a
        // time.
        USBCloseHandle(h);
    }
}

TEST_F(UsbTest, AnInconsistentDeviceIsReopenedWithTwoWarningsAndThenTakenAsItIs) {
    // Tracing is switched on before the open, since the warnings are written while the device is
    // being classified.
    trace(3);
    zv::sim::ConverterOptions o;
    o.software = {1, 7, 5, 0};
    o.hardware = {2, 0, 0, 0};
    open(PROTOCOL_BLOCK, o);
    const std::string t = traceText();
    size_t warnings = 0;
    // Stepping one past the last hit keeps find from returning the same warning again. The text is
    // matched letter for letter, in the spelling the driver writes.
    for (size_t at = 0;
         (at = t.find("inconsistant handshake queue behaviour!\n", at)) != std::string::npos;
         ++at) {
        ++warnings;
    }
    // Three opens give two warnings: the third attempt ends with the "remains 3 times" message and
    // the device is kept.
    EXPECT_EQ(warnings, 2u);
    EXPECT_NE(t.find("trying reopen for max security"), std::string::npos);
    EXPECT_NE(t.find("remains 3 times!!!!!"), std::string::npos);
    // Used without line control from then on.
    const auto before = converter->requests().size();
    EXPECT_EQ(USBEscapeCommFunction(device(), SETDTR), 1);
    // Preset to a value other than zero, so that the zero below proves the call wrote the status
    // although it reports 0 as its result.
    uint32_t status = 0xFF;
    EXPECT_EQ(USBGetCommModemStatus(device(), &status), 0);
    EXPECT_EQ(status, 0u);
    // The request count is unchanged: SETDTR reports success without sending anything, and the
    // status query answers from the flag without asking the converter.
    EXPECT_EQ(converter->requests().size(), before);
}

struct LineCase {
    const char* name;
    std::array<uint8_t, 4> software;
    uint8_t wiring;
    int function;
    int result;
    int value;  // of request 2; -1: nothing sent
};

// The value sent is one action bit: 0x01 switches RTS on, 0x02 switches it off, 0x04 switches DTR
// on and 0x10 switches it off. The wiring first picks the line, then inversion swaps on and off.
// SETDTR on the inverted device is moved to RTS, where "on" is 0x01, and is sent as 0x02.
TEST_F(UsbTest, MapsLineRequestsByTheWiringAndTheInvertedLines) {
    const std::array<uint8_t, 4> plain = {1, 7, 5, 0x30};
    // Version 1.1 build 3 is the identity that the classification table above marks as having
    // inverted lines.
    const std::array<uint8_t, 4> inverted = {1, 1, 3, 0x06};
    const LineCase cases[] = {
        {"inverted SETRTS", inverted, 0x02, SETRTS, 1, 0x02},
        {"inverted CLRRTS", inverted, 0x02, CLRRTS, 1, 0x01},
        {"inverted SETDTR goes to RTS", inverted, 0x02, SETDTR, 1, 0x02},
        {"RTS on the DTR line: SETRTS", plain, 0x04, SETRTS, 1, 0x04},
        {"RTS on the DTR line: CLRRTS", plain, 0x04, CLRRTS, 1, 0x10},
        {"RTS on the DTR line: CLRDTR", plain, 0x04, CLRDTR, 1, 0x10},
        {"DTR on the RTS line: SETDTR", plain, 0x02, SETDTR, 1, 0x01},
        {"DTR on the RTS line: CLRDTR", plain, 0x02, CLRDTR, 1, 0x02},
        {"an unknown function", plain, 0x04, 7, 0, -1},
        {"no line control", {1, 7, 5, 0x10}, 0x00, SETDTR, 1, -1},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        zv::sim::ConverterOptions o;
        o.software = c.software;
        o.hardware = {2, 0, c.wiring, 0};
        plug(o);
        ConverterHandle h = USBCreateFile(kDevice, 0, 0, nullptr, 0, 0, nullptr);
        ASSERT_NE(USBDeviceOf(h), nullptr);
        // Counted after the open, because opening may send requests of its own that do not belong
        // to the line function under test.
        const auto before = converter->requests().size();
        EXPECT_EQ(USBEscapeCommFunction(USBDeviceOf(h), c.function), c.result);
        // An unknown function and a device without line control both send nothing, but the first
        // returns 0 and the second 1. The result and the request list are therefore checked
        // separately.
        const auto sent = requests(cv::kRequestModemControl, before);
        if (c.value < 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].value, c.value);
        }
        USBCloseHandle(h);
    }
}

// The first two software numbers, the build and the fourth byte in hex form the first part, and
// the last two hardware bytes are two-digit hex. A fourth byte of 0x06 or 0x09 adds a variant
// name, while 0x30 adds none. Spaces and punctuation differ between the variants and are compared
// exactly.
TEST_F(UsbTest, TheVersionTextNamesTheSoftwareItsVariantsAndTheHardware) {
    struct Case {
        std::array<uint8_t, 4> software;
        std::array<uint8_t, 4> hardware;
        const char* text;
    };
    const Case cases[] = {
        {{1, 1, 3, 0x06},
         {2, 1, 0x02, 0x10},
         "USB: SW 1.1 Build 3 (06);  Q7 Veda specific; HW 2.1-02-10"},
        {{1, 7, 5, 0x09},
         {3, 0, 0x04, 0x00},
         "USB: SW 1.7 Build 5 (09), ; DYAD specific; HW 3.0-04-00"},
        {{2, 0, 1, 0x30}, {3, 0, 0x04, 0x00}, "USB: SW 2.0 Build 1 (30); HW 3.0-04-00"},
    };
    for (const Case& c : cases) {
        zv::sim::ConverterOptions o;
        o.software = c.software;
        o.hardware = c.hardware;
        plug(o);
        ASSERT_EQ(UsbOpen(&port, kDevice), 1);
        EXPECT_STREQ(port.PnPId, c.text);
        // The length includes the terminating zero: the third text has 38 characters, so 39 is
        // stored. The raw copy carries the same bytes and the same length.
        EXPECT_EQ(port.PnPIdLength, std::strlen(c.text) + 1);
        EXPECT_EQ(port.PnPRawLength, static_cast<int16_t>(std::strlen(c.text) + 1));
        EXPECT_EQ(std::memcmp(port.PnPRaw, c.text, std::strlen(c.text) + 1), 0);
        UsbClose(&port);
        // Closing wipes the text, so a closed port does not go on showing the identity of the
        // device it had before.
        EXPECT_EQ(port.PnPIdLength, 0);
        EXPECT_EQ(port.PnPId[0], 0);
    }
}

TEST_F(UsbTest, OpenSetsTheLineToNinetySixHundredEvenParityAndTheFixedTimeOuts) {
    plug();
    ASSERT_EQ(UsbOpen(&port, kDevice), 1);
    const auto line = requests(cv::kRequestSetLine);
    ASSERT_EQ(line.size(), 1u);
    // The high byte is the rate code, 0x02 for 9600 baud, and the low byte combines parity and
    // stop bits. The shift binds tighter than the bitwise or, so no brackets are needed.
    EXPECT_EQ(line[0].value, 0x02 << 8 | cv::kParityEven | cv::kStopOne);
    // Milliseconds in the order of the Windows time-out record: read interval, read multiplier,
    // read constant, then the two write values. memcmp relies on five adjacent 32-bit fields.
    const uint32_t expected[5] = {100, 100, 10000, 100, 10000};
    EXPECT_EQ(std::memcmp(port.Timeouts, expected, sizeof expected), 0);
    // DSR counts as silent until a block reset has seen it answer.
    EXPECT_EQ(port.DsrSilent, 1u);
    EXPECT_STREQ(port.DeviceName, kDevice);
    EXPECT_EQ(port.Q7PnPWait, 1500u);
    EXPECT_EQ(port.VedaPnPWait, 600u);
    // A second open of the same converter fails: it belongs to one user at a time.
    PortDriverState other{};
    EXPECT_EQ(UsbOpen(&other, kDevice), 0);
    // A failed open leaves no handle behind, so later calls on this record are answered as for a
    // closed port.
    EXPECT_EQ(other.Handle, nullptr);
}

TEST_F(UsbTest, OpenOfAnAbsentConverterFailsWithoutATraceLine) {
    trace(15);
    EXPECT_EQ(UsbOpen(&port, kDevice), 0);
    EXPECT_EQ(UsbOpen(&port, "\\\\.\\USBVEDA31"), 0);
    EXPECT_EQ(port.Handle, nullptr);
    // Even at trace level 15 a missing converter is reported by the result alone.
    EXPECT_EQ(traceText(), "");
    // Without a device every entry answers as for a closed port.
    uint8_t buffer[16];
    EXPECT_EQ(UsbClose(&port), 0);
    EXPECT_EQ(UsbReset(&port, PROTOCOL_BLOCK), 0);
    // Write and read answer -1 on a closed port, whereas close, reset and the capability query
    // answer 0, so 0 from those three does not tell a closed port from an open one.
    EXPECT_EQ(UsbWrite(&port, 1, buffer, 100), -1);
    EXPECT_EQ(UsbRead(&port, PROTOCOL_BLOCK, buffer, sizeof buffer), -1);
    EXPECT_EQ(UsbGetCapability(&port, 0, 0), 0);
}

// Once the DTR pulse is over, DSR is polled every 100 ms. If it comes 250 ms after the pulse, the
// third poll sees it; without it the driver gives up after 22. One further status read has no wait
// attached, hence the "1 +" in the table.
TEST_F(UsbTest, ABlockResetPulsesDtrAndTakesDsrAsTheReadersAnswer) {
    struct Case {
        const char* name;
        std::optional<zv::sim::microseconds> dsr;
        uint32_t silent;
        size_t statusReads;
    };
    const Case cases[] = {
        {"DSR after 250 ms", zv::sim::microseconds(250000), 0, 1 + 3},
        {"no DSR: 22 polls", std::nullopt, 1, 1 + 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader->dsrAfterPulse = c.dsr;
        open(PROTOCOL_BLOCK);
        const auto from = converter->requests().size();
        const auto start = clock.elapsed();
        // A silent reader is not a failure of the reset: the result is 0 in both rows and only
        // DsrSilent records the difference.
        EXPECT_EQ(UsbReset(&port, PROTOCOL_BLOCK), 0);
        EXPECT_EQ(port.DsrSilent, c.silent);
        EXPECT_EQ(requests(cv::kRequestModemStatus, from).size(), c.statusReads);
        EXPECT_EQ(reader->pulses, 1);
        // 50 ms low, the polls, then the block reader's plug-and-play wait.
        EXPECT_EQ(clock.elapsed() - start, 50ms + (c.statusReads - 1) * 100ms + 1500ms);
        UsbClose(&port);
        // The reader outlives the rows, so its pulse count is put back for the next one.
        reader->pulses = 0;
    }
}

TEST_F(UsbTest, ANativeResetPulsesRtsAndDiscardsThePlugAndPlayAnswer) {
    open(PROTOCOL_NATIVE);
    reader->answers.push_back(hex("28 01 24 5A 4F 52 29"));
    const uint8_t poke[] = {0};
    uint32_t written = 0;
    // The simulated reader sends its queued answer in reply to a write, so one dummy byte is
    // enough to leave unread data for the reset to discard.
    USBWriteFile(device(), poke, 1, &written, nullptr);  // the reader's answer is on its way
    const auto from = converter->requests().size();
    EXPECT_EQ(UsbReset(&port, PROTOCOL_NATIVE), 0);
    const auto lines = requests(cv::kRequestModemControl, from);
    // Purge, RTS off and on (on the DTR line of this converter), purge.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].value, cv::kLineDtrOff);
    EXPECT_EQ(lines[2].value, cv::kLineDtrOn);
    EXPECT_EQ(lines[3].value >> 8, cv::kPurgeRxAbort | cv::kPurgeRxClear);
    EXPECT_EQ(converter->pending(), 0u);
    // A protocol number other than block or native is refused with -2.
    EXPECT_EQ(UsbReset(&port, 3), -2);
}

// The index picks the baud rate and the converter gets a one-byte code for it. It has no code for
// 28800, so 0 is sent, yet the call still succeeds and the trace names the rate asked for.
TEST_F(UsbTest, SetParameterSendsTheRatesTheConverterKnowsAndByteZeroForTheOthers) {
    trace(2);
    open(PROTOCOL_BLOCK);
    struct Case {
        uint32_t index;
        uint8_t code;
        const char* trace;
    };
    const Case cases[] = {
        {0, 0x02, "SetParameter \\\\.\\USBVEDA0:9600,E,8,1 (CWT=200)"},
        {2, 0x00, "SetParameter \\\\.\\USBVEDA0:28800,E,8,1 (CWT=200)"},
        {4, 0x20, "SetParameter \\\\.\\USBVEDA0:57600,E,8,1 (CWT=200)"},
        {5, 0x40, "SetParameter \\\\.\\USBVEDA0:115200,E,8,1 (CWT=200)"},
    };
    for (const Case& c : cases) {
        const auto from = converter->requests().size();
        EXPECT_EQ(UsbSetParameter(&port, 200, c.index, 8, 1, 1, 1), 0);
        const auto line = requests(cv::kRequestSetLine, from);
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].value >> 8, c.code);
        EXPECT_NE(traceText().find(c.trace), std::string::npos) << c.trace;
    }
    // The call also sets how frames are checked: with UseCRC at 1 a block frame ends in two check
    // bytes instead of one.
    EXPECT_EQ(port.UseCRC, 1u);
}

// For kind 2 the index is the rate index of UsbSetParameter. Windows 2000 up to service pack 2
// offers indices 0, 1, 3 and 4; from service pack 3 on only index 0 remains. An unreadable version
// is treated like the older system. Index 2 and index 5 are refused in every row, although
// UsbSetParameter has a code for index 5.
TEST_F(UsbTest, CapabilitiesFollowTheLineControlAndTheSystemVersion) {
    struct System {
        const char* name;
        uint32_t major, minor, servicePack;
        bool readable;
    };
    // Static, so that the lambda below can read it without a capture.
    static System current;
    struct Case {
        System system;
        int kind0;       // with line control
        int indexes[6];  // kind 2, indices 0 to 5
    };
    const Case cases[] = {
        {{"2000 SP2", 5, 0, 2, true}, 1, {1, 1, 0, 1, 1, 0}},
        {{"2000 SP3", 5, 0, 3, true}, 1, {1, 0, 0, 0, 0, 0}},
        {{"XP", 5, 1, 2, true}, 1, {1, 0, 0, 0, 0, 0}},
        {{"today's", 10, 0, 0, true}, 1, {1, 0, 0, 0, 0, 0}},
        {{"unknown", 0, 0, 0, false}, 1, {1, 1, 0, 1, 1, 0}},
    };
    open(PROTOCOL_BLOCK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system.name);
        current = c.system;
        SetWindowsVersionSource([](WindowsVersionInfo* v) {
            *v = WindowsVersionInfo{};
            v->platformId = kPlatformNT;
            v->major = current.major;
            v->minor = current.minor;
            v->servicePackMajor = static_cast<uint16_t>(current.servicePack);
            v->productType = 1;
            return current.readable;
        });
        EXPECT_EQ(UsbGetCapability(&port, 0, 0), c.kind0);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(UsbGetCapability(&port, 2, i), c.indexes[i]) << i;
        EXPECT_EQ(UsbGetCapability(&port, 1, 0), 0);
    }
    // The source is not tied to the port, so it is taken away here; otherwise the last row's
    // version would answer in later tests.
    SetWindowsVersionSource(nullptr);
}

TEST_F(UsbTest, WithoutLineControlOnlyNinetySixHundredIsOffered) {
    zv::sim::ConverterOptions o;
    o.software = {1, 7, 5, 0x10};
    o.hardware = {2, 0, 0x00, 0};
    open(PROTOCOL_BLOCK, o);
    // Windows 2000 SP2 offers the most rates in the table above, so the zeros below come from the
    // missing line control and not from the system version.
    SetWindowsVersionSource([](WindowsVersionInfo* v) {
        *v = WindowsVersionInfo{};
        v->platformId = kPlatformNT;
        v->major = 5;
        v->servicePackMajor = 2;
        return true;
    });
    EXPECT_EQ(UsbGetCapability(&port, 0, 0), 0);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(UsbGetCapability(&port, 2, i), 0) << i;
    SetWindowsVersionSource(nullptr);
}

// ---- Collecting answer frames ----------------------------------------------------------------

TEST_F(UsbTest, ABlockFrameIsCollectedOnceAndHandedOutAsHeaderAndBody) {
    trace(3);
    open(PROTOCOL_BLOCK);
    // Three header bytes, the last of them the body length 0x10 = 16, then 16 body bytes and one
    // LRC byte: 20 in total.
    Bytes frame = {0x12, 0x00, 0x10};
    for (int i = 0; i < 16; ++i) frame.push_back(static_cast<uint8_t>(i));
    frame = withLrc(frame);
    ASSERT_EQ(frame.size(), 20u);
    frame.insert(frame.end(), {0xAA, 0xBB, 0xCC});  // behind the frame
    reader->answers.push_back(frame);
    const uint8_t command[] = {0x21, 0x00, 0x00, 0x21};
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
    uint8_t buffer[64];
    // The result counts what follows the three-byte header, here 16 body bytes plus the LRC, while
    // the buffer receives the header as well.
    EXPECT_EQ(UsbRead(&port, PROTOCOL_BLOCK, buffer, sizeof buffer), 17);
    EXPECT_EQ(toHex(buffer, 20), toHex(frame.data(), 20));
    const std::string t = traceText();
    EXPECT_NE(t.find("expecting 20 bytes"), std::string::npos);
    EXPECT_NE(t.find("enough data"), std::string::npos);
    // The whole frame came in three reads of at most 8 bytes; the tail stays queued until the
    // next write empties the queue.
    EXPECT_EQ(device()->Received, 23u);
    EXPECT_EQ(device()->ReadPos, 20u);
    reader->answers.push_back(withLrc({0x12, 0x40, 0x00}));
    // If the write did not drop the three tail bytes, the next frame would seem to start with AA.
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
    // An empty body leaves just the LRC, hence 1. Its value is 12 xor 40 xor 00 = 52.
    EXPECT_EQ(UsbRead(&port, PROTOCOL_BLOCK, buffer, sizeof buffer), 1);
    EXPECT_EQ(toHex(buffer, 4), "12 40 00 52");
}

TEST_F(UsbTest, ACrcFrameIsCollectedToItsLastByte) {
    open(PROTOCOL_BLOCK);
    // Switches the port to CRC before the exchange; with LRC the driver would expect 16 bytes here
    // instead of 17.
    UsbSetParameter(&port, 200, 0, 8, 1, 1, 1);
    // 3 + 12 + 2 = 17 bytes: two reads of 8 would end one byte short if the length did not
    // count the second check byte.
    Bytes frame = {0x12, 0x00, 0x0C};
    for (int i = 0; i < 12; ++i) frame.push_back(static_cast<uint8_t>(0x30 + i));
    CheckValue check{1, 0};
    CheckValueStart(&check);
    for (uint8_t b : frame) CheckValueAdd(&check, b);
    // The complement of the running value goes on the line, low byte first.
    const uint16_t crc = static_cast<uint16_t>(~check.value);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    reader->answers.push_back(frame);
    const uint8_t command[] = {0x21, 0x00, 0x00};
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
    uint8_t buffer[64];
    EXPECT_EQ(UsbRead(&port, PROTOCOL_BLOCK, buffer, sizeof buffer), 14);
}

TEST_F(UsbTest, ALongNativeAnswerIsAwaitedAsAWhole) {
    trace(3);
    open(PROTOCOL_NATIVE);
    // A first byte of 0x80 adds 256 to the length byte: 256 + 2 = 258 body bytes. With the two
    // header bytes and the LRC the frame has 261 bytes, and the read returns 258 + 1 = 259.
    Bytes frame = {0x80, 0x02};
    for (int i = 0; i < 258; ++i) frame.push_back(static_cast<uint8_t>(i));
    frame = withLrc(frame);
    ASSERT_EQ(frame.size(), 261u);
    reader->answers.push_back(frame);
    const uint8_t command[] = {0x0B, 0x00, 0x0B};
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
    uint8_t buffer[300];
    EXPECT_EQ(UsbRead(&port, PROTOCOL_NATIVE, buffer, sizeof buffer), 259);
    EXPECT_EQ(buffer[260], frame[260]);
    const std::string t = traceText();
    EXPECT_NE(t.find("(> 256 byte) packet expected"), std::string::npos);
    EXPECT_NE(t.find("expecting 261 bytes"), std::string::npos);
}

// The collection step cannot tell the frame length from a first byte of 0x01, so it waits until
// its limit. The read then takes the length 2 from the second byte and still succeeds with 2 + 1 =
// 3.
TEST_F(UsbTest, ANativeAnswerWithStatusBitsInItsFirstByteIsReadByItsLength) {
    open(PROTOCOL_NATIVE);
    reader->answers.push_back(withLrc({0x01, 0x02, 0x40, 0x0F}));
    const uint8_t command[] = {0x0B, 0x00, 0x0B};
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
    trace(3);
    uint8_t buffer[16];
    EXPECT_EQ(UsbRead(&port, PROTOCOL_NATIVE, buffer, sizeof buffer), 3);
    // Its length is not known, so the collection ran to its time limit.
    EXPECT_NE(traceText().find("\nTimeout\n"), std::string::npos);
}

// The port record inside a CTContext is used instead of the fixture's own port, because the
// driver's behaviour here depends on resetRunning in the context around that record. Both rounds
// return the same answer; only what ends the collection differs.
TEST_F(UsbTest, DuringTheProtocolResetAValidCheckByteEndsTheCollection) {
    RegistrySetUSBParam(1, 0);
    auto owned = std::make_unique<CTContext>();
    CTContext& entry = *owned;
    plug();
    ASSERT_EQ(UsbOpen(&entry.portRecord, kDevice), 1);
    UsbSetParameter(&entry.portRecord, 200, 0, 8, 0, 2, 0);
    ASSERT_EQ(USBDeviceOf(entry.portRecord.Handle)->ChecksumEndAllowed, 1u);
    const uint8_t command[] = {0x01, 0x00, 0x01};
    for (int running : {1, 0}) {
        SCOPED_TRACE(running);
        entry.resetRunning = running;
        reader->answers.push_back(withLrc({0x01, 0x02, 0x40, 0x0F}));
        ASSERT_EQ(UsbWrite(&entry.portRecord, sizeof command, command, 1000), 0);
        // Started anew in each round, since the checks below also require one of the two messages
        // to be absent.
        trace(3);
        uint8_t buffer[16];
        EXPECT_EQ(UsbRead(&entry.portRecord, PROTOCOL_NATIVE, buffer, sizeof buffer), 3);
        const std::string t = traceText();
        EXPECT_EQ(t.find("any valid packet detected") != std::string::npos, running == 1) << t;
        EXPECT_EQ(t.find("\nTimeout\n") != std::string::npos, running == 0) << t;
    }
    entry.resetRunning = 0;
    UsbClose(&entry.portRecord);
}

TEST_F(UsbTest, TheQueueIsNeverFilledPastItsEnd) {
    trace(3);
    zv::sim::ConverterOptions o;
    o.receiveBuffer = 4096;
    open(PROTOCOL_NATIVE, o);
    // The answer must be longer than the driver's queue, and the converter's buffer large enough
    // to deliver it, or the full queue would not be reached.
    reader->answers.push_back(Bytes(2100, 0x01));  // no length is ever known
    const uint8_t command[] = {0x0B, 0x00, 0x0B};
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
    uint8_t buffer[600];
    UsbRead(&port, PROTOCOL_NATIVE, buffer, sizeof buffer);
    EXPECT_EQ(device()->Received, static_cast<uint32_t>(kConverterQueueSize));
    EXPECT_NE(traceText().find("queue full"), std::string::npos);
}

// ---- Time-outs and failed frames --------------------------------------------------------------

TEST_F(UsbTest, TheWaitLimitComesFromTheReadTimeOutsInWholeSeconds) {
    plug();
    ConverterDevice d;
    struct Case {
        uint32_t interval, constant, bytes, seconds;
    };
    const Case cases[] = {
        {200, 1000, 8, 3}, {0, 0, 8, 1}, {100, 10000, 8, 11}, {200, 200, 261, 53}, {1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        d.StoredTimeouts[0] = c.interval;
        d.StoredTimeouts[2] = c.constant;
        EXPECT_EQ(USBWaitLimit(&d, c.bytes), c.seconds);
    }
}

// A silent reader gives -3 in queue mode but -4 when reading directly. A cut frame also gives -4,
// a wrong check byte -3, a buffer that is too small -5 and an unknown protocol -128. Callers that
// tell silence from a broken frame must allow for -3 having two causes.
TEST_F(UsbTest, ReadResultsForSilenceBrokenFramesAndSmallBuffers) {
    struct Case {
        const char* name;
        bool driverCommands;  // queue mode
        int protocol;
        Bytes answer;   // empty: silence
        uint32_t size;  // of the caller's buffer
        int result;
        const char* trace;  // nullptr: not looked at
    };
    // Six bytes with the LRC, so a five-byte buffer is too small. A good read returns two body
    // bytes plus the LRC, which is 3.
    const Bytes good = withLrc({0x12, 0x00, 0x02, 0x90, 0x00});
    Bytes badLrc = good;
    badLrc.back() ^= 0xFF;
    const Case cases[] = {
        {"silence, queued", true, PROTOCOL_BLOCK, {}, 64, -3, "\nTimeout\n"},
        {"silence, direct", false, PROTOCOL_BLOCK, {}, 64, -4, "    < Header Timeout at"},
        {"cut frame, queued",
         true,
         PROTOCOL_BLOCK,
         {0x12, 0x00, 0x05, 0x90},
         64,
         -4,
         "    < Timeout at"},
        {"wrong check byte", true, PROTOCOL_BLOCK, badLrc, 64, -3, " (CRC-Error!) "},
        {"buffer below a header", true, PROTOCOL_BLOCK, good, 3, -5, nullptr},
        {"frame longer than buffer", true, PROTOCOL_BLOCK, good, 5, -5, nullptr},
        {"native buffer below a header", true, PROTOCOL_NATIVE, good, 2, -5, nullptr},
        {"another protocol type", true, 3, good, 64, -128, nullptr},
        {"a good frame", true, PROTOCOL_BLOCK, good, 64, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace(3);
        zv::sim::ConverterOptions o;
        o.driverCommands = c.driverCommands;
        // The port is opened with a known protocol even for the row with type 3, so the refusal
        // comes from UsbRead itself.
        open(c.protocol == PROTOCOL_NATIVE ? PROTOCOL_NATIVE : PROTOCOL_BLOCK, o);
        if (!c.answer.empty()) reader->answers.push_back(c.answer);
        const uint8_t command[] = {0x21, 0x00, 0x00, 0x21};
        ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
        uint8_t buffer[64];
        EXPECT_EQ(UsbRead(&port, c.protocol, buffer, c.size), c.result);
        if (c.trace) {
            EXPECT_NE(traceText().find(c.trace), std::string::npos) << traceText();
        }
        UsbClose(&port);
        // An answer left over from one row would otherwise be sent in reply to the next row's
        // command.
        reader->answers.clear();
    }
}

TEST_F(UsbTest, AFrameCutOffByAPauseEndsTheCollectionAfterTheWaitLimit) {
    trace(3);
    open(PROTOCOL_BLOCK);
    // The header announces 0x30 = 48 body bytes, which with the LRC makes 49 after the header. Two
    // of them arrive, and the trace reports this as (2/49).
    reader->answers.push_back({0x12, 0x00, 0x30, 0x90, 0x00});
    const uint8_t command[] = {0x21, 0x00, 0x00, 0x21};
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
    uint8_t buffer[64];
    EXPECT_EQ(UsbRead(&port, PROTOCOL_BLOCK, buffer, sizeof buffer), -4);
    const std::string t = traceText();
    EXPECT_NE(t.find("timeout within the packet occured!"), std::string::npos);
    EXPECT_NE(t.find("    < Timeout at"), std::string::npos);
    EXPECT_NE(t.find("(2/49)"), std::string::npos);
}

TEST_F(UsbTest, WriteEmptiesTheQueueAndSetsTheResponseTimeOut) {
    trace(2);
    open(PROTOCOL_BLOCK);
    const uint8_t command[] = {0x12, 0x00, 0x00, 0x12};
    // The secret range is counted from the first byte of the command: offsets 1 and 2 are printed
    // as stars, while bytes 0 and 3 stay readable.
    port.TraceSecretFirst = 1;
    port.TraceSecretCount = 2;
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 2500), 0);
    EXPECT_EQ(port.Timeouts[0], 200u);
    EXPECT_EQ(port.Timeouts[2], 2500u);
    // The time-out has to reach the device record too, because USBWaitLimit computes the
    // collection limit from StoredTimeouts.
    EXPECT_EQ(device()->StoredTimeouts[2], 2500u);
    const std::string t = traceText();
    EXPECT_NE(t.find("    > 12 ** ** 12 at "), std::string::npos) << t;
    EXPECT_NE(t.find("(4 bytes written)"), std::string::npos);
    EXPECT_EQ(converter->written().back(), 0x12);
}

TEST_F(UsbTest, KeysOfAnInputStayOutOfTheRawTrace) {
    trace(3);
    open(PROTOCOL_NATIVE);
    // Masks body bytes of answers in the trace; the caller's buffer is still filled and the result
    // is 3 + 1 = 4.
    port.TraceSecretAnswers = 1;
    reader->answers.push_back(withLrc({0x00, 0x03, 0x31, 0x32, 0x4F}));
    const uint8_t command[] = {0x0B, 0x00, 0x0B};
    ASSERT_EQ(UsbWrite(&port, sizeof command, command, 1000), 0);
    uint8_t buffer[16];
    EXPECT_EQ(UsbRead(&port, PROTOCOL_NATIVE, buffer, sizeof buffer), 4);
    const std::string t = traceText();
    EXPECT_EQ(t.find("31 32"), std::string::npos) << t;
    EXPECT_NE(t.find("** ** "), std::string::npos) << t;
}

// Minor version 7 purges by the modem control request when the device has lines, even if bit 0x10
// is set. Minor 6, or a device without lines that has that bit, uses request 8. With neither way
// nothing is sent and the result is 0.
TEST_F(UsbTest, PurgeUsesTheRequestTheConverterKnows) {
    struct Case {
        const char* name;
        std::array<uint8_t, 4> software;
        uint8_t wiring;
        int request;  // -1: none
        int result;
    };
    const Case cases[] = {
        {"minor 6: request 8", {1, 6, 2, 0x30}, 0x04, cv::kRequestPurgeOld, 1},
        {"minor 7: request 2", {1, 7, 2, 0x30}, 0x04, cv::kRequestModemControl, 1},
        {"no lines, purge by 8", {1, 7, 2, 0x30}, 0x00, cv::kRequestPurgeOld, 1},
        {"no lines, nothing", {1, 7, 2, 0x20}, 0x01, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zv::sim::ConverterOptions o;
        o.software = c.software;
        o.hardware = {2, 0, c.wiring, 0};
        plug(o);
        ConverterHandle h = USBCreateFile(kDevice, 0, 0, nullptr, 0, 0, nullptr);
        const auto from = converter->requests().size();
        EXPECT_EQ(USBPurgeComm(USBDeviceOf(h), PURGE_RXCLEAR | PURGE_RXABORT), c.result);
        const auto sent = converter->requests();
        if (c.request < 0) {
            EXPECT_EQ(sent.size(), from);
        } else {
            ASSERT_EQ(sent.size(), from + 1);
            EXPECT_EQ(sent.back().request, c.request);
            // Request 2 carries the purge flags in its high byte: PURGE_RXABORT 2 plus
            // PURGE_RXCLEAR 8 is 0x0A. Request 8 takes the value 2 instead.
            EXPECT_EQ(sent.back().value, c.request == cv::kRequestModemControl ? 0x0A00 : 2);
        }
        USBCloseHandle(h);
    }
}

}  // namespace
