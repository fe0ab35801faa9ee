// What the USB port driver takes from a converter: the answers to its version requests (from
// which it classifies the device and opens it again when the handshake is inconsistent), and an
// answer frame that its collection gathers into the frame queue and hands out as header and
// body. Whatever the converter answers, the driver stays inside its queue and the caller's
// buffer, and every collection ends (on virtual time).
//
// Input: a mode byte (bit 0 native, bit 1 CRC, bit 2 a small buffer, bit 3 no driver
// commands), the software and the hardware version answers (4 bytes each, length-prefixed so
// that a short answer is possible), then the bytes the converter delivers, in the pieces of
// its reads.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "PortTypes.h"
#include "USB.h"
#include "USBSerial32.h"
#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "zv/platform/converter_codes.h"
#include "zv/platform/device.h"

namespace {

namespace cv = zv::platform::converter;

// A converter that answers as the input says.
struct ScriptedConverter : zv::platform::DeviceBackend {
    std::vector<uint8_t> software, hardware;
    bool driverCommands = true;
    std::deque<uint8_t> stream;
    std::uint32_t open() override { return 0; }
    void close() override {}
    std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got) override {
        got = std::min(buffer.size(), stream.size());
        std::copy_n(stream.begin(), got, buffer.begin());
        stream.erase(stream.begin(), stream.begin() + static_cast<long>(got));
        // The driver's read time-out passes when nothing more comes.
        if (got < buffer.size()) zv::platform::currentClock().sleepFor(std::chrono::milliseconds(200));
        return 0;
    }
    std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written) override {
        written = data.size();
        return 0;
    }
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::size_t& returned) override {
        returned = 0;
        if (code != cv::IOCTL_CONVERTER_CONTROL) return 0;
        const auto r = cv::decodeRecord(in);
        if (!r) return zv::platform::ERROR_INVALID_PARAMETER;
        const std::vector<uint8_t>* answer = nullptr;
        if (r->request == cv::kRequestVersion) answer = r->value == 1 ? &software : &hardware;
        if (r->request == cv::kRequestDriverCommand && !driverCommands) return 50;
        if (!answer || out.size() < cv::kRecordSize) return 0;
        const auto record = cv::encodeRecord(*r);
        std::copy(record.begin(), record.end(), out.begin());
        for (std::size_t i = 0; i < 4 && i < answer->size(); ++i) out[5 + i] = (*answer)[i];
        returned = answer->size() >= 4 ? cv::kRecordSize : 5 + answer->size();
        return 0;
    }
};

std::shared_ptr<ScriptedConverter> g_converter;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateFolder();
    zvfuzz::UseVirtualClock();
    g_converter = std::make_shared<ScriptedConverter>();
    zv::platform::registerDeviceBackend("\\\\.\\USBVEDA0", g_converter);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    g_converter->software = in.piece();
    g_converter->hardware = in.piece();
    g_converter->driverCommands = !(mode & 8);
    const std::vector<uint8_t> stream = in.rest();
    g_converter->stream.assign(stream.begin(), stream.end());

    PortDriverState port{};
    if (UsbOpen(&port, "\\\\.\\USBVEDA0") != 1) return 0;
    ZV_FUZZ_CHECK(port.PnPIdLength >= 1 && port.PnPIdLength <= sizeof port.PnPId);
    ZV_FUZZ_CHECK(port.PnPId[port.PnPIdLength - 1] == '\0');
    UsbSetParameter(&port, 200, 0, 8, 1, 1, (mode & 2) ? 1 : 0);
    // The write empties the queue; the answer is what the converter then delivers.
    const std::uint8_t ask[] = {0x12, 0x00, 0x00, 0x12};
    g_converter->stream.assign(stream.begin(), stream.end());
    ZV_FUZZ_CHECK(UsbWrite(&port, sizeof ask, ask, 1000) == 0);
    g_converter->stream.assign(stream.begin(), stream.end());
    const std::uint32_t capacity = (mode & 4) ? 6 : 600;
    std::vector<std::uint8_t> buffer(capacity);
    const int protocol = (mode & 1) ? PROTOCOL_NATIVE : PROTOCOL_BLOCK;
    for (int frame = 0; frame < 2; ++frame) {
        const int r = UsbRead(&port, protocol, buffer.data(), capacity);
        const std::uint32_t header = protocol == PROTOCOL_BLOCK ? 3 : 2;
        ZV_FUZZ_CHECK(r == IS_OVERFLOW || r == IS_TIMEOUT || r == IS_CHECKSUM ||
                      (r > 0 && static_cast<std::uint32_t>(r) + header <= capacity));
        const ConverterDevice* d = USBDeviceOf(port.Handle);
        ZV_FUZZ_CHECK(d->Received <= kConverterQueueSize && d->ReadPos <= kConverterQueueSize);
    }
    UsbClose(&port);
    return 0;
}
