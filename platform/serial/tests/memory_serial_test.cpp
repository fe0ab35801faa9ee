/*
 * Checks the in-memory serial line against the port interface, on a virtual clock. Each test talks
 * as the host through an opened port and as the device through the line itself, by sending bytes,
 * setting modem lines or attaching a peer. Bytes are given a delay and a waiting read moves the
 * clock, so time-outs are compared to the exact millisecond without real waiting.
 */
#include "zv/platform/memory_serial.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Members are built in order: the clock must exist before it is put in scope. Plugged lines
// outlive a test because their map is process-wide, so the teardown removes them.
class MemoryLineTest : public ::testing::Test {
  protected:
    VirtualClock clock;
    ScopedClock scoped{clock};
    std::shared_ptr<MemorySerialLine> line = std::make_shared<MemorySerialLine>();

    void TearDown() override { unplugAllMemorySerialLines(); }

    std::unique_ptr<SerialPort> openPort() {
        std::unique_ptr<SerialPort> port;
        EXPECT_EQ(line->open(port), ERROR_SUCCESS);
        return port;
    }
};

struct Arrival {
    std::chrono::microseconds at;
    Bytes bytes;
};

struct ReadCase {
    const char* name;
    // Given as interval, multiplier per byte and constant, in milliseconds; a zero switches that
    // limit off.
    SerialTimeouts timeouts;
    std::vector<Arrival> arrivals;
    std::size_t want;
    Bytes expected;
    std::chrono::milliseconds elapsed;  // virtual time the read took
};

TEST_F(MemoryLineTest, ReadsEndAsTheTimeoutsSay) {
    // Total limit: {0, 100, 1000} for 3 bytes is 3 * 100 + 1000 = 1300 ms. Interval limit: with 20
    // ms and bytes at 0 and 10 ms, the read ends at 10 + 20 = 30 ms, before the byte at 50 ms. A
    // first byte at 200 ms starts the interval there, so that read ends at 220 ms and not at its
    // 500 ms total.
    const ReadCase cases[] = {
        {"all there at once", {0, 100, 1000}, {{0us, {1, 2, 3}}}, 3, {1, 2, 3}, 0ms},
        {"nothing comes: multiplier and constant", {0, 100, 1000}, {}, 3, {}, 1300ms},
        {"a gap longer than the interval ends the read",
         {20, 0, 1000},
         {{0us, {1}}, {10ms, {2}}, {50ms, {3}}},
         3,
         {1, 2},
         30ms},
        {"gaps within the interval keep it going",
         {20, 0, 1000},
         {{0us, {1}}, {15ms, {2}}, {30ms, {3}}},
         3,
         {1, 2, 3},
         30ms},
        {"the interval starts with the first byte", {20, 0, 500}, {{200ms, {7}}}, 2, {7}, 220ms},
        {"the total limit ends a slow trickle",
         {100, 0, 25},
         {{0us, {1}}, {20ms, {2}}, {40ms, {3}}},
         3,
         {1, 2},
         25ms},
        {"immediate read takes what is there",
         {kReadIntervalNone, 0, 0},
         {{0us, {5}}, {10ms, {6}}},
         2,
         {5},
         0ms},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh line per case, because a read that timed out leaves later arrivals behind, such
        // as the byte at 50 ms, which the next case would otherwise receive.
        line = std::make_shared<MemorySerialLine>();
        auto port = openPort();
        ASSERT_EQ(port->setTimeouts(c.timeouts), ERROR_SUCCESS);
        for (const Arrival& a : c.arrivals) line->send(a.bytes, a.at);
        // The clock has not moved since the sends, so the arrival delays count from this same
        // moment.
        const auto start = clock.elapsed();
        Bytes buffer(c.want);
        std::size_t got = 0;
        ASSERT_EQ(port->read(buffer, got), ERROR_SUCCESS);
        buffer.resize(got);
        EXPECT_EQ(buffer, c.expected);
        EXPECT_EQ(clock.elapsed() - start, c.elapsed);
    }
}

TEST_F(MemoryLineTest, PurgeDropsWhatArrivedButNotWhatIsStillOnTheLine) {
    auto port = openPort();
    line->send(Bytes{1, 2});
    line->send(Bytes{3}, 10ms);
    ASSERT_EQ(port->purge(kPurgeRxClear | kPurgeRxAbort), ERROR_SUCCESS);
    // The purge leaves the byte due at 10 ms. Asking for 3 bytes with a 100 ms total gives it time
    // to arrive and shows that 1 and 2 are gone.
    port->setTimeouts({0, 0, 100});
    Bytes buffer(3);
    std::size_t got = 0;
    port->read(buffer, got);
    buffer.resize(got);
    EXPECT_EQ(buffer, Bytes{3});
}

TEST_F(MemoryLineTest, DsrComesOnAtItsTime) {
    auto port = openPort();
    line->setDsr(true, 300ms);
    std::uint32_t bits = 1;
    // One millisecond short of the 300 ms delay the signal must still read as off; the next
    // advance lands exactly on it.
    clock.advance(299ms);
    ASSERT_EQ(port->modemStatus(bits), ERROR_SUCCESS);
    EXPECT_EQ(bits & kModemDsr, 0u);
    clock.advance(1ms);
    port->modemStatus(bits);
    EXPECT_NE(bits & kModemDsr, 0u);
}

