// The tty back end over a pty pair: the slave is the port, the test talks on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "zv/platform/device.h"
#include "zv/platform/serial.h"
#include "zv/testsupport/fork.h"
#include "zv/testsupport/pty.h"

namespace zv::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Maps COM4 to the slave side of a fresh pty, so the port is opened by name along the same path as
// a real tty. The teardown closes the port before it clears the map.
class TtyPortTest : public ::testing::Test {
  protected:
    testsupport::PtyPair pty;
    std::unique_ptr<SerialPort> port;

    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(setComPortPath(4, pty.slavePath()));
        ASSERT_EQ(openSerialPort("COM4", port), ERROR_SUCCESS);
    }
    void TearDown() override {
        port.reset();
        clearComPortPaths();
    }
};

TEST_F(TtyPortTest, OpenIsExclusiveAcrossProcessesAndForRoot) {
    std::unique_ptr<SerialPort> second;
    EXPECT_EQ(openSerialPort("COM4", second), ERROR_ACCESS_DENIED);
    // A failed expectation inside the child would be lost with that process, so the child reports
    // through its exit status: 0 when the open was refused.
    const pid_t child = testsupport::forkChild([] {
        std::unique_ptr<SerialPort> p;
        return openSerialPort("COM4", p) == ERROR_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(testsupport::exitStatus(child), 0);
    port.reset();
    EXPECT_EQ(openSerialPort("COM4", second), ERROR_SUCCESS);
}

TEST_F(TtyPortTest, SettingsRoundTripIncludingNonStandardRates) {
    // The fields are baud, data bits, parity, stop bits and parity check. 12800, 28800 and 64000
    // have no termios speed constant and need the rate passed as a number.
    const SerialSettings cases[] = {
        {1200, 7, Parity::None, 1, false},  {9600, 8, Parity::Even, 1, true},
        {9600, 8, Parity::None, 2, false},  {115200, 8, Parity::Odd, 1, true},
        {12800, 8, Parity::Even, 1, true},  {28800, 8, Parity::None, 2, false},
        {64000, 8, Parity::Even, 1, false}, {57600, 5, Parity::None, 1, false},
    };
    for (const SerialSettings& s : cases) {
        SCOPED_TRACE(describeSettings(s));
        ASSERT_EQ(port->setSettings(s), ERROR_SUCCESS);
        SerialSettings back;
        ASSERT_EQ(port->getSettings(back), ERROR_SUCCESS);
        // A pty keeps the rate, the stop bits and the input checks, but always runs 8 data bits
        // without parity (its kernel driver resets both).
        EXPECT_EQ(back.baud, s.baud);
        EXPECT_EQ(back.stopBits, s.stopBits);
        EXPECT_EQ(back.parityCheck, s.parityCheck);
    }
    SerialSettings bad;
    // Only 1 and 2 stop bits are accepted, so the range check refuses this before the tty is
    // touched.
    bad.stopBits = 3;
    EXPECT_EQ(port->setSettings(bad), ERROR_INVALID_PARAMETER);
}

TEST_F(TtyPortTest, BytesTravelUnchangedBothWays) {
    ASSERT_EQ(port->setSettings(SerialSettings{}), ERROR_SUCCESS);
    // All 256 values, because a tty that is not raw would treat some of them specially: carriage
    // return, the interrupt character, or XON and XOFF.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
    std::size_t written = 0;
    ASSERT_EQ(port->write(all, written), ERROR_SUCCESS);
    EXPECT_EQ(written, all.size());
    EXPECT_EQ(pty.read(all.size(), 5s), all);

    ASSERT_TRUE(pty.write(all));
    // No interval limit, so the read keeps collecting until all 256 bytes are in, in however many
    // pieces, or 5 seconds have passed.
    port->setTimeouts({0, 0, 5000});
    Bytes buffer(256);
    std::size_t got = 0;
    ASSERT_EQ(port->read(buffer, got), ERROR_SUCCESS);
    buffer.resize(got);
    EXPECT_EQ(buffer, all);
}

TEST_F(TtyPortTest, ReadEndsAtTheIntervalAfterTheFirstBytes) {
    ASSERT_EQ(port->setSettings(SerialSettings{}), ERROR_SUCCESS);
    // No total limit: only the interval can end this read before the late byte comes.
    ASSERT_EQ(port->setTimeouts({50, 0, 0}), ERROR_SUCCESS);
    ASSERT_TRUE(pty.write({1, 2}));
    std::mutex mutex;
    std::condition_variable cv;
    bool readDone = false;
    // A guard against hanging: if the interval does not end the read within 3 seconds, byte 3
    // fills the buffer, the read returns and the comparison below fails.
    std::thread late([&] {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 3s, [&] { return readDone; })) pty.write({3});
    });
    Bytes buffer(3);
    std::size_t got = 0;
    const std::uint32_t rc = port->read(buffer, got);
    {
        // Set under the mutex, so the waiting thread cannot miss the change between testing its
        // condition and going to sleep.
        std::lock_guard guard(mutex);
        readDone = true;
    }
    cv.notify_all();
    // Joined before the next assertion, since a fatal one returns at once and destroying a
    // joinable thread terminates the program.
    late.join();
    ASSERT_EQ(rc, ERROR_SUCCESS);
    buffer.resize(got);
    EXPECT_EQ(buffer, (Bytes{1, 2}));
}

