// Device information sets on a scratch registry and driver store.
#include "zv/platform/setupdi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zv::platform {
namespace {

// Gives each test its own registry, driver store and INF in a temporary directory, selected
// through environment variables, so no state passes from one test to the next. The tests then
// follow a root-enumerated device from creation and registration to its stored package, selected
// driver and install section.
class SetupDiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's in place, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/zvsetupdi-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        setenv("ZV_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        mkdir((m_root + "/registry").c_str(), 0700);
        setenv("ZV_DRIVER_STORE", (m_root + "/store").c_str(), 1);
        mkdir((m_root + "/store").c_str(), 0755);
        // Unlike the registry and the store, the run directory is only named and not created, so
        // these tests work with no driver host behind it.
        setenv("ZV_DRVHOST_DIR", (m_root + "/run").c_str(), 1);
        // The stream is a temporary, closed at the end of the statement, so the INF is complete on
        // disk before a test reads it. It offers one model, "Bus", for hardware id VRDBUS with
        // install section Bus_Install, which exists only in its .NT form.
        std::ofstream(m_root + "/pkg.inf")
            << "[Version]\nSignature=\"$Windows NT$\"\nClass=SmartCardReader\n"
               "ClassGuid={50DD5230-BA8A-11D1-BF5D-0000F805F530}\n"
               "[Manufacturer]\n\"ZORVA Systems\"=Models,NTamd64\n[Models.NTamd64]\n"
               "\"Bus\"=Bus_Install,VRDBUS\n"
               "[Bus_Install.NT]\n[Bus_Install.NT.Services]\nAddService=vrdbus,2,Service\n"
               "[Service]\nServiceType=1\nStartType=3\nErrorControl=1\n"
               "ServiceBinary=%12%\\vrdbus.sys\n";
    }
    void TearDown() override {
        for (const char* v : {"ZV_REGISTRY_DIR", "ZV_DRIVER_STORE", "ZV_DRVHOST_DIR"}) unsetenv(v);
        std::filesystem::remove_all(m_root);
    }
    std::string m_root;
};

// Follows a device from an unsaved list element to a registered node. The order matters: the
// driver update finds no device before DIF_REGISTERDEVICE and succeeds after it.
TEST_F(SetupDiTest, ANewRootDeviceIsRegisteredAndGetsItsDriverPackage) {
    HDEVINFO set = SetupDiCreateDeviceInfoList("{50DD5230-BA8A-11D1-BF5D-0000F805F530}", 7);
    ASSERT_NE(set, nullptr);
    SP_DEVINFO_DATA d;
    // The name becomes the middle part of an instance id such as ROOT\VRDBUS\0000, whose parts are
    // separated by backslashes. Empty, dotted and spaced names are refused as well.
    for (const char* bad : {"", "A\\B", "..", "A B"})
        EXPECT_EQ(SetupDiCreateDeviceInfoA(set, bad, nullptr, nullptr, 0, DICD_GENERATE_ID, &d),
                  ERROR_INVALID_DEVINST_NAME)
            << bad;
    ASSERT_EQ(SetupDiCreateDeviceInfoA(set, "VRDBUS", nullptr, nullptr, 0, DICD_GENERATE_ID, &d),
              0u);
    std::string id;
    ASSERT_EQ(SetupDiGetDeviceInstanceIdA(set, &d, &id), 0u);
    EXPECT_EQ(id, "ROOT\\VRDBUS\\0000");
    // The explicit \0 plus the literal's own terminator give the double NUL that ends a
    // REG_MULTI_SZ, so sizeof ids is 6 + 2 = 8 bytes.
    const char ids[] = "VRDBUS\0";
    ASSERT_EQ(
        SetupDiSetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID,
                                          reinterpret_cast<const std::uint8_t*>(ids), sizeof ids),
        0u);
    // No node with that id yet: nothing to install on.
    EXPECT_EQ(UpdateDriverForPlugAndPlayDevicesA(0, "VRDBUS", (m_root + "/pkg.inf").c_str(),
                                                 INSTALLFLAG_FORCE, nullptr),
              ERROR_NO_SUCH_DEVINST);
    ASSERT_EQ(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &d), 0u);
    // ERROR_DI_DO_DEFAULT is the expected answer here and not a failure: in SetupAPI it tells the
    // caller that the default action is still to be done.
    EXPECT_EQ(SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &d), ERROR_DI_DO_DEFAULT);
    SP_DEVINSTALL_PARAMS params;
    ASSERT_EQ(SetupDiGetDeviceInstallParamsA(set, &d, &params), 0u);
    // The 7 is the parent window given when the list was created; the device's install parameters
    // take it over from the list.
    EXPECT_EQ(params.hwndParent, 7u);
    SetupDiDestroyDeviceInfoList(set);

    // Without a running host the package is only stored.
    EXPECT_EQ(UpdateDriverForPlugAndPlayDevicesA(0, "VRDBUS", "pkg.inf", 0, nullptr),
              ERROR_INVALID_PARAMETER);
    // VRXBUS is not among the INF's models, so the call fails on the package itself, while the
    // lower-case vrdbus below does match: hardware ids compare without regard to case.
    EXPECT_EQ(
        UpdateDriverForPlugAndPlayDevicesA(0, "VRXBUS", (m_root + "/pkg.inf").c_str(), 0, nullptr),
        ERROR_NO_COMPAT_DRIVERS);
    EXPECT_EQ(UpdateDriverForPlugAndPlayDevicesA(0, "vrdbus", (m_root + "/pkg.inf").c_str(),
                                                 INSTALLFLAG_FORCE, nullptr),
              0u);
    EXPECT_TRUE(std::filesystem::exists(m_root + "/store/pkg.inf"));

    // The registered node as any later list sees it; a second one gets the next number.
    set = SetupDiCreateDeviceInfoList(nullptr, 0);
    ASSERT_EQ(SetupDiOpenDeviceInfoA(set, "ROOT\\VRDBUS\\0000", 0, 0, &d), 0u);
    std::uint8_t buffer[64];
    std::uint32_t type = 0, need = 0;
    ASSERT_EQ(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type, buffer,
                                                sizeof buffer, &need),
              0u);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), need), std::string("VRDBUS\0\0", 8));
    // Only the hardware id was written for this node, so asking for the manufacturer reports
    // missing data and not a missing device.
    EXPECT_EQ(
        SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_MFG, &type, buffer, sizeof buffer, &need),
        ERROR_INVALID_DATA);
    SP_DEVINFO_DATA second;
    // The lower-case name still yields an upper-case id, and it shares the number sequence of
    // VRDBUS: 0000 is registered, so this one becomes 0001.
    ASSERT_EQ(
        SetupDiCreateDeviceInfoA(set, "vrdbus", nullptr, nullptr, 0, DICD_GENERATE_ID, &second),
        0u);
    ASSERT_EQ(SetupDiGetDeviceInstanceIdA(set, &second, &id), 0u);
    EXPECT_EQ(id, "ROOT\\VRDBUS\\0001");
    EXPECT_EQ(SetupDiOpenDeviceInfoA(set, "ROOT\\NONE\\0000", 0, 0, &d), ERROR_NO_SUCH_DEVINST);
    SetupDiDestroyDeviceInfoList(set);
}

