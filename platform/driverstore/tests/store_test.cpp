/*
 * Tests finding a driver package for a device, installing it into the registry, and picking the
 * module file that belongs to a driver name. The fixture gives each test its own temporary
 * directory with a registry and a store inside, so nothing reaches the real ones. A test writes an
 * INF text into the store, lets findDriver choose a model by hardware ID, passes the match to
 * installDriver, and then reads the registry back or checks that the install was refused.
 */
#include "zv/driverstore/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "zv/platform/registry.h"

namespace {

namespace reg = zv::platform;

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/zvstore-XXXXXX";
        m_root = mkdtemp(tmpl);
        // The variable has to be set before the first registry call of the test, so that keys are
        // made below the temporary directory.
        setenv("ZV_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        mkdir((m_root + "/registry").c_str(), 0700);
        m_store = m_root + "/store";
        mkdir(m_store.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    void inf(const std::string& name, const std::string& text) {
        std::ofstream(m_store + "/" + name) << text;
    }
    // Turns a registry value into text so that tests can compare strings: a DWORD of 7 becomes
    // "7". A missing key and a missing value give two different markers, which shows in a failure
    // message which of them was absent.
    std::string value(const std::string& key, const char* name) {
        reg::HKEY k{};
        if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &k) !=
            reg::ERROR_SUCCESS)
            return "<no key>";
        char data[256] = {};
        // One byte less than the buffer is offered, so the zeroed last byte still ends a string
        // that fills it.
        std::uint32_t size = sizeof data - 1, type = 0;
        const bool ok = reg::regQueryValue(k, name, &type, reinterpret_cast<std::uint8_t*>(data),
                                           &size) == reg::ERROR_SUCCESS;
        reg::regCloseKey(k);
        if (!ok) return "<none>";
        if (type == reg::REG_DWORD) return std::to_string(*reinterpret_cast<std::uint32_t*>(data));
        return data;
    }
    std::string m_root, m_store;
};

// HW\ONE stands both in the plain [Models] section and in the NTamd64 one. A match must come from
// the decorated section, since the plain entry would install Old_Install, which has no section
// here.
const char* kPackage =
    "[Version]\nClass=Test\nClassGuid={11111111-2222-3333-4444-555555555555}\n"
    "[Manufacturer]\n%M%=Models,NTamd64\n"
    "[Models]\nOld=Old_Install,HW\\ONE\n"
    "[Models.NTamd64]\n%D1%=Inst,HW\\ONE\n%D2%=Inst,HW\\TWO,HW\\GENERIC\n"
    "[Inst.NT]\n[Inst.NT.HW]\nAddReg=HwReg\n[HwReg]\nHKR,,Num,0x00010001,7\nHKR,,Text,,\"hello\"\n"
    "HKR,Sub,Multi,0x00010000,a,b\nHKR,,Bin,0x00000001,01,ff\n"
    "[Inst.NT.Services]\nAddService=svc,0x00000002,Svc_Inst\n"
    "[Svc_Inst]\nServiceType=1\nStartType=3\nErrorControl=1\nServiceBinary=%12%\\svc.sys\nAddReg="
    "SvcReg\n"
    "[SvcReg]\nHKR,Parameters,Level,0x00010001,2\n"
    "[Strings]\nM=\"Maker\"\nD1=\"Device one\"\nD2=\"Device two\"\n";

