// The co-installer through CoinstallerProc on a scratch registry and driver store: a reader's
// installation creates the enumerator's root device once, which the driver host then runs; a
// reader's removal sends the enumerator the record that names its virtual reader.
#include "devprep.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "CoinstallerApp.h"
#include "zv/drvhost/host.h"
#include "zv/kernel/host.h"
#include "zv/platform/clock.h"
#include "zv/platform/device.h"
#include "zv/platform/namedmutex.h"
#include "zv/platform/setupdi.h"
#include "zv/testsupport/exports.h"

namespace {

namespace p = zv::platform;
namespace fs = std::filesystem;

constexpr const char* kReaderClass = "{50DD5230-BA8A-11D1-BF5D-0000F805F530}";
// The device instance path. The part before the last backslash is the hardware id that the INF's
// "USB reader" line matches.
constexpr const char* kReader = "USB\\VID_E7A2&PID_3001\\0001";

// The reader package with the enumerator in it; stubLine names another control device.
std::string readerInf(const std::string& stub = "") {
    // The name serves as the enumerator's hardware id, because OnInstallDevicePre looks for a
    // driver under the stub name. The binary is vrdbus.sys in either case.
    const std::string bus = stub.empty() ? "VRDBUS" : stub;
    const std::string service = stub.empty() ? "vrdbus" : stub;
    // Reader_HW comes second on the AddReg line, and StubName second within it, so GetStubName
    // finds the name only if it follows every listed section and reads past the first line.
    std::string hw = "[Reader_HW]\nHKR,,\"TimeoutDelta\",0x00010001,5000\n";
    if (!stub.empty()) hw += "HKR,,\"StubName\",,\"" + stub + "\"\n";
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=SmartCardReader\nClassGuid=" +
           std::string(kReaderClass) +
           "\n[Manufacturer]\n\"ZORVA Systems\"=Models,NTamd64\n[Models.NTamd64]\n"
           "\"USB reader\"=Reader_Install,USB\\VID_E7A2&PID_3001\n"
           "\"Virtual readers\"=Bus_Install," +
           bus +
           "\n[Reader_Install.NT]\n[Reader_Install.NT.HW]\nAddReg=Other_HW, Reader_HW\n"
           "[Other_HW]\nHKR,,\"Other\",,\"1\"\n" +
           hw + "[Bus_Install.NT]\n[Bus_Install.NT.Services]\nAddService=" + service +
           ",2,Bus_Service\n[Bus_Service]\nServiceType=1\nStartType=3\nErrorControl=1\n"
           "ServiceBinary=%12%\\vrdbus.sys\n";
}

// Another thread of this process holds the co-installers' mutex until released.
class MutexHolder {
  public:
    // Returns only when the thread owns the mutex, so a test can count on it being taken. m_thread
    // is declared last, which means that the lock, the condition variable and both flags exist
    // before the thread starts.
    MutexHolder() : m_thread([this] { hold(); }) {
        std::unique_lock l(m_lock);
        m_cv.wait(l, [&] { return m_owned; });
    }
    ~MutexHolder() { release(); }
    // May be called by a test and again by the destructor; joinable() turns the second join into
    // nothing.
    void release() {
        {
            // This lock must be gone before the join, because hold() needs it to wake up and
            // finish.
            std::lock_guard l(m_lock);
            m_done = true;
            m_cv.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    void hold() {
        p::NamedMutex mutex(devprep::kMutexName);
        // Waiting and releasing both happen on this thread, as a Win32 mutex belongs to the thread
        // that acquired it.
        mutex.wait();
        std::unique_lock l(m_lock);
        m_owned = true;
        m_cv.notify_all();
        // The predicate also covers a release() that came before this wait began.
        m_cv.wait(l, [&] { return m_done; });
        mutex.release();
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_owned = false, m_done = false;
    std::thread m_thread;
};

class DevprepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into the array, so this cannot be a string literal.
        char tmpl[] = "/tmp/zvdevprep-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // The registry, the driver store and the host's socket directory all move under the
        // scratch root, so the tests leave the machine's own ones alone. This has to come before
        // any registry or device call.
        setenv("ZV_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        mkdir((m_root + "/registry").c_str(), 0700);
        m_store = m_root + "/store";
        setenv("ZV_DRIVER_STORE", m_store.c_str(), 1);
        mkdir(m_store.c_str(), 0755);
        fs::copy_file(VRDBUS_MODULE, m_store + "/libvrdbus.so");
        chmod((m_store + "/libvrdbus.so").c_str(), 0755);
        setenv("ZV_DRVHOST_DIR", (m_root + "/run").c_str(), 1);
        mkdir((m_root + "/run").c_str(), 0700);
    }
    void TearDown() override {
        // The host stops first, while its clock and directories still exist. Then the clock
        // callback is dropped, since it captures this fixture, and only then is the tree deleted.
        if (m_hostRunning) {
            m_host.stop();
            zv::kernel::useClock(nullptr);
        }
        for (const char* v : {"ZV_REGISTRY_DIR", "ZV_DRIVER_STORE", "ZV_DRVHOST_DIR"}) unsetenv(v);
        fs::remove_all(m_root);
    }

    void startHost() {
        // A stop of the emulated kernel is turned into a test failure with its reason.
        zv::kernel::setStopHandler([](const std::string& r) { ADD_FAILURE() << r; });
        // Kernel timers are queued on the fixture's virtual clock, not run in real time.
        zv::kernel::useClock(&m_kernelClock,
                             [this](std::chrono::milliseconds d, std::function<void()> f) {
                                 m_kernelClock.at(d, std::move(f));
                             });
        zv::drvhost::HostOptions options;
        options.socketDir = m_root + "/run";
        options.kernel.driverStore = m_store;
        options.followPower = false;
        // A failed ASSERT leaves only this helper. m_hostRunning then stays false, and TearDown
        // does not stop a host that never started.
        ASSERT_EQ(m_host.start(options), 0);
        m_hostRunning = true;
    }

    // The reader's node as its installation left it, and its package in the store.
    void installReader(const std::string& inf, bool withUnit = true) {
        std::ofstream(m_store + "/zorreader.inf") << inf;
        const std::string node = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + kReader;
        p::HKEY k{};
        ASSERT_EQ(p::regCreateKey(p::HKEY_LOCAL_MACHINE, node.c_str(), p::KEY_ALL_ACCESS, &k), 0u);
        // The explicit NUL and the one the compiler adds make the double ending of a REG_MULTI_SZ;
        // sizeof counts both.
        const char ids[] = "USB\\VID_E7A2&PID_3001\0";
        p::regSetValue(k, "HardwareID", p::REG_MULTI_SZ, reinterpret_cast<const std::uint8_t*>(ids),
                       sizeof ids);
        // The size 2 includes the NUL. One-letter names keep the expected removal record short.
        p::regSetValue(k, "Mfg", p::REG_SZ, reinterpret_cast<const std::uint8_t*>("M"), 2);
        p::regSetValue(k, "DeviceDesc", p::REG_SZ, reinterpret_cast<const std::uint8_t*>("R"), 2);
        p::regSetValue(k, "ClassGUID", p::REG_SZ,
                       reinterpret_cast<const std::uint8_t*>(kReaderClass),
                       static_cast<std::uint32_t>(std::strlen(kReaderClass) + 1));
        p::regCloseKey(k);
        // OnRemoveDevicePre reads UnitNo and StubName from this subkey. No StubName is written, so
        // removals use the default VRDBUS.
        ASSERT_EQ(p::regCreateKey(p::HKEY_LOCAL_MACHINE, (node + "\\Device Parameters").c_str(),
                                  p::KEY_ALL_ACCESS, &k),
                  0u);
        // Without the value the pre hook finds no unit number and asks for no post stage.
        if (withUnit) {
            const std::uint32_t unit = 2;
            p::regSetValue(k, "UnitNo", p::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&unit),
                           4);
        }
        p::regCloseKey(k);
    }

    // The device installer's set for the reader, with its driver selected.
    p::HDEVINFO readerSet(p::SP_DEVINFO_DATA* d) {
        // The caller destroys the returned set. The checks are EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        p::HDEVINFO set = p::SetupDiCreateDeviceInfoList(kReaderClass, 0);
        EXPECT_EQ(p::SetupDiOpenDeviceInfoA(set, kReader, 0, 0, d), 0u);
        // GetStubName and the install hook both start from the selected driver, so without this
        // step neither would reach the INF.
        EXPECT_EQ(p::SetupDiSelectBestCompatDrv(set, d), 0u);
        return set;
    }

    // Through the library's export; a test that plugs a device back end or a clock into this
    // process calls the application object of the test's own copy, which sees them.
    std::uint32_t call(std::uint32_t code, p::HDEVINFO set, p::SP_DEVINFO_DATA* d,
                       p::COINSTALLER_CONTEXT_DATA* context, bool here = false) {
        return here ? devprep::App().Dispatch(code, set, d, context)
                    : CoinstallerProc(code, set, d, context);
    }

    bool opens(const std::string& stub) {
        p::Device device;
        // The same probe by which OnInstallDevicePre decides whether the enumerator is already
        // there.
        return p::Device::openBusDevice(stub, device) == p::ERROR_SUCCESS;
    }

    std::string m_root, m_store;
    // Declared before the host, so it is destroyed after it.
    zv::platform::VirtualClock m_kernelClock;
    zv::drvhost::DriverHost m_host;
    bool m_hostRunning = false;
};

// Compares the complete set of names, so a helper that becomes visible by accident fails the test
// as much as a missing entry point.
TEST(DevprepLibrary, ExportsOnlyTheCoinstallerEntry) {
    EXPECT_EQ(zv::testsupport::exportedNames(ZV_DEVPREP_LIB),
              std::set<std::string>{"CoinstallerProc"});
}

TEST_F(DevprepTest, TheFirstReaderInstallationCreatesTheEnumeratorOnce) {
    startHost();
    installReader(readerInf());
    p::SP_DEVINFO_DATA d;
    p::HDEVINFO set = readerSet(&d);
    EXPECT_FALSE(opens("VRDBUS"));
    p::COINSTALLER_CONTEXT_DATA context;
    ASSERT_EQ(call(p::DIF_INSTALLDEVICE, set, &d, &context), 0u);
    // The install hook answers plain success, so no post stage is requested and nothing is stored.
    EXPECT_EQ(context.PrivateData, nullptr);
    EXPECT_TRUE(opens("VRDBUS"));
    const auto started = zv::kernel::startedDevices();
    EXPECT_NE(std::find(started.begin(), started.end(), "ROOT\\VRDBUS\\0000"), started.end());

    // Present now: another installation touches neither the mutex nor the devices.
    MutexHolder holder;
    // The control device opens, so the hook returns before it touches the mutex. If it did wait,
    // it would not get the mutex from the holder and the call would fail with ERROR_GEN_FAILURE.
    EXPECT_EQ(call(p::DIF_INSTALLDEVICE, set, &d, &context), 0u);
    holder.release();
    p::SP_DEVINFO_DATA other;
    // The first device is number 0000; a second creation would have appeared as 0001.
    EXPECT_EQ(p::SetupDiOpenDeviceInfoA(set, "ROOT\\VRDBUS\\0001", 0, 0, &other),
              p::ERROR_NO_SUCH_DEVINST);
    p::SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevprepTest, AStubNameInTheHardwareSectionNamesTheControlDevice) {
    startHost();
    installReader(readerInf("VRXBUS"));
    p::SP_DEVINFO_DATA d;
    p::HDEVINFO set = readerSet(&d);
    // Checks the INF lookup by itself, so a wrong name shows up here and not only as a failed
    // installation.
    EXPECT_EQ(devprep::CoinstallerApp::GetStubName(set, &d), "VRXBUS");
    p::COINSTALLER_CONTEXT_DATA context;
    ASSERT_EQ(call(p::DIF_INSTALLDEVICE, set, &d, &context), 0u);
    EXPECT_TRUE(opens("VRXBUS"));
    // The default name must not appear as well: the INF's name replaces it.
    EXPECT_FALSE(opens("VRDBUS"));
    p::SP_DEVINFO_DATA root;
    ASSERT_EQ(p::SetupDiOpenDeviceInfoA(set, "ROOT\\VRXBUS\\0000", 0, 0, &root), 0u);
    std::uint8_t ids[32];
    std::uint32_t type = 0, need = 0;
    ASSERT_EQ(p::SetupDiGetDeviceRegistryPropertyA(set, &root, p::SPDRP_HARDWAREID, &type, ids,
                                                   sizeof ids, &need),
              0u);
    // The length 8 is given because the constructor would otherwise stop at the first NUL. It
    // covers the six letters and the two NULs that end the list.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ids), need), std::string("VRXBUS\0\0", 8));
    p::SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevprepTest, AStubNameThatIsNoPlainNameIsRefused) {
    // No host is started, since the name is refused at its first character, the dot, before any
    // device is opened.
    installReader(readerInf("..\\..\\X Y"));
    p::SP_DEVINFO_DATA d;
    p::HDEVINFO set = readerSet(&d);
    p::COINSTALLER_CONTEXT_DATA context;
    EXPECT_EQ(call(p::DIF_INSTALLDEVICE, set, &d, &context), p::ERROR_INVALID_DEVINST_NAME);
    p::SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevprepTest, AnInstallationThatCannotHaveTheMutexFails) {
    installReader(readerInf());
    p::SP_DEVINFO_DATA d;
    p::HDEVINFO set = readerSet(&d);
    // With no host running the control device cannot be opened, so the hook goes on to the mutex,
    // which the other thread holds.
    MutexHolder holder;
    {
        zv::platform::VirtualClock clock;
        // The virtual clock stands in for real time in the one-minute wait. The call goes to the
        // test's own copy of the code, because the library would not see this clock.
        zv::platform::ScopedClock scoped(clock);
        p::COINSTALLER_CONTEXT_DATA context;
        EXPECT_EQ(call(p::DIF_INSTALLDEVICE, set, &d, &context, true), p::ERROR_GEN_FAILURE);
    }
    holder.release();
    p::SP_DEVINFO_DATA root;
    // The hook gave up before the creation steps, so no root device may be left behind.
    EXPECT_EQ(p::SetupDiOpenDeviceInfoA(set, "ROOT\\VRDBUS\\0000", 0, 0, &root),
              p::ERROR_NO_SUCH_DEVINST);
    p::SetupDiDestroyDeviceInfoList(set);
}

// What reaches the enumerator's control device.
struct RecordingBus : p::DeviceBackend {
    std::uint32_t open() override { return 0; }
    void close() override {}
    std::uint32_t read(std::span<std::uint8_t>, std::size_t& got) override {
        got = 0;
        return 0;
    }
    std::uint32_t write(std::span<const std::uint8_t>, std::size_t& written) override {
        written = 0;
        return 0;
    }
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::size_t& returned) override {
        // The input is copied because the span refers to the caller's buffer, which is freed once
        // the post hook returns.
        codes.push_back(code);
        inputs.emplace_back(in.begin(), in.end());
        outputRoom = out.size();
        returned = 0;
        return 31;  // a failure that the removal passes over
    }
    std::vector<std::uint32_t> codes;
    std::vector<std::vector<std::uint8_t>> inputs;
    // Starts at something other than the expected 0, so a 0 shows that a request did arrive with
    // an empty output buffer.
    std::size_t outputRoom = 99;
};

TEST_F(DevprepTest, RemovingAReaderSendsTheRecordThatNamesItsVirtualReader) {
    auto bus = std::make_shared<RecordingBus>();
    // Registered under the control device's full path. The calls below pass true, so that the code
    // in this process, which knows this back end, handles them.
    ASSERT_TRUE(p::registerDeviceBackend("\\\\.\\VRDBUS", bus));
    installReader(readerInf());
    p::SP_DEVINFO_DATA d;
    p::HDEVINFO set = readerSet(&d);
    p::COINSTALLER_CONTEXT_DATA context;
    ASSERT_EQ(call(p::DIF_REMOVE, set, &d, &context, true), p::ERROR_DI_POSTPROCESSING_REQUIRED);
    ASSERT_NE(context.PrivateData, nullptr);
    EXPECT_TRUE(bus->codes.empty());  // only after the device has gone

    // The same context is used again, as the installer would do, since it carries the record from
    // the pre hook to the post hook.
    context.PostProcessing = 1;
    context.InstallResult = 0x1234;
    // An unusual result shows that it is passed through untouched, even though the back end
    // answers every request with an error.
    EXPECT_EQ(call(p::DIF_REMOVE, set, &d, &context, true), 0x1234u);
    ASSERT_EQ(bus->codes, std::vector<std::uint32_t>{0x0022A000});
    // The 32-byte header is followed by "M", "R" and "VRDBUS", each with its NUL: 32 + 2 + 2 + 7 =
    // 43 bytes. The header's last two words, 36 and 6, are the ones from which StubNameOf takes
    // the name.
    const std::vector<std::uint8_t> expected = {
        43, 0, 0,  0, 32, 0, 0, 0, 1, 0, 0,   0, 34,  0, 0,   0,   1,   0,   0,   0,   2, 0,
        0,  0, 36, 0, 0,  0, 6, 0, 0, 0, 'M', 0, 'R', 0, 'V', 'R', 'D', 'B', 'U', 'S', 0};
    EXPECT_EQ(bus->inputs[0], expected);
    EXPECT_EQ(bus->outputRoom, 0u);
    p::SetupDiDestroyDeviceInfoList(set);
    p::unregisterDeviceBackend("\\\\.\\VRDBUS");
}

TEST_F(DevprepTest, AReaderWithoutUnitNumberIsRemovedWithoutARequest) {
    // The back end is there only to prove that it receives nothing.
    auto bus = std::make_shared<RecordingBus>();
    ASSERT_TRUE(p::registerDeviceBackend("\\\\.\\VRDBUS", bus));
    installReader(readerInf(), false);
    p::SP_DEVINFO_DATA d;
    p::HDEVINFO set = readerSet(&d);
    p::COINSTALLER_CONTEXT_DATA context;
    // The answer is success and not the post-processing code, so the installer has no reason to
    // call again and no record was allocated.
    EXPECT_EQ(call(p::DIF_REMOVE, set, &d, &context, true), 0u);
    EXPECT_EQ(context.PrivateData, nullptr);
    EXPECT_TRUE(bus->codes.empty());
    p::SetupDiDestroyDeviceInfoList(set);
    p::unregisterDeviceBackend("\\\\.\\VRDBUS");
}

TEST_F(DevprepTest, RemovalThroughTheRealEnumeratorNeverFailsTheRemoval) {
    startHost();
    installReader(readerInf());
    p::SP_DEVINFO_DATA d;
    p::HDEVINFO set = readerSet(&d);
    // The installation has its own context, so nothing from it can reach the removal.
    p::COINSTALLER_CONTEXT_DATA install;
    ASSERT_EQ(call(p::DIF_INSTALLDEVICE, set, &d, &install), 0u);
    p::COINSTALLER_CONTEXT_DATA context;
    ASSERT_EQ(call(p::DIF_REMOVE, set, &d, &context), p::ERROR_DI_POSTPROCESSING_REQUIRED);
    // The second call is needed for more than its result: it also frees the record that the first
    // one allocated.
    context.PostProcessing = 1;
    // No virtual reader of that name: the enumerator refuses, the removal goes on.
    EXPECT_EQ(call(p::DIF_REMOVE, set, &d, &context), 0u);
    p::SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevprepTest, CodesOutsideTheTableAreLeftToTheInstaller) {
    installReader(readerInf());
    p::SP_DEVINFO_DATA d;
    p::HDEVINFO set = readerSet(&d);
    // Each code gets a fresh context and goes through both stages: success before, and the
    // installer's own result after.
    for (std::uint32_t code : {0x01u, 0x19u, 0x21u, 0xFFu}) {
        p::COINSTALLER_CONTEXT_DATA context;
        EXPECT_EQ(call(code, set, &d, &context), 0u) << code;
        context.PostProcessing = 1;
        context.InstallResult = 0xE000020B;
        EXPECT_EQ(call(code, set, &d, &context), 0xE000020Bu) << code;
    }
    // The table's default hooks: nothing done, the install result passed on.
    p::COINSTALLER_CONTEXT_DATA context;
    EXPECT_EQ(call(p::DIF_PROPERTYCHANGE, set, &d, &context), 0u);
    context.PostProcessing = 1;
    context.InstallResult = 5;
    EXPECT_EQ(call(p::DIF_PROPERTYCHANGE, set, &d, &context), 5u);
    // A null context is refused before the code is even looked up.
    EXPECT_EQ(call(p::DIF_INSTALLDEVICE, set, &d, nullptr), p::ERROR_INVALID_PARAMETER);
    p::SetupDiDestroyDeviceInfoList(set);
}

TEST(DevprepRecord, TheRecordOfAnyNames) {
    const auto r = devprep::BuildReaderRemovalRecord("ZORVA Systems", "USB reader", 7, "VRXBUS");
    // The three names have 13, 10 and 6 characters; the remaining 35 bytes are the 32-byte header
    // and one NUL for each name.
    EXPECT_EQ(r.size(), 13u + 10u + 6u + 35u);
    EXPECT_EQ(devprep::StubNameOf(r), "VRXBUS");
    // Three bytes cannot hold the header, so the answer is empty and nothing is read past the end.
    EXPECT_EQ(devprep::StubNameOf({1, 2, 3}), "");
}

}  // namespace
