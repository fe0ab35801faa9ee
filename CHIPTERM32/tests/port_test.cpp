/*
 * Checks the port layer without hardware: reading, changing and building port names, judging
 * device strings, checking frames and passing calls to the driver row of a port class. A port name
 * holds five fields split by semicolons: class, device, reader type, popup flag and description.
 * The name tests are tables of inputs and results that need no set-up. The dispatch tests install
 * rows in a table shared by the whole process and read back through g_recorded what the wrappers
 * handed over, so their fixture clears both afterwards.
 */
#include "Port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Command.h"
#include "hex.h"

namespace {

// The result is 1 only for a field with text in it. An empty field and a missing one both give 0
// and an empty string, so callers can't tell them apart by the result.
TEST(PortNameGetField, ReadsFieldsBetweenSemicolons) {
    struct {
        const char* portName;
        int n;
        const char* field;
        int result;
    } cases[] = {
        {"COM;COM1;2;1;serial reader at COM1: Veda/LumiVEX/DYAD", 0, "COM", 1},
        {"COM;COM1;2;1;serial reader at COM1: Veda/LumiVEX/DYAD", 1, "COM1", 1},
        {"COM;COM1;2;1;serial reader at COM1: Veda/LumiVEX/DYAD", 2, "2", 1},
        {"COM;COM1;2;1;serial reader at COM1: Veda/LumiVEX/DYAD", 4,
         "serial reader at COM1: Veda/LumiVEX/DYAD", 1},
        {"COM;COM1;2;1;x", 5, "", 0},  // no such field
        {";;;;", 0, "", 0},
        {";;;;", 4, "", 0},
        {"PCSC;[RWT=\"FWC\" ];3;0;d", 1, "[RWT=\"FWC\" ]", 1},
        {"", 0, "", 0},
        {"COM;COM1", -1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.portName) + " field " + std::to_string(c.n));
        char buffer[64];
        // Filled without a terminator, so a call that returns 0 but leaves the buffer alone fails
        // the string comparison.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(PortNameGetField(c.n, c.portName, buffer, sizeof buffer), c.result);
        EXPECT_STREQ(buffer, c.field);
    }
}

// The size includes the terminator: 4 bytes hold "ser" of "serial". The result is still 1, so a
// cut is not reported to the caller.
TEST(PortNameGetField, CutsToTheBufferAndStaysTerminated) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(PortNameGetField(4, "COM;COM1;2;1;serial", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "ser");
    char device[4];
    PortNameGetDevice("USB;\\\\.\\USBVEDA0;1;1;x", device, sizeof device);
    EXPECT_STREQ(device, "\\\\.");
}

// The field may be shorter than the class name but not longer: "US" is USB, while "USBX" matches
// nothing. Case counts, and whatever matches nothing, an empty field included, reads as COM.
TEST(PortNameGetClass, MatchesALeadingPartOfAClassName) {
    struct {
        const char* portName;
        int portClass;
    } cases[] = {
        {"PCSC;r;3;0;d", PORT_PCSC}, {"US;x;1;1;d", PORT_USB},
        {"USBX;x;1;1;d", PORT_COM},  {"NONE;;4;0;d", PORT_NONE},
        {"USB;x", PORT_USB},         {"COM;COM1", PORT_COM},
        {"P;", PORT_PCSC},           {";;;;", PORT_COM},
        {"pcsc;r", PORT_COM},        {"", PORT_COM},
        {"NONEX", PORT_COM},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortNameGetClass(c.portName), c.portClass) << c.portName;
    }
}

