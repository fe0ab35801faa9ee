// The driver host serving user mode on its socket: platform/device and the host client against
// the test driver, pending and cancelled requests, access, malformed frames, a second process.
#include "zv/drvhost/host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "kernel_fixture.h"
#include "zv/drvhost/client.h"
#include "zv/platform/device.h"
#include "zv/platform/power.h"
#include "zv/testsupport/fork.h"
#include "zvkd_ioctl.h"

namespace {

using namespace std::chrono_literals;
using zv::drvhost::HostClient;
namespace platform = zv::platform;

// The four bytes of a ULONG in the machine's own order, as the test driver's buffers hold it. Used
// both for ioctl inputs and for the expected outputs.
std::vector<std::uint8_t> u32(ULONG v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Runs a complete host in the test process, with its registry, driver store and socket in a
// temporary directory of its own, and creates one ZVKDTEST root device. Kernel time is virtual: it
// stands still until a test calls advance(), while the time-outs of HostClient::wait run in real
// time.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = zv::kernel::testing::makeTempDir();
        setenv("ZV_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        mkdir((m_root + "/registry").c_str(), 0700);
        // The same directory as options.socketDir below, so code that goes by defaultSocketDir()
        // reaches this host.
        setenv("ZV_DRVHOST_DIR", (m_root + "/run").c_str(), 1);
        zv::kernel::setStopHandler(
            [](const std::string& r) { std::fprintf(stderr, "%s\n", r.c_str()); });
        // Installed before the host starts, so that kernel timers are scheduled on m_clock from
        // the beginning. The kernel keeps using this fixture's clock until TearDown takes it away.
        zv::kernel::useClock(&m_clock,
                             [this](std::chrono::milliseconds d, std::function<void()> f) {
                                 m_clock.at(d, std::move(f));
                             });
        zv::drvhost::HostOptions options;
        options.socketDir = m_root + "/run";
        options.kernel.driverStore = zv::kernel::testing::makeStore(m_root);
        // The lock lets trace lines be added from other threads than the one running the test.
        options.trace = [this](const std::string& line) {
            std::lock_guard guard(m_traceMutex);
            m_trace.push_back(line);
        };
        ASSERT_EQ(m_host.start(options), 0);
        std::string path;
        // Needs the running kernel and the driver store, hence after start().
        ASSERT_EQ(zv::kernel::createRootDevice("ZVKDTEST", &path), STATUS_SUCCESS);
    }
    // The order matters: the host stops while its clock still exists, the clock is detached before
    // the fixture is destroyed, and the files go last, when nothing runs on them any more.
    void TearDown() override {
        m_host.stop();
        zv::kernel::useClock(nullptr);
        std::filesystem::remove_all(m_root);
    }
    // A connected client with the device open, for reading and writing by default. It uses EXPECT
    // because gtest's ASSERT macros need a function returning void; after a failure the client is
    // returned all the same.
    std::unique_ptr<HostClient> client(std::uint32_t access = 3, const char* name = "USBVEDA0") {
        auto c = std::make_unique<HostClient>();
        EXPECT_TRUE(c->connect(m_host.socketPath()));
        EXPECT_EQ(c->open(name, access), 0) << name;
        return c;
    }
    // Moves virtual time, then waits until the kernel is idle, so that the work set off by expired
    // timers is done before the test looks at results.
    void advance(std::chrono::milliseconds d) {
        m_clock.advance(d);
        zv::kernel::waitForIdle();
    }
    std::string m_root;
    platform::VirtualClock m_clock;
    zv::drvhost::DriverHost m_host;
    std::mutex m_traceMutex;
    std::vector<std::string> m_trace;
};

TEST_F(HostTest, PlatformDeviceOpensTheTestDriverByItsDosName) {
    platform::Device device;
    ASSERT_EQ(platform::Device::open("\\\\.\\USBVEDA0", device), platform::ERROR_SUCCESS);
    std::uint8_t out[8] = {};
    std::size_t returned = 0;
    const std::uint8_t in[] = {5, 6, 7};
    EXPECT_EQ(device.ioctl(IOCTL_ZVKD_ECHO_BUFFERED, in, out, returned), platform::ERROR_SUCCESS);
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[2], 7);
    struct Case {
        const char* name;
        ULONG code;
        std::size_t out;
        std::uint32_t error;
    };
    // The bare 1 is ERROR_INVALID_FUNCTION, the Windows error for a control code the driver does
    // not know. The reversing case must stay last: the check after the loop reads what it left in
    // out, 5 6 7 turned into 7 6 5.
    for (const Case& c :
         {Case{"too small", IOCTL_ZVKD_ECHO_BUFFERED, 1, platform::ERROR_INSUFFICIENT_BUFFER},
          Case{"unknown code",
               CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS), 8, 1},
          Case{"out direct", IOCTL_ZVKD_REVERSE_OUT_DIRECT, 3, platform::ERROR_SUCCESS}}) {
        EXPECT_EQ(device.ioctl(c.code, in, std::span<std::uint8_t>(out, c.out), returned), c.error)
            << c.name;
    }
    EXPECT_EQ(out[0], 7) << "reversed";
    std::size_t written = 0, got = 0;
    const std::uint8_t data[] = {1, 2, 3, 4};
    EXPECT_EQ(device.write(data, written), platform::ERROR_SUCCESS);
    EXPECT_EQ(written, 4u);
    std::uint8_t back[16];
    // The buffer has room for 16 bytes, but the read returns just the 4 written before.
    EXPECT_EQ(device.read(back, got), platform::ERROR_SUCCESS);
    EXPECT_EQ(got, 4u);
    platform::Device missing;
    EXPECT_EQ(platform::Device::open("\\\\.\\USBVEDA5", missing), platform::ERROR_FILE_NOT_FOUND);
}

