#include "zv/platform/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zv/platform/registry.h"

using namespace zv::platform;

namespace {

using K = DeviceKind;

TEST(DeviceName, OnlyTheExactFormsAreDevices) {
    struct Case {
        std::string_view name;
        std::optional<DeviceName> expected;
    } const cases[] = {
        {"COM1", DeviceName{K::ComPort, 1}},
        {"com3", DeviceName{K::ComPort, 3}},
        {"COM255", DeviceName{K::ComPort, 255}},
        {"\\\\.\\USBVEDA0", DeviceName{K::Converter, 0}},
        {"\\\\.\\usbveda31", DeviceName{K::Converter, 31}},
        {"\\\\.\\VRDBUS", DeviceName{K::VirtualReaderBus, 0}},
        {"\\\\.\\vrdbus", DeviceName{K::VirtualReaderBus, 0}},
        // refused
        {"COM0", std::nullopt},
        {"COM256", std::nullopt},
        {"COM01", std::nullopt},
        {"COM", std::nullopt},
        {"COM-1", std::nullopt},
        {"COM+1", std::nullopt},
        {"COM 1", std::nullopt},
        {"COM1 ", std::nullopt},
        {"COM1:", std::nullopt},
        {std::string_view("COM1\0/etc/passwd", 16), std::nullopt},
        {"COM99999999999", std::nullopt},
        {"\\\\.\\COM1", std::nullopt},
        {"/dev/tty0", std::nullopt},
        {"/dev/ttyS0", std::nullopt},
        {"..\\x", std::nullopt},
        {"..\\..\\COM1", std::nullopt},
        {"\\\\.\\USBVEDA", std::nullopt},
        {"\\\\.\\USBVEDA99x", std::nullopt},
        {"\\\\.\\USBVEDA32", std::nullopt},
        {"\\\\.\\USBVEDA00", std::nullopt},
        {"\\\\.\\USBVEDA1\\..\\x", std::nullopt},
        {"\\\\.\\VRDBUS0", std::nullopt},
        {"\\\\?\\VRDBUS", std::nullopt},
        {"\\\\.\\..\\VRDBUS", std::nullopt},
        {"USBVEDA0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDeviceName(c.name), c.expected) << c.name;
        if (!c.expected) {
            Device d;
            EXPECT_EQ(Device::open(c.name, d), ERROR_FILE_NOT_FOUND) << c.name;
            EXPECT_FALSE(d.isOpen());
        }
    }
}

// A pseudo terminal: the slave stands in for the port's tty, the master for the reader.
class Pty {
  public:
    Pty() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) {
            m_slave = ptsname(m_master);
        }
    }
    ~Pty() {
        if (m_master >= 0) close(m_master);
    }
    int master() const { return m_master; }
    const std::string& slave() const { return m_slave; }

  private:
    int m_master = -1;
    std::string m_slave;
};

class ComPort : public ::testing::Test {
  protected:
    void TearDown() override { clearComPortPaths(); }
};

