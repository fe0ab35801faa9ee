// Real USB devices through libusb-1.0, for the driver host service: hot-plug, and only devices
// that a model of the driver store names are taken (the Linux driver is detached from those
// alone and given back when the device leaves the bus).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zv/usbd/bus.h"

namespace zv::usbd {

class ZVUSBD_HOSTAPI LibusbBackend {
  public:
    // Whether the host takes a device, by the hardware ids the bus would report for it.
    using Accept = std::function<bool(const std::vector<std::string>& hardwareIds)>;

    // Starts libusb, plugs every present device that accept takes into the running bus and
    // follows arrivals and departures. Null with the reason when libusb cannot start.
    static std::unique_ptr<LibusbBackend> start(Accept accept, std::string* error);
    virtual ~LibusbBackend() = default;
    // Ports of the devices taken now.
    virtual std::vector<std::uint32_t> ports() const = 0;
};

// Takes the devices for which an INF of the store has a model.
ZVUSBD_HOSTAPI LibusbBackend::Accept storeModels(const std::string& store);

}  // namespace zv::usbd
