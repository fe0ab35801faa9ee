// The enumerator as a built-in driver of a private host on the virtual clock: owners' create and
// detach requests from kernel mode, the co-installer's remove request from user mode, the reader
// keys under the service key, the children the plug-and-play manager sees, and their power.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KVirtualReaderBus.h"
#include "KVirtualReaderPdo.h"
#include "vrdbus/reader_id_record.h"
#include "vrdbus_driver.h"
#include "zv/kernel/host.h"
#include "zv/platform/clock.h"
#include "zv/platform/registry.h"

namespace vrdbus {
namespace {

namespace reg = zv::platform;
namespace k = zv::kernel;

// Each reader has one key below this one, named by ReaderKeyName. The tests read it to see what
// the driver has stored.
const std::string kReaders = "SYSTEM\\CurrentControlSet\\Services\\vrdbus\\Readers";

std::optional<std::string> readText(const std::string& key, const char* name) {
    reg::HKEY h{};
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &h) != 0)
        return std::nullopt;
    // The buffer starts as zeros, so a text shorter than it ends properly even if it was stored
    // without its zero byte.
    std::uint8_t data[512] = {};
    std::uint32_t size = sizeof data, type = 0;
    const auto e = reg::regQueryValue(h, name, &type, data, &size);
    reg::regCloseKey(h);
    // A value of another type counts as absent, so a comparison with the expected text fails
    // instead of passing on converted data.
    if (e != 0 || type != reg::REG_SZ) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data));
}

std::optional<std::uint32_t> readDword(const std::string& key, const char* name) {
    reg::HKEY h{};
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &h) != 0)
        return std::nullopt;
    // The size passed in is that of v, which keeps the query from writing beyond it.
    std::uint32_t v = 0, size = 4, type = 0;
    const auto e = reg::regQueryValue(h, name, &type, reinterpret_cast<std::uint8_t*>(&v), &size);
    reg::regCloseKey(h);
    if (e != 0 || type != reg::REG_DWORD) return std::nullopt;
    return v;
}

bool keyExists(const std::string& key) {
    reg::HKEY h{};
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &h) != 0) return false;
    reg::regCloseKey(h);
    return true;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    // There is no bounds check here: the caller must make sure that all four bytes from at onwards
    // exist in b.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> removeRecord(const std::string& vendor, const std::string& ifd,
                                       std::uint32_t unit) {
    return BuildReaderIdRecord(vendor, ifd, unit, "VRDBUS");
}

// A virtual reader as the enumerator sees it: it takes one owner at a time.
struct FakeReader : KVirtualReader {
    FakeReader(std::string v, std::string t, ULONG u)
        : vendor(std::move(v)), ifd(std::move(t)), unit(u) {}
    const std::string& VendorName() const override { return vendor; }
    const std::string& IfdType() const override { return ifd; }
    ULONG Unit() const override { return unit; }
    NTSTATUS AttachOwner(PDEVICE_OBJECT o) override {
        // The second owner is refused and the first one stays. attaches counts only the successful
        // calls, so a test can tell a refused attach from a repeated one.
        if (owner) return STATUS_DEVICE_BUSY;
        owner = o;
        ++attaches;
        return STATUS_SUCCESS;
    }
    void DetachOwner() override { owner = nullptr; }
    std::string vendor, ifd;
    ULONG unit;
    PDEVICE_OBJECT owner = nullptr;
    int attaches = 0;
};

class VrdbusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvvrdbus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // The registry directory is chosen before the host starts, so the keys of each test live
        // under its own temporary root and nothing carries over from one test to the next.
        setenv("ZV_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        mkdir((m_root + "/registry").c_str(), 0700);
        mkdir((m_root + "/store").c_str(), 0755);
        // A stop of the kernel is turned into a test failure with its reason as the text.
        k::setStopHandler([](const std::string& r) { ADD_FAILURE() << r; });
        startKernel();
    }
    void TearDown() override {
        // The host goes first, because its registry and driver store lie in the directory that is
        // deleted next.
        stopKernel();
        std::filesystem::remove_all(m_root);
    }

    void startKernel() {
        // Delayed work of the host is put on m_clock, which belongs to the fixture. The clock is
        // installed before the start so that no work is timed by another one. The restart test
        // calls this a second time, over the same directories.
        k::useClock(&m_clock, [this](std::chrono::milliseconds d, std::function<void()> f) {
            m_clock.at(d, std::move(f));
        });
        k::KernelOptions options;
        options.driverStore = m_root + "/store";
        ASSERT_EQ(k::start(options), STATUS_SUCCESS);
        ASSERT_EQ(k::registerBuiltinDriver("vrdbus", VrdbusDriverEntry), STATUS_SUCCESS);
    }
    void stopKernel() {
        // Shutdown comes before the clock is withdrawn, since the scheduling function captures
        // this fixture and the host may use it until it has stopped.
        k::shutdown();
        k::useClock(nullptr);
    }

    void createRoot() {
        // The device path is kept in m_rootPath for the test that restarts the device. Waiting for
        // plug-and-play to settle means the enumerator can be looked up right after this call.
        ASSERT_EQ(k::createRootDeviceForService("VRDBUS", "vrdbus", &m_rootPath), STATUS_SUCCESS);
        k::waitForPnpIdle();
    }

    KVirtualReaderBus* bus() {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\vrdbus");
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        // The lookup goes by the device name that the driver forms from its service key, so it
        // gives null until the root device exists.
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, 0, &file, &device))) return nullptr;
        auto* b = static_cast<KVirtualReaderBus*>(KDevice::From(device));
        // Only the reference on the file object is dropped. The pointer returned holds no
        // reference of its own and must not be kept across a stop of the kernel, after which bus()
        // has to be called again.
        ObDereferenceObject(file);
        return b;
    }

    // An owner's internal request from kernel mode.
    NTSTATUS internalRequest(ULONG code, void* record, ULONG size) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\vrdbus");
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS s = IoGetDeviceObjectPointer(&name, 0, &file, &device);
        if (!NT_SUCCESS(s)) return s;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        // TRUE makes it an internal device control request, the kind that kernel components send.
        // The record goes in as the output buffer, and with METHOD_NEITHER the driver gets that
        // very pointer, so what it writes to the record is seen by the caller.
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, record, size, TRUE,
                                                 &event, &io);
        s = IoCallDriver(device, irp);
        // The event and the status block are on this stack, so a pending request must be waited
        // for before returning. A request that completes at once has its status in the return
        // value.
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            s = io.Status;
        }
        // The file reference is held until the request is done and keeps the device open
        // meanwhile. The wait after it lets added or removed children settle before the caller
        // counts them.
        ObDereferenceObject(file);
        k::waitForPnpIdle();
        return s;
    }

    NTSTATUS create(const char* vendor, const char* ifd, ULONG unit, PVOID* handle = nullptr,
                    ULONG characteristics = 0, PDEVICE_OBJECT owner = nullptr) {
        // The last field starts as 1, neither null nor a reader, so a test that finds null in the
        // handle knows that the driver wrote it.
        VRDBUS_CREATE_READER r{owner ? owner : ownerDevice(), vendor, ifd, unit, characteristics,
                               reinterpret_cast<PVOID>(1)};
        const NTSTATUS s = internalRequest(IOCTL_VRDBUS_CREATE_READER, &r, sizeof r);
        if (handle) *handle = r.virtualReader;
        return s;
    }

    // Any device object stands for an owner here: the enumerator only passes it on.
    PDEVICE_OBJECT ownerDevice() { return bus() ? bus()->DeviceObject() : nullptr; }

    // The co-installer's request through the control device "\\.\vrdbus".
    NTSTATUS removeRequest(std::vector<std::uint8_t> input,
                           ULONG code = IOCTL_VRDBUS_REMOVE_READER) {
        std::unique_ptr<k::UserFile> file;
        k::Caller admin{true, 3};
        NTSTATUS s = k::openUserFile("\\\\.\\vrdbus", k::OpenAccess::ReadWrite, admin, &file);
        if (!NT_SUCCESS(s)) return s;
        // The completion may run on another thread, and it refers to these locals. The wait below
        // therefore has no time limit: returning earlier would leave the callback with dangling
        // references.
        std::mutex m;
        std::condition_variable cv;
        std::optional<k::Completion> done;
        file->deviceIoControl(1, code, std::move(input), 0, [&](k::Completion c) {
            std::lock_guard g(m);
            done = std::move(c);
            cv.notify_all();
        });
        {
            std::unique_lock l(m);
            cv.wait(l, [&] { return done.has_value(); });
        }
        file->close();
        k::waitForPnpIdle();
        return done->status;
    }

    std::vector<std::string> childInstanceIds() {
        std::vector<std::string> ids;
        if (KVirtualReaderBus* b = bus()) {
            // The enumerator can still list a child that has been marked removed, so those are
            // filtered out and the result holds the live ones.
            for (KVirtualReaderPdo* c : b->Children())
                if (!c->Removed()) ids.push_back(c->InstanceId());
        }
        return ids;
    }

    std::string m_root, m_rootPath;
    zv::platform::VirtualClock m_clock;
};

