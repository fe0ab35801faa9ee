// The serial port stand-in in a private host on the virtual clock, with an in-memory line under
// its COM number: a small test driver binds to the reported device and sends it the requests a
// serial reader driver sends.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "zv/platform/memory_serial.h"
#include "zv/serialport/bus.h"
#include "zv/serialport/ntddser.h"
#include "zv/sim/usb_host.h"

namespace {

namespace plat = zv::platform;

std::mutex g_lock;
// The device below the test driver, to which the tests send requests directly; null while no stack
// is bound. Plug and play sets and clears it, hence the lock.
PDEVICE_OBJECT g_lower = nullptr;

// Hands requests to the device below unchanged. Removal is the exception, as the test driver's own
// device must go too.
NTSTATUS passDown(PDEVICE_OBJECT device, PIRP irp) {
    auto* lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    if (st->MajorFunction == IRP_MJ_PNP && st->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        {
            std::lock_guard g(g_lock);
            // Cleared before the request goes down, so a test cannot pick up a device that is
            // about to be deleted.
            g_lower = nullptr;
        }
        IoSkipCurrentIrpStackLocation(irp);
        // The lower driver sees the removal first; detaching and deleting come after, since the
        // call still needs the attachment. The status is kept in a local because the request may
        // be gone.
        const NTSTATUS s = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return s;
    }
    // Power requests need this call before they are passed on, and PoCallDriver in place of
    // IoCallDriver.
    if (st->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return st->MajorFunction == IRP_MJ_POWER ? PoCallDriver(lower, irp) : IoCallDriver(lower, irp);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS s = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_SMARTCARD, 0,
                                FALSE, &device);
    if (!NT_SUCCESS(s)) return s;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
    *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) = lower;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard g(g_lock);
    // Set last, so a non-null value tells a test that the stack is complete.
    g_lower = lower;
    return STATUS_SUCCESS;
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = passDown;
    driver->DriverExtension->AddDevice = addDevice;
    return STATUS_SUCCESS;
}

class SerialBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        // The order counts: the bus, the driver and its INF must be in place before attach reports
        // a device, or no driver would be found for it.
        ASSERT_EQ(zv::serialport::startBus(), STATUS_SUCCESS);
        ASSERT_EQ(zv::kernel::registerBuiltinDriver("zvsertest", entry), STATUS_SUCCESS);
        // The hardware ID in the INF joins the bus's prefix with the ID given to attach below, and
        // the service name is the one just registered.
        std::ofstream(m_host.store() + "/zvsertest.inf")
            << "[Version]\nSignature=\"$Windows NT$\"\nClass=SmartCardReader\n"
               "[Manufacturer]\nM=Models,NTamd64\n[Models.NTamd64]\n"
               "Reader=Install,SERENUM\\TST0001\n"
               "[Install.NT]\n[Install.NT.Services]\nAddService=zvsertest,2,Service\n"
               "[Service]\nServiceType=1\nStartType=3\nErrorControl=1\n"
               "ServiceBinary=%12%\\zvsertest.sys\n";
        // The line must exist under COM5 first, because attach opens the port.
        ASSERT_TRUE(plat::plugMemorySerialLine(5, m_line));
        ASSERT_EQ(zv::serialport::attach(5, "TST0001"), STATUS_SUCCESS);
        // Binding runs after attach has returned; without the wait lower() could still be null.
        zv::kernel::waitForPnpIdle();
    }
    void TearDown() override {
        // The result is ignored because a test may already have detached the port, which gives
        // STATUS_NO_SUCH_DEVICE.
        zv::serialport::detach(5);
        zv::kernel::waitForPnpIdle();
        plat::unplugAllMemorySerialLines();
    }

    PDEVICE_OBJECT lower() {
        std::lock_guard g(g_lock);
        return g_lower;
    }

    // Sends one control request and waits for its end. The event and the status block are on the
    // stack, so the function must not return while the request is pending.
    NTSTATUS control(ULONG code, const void* in, ULONG inLength, void* out = nullptr,
                     ULONG outLength = 0, ULONG_PTR* information = nullptr) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, lower(), const_cast<void*>(in), inLength,
                                                 out, outLength, FALSE, &done, &iosb);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS s = IoCallDriver(lower(), irp);
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            s = iosb.Status;
        }
        if (information) *information = iosb.Information;
        return s;
    }

    // The same for read, write, create and close; create and close are sent with no buffer and a
    // length of 0.
    NTSTATUS io(UCHAR major, void* buffer, ULONG length, ULONG_PTR* information) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp =
            IoBuildSynchronousFsdRequest(major, lower(), buffer, length, nullptr, &done, &iosb);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS s = IoCallDriver(lower(), irp);
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            s = iosb.Status;
        }
        *information = iosb.Information;
        return s;
    }

    // Declared before the line, which takes a pointer to the host's clock: members are built in
    // this order and destroyed in reverse, so the clock outlives the line.
    zv::sim::UsbHost m_host{{}};
    std::shared_ptr<plat::MemorySerialLine> m_line =
        std::make_shared<plat::MemorySerialLine>(&m_host.clock());
};

