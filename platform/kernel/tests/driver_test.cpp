// The test drivers on the kernel: installation from the test INF, start, user-mode requests of
// every method, held requests, plug and play of the toy bus, stop and removal, power, and the
// loader's refusals and checks.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "zv/kernel/wdm.h"
#include "zvkd_ioctl.h"

namespace {

using zv::kernel::Caller;
using zv::kernel::Completion;
using zv::kernel::OpenAccess;
using zv::kernel::UserFile;
using zv::kernel::testing::KernelTest;
using namespace std::chrono_literals;
namespace reg = zv::platform;

// The caller for opens that should get past the check of the caller's rights: both read and write
// data are granted, so what a handle may do depends only on the OpenAccess asked for. The refusals
// build their own Caller with less.
const Caller kAdmin{true, FILE_READ_DATA | FILE_WRITE_DATA};

// The copy keeps the machine's own byte order, which is what a driver on the same machine reads
// back as a ULONG. On a little-endian machine u32(500) gives F4 01 00 00.
std::vector<std::uint8_t> u32(ULONG v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Reads nothing beyond the end: with fewer than four bytes from `at` on, the result is 0. A
// 12-byte answer can therefore be read at 0, 4 and 8, while the empty data of a refused request
// reads as 0.
ULONG asU32(const std::vector<std::uint8_t>& b, std::size_t at = 0) {
    ULONG v = 0;
    if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Sends a request without waiting for it, so that a test can act while the driver holds it. The
// callback shares ownership of the promise, which must outlive this function because completion
// may come much later. A promise takes one value, so a second completion of the same request would
// throw.
std::future<Completion> submit(UserFile& f, std::uint32_t id, ULONG code,
                               std::vector<std::uint8_t> in, ULONG out) {
    auto p = std::make_shared<std::promise<Completion>>();
    auto fut = p->get_future();
    f.deviceIoControl(id, code, std::move(in), out,
                      [p](Completion c) { p->set_value(std::move(c)); });
    return fut;
}

// Waits without limit, so it suits only requests the driver completes by itself; one held with no
// timer would block here until something else ended it. Ids run from 1001, clear of the small ids
// that tests pass to submit and cancel.
Completion call(UserFile& f, ULONG code, std::vector<std::uint8_t> in = {}, ULONG out = 0) {
    static std::uint32_t id = 1000;
    return submit(f, ++id, code, std::move(in), out).get();
}

// Reads a list of strings from the machine hive. A missing key, a missing value and an empty list
// all come back as an empty vector, so a comparison with a non-empty list fails in each case.
std::vector<std::string> multi(const std::string& key, const char* value) {
    reg::HKEY k{};
    std::vector<std::string> out;
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &k) !=
        reg::ERROR_SUCCESS)
        return out;
    std::uint8_t data[8192];
    std::uint32_t size = sizeof data, type = 0;
    if (reg::regQueryValue(k, value, &type, data, &size) == reg::ERROR_SUCCESS) {
        std::string cur;
        // Each zero byte ends a string, and a zero with nothing collected ends the list. For
        // "ADD\0START\0\0" the zero at index 3 pushes ADD, the one at 9 pushes START and the one
        // at 10 stops the loop. A last string without its zero is not returned.
        for (std::uint32_t i = 0; i < size; ++i) {
            if (!data[i]) {
                if (cur.empty()) break;
                out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(static_cast<char>(data[i]));
            }
        }
    }
    reg::regCloseKey(k);
    return out;
}

// Returns one value as text whatever its type, with a DWORD printed in decimal so that 3 compares
// as "3". The two markers keep a missing key apart from a missing value, which the uninstall check
// relies on.
std::string text(const std::string& key, const char* value) {
    reg::HKEY k{};
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &k) !=
        reg::ERROR_SUCCESS)
        return "<no key>";
    // The buffer starts zeroed and the query is offered one byte less than its size, so the text
    // ends in a zero even if the stored string has none.
    char data[512] = {};
    std::uint32_t size = sizeof data - 1, type = 0;
    const bool ok = reg::regQueryValue(k, value, &type, reinterpret_cast<std::uint8_t*>(data),
                                       &size) == reg::ERROR_SUCCESS;
    reg::regCloseKey(k);
    if (!ok) return "<none>";
    if (type == reg::REG_DWORD) {
        std::uint32_t v;
        std::memcpy(&v, data, 4);
        return std::to_string(v);
    }
    return data;
}