// Builds the device by writing its registry keys directly, without the create and register calls,
// then reads it back through the list functions up to the choice of its install section.
TEST_F(SetupDiTest, AnInstalledDevicesPropertiesDriverAndHardwareKey) {
    namespace fs = std::filesystem;
    // Placed straight into the store, since the driver search below is given no INF path and has
    // to find the package there.
    fs::copy_file(m_root + "/pkg.inf", m_root + "/store/pkg.inf");
    HKEY k{};
    const std::string node = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\VRDBUS\\0003";
    // Creating the subkey also creates the node above it. Device Parameters is the key that
    // SetupDiOpenDevRegKey opens for DIREG_DEV, so UnitNo has to be written here and not on the
    // node itself.
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, (node + "\\Device Parameters").c_str(),
                           KEY_ALL_ACCESS, &k),
              0u);
    const std::uint32_t unit = 2;
    regSetValue(k, "UnitNo", REG_DWORD, reinterpret_cast<const std::uint8_t*>(&unit), 4);
    regCloseKey(k);
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, node.c_str(), KEY_ALL_ACCESS, &k), 0u);
    const char ids[] = "VRDBUS\0";
    regSetValue(k, "HardwareID", REG_MULTI_SZ, reinterpret_cast<const std::uint8_t*>(ids),
                sizeof ids);
    // Two bytes, the letter and its NUL. The one-byte buffer below is therefore too small, and the
    // call reports the 2 bytes needed.
    regSetValue(k, "Mfg", REG_SZ, reinterpret_cast<const std::uint8_t*>("M"), 2);
    regCloseKey(k);

    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, 0);
    SP_DEVINFO_DATA d;
    ASSERT_EQ(SetupDiOpenDeviceInfoA(set, "ROOT\\VRDBUS\\0003", 0, 0, &d), 0u);
    std::uint8_t small[1];
    std::uint32_t type = 0, need = 0;
    EXPECT_EQ(
        SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_MFG, &type, small, sizeof small, &need),
        ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(need, 2u);
    HKEY hw = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    ASSERT_NE(hw, HKEY{});
    std::uint32_t v = 0, size = 4;
    EXPECT_EQ(regQueryValue(hw, "UnitNo", &type, reinterpret_cast<std::uint8_t*>(&v), &size), 0u);
    EXPECT_EQ(v, 2u);
    regCloseKey(hw);

    SP_DRVINFO_DATA driver;
    // Opening a device selects no driver; SetupDiSelectBestCompatDrv has to run first, matching
    // the node's HardwareID against the models of the stored INF.
    EXPECT_EQ(SetupDiGetSelectedDriverA(set, &d, &driver), ERROR_NO_DRIVER_SELECTED);
    ASSERT_EQ(SetupDiSelectBestCompatDrv(set, &d), 0u);
    ASSERT_EQ(SetupDiGetSelectedDriverA(set, &d, &driver), 0u);
    EXPECT_STREQ(driver.Description, "Bus");
    SP_DRVINFO_DETAIL_DATA detail;
    ASSERT_EQ(SetupDiGetDriverInfoDetailA(set, &d, &driver, &detail, sizeof detail, &need), 0u);
    // The driver detail carries the section name as the model line gives it, without a platform
    // suffix. Turning it into the section to install is a separate step, done below on the opened
    // INF.
    EXPECT_STREQ(detail.SectionName, "Bus_Install");
    EXPECT_EQ(std::string(detail.InfFileName), m_root + "/store/pkg.inf");

    unsigned line = 0;
    HINF inf = SetupOpenInfFileA(detail.InfFileName, nullptr, INF_STYLE_WIN4, &line);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE_INF);
    char section[256];
    // Bus_Install becomes Bus_Install.NT because the INF has that decorated section. Service has
    // no decorated form, so the next call returns the name unchanged.
    ASSERT_EQ(
        SetupDiGetActualSectionToInstallA(inf, detail.SectionName, section, sizeof section, &need),
        0u);
    EXPECT_STREQ(section, "Bus_Install.NT");
    ASSERT_EQ(SetupDiGetActualSectionToInstallA(inf, "Service", section, sizeof section, &need),
              0u);
    EXPECT_STREQ(section, "Service");
    SetupCloseInfFile(inf);
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace zv::platform
