// The virtual reader on the enumerator's children, in a private kernel with a test owner: the
// announcement at start, the owner's open and close, requests passed to the owner, and the
// reader's own answers without owner.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "KVirtualReaderBus.h"
#include "vrdbus/reader_id_record.h"
#include "vrdbus_driver.h"
#include "zv/kernel/host.h"
#include "zv/platform/clock.h"
#include "zv/smclib/smclib.h"

namespace vrdbus {
namespace {

namespace k = zv::kernel;

// The interface class under which open() looks for the reader. An empty list of links is how the
// tests see that no reader has started or that it is gone.
constexpr GUID kReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

// The owner: a device of another driver that takes the readers announced to it.
struct Owner {
    PDEVICE_OBJECT device = nullptr;
    // When false, the announcement is answered with STATUS_NOT_SUPPORTED. The reader then starts
    // without an owner and never opens this device.
    std::atomic<bool> acceptAnnouncement{true};
    // The answer to the reader's open of the owner. A failure here makes the reader's start fail,
    // unlike a refused announcement.
    std::atomic<NTSTATUS> createStatus{STATUS_SUCCESS};
    std::atomic<int> creates{0}, closes{0}, announcements{0}, requests{0};
    // The reader's handle as the announcement carried it, which is the value that detach() takes.
    std::atomic<PVOID> announced{nullptr};
};
// The dispatch routines get no context of their own, so they find the current test's owner here.
// It has to be set before the owner's driver is registered and stay set until the kernel has shut
// down.
Owner* g_owner = nullptr;

NTSTATUS ownerDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS s = STATUS_SUCCESS;
    ULONG_PTR info = 0;
    switch (st->MajorFunction) {
        case IRP_MJ_CREATE:
            ++g_owner->creates;
            s = g_owner->createStatus;
            break;
        case IRP_MJ_CLOSE:
            ++g_owner->closes;
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            ++g_owner->announcements;
            // The announcement's buffer starts with the reader's handle. It is recorded before the
            // answer is chosen, so it is known even when the owner refuses.
            g_owner->announced = *static_cast<PVOID*>(irp->UserBuffer);
            s = g_owner->acceptAnnouncement ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
            break;
        case IRP_MJ_DEVICE_CONTROL:
            // The reader's request as it came: a card is present here.
            ++g_owner->requests;
            if (st->Parameters.DeviceIoControl.IoControlCode == IOCTL_SMARTCARD_GET_STATE &&
                st->Parameters.DeviceIoControl.OutputBufferLength >= 4) {
                // Answers the 32-bit state 2, where a reader without owner answers 1. The value
                // alone therefore tells a test who answered. Both the code and the room for 4
                // bytes are checked before anything is written.
                std::memset(irp->AssociatedIrp.SystemBuffer, 0, 4);
                *static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) = 2;
                info = 4;
            }
            break;
        default:
            s = STATUS_NOT_SUPPORTED;
    }
    irp->IoStatus.Status = s;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy, as the IRP must not be touched after its completion.
    return s;
}

VOID ownerUnload(PDRIVER_OBJECT) {
    if (g_owner && g_owner->device) IoDeleteDevice(g_owner->device);
    if (g_owner) g_owner->device = nullptr;
}

NTSTATUS ownerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // One routine serves every major function; those it has no case for end in its default with
    // STATUS_NOT_SUPPORTED.
    for (auto& f : driver->MajorFunction) f = ownerDispatch;
    driver->DriverUnload = ownerUnload;
    const NTSTATUS s =
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_owner->device);
    if (NT_SUCCESS(s)) g_owner->device->Flags &= ~DO_DEVICE_INITIALIZING;
    return s;
}

struct Answer {
    std::atomic<NTSTATUS> status{STATUS_PENDING};  // also read before the request has ended
    std::uint64_t information = 0;
    std::vector<std::uint8_t> data;
};

