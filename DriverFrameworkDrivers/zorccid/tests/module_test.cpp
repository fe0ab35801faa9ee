// zorccid.so as the driver host loads it: from the driver store through its INF, on a simulated
// reader plugged into the USB bus; unloaded when its last reader goes.
#include <gtest/gtest.h>

#include <algorithm>

#include "zv/platform/registry.h"
#include "zv/sim/ccid_reader.h"
#include "zv/sim/usb_host.h"

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Takes a path relative to the Enum key. Any failure to open it for reading counts as absent, not
// only a missing key.
bool enumKeyExists(const std::string& path) {
    namespace reg = zv::platform;
    reg::HKEY k{};
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + path;
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &k) !=
        reg::ERROR_SUCCESS)
        return false;
    reg::regCloseKey(k);
    return true;
}

TEST(ZorccidModule, LoadsFromTheStoreStartsTheReaderAndItsSlotsAndUnloadsWhenItGoes) {
    zv::sim::UsbHost host({ZORCCID_MODULE, ZORCCID_INF});
    ASSERT_TRUE(host.ok());
    zv::sim::CcidReaderConfig config;
    // The highest slot index, not a count: 1 gives two slots, 0 and 1, hence the CARDSLOT0 and
    // CARDSLOT1 keys checked below.
    config.maxSlotIndex = 1;
    auto reader = std::make_shared<zv::sim::CcidReaderModel>(config);
    const std::uint32_t port = host.plug(reader);
    // Stops the test here, as the instance path and the unplug below both need a real port.
    ASSERT_NE(port, 0u);
    const std::string usb = zv::usbd::instancePath(port);
    EXPECT_EQ(usb, "USB\\VID_E7A2&PID_3001\\0001");
    EXPECT_TRUE(has(zv::kernel::startedDevices(), usb));
    EXPECT_TRUE(has(zv::kernel::loadedDrivers(), "zorccid"));
    EXPECT_EQ(reader->configurationValue(), 1);
    // Each slot is enumerated as a child device of its own; the instance ID ends in the slot
    // number, 0000 and 0001.
    EXPECT_TRUE(enumKeyExists("ZORCCID_E7A2_3001\\CARDSLOT0\\0001&0000"));
    EXPECT_TRUE(enumKeyExists("ZORCCID_E7A2_3001\\CARDSLOT1\\0001&0001"));
    // This is the only reader plugged in, so its removal must also take the driver out of the
    // loaded list.
    host.unplug(port);
    EXPECT_FALSE(has(zv::kernel::startedDevices(), usb));
    EXPECT_FALSE(has(zv::kernel::loadedDrivers(), "zorccid"));
}

}  // namespace
