// zorccex.so as the CCID driver loads it: a reader whose MiniDriver value names it makes
// zorccid.so load it from the driver store by its service; the module uses the loaded CCID
// driver's classes and registers with it; it goes with its last reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "zorccex_slots.h"
#include "zv/platform/registry.h"
#include "zv/sim/ccid_reader.h"
#include "zv/sim/usb_host.h"

namespace {

namespace reg = zv::platform;

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

bool keyExists(const std::string& key) {
    reg::HKEY k{};
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &k) !=
        reg::ERROR_SUCCESS)
        return false;
    reg::regCloseKey(k);
    return true;
}

void setString(const std::string& key, const char* name, const std::string& v) {
    reg::HKEY k{};
    ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_ALL_ACCESS, &k),
              reg::ERROR_SUCCESS);
    reg::regSetValue(k, name, reg::REG_SZ, reinterpret_cast<const std::uint8_t*>(v.c_str()),
                     static_cast<std::uint32_t>(v.size() + 1));
    reg::regCloseKey(k);
}

TEST(ZorccexModule, TheCcidDriverLoadsItFromTheStoreAndItGoesWithItsLastReader) {
    zv::sim::UsbHost host({ZORCCID_MODULE, ZORCCID_INF, ZORCCEX_MODULE});
    ASSERT_TRUE(host.ok());
    // Its service, and the card-slot ids of its readers bound to the CCID driver.
    setString("SYSTEM\\CurrentControlSet\\Services\\ZORCCEX", "ImagePath", "zorccex.sys");
    writeZorccexSlotInf(host.store());
    setString("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_E7A2&PID_3001\\0001\\Device Parameters",
              "MiniDriver", "ZORCCEX");
    auto reader = std::make_shared<zv::sim::CcidReaderModel>();
    const std::uint32_t port = host.plug(reader);
    ASSERT_NE(port, 0u);
    const std::string usb = zv::usbd::instancePath(port);
    EXPECT_TRUE(has(zv::kernel::startedDevices(), usb));
    EXPECT_TRUE(has(zv::kernel::loadedDrivers(), "zorccid"));
    EXPECT_TRUE(has(zv::kernel::loadedDrivers(), "ZORCCEX"));
    EXPECT_TRUE(keyExists("SYSTEM\\CurrentControlSet\\Enum\\ZORCCEX_E7A2_3001\\CARDSLOT0"));
    host.unplug(port);
    EXPECT_FALSE(has(zv::kernel::loadedDrivers(), "ZORCCEX"));
    EXPECT_FALSE(has(zv::kernel::loadedDrivers(), "zorccid"));
}

}  // namespace
