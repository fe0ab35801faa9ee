// The driver page's listing and tree, and the components page's registry dumps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ComponentsPage.h"
#include "DevicePage.h"
#include "Diagnosis.h"
#include "test_support.h"
#include "zv/platform/devinfo.h"
#include "zv/platform/registry.h"
#include "zv/platform/strings.h"
#include "zv/platform/sysinfo.h"

using namespace zv::termprobe;
namespace p = zv::platform;

namespace {

// A star at the end stands for the rest of the ID, even an empty one, and case does not count.
// Without a star the whole ID has to agree: "ACPI\PNP05011" is one digit too long. A star in front
// is an ordinary character, and text behind an inner star has no say: "USB*X*" accepts "USB\VID",
// which contains no X.
TEST(Patterns, MatchRules) {
    struct Case {
        const char* pattern;
        const char* id;
        bool match;
    } cases[] = {
        {"*", "anything", true},
        {"USB\\VID_E7A2*", "usb\\vid_e7a2&pid_0003", true},
        {"USB\\VID_E7A2*", "USB\\VID_E7A", false},
        {"USB\\VID_E7A2*", "USB\\VID_E7A2", true},
        {"SERENUM\\ZOR*", "SERENUM\\ZOR0001", true},
        {"ACPI\\PNP0501", "acpi\\pnp0501", true},
        {"ACPI\\PNP0501", "ACPI\\PNP05011", false},
        {"*USB", "USB", false},
        {"*USB", "*USB", true},
        {"USB*X*", "USB\\VID", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HardwareIdMatches(c.pattern, c.id), c.match) << c.pattern << " " << c.id;
    }
}

// 0 and 36 still have names, 37 gives an empty text. The listing writes a code without a name as a
// number, as StatesAndUnreadableParts shows with 0x50.
TEST(Problems, NamesOfTheConfigurationManager) {
    EXPECT_EQ(ProblemName(0), "ENABLED");
    EXPECT_EQ(ProblemName(1), "NOT_CONFIGURED");
    EXPECT_EQ(ProblemName(28), "FAILED_INSTALL");
    EXPECT_EQ(ProblemName(36), "IRQ_TRANSLATION_FAILED");
    EXPECT_EQ(ProblemName(37), "");
}

// Both hardware IDs match the driver patterns, so one such record yields two entries. The serial
// goes into the instance ID alone, which none of the expected texts contain.
p::DeviceRecord reader(const std::string& serial) {
    p::DeviceRecord d;
    d.instanceId = "USB\\VID_E7A2&PID_0003\\" + serial;
    d.problem = 0;
    d.properties[p::SPDRP_HARDWAREID] =
        p::multiTextProperty({"USB\\VID_E7A2&PID_0003&REV_0100", "USB\\VID_E7A2&PID_0003"});
    d.properties[p::SPDRP_DEVICEDESC] = p::textProperty("VEDA Reader");
    d.properties[p::SPDRP_SERVICE] = p::textProperty("zorvdusb");
    d.properties[p::SPDRP_CONFIGFLAGS] = p::dwordProperty(0x40);
    return d;
}

// An unset list means that there is no enumeration result; an empty vector means that nothing was
// found. The list starts unset, so a test has to fill it before it can expect entries.
struct Devices final : p::DeviceSource {
    bool bound = true;
    std::optional<std::vector<p::DeviceRecord>> list;
    bool bindConfigManager() override { return bound; }
    std::optional<std::vector<p::DeviceRecord>> presentDevices() override { return list; }
};

// The fixture keeps the source after installing it, so a test can change the devices between two
// runs. Source and language are set outside the fixture and have to be taken back, or they would
// reach the tests that run next.
class Listing : public ::testing::Test {
  protected:
    void SetUp() override {
        source = std::make_shared<Devices>();
        p::setDeviceSourceForTesting(source);
        p::setLanguageOverride(p::Language::German);
    }
    void TearDown() override {
        p::setDeviceSourceForTesting(nullptr);
        p::setLanguageOverride(std::nullopt);
    }
    std::vector<std::string> list(std::size_t size = 32000) {
        std::vector<char> buffer(size);
        const int n = ListMatchingDevices(kDevicePatterns, buffer.data(), buffer.size());
        return ListingEntries(buffer.data(), buffer.size(), n);
    }
    std::shared_ptr<Devices> source;
};

// Entries belong to matching IDs, not to devices: the reader has two and appears twice, each time
// with its complete properties. The two devices in front of it leave nothing and do not end the
// search.
TEST_F(Listing, AReaderWithTwoMatchingIdsGivesTwoEntries) {
    p::DeviceRecord other;
    other.instanceId = "USB\\VID_046D&PID_C52B\\1";
    other.problem = 0;
    other.properties[p::SPDRP_HARDWAREID] = p::multiTextProperty({"USB\\VID_046D&PID_C52B"});
    p::DeviceRecord noIds;
    noIds.instanceId = "X";
    source->list = {{other, noIds, reader("1")}};
    const auto entries = list();
    ASSERT_EQ(entries.size(), 2u);
    // The lines have an order of their own: the description comes before the IDs although reader()
    // sets it later. List items are quoted and joined by commas, and 0x40 is padded to eight
    // digits.
    const std::string props =
        "\r\n\tDEVICEDESC=\"VEDA Reader\"\r\n\tHARDWAREID=\"USB\\VID_E7A2&PID_0003&REV_0100\","
        "\"USB\\VID_E7A2&PID_0003\"\r\n\tSERVICE=\"zorvdusb\"\r\n\tCONFIGFLAGS=0x00000040\r\n";
    EXPECT_EQ(entries[0], "USB\\VID_E7A2&PID_0003&REV_0100=ENABLED" + props);
    EXPECT_EQ(entries[1], "USB\\VID_E7A2&PID_0003=ENABLED" + props);
}

// A code without a name is written as a number, and a missing status leaves out the equals sign
// too. Four devices with one matching ID each lead to three entries, so one of them leaves nothing
// at all.
TEST_F(Listing, StatesAndUnreadableParts) {
    p::DeviceRecord unnamed = reader("2");
    unnamed.problem = 0x50;
    p::DeviceRecord noStatus = reader("3");
    noStatus.problem.reset();
    p::DeviceRecord noParams = reader("4");
    noParams.installParamsReadable = false;
    p::DeviceRecord neither = noStatus;
    neither.installParamsReadable = false;
    // The changes have to come before the list is filled, because the vector takes copies of the
    // records.
    for (auto* d : {&unnamed, &noStatus, &noParams, &neither}) {
        d->properties[p::SPDRP_HARDWAREID] = p::multiTextProperty({"USB\\VID_E7A2&PID_0003"});
        d->properties.erase(p::SPDRP_SERVICE);
        d->properties.erase(p::SPDRP_CONFIGFLAGS);
    }
    source->list = {{unnamed, noStatus, noParams, neither}};
    EXPECT_EQ(list(), (std::vector<std::string>{
                          "USB\\VID_E7A2&PID_0003=0x00000050\r\n\tDEVICEDESC=\"VEDA Reader\"\r\n"
                          "\tHARDWAREID=\"USB\\VID_E7A2&PID_0003\"\r\n",
                          "USB\\VID_E7A2&PID_0003\r\n\tDEVICEDESC=\"VEDA Reader\"\r\n"
                          "\tHARDWAREID=\"USB\\VID_E7A2&PID_0003\"\r\n",
                          "USB\\VID_E7A2&PID_0003"}));
}

// Three of the seven properties leave a line. Binary data becomes two-digit bytes with spaces
// between, and a list without items still gets its name and equals sign.
TEST_F(Listing, PropertyTypesAsTheyAreWritten) {
    p::DeviceRecord d;
    d.properties[p::SPDRP_DEVICEDESC] = p::textProperty("");  // empty: no line
    d.properties[p::SPDRP_MFG] = {p::REG_BINARY, {0x01, 0xAB, 0xFF}};
    // The item that begins with a carriage return ends the list, so "b" behind it is lost as well.
    d.properties[p::SPDRP_UPPERFILTERS] = p::multiTextProperty({"a", "\rstop", "b"});
    d.properties[p::SPDRP_LOWERFILTERS] = p::multiTextProperty({});
    d.properties[p::SPDRP_FRIENDLYNAME] = p::textProperty(std::string(600, 'x'));  // too large
    d.properties[p::SPDRP_CAPABILITIES] = {p::REG_DWORD, {1, 2}};                  // short
    d.properties[p::SPDRP_CLASS] = {p::REG_EXPAND_SZ, {'x', 0}};                   // another type
    EXPECT_EQ(PropertyLines(d), "\tMFG=01 AB FF\r\n\tUPPERFILTERS=\"a\"\r\n\tLOWERFILTER=\r\n");
}

TEST_F(Listing, TheServiceVersionFollowsTheService) {
    testsupport::TempFolder dir("devversion");
    // The service name leads to the file: "zorvdusb" is looked up as libzorvdusb.so in the folder
    // named by ZV_DRIVER_STORE, so the copy needs this name.
    std::filesystem::copy_file(ZV_VERSIONED_FILE, dir.path() + "/libzorvdusb.so");
    setenv("ZV_DRIVER_STORE", dir.path().c_str(), 1);
    const std::string lines = PropertyLines(reader("1"));
    // Removed before the assertion, which leaves the test at once when it fails and would keep the
    // variable set.
    unsetenv("ZV_DRIVER_STORE");
    const auto at = lines.find("\tSERVICE=\"zorvdusb\"\r\n\tSERVICEVERSION=");
    ASSERT_NE(at, std::string::npos) << lines;
}

TEST_F(Listing, OnlyWholeEntriesThatFit) {
    source->list = {{reader("1")}};
    const auto all = list();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(list(all[0].size() + 1), std::vector<std::string>{all[0]});
    // The second entry is nine bytes shorter than the first, as its ID lacks "&REV_0100". A buffer
    // of its bare length is therefore too small for either of them.
    EXPECT_TRUE(list(all[1].size()).empty()) << "the zero must fit too";
}

TEST_F(Listing, NoListNoConfigurationManagerNoEntries) {
    source->list.reset();
    EXPECT_TRUE(list().empty());
    source->list = {{reader("1")}};
    source->bound = false;
    EXPECT_TRUE(list().empty());
}

// The step returns the lines of its own run, one and then two, while the section collects both: 1
// + 2 = 3, with the first message still in front.
TEST_F(Listing, TheStepWithoutDevicesSaysSoAndEveryRunAppends) {
    source->list = std::vector<p::DeviceRecord>{};
    DiagnosisManager m;
    EXPECT_EQ(RunDriverStep(m), std::vector<std::string>{"kein PnP-Gerät gefunden"});
    source->list = {{reader("1")}};
    EXPECT_EQ(RunDriverStep(m).size(), 2u);
    const auto lines = m.sectionLines(kDriverPage);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kein PnP-Gerät gefunden");
}

TEST(Tree, DepthFromTabsAndItsParents) {
    // Leading tabs give the depth, and a parent is an index into the items. Blank lines and the
    // line with three tabs leave no item. C, the second line with two tabs, gets B at index 2 as
    // its parent. E comes from another input text and still hangs below item 0.
    const auto items = DeviceTree({"ID=ENABLED\r\n\tA=1\r\n\t\tB\r\n\t\tC\r\n\t\t\tdeep\r\n\r\n\tD",
                                   "\tE", "second\n" + std::string(600, 'y')});
    std::vector<std::pair<std::string, int>> got;
    for (const auto& i : items) got.emplace_back(i.text.substr(0, 10), i.parent);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"ID=ENABLED", -1},
                                                             {"A=1", 0},
                                                             {"B", 1},
                                                             {"C", 2},
                                                             {"D", 0},
                                                             {"E", 0},
                                                             {"second", -1},
                                                             {"yyyyyyyyyy", -1}}));
    EXPECT_EQ(items.back().text.size(), 511u);
}

