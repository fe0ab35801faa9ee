// The maker's USB-to-serial converter as its driver meets it on the USB bus: one interface
// whose alternate settings differ only in the polling interval of their interrupt endpoints
// (IN 0x81 and OUT 0x02, 8 bytes each), vendor requests for the line (0x01), the modem lines
// and purges (0x02), the modem status (0x04), the old purge (0x08) and the registers (0x10 IN:
// 1 software version and feature flags, 2 hardware bytes, 4 write flow control and ready), and a
// serial reader behind it. OUT packets reach the reader at once; what the reader sends arrives
// at the converter when it is due on the test's virtual clock and waits there, in packets of at
// most 8 bytes, for the driver's interrupt-IN transfers.
//
//   auto reader = std::make_shared<zv::sim::NativeReader>();
//   auto converter = std::make_shared<zv::sim::UsbConverterModel>(reader, options,
//       [&clock](auto d, auto f) { clock.at(d, std::move(f)); }, [&clock] { return clock.elapsed();
//       });
//   host.plug(converter);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "zv/platform/serial.h"
#include "zv/sim/serial_reader.h"
#include "zv/sim/usb_device.h"

namespace zv::sim {

struct UsbConverterOptions {
    std::uint16_t vendorId = 0xE7A2;
    std::uint16_t productId = 0x0100;  // the first converter; the second one is 0x0200
    // Register 1 (also the user-mode version request 16/1): major, minor, build, feature flags
    // (0x20 the converter reads permanently, 0x40 register 4 tells the write flow control).
    std::array<std::uint8_t, 4> software = {1, 7, 5, 0x34};
    // Register 2: byte 2 bits 1 and 2 say how the outputs drive the reader's lines (bit 2: the
    // DTR output drives both, bit 1: the RTS output does, neither: both lines stay on).
    std::array<std::uint8_t, 4> hardware = {2, 1, 0x04, 0};
    // Register 4 byte 0 bit 0: the driver waits for the ready bit after each OUT packet.
    bool writeFlowControl = false;
    // After each OUT packet the ready bit stays clear for this many register reads.
    unsigned busyReads = 0;
    // One alternate setting per interval (ms), in this order.
    std::vector<std::uint8_t> intervals = {10, 8, 4, 2, 1};
};

class UsbConverterModel : public UsbDeviceModel {
  public:
    static constexpr std::uint8_t kIn = 0x81, kOut = 0x02;
    using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    using Now = std::function<std::chrono::milliseconds()>;

    UsbConverterModel(std::shared_ptr<SerialReaderModel> reader, UsbConverterOptions options = {},
                      Schedule schedule = nullptr, Now now = nullptr);
    ~UsbConverterModel() override;

    // The reader drops off the line (its cable is pulled) or comes back.
    void setReaderConnected(bool connected);

    // What the driver did, for assertions.
    struct VendorCall {
        std::uint8_t request = 0;
        bool in = false;
        std::uint16_t value = 0, index = 0;
        std::vector<std::uint8_t> data;
    };
    std::vector<VendorCall> vendorCalls() const;
    std::vector<std::vector<std::uint8_t>> outPackets() const;
    std::vector<std::uint8_t> written() const;  // every byte the reader got
    bool dtr() const;  // the converter's outputs as the driver last set them
    bool rts() const;
    std::uint32_t baud() const;        // 0 until the driver set one the converter knows
    std::uint8_t lineControl() const;  // the last stop-bit and parity value
    std::uint8_t alternate() const;    // the alternate setting last selected
    void clearRecord();

  protected:
    UsbResult onOut(std::uint8_t endpoint, const std::vector<std::uint8_t>& data) override;
    UsbResult onRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data) override;

  public:
    UsbResult setInterface(std::uint8_t interface, std::uint8_t alternate) override;

  private:
    class Output;
    struct Shared;  // what scheduled arrivals reach, alive as long as one is pending

    void lines(std::uint8_t changes);
    void arrive(std::vector<std::uint8_t> bytes);
    void purge();

    std::shared_ptr<SerialReaderModel> m_reader;
    UsbConverterOptions m_options;
    Schedule m_schedule;
    Now m_now;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<Output> m_output;

    mutable std::mutex m_lock;  // what follows; never held while the reader or the bus runs
    bool m_dtr = false, m_rts = false;
    std::uint32_t m_baud = 0;
    std::uint8_t m_lineControl = 0;
    std::uint8_t m_alternate = 0;
    unsigned m_busy = 0;
    bool m_connected = true;
    std::vector<std::pair<std::chrono::microseconds, bool>> m_dsr;  // changes, by line time
    std::vector<VendorCall> m_calls;
    std::vector<std::vector<std::uint8_t>> m_packets;
    std::vector<std::uint8_t> m_written;
};

// The descriptors of a converter with these options (device and configuration).
std::vector<std::uint8_t> converterDeviceDescriptor(const UsbConverterOptions& o);
std::vector<std::uint8_t> converterConfiguration(const UsbConverterOptions& o);

}  // namespace zv::sim
