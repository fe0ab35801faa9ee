// A tap on a USB CCID reader's bulk pipes: the device is passed through unchanged, and each CCID
// message that crosses them is told as one line (its type by name, slot, sequence number, and
// for a reply its status and error) before it reaches the other side. The message's data is
// never told, only its length: it may carry a PIN.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zv/usbd/bus.h"

namespace zv::sim {

// The line for one message: from the host to the reader (a command) or back (a reply).
std::string ccidMessageLine(bool toReader, const std::vector<std::uint8_t>& message);

class CcidTap : public zv::usbd::UsbDevice {
  public:
    using Line = std::function<void(const std::string&)>;
    CcidTap(std::shared_ptr<zv::usbd::UsbDevice> device, Line line, std::uint8_t bulkOut = 0x01,
            std::uint8_t bulkIn = 0x82);

    zv::usbd::UsbResult control(const zv::usbd::SetupPacket& setup,
                                std::vector<std::uint8_t>& data) override;
    zv::usbd::UsbResult setConfiguration(std::uint8_t value) override;
    zv::usbd::UsbResult setInterface(std::uint8_t interface, std::uint8_t alternate) override;
    std::uint64_t submit(std::uint8_t endpoint, std::vector<std::uint8_t> out, std::size_t inLength,
                         Done done) override;
    void cancel(std::uint64_t id) override;
    zv::usbd::UsbResult clearHalt(std::uint8_t endpoint) override;
    zv::usbd::UsbResult resetPort() override;
    void detached() override;

  private:
    // A reply longer than one transfer goes on in the next ones: only its first is told.
    void replyTransfer(const std::vector<std::uint8_t>& data);

    std::shared_ptr<zv::usbd::UsbDevice> m_device;
    Line m_line;
    std::uint8_t m_bulkOut, m_bulkIn;
    std::mutex m_lock;
    std::size_t m_replyLeft = 0;
};

}  // namespace zv::sim