// Stands for the device at the far end: it keeps each modem and settings callback in order for
// later comparison.
struct RecordingPeer : SerialPeer {
    std::vector<std::pair<bool, bool>> modem;
    std::vector<SerialSettings> settings;
    void onHostBytes(MemorySerialLine& l, std::span<const std::uint8_t> bytes) override {
        // Answers every byte with its complement, 5 ms later.
        Bytes answer;
        for (std::uint8_t b : bytes) answer.push_back(static_cast<std::uint8_t>(~b));
        l.send(answer, 5ms);
    }
    void onModemLines(MemorySerialLine&, bool dtr, bool rts) override {
        modem.emplace_back(dtr, rts);
    }
    void onSettings(MemorySerialLine&, const SerialSettings& s) override { settings.push_back(s); }
};

TEST_F(MemoryLineTest, PeerHearsTheHostAndTheLogKeepsTheTimes) {
    auto peer = std::make_shared<RecordingPeer>();
    line->attach(peer);
    auto port = openPort();
    SerialSettings s;
    s.baud = 1200;
    s.dataBits = 7;
    ASSERT_EQ(port->setSettings(s), ERROR_SUCCESS);
    // The settings call above has already raised both lines, which the peer hears as one {true,
    // true} callback although the log has two entries.
    port->setDtr(false);
    clock.advance(50ms);
    port->setDtr(true);
    std::size_t written = 0;
    port->write(Bytes{0x0F}, written);
    port->setTimeouts({0, 0, 100});
    Bytes buffer(1);
    std::size_t got = 0;
    // The answer to 0x0F is its complement 0xF0, due 5 ms after the write, so this read moves the
    // clock from 50 to 55 ms.
    port->read(buffer, got);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(buffer[0], 0xF0);
    ASSERT_EQ(peer->settings.size(), 1u);
    EXPECT_EQ(peer->settings[0].baud, 1200u);
    EXPECT_EQ(peer->modem,
              (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {true, true}}));
    // Entries stand in call order, not time order: the send is stamped with its arrival time,
    // 55.000, and so precedes the time-outs entry at 50.000.
    EXPECT_EQ(line->logText(),
              "     0.000 open\n"
              "     0.000 settings 1200,N,7,1\n"
              "     0.000 dtr on\n"
              "     0.000 rts on\n"
              "     0.000 dtr off\n"
              "    50.000 dtr on\n"
              "    50.000 write 0F\n"
              "    55.000 send F0\n"
              "    50.000 timeouts 0 0 100\n"
              "    55.000 read F0\n");
}

TEST_F(MemoryLineTest, OneOpenerAtATimeAndClosingDropsTheLines) {
    auto peer = std::make_shared<RecordingPeer>();
    line->attach(peer);
    auto port = openPort();
    port->setSettings(SerialSettings{});
    std::unique_ptr<SerialPort> second;
    EXPECT_EQ(line->open(second), ERROR_ACCESS_DENIED);
    // Destroying the port is what closes the line; the peer must hear both signals drop, and the
    // next open must succeed.
    port.reset();
    EXPECT_FALSE(line->dtr());
    EXPECT_FALSE(line->rts());
    EXPECT_EQ(peer->modem.back(), std::make_pair(false, false));
    EXPECT_EQ(line->open(second), ERROR_SUCCESS);
}

TEST_F(MemoryLineTest, ProbingNeverOpensTheLine) {
    ASSERT_TRUE(plugMemorySerialLine(7, line));
    EXPECT_EQ(probeSerialPort("COM7"), ERROR_SUCCESS);
    // Opening has visible effects, counted and logged by the line, so zero opens and an empty log
    // prove that the probe caused none.
    EXPECT_EQ(line->openCount(), 0);
    EXPECT_TRUE(line->log().empty());
    std::unique_ptr<SerialPort> port;
    ASSERT_EQ(openSerialPort("COM7", port), ERROR_SUCCESS);
    EXPECT_EQ(probeSerialPort("COM7"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(probeSerialPort("COM8"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(probeSerialPort("/dev/ttyS0"), ERROR_FILE_NOT_FOUND);
    // A leading zero makes the name no COM name, so the line plugged in as 7 is not found by it.
    EXPECT_EQ(openSerialPort("COM07", port), ERROR_FILE_NOT_FOUND);
}

TEST_F(MemoryLineTest, InjectedFaultsFailTheirCallOnly) {
    auto port = openPort();
    line->failNext(LineOp::SetSettings, ERROR_GEN_FAILURE);
    EXPECT_EQ(port->setSettings(SerialSettings{}), ERROR_GEN_FAILURE);
    EXPECT_EQ(port->setSettings(SerialSettings{}), ERROR_SUCCESS);
    // The third argument is how many calls fail: two writes here, while the third succeeds.
    // Without it, one call fails.
    line->failNext(LineOp::Write, ERROR_GEN_FAILURE, 2);
    // Starts at a nonzero value to show that a failed write resets the count.
    std::size_t written = 7;
    EXPECT_EQ(port->write(Bytes{1}, written), ERROR_GEN_FAILURE);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(port->write(Bytes{1}, written), ERROR_GEN_FAILURE);
    EXPECT_EQ(port->write(Bytes{1}, written), ERROR_SUCCESS);
    SerialSettings bad;
    bad.dataBits = 9;
    EXPECT_EQ(port->setSettings(bad), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zv::platform
