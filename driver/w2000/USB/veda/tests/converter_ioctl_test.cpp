// The converter's own requests on a simulated converter in a private driver host.
#include "ConverterIoctl.h"
#include "DriverBytes.h"
#include "converter_fixture.h"

namespace {

using namespace zvdrv;
using namespace zvdrv::testing;

// Sends requests straight to HandleConverterIoctl on the fixture's converter, so the tests see the
// status, the returned bytes and the reported length.
class ConverterIoctl : public ConverterTransport {
  protected:
    // One request on a buffer that holds the input and takes the output.
    NTSTATUS ioctl(ULONG code, std::vector<UCHAR>& buffer, ULONG inLength, ULONG outLength,
                   CONVERTER_PIPE_SLOT* pipe = nullptr) {
        // One buffer serves both directions, so it has to cover the longer of the two lengths.
        if (buffer.size() < std::max(inLength, outLength))
            buffer.resize(std::max(inLength, outLength));
        // A marker that no handler reports as a length; a check of m_info then proves that the
        // handler wrote it.
        m_info = 0xDEAD;
        return HandleConverterIoctl(c(), pipe, code, buffer.empty() ? nullptr : buffer.data(),
                                    inLength, outLength, &m_info);
    }
    // A driver command of IOCTL_CONVERTER_CONTROL; the data field on return in *data.
    NTSTATUS command(USHORT cmd, USHORT* data = nullptr, USHORT in = 0) {
        // Byte 4 of the ten-byte record chooses the kind of request: 255 is a driver command,
        // while 2 and 16 go to the converter in the tests below. Bytes 5 and 6 hold the command
        // and bytes 7 and 8 the data, both little-endian.
        std::vector<UCHAR> record(10, 0);
        record[4] = 255;
        putLe16(record.data() + 5, cmd);
        putLe16(record.data() + 7, in);
        const NTSTATUS s = ioctl(IOCTL_CONVERTER_CONTROL, record, 10, 10);
        if (data) *data = le16(record.data() + 7);
        return s;
    }
    ULONG_PTR m_info = 0;
};

// The output length has to be exactly 4: a larger one of 8 is refused as well, and the reported
// length is then 0.
TEST_F(ConverterIoctl, VersionAnswersFourFixedBytesOnlyToAFourByteOutput) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    std::vector<UCHAR> b(8, 0);
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_GET_VERSION, b, 0, 4), STATUS_SUCCESS);
    EXPECT_EQ(m_info, 4u);
    EXPECT_EQ(std::vector<UCHAR>(b.begin(), b.begin() + 4), (std::vector<UCHAR>{0, 9, 0, 1}));
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_GET_VERSION, b, 0, 8), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_info, 0u);
}

TEST_F(ConverterIoctl, DriverCommandsAnswerInTheDataField) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    struct Case {
        USHORT command;
        USHORT in;
        USHORT out;
    };
    // The order matters, since all cases run on one converter: 0x0004 answers 0 after 0x0002 and 1
    // after 0x0001. The input 7 is a marker, so a 7 on return means that the command left the data
    // field alone.
    const Case cases[] = {
        {0x0008, 7, 1},   {0x0010, 7, 0}, {0x0020, 7, 0xFFFF}, {0x0080, 7, 0}, {0x0100, 7, 7},
        {0x0040, 7, 512}, {0x0200, 7, 1}, {0x0002, 7, 7},      {0x0004, 7, 0}, {0x0001, 7, 7},
        {0x0004, 7, 1},   {0x0800, 7, 7}, {0x4000, 7, 7},      {0x2000, 7, 7},
    };
    for (const auto& k : cases) {
        USHORT data = 0;
        EXPECT_EQ(command(k.command, &data, k.in), STATUS_SUCCESS) << std::hex << k.command;
        EXPECT_EQ(data, k.out) << std::hex << k.command;
        EXPECT_EQ(m_info, 10u);
    }
    // 0x0003 joins two accepted values, 0x0001 and 0x0002, and is still refused: commands are
    // matched as whole values, not bit by bit.
    EXPECT_EQ(command(0x0003), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(command(0x8000), STATUS_NOT_SUPPORTED);
}