TEST_F(StoreTest, BindsTheFirstMatchingModelAndInstallsIt) {
    inf("a.inf", kPackage);
    struct Case {
        std::vector<std::string> ids;
        const char* description;  // empty: no match
    };
    // The second case fails on its first ID and matches on the next, which the model line lists
    // after HW\TWO. The third shows that letter case in IDs does not matter.
    const Case cases[] = {
        {{"HW\\ONE"}, "Device one"},
        {{"HW\\NONE", "HW\\GENERIC"}, "Device two"},
        {{"hw\\two"}, "Device two"},
        {{"HW\\NONE"}, ""},
    };
    for (const Case& c : cases) {
        auto m = zv::driverstore::findDriver(m_store, c.ids);
        if (!*c.description) {
            EXPECT_FALSE(m);
            continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(m->description, c.description);
        EXPECT_EQ(m->installSection, "Inst.NT") << "the decorated section";
        EXPECT_EQ(m->manufacturer, "Maker");
    }
    auto m = zv::driverstore::findDriver(m_store, {"HW\\ONE"});
    std::string service;
    const std::string node = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\X\\0000";
    ASSERT_EQ(zv::driverstore::installDriver(*m, node, &service), 0u);
    EXPECT_EQ(service, "svc");
    EXPECT_EQ(value(node, "Service"), "svc");
    EXPECT_EQ(value(node, "DeviceDesc"), "Device one");
    EXPECT_EQ(value(node, "ClassGUID"), "{11111111-2222-3333-4444-555555555555}");
    // HKR means a different key depending on the section that names it: entries of the .HW section
    // land under the device's "Device Parameters" key, those of the service section under the
    // service's own key.
    EXPECT_EQ(value(node + "\\Device Parameters", "Num"), "7");
    EXPECT_EQ(value(node + "\\Device Parameters", "Text"), "hello");
    // The %12% directory is dropped on the way, so %12%\svc.sys is stored as the bare file name.
    EXPECT_EQ(value("SYSTEM\\CurrentControlSet\\Services\\svc", "ImagePath"), "svc.sys");
    EXPECT_EQ(value("SYSTEM\\CurrentControlSet\\Services\\svc\\Parameters", "Level"), "2");
}

TEST_F(StoreTest, PackagesThatReachOutsideAreRefused) {
    struct Case {
        const char* binary;
        bool installs;
    };
    for (const Case& c :
         {Case{"svc.sys", true}, Case{"%12%\\svc.sys", true}, Case{"%11%\\svc.sys", false},
          Case{"..\\svc.sys", false}, Case{"/usr/lib/svc.sys", false}, Case{"", false}}) {
        std::string text = kPackage;
        // Each case swaps the ServiceBinary value and overwrites the same a.inf, so the store
        // holds one package at a time.
        text.replace(text.find("%12%\\svc.sys"), std::string("%12%\\svc.sys").size(), c.binary);
        inf("a.inf", text);
        auto m = zv::driverstore::findDriver(m_store, {"HW\\ONE"});
        // The package is still found when its binary path is bad; the refusal comes from
        // installDriver.
        ASSERT_TRUE(m);
        EXPECT_EQ(zv::driverstore::installDriver(
                      *m, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\Y\\0000", nullptr) == 0,
                  c.installs)
            << c.binary;
    }
    // HKR is the only root a package may write to.
    std::string text = kPackage;
    // Replaces the three letters of HKR on the Num line alone, so this one entry is the reason for
    // the refusal.
    text.replace(text.find("HKR,,Num"), 3, "HKLM");
    inf("a.inf", text);
    auto m = zv::driverstore::findDriver(m_store, {"HW\\ONE"});
    EXPECT_NE(zv::driverstore::installDriver(*m, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\Z\\0000",
                                             nullptr),
              0u);
}

TEST_F(StoreTest, ModulesComeOnlyFromTheStore) {
    std::ofstream(m_store + "/libzvkdtest.so") << "x";
    chmod((m_store + "/libzvkdtest.so").c_str(), 0755);
    std::string why;
    // zvkdtest.sys is looked up as libzvkdtest.so. The file holds a single byte and is no real
    // library, so the check cannot depend on loading it.
    EXPECT_TRUE(zv::driverstore::storeModule(m_store, "zvkdtest.sys", &why)) << why;
    EXPECT_TRUE(zv::driverstore::storeModule(m_store, "ZVKDTEST.SYS", &why)) << why;
    // The file name itself would match, so it is the directory part that gets the name refused.
    EXPECT_FALSE(zv::driverstore::storeModule(m_store, "sub\\zvkdtest.sys", &why));
    EXPECT_FALSE(zv::driverstore::storeModule(m_store, "unknown.sys", &why));
    EXPECT_FALSE(zv::driverstore::storeModule(m_store, "zvkdbus.sys", &why)) << "not in the store";
    // The name and content stay the same; write permission for group and others is enough to turn
    // the module down.
    chmod((m_store + "/libzvkdtest.so").c_str(), 0777);
    EXPECT_FALSE(zv::driverstore::storeModule(m_store, "zvkdtest.sys", &why))
        << "others may write it";
}

}  // namespace
