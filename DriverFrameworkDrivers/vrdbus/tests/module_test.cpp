// libvrdbus.so as the driver host loads it: from the driver store on its root device, with the
// children of the persisted readers, its control device, and nothing left behind at unload.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "zv/kernel/host.h"
#include "zv/platform/clock.h"
#include "zv/platform/registry.h"

namespace {

namespace k = zv::kernel;
namespace reg = zv::platform;

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

void persistReader(const std::string& name) {
    reg::HKEY h{};
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\vrdbus\\Readers\\" + name;
    // In a void helper a failed ASSERT ends only the helper; the calling test records the failure
    // and runs on.
    ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_ALL_ACCESS, &h), 0u);
    reg::regCloseKey(h);
}

TEST(VrdbusModule, LoadsOnItsRootDeviceWithThePersistedReadersAndLeavesNothingAtUnload) {
    char tmpl[] = "/tmp/zvvrdbusmod-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl, store = root + "/store";
    // Set before the first registry call, so that persistReader and the kernel both work in the
    // temporary directory.
    setenv("ZV_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    mkdir((root + "/registry").c_str(), 0700);
    mkdir(store.c_str(), 0755);
    std::filesystem::copy_file(VRDBUS_MODULE, store + "/libvrdbus.so");
    chmod((store + "/libvrdbus.so").c_str(), 0755);
    // The model line ties the hardware id VRDBUS, used for the root device below, to the service
    // vrdbus. That service name is also what loadedDrivers is searched for.
    std::ofstream(store + "/vrdbus.inf")
        << "[Version]\nSignature=\"$Windows NT$\"\nClass=SmartCardReader\n"
           "[Manufacturer]\nM=Models,NTamd64\n[Models.NTamd64]\n"
           "Enumerator=Install,VRDBUS\n"
           "[Install.NT]\n[Install.NT.Services]\nAddService=vrdbus,2,Service\n"
           "[Service]\nServiceType=1\nStartType=3\nErrorControl=1\n"
           "ServiceBinary=%12%\\vrdbus.sys\n";
    persistReader("VT3");
    persistReader("VT4");

    // Stop reports are only collected here and judged at the end, after shutdown, so that a late
    // one counts too.
    std::vector<std::string> stops;
    k::setStopHandler([&](const std::string& r) { stops.push_back(r); });
    zv::platform::VirtualClock clock;
    k::useClock(&clock, [&](std::chrono::milliseconds d, std::function<void()> f) {
        clock.at(d, std::move(f));
    });
    k::KernelOptions options;
    options.driverStore = store;
    ASSERT_EQ(k::start(options), STATUS_SUCCESS);
    std::string path;
    ASSERT_EQ(k::createRootDevice("VRDBUS", &path), STATUS_SUCCESS);
    k::waitForPnpIdle();
    EXPECT_TRUE(has(k::startedDevices(), path));
    EXPECT_TRUE(has(k::loadedDrivers(), "vrdbus"));
    reg::HKEY h{};
    // Two persisted readers must give two children, numbered from 0. Each Enum key is the device
    // id followed by the instance id, which is why READER\Reader00 and READER\Reader01 are
    // expected.
    for (const char* child : {"Reader00", "Reader01"}) {
        const std::string key =
            std::string("SYSTEM\\CurrentControlSet\\Enum\\ZORVIRT\\READER\\") + child;
        EXPECT_EQ(reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &h), 0u)
            << child;
        reg::regCloseKey(h);
    }

    // The control device is named after the service key.
    std::unique_ptr<k::UserFile> file;
    ASSERT_EQ(k::openUserFile("\\\\.\\vrdbus", k::OpenAccess::ReadWrite, k::Caller{true, 3}, &file),
              STATUS_SUCCESS);
    std::mutex m;
    std::condition_variable cv;
    std::optional<NTSTATUS> status;
    // Sends eight zero bytes with no room for output. The completion may run on another thread, so
    // the status is handed over under the mutex and the test waits until it has a value.
    file->deviceIoControl(1, 0x0022A000, std::vector<std::uint8_t>(8), 0, [&](k::Completion c) {
        std::lock_guard g(m);
        status = c.status;
        cv.notify_all();
    });
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return status.has_value(); });
    }
    EXPECT_EQ(*status, STATUS_INVALID_PARAMETER);
    // Closed before the removal, because an open file on the control device would keep the driver
    // loaded.
    file->close();

    EXPECT_EQ(k::removeDevice(path, true), STATUS_SUCCESS);
    k::waitForPnpIdle();
    // Removing the root device must unload the driver, and the control device's name must go with
    // it.
    EXPECT_FALSE(has(k::loadedDrivers(), "vrdbus"));
    std::unique_ptr<k::UserFile> gone;
    EXPECT_NE(k::openUserFile("\\\\.\\vrdbus", k::OpenAccess::ReadWrite, k::Caller{true, 3}, &gone),
              STATUS_SUCCESS);
    k::shutdown();
    // The clock is a local variable, so the kernel has to let go of it before the test returns,
    // and only after shutdown has ended its use.
    k::useClock(nullptr);
    EXPECT_TRUE(stops.empty()) << (stops.empty() ? "" : stops.front());
    std::filesystem::remove_all(root);
}

}  // namespace
