// The system page's texts: version, hardware, drives, file versions and WMI.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "Diagnosis.h"
#include "SystemPage.h"
#include "fake_wmi.h"
#include "test_support.h"
#include "zv/platform/strings.h"

using namespace zv::termprobe;
namespace p = zv::platform;
namespace w = zv::platform::wmi;

namespace {

// Builds the input for one table row. The defaults describe a plain workstation: no service pack,
// product type 1 and no suite bits.
p::OsVersionInfo version(std::uint32_t platform, std::uint32_t major, std::uint32_t minor,
                         std::string csd = "", std::uint8_t product = 1, std::uint16_t suite = 0) {
    p::OsVersionInfo v;
    v.platformId = platform;
    v.majorVersion = major;
    v.minorVersion = minor;
    // The high bits are set on purpose: printed unmasked, the number would be 167774760 and miss
    // the expected "Build 2600".
    v.buildNumber = 0x0A000000 | 2600;  // only the low 16 bits are the build
    v.csdVersion = std::move(csd);
    v.productType = product;
    v.suiteMask = suite;
    return v;
}

// Each row feeds a made-up version to WindowsVersionText and compares the whole text, spaces
// included. With an empty csdVersion, the edition's own trailing space and the one before "(Build"
// both remain, hence the double space after "Personal".
TEST(WindowsVersion, EveryFamilyAndEdition) {
    // The suite rows show that the description goes by the whole mask, not by single bits: 0x100
    // gives the Remote Desktop sentence, while 0x300, which contains 0x100, gives none and only
    // turns Professional into Personal.
    struct Case {
        p::OsVersionInfo v;
        // True takes the edition from productType and suiteMask in the version. False takes it
        // from the product type string, where "lanmannt" becomes "Server" and an unknown word such
        // as "Custom" is printed as it is.
        bool extended;
        std::string productType;
        std::string want;
    } cases[] = {
        {version(0, 1, 0), true, "", "Microsoft Win32s "},
        {version(1, 4, 0, " C"), true, "", "Microsoft Windows 95 OSR2 "},
        {version(1, 4, 0, " A"), true, "", "Microsoft Windows 95 "},
        {version(1, 4, 10, " A"), true, "", "Microsoft Windows 98 SE "},
        {version(1, 4, 90), true, "", "Microsoft Windows Me "},
        {version(1, 5, 0), true, "", ""},
        {version(2, 5, 1, "Service Pack 3", 1, 0x100), true, "",
         "Microsoft Windows XP Professional Service Pack 3 (Build 2600)\r\nwSuiteMask = Remote "
         "Desktop is supported (interactive session). This value is set unless application "
         "server mode. (0x100)"},
        {version(2, 5, 1, "", 1, 0x300), true, "",
         "Microsoft Windows XP Personal  (Build 2600)\r\nwSuiteMask =  (0x300)"},
        {version(2, 5, 2, "", 3, 0x80), true, "",
         "Windows Server 2003 DataCenter Server  (Build "
         "2600)\r\nwSuiteMask = Windows Server 2008 "
         "Datacenter, Windows Server 2003, Datacenter "
         "Edition, or Windows 2000 Datacenter Server is "
         "installed. (0x80)"},
        {version(2, 5, 0, "", 3, 0x2), true, "",
         "Microsoft Windows 2000 Advanced Server  (Build "
         "2600)\r\nwSuiteMask = Windows Server 2008 "
         "Enterprise, Windows Server 2003, Enterprise "
         "Edition, or Windows 2000 Advanced Server is "
         "installed. (0x2)"},
        {version(2, 6, 0, "", 2), true, "",
         "Windows Vista / Windows Server 2008  (Build 2600)\r\nwSuiteMask =  (0x0)"},
        {version(2, 4, 0, "SP6"), false, "lanmannt",
         "Microsoft Windows NT Server version 4.0 SP6 (Build 2600)\r\nwSuiteMask =  (0x0)"},
        {version(2, 10, 0, "Debian", 1, 0x100), false, "Custom",
         "MajorVersion=10, MinorVersion=0Custom Debian (Build 2600)\r\nwSuiteMask = Remote "
         "Desktop is supported (interactive session). This value is set unless application "
         "server mode. (0x100)"},
        {version(2, 10, 0, "", 1, 0), false, "",
         "MajorVersion=10, MinorVersion=0 (Build "
         "2600)\r\nwSuiteMask =  (0x0)"},
    };
    for (const Case& c : cases) {
        const std::string type = c.productType;
        // The product type goes in as a callback, and the lambda holds its own copy of the string.
        EXPECT_EQ(WindowsVersionText(c.v, c.extended, [type] { return type; }), c.want);
    }
}

// The overload without arguments asks the platform layer itself, so only the parts that stay fixed
// are compared, not the whole text.
TEST(WindowsVersion, ThisMachineAnswersAsACurrentWindows) {
    const std::string text = WindowsVersionText();
    // rfind with position 0 can match only at the start, so this is a prefix test. No separator
    // stands between the minor version and the edition, which gives "0Professional".
    EXPECT_EQ(text.rfind("MajorVersion=10, MinorVersion=0Professional ", 0), 0u) << text;
    EXPECT_NE(text.find("Linux"), std::string::npos);
    EXPECT_NE(text.find("(Build 19045)\r\nwSuiteMask = Remote Desktop"), std::string::npos);
}

// Number bases are mixed without a prefix: the two addresses come out in hex (0x10000 as "10000"),
// while page size, processor type and mask are decimal (15 stays "15", not "f"). The OEM ID is
// left at its default and prints as 0.
TEST(Hardware, TheTextOfTheSystemInfo) {
    p::SystemInfo s;
    s.numberOfProcessors = 4;
    s.pageSize = 4096;
    s.processorType = 8664;
    s.minimumApplicationAddress = 0x10000;
    s.maximumApplicationAddress = 0x7fffffffefff;
    s.activeProcessorMask = 15;
    EXPECT_EQ(HardwareText(s),
              "Hardware information:\r\n\tOEM ID: 0\r\n\tNumber of Processors: 4\r\n\tPage size: "
              "4096\r\n\tProcessor Type: 8664\r\n\tMinimum app address: 10000\r\n\tMaximum app "
              "address: 7fffffffefff\r\n\tActive processor mask: 15\r\n");
}

// Drive E has the type DRIVE_UNKNOWN and gets no line at all, so four drives give three lines, in
// the order of the list.
TEST(Drives, OneLinePerDriveOfAKnownType) {
    p::setDrivesForTesting(std::vector<p::LogicalDrive>{{"C:\\", p::DRIVE_FIXED, "/"},
                                                        {"D:\\", p::DRIVE_CDROM, "/cd"},
                                                        {"E:\\", p::DRIVE_UNKNOWN, "/x"},
                                                        {"F:\\", p::DRIVE_RAMDISK, "/tmp"}});
    EXPECT_EQ(DriveLines(),
              (std::vector<std::string>{"drive C:\\=DRIVE_FIXED", "drive D:\\=DRIVE_CDROM",
                                        "drive F:\\=DRIVE_RAMDISK"}));
    // The drive list is set through a free function and outlives the test, so it is taken back
    // here for the tests that follow.
    p::setDrivesForTesting(std::nullopt);
}

// Checks the edges of the named codes: 0x80041001 and 0x8004102C have names, while their outer
// neighbours 0x80041000 and 0x8004102D fall back to lower-case hex without a prefix, as does
// 0x40004 beside the named 0x40005.
TEST(Wmi, ResultNames) {
    struct Case {
        std::uint32_t code;
        const char* name;
    } cases[] = {{0, "WBEM_NO_ERROR"},
                 {1, "WBEM_S_FALSE"},
                 {0x40005, "WBEM_S_NO_MORE_DATA"},
                 {0x40004, "40004"},
                 {0x80041001, "WBEM_E_FAILED"},
                 {0x80041010, "WBEM_E_INVALID_CLASS"},
                 {0x80041017, "WBEM_E_INVALID_QUERY"},
                 {0x8004102C, "WBEM_E_CANNOT_BE_SINGLETON"},
                 {0x8004102D, "8004102d"},
                 {0x80041000, "80041000"}};
    for (const Case& c : cases) EXPECT_EQ(WmiResultName(w::hresult(c.code)), c.name) << c.code;
}

TEST(Wmi, ValueTexts) {
    // Sets the type only; the matching member, integer or real, has to be filled in afterwards.
    const auto of = [](std::uint16_t vt) { return w::Variant::of(vt); };
    w::Variant i2 = of(w::VT_I2);
    // A negative 16-bit value is widened to 32 bits before the hex part is printed, hence
    // 0xFFFFFFFE and not 0xFFFE.
    i2.integer = -2;
    w::Variant r8 = of(w::VT_R8);
    // Rounded to four decimals and padded on the left to ten characters: "3.1416" has six, so four
    // spaces precede it.
    r8.real = 3.14159;
    w::Variant small = of(w::VT_UI1);
    // A byte that is no printable character shows its number alone; 'A' below also gets the quoted
    // character in front.
    small.integer = 10;
    w::Variant letter = of(w::VT_UI1);
    letter.integer = 'A';
    struct Case {
        w::Variant v;
        const char* text;
    } cases[] = {
        {w::Variant::null(), "<null>"},
        {w::Variant::i4(255), "255 (0xFF)"},
        {i2, "-2 (0xFFFFFFFE)"},
        {r8, "    3.1416"},
        {w::Variant::string("Auto"), "\"Auto\""},
        {w::Variant::boolValue(true), "TRUE"},
        {w::Variant::boolValue(false), "FALSE"},
        {small, "10 (0xA)"},
        {letter, "'A' (65, 0x41)"},
        {of(w::VT_UNKNOWN), ""},
        {of(w::VT_BSTR | w::VT_ARRAY), ""},
        {of(w::VT_EMPTY), "<conversion error>"},
        {of(w::VT_DATE), "<conversion error>"},
    };
    for (const Case& c : cases) EXPECT_EQ(WmiValueText(c.v), c.text) << c.v.vt;
}

// CollectWmi is never handed the fake, which works simply by existing as a member; each test fills
// in its answers before collecting. The section is then read back from m.
class WmiSection : public ::testing::Test {
  protected:
    std::vector<std::string> lines() const { return m.sectionLines(kSystemPage); }
    DiagnosisManager m;
    testsupport::FakeWmi wmi;
    std::vector<std::string> errors;
    // Keeps only the first of the two texts passed, which is enough to tell whether a message was
    // shown.
    std::function<void(const std::string&, const std::string&)> show =
        [this](const std::string& t, const std::string&) { errors.push_back(t); };
};

TEST_F(WmiSection, ServicesOfInterestAndTheDeviceClasses) {
    // Has a name but neither StartMode nor Started, so its line ends right after the colon.
    w::Object noStart;
    noStart.set("Name", w::Variant::string("zorva_tpdi"));
    // Answers are looked up by the query text, so these keys must match the collector's queries
    // exactly.
    wmi.answers().objects["select * from Win32_Service"] = {
        testsupport::service("cron", "Auto", true),
        testsupport::service("SCardSvr", "Manual", true), noStart};
    w::Object port;
    port.set("Description", w::Variant::string("Communications Port"));
    port.set("DeviceID", w::Variant::string("COM1"));
    wmi.answers().objects["select * from Win32_SerialPort"] = {port};
    // A failing class puts an error line where its objects would stand, and the classes after it
    // are still queried.
    wmi.answers().failures["select * from Win32_PCMCIAController"] = w::WBEM_E_INVALID_CLASS;
    const std::string services = CollectWmi(m, show);
    EXPECT_EQ(services, "SCardSvr:StartMode=\"Manual\"; Started=TRUE; \r\nzorva_tpdi:\r\n");
    // The returned services text is also the section's first line. Each device class then adds its
    // name as a heading, and classes without objects leave the heading alone. A port's Description
    // becomes the title of its line and is not repeated among the properties.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  services, "Win32_USBController", "Win32_PnPEntity", "Win32_PCMCIAController",
                  "Error on ExecQuery <select * from Win32_PCMCIAController> -> "
                  "WBEM_E_INVALID_CLASS\r\n",
                  "Win32_MotherboardDevice", "Win32_SerialPort",
                  "Communications Port:DeviceID=\"COM1\"; \r\n"}));
    // Failed queries are reported in the section only, never through show.
    EXPECT_TRUE(errors.empty());
}

