/*
 * Exercises the building of device records from attribute maps, the parsing of interface links,
 * and the machine's source run on a made-up file tree. The tests on attributes need no files:
 * reader() gives a good set, which a test alters before it checks the record that comes back. The
 * Machine tests lay out a sysfs tree, an empty registry folder and the path of a driver host
 * folder that does not exist, and point the library at them through environment variables and a
 * test hook. Those settings and an installed device source outlast a single call, so they are put
 * back before the next test.
 */
#include "zv/platform/devinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zv/platform/registry.h"
#include "zv/platform/sysinfo.h"

using namespace zv::platform;
namespace fs = std::filesystem;

namespace {

std::string text(const DeviceRecord& d, std::uint32_t spdrp) {
    auto p = d.property(spdrp);
    if (!p || p->type != REG_SZ || p->data.empty()) return "<none>";
    return std::string(p->data.begin(), p->data.end() - 1);
}

// A missing property gives an empty list, the same as a value without items.
std::vector<std::string> items(const DeviceRecord& d, std::uint32_t spdrp) {
    auto p = d.property(spdrp);
    return p ? multiTextItems(p->data) : std::vector<std::string>{};
}

UsbAttributes reader() {
    UsbAttributes a;
    a.name = "1-2.3";
    // The values end in a newline, as sysfs writes them; the ids expected below have none.
    a.device = {{"idVendor", "e7a2\n"},       {"idProduct", "0003\n"},
                {"bcdDevice", "0112\n"},      {"bDeviceClass", "00\n"},
                {"product", "VEDA Reader\n"}, {"manufacturer", "ZORVA\n"},
                {"serial", "1234\n"},         {"busnum", "1\n"}};
    // Device class 00 leaves the class to the interfaces, so the compatible ids expected below
    // come from this 0b.
    a.interfaces = {{{"bInterfaceClass", "0b\n"},
                     {"bInterfaceSubClass", "00\n"},
                     {"bInterfaceProtocol", "00\n"},
                     {"driver", "usbfs"}}};
    return a;
}

TEST(UsbDevice, IdsAsWindowsBuildsThem) {
    const auto d = usbDeviceRecord(reader());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->instanceId, "USB\\VID_E7A2&PID_0003\\1234");
    EXPECT_EQ(
        items(*d, SPDRP_HARDWAREID),
        (std::vector<std::string>{"USB\\VID_E7A2&PID_0003&REV_0112", "USB\\VID_E7A2&PID_0003"}));
    EXPECT_EQ(items(*d, SPDRP_COMPATIBLEIDS),
              (std::vector<std::string>{"USB\\Class_0B&SubClass_00&Prot_00",
                                        "USB\\Class_0B&SubClass_00", "USB\\Class_0B"}));
    EXPECT_EQ(text(*d, SPDRP_DEVICEDESC), "VEDA Reader");
    EXPECT_EQ(text(*d, SPDRP_MFG), "ZORVA");
    EXPECT_EQ(text(*d, SPDRP_CLASS), "SmartCardReader");
    EXPECT_EQ(text(*d, SPDRP_SERVICE), "usbfs");
    // Port 3 is the last number of the name 1-2.3, and hub 1 agrees with its bus.
    EXPECT_EQ(text(*d, SPDRP_LOCATION_INFORMATION), "Port_#0003.Hub_#0001");
    EXPECT_EQ(d->problem, CM_PROB_NONE);
    EXPECT_EQ(d->hardwareIds()->size(), 2u);
}

TEST(UsbDevice, ACompositeDeviceAndOneWithoutDriver) {
    UsbAttributes a = reader();
    a.interfaces.push_back({{"bInterfaceClass", "03\n"}});
    a.interfaces[0].erase("driver");
    // A backslash separates the parts of an instance id, so a serial holding one cannot serve as
    // the last part. The numbers of the name take its place: 1-2.3 gives 1&2&3.
    a.device["serial"] = "bad\\serial";
    const auto d = usbDeviceRecord(a);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->instanceId, "USB\\VID_E7A2&PID_0003\\6&1&2&3") << "the location, not the serial";
    EXPECT_EQ(items(*d, SPDRP_COMPATIBLEIDS).back(), "USB\\COMPOSITE");
    EXPECT_EQ(d->problem, CM_PROB_FAILED_INSTALL);
    EXPECT_EQ(text(*d, SPDRP_SERVICE), "<none>");
}

TEST(UsbDevice, IdsThatAreNoHexNumbersOfTheirWidthGiveNoDevice) {
    // In turn: too short, too long, not hexadecimal, empty, and with more text after the newline.
    for (const char* bad : {"e7a", "e7a2x", "g7a2", "", "e7a2\n\n9"}) {
        UsbAttributes a = reader();
        a.device["idVendor"] = bad;
        EXPECT_FALSE(usbDeviceRecord(a)) << bad;
    }
    UsbAttributes a = reader();
    a.device.erase("bcdDevice");
    EXPECT_FALSE(usbDeviceRecord(a));
}

