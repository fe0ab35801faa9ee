// A USB-to-serial converter of the maker, as its driver shows it to user mode on the converter
// device "\\.\USBVEDA%i": the converter requests (line settings, modem control and status,
// purges, software and hardware version, the driver's own commands) in the 10-byte control
// record, and the byte stream to and from a simulated serial reader behind it. Writes reach the
// reader in transfers of 8 bytes; a read completes once the requested count has arrived or the
// driver's read time-out (a constant plus a time per requested byte) has run out, on the process
// clock. The converter's DTR or RTS output is wired to the reader's modem lines as its hardware
// version says.
//
//   auto reader = std::make_shared<zv::sim::BlockReader>();
//   auto converter = std::make_shared<zv::sim::ConverterModel>(reader);
//   zv::sim::plugConverter(0, converter);        // the library opens "\\.\USBVEDA0"
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "zv/platform/converter_codes.h"
#include "zv/platform/device.h"
#include "zv/sim/serial_reader.h"

namespace zv::sim {

struct ConverterOptions {
    // Major, minor, build, feature flags (converter_codes.h kFlag*).
    std::array<uint8_t, 4> software = {1, 7, 5,
                                       platform::converter::kFlagVeda |
                                           platform::converter::kFlagPurgeRequest8 |
                                           platform::converter::kFlagPermanentRead};
    // Byte 2: which output drives the reader's lines (kHwRtsOnDtrLine: the DTR output drives
    // both; kHwDtrOnRtsLine: the RTS output does; neither: the lines stay on).
    std::array<uint8_t, 4> hardware = {2, 1, platform::converter::kHwRtsOnDtrLine, 0};
    bool driverCommands = true;  // the driver answers request 255
    bool versionAnswers = true;  // request 16 is answered
    std::chrono::milliseconds readConstant{300};
    std::chrono::milliseconds readPerByte{20};
    std::size_t receiveBuffer = 512;  // bytes beyond it are lost
};

class ConverterModel : public platform::DeviceBackend {
  public:
    explicit ConverterModel(std::shared_ptr<SerialReaderModel> reader,
                            ConverterOptions options = {});
    ~ConverterModel() override;

    // Reads block until released (a converter whose driver hangs); a blocked read ends with
    // ERROR_OPERATION_ABORTED when released.
    void hang(bool on);
    // Opens fail with ERROR_FILE_NOT_FOUND, as for a converter that was unplugged.
    void setPresent(bool present);

    // What the host did, for assertions.
    std::vector<platform::converter::Record> requests() const;
    bool dtr() const;  // the converter's outputs
    bool rts() const;
    bool permanentReading() const;
    int openCount() const;
    std::vector<uint8_t> written() const;  // every byte the host wrote
    uint32_t baud() const;                 // of the last line setting, 0 for none
    std::size_t pending() const;           // bytes that arrived and were not read

    // platform::DeviceBackend
    std::uint32_t open() override;
    void close() override;
    std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got) override;
    std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written) override;
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::size_t& returned) override;

  private:
    class Output;
    using Time = platform::Clock::Monotonic;
    struct Arrival {
        Time at;
        uint8_t byte;
    };

    std::uint32_t control(const platform::converter::Record& r, std::span<std::uint8_t> out,
                          std::size_t& returned);
    void setLines(uint8_t changes);
    void notifyLines();
    void takeDueLocked(Time now);
    bool dsrLocked(Time now);

    std::shared_ptr<SerialReaderModel> m_reader;
    ConverterOptions m_options;
    std::unique_ptr<Output> m_output;
    Time m_start;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_hang = false;
    bool m_present = true;
    bool m_open = false;
    int m_openCount = 0;
    bool m_dtr = true;
    bool m_rts = true;
    bool m_permanent = false;
    uint32_t m_baud = 0;
    std::deque<Arrival> m_inFlight;  // sent by the reader, not arrived yet
    std::deque<uint8_t> m_received;  // the driver's receive buffer
    std::vector<std::pair<Time, bool>> m_dsrChanges;
    bool m_dsr = false;
    std::vector<platform::converter::Record> m_requests;
    std::vector<uint8_t> m_written;
};

// Plugs a converter in under "\\.\USBVEDA<index>" (0 to 31) for platform/device; null unplugs
// it. False for an index out of range.
bool plugConverter(int index, std::shared_ptr<ConverterModel> converter);

}  // namespace zv::sim