// A device's instance path is appended to this to reach its node, as in ROOT\ZVKDTEST\0000. The
// driver's event list sits one key lower, in Device Parameters.
const std::string kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";

// Tests compare two views of the same device: what the kernel interface reports, and the event
// list found in the registry under the device's node.
class DriverTest : public KernelTest {
  protected:
    // Uses EXPECT because the ASSERT macros of gtest return without a value and so need a void
    // function. After a failure the test carries on with whatever path was filled in.
    std::string startTestDevice() {
        std::string path;
        EXPECT_EQ(zv::kernel::createRootDevice("ZVKDTEST", &path), STATUS_SUCCESS);
        return path;
    }
    // The caller owns the returned file and with it the open handle. An open handle makes an
    // ordinary removal fail as busy, so tests that remove the device close it first.
    std::unique_ptr<UserFile> open(const std::string& name,
                                   OpenAccess access = OpenAccess::ReadWrite) {
        std::unique_ptr<UserFile> f;
        EXPECT_EQ(zv::kernel::openUserFile(name, access, kAdmin, &f), STATUS_SUCCESS) << name;
        return f;
    }
    // The list belongs to the node and not to the running device, so it can still be read after
    // REMOVE, as long as that node has not been uninstalled.
    std::vector<std::string> events(const std::string& path) {
        return multi(kEnum + path + "\\Device Parameters", "Events");
    }
};

TEST_F(DriverTest, TestInfInstallsAndStartsItsRootDevice) {
    const std::string path = startTestDevice();
    EXPECT_EQ(path, "ROOT\\ZVKDTEST\\0000");
    const std::string node = kEnum + path;
    EXPECT_EQ(text(node, "Service"), "zvkdtest");
    EXPECT_EQ(text(node, "DeviceDesc"), "ZVKD test device");
    EXPECT_EQ(text(node, "Mfg"), "ZORVA Systems");
    EXPECT_EQ(multi(node, "HardwareID"), std::vector<std::string>{"ZVKDTEST"});
    EXPECT_EQ(text(node + "\\Device Parameters", "TimerDelay"), "100");
    EXPECT_EQ(text(node + "\\Device Parameters", "FriendlyText"), "ZVKD test device");
    const std::string service = "SYSTEM\\CurrentControlSet\\Services\\zvkdtest";
    EXPECT_EQ(text(service, "ImagePath"), "zvkdtest.sys");
    EXPECT_EQ(text(service, "Type"), "1");
    EXPECT_EQ(text(service, "Start"), "3");
    // The node's Driver value names its subkey below Control\Class, so this lookup also proves
    // that the link from node to class key is right.
    EXPECT_EQ(multi("SYSTEM\\CurrentControlSet\\Control\\Class\\" + text(node, "Driver"),
                    "CoInstallers32"),
              std::vector<std::string>{"devprep.dll,CoinstallerProc"});
    EXPECT_EQ(events(path), (std::vector<std::string>{"ADD", "START"}));
    EXPECT_EQ(zv::kernel::startedDevices(), std::vector<std::string>{path});
    EXPECT_EQ(zv::kernel::loadedDrivers(), std::vector<std::string>{"zvkdtest"});
    const auto links = zv::kernel::interfaceLinks(GUID_DEVINTERFACE_ZVKDTEST);
    ASSERT_EQ(links.size(), 1u);
    // The link is the instance path with each backslash turned into #, followed by the interface
    // GUID in braces.
    EXPECT_EQ(links[0], "\\\\?\\ROOT#ZVKDTEST#0000#{6A1D3C52-9B0E-4F57-A2C4-3B7E0D5F1A90}");
    // Both files are open at the same time, so the device has to accept a second open by another
    // name while the first is still held.
    auto byLink = open(links[0]);
    auto byDos = open("\\\\.\\USBVEDA0");
    EXPECT_TRUE(byLink && byDos);
}