TEST(UsbDevice, TextsLoseControlCharactersAndStayShort) {
    UsbAttributes a = reader();
    // The literal is in two pieces because a hexadecimal escape takes in every hexadecimal digit
    // that follows: the a, d and e of "ader" would otherwise join the \x01.
    a.device["product"] = std::string(
                              "Re\x01"
                              "ader\r") +
                          std::string(300, 'x');
    const auto d = usbDeviceRecord(a);
    ASSERT_TRUE(d);
    EXPECT_EQ(text(*d, SPDRP_DEVICEDESC).substr(0, 6), "Reader");
    // Of the 308 characters given, the two control characters go; the 306 left are cut to 255.
    EXPECT_EQ(text(*d, SPDRP_DEVICEDESC).size(), 255u);
}

TEST(Links, TheInstanceIdOfAnInterfaceLink) {
    struct Case {
        const char* link;
        const char* id;
    } cases[] = {
        {"\\\\?\\USB#VID_E7A2&PID_0003#1234#{50dd5230-ba8a-11d1-bf5d-0000f805f530}",
         "USB\\VID_E7A2&PID_0003\\1234"},
        {"\\\\?\\ROOT#VRDBUS#0000#{guid}\\ref", "ROOT\\VRDBUS\\0000"},
        {"\\\\?\\#{guid}", nullptr},
        {"USB#VID#1#{guid}", nullptr},
        {"\\\\?\\USB#VID#1", nullptr},
        {"\\\\?\\USB\\X#{g}", nullptr},
    };
    for (const Case& c : cases) {
        const auto id = instanceIdOfLink(c.link);
        if (c.id) {
            EXPECT_EQ(id.value_or("<none>"), c.id);
        } else {
            EXPECT_FALSE(id) << c.link;
        }
    }
}

class Machine : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps the trees of test programs running at the same time apart.
        root = fs::temp_directory_path() / ("devinfo_" + std::to_string(getpid()));
        fs::create_directories(root / "reg");
        setenv("ZV_REGISTRY_DIR", (root / "reg").c_str(), 1);
        setenv("ZV_DRVHOST_DIR", (root / "nohost").c_str(), 1);
        setSysfsRootForTesting((root / "sys").string());
        const fs::path devices = root / "sys/bus/usb/devices";
        const fs::path dev = devices / "1-2";
        fs::create_directories(dev / "1-2:1.0");
        fs::create_directories(root / "sys/bus/usb/drivers/usbfs");
        // sysfs shows a bound driver as a link whose target ends in the driver's name, here usbfs.
        fs::create_directory_symlink(root / "sys/bus/usb/drivers/usbfs", dev / "1-2:1.0/driver");
        // The spelled-out pair in the first item gives the list its element type; the bare braces
        // after it convert to that type.
        for (auto [f, v] : {std::pair{"idVendor", "e7a2"},
                            {"idProduct", "0003"},
                            {"bcdDevice", "0100"},
                            {"bDeviceClass", "00"},
                            {"serial", "77"}}) {
            std::ofstream(dev / f) << v << "\n";
        }
        std::ofstream(dev / "1-2:1.0/bInterfaceClass") << "0b\n";
        fs::create_directories(devices / "usb1");  // a root hub
        std::ofstream(devices / "usb1/idVendor") << "1d6b\n";
    }
    void TearDown() override {
        setSysfsRootForTesting("");
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("ZV_DRVHOST_DIR");
        fs::remove_all(root);
    }
    fs::path root;
};

TEST_F(Machine, SysfsDevicesWithTheirRegistryNode) {
    HKEY key{};
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE,
                           "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_E7A2&PID_0003\\77",
                           KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const std::string service = "zorccid";
    // The size counts the closing zero, which is part of a REG_SZ value and which text() takes off
    // again.
    regSetValue(key, "Service", REG_SZ, reinterpret_cast<const std::uint8_t*>(service.c_str()),
                static_cast<std::uint32_t>(service.size() + 1));
    const std::uint8_t flags[4] = {0, 0, 0, 0};
    regSetValue(key, "ConfigFlags", REG_DWORD, flags, 4);
    regCloseKey(key);
    const auto devices = deviceSource()->presentDevices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u) << "the root hub is left out; no driver host answers";
    const DeviceRecord& d = devices->front();
    EXPECT_EQ(d.instanceId, "USB\\VID_E7A2&PID_0003\\77");
    EXPECT_EQ(text(d, SPDRP_SERVICE), "zorccid") << "the registry node's value wins";
    EXPECT_EQ(d.property(SPDRP_CONFIGFLAGS)->type, REG_DWORD);
    EXPECT_EQ(text(d, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME),
              (root / "sys/bus/usb/devices/1-2").string());
}

// No value means that the list could not be had; an empty list would mean a machine without
// devices.
struct FixedSource final : DeviceSource {
    std::optional<std::vector<DeviceRecord>> presentDevices() override { return std::nullopt; }
};

TEST_F(Machine, ATestPutsItsOwnSource) {
    setDeviceSourceForTesting(std::make_shared<FixedSource>());
    EXPECT_FALSE(deviceSource()->presentDevices());
    // Without this, later tests in the same process would still get the fixed source.
    setDeviceSourceForTesting(nullptr);
    EXPECT_TRUE(deviceSource()->presentDevices());
}

}  // namespace
