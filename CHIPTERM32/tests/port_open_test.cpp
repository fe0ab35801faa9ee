/*
 * Drives PortOpen with driver rows that note the device string instead of touching hardware. The
 * tests write options and port names to the registry, call PortOpen, then check its result, the
 * devices noted in g_opened and the port name left behind. g_opened and g_openResult are the link
 * between test and driver, so SetUp resets both.
 */
#include <string>
#include <vector>

#include "Port.h"
#include "Settings.h"
#include "settings_fixture.h"

namespace {

using namespace zvtest;

// Port drivers that only note which device they were asked to open.
std::vector<std::string> g_opened;
// What the recording driver reports back to PortOpen; 0 plays a device that fails to open.
int g_openResult = 1;

int recordOpen(PortDriverState*, const char* device) {
    g_opened.push_back(device);
    return g_openResult;
}

const PortDriver kRecordingRow{.Open = recordOpen};

class PortOpenTest : public SettingsEnv {
  protected:
    // USB stays without a row, which the test for a missing driver relies on.
    void SetUp() override {
        SettingsEnv::SetUp();
        g_opened.clear();
        g_openResult = 1;
        PortInstallDriver(PORT_COM, &kRecordingRow);
        PortInstallDriver(PORT_PCSC, &kRecordingRow);
    }
    // The driver table outlives the test, so all classes are cleared, including the USB row that
    // one test adds itself.
    void TearDown() override {
        for (int c = 0; c < PORT_CLASS_COUNT; ++c) {
            PortInstallDriver(c, nullptr);
        }
        SettingsEnv::TearDown();
    }
    void option(int index, uint32_t value) {
        putDword(HKEY_LOCAL_MACHINE, kSettingsKey, kOptionTable[index].name, value);
    }
    void storePort(int pn, const std::string& portName) {
        putText(HKEY_LOCAL_MACHINE, kSettingsKey, ("Port" + std::to_string(pn)).c_str(), portName);
    }
    std::optional<std::string> storedPort(int pn) {
        return textAt(HKEY_LOCAL_MACHINE, kSettingsKey, ("Port" + std::to_string(pn)).c_str());
    }

