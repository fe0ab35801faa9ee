// The CT-API on readers behind the USB-to-serial converter, end to end: CT_init on a USB port
// string, protocol detection with the type written back, terminal commands and card APDUs, the
// converter's version text as terminal file FFEE. The simulated converter answers in the
// caller's thread; the waits run on a clock whose sleeps return at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Settings.h"
#include "ct_api.h"
#include "hex.h"
#include "zv/platform/clock.h"
#include "zv/sim/block_reader.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/converter.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What CT_data returned, and the response as hex with single spaces. The last five characters are
// therefore the two status bytes, such as "90 01".
struct Answer {
    int result;
    std::string bytes;
};

// Runs the real CT-API calls against a simulated converter, with registry and profile in a
// temporary folder so that port settings do not reach other tests. Terminal number 1 is used
// throughout.
class UsbEndToEnd : public ::testing::Test {
  protected:
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped{clock};
    std::string m_dir;

    void SetUp() override {
        // An array and not a literal pointer, since mkdtemp writes the final name over the X's.
        char folder[] = "/tmp/zvusb-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        if (getenv("ZV_TEST_TRACE")) {
            RegistrySetLogLevel(3);
            RegistrySetLogfileName((m_dir + "/t.log").c_str(), 200);
        }
    }
    // The terminal is closed while its converter is still plugged in, which also covers a test
    // that stopped early. The trace is printed before its folder is deleted.
    void TearDown() override {
        CT_close(1);
        if (getenv("ZV_TEST_TRACE")) std::system(("cat " + m_dir + "/t.log").c_str());
        zv::sim::plugConverter(0, nullptr);
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        std::filesystem::remove_all(m_dir);
    }
    // Slot 0 is the one that the device name ending in USBVEDA0 refers to.
    void converter(std::shared_ptr<zv::sim::SerialReaderModel> reader) {
        ASSERT_TRUE(zv::sim::plugConverter(
            0, std::make_shared<zv::sim::ConverterModel>(std::move(reader))));
    }
    // Sends one command: dad 1 addresses the terminal, dad 0 the card. lenr goes in as the size of
    // the buffer and comes back as the length of the response, so only that many bytes are
    // converted.
    Answer data(uint8_t dad, const std::string& command) {
        Bytes c = hex(command);
        uint8_t sad = 2;
        uint8_t response[1024];
        unsigned short lenr = sizeof response;
        const int r = CT_data(1, &dad, &sad, static_cast<unsigned short>(c.size()), c.data(), &lenr,
                              response);
        return {r, toHex(response, lenr)};
    }
    std::string portName(int pn) {
        char name[512];
        RegistryGetPortName(pn, name, sizeof name);
        return name;
    }
};

TEST_F(UsbEndToEnd, DetectsABlockReaderAndRunsACardSession) {
    auto reader = std::make_shared<zv::sim::BlockReader>();
    converter(reader);
    // The 0 after the device name leaves the reader type open. CT_init detects it and writes the
    // port string back with 1 for this block reader, or 2 for the native one in the next test, and
    // with a new description.
    ASSERT_EQ(RegistrySetPortName(3, "USB;\\\\.\\USBVEDA0;0;0;x"), 1);
    ASSERT_EQ(CT_init(1, 3), 0);
    EXPECT_EQ(data(1, "20 11 00 00 00").bytes, "90 00");
    EXPECT_EQ(portName(3), "USB;\\\\.\\USBVEDA0;1;0;USB reader \\\\.\\USBVEDA0: Q7/Veda Pro");
    // The reader raised DSR on its reset, so it answers RESET CT itself, not the host.
    EXPECT_EQ(data(1, "20 13 00 81 00").bytes, "81 03 01 40 50 90 00");
    reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    const Answer atr = data(1, "20 12 01 01 00");
    EXPECT_EQ(atr.result, 0);
    EXPECT_EQ(atr.bytes.substr(atr.bytes.size() - 5), "90 01");
    EXPECT_EQ(data(0, "00 A4 04 0C 06 D2 76 00 00 05 01").bytes, "90 00");
    EXPECT_EQ(data(0, "00 20 00 81 04 31 32 33 34").bytes, "90 00");
    EXPECT_EQ(data(0, "00 A4 02 0C 02 50 02").bytes, "90 00");
    const Answer read = data(0, "00 B0 00 00 06");
    // Six data bytes and two status bytes make 8 * 3 - 1 = 23 characters, as no space follows the
    // last byte.
    EXPECT_EQ(read.bytes.size(), 8u * 3 - 1);
    EXPECT_EQ(read.bytes.substr(read.bytes.size() - 5), "90 00");
    EXPECT_EQ(CT_close(1), 0);
}

TEST_F(UsbEndToEnd, DetectsANativeReaderAndServesTheConverterVersionAsFileFFEE) {
    auto reader = std::make_shared<zv::sim::NativeReader>();
    converter(reader);
    ASSERT_EQ(RegistrySetPortName(4, "USB;\\\\.\\USBVEDA0;0;0;x"), 1);
    ASSERT_EQ(CT_init(1, 4), 0);
    const Answer units = data(1, "20 13 00 81 00");
    EXPECT_EQ(units.result, 0);
    EXPECT_EQ(units.bytes, "81 03 01 40 50 90 00");
    // Block first, then native, which the reader answered.
    EXPECT_EQ(portName(4), "USB;\\\\.\\USBVEDA0;2;0;USB reader \\\\.\\USBVEDA0: Veda/LumiVEX/DYAD");
    ASSERT_EQ(data(1, "00 A4 00 00 02 FF EE").result, 0);
    const Answer ffee = data(1, "00 B0 00 00 00");
    ASSERT_EQ(ffee.result, 0);
    const Bytes bytes = hex(ffee.bytes);
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0xEE);
    // The text with its terminating zero, as the port driver counted it.
    ASSERT_EQ(bytes[1] + 4u, bytes.size());
    // Skips tag and length in front; the 3 at the end are the terminating zero and the status.
    const std::string text(bytes.begin() + 2, bytes.end() - 3);
    EXPECT_EQ(text.substr(0, 17), "USB: SW 1.7 Build");
    EXPECT_NE(text.find("Veda specific; HW 2.1-04-00"), std::string::npos) << text;
    reader->insertCard(
        std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard(zv::sim::Protocol::T0)));
    const Answer atr = data(1, "20 12 01 01 00");
    EXPECT_EQ(atr.bytes.substr(atr.bytes.size() - 5), "90 01");
    EXPECT_EQ(data(0, "00 A4 04 0C 06 D2 76 00 00 05 01").bytes, "90 00");
    EXPECT_EQ(CT_close(1), 0);
}

// A working converter sits in slot 0 and the type is already given as 2, so neither a missing
// device nor failed detection explains the -1: the name alone is refused. USBVEDA00 would reach
// slot 0 if its digits were merely read as a number.
TEST_F(UsbEndToEnd, ANameThatIsNoConverterDeviceOpensNothing) {
    converter(std::make_shared<zv::sim::NativeReader>());
    for (const char* device : {"\\\\.\\USBVEDA00", "/dev/null", "COM1", "\\\\.\\USBVEDA32"}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(RegistrySetPortName(5, (std::string("USB;") + device + ";2;0;x").c_str()), 1);
        EXPECT_EQ(CT_init(1, 5), -1);
    }
}

}  // namespace