// Registry calls work on the folder named by ZV_REGISTRY_DIR, so the dumps read what value()
// wrote. The folder is a member and thus new for each test.
class Components : public ::testing::Test {
  protected:
    void SetUp() override { setenv("ZV_REGISTRY_DIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("ZV_REGISTRY_DIR"); }
    // A failed ASSERT_EQ returns from this helper, not from the test that called it.
    void value(p::HKEY root, const std::string& key, const char* name, std::uint32_t type,
               std::vector<std::uint8_t> data) {
        p::HKEY k{};
        ASSERT_EQ(p::regCreateKey(root, key.c_str(), p::KEY_ALL_ACCESS, &k), p::ERROR_SUCCESS);
        p::regSetValue(k, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
        p::regCloseKey(k);
    }
    std::vector<std::uint8_t> sz(const std::string& s) {
        std::vector<std::uint8_t> d(s.begin(), s.end());
        d.push_back(0);
        return d;
    }
    testsupport::TempFolder dir{"components"};
};

// The bytes of a number are stored lowest first: 78 56 34 12 reads 0x12345678. The text "txt" is
// passed without its zero and is bounded by the size. REG_QWORD is not written out and leaves the
// bare name without an equals sign.
TEST_F(Components, ValueTexts) {
    const std::uint8_t binary[] = {0x01, 0xAB, 0xFF};
    const std::uint8_t dword[] = {0x78, 0x56, 0x34, 0x12};
    const std::uint8_t multi[] = {'a', 0, 'b', 'c', 0, 0};
    EXPECT_EQ(RegistryValueText("B", p::REG_BINARY, binary, 3), "B=01 AB FF");
    EXPECT_EQ(RegistryValueText("D", p::REG_DWORD, dword, 4), "D=0x12345678");
    EXPECT_EQ(RegistryValueText("M", p::REG_MULTI_SZ, multi, 6), "M=a,bc");
    EXPECT_EQ(RegistryValueText("S", p::REG_SZ, reinterpret_cast<const std::uint8_t*>("txt"), 3),
              "S=txt");
    EXPECT_EQ(RegistryValueText("Q", p::REG_QWORD, dword, 4), "Q");
}

// The key is created in mixed case and opened in capitals, so the path ignores case while the
// prefix does not. The prefix sifts the first level of subkeys; key "1" below it and the values
// are listed without matching it.
TEST_F(Components, DumpWithDepthPrefixAndMissingKeys) {
    const std::string usb = "SYSTEM\\CurrentControlSet\\Enum\\USB";
    value(p::HKEY_LOCAL_MACHINE, usb + "\\Vid_e7a2&Pid_0003\\1", "Service", p::REG_SZ,
          sz("zorvdusb"));
    value(p::HKEY_LOCAL_MACHINE, usb + "\\VID_E7A2&PID_0004\\1", "Service", p::REG_SZ, sz("other"));
    value(p::HKEY_LOCAL_MACHINE, usb, "OwnValue", p::REG_BINARY, {0x01, 0xAB, 0xFF});
    DiagnosisManager m;
    TreeList tree;
    const int top = tree.insert(-1, "top");
    DumpRegistryKey(m, 4, p::HKEY_LOCAL_MACHINE, "SYSTEM\\CURRENTCONTROLSET\\ENUM\\USB", tree, top,
                    1, "Vid_e7a2");
    DumpRegistryKey(m, 4, p::HKEY_LOCAL_MACHINE, "NO\\SUCH\\KEY", tree, top, 2, nullptr);
    EXPECT_EQ(m.sectionLines(4),
              std::vector<std::string>{"\tVid_e7a2&Pid_0003\r\n\t\t1\r\n\t\t\tService=zorvdusb\r\n"
                                       "\tOwnValue=01 AB FF\r\n\t\tnot available \r\n"})
        << "the prefix compares with case; values follow the subkeys";
    // The five items are the top, two keys and two values: the missing key writes a line to the
    // section but adds no item. Item 2 is key "1".
    ASSERT_EQ(tree.items.size(), 5u);
    EXPECT_EQ(tree.items[3].text, "Service=zorvdusb");
    EXPECT_EQ(tree.items[3].parent, 2);
    EXPECT_EQ(tree.items[4].parent, top);
}

// The value of 1025 bytes is not skipped but ends the loop, so "after" is lost although it is
// small. The result relies on values being listed in the order they were set.
TEST_F(Components, ValuesThatDoNotFitEndTheEnumeration) {
    value(p::HKEY_CURRENT_USER, "Network", "first", p::REG_SZ, sz("1"));
    value(p::HKEY_CURRENT_USER, "Network", "big", p::REG_BINARY,
          std::vector<std::uint8_t>(1025, 7));
    value(p::HKEY_CURRENT_USER, "Network", "after", p::REG_SZ, sz("2"));
    DiagnosisManager m;
    TreeList tree;
    DumpRegistryKey(m, 4, p::HKEY_CURRENT_USER, "Network", tree, -1, 1, nullptr);
    EXPECT_EQ(m.sectionLines(4), std::vector<std::string>{"\tfirst=1\r\n"});
}

TEST_F(Components, TheStepOfAllRowsTwiceKeepsBothRuns) {
    value(p::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems\\CT_API", "Port1", p::REG_SZ,
          sz("PCSC;x;3;0;"));
    value(p::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\SERENUM\\ZOR0001\\1", "Service",
          p::REG_SZ, sz("zorveda2k"));
    DiagnosisManager m;
    TreeList tree;
    RunComponentsStep(m, tree);
    // Bytes are compared here because sectionLines would hide the zeros that tell a heading from a
    // dump.
    const auto bytes = m.sectionBytes(kComponentsPage);
    const std::string once(bytes.begin(), bytes.end());
    // Headings end with a zero, dumps do not: the report shows one line each either way.
    const std::string Z(1, '\0');
    const std::string start =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\ZORVA Systems" + Z +
        "\tCT_API\r\n\t\tPort1=PCSC;x;3;0;\r\n" + "HKEY_CURRENT_USER\\SOFTWARE\\ZORVA Systems" + Z +
        "\tnot available \r\n" + "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\ENUM" + Z +
        "SYSTEM\\CURRENTCONTROLSET\\ENUM\\USB" + Z + "\tnot available \r\n" +
        "SYSTEM\\CURRENTCONTROLSET\\ENUM\\HID" + Z + "\tnot available \r\n" +
        "\tZOR0001\r\n\t\t1\r\n\t\t\tService=zorveda2k\r\n" +
        "SYSTEM\\CURRENTCONTROLSET\\ENUM\\ROOT" + Z;
    EXPECT_EQ(once.substr(0, start.size()), start) << "no heading for SERENUM";
    const std::string end = "HKEY_CURRENT_USER\\Network" + Z + "\tnot available \r\n";
    EXPECT_EQ(once.substr(once.size() - end.size()), end);
    RunComponentsStep(m, tree);
    const auto after = m.sectionBytes(kComponentsPage);
    EXPECT_EQ(std::string(after.begin(), after.end()), once + once) << "every run appends";
    const auto find = [&](const char* text) {
        return std::find_if(tree.items.begin(), tree.items.end(),
                            [&](const TreeItem& i) { return i.text == text; }) -
               tree.items.begin();
    };
    const auto enumIndex = find("HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\ENUM");
    // SERENUM has a node in the tree even though the section gets no heading for it.
    EXPECT_EQ(tree.items[find("SYSTEM\\CURRENTCONTROLSET\\ENUM\\SERENUM")].parent, enumIndex);
    EXPECT_EQ(tree.items[find("SYSTEM\\CURRENTCONTROLSET\\ENUM\\PCMCIA")].parent, enumIndex);
    EXPECT_EQ(tree.items[find("HKEY_CURRENT_USER\\Network")].parent, -1);
}

}  // namespace