    CTContext entry;
};

// The 3 is the protocol type, not the port number: a default PC/SC port selects its reader by card
// presence and carries no number.
const char kDefaultPcsc[] = "PCSC;[RWT=\"FWC\" ];3;0;reader via PCSC [RWT=\"FWC\" ]: transparent";

TEST_F(PortOpenTest, MissingPortNameOpensTheDefaultPortAndStoresIt) {
    EXPECT_EQ(PortOpen(&entry, 3), 1);
    EXPECT_EQ(g_opened, std::vector<std::string>{"[RWT=\"FWC\" ]"});
    EXPECT_EQ(entry.portClass, PORT_PCSC);
    EXPECT_EQ(entry.protocolType, PROTOCOL_PCSC);
    EXPECT_EQ(entry.popup, 0u);
    EXPECT_EQ(storedPort(3), kDefaultPcsc);
}

TEST_F(PortOpenTest, StoredPortNameGivesClassProtocolAndPopup) {
    // Field 1 gives the device, field 2 the native protocol and field 3 the popup flag. The
    // default-protocol-only flag comes from the option instead.
    storePort(2, "COM;COM2;2;1;serial reader at COM2: Veda/LumiVEX/DYAD");
    option(OptionUseOnlyDefaultProtocoll, 1);
    EXPECT_EQ(PortOpen(&entry, 2), 1);
    EXPECT_EQ(g_opened, std::vector<std::string>{"COM2"});
    EXPECT_EQ(entry.portClass, PORT_COM);
    EXPECT_EQ(entry.protocolType, PROTOCOL_NATIVE);
    EXPECT_EQ(entry.popup, 1u);
    EXPECT_EQ(entry.useOnlyDefaultProtocol, 1u);
}

TEST_F(PortOpenTest, DefaultOnlyIgnoresTheStoredPortName) {
    option(OptionGetPortType, 2);
    storePort(3, "COM;COM1;2;1;d");
    EXPECT_EQ(PortOpen(&entry, 3), 1);
    EXPECT_EQ(g_opened, std::vector<std::string>{"[RWT=\"FWC\" ]"});
    EXPECT_EQ(storedPort(3), kDefaultPcsc);
}

TEST_F(PortOpenTest, DefaultPortFromTheDefaultOptions) {
    // For a COM default the port number becomes the device number: port 4 gives COM4. Block
    // protocol is stored as type 1.
    option(OptionDefaultPortType, PORT_COM);
    option(OptionDefaultProtocollType, PROTOCOL_BLOCK);
    EXPECT_EQ(PortOpen(&entry, 4), 1);
    EXPECT_EQ(g_opened, std::vector<std::string>{"COM4"});
    EXPECT_EQ(storedPort(4), "COM;COM4;1;0;serial reader at COM4: Q7/Veda Pro");
}

TEST_F(PortOpenTest, NothingOpensWithoutReaderOrOpenEntry) {
    struct {
        const char* portName;
    } cases[] = {
        {"NONE;;4;0;no reader : no reader"},
        {"COM;COM1;4;0;d"},             // protocol type "no reader"
        {"USB;\\\\.\\USBVEDA0;1;1;d"},  // no USB driver installed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portName);
        storePort(1, c.portName);
        EXPECT_EQ(PortOpen(&entry, 1), 0);
        // A result of 0 would also fit a failed open; the empty list shows that no driver was
        // called.
        EXPECT_TRUE(g_opened.empty());
        EXPECT_EQ(storedPort(1), c.portName);  // still written back
    }
}

TEST_F(PortOpenTest, DeviceFieldIsNeverOpenedAsAPath) {
    PortInstallDriver(PORT_USB, &kRecordingRow);
    const char* portNames[] = {
        "COM;/dev/ttyS0;1;1;d",   "COM;COM1/../../../tmp/x;1;1;d",
        "USB;/tmp/usbveda;1;1;d", "USB;COM1;1;1;d",
        "XYZ;../x;1;1;d",  // an unknown class reads as COM
    };
    for (const char* portName : portNames) {
        SCOPED_TRACE(portName);
        storePort(1, portName);
        EXPECT_EQ(PortOpen(&entry, 1), 0);
        EXPECT_TRUE(g_opened.empty());
    }
    // Counterpart to the refusals above: the same USB row does open a well-formed device, so it
    // was the device field that stopped them.
    storePort(1, "USB;\\\\.\\USBVEDA3;1;1;d");
    EXPECT_EQ(PortOpen(&entry, 1), 1);
    EXPECT_EQ(g_opened, std::vector<std::string>{"\\\\.\\USBVEDA3"});
}

TEST_F(PortOpenTest, SetPortTypeDecidesWhenThePortNameIsStored) {
    // With 0 the name is stored even after a failed open, with 1 only after a successful one, and
    // with 2 not even then.
    struct {
        uint32_t setPortType;
        int openResult;
        bool stored;
    } cases[] = {
        {0, 0, true}, {0, 1, true}, {1, 0, false}, {1, 1, true}, {2, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setPortType * 10 + c.openResult);
        // Without this, a name stored by the previous case would still satisfy has_value(). The
        // option has to be written afterwards.
        clearRegistry();
        option(OptionSetPortType, c.setPortType);
        g_openResult = c.openResult;
        EXPECT_EQ(PortOpen(&entry, 6), c.openResult);
        EXPECT_EQ(storedPort(6).has_value(), c.stored);
    }
}

TEST_F(PortOpenTest, UserChoiceIsStoredAtOnce) {
    option(OptionGetPortType, 1);
    // Setting 2 keeps PortOpen from storing a name after the open, so a name found below was
    // stored because the user chose it.
    option(OptionSetPortType, 2);
    EXPECT_EQ(PortOpen(&entry, 5), 0);  // nobody to ask
    EXPECT_FALSE(storedPort(5).has_value());

    {
        const Seam<PortChooser>::Override chooser(
            g_PortChooser, [](int pn, char* portName, size_t size) {
                EXPECT_EQ(pn, 5);
                std::snprintf(portName, size, "COM;COM5;0;1;chosen");
                return 1;
            });
        // The open fails, yet the choice is kept, so the user's answer survives a reader that is
        // not ready.
        g_openResult = 0;
        EXPECT_EQ(PortOpen(&entry, 5), 0);
        EXPECT_EQ(g_opened, std::vector<std::string>{"COM5"});
        EXPECT_EQ(storedPort(5), "COM;COM5;0;1;chosen");
    }
    const Seam<PortChooser>::Override nobody(g_PortChooser, [](int, char*, size_t) { return 0; });
    EXPECT_EQ(PortOpen(&entry, 7), 0);
    EXPECT_FALSE(storedPort(7).has_value());
}

// There is no fallback to the default port here, and nothing is written back, unlike a known name
// whose open fails.
TEST_F(PortOpenTest, UnknownGetPortTypeFindsNoPortName) {
    option(OptionGetPortType, 3);
    EXPECT_EQ(PortOpen(&entry, 1), 0);
    EXPECT_TRUE(g_opened.empty());
    EXPECT_FALSE(storedPort(1).has_value());
}

}  // namespace