TEST_F(DriverTest, DeviceControlInEveryMethod) {
    startTestDevice();
    auto f = open("USBVEDA0");
    struct Case {
        const char* name;
        ULONG code;
        std::vector<std::uint8_t> in;
        ULONG out;
        NTSTATUS status;
        std::vector<std::uint8_t> answer;
    };
    // The answer's length is what the driver produced, not the room offered: the echo returns 3
    // bytes into room for 8. With room for only 2 it returns no partial data. The increment works
    // on single bytes, so 9 becomes 10 and 0xFF wraps to 0.
    const Case cases[] = {
        {"buffered echo", IOCTL_ZVKD_ECHO_BUFFERED, {1, 2, 3}, 8, STATUS_SUCCESS, {1, 2, 3}},
        {"buffered, output too small",
         IOCTL_ZVKD_ECHO_BUFFERED,
         {1, 2, 3},
         2,
         STATUS_BUFFER_TOO_SMALL,
         {}},
        {"out direct", IOCTL_ZVKD_REVERSE_OUT_DIRECT, {1, 2, 3}, 3, STATUS_SUCCESS, {3, 2, 1}},
        {"in direct", IOCTL_ZVKD_REVERSE_IN_DIRECT, {4, 5}, 2, STATUS_SUCCESS, {5, 4}},
        {"neither", IOCTL_ZVKD_INCREMENT_NEITHER, {9, 0xFF}, 4, STATUS_SUCCESS, {10, 0}},
        {"unknown code",
         CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS),
         {},
         0,
         STATUS_INVALID_DEVICE_REQUEST,
         {}},
    };
    // One handle serves all the cases, so a refused request must also leave the device fit for the
    // next one. The name in the message tells which row failed.
    for (const Case& c : cases) {
        const Completion r = call(*f, c.code, c.in, c.out);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.data, c.answer) << c.name;
    }
}

TEST_F(DriverTest, ReadReturnsWhatWriteStored) {
    startTestDevice();
    auto f = open("USBVEDA0");
    auto p = std::make_shared<std::promise<Completion>>();
    f->write(1, {7, 8, 9}, 0, [p](Completion c) { p->set_value(std::move(c)); });
    // The future may be taken after the request was sent, because the promise keeps its value even
    // if the completion has already run.
    const Completion w = p->get_future().get();
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 3u);
    auto q = std::make_shared<std::promise<Completion>>();
    // Asks for two of the three stored bytes, so the answer must be cut to {7, 8}.
    f->read(2, 2, 0, [q](Completion c) { q->set_value(std::move(c)); });
    const Completion r = q->get_future().get();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{7, 8}));
}