TEST_F(VrdbusTest, CreateReaderWritesTheKeyAndMakesAChild) {
    createRoot();
    ASSERT_NE(bus(), nullptr);
    PVOID handle = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(create("V", "T", 3, &handle, 0x00020000), STATUS_SUCCESS);
    // No virtual reader is registered yet, so the request succeeds with a null handle: the child
    // exists, but the owner is not attached to anything.
    EXPECT_EQ(handle, nullptr);
    const std::string key = kReaders + "\\VT3";
    EXPECT_EQ(readText(key, "VendorName"), "V");
    EXPECT_EQ(readText(key, "IfdType"), "T");
    EXPECT_EQ(readDword(key, "Unit"), 3u);
    EXPECT_EQ(readDword(key, "Characteristics"), 0x00020000u);
    EXPECT_EQ(childInstanceIds(), std::vector<std::string>{"Reader00"});
    EXPECT_TRUE(keyExists("SYSTEM\\CurrentControlSet\\Enum\\ZORVIRT\\READER\\Reader00"));

    // Again before its virtual reader exists: nothing new.
    EXPECT_EQ(create("V", "T", 3, &handle), STATUS_SUCCESS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(childInstanceIds().size(), 1u);

    // Names are compared byte for byte: another reader.
    EXPECT_EQ(create("v", "T", 3), STATUS_SUCCESS);
    EXPECT_TRUE(keyExists(kReaders + "\\vT3"));
    EXPECT_EQ(childInstanceIds(), (std::vector<std::string>{"Reader00", "Reader01"}));
    // The child waits with its owner for the reader device.
    EXPECT_EQ(bus()->Children()[0]->TakePendingOwner(), ownerDevice());
    EXPECT_EQ(bus()->Children()[0]->TakePendingOwner(), nullptr);
}

TEST_F(VrdbusTest, ARegisteredReaderWithoutOwnerTakesTheOwner) {
    createRoot();
    ASSERT_EQ(create("V", "T", 3), STATUS_SUCCESS);
    // The reader with unit 4 is registered first. A match on the names alone would stop there, so
    // the unit has to be compared as well.
    FakeReader reader("V", "T", 3), other("V", "T", 4);
    const ULONG i0 = bus()->RegisterReader(&other);
    const ULONG i1 = bus()->RegisterReader(&reader);
    PVOID handle = nullptr;
    EXPECT_EQ(create("V", "T", 3, &handle), STATUS_SUCCESS);
    // The handle is the address of the KVirtualReader part. The cast to that base before the one
    // to PVOID keeps both sides the same kind of pointer, and the detach request below needs the
    // same cast.
    EXPECT_EQ(handle, static_cast<PVOID>(static_cast<KVirtualReader*>(&reader)));
    EXPECT_EQ(reader.owner, ownerDevice());
    EXPECT_EQ(childInstanceIds().size(), 1u);
    // Owned already: the attach fails.
    EXPECT_EQ(create("V", "T", 3, &handle), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reader.attaches, 1);

    // Detach: only a handle of the array counts; anything else is passed over.
    int notAReader = 0;
    VRDBUS_DETACH_READER wrong{&notAReader};
    // An unknown handle is not an error: the request succeeds and the real reader keeps its owner.
    EXPECT_EQ(internalRequest(IOCTL_VRDBUS_DETACH_READER, &wrong, sizeof wrong), STATUS_SUCCESS);
    EXPECT_EQ(reader.owner, ownerDevice());
    VRDBUS_DETACH_READER right{static_cast<KVirtualReader*>(&reader)};
    EXPECT_EQ(internalRequest(IOCTL_VRDBUS_DETACH_READER, &right, sizeof right), STATUS_SUCCESS);
    EXPECT_EQ(reader.owner, nullptr);
    EXPECT_EQ(create("V", "T", 3, &handle), STATUS_SUCCESS);
    EXPECT_EQ(reader.attaches, 2);

    // An emptied entry is never matched again.
    bus()->UnregisterReader(i1, &reader);
    bus()->UnregisterReader(i0, &other);
    EXPECT_EQ(create("V", "T", 3, &handle), STATUS_SUCCESS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(reader.attaches, 2);
}

TEST_F(VrdbusTest, CreateReaderRefusesRecordsThatNameNoKey) {
    createRoot();
    // A backslash in either name would lead to a nested key instead of one key below Readers. The
    // 300 characters exceed the 255 that a registry key name may have.
    EXPECT_EQ(create("A\\B", "T", 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(create("A", "..\\T", 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(create(std::string(300, 'x').c_str(), "T", 1), STATUS_UNSUCCESSFUL);
    VRDBUS_CREATE_READER noNames{ownerDevice(), nullptr, "T", 1, 0, nullptr};
    EXPECT_EQ(internalRequest(IOCTL_VRDBUS_CREATE_READER, &noNames, sizeof noNames),
              STATUS_UNSUCCESSFUL);
    VRDBUS_CREATE_READER shortRecord{};
    // Eight bytes cannot hold the whole record, so it is refused by its size before its fields
    // matter.
    EXPECT_EQ(internalRequest(IOCTL_VRDBUS_CREATE_READER, &shortRecord, 8), STATUS_UNSUCCESSFUL);
    // An unknown code is told apart from a bad record by its own status.
    EXPECT_EQ(internalRequest(0x00222FFF, &shortRecord, sizeof shortRecord),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(childInstanceIds().empty());
    // A refused request leaves no trace. Had the name with the backslash been passed on, the key A
    // would now exist.
    EXPECT_FALSE(keyExists(kReaders + "\\A"));
}

TEST_F(VrdbusTest, RemoveReaderChecksTheRecordAndDeletesTheMatchingReader) {
    createRoot();
    ASSERT_EQ(create("V", "T", 3), STATUS_SUCCESS);
    ASSERT_EQ(create("W", "T", 3), STATUS_SUCCESS);
    FakeReader reader("V", "T", 3);
    bus()->RegisterReader(&reader);

    auto good = removeRecord("V", "T", 3);
    auto beyond = good;
    // The record has 43 bytes and the vendor starts at 32, so a length of 11 puts its zero at
    // offset 43, one past the last byte.
    put32(beyond, 8, static_cast<std::uint32_t>(good.size() - 32));
    auto tooLong = good;
    put32(tooLong, 0, static_cast<std::uint32_t>(good.size() + 1));
    for (const auto& bad : {std::vector<std::uint8_t>(good.begin(), good.begin() + 31), beyond,
                            tooLong, std::vector<std::uint8_t>{}})
        EXPECT_EQ(removeRequest(bad), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(removeRequest(removeRecord("V", "T", 4)), STATUS_UNSUCCESSFUL);
    // W has a child and a key but no registered reader.
    EXPECT_EQ(removeRequest(removeRecord("W", "T", 3)), STATUS_UNSUCCESSFUL);
    // This is the remove code plus 4, which is the next function number with the same method and
    // access. The valid record shows that the code alone is the reason for the refusal.
    EXPECT_EQ(removeRequest(good, 0x0022A004), STATUS_INVALID_DEVICE_REQUEST);
    // None of the failed requests has touched a child.
    EXPECT_EQ(childInstanceIds().size(), 2u);

    EXPECT_EQ(removeRequest(good), STATUS_SUCCESS);
    EXPECT_FALSE(keyExists(kReaders + "\\VT3"));
    EXPECT_TRUE(keyExists(kReaders + "\\WT3"));
    EXPECT_EQ(childInstanceIds(), std::vector<std::string>{"Reader01"});
    // The plug-and-play manager has seen it go: the child is out of the bus relations.
    const auto children = bus()->Children();
    auto removed = std::find_if(children.begin(), children.end(),
                                [](KVirtualReaderPdo* c) { return c->Removed(); });
    ASSERT_NE(removed, children.end());
    EXPECT_TRUE((*removed)->RemovalSeen());
    // A new reader never takes an instance id that a child still holds.
    ASSERT_EQ(create("X", "T", 1), STATUS_SUCCESS);
    auto ids = childInstanceIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(VrdbusTest, PersistedReadersComeBackWithoutOwnerAfterARestart) {
    createRoot();
    ASSERT_EQ(create("V", "T", 3), STATUS_SUCCESS);
    ASSERT_EQ(create("V", "T", 4), STATUS_SUCCESS);
    // Children survive a stop and a start.
    ASSERT_EQ(k::restartDevice(m_rootPath), STATUS_SUCCESS);
    k::waitForPnpIdle();
    EXPECT_EQ(childInstanceIds().size(), 2u);

    // The second host runs on the same registry directory. The child objects of the first are
    // gone, so the children found below can only come from the stored keys, and the root device
    // from its own registration, without createRoot.
    stopKernel();
    startKernel();
    k::startRegisteredRootDevices();
    k::waitForPnpIdle();
    ASSERT_NE(bus(), nullptr);
    EXPECT_EQ(childInstanceIds(), (std::vector<std::string>{"Reader00", "Reader01"}));
    std::vector<std::u16string> keys;
    for (KVirtualReaderPdo* c : bus()->Children()) {
        // An owner is a device object of the earlier run and cannot outlive it, so a reader
        // brought back from its key has none waiting.
        EXPECT_EQ(c->TakePendingOwner(), nullptr);
        keys.push_back(c->KeyPath());
    }
    // The order in which the keys are read back is not fixed, so either child may be the one for
    // VT3.
    EXPECT_TRUE(keys[0].ends_with(u"\\Readers\\VT3") || keys[1].ends_with(u"\\Readers\\VT3"));
}

TEST_F(VrdbusTest, TheControlDeviceAnswersOnlyItsRequests) {
    createRoot();
    std::unique_ptr<k::UserFile> file;
    ASSERT_EQ(k::openUserFile("\\\\.\\VRDBUS", k::OpenAccess::ReadWrite, k::Caller{true, 3}, &file),
              STATUS_SUCCESS);
    std::unique_ptr<k::UserFile> second;
    // The first handle is still open and the name is in the other case: both lead to the same
    // device, which allows more than one handle at a time.
    ASSERT_EQ(
        k::openUserFile("\\\\.\\vrdbus", k::OpenAccess::ReadWrite, k::Caller{true, 3}, &second),
        STATUS_SUCCESS);
    std::mutex m;
    std::condition_variable cv;
    std::optional<NTSTATUS> status;
    file->read(1, 16, 0, [&](k::Completion c) {
        std::lock_guard g(m);
        status = c.status;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return status.has_value(); });
    // Reads are refused through the normal completion, so the caller is not left waiting.
    EXPECT_EQ(*status, STATUS_NOT_SUPPORTED);
    l.unlock();
    second->close();
    file->close();
}

// Child power requests built from kernel mode, as the power manager sends them.
struct PowerWait {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
};

VOID powerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
    auto* w = static_cast<PowerWait*>(context);
    // The status is stored before the event is set, because the waiter may return and give up its
    // stack as soon as it wakes.
    w->status = io->Status;
    KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS setChildPower(KVirtualReaderPdo* child, DEVICE_POWER_STATE state) {
    PowerWait w;
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    POWER_STATE p;
    p.DeviceState = state;
    const NTSTATUS s =
        PoRequestPowerIrp(child->DeviceObject(), IRP_MN_SET_POWER, p, powerDone, &w, nullptr);
    // An accepted request returns STATUS_PENDING, which counts as success here, and powerDone then
    // delivers the real result. After a failure no callback comes, so waiting would never end.
    if (!NT_SUCCESS(s)) return s;
    KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, nullptr);
    return w.status;
}

TEST_F(VrdbusTest, TheEnumeratorSleepsOnlyWhenEveryChildSleeps) {
    createRoot();
    ASSERT_EQ(create("V", "T", 1), STATUS_SUCCESS);
    ASSERT_EQ(create("V", "T", 2), STATUS_SUCCESS);
    const auto children = bus()->Children();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(setChildPower(children[0], PowerDeviceD3), STATUS_SUCCESS);
    // One child is still awake, so the enumerator has to stay in D0. It follows to D3 only after
    // the second child has gone to sleep.
    EXPECT_EQ(bus()->DevicePower(), PowerDeviceD0);
    EXPECT_EQ(setChildPower(children[1], PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(bus()->DevicePower(), PowerDeviceD3);
    EXPECT_EQ(children[1]->RecordedPower(), PowerDeviceD3);
    // A single child that wakes is enough to bring the enumerator back to D0, although the other
    // one still sleeps.
    EXPECT_EQ(setChildPower(children[0], PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(bus()->DevicePower(), PowerDeviceD0);
}

}  // namespace
}  // namespace vrdbus
