// Port names ("<class>;<device>;<protocol type>;<popup>;<description>") as the settings hold
// them, and the frame checks (LRC, CRC-16) the port drivers run over what a reader sends. Every
// field read or written stays inside its buffer and is terminated; a device field names no free
// path; a frame with its own check appended always reads as intact.
//
// Input: buffer size (1 byte), field number (1 byte), a replacement text (length-prefixed), the
// port name.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"
#include "Port.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

void CheckTerminated(const std::vector<char>& buffer) {
    ZV_FUZZ_CHECK(std::memchr(buffer.data(), 0, buffer.size()) != nullptr);
}

void CheckFrames(const std::vector<uint8_t>& frame) {
    const uint16_t crc = FrameCrc16(frame.data(), frame.size());
    for (uint32_t mode : {0u, 1u}) {
        CheckValue check{mode, 0};
        CheckValueStart(&check);
        for (uint8_t b : frame) CheckValueAdd(&check, b);
        if (mode == 0) {
            CheckValueAdd(&check, FrameLrc(frame.data(), frame.size()));
        } else {
            CheckValueAdd(&check, static_cast<uint8_t>(crc & 0xFF));
            CheckValueAdd(&check, static_cast<uint8_t>(crc >> 8));
        }
        ZV_FUZZ_CHECK(CheckValueGood(&check) == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const size_t bufferSize = in.byte() + 1u;
    const int field = in.byte() % 8;
    const std::vector<uint8_t> textBytes = in.piece();
    const std::vector<uint8_t> nameBytes = in.rest();
    CheckFrames(nameBytes);

    const std::string name(nameBytes.begin(), std::find(nameBytes.begin(), nameBytes.end(), 0));
    const std::string text(textBytes.begin(), std::find(textBytes.begin(), textBytes.end(), 0));

    std::vector<char> buffer(bufferSize);
    if (PortNameGetField(field, name.c_str(), buffer.data(), buffer.size())) {
        CheckTerminated(buffer);
        ZV_FUZZ_CHECK(std::strchr(buffer.data(), ';') == nullptr);
    }
    std::vector<char> device(bufferSize);
    if (PortNameGetDevice(name.c_str(), device.data(), device.size())) CheckTerminated(device);
    const int portClass = PortNameGetClass(name.c_str());
    const int type = PortNameGetReaderType(name.c_str());
    if (PortDeviceValid(portClass, device.data()) &&
        (portClass == PORT_COM || portClass == PORT_USB)) {
        ZV_FUZZ_CHECK(std::strchr(device.data(), '/') == nullptr);
    }

    // Edits work in place on a copy in a buffer of the given size.
    std::vector<char> edited(std::max(bufferSize, name.size() + 1));
    std::memcpy(edited.data(), name.c_str(), name.size() + 1);
    PortNameSetField(field, text.c_str(), edited.data(), edited.size());
    CheckTerminated(edited);
    PortNameSetReaderType(edited.data(), edited.size(), type + 1);
    CheckTerminated(edited);
    PortNameUpdateDescription(edited.data(), edited.size());
    CheckTerminated(edited);

    std::vector<char> description(bufferSize);
    PortNameDescription(portClass, device.data(), type, description.data(), description.size());
    CheckTerminated(description);
    std::vector<char> defaultName(bufferSize);
    DefaultPortName(portClass, field, type, defaultName.data(), defaultName.size());
    return 0;
}
