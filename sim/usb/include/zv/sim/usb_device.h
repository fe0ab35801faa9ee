// A simulated USB device for the bus's simulated back end: descriptors and string descriptors,
// standard requests answered from them, class and vendor requests and OUT data for a model to
// answer, IN transfers that wait for the data the model queues, stalls, and a transfer log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zv/usbd/bus.h"

namespace zv::sim {

using zv::usbd::SetupPacket;
using zv::usbd::UsbResult;

struct UsbLogEntry {
    enum class Kind { Control, Out, In, ClearHalt, ResetPort, SetConfiguration, SetInterface };
    Kind kind = Kind::Control;
    std::uint8_t endpoint = 0;  // or the configuration value / interface number
    SetupPacket setup;
    std::vector<std::uint8_t> data;
    UsbResult result = UsbResult::Ok;
};

class UsbDeviceModel : public zv::usbd::UsbDevice {
  public:
    UsbDeviceModel(std::vector<std::uint8_t> deviceDescriptor,
                   std::vector<std::uint8_t> configuration);

    // String descriptor 0 (the language list); without one the device has no strings at all.
    void setLanguages(std::vector<std::uint16_t> languages);
    void setString(std::uint8_t index, const std::u16string& text);
    std::vector<std::uint8_t>& deviceDescriptor() { return m_device; }
    std::vector<std::uint8_t>& configuration() { return m_configuration; }

    // Data for an IN endpoint: each chunk ends one transfer; a transfer with less room than the
    // chunk ends as an overrun.
    void queueIn(std::uint8_t endpoint, std::vector<std::uint8_t> chunk);
    // Drops the chunks queued for an IN endpoint that no transfer has taken yet.
    void clearIn(std::uint8_t endpoint);
    // The endpoint answers every transfer with a stall until its halt is cleared.
    void stall(std::uint8_t endpoint);
    std::size_t pendingReads(std::uint8_t endpoint) const;

    std::vector<UsbLogEntry> log() const;
    // Waits (real time, as a guard against a hang) until the log satisfies pred.
    bool waitForLog(const std::function<bool(const std::vector<UsbLogEntry>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // zv::usbd::UsbDevice
    UsbResult control(const SetupPacket& setup, std::vector<std::uint8_t>& data) override;
    UsbResult setConfiguration(std::uint8_t value) override;
    UsbResult setInterface(std::uint8_t interface, std::uint8_t alternate) override;
    std::uint64_t submit(std::uint8_t endpoint, std::vector<std::uint8_t> out, std::size_t inLength,
                         Done done) override;
    void cancel(std::uint64_t id) override;
    UsbResult clearHalt(std::uint8_t endpoint) override;
    UsbResult resetPort() override;
    void detached() override;

    std::uint8_t configurationValue() const;

  protected:
    // What the model does with OUT data and with class and vendor requests (it answers with
    // queueIn for its IN endpoints). Called without the model's lock.
    virtual UsbResult onOut(std::uint8_t endpoint, const std::vector<std::uint8_t>& data);
    virtual UsbResult onRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    void addLog(UsbLogEntry e) const;

  private:
    struct Read {
        std::uint64_t id;
        std::size_t length;
        Done done;
    };
    UsbResult standard(const SetupPacket& setup, std::vector<std::uint8_t>& data);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_logCv;
    std::vector<std::uint8_t> m_device, m_configuration;
    std::map<std::uint8_t, std::vector<std::uint8_t>> m_strings;
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> m_data;
    std::map<std::uint8_t, std::deque<Read>> m_reads;
    std::map<std::uint8_t, bool> m_stalled;
    mutable std::vector<UsbLogEntry> m_log;
    std::uint64_t m_nextId = 0;
    std::uint8_t m_configurationValue = 0;
    bool m_gone = false;
};

// Descriptor bytes, written field by field.
std::vector<std::uint8_t> deviceDescriptorBytes(std::uint16_t idVendor, std::uint16_t idProduct,
                                                std::uint16_t bcdDevice,
                                                std::uint8_t iManufacturer = 1,
                                                std::uint8_t iProduct = 2,
                                                std::uint8_t iSerialNumber = 3);
std::vector<std::uint8_t> interfaceDescriptorBytes(std::uint8_t number, std::uint8_t endpoints,
                                                   std::uint8_t cls, std::uint8_t subClass = 0,
                                                   std::uint8_t protocol = 0);
std::vector<std::uint8_t> endpointDescriptorBytes(std::uint8_t address, std::uint8_t type,
                                                  std::uint16_t maxPacket,
                                                  std::uint8_t interval = 0);
// A configuration descriptor (value 1) around the given interface, endpoint and class bytes.
std::vector<std::uint8_t> configurationBytes(const std::vector<std::uint8_t>& body,
                                             std::uint8_t interfaces, bool remoteWakeup);

}  // namespace zv::sim