// Command 0x0400 stops the read thread with data 0 and starts it with data 1. The receive size
// asked for by 0x0040 follows, 8 bytes while stopped and 512 while running, and 0x0200 answers 0
// while it is stopped.
TEST_F(ConverterIoctl, StoppingTheReadThreadShrinksTheReceiveSizeToOnePacket) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    USHORT data = 0;
    ASSERT_EQ(command(0x0400, nullptr, 0), STATUS_SUCCESS);
    EXPECT_FALSE(ReadThreadRuns(c()));
    ASSERT_EQ(command(0x0040, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, 8u);
    ASSERT_EQ(command(0x0200, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, 0u);
    ASSERT_EQ(command(0x0400, nullptr, 1), STATUS_SUCCESS);
    EXPECT_TRUE(ReadThreadRuns(c()));
    ASSERT_EQ(command(0x0040, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, 512u);
    // Read enable off cancels the transfer in flight and passes the mutex once; it must return.
    EXPECT_EQ(command(0x1000), STATUS_SUCCESS);
}

TEST_F(ConverterIoctl, ControlRecordVendorRequestsReachTheConverter) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    // Plugging in may already have sent vendor requests; clearing the record makes calls[0] the
    // first one from this test.
    m_model->clearRecord();
    std::vector<UCHAR> record(10, 0);
    record[4] = 2;
    putLe16(record.data() + 5, 0x0004);  // DTR on
    putLe16(record.data() + 7, 0);
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_CONTROL, record, 10, 10), STATUS_SUCCESS);
    EXPECT_TRUE(m_model->dtr());

    // Kind 16 reads from the converter: the two answer bytes replace the register number in bytes
    // 5 and 6, here 1 and 7.
    record[4] = 16;
    putLe16(record.data() + 5, 1);  // register 1: the software version
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_CONTROL, record, 10, 10), STATUS_SUCCESS);
    EXPECT_EQ(m_info, 10u);
    EXPECT_EQ(record[5], 1);  // the default model's major and minor number
    EXPECT_EQ(record[6], 7);

    // An unknown kind and a short record fail differently: kind 3 is not supported, while 9 input
    // bytes instead of 10 are unsuccessful.
    record[4] = 3;
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_CONTROL, record, 10, 10), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_CONTROL, record, 9, 10), STATUS_UNSUCCESSFUL);

    // The write must come before the read, and the direction flag tells them apart.
    const auto calls = m_model->vendorCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].request, 2);
    EXPECT_FALSE(calls[0].in);
    EXPECT_EQ(calls[0].value, 0x0004);
    EXPECT_EQ(calls[1].request, 0x10);
    EXPECT_TRUE(calls[1].in);
}

TEST_F(ConverterIoctl, APurgeRequestEmptiesTheReceiveBuffer) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    // The bytes go straight into the ring, so no transfer from the model is needed to have
    // something to purge.
    RingAppend(&c()->Ring, reinterpret_cast<const UCHAR*>("abc"), 3, FALSE);
    std::vector<UCHAR> record(10, 0);
    record[4] = 2;
    putLe16(record.data() + 5, 0x0800);
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_CONTROL, record, 10, 10), STATUS_SUCCESS);
    EXPECT_EQ(RingCount(&c()->Ring), 0u);

    // The second way to purge needs no buffer at all; it has to empty the ring and also send the
    // converter exactly one request, number 8 with value 2.
    RingAppend(&c()->Ring, reinterpret_cast<const UCHAR*>("abc"), 3, FALSE);
    m_model->clearRecord();
    std::vector<UCHAR> none;
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_PURGE_2, none, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(RingCount(&c()->Ring), 0u);
    const auto calls = m_model->vendorCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, 8);
    EXPECT_EQ(calls[0].value, 2);
}

TEST_F(ConverterIoctl, PipeListNamesBothInterruptPipesAndRefusesAShortBuffer) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    // The list is a 4-byte count followed by 44 bytes for each pipe, 92 bytes for two. The 0xCC
    // filling keeps untouched bytes from passing as zeros.
    std::vector<UCHAR> b(4 + 2 * 44, 0xCC);
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_GET_PIPE_INFO, b, 0, static_cast<ULONG>(b.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(m_info, b.size());
    EXPECT_EQ(le32(b.data()), 2u);
    // In each entry byte 2 is the endpoint address, 0x81 for the input pipe and 0x02 for the
    // output pipe, and the name starts at byte 12.
    const UCHAR* in = b.data() + 4;
    const UCHAR* out = in + 44;
    EXPECT_EQ(in[0], 0x80);
    EXPECT_EQ(in[1], 1);
    EXPECT_EQ(in[2], 0x81);
    EXPECT_EQ(le32(in + 4), 8u);
    EXPECT_EQ(le32(in + 8), 8u);
    EXPECT_STREQ(reinterpret_cast<const char*>(in + 12), "\\PIPE00");
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[2], 0x02);
    EXPECT_STREQ(reinterpret_cast<const char*>(out + 12), "\\PIPE01");

    // 50 bytes would hold the count and one entry (48 bytes) but not the second, and the request
    // is refused rather than cut short.
    std::vector<UCHAR> small(50, 0);
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_GET_PIPE_INFO, small, 0, 50), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ConverterIoctl, DescriptorsComeBackAsTheConverterHasThem) {
    UsbConverterOptions o;
    ASSERT_EQ(plug(o), STATUS_SUCCESS);
    std::vector<UCHAR> b(256, 0);
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_GET_DEVICE_DESCRIPTOR, b, 0, 256), STATUS_SUCCESS);
    // The expected bytes come from the simulator with the same options that were plugged in, so
    // the test holds no copy of the descriptors.
    const auto device = zv::sim::converterDeviceDescriptor(o);
    ASSERT_EQ(m_info, device.size());
    EXPECT_TRUE(std::equal(device.begin(), device.end(), b.begin()));
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_GET_CONFIG_DESCRIPTOR, b, 0, 256), STATUS_SUCCESS);
    const auto config = zv::sim::converterConfiguration(o);
    ASSERT_EQ(m_info, config.size());
    EXPECT_TRUE(std::equal(config.begin(), config.end(), b.begin()));
    // 9 bytes is the length of the configuration header alone; asking for just that part is
    // refused and not answered in part. No output at all gives a different status.
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_GET_CONFIG_DESCRIPTOR, b, 0, 9), STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> none;
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_GET_DEVICE_DESCRIPTOR, none, 0, 0), STATUS_UNSUCCESSFUL);
}