TEST_F(DriverTest, AccessBitsOfEachCodeAreCheckedAgainstTheOpen) {
    startTestDevice();
    auto reader = open("USBVEDA0", OpenAccess::Read);
    // Set needs write access and get needs read access. Each handle is tried with both codes, so
    // that every refusal is paired with a success on the same handle.
    EXPECT_EQ(call(*reader, IOCTL_ZVKD_SET_VALUE, u32(5)).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(call(*reader, IOCTL_ZVKD_GET_VALUE, {}, 4).status, STATUS_SUCCESS);
    auto writer = open("USBVEDA0", OpenAccess::Write);
    EXPECT_EQ(call(*writer, IOCTL_ZVKD_SET_VALUE, u32(5)).status, STATUS_SUCCESS);
    EXPECT_EQ(call(*writer, IOCTL_ZVKD_GET_VALUE, {}, 4).status, STATUS_ACCESS_DENIED);
    // The value was set through the writer and is read through the reader, so it belongs to the
    // device and not to the handle.
    EXPECT_EQ(asU32(call(*reader, IOCTL_ZVKD_GET_VALUE, {}, 4).data), 5u);

    std::unique_ptr<UserFile> none;
    EXPECT_EQ(zv::kernel::openUserFile("USBVEDA0", OpenAccess::Read, Caller{false, 0}, &none),
              STATUS_ACCESS_DENIED);
    // Asking for both rights while holding only one is refused outright; the open is not reduced
    // to reading.
    EXPECT_EQ(zv::kernel::openUserFile("USBVEDA0", OpenAccess::ReadWrite,
                                       Caller{false, FILE_READ_DATA}, &none),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(zv::kernel::openUserFile("USBVEDA9", OpenAccess::Read, kAdmin, &none),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A name with a directory part is rejected as malformed, which differs from the well-formed
    // but unknown name above.
    EXPECT_EQ(zv::kernel::openUserFile("..\\USBVEDA0", OpenAccess::Read, kAdmin, &none),
              STATUS_OBJECT_NAME_INVALID);
}

TEST_F(DriverTest, HeldRequestEndsByTimerDpcCancelOrClose) {
    startTestDevice();
    auto f = open("USBVEDA0");
    // Completed by the timer's DPC once virtual time passes it.
    auto timed = submit(*f, 1, IOCTL_ZVKD_HOLD, u32(500), 4);
    // A wait of zero only polls. The request is due at 500 ms of virtual time, so it must still be
    // pending at 0 and at 499 and complete with the last millisecond.
    EXPECT_EQ(timed.wait_for(0s), std::future_status::timeout);
    advance(499ms);
    EXPECT_EQ(timed.wait_for(0s), std::future_status::timeout);
    advance(1ms);
    const Completion t = timed.get();
    EXPECT_EQ(t.status, STATUS_SUCCESS);
    EXPECT_EQ(t.data, (std::vector<std::uint8_t>{'T', 'I', 'M', 'R'}));
    // Cancelled by its id.
    auto held = submit(*f, 2, IOCTL_ZVKD_HOLD, u32(0), 4);
    // A hold time of 0 sets no timer, so this request stays until it is cancelled. The count of 1
    // shows that it has reached the driver before the cancel, and that the timed request is no
    // longer counted.
    EXPECT_EQ(asU32(call(*f, IOCTL_ZVKD_HELD_COUNT, {}, 4).data), 1u);
    f->cancel(2);
    EXPECT_EQ(held.get().status, STATUS_CANCELLED);
    // Cancelled by the close.
    auto left = submit(*f, 3, IOCTL_ZVKD_HOLD, u32(0), 4);
    // The close itself has to end the request, otherwise the get below would never return.
    f->close();
    EXPECT_EQ(left.get().status, STATUS_CANCELLED);
}

TEST_F(DriverTest, QueryRemoveIsRefusedWhileOpenThenRemoves) {
    const std::string path = startTestDevice();
    auto f = open("USBVEDA0");
    // With false the device is removed but its node stays registered; with true, used at the end,
    // the node is deleted too. The refused attempt must be followed by CANCEL_REMOVE, which puts
    // the driver back to normal work.
    EXPECT_EQ(zv::kernel::removeDevice(path, false), STATUS_DEVICE_BUSY);
    EXPECT_EQ(events(path),
              (std::vector<std::string>{"ADD", "START", "QUERY_REMOVE", "CANCEL_REMOVE"}));
    EXPECT_EQ(call(*f, IOCTL_ZVKD_ECHO_BUFFERED, {1}, 1).status, STATUS_SUCCESS) << "still working";
    f->close();
    EXPECT_EQ(zv::kernel::removeDevice(path, false), STATUS_SUCCESS);
    EXPECT_EQ(events(path), (std::vector<std::string>{"ADD", "START", "QUERY_REMOVE",
                                                      "CANCEL_REMOVE", "QUERY_REMOVE", "REMOVE"}));
    EXPECT_TRUE(zv::kernel::startedDevices().empty());
    EXPECT_TRUE(zv::kernel::loadedDrivers().empty()) << "unloaded with its last device";
    // Counted only after the driver has unloaded, when nothing it allocated may remain.
    EXPECT_EQ(zv::kernel::poolBlocksInUse(), 0u);
    std::unique_ptr<UserFile> gone;
    EXPECT_EQ(zv::kernel::openUserFile("USBVEDA0", OpenAccess::Read, kAdmin, &gone),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The node stays registered and starts again as at boot.
    zv::kernel::startRegisteredRootDevices();
    EXPECT_EQ(zv::kernel::startedDevices(), std::vector<std::string>{path});
    EXPECT_EQ(zv::kernel::removeDevice(path, true), STATUS_SUCCESS);
    EXPECT_EQ(text(kEnum + path, "Service"), "<no key>") << "uninstalled";
}

TEST_F(DriverTest, StopAndRestart) {
    const std::string path = startTestDevice();
    EXPECT_EQ(zv::kernel::restartDevice(path), STATUS_SUCCESS);
    // There is no second ADD and no REMOVE: a restart stops and starts the device that was already
    // added, and does not build a new one.
    EXPECT_EQ(events(path),
              (std::vector<std::string>{"ADD", "START", "QUERY_STOP", "STOP", "START"}));
    auto f = open("USBVEDA0");
    EXPECT_EQ(call(*f, IOCTL_ZVKD_ECHO_BUFFERED, {1}, 1).status, STATUS_SUCCESS);
}

TEST_F(DriverTest, SuspendAndResumeReachTheDriverAsD3AndD0) {
    const std::string path = startTestDevice();
    auto f = open("USBVEDA0");
    // The query comes first because a driver may refuse there; the sleep is set only once it has
    // been agreed to.
    ASSERT_TRUE(zv::kernel::querySystemSleep());
    zv::kernel::setSystemSleep();
    // The request is answered although the device is in D3, so this driver does not hold back
    // device control while it is suspended.
    EXPECT_EQ(asU32(call(*f, IOCTL_ZVKD_POWER_STATE, {}, 4).data),
              static_cast<ULONG>(PowerDeviceD3));
    zv::kernel::setSystemWorking();
    EXPECT_EQ(asU32(call(*f, IOCTL_ZVKD_POWER_STATE, {}, 4).data),
              static_cast<ULONG>(PowerDeviceD0));
    // In both directions the system state reaches the driver first and the device state follows:
    // S3 then D3 going down, S0 then D0 coming back.
    EXPECT_EQ(events(path), (std::vector<std::string>{"ADD", "START", "S-QUERY S3", "S-SET S3",
                                                      "D-SET D3", "S-SET S0", "D-SET D0"}));
}

TEST_F(DriverTest, AVetoedSleepKeepsTheSystemWorking) {
    const std::string path = startTestDevice();
    auto f = open("USBVEDA0");
    EXPECT_EQ(call(*f, IOCTL_ZVKD_VETO_SLEEP, u32(1)).status, STATUS_SUCCESS);
    EXPECT_FALSE(zv::kernel::querySystemSleep());
    // The test never sets a sleep or working state, so the S-SET S0 comes from the failed query
    // itself and tells the driver that the system stays up. No D-SET appears because the device
    // never left D0.
    EXPECT_EQ(events(path), (std::vector<std::string>{"ADD", "START", "S-QUERY S3", "S-SET S0"}));
    EXPECT_EQ(asU32(call(*f, IOCTL_ZVKD_POWER_STATE, {}, 4).data),
              static_cast<ULONG>(PowerDeviceD0));
}

// Adds a bus device and a control handle to it. Children plugged into the bus run the same test
// driver as the root device, so the event and interface helpers work on them unchanged.
class BusTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        // An ASSERT that fails in SetUp keeps the test body from running, so the tests can count
        // on the bus being there.
        ASSERT_EQ(zv::kernel::createRootDevice("ZVKDBUS", &m_bus), STATUS_SUCCESS);
        m_control = open("\\\\.\\ZVKDBUS");
    }
    void TearDown() override {
        // The handle is closed before the base fixture takes its part down, so that it does not
        // outlive what it refers to. Resetting it twice is harmless, which matters because one
        // test has already dropped it.
        m_control.reset();
        DriverTest::TearDown();
    }
    // Waits until plug and play is idle before returning, so that a test may check started
    // devices, links and events straight after a plug or unplug.
    NTSTATUS bus(ULONG code, ULONG serial) {
        const NTSTATUS s = call(*m_control, code, u32(serial)).status;
        zv::kernel::waitForPnpIdle();
        return s;
    }
    // Returns the bus's three numbers for a child: surprise removals, removals, and a last one
    // that is 0 once the child is deleted. The bus still answers for a child that is gone, but
    // m_control must be open.
    std::vector<ULONG> childInfo(ULONG serial) {
        const auto data = call(*m_control, IOCTL_ZVKDBUS_CHILD_INFO, u32(serial), 12).data;
        return {asU32(data, 0), asU32(data, 4), asU32(data, 8)};
    }
    std::string m_bus;
    std::unique_ptr<UserFile> m_control;
};

TEST_F(BusTest, ChildrenComeAndGoWithOneRemoval) {
    ASSERT_EQ(bus(IOCTL_ZVKDBUS_PLUG, 1), STATUS_SUCCESS);
    ASSERT_EQ(bus(IOCTL_ZVKDBUS_PLUG, 2), STATUS_SUCCESS);
    EXPECT_EQ(zv::kernel::startedDevices(),
              (std::vector<std::string>{"ROOT\\ZVKDBUS\\0000", "ZVKDBUS\\CHILD\\0001",
                                        "ZVKDBUS\\CHILD\\0002"}));
    EXPECT_EQ(text(kEnum + "ZVKDBUS\\CHILD\\0001", "Service"), "zvkdtest");
    EXPECT_EQ(zv::kernel::interfaceLinks(GUID_DEVINTERFACE_ZVKDTEST).size(), 2u);

    ASSERT_EQ(bus(IOCTL_ZVKDBUS_UNPLUG, 1), STATUS_SUCCESS);
    EXPECT_EQ(zv::kernel::startedDevices(),
              (std::vector<std::string>{"ROOT\\ZVKDBUS\\0000", "ZVKDBUS\\CHILD\\0002"}));
    EXPECT_EQ(childInfo(1), (std::vector<ULONG>{1, 1, 0}))
        << "one surprise removal, one removal, deleted";
    // An unplugged child gets SURPRISE_REMOVAL with no query, since it cannot refuse. The other
    // child, removed in good order with its bus, gets QUERY_REMOVE instead.
    EXPECT_EQ(events("ZVKDBUS\\CHILD\\0001"),
              (std::vector<std::string>{"ADD", "START", "SURPRISE_REMOVAL", "REMOVE"}));
    EXPECT_EQ(zv::kernel::interfaceLinks(GUID_DEVINTERFACE_ZVKDTEST).size(), 1u);

    // The bus goes with its remaining child.
    m_control.reset();
    EXPECT_EQ(zv::kernel::removeDevice(m_bus, true), STATUS_SUCCESS);
    EXPECT_TRUE(zv::kernel::startedDevices().empty());
    EXPECT_EQ(events("ZVKDBUS\\CHILD\\0002"),
              (std::vector<std::string>{"ADD", "START", "QUERY_REMOVE", "REMOVE"}));
    EXPECT_TRUE(zv::kernel::loadedDrivers().empty());
}

TEST_F(BusTest, SurpriseRemovalFailsThePendingRequest) {
    ASSERT_EQ(bus(IOCTL_ZVKDBUS_PLUG, 7), STATUS_SUCCESS);
    // No root test device is started here, so the first DOS name goes to the child.
    auto child = open("USBVEDA0");
    auto held = submit(*child, 1, IOCTL_ZVKD_HOLD, u32(0), 4);
    ASSERT_EQ(bus(IOCTL_ZVKDBUS_UNPLUG, 7), STATUS_SUCCESS);
    EXPECT_EQ(held.get().status, STATUS_NO_SUCH_DEVICE);
    // The handle outlives the hardware, but new requests on it are refused.
    EXPECT_EQ(call(*child, IOCTL_ZVKD_ECHO_BUFFERED, {1}, 1).status, STATUS_DELETE_PENDING);
    // The final removal has to wait for this handle, so the close and the idle wait come before
    // the counts are read.
    child->close();
    zv::kernel::waitForPnpIdle();
    EXPECT_EQ(childInfo(7), (std::vector<ULONG>{1, 1, 0}));
}

TEST_F(BusTest, ADuplicateInstancePathIsRefused) {
    ASSERT_EQ(bus(IOCTL_ZVKDBUS_PLUG, 3), STATUS_SUCCESS);
    // The bus itself accepts the twin, hence the success; the refusal comes afterwards from plug
    // and play, which finds the instance path already taken and logs the collision.
    ASSERT_EQ(bus(IOCTL_ZVKDBUS_PLUG_TWIN, 3), STATUS_SUCCESS);
    EXPECT_EQ(zv::kernel::startedDevices(),
              (std::vector<std::string>{"ROOT\\ZVKDBUS\\0000", "ZVKDBUS\\CHILD\\0003"}));
    EXPECT_EQ(zv::kernel::interfaceLinks(GUID_DEVINTERFACE_ZVKDTEST).size(), 1u);
    bool logged = false;
    for (const auto& e : zv::kernel::eventLog())
        logged |= e.errorCode == STATUS_OBJECT_NAME_COLLISION;
    EXPECT_TRUE(logged);
}

class LoaderTest : public DriverTest {};

TEST_F(LoaderTest, AFailingDriverEntryLeavesNothing) {
    std::string path;
    EXPECT_NE(zv::kernel::createRootDevice("ZVKDFAIL", &path), STATUS_SUCCESS);
    EXPECT_TRUE(zv::kernel::startedDevices().empty());
    EXPECT_TRUE(zv::kernel::loadedDrivers().empty());
    EXPECT_EQ(zv::kernel::poolBlocksInUse(), 0u);
    UNICODE_STRING key;
    RtlInitUnicodeString(&key,
                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zvkdfail");
    // The failed installation left the service key behind, so the driver can be loaded by name.
    // Loading it directly returns the status of its entry, where the check above asks only for
    // some failure.
    EXPECT_EQ(ZwLoadDriver(&key), STATUS_DEVICE_CONFIGURATION_ERROR) << "the entry's own status";
}

TEST_F(LoaderTest, ModulesOutsideTheStoreAreRefused) {
    // A package whose module lies outside the store is not installed at all.
    std::string path;
    EXPECT_NE(zv::kernel::createRootDevice("ZVKDOUTSIDE", &path), STATUS_SUCCESS);
    EXPECT_EQ(text("SYSTEM\\CurrentControlSet\\Services\\zvkdoutside", "ImagePath"), "<no key>");
    // Image paths set by hand: a directory part, a name without a module, a module not in the
    // store.
    struct Case {
        const char* image;
    };
    // Each round overwrites the ImagePath of the same service, so only the image name differs
    // between the attempts.
    for (const Case& c : {Case{"/tmp/libzvkdtest.so"}, Case{"..\\zvkdtest.sys"},
                          Case{"notours.sys"}, Case{"zorccid.sys"}}) {
        reg::HKEY k{};
        ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE,
                                    "SYSTEM\\CurrentControlSet\\Services\\handmade",
                                    reg::KEY_ALL_ACCESS, &k),
                  reg::ERROR_SUCCESS);
        // The size of a string value includes its terminating zero.
        reg::regSetValue(k, "ImagePath", reg::REG_SZ,
                         reinterpret_cast<const std::uint8_t*>(c.image),
                         static_cast<std::uint32_t>(std::strlen(c.image) + 1));
        reg::regCloseKey(k);
        UNICODE_STRING key;
        RtlInitUnicodeString(&key,
                             u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\handmade");
        EXPECT_EQ(ZwLoadDriver(&key), STATUS_DRIVER_UNABLE_TO_LOAD) << c.image;
    }
    EXPECT_TRUE(zv::kernel::loadedDrivers().empty());
}

TEST_F(LoaderTest, InjectedPoolFailureReachesTheDriver) {
    startTestDevice();
    auto f = open("USBVEDA0");
    // With these arguments the first allocation under the tag fails and the next one succeeds, so
    // the two calls below show both the error path and that the driver recovers from it.
    zv::kernel::failPoolAllocations(0, 1, ZvPoolTag("ZvkT"));
    EXPECT_EQ(call(*f, IOCTL_ZVKD_ALLOCATE, u32(32)).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(call(*f, IOCTL_ZVKD_ALLOCATE, u32(32)).status, STATUS_SUCCESS);
}

TEST_F(LoaderTest, RegistryCallsShareTheMachineHiveWithUserMode) {
    HANDLE key;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\SOFTWARE\\ZvkdTest");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          nullptr),
              STATUS_SUCCESS);
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"Text");
    // Five characters and the terminator make 12 bytes of UTF-16. The non-ASCII letters show that
    // the text is converted when the user-mode side reads it as bytes.
    const char16_t data[] = u"Grüße";
    ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_SZ, const_cast<char16_t*>(data), sizeof data),
              STATUS_SUCCESS);
    EXPECT_EQ(text("SOFTWARE\\ZvkdTest", "Text"), "Grüße");
    UCHAR info[64];
    ULONG need = 0;
    // The 12 bytes offered hold just the fixed part of the structure, three ULONGs ahead of the
    // data. That gives an overflow rather than a failure for want of room, and the size needed is
    // 12 + 12 = 24.
    EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, info, 12, &need),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(need, 12u + sizeof data);
    ASSERT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, info, sizeof info, &need),
              STATUS_SUCCESS);
    auto* p = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(info);
    EXPECT_EQ(p->Type, REG_SZ);
    EXPECT_EQ(std::memcmp(p->Data, data, sizeof data), 0);
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"Missing");
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, info, sizeof info, &need),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
    // The second close must fail, which proves that the first one really gave up the handle.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
}