// Runs each test in its own kernel, with a temporary registry and driver store, the enumerator on
// a root device and the test owner as a second driver. create() and detach() play the owner's
// driver through internal requests, while open() and ioctl() play the user-mode side.
class VirtualReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvvreader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        setenv("ZV_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        mkdir((m_root + "/registry").c_str(), 0700);
        mkdir((m_root + "/store").c_str(), 0755);
        std::ofstream(m_root + "/store/vrdbus.inf")
            << "[Version]\nSignature=\"$Windows NT$\"\nClass=SmartCardReader\n"
               "[Manufacturer]\nM=Models,NTamd64\n[Models.NTamd64]\n"
               "Reader=Install,ZORVIRT\\READER\n"
               "[Install.NT]\n[Install.NT.Services]\nAddService=vrdbus,2,Service\n"
               "[Service]\nServiceType=1\nStartType=3\nErrorControl=1\n"
               "ServiceBinary=%12%\\vrdbus.sys\n";
        // Comes before the registration of vrowner, whose entry routine stores its new device
        // through this pointer.
        g_owner = &m_owner;
        k::setStopHandler([](const std::string& r) { ADD_FAILURE() << r; });
        k::useClock(&m_clock, [this](std::chrono::milliseconds d, std::function<void()> f) {
            m_clock.at(d, std::move(f));
        });
        k::KernelOptions options;
        options.driverStore = m_root + "/store";
        ASSERT_EQ(k::start(options), STATUS_SUCCESS);
        ASSERT_EQ(k::registerBuiltinDriver("vrdbus", VrdbusDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(k::registerBuiltinDriver("vrowner", ownerEntry), STATUS_SUCCESS);
        std::string path;
        ASSERT_EQ(k::createRootDeviceForService("VRDBUS", "vrdbus", &path), STATUS_SUCCESS);
        k::waitForPnpIdle();
    }
    void TearDown() override {
        // The order matters: open files go first, then the kernel, and only then the clock and the
        // owner pointer, since ownerUnload and late requests still read them during shutdown.
        m_files.clear();
        k::shutdown();
        k::useClock(nullptr);
        g_owner = nullptr;
        std::filesystem::remove_all(m_root);
    }

    // Sends an internal request to the enumerator as another driver would. The record is given as
    // the output buffer, with no input, so the enumerator can write results such as the reader's
    // handle back into it.
    NTSTATUS internal(ULONG code, void* record, ULONG size) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\vrdbus");
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS s = IoGetDeviceObjectPointer(&name, 0, &file, &device);
        if (!NT_SUCCESS(s)) return s;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, record, size, TRUE,
                                                 &event, &io);
        s = IoCallDriver(device, irp);
        // The event and the status block live on this stack frame, so a pending request must end
        // before the function returns.
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            s = io.Status;
        }
        // The reference is held on the file object and keeps the device valid, so it is dropped
        // only after the request has ended.
        ObDereferenceObject(file);
        // The child's start runs on after the request. Waiting here lets callers check
        // announcements, opens and interface links at once. The returned status is that of the
        // request, not of the start.
        k::waitForPnpIdle();
        return s;
    }
    NTSTATUS create(PVOID* handle = nullptr) {
        // Unit 3 and characteristics 0x20 come back in the attribute cases below. The last field
        // is where the enumerator returns the reader's handle.
        VRDBUS_CREATE_READER r{m_owner.device, "ABCDE", "T", 3, 0x20, nullptr};
        const NTSTATUS s = internal(IOCTL_VRDBUS_CREATE_READER, &r, sizeof r);
        if (handle) *handle = r.virtualReader;
        return s;
    }
    NTSTATUS detach(PVOID handle) {
        VRDBUS_DETACH_READER r{handle};
        return internal(IOCTL_VRDBUS_DETACH_READER, &r, sizeof r);
    }

    // The reader's interface, opened as the smart-card service opens it.
    NTSTATUS open(k::UserFile** out) {
        const auto links = k::interfaceLinks(kReaderInterface);
        if (links.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        std::unique_ptr<k::UserFile> f;
        const NTSTATUS s =
            k::openUserFile(links[0], k::OpenAccess::ReadWrite, k::Caller{true, 3}, &f);
        if (NT_SUCCESS(s)) {
            *out = f.get();
            // The fixture owns the file. The pointer given out stays good when the unique_ptr
            // moves, but only until m_files is cleared.
            m_files.push_back(std::move(f));
        }
        return s;
    }
    // Sends a request; waits for its end unless asked not to.
    std::shared_ptr<Answer> ioctl(k::UserFile* f, ULONG code, std::vector<std::uint8_t> in,
                                  ULONG out, bool wait = true) {
        // The answer and its lock are shared with the completion, which may run after this
        // function has returned when wait is false.
        auto a = std::make_shared<Answer>();
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        f->deviceIoControl(++m_id, code, std::move(in), out, [a, done](k::Completion c) {
            std::lock_guard g(done->first);
            // Set before the data but under the lock, so the waiter below sees a full answer. A
            // test that skipped the wait may rely on the status alone.
            a->status = c.status;
            a->information = c.information;
            a->data = std::move(c.data);
            done->second.notify_all();
        });
        if (wait) {
            std::unique_lock l(done->first);
            done->second.wait(l, [&] { return a->status != STATUS_PENDING; });
        }
        return a;
    }
    static std::vector<std::uint8_t> le(ULONG v) {
        // Lowest byte first: 3 gives 03 00 00 00, and 0x20 gives 20 00 00 00.
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    }

    std::string m_root;
    zv::platform::VirtualClock m_clock;
    Owner m_owner;
    std::vector<std::unique_ptr<k::UserFile>> m_files;
    std::uint32_t m_id = 0;
};