TEST_F(SerialBus, ReportsTheDeviceByItsPlugAndPlayIdAndComNumber) {
    EXPECT_EQ(zv::serialport::instancePath(5), "SERENUM\\TST0001\\COM5");
    ASSERT_NE(lower(), nullptr);
    // The number is what collides; the ID plays no part in that check.
    EXPECT_EQ(zv::serialport::attach(5, "TST0001"), STATUS_OBJECT_NAME_COLLISION);
    // No line is plugged in under COM6, so opening the port fails and no device is created.
    EXPECT_EQ(zv::serialport::attach(6, "TST0001"), STATUS_NO_SUCH_DEVICE);
}

TEST_F(SerialBus, LineSettingsAndModemLinesReachThePort) {
    const ULONG baud = 19200;
    EXPECT_EQ(control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, 4), STATUS_SUCCESS);
    const SERIAL_LINE_CONTROL line{STOP_BITS_2, EVEN_PARITY, 8};
    EXPECT_EQ(control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, 3), STATUS_SUCCESS);
    // DTR is cleared before the second baud rate change, so the later check would catch stored
    // settings that had missed it.
    EXPECT_EQ(control(IOCTL_SERIAL_CLR_DTR, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(control(IOCTL_SERIAL_SET_RTS, nullptr, 0), STATUS_SUCCESS);
    const plat::SerialSettings s = m_line->settings();
    EXPECT_EQ(s.baud, 19200u);
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_EQ(s.parity, plat::Parity::Even);
    EXPECT_FALSE(m_line->dtr());
    EXPECT_TRUE(m_line->rts());
    // A later baud rate keeps the lines as the driver left them.
    const ULONG again = 9600;
    EXPECT_EQ(control(IOCTL_SERIAL_SET_BAUD_RATE, &again, 4), STATUS_SUCCESS);
    EXPECT_FALSE(m_line->dtr());
    m_line->setDsr(true);
    ULONG bits = 0;
    ULONG_PTR n = 0;
    EXPECT_EQ(control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &bits, 4, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(bits & SERIAL_DSR_STATE);
}

TEST_F(SerialBus, ShortRecordsAndUnknownCodesAreRefused) {
    // Shorter than the 4 bytes of a baud rate and the 20 of the time-outs.
    const UCHAR two[2] = {0, 0};
    EXPECT_EQ(control(IOCTL_SERIAL_SET_BAUD_RATE, two, 2), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(control(IOCTL_SERIAL_SET_TIMEOUTS, two, 2), STATUS_BUFFER_TOO_SMALL);
    const SERIAL_LINE_CONTROL mark{STOP_BIT_1, MARK_PARITY, 8};
    EXPECT_EQ(control(IOCTL_SERIAL_SET_LINE_CONTROL, &mark, 3), STATUS_INVALID_PARAMETER);
    // The lowest bit outside the four purge flags.
    const ULONG badMask = 0x10;
    EXPECT_EQ(control(IOCTL_SERIAL_PURGE, &badMask, 4), STATUS_INVALID_PARAMETER);
    // A valid code of the family that the bus does not serve, so it reaches the default case.
    EXPECT_EQ(control(IOCTL_SERIAL_GET_STATS, nullptr, 0), STATUS_NOT_SUPPORTED);
}

TEST_F(SerialBus, AReadEndsOnItsTimeOutsWithWhatCame) {
    // No interval limit, 100 ms per byte and 1000 ms on top: a read of 4 bytes ends after 4 * 100
    // + 1000 = 1400 ms.
    const SERIAL_TIMEOUTS t{0, 100, 1000, 0, 0};
    ASSERT_EQ(control(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t), STATUS_SUCCESS);
    const UCHAR reply[] = {0x00, 0x01, 0x40};
    // Three bytes come after 200 ms and a fourth does not, so the read runs to its total limit.
    m_line->send(reply, std::chrono::milliseconds(200));
    UCHAR buffer[4] = {};
    ULONG_PTR n = 0;
    const auto start = m_host.clock().elapsed();
    EXPECT_EQ(io(IRP_MJ_READ, buffer, 4, &n), STATUS_TIMEOUT);
    EXPECT_EQ(n, 3u);
    // An exact comparison works because the clock is virtual and moves just as far as the read
    // waits.
    EXPECT_EQ(m_host.clock().elapsed() - start, std::chrono::milliseconds(1400));
    m_line->send(reply);
    // Two of the three new bytes fill the buffer, so the read succeeds at once. The third stays
    // queued and gives the purge something to clear.
    EXPECT_EQ(io(IRP_MJ_READ, buffer, 2, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 2u);
    const ULONG purge = SERIAL_PURGE_RXCLEAR;
    EXPECT_EQ(control(IOCTL_SERIAL_PURGE, &purge, 4), STATUS_SUCCESS);
    EXPECT_EQ(m_line->pendingBytes(), 0u);
}

TEST_F(SerialBus, WritesReachTheLineAndOneOpenAtATime) {
    UCHAR frame[] = {0x0B, 0x00, 0x0B};
    ULONG_PTR n = 0;
    EXPECT_EQ(io(IRP_MJ_WRITE, frame, 3, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 3u);
    bool seen = false;
    for (const auto& e : m_line->log())
        seen |= e.kind == plat::LineEvent::Kind::HostWrite &&
                e.bytes == std::vector<std::uint8_t>(frame, frame + 3);
    EXPECT_TRUE(seen);
    EXPECT_EQ(io(IRP_MJ_CREATE, nullptr, 0, &n), STATUS_SUCCESS);
    // Refused because of the first open; the close that follows makes the last create succeed.
    EXPECT_EQ(io(IRP_MJ_CREATE, nullptr, 0, &n), STATUS_ACCESS_DENIED);
    EXPECT_EQ(io(IRP_MJ_CLOSE, nullptr, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(io(IRP_MJ_CREATE, nullptr, 0, &n), STATUS_SUCCESS);
}

TEST_F(SerialBus, APortCanAnswerOpensAsHeldByAnotherClientOrOnABusySharedInterrupt) {
    struct Case {
        zv::serialport::AttachOptions options;
        NTSTATUS open;
    };
    const Case cases[] = {
        {{.heldByAnotherClient = true}, STATUS_ACCESS_DENIED},
        {{.sharedInterruptBusy = true}, STATUS_SHARED_IRQ_BUSY},
    };
    // Each pass attaches afresh, which makes a new Port with its counts at zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open);
        ASSERT_EQ(zv::serialport::detach(5), STATUS_SUCCESS);
        // The old device must be fully removed first: until then its Port still holds COM5 open.
        zv::kernel::waitForPnpIdle();
        ASSERT_EQ(zv::serialport::attach(5, "TST0001", c.options), STATUS_SUCCESS);
        zv::kernel::waitForPnpIdle();
        ASSERT_NE(lower(), nullptr);
        ULONG_PTR n = 0;
        EXPECT_EQ(io(IRP_MJ_CREATE, nullptr, 0, &n), c.open);
        // The same answer twice shows that it comes from the option and not from an earlier open.
        EXPECT_EQ(io(IRP_MJ_CREATE, nullptr, 0, &n), c.open);
        // The port still serves the device's requests.
        UCHAR frame[] = {0x0B, 0x00, 0x0B};
        // Writes do not depend on an open having succeeded.
        EXPECT_EQ(io(IRP_MJ_WRITE, frame, 3, &n), STATUS_SUCCESS);
        EXPECT_EQ(io(IRP_MJ_CLOSE, nullptr, 0, &n), STATUS_SUCCESS);
        const zv::serialport::PortRequests requests = zv::serialport::portRequests(5);
        // Both refused opens are counted.
        EXPECT_EQ(requests.opens, 2);
        EXPECT_EQ(requests.closes, 1);
    }
}

TEST_F(SerialBus, ADetachedDeviceRefusesItsRequestsAndClosesThePort) {
    PDEVICE_OBJECT l = lower();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(zv::serialport::detach(5), STATUS_SUCCESS);
    // The port is released when the remove request is handled, not in detach itself, so the checks
    // below need this wait.
    zv::kernel::waitForPnpIdle();
    EXPECT_EQ(lower(), nullptr) << "the stack was removed";
    EXPECT_FALSE(m_line->isOpen());
    // The number is no longer found, so the path is empty.
    EXPECT_EQ(zv::serialport::instancePath(5), "");
}

}  // namespace