TEST_F(WmiSection, NoServiceOfInterestStillAppendsItsEmptyLine) {
    const auto before = m.sectionBytes(kSystemPage).size();
    CollectWmi(m, show);
    const auto bytes = m.sectionBytes(kSystemPage);
    // Must hold before bytes[0] is read. The raw bytes are examined because an empty text consists
    // of nothing but its closing zero.
    ASSERT_GT(bytes.size(), before);
    EXPECT_EQ(bytes[0], 0) << "the empty services text with its zero comes first";
}

TEST_F(WmiSection, AFailedServiceQueryGivesItsErrorLine) {
    wmi.answers().failures["select * from Win32_Service"] = w::hresult(0x80041003);
    EXPECT_EQ(CollectWmi(m, show), "");
    EXPECT_EQ(lines().front(),
              "Error on ExecQuery <select * from Win32_Service> -> WBEM_E_ACCESS_DENIED\r\n");
}

TEST_F(WmiSection, NoLocatorGivesTheMessageTextAndStops) {
    // The message text for the code depends on the language, so it is fixed to English for the
    // comparison.
    p::setLanguageOverride(p::Language::English);
    wmi.answers().locator = w::hresult(0x80040154);
    CollectWmi(m, show);
    EXPECT_EQ(lines(), std::vector<std::string>{"ConnectServer: Class not registered\r\n"});
    // Lines are appended to the section, so the first run's line must go before the second run is
    // compared.
    m.Clear(kSystemPage);
    wmi.answers().locator = w::hresult(0x80041234);
    CollectWmi(m, show);
    // A code without a message text is printed as bare hex, and then without the line end that the
    // message brings along.
    EXPECT_EQ(lines(), std::vector<std::string>{"ConnectServer: 80041234"});
    p::setLanguageOverride(std::nullopt);
}