// ---- leaks are stops -----------------------------------------------------------------------

void setServiceParameter(const char* service, const char* name, std::uint32_t v) {
    reg::HKEY k{};
    const std::string key =
        std::string("SYSTEM\\CurrentControlSet\\Services\\") + service + "\\Parameters";
    // Creates the key if it does not exist, so a parameter can be set before the driver's package
    // has been installed.
    reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_ALL_ACCESS, &k);
    reg::regSetValue(k, name, reg::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&v), 4);
    reg::regCloseKey(k);
}

// The parameter is set before the device is created so that the driver finds it. Removing the only
// device unloads the driver, and the leak check at unload is expected to end the process there, so
// no results are looked at.
void removeLeakingDevice(ULONG leak) {
    setServiceParameter("zvkdtest", "LeakAtUnload", leak);
    std::string path;
    zv::kernel::createRootDevice("ZVKDTEST", &path);
    zv::kernel::removeDevice(path, false);
}

// Needs no removal step: the entry fails while the device is being created, and the check for
// leftovers follows at once.
void failLeakingEntry() {
    setServiceParameter("zvkdfail", "Leak", 1);
    std::string path;
    zv::kernel::createRootDevice("ZVKDFAIL", &path);
}

using LoaderDeathTest = LoaderTest;

TEST_F(LoaderDeathTest, ALeakedBlockOrThreadStopsWithTheDriversName) {
    // This style runs the test program afresh for each death test instead of only forking, which
    // matters where other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement runs in a child process, so the stop does not end the test itself. The value
    // 1 leaks a pool block and 2 a thread, and the message must name the driver at fault.
    EXPECT_DEATH(removeLeakingDevice(1), "the unload left 1 pool block.*driver zvkdtest");
    EXPECT_DEATH(removeLeakingDevice(2), "the unload left 1 thread.*driver zvkdtest");
    EXPECT_DEATH(failLeakingEntry(), "a failed DriverEntry left 1 pool block.*driver zvkdfail");
}

}  // namespace