// Leading digits count and the rest is ignored, so "3abc" gives 3. Text without digits and a
// missing field both give 0, the same as a stored 0.
TEST(PortNameGetReaderType, ReadsField2AsDecimal) {
    struct {
        const char* portName;
        int type;
    } cases[] = {
        {"COM;COM1;2;1;d", 2},  {";;;;", 0},     {"COM;COM1;x;1;d", 0}, {"COM;COM1;4", 4},
        {"COM;COM1;3abc;;", 3}, {"COM;COM1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortNameGetReaderType(c.portName), c.type) << c.portName;
    }
}

TEST(PortNameSetField, ReplacesOneFieldInPlace) {
    // A refused change leaves the name as it was, and a missing field is never added. A text too
    // long for the buffer is cut but still succeeds: with size 20, the 13 characters up to the
    // last semicolon leave 6 for "longer" and one byte for the terminator.
    struct {
        const char* before;
        int n;
        const char* text;
        size_t size;
        int result;
        const char* after;
    } cases[] = {
        {";;;;", 4, "abc", 64, 1, ";;;;abc"},
        {";;;;", 5, "abc", 64, 0, ";;;;"},  // no field 5
        {"COM;COM1;0;1;old", 2, "2", 64, 1, "COM;COM1;2;1;old"},
        {"COM;COM1;0;1;old", 0, "USB", 64, 1, "USB;COM1;0;1;old"},
        {"COM;COM1;0;1;old", 1, "", 64, 1, "COM;;0;1;old"},
        {"COM;COM1;0;1;old", 4, "a;b", 64, 0, "COM;COM1;0;1;old"},  // would add a field
        {"COM;COM1;0;1;old", 4, "longer text", 20, 1, "COM;COM1;0;1;longer"},
        {"COM", 1, "x", 64, 0, "COM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " field " + std::to_string(c.n));
        // Larger than the smallest size in the table, so the limit under test is the size passed
        // in, not the array's.
        char portName[64];
        std::strcpy(portName, c.before);
        EXPECT_EQ(PortNameSetField(c.n, c.text, portName, c.size), c.result);
        EXPECT_STREQ(portName, c.after);
    }
}

TEST(PortNameDescription, NamesClassDeviceAndReaderType) {
    struct {
        int portClass;
        const char* device;
        int type;
        const char* text;
    } cases[] = {
        {PORT_COM, "COM1", 1, "serial reader at COM1: Q7/Veda Pro"},
        {PORT_COM, "COM2", 2, "serial reader at COM2: Veda/LumiVEX/DYAD"},
        {PORT_USB, "\\\\.\\USBVEDA0", 0, "USB reader \\\\.\\USBVEDA0: unknown readertyp"},
        {PORT_PCSC, "Reader 0", 3, "reader via PCSC Reader 0: transparent"},
        {PORT_NONE, "", 4, "no reader : no reader"},
        {PORT_COM, "COM1", 9, "serial reader at COM1: unknown readertyp"},
    };
    for (const auto& c : cases) {
        // With no buffer given, the text is available only through the returned pointer.
        EXPECT_STREQ(PortNameDescription(c.portClass, c.device, c.type, nullptr, 0), c.text);
    }
    // The buffer gets a cut copy of 7 characters and a terminator, while the returned pointer
    // still leads to the full text. The two must not be taken for the same string.
    char small[8];
    EXPECT_STREQ(PortNameDescription(PORT_COM, "COM1", 1, small, sizeof small),
                 "serial reader at COM1: Q7/Veda Pro");
    EXPECT_STREQ(small, "serial ");
}

TEST(PortName, ReaderTypeChangeRebuildsTheDescription) {
    char portName[128] = "COM;COM1;0;1;serial reader at COM1: unknown readertyp";
    ASSERT_EQ(PortNameSetReaderType(portName, sizeof portName, 2), 1);
    // The description repeats the reader type in words, so it has to be rebuilt after the type is
    // set; the other order would describe the old type.
    ASSERT_EQ(PortNameUpdateDescription(portName, sizeof portName), 1);
    EXPECT_STREQ(portName, "COM;COM1;2;1;serial reader at COM1: Veda/LumiVEX/DYAD");
}

// The index ends up in the device name for COM and USB only. PC/SC gets its card-present selector
// and NONE an empty device, whatever the index.
TEST(PortName, DefaultPortNamePerClass) {
    struct {
        int portClass;
        int index;
        int type;
        const char* portName;
    } cases[] = {
        {PORT_PCSC, 3, 3, "PCSC;[RWT=\"FWC\" ];3;0;reader via PCSC [RWT=\"FWC\" ]: transparent"},
        {PORT_COM, 3, 2, "COM;COM3;2;0;serial reader at COM3: Veda/LumiVEX/DYAD"},
        {PORT_USB, 0, 1, "USB;\\\\.\\USBVEDA0;1;0;USB reader \\\\.\\USBVEDA0: Q7/Veda Pro"},
        {PORT_NONE, 1, 4, "NONE;;4;0;no reader : no reader"},
    };
    for (const auto& c : cases) {
        char portName[256];
        ASSERT_EQ(DefaultPortName(c.portClass, c.index, c.type, portName, sizeof portName), 1);
        EXPECT_STREQ(portName, c.portName);
    }
    // Unlike a field change, a default name that doesn't fit is refused and leaves an empty
    // string, not a cut name that would still parse as a port.
    char tiny[10];
    EXPECT_EQ(DefaultPortName(PORT_PCSC, 0, 3, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");
    EXPECT_STREQ(EmptyPortName(), ";;;;");
}

// Unknown classes yield empty strings, not null, so results can be used without a check. For NONE
// the two device functions differ: PortDeviceName gives "NONE", DefaultPortDevice an empty string.
TEST(PortName, DeviceNamesOfTheClasses) {
    char device[32];
    EXPECT_STREQ(PortDeviceName(PORT_COM, "COM", 7, device, sizeof device), "COM7");
    EXPECT_STREQ(PortDeviceName(PORT_USB, "USBVEDA", 0, device, sizeof device), "\\\\.\\USBVEDA0");
    EXPECT_STREQ(PortDeviceName(PORT_NONE, "NONE", 3, device, sizeof device), "NONE");
    EXPECT_STREQ(PortDeviceName(9, "X", 3, device, sizeof device), "");
    EXPECT_STREQ(PortDeviceFormat(PORT_USB), "\\\\.\\%s%i");
    EXPECT_STREQ(PortDeviceFormat(PORT_PCSC), "%s%i");
    EXPECT_STREQ(PortDeviceFormat(9), "");
    EXPECT_STREQ(DefaultPortDevice(PORT_NONE, 1, device, sizeof device), "");
    EXPECT_STREQ(PortClassName(PORT_PCSC), "PCSC");
    EXPECT_STREQ(PortClassName(4), "");
}

// The whole string must match: for COM a number from 0 to 255 without leading zero or sign, for
// USB the device prefix and a number. This keeps paths out of the driver's open call. PC/SC
// accepts free text, as reader names and selectors have no fixed form.
TEST(PortDeviceValid, OnlyTheDeviceFormsOfTheClass) {
    struct {
        int portClass;
        const char* device;
        int valid;
    } cases[] = {
        {PORT_COM, "COM1", 1},
        {PORT_COM, "COM0", 1},
        {PORT_COM, "COM255", 1},
        {PORT_COM, "COM256", 0},
        {PORT_COM, "COM", 0},
        {PORT_COM, "COM01", 0},
        {PORT_COM, "COM-1", 0},
        {PORT_COM, "COM1/../../etc/passwd", 0},
        {PORT_COM, "/dev/ttyS0", 0},
        {PORT_COM, "\\\\.\\COM1", 0},
        {PORT_COM, "com1", 0},
        {PORT_USB, "\\\\.\\USBVEDA0", 1},
        {PORT_USB, "\\\\.\\USBVEDA12", 1},
        {PORT_USB, "\\\\.\\USBVEDA", 0},
        {PORT_USB, "USBVEDA0", 0},
        {PORT_USB, "\\\\.\\VRDBUS", 0},
        {PORT_USB, "COM1", 0},
        {PORT_PCSC, "Reader 0 00 00", 1},
        {PORT_PCSC, "[CNT=\"Class 3\" RWT=\"FWC\" ]", 1},
        {PORT_NONE, "", 1},
        {7, "COM1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortDeviceValid(c.portClass, c.device), c.valid)
            << c.portClass << " " << c.device;
    }
    EXPECT_EQ(PortDeviceValid(PORT_COM, nullptr), 0);
}

TEST(CheckValue, AcceptsIntactFramesInBothModes) {
    auto run = [](uint32_t mode, const std::vector<uint8_t>& frame) {
        // The state begins with a leftover number, so CheckValueStart must run before the first
        // byte is added.
        CheckValue check{mode, 0x1234};
        CheckValueStart(&check);
        for (uint8_t b : frame) {
            CheckValueAdd(&check, b);
        }
        return CheckValueGood(&check);
    };
    EXPECT_EQ(run(1, hex("61 62 63 25 9E")), 1);
    EXPECT_EQ(run(1, hex("61 62 63 25 9F")), 0);
    EXPECT_EQ(run(1, {}), 0);
    const auto block = hex("00 01 40");
    auto withLrc = block;
    withLrc.push_back(FrameLrc(block.data(), block.size()));
    EXPECT_EQ(run(0, withLrc), 1);
    // Turns the 01 into 09 and keeps the old check byte, so the frame no longer agrees with it.
    withLrc[1] ^= 0x08;
    EXPECT_EQ(run(0, withLrc), 0);
    // An empty frame counts as good in mode 0 but not in mode 1, so in mode 0 a good result
    // doesn't prove that anything was received.
    EXPECT_EQ(run(0, {}), 1);
}

// A port driver row that records what the wrappers hand it.
struct Recorded {
    PortDriverState* port = nullptr;
    int protocolType = -1;
    std::string device;
    int maxSpeed = 0;
};
// Global because the row holds plain function pointers: lambdas convert to those only without
// captures, so they can't reach a test's locals.
Recorded g_recorded;

// The entries are positional and must follow the member order of PortDriver. The results 7, -2 and
// the read size differ from the wrappers' own fallback answers, so a passed-on result can't be
// mistaken for one. The null entries are there to test those fallbacks.
const PortDriver kRecordingRow{
    [](PortDriverState* port, const char* device) {
        g_recorded.port = port;
        g_recorded.device = device;
        return 1;
    },
    [](PortDriverState* port) {
        g_recorded.port = port;
        return 7;
    },
    [](PortDriverState* port, int protocolType) {
        g_recorded.port = port;
        g_recorded.protocolType = protocolType;
        return -2;
    },
    nullptr,
    nullptr,
    [](PortDriverState* port, int protocolType, uint8_t* buffer, uint32_t size) {
        g_recorded.port = port;
        g_recorded.protocolType = protocolType;
        std::memset(buffer, 0xAB, size);
        return static_cast<int>(size);
    },
    nullptr,
    nullptr,
    [](PortDriverState*, int kind, int value) {
        // Kind 2 asks about one speed index at a time: with maxSpeed 3, indexes 0 to 3 are
        // answered with 1 and higher ones with 0.
        return kind == 2 && value <= g_recorded.maxSpeed ? 1 : 0;
    },
};

class PortDriverTableTest : public testing::Test {
  protected:
    void TearDown() override {
        for (int c = 0; c < PORT_CLASS_COUNT; ++c) {
            PortInstallDriver(c, nullptr);
        }
        g_recorded = Recorded{};
    }
    CTContext entry;
};

TEST_F(PortDriverTableTest, WrappersCallTheRowOfThePortClass) {
    PortInstallDriver(PORT_USB, &kRecordingRow);
    entry.portClass = PORT_USB;
    entry.protocolType = PROTOCOL_NATIVE;
    EXPECT_EQ(PortClose(&entry), 7);
    // The driver gets the record inside the caller's entry, so terminals that share a row each
    // keep their own state.
    EXPECT_EQ(g_recorded.port, &entry.portRecord);
    EXPECT_EQ(PortReset(&entry), -2);
    EXPECT_EQ(g_recorded.protocolType, PROTOCOL_NATIVE);
    uint8_t buffer[3];
    EXPECT_EQ(PortRead(&entry, buffer, sizeof buffer), 3);
    EXPECT_EQ(buffer[2], 0xAB);
    // Entries the row leaves out answer 0, the capability query -1.
    EXPECT_EQ(PortWrite(&entry, 1, buffer, 100), 0);
    EXPECT_EQ(PortSetParameter(&entry, 200, 0, 8, 0, 2, 0), 0);
    EXPECT_EQ(PortWaitDSR(&entry, 5), 0);

    entry.portClass = PORT_NONE;  // nothing installed there
    EXPECT_EQ(PortClose(&entry), 0);
    EXPECT_EQ(PortGetCapability(&entry, 2, 0), -1);
    // Far outside the table, so the wrappers have to check the class before they use it as an
    // index. The answers equal those of a class without a row.
    entry.portClass = 17;
    EXPECT_EQ(PortReset(&entry), 0);
    EXPECT_EQ(PortGetCapability(&entry, 2, 0), -1);
}

TEST_F(PortDriverTableTest, MaxSpeedIndexIsTheHighestSupported) {
    PortInstallDriver(PORT_COM, &kRecordingRow);
    entry.portClass = PORT_COM;
    for (int max : {0, 3, 7}) {
        g_recorded.maxSpeed = max;
        EXPECT_EQ(PortMaxSpeedIndex(&entry), max);
    }
    // Static because the table keeps the pointer until TearDown, which runs after this function's
    // locals are gone.
    static const PortDriver kNeverSupported{
        nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr,
        nullptr, nullptr, [](PortDriverState*, int, int) { return 0; }};
    PortInstallDriver(PORT_PCSC, &kNeverSupported);
    entry.portClass = PORT_PCSC;
    EXPECT_EQ(PortMaxSpeedIndex(&entry), 0);
    entry.portClass = PORT_NONE;
    // Index 0 is also the answer when no speed is supported or no driver is installed, so it
    // doesn't prove that speed 0 works.
    EXPECT_EQ(PortMaxSpeedIndex(&entry), 0);

    // The class has no driver here, yet the call answers 1: it clears the flag without needing a
    // driver to close anything.
    entry.portOpen = 1;
    EXPECT_EQ(PortClearOpen(&entry), 1);
    EXPECT_EQ(entry.portOpen, 0u);
}

}  // namespace
