// The converter as its driver answers user mode: the control record, the lines to the reader,
// reads that end on the driver's time-out, on virtual time.
#include "zv/sim/converter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "zv/platform/clock.h"

namespace {

using namespace std::chrono_literals;
namespace cv = zv::platform::converter;
using zv::platform::ERROR_INVALID_PARAMETER;
using zv::platform::ERROR_NOT_SUPPORTED;
using zv::platform::ERROR_SUCCESS;

// Echoes what it hears after 10 ms and raises DSR 5 ms after its DTR comes on.
struct Echo : zv::sim::SerialReaderModel {
    // One entry per notification, also when neither line changed, so tests can count the calls as
    // well as check the levels.
    std::vector<std::pair<bool, bool>> lines;
    zv::platform::SerialSettings settings{};
    void hostBytes(std::span<const uint8_t> bytes, zv::sim::ReaderOutput& out) override {
        out.send(bytes, 10ms);
    }
    // DSR follows DTR in both directions, each change 5 ms late.
    void modemLines(bool dtr, bool rts, zv::sim::ReaderOutput& out) override {
        lines.emplace_back(dtr, rts);
        out.setDsr(dtr, 5ms);
    }
    void lineSettings(const zv::platform::SerialSettings& s, zv::sim::ReaderOutput&) override {
        settings = s;
    }
};

class Converter : public ::testing::Test {
  protected:
    // The clock is declared before the scope that refers to it, so it is built first and destroyed
    // last.
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped{clock};
    std::shared_ptr<Echo> reader = std::make_shared<Echo>();

