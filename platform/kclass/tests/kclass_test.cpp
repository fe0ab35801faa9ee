// The class library's function device on a root device of a built-in test driver: a thrown
// status ends its request, requests wait while a stop is pending and go on when it is
// cancelled, a file object's waiting requests end at its cleanup, and a restart is told.
#include "zv/kclass/kclass.h"

#include <gtest/gtest.h>

#include <atomic>

#include "zv/sim/usb_host.h"

namespace {

constexpr ULONG kThrow = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kFine = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Atomic because OnRestarted may run on a different thread from the test that reads the count.
std::atomic<int> g_restarts{0};
// Written by addDevice and read by Request as the target of each IRP, so no Request can be built
// before SetUp has created the device.
PDEVICE_OBJECT g_device = nullptr;

class TestDevice : public KPnpDevice {
  public:
    // The throw comes before KCompleteRequest, so the IRP is still open when the exception leaves
    // and the caller has to complete it. Any code other than kThrow succeeds at once.
    NTSTATUS DeviceControl(PIRP irp) override {
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == kThrow)
            throw KNtStatusException(STATUS_DEVICE_DATA_ERROR);
        return KCompleteRequest(irp, STATUS_SUCCESS);
    }

  protected:
    void OnRestarted() override { ++g_restarts; }
};

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    auto* d = new TestDevice;
    NTSTATUS s = d->CreateDeviceObject(driver, FILE_DEVICE_UNKNOWN, 0);
    if (!NT_SUCCESS(s)) {
        delete d;
        return s;
    }
    s = d->Attach(pdo);
    // An AddDevice routine has to clear this flag itself; while it is set, the I/O manager refuses
    // opens on the device.
    d->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    g_device = d->DeviceObject();
    return s;
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    const NTSTATUS s = KDriverInitialize(driver, path, addDevice);
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return s;
}

// Builds and sends one IRP on construction. The IRP holds pointers to event and iosb, so the
// object must stay in place until the request has completed.
struct Request {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS sent;
    Request(UCHAR major, UCHAR minor, ULONG code, PFILE_OBJECT file) {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp =
            major == IRP_MJ_DEVICE_CONTROL
                ? IoBuildDeviceIoControlRequest(code, g_device, nullptr, 0, nullptr, 0, FALSE,
                                                &event, &iosb)
                : IoBuildSynchronousFsdRequest(major, g_device, nullptr, 0, nullptr, &event, &iosb);
        // The next stack location becomes the driver's current one inside IoCallDriver, so the
        // minor code and file object must be filled in before the send.
        PIO_STACK_LOCATION st = IoGetNextIrpStackLocation(irp);
        st->MinorFunction = minor;
        st->FileObject = file;
        // PnP IRPs must start out as not supported, so that one no driver handles comes back with
        // that status and not with a false success.
        if (major == IRP_MJ_PNP) irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        sent = IoCallDriver(g_device, irp);
    }
    // The event matters only after STATUS_PENDING; any other return means the request ended inside
    // IoCallDriver.
    bool done() { return sent != STATUS_PENDING || KeReadStateEvent(&event); }
    NTSTATUS wait() {
        if (sent == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    }
};

class KClassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        // The service name must be registered before a root device is created for it.
        ASSERT_EQ(zv::kernel::registerBuiltinDriver("kclasstest", entry), STATUS_SUCCESS);
        ASSERT_EQ(zv::kernel::createRootDeviceForService("KCLASSTEST", "kclasstest", &m_path),
                  STATUS_SUCCESS);
        ASSERT_NE(g_device, nullptr);
    }
    zv::sim::UsbHost m_host{{}};
    std::string m_path;
};

TEST_F(KClassTest, ThrownStatusEndsTheRequest) {
    Request r(IRP_MJ_DEVICE_CONTROL, 0, kThrow, nullptr);
    EXPECT_EQ(r.wait(), STATUS_DEVICE_DATA_ERROR);
    Request fine(IRP_MJ_DEVICE_CONTROL, 0, kFine, nullptr);
    EXPECT_EQ(fine.wait(), STATUS_SUCCESS);
}

TEST_F(KClassTest, RequestsWaitWhileAStopIsPendingAndEndPerFileObject) {
    FILE_OBJECT a{}, b{};
    Request query(IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, 0, nullptr);
    ASSERT_EQ(query.wait(), STATUS_SUCCESS);
    // DeviceControl would complete kFine immediately, so a request that is not done was held back
    // before reaching it.
    Request held(IRP_MJ_DEVICE_CONTROL, 0, kFine, &a);
    Request other(IRP_MJ_DEVICE_CONTROL, 0, kFine, &b);
    EXPECT_FALSE(held.done());
    EXPECT_FALSE(other.done());
    // Carries file object a, so it ends held but leaves other, sent on b, still waiting.
    Request cleanup(IRP_MJ_CLEANUP, 0, 0, &a);
    EXPECT_EQ(cleanup.wait(), STATUS_SUCCESS);
    EXPECT_EQ(held.wait(), STATUS_CANCELLED);
    EXPECT_FALSE(other.done());
    Request cancel(IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE, 0, nullptr);
    EXPECT_EQ(cancel.wait(), STATUS_SUCCESS);
    EXPECT_EQ(other.wait(), STATUS_SUCCESS);
}

TEST_F(KClassTest, RestartIsToldOnceTheDeviceStartsAgain) {
    // The count is shared by the whole process; zeroing it after SetUp makes the expected 1 come
    // from this restart alone.
    g_restarts = 0;
    ASSERT_EQ(zv::kernel::restartDevice(m_path), STATUS_SUCCESS);
    EXPECT_EQ(g_restarts.load(), 1);
    EXPECT_FALSE(KIsWindows2000Generation());
}

}  // namespace
