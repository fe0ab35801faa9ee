// The I/O manager with drivers written in the test: completion routines bottom-up, pending marks,
// STATUS_MORE_PROCESSING_REQUIRED, cancel around a cancel-safe queue, remove locks, and the
// stops for requests handled wrongly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "zv/kernel/wdm.h"

namespace {

using zv::kernel::testing::KernelTest;

// Sends requests through small drivers written here and checks who completes them, in which order
// and with which status. The stack test passes a request from top to middle to bottom and records
// the completion routines on the way back up; g_config steers the drivers, so it is set before the
// request is sent. The cancel tests hold requests in g_queue until a removal or a cancel takes
// them out. The remaining tests cover removal locks, access checks on opening a device, and
// misuses that must end a child process.
class IoTest : public KernelTest {};

// ---- a three-device stack: top and middle set completion routines, the bottom completes ----

struct StackConfig {
    bool bottomPends = false;  // mark pending, return it, complete from another thread
    // Without a routine in the middle, the pending mark has to reach the top with no help from
    // that driver.
    bool middleSetsRoutine = true;
    bool middleTakesBack = false;  // the middle's routine returns MORE_PROCESSING_REQUIRED
    // Turns off the success flag of the middle's routine; it is still registered for errors and
    // cancellation.
    bool middleOnErrorOnly = false;
    NTSTATUS bottomStatus = STATUS_SUCCESS;
};

// Read by the dispatch and completion routines, so it changes only between requests.
StackConfig g_config;
// Grows in step with g_pendingSeen, one entry per routine that runs. Both are guarded by
// g_orderMutex, since the routines may run on the completing thread.
std::vector<std::string> g_order;
std::vector<bool> g_pendingSeen;
std::mutex g_orderMutex;
// Holds a thread only after the bottom has pended. It must be joined before the next request,
// because assigning to a joinable std::thread terminates the process.
std::thread g_completer;
PDEVICE_OBJECT g_bottom, g_middle, g_top;

// Serves both upper drivers; the context is the driver's name.
NTSTATUS routineRecord(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    {
        std::lock_guard guard(g_orderMutex);
        g_order.push_back(static_cast<const char*>(context));
        g_pendingSeen.push_back(irp->PendingReturned != FALSE);
    }
    // Stops the completion on its way up and hands the request back to middleDispatch, which
    // completes it a second time. The top's routine runs only then.
    if (std::string(static_cast<const char*>(context)) == "middle" && g_config.middleTakesBack) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A driver that sets a routine has to pass the pending mark on to its own stack location;
    // otherwise the top would see false in the case that expects true twice.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS bottomDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = g_config.bottomStatus;
    irp->IoStatus.Information = 0;
    if (g_config.bottomPends) {
        // Marked before the other thread gets the request: that thread may complete it, and the
        // request may be gone, before this routine returns. For the same reason the return value
        // is a constant.
        IoMarkIrpPending(irp);
        g_completer = std::thread([irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
        return STATUS_PENDING;
    }
    // Copied first, as the request may no longer exist after its completion.
    const NTSTATUS s = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

NTSTATUS middleDispatch(PDEVICE_OBJECT, PIRP irp) {
    // The copy comes before the routine is set, because it clears the control flags of the next
    // location and would undo the registration.
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (g_config.middleSetsRoutine) {
        // The three flags ask for the call on success, on error and on cancel. With
        // middleOnErrorOnly the first is false, so a successful request goes straight to the top's
        // routine.
        IoSetCompletionRoutine(irp, routineRecord, const_cast<char*>("middle"),
                               !g_config.middleOnErrorOnly, TRUE, TRUE);
    }
    const NTSTATUS s = IoCallDriver(g_bottom, irp);
    if (g_config.middleTakesBack) {
        // Back with us: wait for the lower completion, then complete once more upwards.
        if (g_completer.joinable()) g_completer.join();
        (void)s;
        const NTSTATUS final = irp->IoStatus.Status;  // the request is gone once completed
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return final;
    }
    return s;
}

NTSTATUS topDispatch(PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Asks for the call in all three outcomes, so the top leaves a record in each case.
    IoSetCompletionRoutine(irp, routineRecord, const_cast<char*>("top"), TRUE, TRUE, TRUE);
    return IoCallDriver(g_middle, irp);
}

TEST_F(IoTest, CompletionRoutinesRunBottomUp) {
    DRIVER_OBJECT bottomDriver{}, middleDriver{}, topDriver{};
    bottomDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = bottomDispatch;
    middleDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = middleDispatch;
    topDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = topDispatch;
    ASSERT_EQ(IoCreateDevice(&bottomDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_bottom),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(&middleDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_middle),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(&topDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_top),
              STATUS_SUCCESS);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(g_middle, g_bottom), g_bottom);
    // An attach goes on top of the stack that the named device belongs to and returns the device
    // it landed on: naming g_bottom again yields g_middle.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(g_top, g_bottom), g_middle);
    // Each attach makes the upper device's size one more than that of the device below, 1, 2, 3.
    // Requests built for the top thus get a location for each driver.
    EXPECT_EQ(g_top->StackSize, 3);

    struct Case {
        const char* name;
        StackConfig config;
        std::vector<std::string> order;
        // One entry per routine that ran, in the same order as order; when the middle's routine is
        // skipped, just the top's entry remains.
        std::vector<bool> pendingSeen;
    };
    const Case cases[] = {
        {"synchronous", {}, {"middle", "top"}, {false, false}},
        {"pending below", {.bottomPends = true}, {"middle", "top"}, {true, true}},
        {"pending mark goes up without a routine",
         {.bottomPends = true, .middleSetsRoutine = false},
         {"top"},
         {true}},
        {"taken back by the middle", {.middleTakesBack = true}, {"middle", "top"}, {false, false}},
        {"routine only on error, success", {.middleOnErrorOnly = true}, {"top"}, {false}},
        {"routine only on error, failure",
         {.middleOnErrorOnly = true, .bottomStatus = STATUS_DEVICE_DATA_ERROR},
         {"middle", "top"},
         {false, false}},
    };
    for (const Case& c : cases) {
        g_config = c.config;
        g_order.clear();
        g_pendingSeen.clear();
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // The I/O manager owns this request: its completion fills in iosb, sets the event and
        // frees it, so the test does not touch it after sending it.
        PIRP irp = IoBuildDeviceIoControlRequest(0x220000, g_top, nullptr, 0, nullptr, 0, FALSE,
                                                 &event, &iosb);
        ASSERT_NE(irp, nullptr);
        NTSTATUS s = IoCallDriver(g_top, irp);
        if (s == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // The event may be set while the completing thread is still finishing. Joining it settles
        // the records and leaves g_completer free for the next case.
        if (g_completer.joinable()) g_completer.join();
        EXPECT_EQ(iosb.Status, c.config.bottomStatus) << c.name;
        EXPECT_EQ(g_order, c.order) << c.name;
        EXPECT_EQ(g_pendingSeen, c.pendingSeen) << c.name;
        // The event has to be set after a synchronous completion too, although the test did not
        // wait for it then.
        EXPECT_EQ(KeReadStateEvent(&event), 1) << c.name;
    }
    // A detach takes the lower device: this one frees the top from the middle and the next one the
    // middle from the bottom. The devices are deleted once nothing is attached.
    IoDetachDevice(g_middle);
    IoDetachDevice(g_bottom);
    IoDeleteDevice(g_top);
    IoDeleteDevice(g_middle);
    IoDeleteDevice(g_bottom);
}

// ---- cancel around a cancel-safe queue ----------------------------------------------------------

struct Queue {
    IO_CSQ csq;
    // Requests are linked through their own Tail.ListEntry, so queuing needs no allocation and a
    // request can be in one such list at a time.
    LIST_ENTRY list;
    KSPIN_LOCK lock;
};
// Global because the callbacks below ignore the queue pointer they are given; CancelTest::SetUp
// initialises it for each test.
Queue g_queue;

// Called with the queue lock held, as are qRemove and qPeek, so they take no lock themselves.
// Inserting at the tail and peeking from the head gives first in, first out.
VOID qInsert(PIO_CSQ, PIRP irp) { InsertTailList(&g_queue.list, &irp->Tail.ListEntry); }
VOID qRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.ListEntry); }
// A null request means start at the head, otherwise continue after the given one. The peek context
// is ignored, so the first request found matches.
PIRP qPeek(PIO_CSQ, PIRP irp, PVOID) {
    PLIST_ENTRY next = irp ? irp->Tail.ListEntry.Flink : g_queue.list.Flink;
    // Reaching the list head means the end. In an empty list the head points to itself, so the
    // answer is null at once.
    return next == &g_queue.list ? nullptr : CONTAINING_RECORD(next, IRP, Tail.ListEntry);
}
// The previous level goes out through the pointer and comes back by value in qRelease, so the
// caller keeps it between the two calls.
VOID qAcquire(PIO_CSQ, PKIRQL irql) { KeAcquireSpinLock(&g_queue.lock, irql); }
VOID qRelease(PIO_CSQ, KIRQL irql) { KeReleaseSpinLock(&g_queue.lock, irql); }
// By now the request is out of the list and the lock is released, so it can be completed without
// deadlock.
VOID qCancelled(PIO_CSQ, PIRP irp) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS queueDispatch(PDEVICE_OBJECT, PIRP irp) {
    // The insert marks the request pending itself. It may also complete it before returning, if it
    // was cancelled earlier, so the request is not touched afterwards.
    IoCsqInsertIrp(&g_queue.csq, irp, nullptr);
    return STATUS_PENDING;
}

// Adds one device whose control requests all stay in g_queue until a test removes or cancels them.
class CancelTest : public IoTest {
  protected:
    void SetUp() override {
        IoTest::SetUp();
        // The list and the lock are ready before the device exists, since a request sent to it
        // uses both.
        InitializeListHead(&g_queue.list);
        KeInitializeSpinLock(&g_queue.lock);
        IoCsqInitialize(&g_queue.csq, qInsert, qRemove, qPeek, qAcquire, qRelease, qCancelled);
        m_driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = queueDispatch;
        ASSERT_EQ(IoCreateDevice(&m_driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_device),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        IoDeleteDevice(m_device);
        IoTest::TearDown();
    }
    // The event and the status block belong to the caller and must live until the request
    // completes, which writes to them.
    PIRP build(KEVENT* event, IO_STATUS_BLOCK* iosb) {
        KeInitializeEvent(event, NotificationEvent, FALSE);
        return IoBuildDeviceIoControlRequest(0x220000, m_device, nullptr, 0, nullptr, 0, FALSE,
                                             event, iosb);
    }
    void completeNext(NTSTATUS status) {
        // An empty queue is a normal outcome: in the race below the cancel may have taken the
        // request first.
        if (PIRP irp = IoCsqRemoveNextIrp(&g_queue.csq, nullptr)) {
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
    DRIVER_OBJECT m_driver{};
    PDEVICE_OBJECT m_device = nullptr;
};

TEST_F(CancelTest, CancelBeforeQueueingWhileHeldAndAfterRemoval) {
    struct Case {
        const char* name;
        bool cancelFirst;  // before the request reaches the queue
        bool removeFirst;  // the driver took it out before the cancel
        // IoCancelIrp returns TRUE only if it found a cancel routine to call, and the request has
        // one just while it sits in the queue.
        BOOLEAN cancelResult;
        NTSTATUS final;
    };
    const Case cases[] = {
        {"cancelled before it was queued", true, false, FALSE, STATUS_CANCELLED},
        {"cancelled while held", false, false, TRUE, STATUS_CANCELLED},
        {"taken out before the cancel", false, true, FALSE, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        PIRP irp = build(&event, &iosb);
        // No cancel routine is set yet, so this merely flags the request. The insert later notices
        // the flag and completes it as cancelled.
        if (c.cancelFirst) EXPECT_EQ(IoCancelIrp(irp), c.cancelResult) << c.name;
        EXPECT_EQ(IoCallDriver(m_device, irp), STATUS_PENDING) << c.name;
        if (c.removeFirst) {
            // Removal also takes away the cancel routine, so the cancel below returns FALSE and
            // the driver remains the one to complete the request.
            PIRP taken = IoCsqRemoveNextIrp(&g_queue.csq, nullptr);
            EXPECT_EQ(taken, irp) << c.name;
            EXPECT_EQ(IoCancelIrp(irp), c.cancelResult) << c.name;
            // The driver may still finish with success although the request is flagged as
            // cancelled; the final status is the one it sets here.
            taken->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(taken, IO_NO_INCREMENT);
        } else if (!c.cancelFirst) {
            EXPECT_EQ(IoCancelIrp(irp), c.cancelResult) << c.name;
        }
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(iosb.Status, c.final) << c.name;
        EXPECT_EQ(IoCsqRemoveNextIrp(&g_queue.csq, nullptr), nullptr) << c.name;
    }
}

// Signals the test and stops the completion, so the request stays allocated and its status can be
// read afterwards.
NTSTATUS takeBack(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CancelTest, CancelRacingCompletionCompletesOnce) {
    // The request is ours (allocated, taken back at completion), so a cancel may race with the
    // completion without the request going away under it.
    int cancelled = 0;
    // Repeated because the outcome of a single round depends on scheduling; 200 rounds give both
    // orders a chance.
    for (int i = 0; i < 200; ++i) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(m_device->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        // A freshly allocated request has no current location, so the sender fills in the next
        // one, which becomes the current one of the called driver.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, takeBack, &event, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(m_device, irp), STATUS_PENDING);
        // Whichever side takes the request out of the queue completes it; the other finds nothing
        // to complete.
        std::thread canceller([irp] { IoCancelIrp(irp); });
        completeNext(STATUS_SUCCESS);
        // The canceller uses the request, so it has to end before the request is freed.
        canceller.join();
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_TRUE(irp->IoStatus.Status == STATUS_SUCCESS ||
                    irp->IoStatus.Status == STATUS_CANCELLED);
        cancelled += irp->IoStatus.Status == STATUS_CANCELLED;
        EXPECT_EQ(IoCsqRemoveNextIrp(&g_queue.csq, nullptr), nullptr);
        IoFreeIrp(irp);
    }
    // Recorded rather than checked, because the split between the two outcomes varies from run to
    // run.
    RecordProperty("cancelled", cancelled);
}

// ---- remove locks -----------------------------------------------------------------------------

TEST_F(IoTest, RemoveLockWaitsForItsHoldersAndRefusesLateOnes) {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, ZvPoolTag("Test"), 0, 0);
    // The numbers serve as tags that pair each acquire with its release.
    ASSERT_EQ(IoAcquireRemoveLock(&lock, 1), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, 2), STATUS_SUCCESS);
    std::atomic<bool> released{false};
    std::thread holder([&] {
        LARGE_INTEGER t;
        // 100 ms as a relative time in units of 100 ns, -1000000.
        t.QuadPart = -100 * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        // Set before the release: if the wait ended early, the flag would still be false.
        released = true;
        IoReleaseRemoveLock(&lock, 2);
    });
    // Gives back the test's own hold, refuses later acquires and blocks until the holder has
    // released tag 2.
    IoReleaseRemoveLockAndWait(&lock, 1);
    EXPECT_TRUE(released.load()) << "the wait ends only after the other holder let go";
    holder.join();
    // A refused acquire takes no hold, so there is nothing to release.
    EXPECT_EQ(IoAcquireRemoveLock(&lock, 3), STATUS_DELETE_PENDING);
}

// ---- opens from user mode --------------------------------------------------------------------

NTSTATUS succeedAll(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(IoTest, ADeviceMayDemandAnAdministrator) {
    DRIVER_OBJECT driver{};
    // Opening and closing a file send requests to the driver as well, so each major function needs
    // a routine that succeeds.
    for (auto& f : driver.MajorFunction) f = succeedAll;
    struct Case {
        // SY is the system, BA the administrators and WD everyone. GA grants full access, while
        // GRGW grants reading and writing, so the second descriptor also admits the ordinary
        // caller.
        const char16_t* sddl;
        const char16_t* name;
        const char* dos;
        bool adminOnly;
    };
    const Case cases[] = {
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", u"\\Device\\AdminOnly", "ADMINONLY", true},
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;WD)", u"\\Device\\Everyone", "EVERYONE", false},
    };
    for (const Case& c : cases) {
        UNICODE_STRING name, link, sddl;
        RtlInitUnicodeString(&name, c.name);
        RtlInitUnicodeString(&sddl, c.sddl);
        // Kept in a named variable because RtlInitUnicodeString stores the pointer without copying
        // the text. The name is widened character by character, which holds for ASCII.
        const std::u16string dos =
            u"\\DosDevices\\" + std::u16string(c.dos, c.dos + std::strlen(c.dos));
        RtlInitUnicodeString(&link, dos.c_str());
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoCreateDeviceSecure(&driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl,
                                       nullptr, &device),
                  STATUS_SUCCESS);
        // A device created outside a driver's entry routine keeps this flag until it is cleared,
        // and opens are refused as long as it is set.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
        std::unique_ptr<zv::kernel::UserFile> file;
        // The same access is requested by both callers; they differ in the first field alone, so
        // the administrator check decides the result.
        const zv::kernel::Caller member{false, FILE_READ_DATA | FILE_WRITE_DATA};
        EXPECT_EQ(zv::kernel::openUserFile(c.dos, zv::kernel::OpenAccess::ReadWrite, member, &file),
                  c.adminOnly ? STATUS_ACCESS_DENIED : STATUS_SUCCESS)
            << c.dos;
        file.reset();
        const zv::kernel::Caller admin{true, FILE_READ_DATA | FILE_WRITE_DATA};
        EXPECT_EQ(zv::kernel::openUserFile(c.dos, zv::kernel::OpenAccess::ReadWrite, admin, &file),
                  STATUS_SUCCESS);
        // The file is closed before its link and device are removed.
        file.reset();
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(device);
    }
}

// ---- faults ---------------------------------------------------------------------------------

NTSTATUS completeTwice(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Completes the request and then claims it is pending without having called IoMarkIrpPending, a
// contradiction the host has to report.
NTSTATUS pendWithoutMark(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

NTSTATUS succeed(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void completeARequestTwice() {
    // Static, so the driver object outlives the function that the device was created in.
    static DRIVER_OBJECT driver{};
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = completeTwice;
    PDEVICE_OBJECT device;
    IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    IoCallDriver(device, IoBuildDeviceIoControlRequest(0x220000, device, nullptr, 0, nullptr, 0,
                                                       FALSE, &event, &iosb));
}

// A user request whose dispatch routine says pending without the mark.
void pendAUserRequestWithoutTheMark() {
    static DRIVER_OBJECT driver{};
    // The open has to succeed for the test to reach the control request, so just that one function
    // misbehaves.
    for (auto& f : driver.MajorFunction) f = succeed;
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = pendWithoutMark;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\IoDeathTest");
    RtlInitUnicodeString(&link, u"\\DosDevices\\IODEATH");
    PDEVICE_OBJECT device;
    IoCreateDevice(&driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateSymbolicLink(&link, &name);
    std::unique_ptr<zv::kernel::UserFile> file;
    zv::kernel::Caller caller{true, FILE_READ_DATA | FILE_WRITE_DATA};
    // Uses the full device path, whereas the access test opens by the bare name.
    zv::kernel::openUserFile("\\\\.\\IODEATH", zv::kernel::OpenAccess::ReadWrite, caller, &file);
    // The empty callback is enough, as the process should stop while the request is being
    // dispatched.
    file->deviceIoControl(1, 0x220000, {}, 0, [](zv::kernel::Completion) {});
}

using IoDeathTest = IoTest;

TEST_F(IoDeathTest, RequestsHandledWronglyStopTheHost) {
    // Set in this test too, so it does not depend on another test having run before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(completeARequestTwice(), "completed twice");
    EXPECT_DEATH(pendAUserRequestWithoutTheMark(), "STATUS_PENDING without marking");
}

}  // namespace