    // Sends one record through the ioctl path and decodes the reply. The answer is written only
    // when a whole record came back, so after a refused request it still holds its earlier
    // content.
    std::uint32_t send(zv::sim::ConverterModel& c, cv::Record r, cv::Record* answer = nullptr,
                       std::size_t* returned = nullptr) {
        const auto in = cv::encodeRecord(r);
        std::uint8_t out[cv::kRecordSize] = {};
        std::size_t n = 0;
        const std::uint32_t rc = c.ioctl(cv::IOCTL_CONVERTER_CONTROL, in, out, n);
        if (returned) *returned = n;
        if (answer && n == cv::kRecordSize) *answer = *cv::decodeRecord(out);
        return rc;
    }
};

// Each answer word carries two version bytes, the first in its low half: hardware {0x11, 0x22,
// 0x04, 0x33} reads back as 0x2211 and 0x3304. The four differing bytes would expose a swapped
// order. The converter was never opened, so the control path must answer without an open.
TEST_F(Converter, AnswersItsVersionsInTheAnswerWords) {
    zv::sim::ConverterOptions o;
    o.software = {1, 1, 3, 0x06};
    o.hardware = {0x11, 0x22, 0x04, 0x33};
    zv::sim::ConverterModel c(reader, o);
    cv::Record a;
    ASSERT_EQ(send(c, {cv::kRequestVersion, cv::kVersionSoftware, 0}, &a), ERROR_SUCCESS);
    EXPECT_EQ(a, (cv::Record{cv::kRequestVersion, 0x0101, 0x0603}));
    ASSERT_EQ(send(c, {cv::kRequestVersion, cv::kVersionHardware, 0}, &a), ERROR_SUCCESS);
    EXPECT_EQ(a, (cv::Record{cv::kRequestVersion, 0x2211, 0x3304}));
    EXPECT_EQ(send(c, {cv::kRequestVersion, 3, 0}), ERROR_NOT_SUPPORTED);
}

// Two malformed records get the parameter error: one cut to nine bytes, and one of full size whose
// first byte is wrong. A well-formed record with an unknown request gets the not-supported error
// instead, which keeps the two cases apart.
TEST_F(Converter, RefusesRecordsThatAreNotTenBytesLong) {
    zv::sim::ConverterModel c(reader);
    auto bytes = cv::encodeRecord({cv::kRequestVersion, 1, 0});
    std::size_t n = 0;
    std::uint8_t out[cv::kRecordSize];
    EXPECT_EQ(c.ioctl(cv::IOCTL_CONVERTER_CONTROL, std::span(bytes).first(9), out, n),
              ERROR_INVALID_PARAMETER);
    bytes[0] = 12;
    EXPECT_EQ(c.ioctl(cv::IOCTL_CONVERTER_CONTROL, bytes, out, n), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(send(c, {0x33, 0, 0}), ERROR_NOT_SUPPORTED);
}

TEST_F(Converter, TheDtrOutputDrivesTheReaderAndItsDsrComesBackInTheModemStatus) {
    zv::sim::ConverterModel c(reader);  // hardware byte 2 bit 2: the DTR output is wired
    ASSERT_EQ(c.open(), ERROR_SUCCESS);
    send(c, {cv::kRequestModemControl, cv::kLineDtrOff, 0});
    cv::Record a;
    send(c, {cv::kRequestModemStatus, 0, 0}, &a);
    // No time has passed since the open, so the DSR that the open itself raised is not due yet and
    // the status still shows it off.
    EXPECT_EQ(a.value & 0xFF, cv::kModemCtsOn | cv::kModemDsrOff);
    send(c, {cv::kRequestModemControl, cv::kLineDtrOn, 0});
    // Exactly the reader's delay, so the DSR change caused by the last DTR request is now due. DSR
    // on shows as the missing kModemDsrOff bit.
    clock.advance(5ms);
    send(c, {cv::kRequestModemStatus, 0, 0}, &a);
    EXPECT_EQ(a.value & 0xFF, cv::kModemCtsOn);
    // RTS requests reach no wire of the reader on this converter.
    send(c, {cv::kRequestModemControl, cv::kLineRtsOff, 0});
    // The open, DTR off, DTR on, and the RTS request.
    ASSERT_EQ(reader->lines.size(), 4u);
    // The RTS request still notified the reader, but with both lines on as before.
    EXPECT_EQ(reader->lines[3], std::make_pair(true, true));
}

// The test never advances the clock itself; the waiting reads do. The echo is due at 10 ms, which
// completes the read of three. Two bytes remain, so the read of eight waits its full 300 + 8 x 20
// = 460 ms and ends at 470 ms with a short count and success.
TEST_F(Converter, ReadsEndWhenTheCountIsThereOrTheDriversTimeOutRunsOut) {
    zv::sim::ConverterModel c(reader);
    ASSERT_EQ(c.open(), ERROR_SUCCESS);
    const std::uint8_t frame[] = {1, 2, 3, 4, 5};
    std::size_t n = 0;
    ASSERT_EQ(c.write(frame, n), ERROR_SUCCESS);
    EXPECT_EQ(n, 5u);
    std::uint8_t buffer[8];
    const auto start = clock.elapsed();
    ASSERT_EQ(c.read(std::span(buffer, 3), n), ERROR_SUCCESS);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(clock.elapsed() - start, 10ms);  // when the echo arrived
    ASSERT_EQ(c.read(std::span(buffer, 8), n), ERROR_SUCCESS);
    EXPECT_EQ(n, 2u);  // a short count after 300 ms + 8 x 20 ms
    EXPECT_EQ(clock.elapsed() - start, 10ms + 460ms);
}

TEST_F(Converter, ReceiveClearEmptiesTheBufferAndTheDriverCommandsSwitchPermanentReading) {
    zv::sim::ConverterModel c(reader);
    ASSERT_EQ(c.open(), ERROR_SUCCESS);
    const std::uint8_t b[] = {9, 9};
    std::size_t n = 0;
    c.write(b, n);
    // Longer than the echo's 10 ms, so both bytes have arrived before the purge. Without this
    // wait, a pending count of zero would prove nothing.
    clock.advance(20ms);
    // The purge bits travel in the high byte of the same word whose low byte carries the line
    // changes.
    send(c, {cv::kRequestModemControl, cv::kPurgeRxClear << 8, 0});
    EXPECT_EQ(c.pending(), 0u);
    cv::Record a;
    ASSERT_EQ(send(c, {cv::kRequestDriverCommand, cv::kDriverCommandProbe, 0}, &a), ERROR_SUCCESS);
    EXPECT_EQ(a.second, 0);
    send(c, {cv::kRequestDriverCommand, cv::kDriverCommandPermanentRead, 1});
    EXPECT_TRUE(c.permanentReading());
    // The high byte selects the baud rate, here 0x02 for 9600, and the low byte holds parity and
    // stop bits. The reader's own copy is checked, which shows that the setting was passed on.
    send(c, {cv::kRequestSetLine, (0x02 << 8) | cv::kParityEven | cv::kStopOne, 0});
    EXPECT_EQ(reader->settings.baud, 9600u);
    EXPECT_EQ(reader->settings.parity, zv::platform::Parity::Even);
}

// The close between the two halves matters: it frees the converter, so the last refusal comes from
// its absence and not from the first opener.
TEST_F(Converter, OneOpenerAtATime) {
    zv::sim::ConverterModel c(reader);
    EXPECT_EQ(c.open(), ERROR_SUCCESS);
    EXPECT_EQ(c.open(), zv::platform::ERROR_ACCESS_DENIED);
    c.close();
    c.setPresent(false);
    EXPECT_EQ(c.open(), zv::platform::ERROR_FILE_NOT_FOUND);
}

}  // namespace

#include "zv/sim/converter_host.h"

namespace {

// No virtual clock is installed here, so the delays are real and the time-outs are kept small. A
// read of three bytes may take 20 + 3 x 1 = 23 ms, which leaves room for the echo after 10 ms.
TEST(ConverterHostTest, ALibrarysDeviceLayerReachesTheModelThroughTheHostSocket) {
    char tmpl[] = "/tmp/zvconvhost-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Set before the first open, because the device layer finds the socket folder through this
    // variable; it is cleared at the end so later tests do not inherit it.
    setenv("ZV_DRVHOST_DIR", dir.c_str(), 1);
    auto reader = std::make_shared<Echo>();
    zv::sim::ConverterOptions o;
    o.readConstant = std::chrono::milliseconds(20);
    o.readPerByte = std::chrono::milliseconds(1);
    auto model = std::make_shared<zv::sim::ConverterModel>(reader, o);
    zv::sim::ConverterHost host;
    host.add(3, model);
    ASSERT_TRUE(host.start(dir));
    {
        // The device lives in this inner block, so it is gone before the host is stopped.
        zv::platform::Device d;
        ASSERT_EQ(zv::platform::Device::open("\\\\.\\USBVEDA3", d), ERROR_SUCCESS);
        const auto in = cv::encodeRecord({cv::kRequestVersion, cv::kVersionSoftware, 0});
        std::uint8_t out[cv::kRecordSize] = {};
        std::size_t n = 0;
        ASSERT_EQ(d.ioctl(cv::IOCTL_CONVERTER_CONTROL, in, out, n), ERROR_SUCCESS);
        ASSERT_EQ(n, cv::kRecordSize);
        // The major version from the default options {1, 7, 5, ...}.
        EXPECT_EQ(out[5], 1);
        const std::uint8_t frame[] = {7, 8, 9};
        ASSERT_EQ(d.write(frame, n), ERROR_SUCCESS);
        EXPECT_EQ(n, 3u);
        std::uint8_t buffer[8] = {};
        ASSERT_EQ(d.read(std::span(buffer, 3), n), ERROR_SUCCESS);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(buffer[2], 9);
        zv::platform::Device second;
        // This name is known to the host, so the refusal comes from the model, which is already
        // open. The name with index 4 below fails earlier, in the host's own lookup.
        EXPECT_EQ(zv::platform::Device::open("\\\\.\\USBVEDA3", second),
                  zv::platform::ERROR_ACCESS_DENIED);
        zv::platform::Device missing;
        EXPECT_EQ(zv::platform::Device::open("\\\\.\\USBVEDA4", missing),
                  zv::platform::ERROR_FILE_NOT_FOUND);
    }
    host.stop();
    // The refused second open is not counted.
    EXPECT_EQ(model->openCount(), 1);
    unsetenv("ZV_DRVHOST_DIR");
    std::filesystem::remove_all(dir);
}

}  // namespace
