// The host's side of the USB stack stand-in: the bus driver that reports one physical device
// object per attached device, and the one back-end interface behind it, with two kinds of device:
// simulated models (sim/usb) and real devices through libusb-1.0 (zv/usbd/libusb.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zv/kernel/wdm.h"

#define ZVUSBD_HOSTAPI __attribute__((visibility("default")))

namespace zv::usbd {

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

enum class UsbResult { Ok, Stall, Gone, Cancelled, Overrun, Error };

// One attached device as the bus sees it. Control, configuration and reset calls return when
// done; bulk and interrupt transfers are asynchronous: done runs exactly once, on any thread,
// maybe before submit returns. Every call may come from any thread.
class ZVUSBD_HOSTAPI UsbDevice {
  public:
    using Done = std::function<void(UsbResult, std::vector<std::uint8_t> data)>;

    virtual ~UsbDevice() = default;
    // data: the OUT bytes, or in return the IN bytes (at most setup.wLength).
    virtual UsbResult control(const SetupPacket& setup, std::vector<std::uint8_t>& data) = 0;
    virtual UsbResult setConfiguration(std::uint8_t value) = 0;  // 0: unconfigured
    virtual UsbResult setInterface(std::uint8_t interface, std::uint8_t alternate) = 0;
    // endpoint: the address (bit 7 set for IN). OUT transfers carry out; IN ones ask for up to
    // inLength bytes. Returns the transfer's id for cancel().
    virtual std::uint64_t submit(std::uint8_t endpoint, std::vector<std::uint8_t> out,
                                 std::size_t inLength, Done done) = 0;
    // Ends a submitted transfer as cancelled if it is still going; nothing otherwise.
    virtual void cancel(std::uint64_t id) = 0;
    virtual UsbResult clearHalt(std::uint8_t endpoint) = 0;
    virtual UsbResult resetPort() = 0;
    // Called by the bus once the device is detached; nothing reaches it afterwards.
    virtual void detached() {}
};

// Starts the bus in the running kernel: its built-in driver and its root device. Idempotent.
ZVUSBD_HOSTAPI NTSTATUS startBus();

// Plugs a device into a free port of the bus; it is enumerated from its descriptors. port gets
// the port number (from 1). The bus keeps the device until detach or the kernel's shutdown.
ZVUSBD_HOSTAPI NTSTATUS attach(std::shared_ptr<UsbDevice> device, std::uint32_t* port);
// Unplugs it at once: its transfers fail as on a real unplug, the kernel removes its stack.
ZVUSBD_HOSTAPI NTSTATUS detach(std::uint32_t port);
// The device's instance path ("USB\VID_E7A2&PID_3001\0001") once the kernel enumerated it.
ZVUSBD_HOSTAPI std::string instancePath(std::uint32_t port);
// Remote wake-up from the device: completes the wait-wake request its driver armed. false
// when none was armed.
ZVUSBD_HOSTAPI bool remoteWakeup(std::uint32_t port);
// The device power state the device's stack last set (D0 when it set none).
ZVUSBD_HOSTAPI DEVICE_POWER_STATE devicePowerState(std::uint32_t port);

// The hardware ids the bus reports for a device descriptor: "USB\VID_vvvv&PID_pppp&REV_rrrr"
// and "USB\VID_vvvv&PID_pppp".
ZVUSBD_HOSTAPI std::vector<std::string> hardwareIds(std::uint16_t idVendor, std::uint16_t idProduct,
                                                    std::uint16_t bcdDevice);

}  // namespace zv::usbd