TEST_F(VirtualReaderTest, TheAnnouncedOwnerTakesTheReadersRequests) {
    ASSERT_EQ(create(), STATUS_SUCCESS);
    EXPECT_EQ(m_owner.announcements, 1);
    ASSERT_NE(m_owner.announced.load(), nullptr);
    EXPECT_EQ(m_owner.creates, 1);
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    k::UserFile* second = nullptr;
    // The reader takes one open at a time; the second is refused while the first file is open.
    EXPECT_EQ(open(&second), STATUS_ACCESS_DENIED);
    auto state = ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(state->status.load(), STATUS_SUCCESS);
    EXPECT_EQ(state->data, le(2));
    EXPECT_EQ(m_owner.requests, 1);
    // An owner is attached: create-reader for the reader fails, detach lets it go.
    EXPECT_EQ(create(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(detach(m_owner.announced), STATUS_SUCCESS);
    EXPECT_EQ(m_owner.closes, 1);
    state = ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4);
    // State 1 is the reader's own answer. The file opened before the detach stays usable, and the
    // owner's request count stays at 1.
    EXPECT_EQ(state->data, le(1));
    EXPECT_EQ(m_owner.requests, 1);
    // Closed, it opens again.
    m_files.front()->close();
    // This frees the file f pointed to; f is valid again only once the next open has set it.
    m_files.clear();
    EXPECT_EQ(open(&f), STATUS_SUCCESS);
}

TEST_F(VirtualReaderTest, WithoutOwnerTheReaderAnswersItself) {
    m_owner.acceptAnnouncement = false;
    ASSERT_EQ(create(), STATUS_SUCCESS);
    EXPECT_EQ(m_owner.announcements, 1);
    // An owner that refuses the announcement is not opened at all.
    EXPECT_EQ(m_owner.creates, 0);
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    struct Case {
        const char* name;
        ULONG code;
        std::vector<std::uint8_t> in;
        ULONG out;
        NTSTATUS status;
        std::vector<std::uint8_t> data;
    };
    // Text may be cut, numbers may not. The vendor name ABCDE with its NUL takes 6 bytes, so room
    // for 3 succeeds with ABC and room for 10 returns all 6. A 4-byte unit with room for 2 fails,
    // and so does an attribute id of fewer than 4 bytes.
    const std::vector<Case> cases = {
        {"state", IOCTL_SMARTCARD_GET_STATE, {}, 4, STATUS_SUCCESS, le(1)},
        {"state without room", IOCTL_SMARTCARD_GET_STATE, {}, 3, STATUS_INVALID_PARAMETER, {}},
        {"absent", IOCTL_SMARTCARD_IS_ABSENT, {}, 0, STATUS_SUCCESS, {}},
        {"vendor cut",
         IOCTL_SMARTCARD_GET_ATTRIBUTE,
         le(SCARD_ATTR_VENDOR_NAME),
         3,
         STATUS_SUCCESS,
         {'A', 'B', 'C'}},
        {"vendor whole",
         IOCTL_SMARTCARD_GET_ATTRIBUTE,
         le(SCARD_ATTR_VENDOR_NAME),
         10,
         STATUS_SUCCESS,
         {'A', 'B', 'C', 'D', 'E', 0}},
        {"ifd type",
         IOCTL_SMARTCARD_GET_ATTRIBUTE,
         le(SCARD_ATTR_VENDOR_IFD_TYPE),
         10,
         STATUS_SUCCESS,
         {'T', 0}},
        {"characteristics", IOCTL_SMARTCARD_GET_ATTRIBUTE, le(SCARD_ATTR_CHARACTERISTICS), 4,
         STATUS_SUCCESS, le(0x20)},
        {"unit", IOCTL_SMARTCARD_GET_ATTRIBUTE, le(SCARD_ATTR_DEVICE_UNIT), 4, STATUS_SUCCESS,
         le(3)},
        {"unit without room",
         IOCTL_SMARTCARD_GET_ATTRIBUTE,
         le(SCARD_ATTR_DEVICE_UNIT),
         2,
         STATUS_INVALID_PARAMETER,
         {}},
        {"attribute id of 3 bytes",
         IOCTL_SMARTCARD_GET_ATTRIBUTE,
         {0, 1, 1},
         8,
         STATUS_INVALID_PARAMETER,
         {}},
        {"other attribute",
         IOCTL_SMARTCARD_GET_ATTRIBUTE,
         le(0x00090300),
         8,
         STATUS_NOT_SUPPORTED,
         {}},
        {"other code", IOCTL_SMARTCARD_TRANSMIT, {1, 2}, 8, STATUS_INVALID_DEVICE_REQUEST, {}},
    };
    for (const Case& c : cases) {
        auto a = ioctl(f, c.code, c.in, c.out);
        EXPECT_EQ(a->status.load(), c.status) << c.name;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(a->data, c.data) << c.name;
            EXPECT_EQ(a->information, c.data.size()) << c.name;
        }
    }
    // IS_PRESENT waits for an owner; create-reader attaches one and it gets the request.
    auto present = ioctl(f, IOCTL_SMARTCARD_IS_PRESENT, {}, 0, false);
    // The answer starts out as STATUS_PENDING, so the check below proves something only after the
    // request has had time to reach the reader and be held.
    k::waitForIdle();
    EXPECT_EQ(present->status.load(), STATUS_PENDING);
    PVOID handle = nullptr;
    // The same vendor, type and unit as before, so the owner is attached to the existing reader.
    // No announcement is needed: the owner is opened and the held request is passed on to it.
    ASSERT_EQ(create(&handle), STATUS_SUCCESS);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(m_owner.creates, 1);
    k::waitForIdle();
    EXPECT_EQ(present->status.load(), STATUS_SUCCESS);
    EXPECT_EQ(m_owner.requests, 1);
}