// Follows three held requests to their different ends: one is completed by its timer, one is
// cancelled by id, and one disappears with its connection.
TEST_F(HostTest, APendingRequestIsAnsweredLaterAndACloseCancelsIt) {
    auto c = client();
    const std::uint32_t timed = c->nextId();
    ASSERT_TRUE(c->sendIoctl(timed, IOCTL_ZVKD_HOLD, u32(2000), 4));
    // These 50 ms are real time while the virtual clock stands still, so the 2000 ms hold cannot
    // expire here. Giving up waiting does not cancel the request; the same id is waited for again
    // below.
    EXPECT_FALSE(c->wait(timed, 50ms)) << "held";
    // A second request on the same connection is answered while the first waits.
    EXPECT_EQ(c->ioctl(IOCTL_ZVKD_ECHO_BUFFERED, {1}, 1).status, 0);
    advance(2000ms);
    auto reply = c->wait(timed, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->data, (std::vector<std::uint8_t>{'T', 'I', 'M', 'R'}));

    const std::uint32_t held = c->nextId();
    // A hold time of 0 sets no end that advancing the clock would have to reach: these two stay
    // pending until cancelled or closed.
    ASSERT_TRUE(c->sendIoctl(held, IOCTL_ZVKD_HOLD, u32(0), 4));
    const std::uint32_t cancelled = c->nextId();
    ASSERT_TRUE(c->sendIoctl(cancelled, IOCTL_ZVKD_HOLD, u32(0), 4));
    ASSERT_TRUE(c->cancel(cancelled));
    auto r = c->wait(cancelled, 5s);
    ASSERT_TRUE(r);
    // 995 is ERROR_OPERATION_ABORTED, the Windows error of a cancelled request.
    EXPECT_EQ(zv::drvhost::win32FromNtStatus(r->status), 995u);
    // A second connection does the counting because it must outlive the close of the first. At
    // this point one request is left: the timed one has completed and the other was cancelled.
    auto other = client();
    EXPECT_EQ(other->ioctl(IOCTL_ZVKD_HELD_COUNT, {}, 4).data, u32(1));
    c->close();  // the held request goes with its connection
    std::vector<std::uint8_t> count;
    // close() does not wait for the driver to finish the cancellation, so the count is polled,
    // with about a second of sleeping at most. The vector starts empty, which differs from u32(0),
    // so the loop asks at least once.
    for (int i = 0; i < 500 && count != u32(0); ++i) {
        count = other->ioctl(IOCTL_ZVKD_HELD_COUNT, {}, 4).data;
        if (count != u32(0)) std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(count, u32(0));
}

// Access 1 is read only. Error 5 is ERROR_ACCESS_DENIED; the reading ioctl in between shows that
// the open itself works and only writing is refused.
TEST_F(HostTest, AWriteAccessCodeOnAReadOnlyOpenIsRefused) {
    auto reader = client(1);
    EXPECT_EQ(zv::drvhost::win32FromNtStatus(reader->ioctl(IOCTL_ZVKD_SET_VALUE, u32(1), 0).status),
              5u);
    EXPECT_EQ(reader->ioctl(IOCTL_ZVKD_GET_VALUE, {}, 4).status, 0);
    EXPECT_EQ(zv::drvhost::win32FromNtStatus(reader->write({1}).status), 5u);
}

TEST_F(HostTest, CredentialsGiveTheAccess) {
    struct Case {
        uid_t peer;
        std::vector<gid_t> groups;
        std::optional<gid_t> deviceGroup;
        bool admin;
        std::uint32_t granted;
    };
    const uid_t host = 1000;
    // In order: root, the host's own user, a member of the device group, a user outside it, and a
    // member of group 44 when no device group is set. The last gets nothing, since membership
    // counts only for a configured group.
    const Case cases[] = {
        {0, {0}, std::nullopt, true, 3},
        {host, {100}, std::nullopt, true, 3},
        {2000, {2000, 44}, 44, false, 3},
        {2000, {2000}, 44, false, 0},
        {2000, {2000, 44}, std::nullopt, false, 0},
    };
    for (const Case& c : cases) {
        const auto caller = zv::drvhost::callerFor(c.peer, c.groups, host, c.deviceGroup);
        EXPECT_EQ(caller.administrator, c.admin) << c.peer;
        EXPECT_EQ(caller.granted, c.granted) << c.peer;
    }
}

// A plain socket without HostClient, for sending bytes that the client would not produce. The
// caller closes the descriptor; -1 means the connection failed.
int rawConnection(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads away whatever the host still sends until the stream ends. Only an orderly end (recv gives
// 0) counts; the 5 second receive time-out turns a host that keeps the connection open into a
// failure instead of a hang.
bool endedByHost(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t b[64];
    ssize_t n;
    while ((n = recv(fd, b, sizeof b, 0)) > 0) {
    }
    return n == 0;
}

TEST_F(HostTest, BadFramesEndOnlyTheirConnection) {
    auto good = client();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool closeAfter;  // the peer goes away mid-frame
    };
    // The oversized case sends only a header, so the host has to refuse by the length without
    // waiting for a body. The third frame is a well-formed Ioctl of 13 bytes (op 3, id 1, code
    // 0x00222000, output length 0) which parseRequest accepts; only its place before an Open is
    // wrong. The truncated one announces 40 bytes and delivers 3.
    const Case cases[] = {
        {"oversized", {0x7F, 0xFF, 0xFF, 0xFF}, false},
        {"unknown operation", {0, 0, 0, 5, 9, 0, 0, 0, 1}, false},
        {"request before the open",
         {0, 0, 0, 13, 3, 0, 0, 0, 1, 0, 0x22, 0x20, 0, 0, 0, 0, 0},
         false},
        {"truncated", {0, 0, 0, 40, 1, 0, 0}, true},
    };
    for (const Case& c : cases) {
        const int fd = rawConnection(m_host.socketPath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        if (c.closeAfter) {
            // Closes only the sending side: the host sees the end in mid-frame, and the test can
            // still read the host's own close.
            shutdown(fd, SHUT_WR);
        }
        EXPECT_TRUE(endedByHost(fd)) << c.name;
        close(fd);
        EXPECT_EQ(good->ioctl(IOCTL_ZVKD_ECHO_BUFFERED, {1}, 1).status, 0) << "after " << c.name;
    }
    // The good client's requests carried the single byte 1, so a raw \x01 in a trace line would be
    // payload.
    std::lock_guard guard(m_traceMutex);
    for (const auto& line : m_trace)
        EXPECT_EQ(line.find("\x01"), std::string::npos) << "no payload bytes: " << line;
}

// The child reports through its exit status, since gtest failures recorded there would not reach
// the parent: 1 for a failed connect or open, 2 for a wrong reply, 0 for success.
TEST_F(HostTest, ASecondClientProcessUsesTheDevice) {
    const std::string path = m_host.socketPath();
    const pid_t child = zv::testsupport::forkChild([path] {
        HostClient c;
        if (!c.connect(path) || c.open("\\\\.\\USBVEDA0", 3) != 0) return 1;
        const auto r = c.ioctl(IOCTL_ZVKD_REVERSE_OUT_DIRECT, {1, 2}, 2);
        return r.status == 0 && r.data == std::vector<std::uint8_t>{2, 1} ? 0 : 2;
    });
    EXPECT_EQ(zv::testsupport::exitStatus(child), 0);
}

TEST_F(HostTest, InterfacesAreListedAndOpened) {
    HostClient lister;
    ASSERT_TRUE(lister.connect(m_host.socketPath()));
    const auto links = lister.list("{6A1D3C52-9B0E-4F57-A2C4-3B7E0D5F1A90}");
    ASSERT_EQ(links.size(), 1u);
    // The same connection goes on to open the link it has just listed: a List may come before the
    // Open.
    EXPECT_EQ(lister.open(links[0], 3), 0);
    EXPECT_EQ(lister.ioctl(IOCTL_ZVKD_ECHO_BUFFERED, {4}, 1).status, 0);
}

TEST_F(HostTest, SuspendAndResumeFromThePowerEventsReachTheDriver) {
    auto c = client();
    // True from injectQuerySuspend means that somebody denied the suspend, so false is the good
    // result here and true is expected after the veto.
    EXPECT_FALSE(platform::injectQuerySuspend()) << "nobody denies";
    platform::injectSuspend();
    // The ioctl is answered while the device is in D3, so the test can ask for the state without
    // waking it.
    EXPECT_EQ(c->ioctl(IOCTL_ZVKD_POWER_STATE, {}, 4).data, u32(PowerDeviceD3));
    platform::injectResume();
    EXPECT_EQ(c->ioctl(IOCTL_ZVKD_POWER_STATE, {}, 4).data, u32(PowerDeviceD0));
    EXPECT_EQ(c->ioctl(IOCTL_ZVKD_VETO_SLEEP, u32(1), 0).status, 0);
    EXPECT_TRUE(platform::injectQuerySuspend()) << "the driver's veto denies it";
}

}  // namespace

TEST_F(HostTest, ARescanStartsTheRootDevicesAnInstallerRegistered) {
    namespace reg = zv::platform;
    const std::string node = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\ZVKDTEST\\0007";
    reg::HKEY k{};
    ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, node.c_str(), reg::KEY_ALL_ACCESS, &k),
              0u);
    // The literal's own \0 and the one the language adds make 10 bytes: the string, its end, and
    // the empty string that ends a REG_MULTI_SZ. sizeof passes both on.
    const char ids[] = "ZVKDTEST\0";
    reg::regSetValue(k, "HardwareID", reg::REG_MULTI_SZ, reinterpret_cast<const std::uint8_t*>(ids),
                     sizeof ids);
    reg::regCloseKey(k);
    auto started = [] {
        const auto d = zv::kernel::startedDevices();
        return std::find(d.begin(), d.end(), "ROOT\\ZVKDTEST\\0007") != d.end();
    };
    // Writing the registry key alone starts nothing; the device must wait for the rescan.
    EXPECT_FALSE(started());
    HostClient c;
    ASSERT_TRUE(c.connect(m_host.socketPath()));
    // Allowed because client and host are the same process and so the same user, which callerFor
    // counts as administrator.
    EXPECT_EQ(c.rescan(), 0);
    EXPECT_TRUE(started());
    // Once more: what runs already stays as it is.
    EXPECT_EQ(c.rescan(), 0);
    EXPECT_TRUE(started());
    // After an open the connection is a file object: no rescan there.
    auto file = client();
    EXPECT_EQ(file->rescan(), zv::drvhost::kStatusDeviceNotConnected);
}