TEST_F(WmiSection, NoConnectionNoLines) {
    wmi.answers().connect = w::WBEM_E_FAILED;
    CollectWmi(m, show);
    EXPECT_FALSE(m.HasData(kSystemPage));
    // Without a connection not even the service query is sent, so the empty services line is
    // missing too.
    EXPECT_TRUE(wmi.answers().asked.empty());
}

TEST(SystemSection, TheWholeCollectionInOrder) {
    testsupport::TempFolder dir("system");
    const std::string windows = dir.path() + "/win", system = windows + "/sys";
    std::filesystem::create_directories(system);
    std::filesystem::create_directories(dir.path() + "/store");
    // The same versioned file serves under both names, so the version lines expected below are
    // known for each of them.
    std::filesystem::copy_file(ZV_VERSIONED_FILE, dir.path() + "/store/libzorvdusb.so");
    std::filesystem::copy_file(ZV_VERSIONED_FILE, windows + "/gina.dll");
    setenv("ZV_DRIVER_STORE", (dir.path() + "/store").c_str(), 1);
    p::setSystemDirectoriesForTesting(windows, system);
    p::setDrivesForTesting(std::vector<p::LogicalDrive>{{"C:\\", p::DRIVE_FIXED, "/"}});
    testsupport::FakeWmi wmi;
    DiagnosisManager m;
    const SystemPageTexts texts = CollectSystemPage(m, nullptr);
    const auto lines = m.sectionLines(kSystemPage);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0].rfind("WindowsVersion=MajorVersion=10", 0), 0u);
    EXPECT_EQ(lines[1], "WindowsDirectory=" + windows);
    EXPECT_EQ(lines[2], "SystemDirectory=" + system);
    EXPECT_EQ(lines[3].rfind("ProcessorInfo=Hardware information:\r\n", 0), 0u);
    EXPECT_EQ(lines[4], "drive C:\\=DRIVE_FIXED");
    EXPECT_EQ(lines[5], "\r\n");
    EXPECT_EQ(lines[6], windows + "/gina.dll");
    EXPECT_EQ(lines[7], "\tComments=");
    // Twelve version lines follow each path: gina.dll at 6 has 7 to 18, so the next path stands at
    // 19 and its third version line, FileDescription, at 22.
    EXPECT_EQ(lines[7 + 12], dir.path() + "/store/libzorvdusb.so")
        << "once, from the system folder";
    EXPECT_EQ(lines[7 + 12 + 3], "\tFileDescription=Module test library");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), dir.path() + "/store/libzorvdusb.so"), 1);
    // The three lines are joined by line ends, with none after the last.
    EXPECT_EQ(texts.versionGroup, lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2]);
    p::setSystemDirectoriesForTesting("", "");
    p::setDrivesForTesting(std::nullopt);
    // The variable would otherwise outlive the folder it points to, which is removed when dir goes
    // out of scope.
    unsetenv("ZV_DRIVER_STORE");
}

}  // namespace