TEST_F(TtyPortTest, ReadOnASilentLineEndsAtTheConstant) {
    ASSERT_EQ(port->setSettings(SerialSettings{}), ERROR_SUCCESS);
    // The total is 4 * 10 + 50 = 90 ms. The 100 ms interval plays no part, because it starts with
    // the first byte and none comes.
    ASSERT_EQ(port->setTimeouts({100, 10, 50}), ERROR_SUCCESS);
    Bytes buffer(4);
    std::size_t got = 9;
    ASSERT_EQ(port->read(buffer, got), ERROR_SUCCESS);
    EXPECT_EQ(got, 0u);
}

TEST_F(TtyPortTest, PurgeDropsReceivedBytes) {
    ASSERT_EQ(port->setSettings(SerialSettings{}), ERROR_SUCCESS);
    ASSERT_TRUE(pty.write({9, 9, 9}));
    // The bytes must have reached the slave's queue before the purge.
    for (int i = 0; i < 500; ++i) {
        int queued = 0;
        if (ioctl(pty.slave(), FIONREAD, &queued) == 0 && queued == 3) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(port->purge(kPurgeRxClear | kPurgeRxAbort), ERROR_SUCCESS);
    ASSERT_TRUE(pty.write({4}));
    // The buffer has room for 4 bytes but one is sent, so the read ends 100 ms after it instead of
    // waiting out the 5 seconds.
    port->setTimeouts({100, 0, 5000});
    Bytes buffer(4);
    std::size_t got = 0;
    port->read(buffer, got);
    buffer.resize(got);
    EXPECT_EQ(buffer, Bytes{4});
}

TEST_F(TtyPortTest, APtyHasNoModemLinesButDrivingThemIsNoError) {
    EXPECT_EQ(port->setDtr(false), ERROR_SUCCESS);
    EXPECT_EQ(port->setRts(true), ERROR_SUCCESS);
    // Starts with bits set to show that the call clears them even when there are no modem lines to
    // read.
    std::uint32_t bits = 0xFF;
    EXPECT_EQ(port->modemStatus(bits), ERROR_SUCCESS);
    EXPECT_EQ(bits, 0u);
}

TEST(TtyProbeTest, ProbeChecksThePathWithoutOpeningIt) {
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(setComPortPath(5, pty.slavePath()));
    char file[] = "/tmp/zv-serial-probe-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    // Only the name is needed: the file exists but is a regular one, which the probe must refuse
    // as no character device.
    close(fd);
    ASSERT_TRUE(setComPortPath(6, file));
    ASSERT_TRUE(setComPortPath(7, "/dev/zv-no-such-tty"));
    EXPECT_EQ(probeSerialPort("COM5"), ERROR_SUCCESS);
    EXPECT_EQ(probeSerialPort("COM6"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(probeSerialPort("COM7"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(probeSerialPort("COM9"), ERROR_FILE_NOT_FOUND);
    std::unique_ptr<SerialPort> port;
    EXPECT_EQ(openSerialPort("COM6", port), ERROR_FILE_NOT_FOUND);
    unlink(file);
    clearComPortPaths();
}

}  // namespace
}  // namespace zv::platform
