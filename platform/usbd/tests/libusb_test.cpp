// A real reader through libusb-1.0: runs only when ZV_TEST_USB_DEVICE names an attached device
// as "vvvv:pppp" (hexadecimal); the device is taken by the bus and given back afterwards.
#include "zv/usbd/libusb.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "zv/sim/usb_host.h"

namespace {

TEST(UsbdLibusb, NamedDeviceIsTakenByTheBus) {
    const char* named = std::getenv("ZV_TEST_USB_DEVICE");
    if (!named || !*named) GTEST_SKIP() << "ZV_TEST_USB_DEVICE names no attached device";
    unsigned vid = 0, pid = 0;
    ASSERT_EQ(std::sscanf(named, "%4x:%4x", &vid, &pid), 2) << named;
    zv::sim::UsbHost host({});
    ASSERT_TRUE(host.ok());
    const auto ids =
        zv::usbd::hardwareIds(static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid), 0);
    std::string error;
    auto backend = zv::usbd::LibusbBackend::start(
        [&](const std::vector<std::string>& got) { return got.size() == 2 && got[1] == ids[1]; },
        &error);
    ASSERT_TRUE(backend) << error;
    std::vector<std::uint32_t> ports;
    for (int i = 0; i < 100 && ports.empty(); ++i) {
        zv::kernel::waitForPnpIdle();
        ports = backend->ports();
        if (ports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(zv::usbd::instancePath(ports[0]).rfind(ids[1] + "\\", 0), 0u);
    backend.reset();
}

}  // namespace