TEST_F(ComPort, MapsToItsTtyExclusively) {
    Pty pty;
    ASSERT_FALSE(pty.slave().empty());
    ASSERT_TRUE(setComPortPath(3, pty.slave()));
    EXPECT_EQ(comPortPath(3), pty.slave());

    Device port;
    ASSERT_EQ(Device::open("COM3", port), ERROR_SUCCESS);
    EXPECT_EQ(port.kind(), K::ComPort);
    ASSERT_GE(port.fd(), 0);
    termios raw{};  // the serial driver's job; a pty starts in line mode
    ASSERT_EQ(tcgetattr(port.fd(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(port.fd(), TCSANOW, &raw), 0);
    const std::uint8_t frame[] = {0x12, 0x00, 0x00};
    std::size_t n = 0;
    ASSERT_EQ(port.write(frame, n), ERROR_SUCCESS);
    EXPECT_EQ(n, sizeof frame);
    std::uint8_t got[8] = {};
    ASSERT_EQ(::read(pty.master(), got, sizeof got), 3);
    EXPECT_EQ(got[0], 0x12);
    ASSERT_EQ(::write(pty.master(), "\x21\x40", 2), 2);
    ASSERT_EQ(port.read(got, n), ERROR_SUCCESS);
    EXPECT_GE(n, 1u);
    EXPECT_EQ(got[0], 0x21);
    std::size_t returned = 1;
    EXPECT_EQ(port.ioctl(0x1B001C, {}, {}, returned), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);

    Device second;
    EXPECT_EQ(Device::open("com3", second), ERROR_ACCESS_DENIED);
    port.close();
    EXPECT_EQ(Device::open("COM3", second), ERROR_SUCCESS);
}

TEST_F(ComPort, UnmappedPortsAndEntriesThatAreNoTtyAreNotFound) {
    EXPECT_FALSE(setComPortPath(0, "/dev/null"));
    EXPECT_FALSE(setComPortPath(256, "/dev/null"));

    char tmpl[] = "/tmp/zv-dev-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // A file named like the port in the working folder is never taken for it.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    std::ofstream("COM1") << "keep";
    Device d;
    EXPECT_EQ(Device::open("COM1", d), ERROR_FILE_NOT_FOUND);

    const std::string file = dir + "/settings";
    std::ofstream(file) << "keep";
    ASSERT_TRUE(setComPortPath(1, file));
    EXPECT_EQ(Device::open("COM1", d), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(setComPortPath(1, dir + "/missing"));
    EXPECT_EQ(Device::open("COM1", d), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(setComPortPath(1, ""));
    EXPECT_FALSE(comPortPath(1));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(std::filesystem::file_size(file), 4u);
    std::filesystem::remove_all(dir);
}

// A converter as a simulator would plug it in; it can be told to misbehave.
class FakeConverter : public DeviceBackend {
  public:
    std::uint32_t open() override {
        if (refuseOpen) return ERROR_ACCESS_DENIED;
        ++opens;
        return ERROR_SUCCESS;
    }
    void close() override { ++closes; }
    std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got) override {
        got = std::min(buffer.size(), pending.size()) + overclaim;
        std::copy_n(pending.begin(), std::min(buffer.size(), pending.size()), buffer.begin());
        return ERROR_SUCCESS;
    }
    std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written) override {
        written_.assign(data.begin(), data.end());
        written = data.size() + overclaim;
        return ERROR_SUCCESS;
    }
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::size_t& returned) override {
        lastCode = code;
        returned = std::min(in.size(), out.size()) + overclaim;
        std::copy_n(in.begin(), std::min(in.size(), out.size()), out.begin());
        return ERROR_SUCCESS;
    }

    bool refuseOpen = false;
    std::size_t overclaim = 0;
    int opens = 0, closes = 0;
    std::uint32_t lastCode = 0;
    std::vector<std::uint8_t> pending{0x60, 0x00}, written_;
};

TEST_F(ComPort, TheMachinesSerialDeviceMapNamesTheTtysItKnows) {
    char tmpl[] = "/tmp/zv-devmap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("ZV_REGISTRY_DIR", tmpl, 1);
    HKEY key{};
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kSerialDeviceMapKey, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    auto put = [&](const char* name, const char* com) {
        regSetValue(key, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(com),
                    static_cast<std::uint32_t>(std::strlen(com) + 1));
    };
    put("/dev/ttyUSB0", "COM9");
    put("/dev/ttyS4", "com12");
    put("ttyS5", "COM13");  // not a path: never taken
    regCloseKey(key);
    EXPECT_EQ(comPortPath(9), "/dev/ttyUSB0");
    EXPECT_EQ(comPortPath(12), "/dev/ttyS4");
    EXPECT_FALSE(comPortPath(13));
    EXPECT_FALSE(comPortPath(14));
    // What the process mapped itself comes first.
    ASSERT_TRUE(setComPortPath(9, "/dev/pts/77"));
    EXPECT_EQ(comPortPath(9), "/dev/pts/77");
    unsetenv("ZV_REGISTRY_DIR");
    std::filesystem::remove_all(tmpl);
}

TEST(DeviceBackendTest, ConverterAndBusReachTheirBackEnds) {
    auto conv = std::make_shared<FakeConverter>();
    auto bus = std::make_shared<FakeConverter>();
    ASSERT_TRUE(registerDeviceBackend("\\\\.\\USBVEDA2", conv));
    ASSERT_TRUE(registerDeviceBackend("\\\\.\\VRDBUS", bus));
    EXPECT_FALSE(registerDeviceBackend("COM1", conv));
    EXPECT_FALSE(registerDeviceBackend("/tmp/sock", conv));
    EXPECT_FALSE(registerDeviceBackend("\\\\.\\USBVEDA3", nullptr));

    Device d;
    EXPECT_EQ(Device::open("\\\\.\\USBVEDA1", d), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Device::open("\\\\.\\usbveda2", d), ERROR_SUCCESS);
    EXPECT_EQ(d.kind(), K::Converter);
    EXPECT_EQ(d.fd(), -1);
    EXPECT_EQ(conv->opens, 1);

    const std::uint8_t record[10] = {10, 0, 0, 0, 16, 1, 0, 0, 0, 0};
    std::uint8_t answer[10] = {};
    std::size_t n = 0;
    ASSERT_EQ(d.ioctl(0x0022214C, record, answer, n), ERROR_SUCCESS);
    EXPECT_EQ(conv->lastCode, 0x0022214Cu);
    EXPECT_EQ(n, 10u);
    ASSERT_EQ(d.write(record, n), ERROR_SUCCESS);
    EXPECT_EQ(conv->written_.size(), 10u);
    std::uint8_t buf[4];
    ASSERT_EQ(d.read(buf, n), ERROR_SUCCESS);
    EXPECT_EQ(n, 2u);

    // Devices keep the back end they opened; new opens find none.
    unregisterDeviceBackend("\\\\.\\USBVEDA2");
    Device again;
    EXPECT_EQ(Device::open("\\\\.\\USBVEDA2", again), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(d.read(buf, n), ERROR_SUCCESS);
    d.close();
    EXPECT_EQ(conv->closes, 1);
    d.close();
    EXPECT_EQ(conv->closes, 1);

    Device b;
    bus->refuseOpen = true;
    EXPECT_EQ(Device::open("\\\\.\\VRDBUS", b), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(b.isOpen());
    bus->refuseOpen = false;
    ASSERT_EQ(Device::open("\\\\.\\VRDBUS", b), ERROR_SUCCESS);
    EXPECT_EQ(b.kind(), K::VirtualReaderBus);
    unregisterDeviceBackend("\\\\.\\VRDBUS");
}

TEST(DeviceBackendTest, ABackEndClaimingMoreThanTheBufferIsAnError) {
    auto conv = std::make_shared<FakeConverter>();
    conv->overclaim = 5;
    ASSERT_TRUE(registerDeviceBackend("\\\\.\\USBVEDA0", conv));
    Device d;
    ASSERT_EQ(Device::open("\\\\.\\USBVEDA0", d), ERROR_SUCCESS);
    std::uint8_t buf[4];
    std::size_t n = 99;
    EXPECT_EQ(d.read(buf, n), ERROR_GEN_FAILURE);
    EXPECT_EQ(n, 0u);
    const std::uint8_t data[2] = {1, 2};
    EXPECT_EQ(d.write(data, n), ERROR_GEN_FAILURE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(d.ioctl(1, data, buf, n), ERROR_GEN_FAILURE);
    EXPECT_EQ(n, 0u);
    Device closed;
    EXPECT_EQ(closed.read(buf, n), ERROR_INVALID_HANDLE);
    unregisterDeviceBackend("\\\\.\\USBVEDA0");
}

}  // namespace

TEST(DeviceBackendTest, BusDevicesAreOpenedOnlyByAPlainName) {
    auto bus = std::make_shared<FakeConverter>();
    ASSERT_TRUE(registerDeviceBackend("\\\\.\\VRDBUS", bus));
    setenv("ZV_DRVHOST_DIR", "/nonexistent/zv-drvhost", 1);
    Device d;
    ASSERT_EQ(Device::openBusDevice("vrdbus", d), ERROR_SUCCESS);
    EXPECT_EQ(d.kind(), K::VirtualReaderBus);
    EXPECT_EQ(bus->opens, 1);
    d.close();
    for (const char* bad : {"", "..\\VRDBUS", "VR DBUS", "VRXBUS\\x", "/tmp/x", "COM1:",
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})
        EXPECT_EQ(Device::openBusDevice(bad, d), ERROR_FILE_NOT_FOUND) << bad;
    // A plain name without a host to serve it is not there.
    EXPECT_EQ(Device::openBusDevice("VRXBUS", d), ERROR_FILE_NOT_FOUND);
    unsetenv("ZV_DRVHOST_DIR");
    unregisterDeviceBackend("\\\\.\\VRDBUS");
}
