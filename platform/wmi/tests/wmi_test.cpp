/*
 * Checks the WMI layer without depending on the machine's own hardware or services. Query parsing,
 * unit names and unit files are tested as pure functions over tables of cases. Services, the
 * locator and the present devices are replaced through process-wide hooks, which a test has to put
 * back before it ends. The hardware classes run their real code over a fake sysfs tree and a
 * registry in a temporary directory, both set up by the fixture, and read the results through
 * instancesOf.
 */
#include "zv/platform/wmi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zv/platform/devinfo.h"
#include "zv/platform/registry.h"
#include "zv/platform/sysinfo.h"

using namespace zv::platform;
using namespace zv::platform::wmi;
namespace fs = std::filesystem;

namespace {

std::string textOf(const Object& o, const char* name) {
    auto v = o.get(name);
    return v && v->vt == VT_BSTR ? v->text : "<none>";
}

// A null cls marks a query that must be refused. The second row shows that keywords match in
// either case and that runs of blanks and tabs count as one separator, while the class name comes
// back as written.
TEST(Query, OnlySelectAllFromAClass) {
    struct Case {
        const char* query;
        const char* cls;
    } cases[] = {
        {"select * from Win32_Service", "Win32_Service"},
        {"SELECT  *\tFROM   Win32_SerialPort", "Win32_SerialPort"},
        {"select Name from Win32_Service", nullptr},
        {"select * from Win32_Service where Name='x'", nullptr},
        {"select * from", nullptr},
        {"select * from Win32_Serv'ice", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto cls = selectAllClass(c.query);
        EXPECT_EQ(cls.value_or("<none>"), c.cls ? c.cls : "<none>") << c.query;
    }
}

// Goes through the whole path a client takes: locator, namespace, query. The namespace matches
// regardless of case.
TEST(Query, TheServicesObjectOfRootCimv2) {
    std::unique_ptr<Locator> locator;
    ASSERT_EQ(createLocator(&locator), WBEM_S_NO_ERROR);
    std::unique_ptr<Services> services;
    EXPECT_EQ(locator->connectServer("\\\\.\\root\\default", &services), WBEM_E_INVALID_NAMESPACE);
    ASSERT_EQ(locator->connectServer("\\\\.\\ROOT\\CIMV2", &services), WBEM_S_NO_ERROR);
    std::vector<Object> objects;
    // This query is well formed and fails only at the class table; the next one already fails in
    // the parser.
    EXPECT_EQ(services->execQuery("WQL", "select * from Win32_NoSuchClass", &objects),
              WBEM_E_INVALID_CLASS);
    EXPECT_EQ(services->execQuery("WQL", "delete everything", &objects), WBEM_E_INVALID_QUERY);
    // The query itself is valid here, so the error can come from the language alone.
    EXPECT_EQ(services->execQuery("SQL", "select * from Win32_Service", &objects),
              WBEM_E_INVALID_QUERY_TYPE);
}

// The factory's result reaches the caller unchanged, even a failure. Setting null brings the
// machine's own locator back, which the last line proves.
TEST(Query, ATestPutsItsOwnLocator) {
    setLocatorFactoryForTesting([](std::unique_ptr<Locator>*) { return hresult(0x80040154); });
    std::unique_ptr<Locator> locator;
    EXPECT_EQ(createLocator(&locator), hresult(0x80040154));
    setLocatorFactoryForTesting(nullptr);
    EXPECT_EQ(createLocator(&locator), WBEM_S_NO_ERROR);
}

TEST(Services, RecordsAsWin32Service) {
    setServiceSourceForTesting([] {
        return std::vector<ServiceRecord>{{"SCardSvr", "Manual", true, "/usr/sbin/pcscd"},
                                          {"cron", "Auto", false, ""}};
    });
    std::vector<Object> objects;
    // The lower-case class name, and "name" below, check that classes and properties are found
    // regardless of case.
    ASSERT_EQ(instancesOf("win32_service", &objects), WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(textOf(objects[0], "name"), "SCardSvr");
    EXPECT_EQ(textOf(objects[0], "StartMode"), "Manual");
    EXPECT_EQ(objects[0].get("Started")->vt, VT_BOOL);
    EXPECT_TRUE(objects[0].get("Started")->boolean);
    EXPECT_EQ(textOf(objects[0], "PathName"), "/usr/sbin/pcscd");
    // An empty program becomes a property that exists with a null value. The unknown property on
    // the next line yields no value at all, and callers can tell the two apart.
    EXPECT_EQ(objects[1].get("PathName")->vt, VT_NULL);
    EXPECT_FALSE(objects[1].get("NoSuchProperty"));
    setServiceSourceForTesting(nullptr);
}

TEST(Services, UnitNamesAndStartModes) {
    EXPECT_EQ(serviceNameOfUnit("pcscd.service"), "SCardSvr");
    EXPECT_EQ(serviceNameOfUnit("zvdrvhost.service"), "zvdrvhost");
    // With nothing in front of the suffix there is no name to cut out, so the text stays whole.
    EXPECT_EQ(serviceNameOfUnit(".service"), ".service");
    // The states in the last two rows are in neither list of startModeOfUnitFileState and fall
    // through to Manual.
    struct Case {
        const char* state;
        const char* mode;
    } cases[] = {{"enabled", "Auto"},      {"enabled-runtime", "Auto"},
                 {"disabled", "Disabled"}, {"masked", "Disabled"},
                 {"static", "Manual"},     {"indirect", "Manual"},
                 {"generated", "Manual"},  {"", "Manual"}};
    for (const Case& c : cases) EXPECT_EQ(startModeOfUnitFileState(c.state), c.mode) << c.state;
}

// The second case covers indentation, the prefixes "-@", a carriage return and a second ExecStart:
// the first one wins, so the result is /bin/sh. ExecStartPre must not pass for ExecStart, and an
// unclosed quote takes the rest of the line.
TEST(Services, TheProgramOfAUnitFile) {
    struct Case {
        const char* file;
        const char* program;
    } cases[] = {
        {"[Unit]\nDescription=x\n[Service]\nExecStart=/usr/sbin/pcscd --foreground --auto-exit\n",
         "/usr/sbin/pcscd"},
        {"[Service]\n  ExecStart=-@/bin/sh sh -c true\r\nExecStart=/second\n", "/bin/sh"},
        {"[Service]\nExecStart=\"/opt/my app/run\" x\n", "/opt/my app/run"},
        {"[Service]\nExecStart=\"/unclosed\n", "/unclosed"},
        {"[Unit]\nExecStart=/not/in/service\n", ""},
        {"[Service]\nExecStartPre=/pre\nExecStop=/stop\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(execStartProgram(c.file), c.program) << c.file;
}

// Gives each test an empty sysfs tree and registry of its own. The process id in the directory
// name keeps test processes that run at the same time apart.
class Sysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("wmi_" + std::to_string(getpid()));
        fs::create_directories(root / "reg");
        setenv("ZV_REGISTRY_DIR", (root / "reg").c_str(), 1);
        setSysfsRootForTesting((root / "sys").string());
    }
    void TearDown() override {
        setSysfsRootForTesting("");
        unsetenv("ZV_REGISTRY_DIR");
        fs::remove_all(root);
    }
    // Creates the parent directories too. A file such as "device/x" therefore serves to make the
    // directory "device" exist, which is what the serial port code looks for.
    void file(const std::string& rel, const std::string& text) {
        fs::create_directories((root / "sys" / rel).parent_path());
        std::ofstream(root / "sys" / rel) << text;
    }
    std::vector<Object> query(const char* cls) {
        std::vector<Object> objects;
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(instancesOf(cls, &objects), WBEM_S_NO_ERROR);
        return objects;
    }
    fs::path root;
};

// 0x0c0330 splits into 0x0C03, a USB controller, and 0x30, xHCI. The display adapter gives 0x0300
// and the unreadable class gives no number, so both are passed over. There are no subsystem files,
// hence the zeros after SUBSYS_.
TEST_F(Sysfs, UsbControllersByTheirProgrammingInterface) {
    file("bus/pci/devices/0000:00:14.0/class", "0x0c0330\n");
    file("bus/pci/devices/0000:00:14.0/vendor", "0x8086\n");
    file("bus/pci/devices/0000:00:14.0/device", "0xa36d\n");
    file("bus/pci/devices/0000:00:14.0/revision", "0x10\n");
    file("bus/pci/devices/0000:00:02.0/class", "0x030000\n");  // a display adapter
    file("bus/pci/devices/0000:00:1a.0/class", "not a number\n");
    const auto o = query("Win32_USBController");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(textOf(o[0], "Description"), "USB xHCI Compliant Host Controller");
    EXPECT_EQ(textOf(o[0], "DeviceID"),
              "PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\0000:00:14.0");
}

TEST_F(Sysfs, SerialPortsWithAUartOrOnUsbUnderTheirComNames) {
    file("class/tty/ttyS0/type", "4\n");
    file("class/tty/ttyS0/device/x", "");
    file("class/tty/ttyS1/type", "0\n");  // no UART
    file("class/tty/ttyS1/device/x", "");
    file("class/tty/ttyUSB0/device/x", "");
    file("class/tty/tty1/device/x", "");  // a console
    HKEY key{};
    ASSERT_EQ(
        regCreateKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    // The size of 5 counts the four letters of "COM1" and its terminating zero.
    regSetValue(key, "/dev/ttyS0", REG_SZ, reinterpret_cast<const std::uint8_t*>("COM1"), 5);
    regCloseKey(key);
    const auto o = query("Win32_SerialPort");
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(textOf(o[0], "DeviceID"), "COM1");
    EXPECT_EQ(textOf(o[0], "Description"), "Communications Port");
    // ttyUSB0 has no entry in the serial map, so its device path stands in for the COM name. It
    // needs no type file either, since that check is for ttyS ports.
    EXPECT_EQ(textOf(o[1], "DeviceID"), "/dev/ttyUSB0");
}

TEST_F(Sysfs, MotherboardAndPcmcia) {
    // Before the files exist, both queries succeed with no objects: missing sysfs folders are not
    // an error.
    EXPECT_TRUE(query("Win32_MotherboardDevice").empty());
    EXPECT_TRUE(query("Win32_PCMCIAController").empty());
    file("class/dmi/id/board_name", "X570\n");
    file("class/dmi/id/board_vendor", "Maker\n");
    file("class/pcmcia_socket/pcmcia_socket0/x", "");
    const auto board = query("Win32_MotherboardDevice");
    ASSERT_EQ(board.size(), 1u);
    EXPECT_EQ(textOf(board[0], "DeviceID"), "Motherboard");
    EXPECT_EQ(textOf(board[0], "Name"), "Maker X570");
    EXPECT_EQ(textOf(query("Win32_PCMCIAController")[0], "DeviceID"), "PCMCIA\\pcmcia_socket0");
}

// Stands for a machine with a single device that has a description but no friendly name.
struct OneDevice final : DeviceSource {
    std::optional<std::vector<DeviceRecord>> presentDevices() override {
        DeviceRecord d;
        d.instanceId = "USB\\VID_E7A2&PID_0003\\1";
        d.problem = 0;
        d.properties[SPDRP_DEVICEDESC] = textProperty("VEDA Reader");
        return std::vector<DeviceRecord>{d};
    }
};

TEST_F(Sysfs, PnpEntitiesAreThePresentDevices) {
    // The hook is global, so the query has to run between this line and the reset at the end.
    setDeviceSourceForTesting(std::make_shared<OneDevice>());
    const auto o = query("Win32_PnPEntity");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(textOf(o[0], "Description"), "VEDA Reader");
    EXPECT_EQ(textOf(o[0], "DeviceID"), "USB\\VID_E7A2&PID_0003\\1");
    setDeviceSourceForTesting(nullptr);
}

}  // namespace