TEST_F(VirtualReaderTest, AHeldPresenceRequestEndsWithItsFile) {
    m_owner.acceptAnnouncement = false;
    ASSERT_EQ(create(), STATUS_SUCCESS);
    k::UserFile* f = nullptr;
    ASSERT_EQ(open(&f), STATUS_SUCCESS);
    auto present = ioctl(f, IOCTL_SMARTCARD_IS_PRESENT, {}, 0, false);
    m_files.front()->close();
    // Read with no wait in between, so the held request has to be cancelled before close returns.
    EXPECT_EQ(present->status.load(), STATUS_CANCELLED);
}

TEST_F(VirtualReaderTest, AnOwnerThatRefusesTheOpenOrNeedsADeeperStackIsNotAttached) {
    m_owner.createStatus = STATUS_ACCESS_DENIED;
    // Creating still succeeds, because the owner refuses only later, when the child starts.
    ASSERT_EQ(create(), STATUS_SUCCESS);
    EXPECT_EQ(m_owner.creates, 1);
    // The start failed with the refusal: no reader interface.
    EXPECT_TRUE(k::interfaceLinks(kReaderInterface).empty());
    m_owner.createStatus = STATUS_SUCCESS;
    // Deeper than the reader's requests have stack locations for. The owner must be turned down
    // before it is opened, which is why creates stays at 1.
    m_owner.device->StackSize = 20;
    // Another vendor name, so that this is a new reader and not the one whose start has just
    // failed.
    VRDBUS_CREATE_READER r{m_owner.device, "OTHER", "T", 1, 0, nullptr};
    ASSERT_EQ(internal(IOCTL_VRDBUS_CREATE_READER, &r, sizeof r), STATUS_SUCCESS);
    EXPECT_EQ(m_owner.creates, 1);
    EXPECT_TRUE(k::interfaceLinks(kReaderInterface).empty());
}

TEST_F(VirtualReaderTest, RemovingTheReaderDeletesItsKeyAndLetsItsOwnerGo) {
    ASSERT_EQ(create(), STATUS_SUCCESS);
    ASSERT_EQ(m_owner.creates, 1);
    ASSERT_FALSE(k::interfaceLinks(kReaderInterface).empty());
    std::unique_ptr<k::UserFile> control;
    ASSERT_EQ(
        k::openUserFile("\\\\.\\VRDBUS", k::OpenAccess::ReadWrite, k::Caller{true, 3}, &control),
        STATUS_SUCCESS);
    // The record has to name the reader exactly as create() did. Its total length is 5 + 1 + 6 +
    // 35 = 47 bytes: the 32-byte header, then texts of 6, 2 and 7 bytes with their NULs, at
    // offsets 32, 38 and 40.
    auto removed = ioctl(control.get(), IOCTL_VRDBUS_REMOVE_READER,
                         BuildReaderIdRecord("ABCDE", "T", 3, "VRDBUS"), 0);
    EXPECT_EQ(removed->status.load(), STATUS_SUCCESS);
    control->close();
    // The removal goes on after the request has been answered, so the checks below wait for it to
    // finish.
    k::waitForPnpIdle();
    // Its stack is gone: the owner was let go and the interface went with it.
    EXPECT_EQ(m_owner.closes, 1);
    EXPECT_TRUE(k::interfaceLinks(kReaderInterface).empty());
    EXPECT_EQ(create(), STATUS_SUCCESS);  // a new reader of that name
    EXPECT_EQ(m_owner.creates, 2);
}

}  // namespace
}  // namespace vrdbus