TEST_F(ConverterIoctl, VendorByteRequestsAnswerTheStatusLowByte) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    m_model->clearRecord();
    // The second input byte becomes the request's value (0x21), and the first byte is overwritten
    // with the status on return.
    std::vector<UCHAR> b = {0, 0x21};
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_VENDOR_REQUEST, b, 2, 1), STATUS_SUCCESS);
    EXPECT_EQ(m_info, 1u);
    EXPECT_EQ(b[0], 0);  // STATUS_SUCCESS
    b = {0, 0x10};
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_VENDOR_READ, b, 2, 2), STATUS_SUCCESS);
    EXPECT_EQ(m_info, 2u);
    EXPECT_EQ(b[0], 0);
    // The raw form sends the whole input as the request's data with value 0, instead of taking a
    // value from it.
    b = {0xAB, 0xCD, 0xEF};
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_RAW_VENDOR_REQUEST, b, 3, 1), STATUS_SUCCESS);
    const auto calls = m_model->vendorCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].request, 0x10);
    EXPECT_EQ(calls[0].value, 0x21);
    EXPECT_TRUE(calls[0].data.empty());
    EXPECT_EQ(calls[1].request, 0x10);
    EXPECT_TRUE(calls[1].in);
    EXPECT_EQ(calls[2].value, 0);
    EXPECT_EQ(calls[2].data, (std::vector<std::uint8_t>{0xAB, 0xCD, 0xEF}));

    // Both forms need two input bytes, and the read also needs two output bytes; one byte less in
    // either place is refused.
    b = {0};
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_VENDOR_REQUEST, b, 1, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_VENDOR_READ, b, 2, 1), STATUS_UNSUCCESSFUL);
}

// Bytes 4 and 5 choose the operation, 0 to read and 1 to select, and byte 8 carries the alternate
// setting. Operation 2 is not supported.
TEST_F(ConverterIoctl, AlternateSettingIsReadAndSelected) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    std::vector<UCHAR> record(10, 0);
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_ALTERNATE_SETTING, record, 10, 10), STATUS_SUCCESS);
    EXPECT_EQ(m_info, 10u);
    EXPECT_EQ(le16(record.data() + 6), 0u);
    putLe16(record.data() + 4, 1);
    record[6] = 0;
    record[8] = 3;
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_ALTERNATE_SETTING, record, 10, 10), STATUS_SUCCESS);
    // The model is asked first and the driver's own reading afterwards, so the selection is shown
    // to have reached the converter and to be reported back.
    EXPECT_EQ(m_model->alternate(), 3);
    putLe16(record.data() + 4, 0);
    ASSERT_EQ(ioctl(IOCTL_CONVERTER_ALTERNATE_SETTING, record, 10, 10), STATUS_SUCCESS);
    EXPECT_EQ(le16(record.data() + 8), 3u);
    putLe16(record.data() + 4, 2);
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_ALTERNATE_SETTING, record, 10, 10), STATUS_NOT_SUPPORTED);
}

TEST_F(ConverterIoctl, SerialCodesAreTakenWithoutEffectAndOthersAreNotTheConvertersOwn) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    std::vector<UCHAR> none;
    // These codes carry the serial port's device type 0x1B. The last accepted one, 0x001B009C, has
    // 0x001B00A0 as its next neighbour, which the second loop expects to be refused.
    for (ULONG code : {0x001B0004u, 0x001B0050u, 0x001B009Cu}) {
        EXPECT_TRUE(IsConverterIoctl(code)) << std::hex << code;
        EXPECT_EQ(ioctl(code, none, 0, 0), STATUS_SUCCESS);
        EXPECT_EQ(m_info, 0u);
    }
    for (ULONG code : {0x001B00A0u, 0x00222010u, 0x00310004u, 0x003100DCu})
        EXPECT_FALSE(IsConverterIoctl(code)) << std::hex << code;
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_NOP, none, 0, 0), STATUS_SUCCESS);
    // A pipe reset works on the pipe that the request was opened on; without one it is an invalid
    // parameter, and with the input pipe it succeeds.
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_RESET_PIPE, none, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_RESET_PIPE, none, 0, 0, c()->InPipe), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_CONVERTER_GET_PORT_STATUS, none, 0, 0), STATUS_SUCCESS);
}

}  // namespace
