// The USB device: its start over a table of descriptors, unit numbers, the card-slot devices'
// identifiers and plug-and-play answers, bus relations and the power between the two.
#include <fstream>

#include "ccid_fixture.h"

namespace zorccid::testing {
namespace {

using zv::sim::CcidReaderConfig;

// A plug-and-play or power request to a device's stack, waited for.
struct StackRequest {
    // The event and the status block are written when the request completes, so the object must
    // stay alive and in place until wait() has returned. Each use below keeps it on the test's
    // stack and waits in the same scope.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS sent;
    StackRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)>& setup) {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The I/O manager owns an IRP built this way and frees it at completion, so nothing here
        // frees it, and it must not be touched once IoCallDriver has been called.
        PIRP irp = IoBuildSynchronousFsdRequest(major, device, nullptr, 0, nullptr, &event, &iosb);
        PIO_STACK_LOCATION st = IoGetNextIrpStackLocation(irp);
        st->MinorFunction = minor;
        setup(st);
        // Plug-and-play requests start out as not supported, so that a request no driver handles
        // comes back with that status. It has to be set before the send. The compatible-id case
        // below expects exactly this value.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        sent = IoCallDriver(device, irp);
    }
    NTSTATUS wait() {
        // Only a pending request needs the event. The result is taken from the status block in
        // both cases, since STATUS_PENDING says nothing about the outcome.
        if (sent == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    }
};

// Takes over the pool block that a query left in Information and frees it, so call it once per
// answer. It walks strings until it meets an empty one, which means that a single id needs a
// second terminator as well. Zero gives an empty list and frees nothing.
std::vector<std::string> takeStrings(ULONG_PTR info) {
    std::vector<std::string> out;
    auto* p = reinterpret_cast<PWCHAR>(info);
    if (!p) return out;
    while (*p) {
        // Each character is cut down to one byte, which is enough for ids in plain ASCII.
        std::string s;
        while (*p) s.push_back(static_cast<char>(*p++));
        ++p;
        out.push_back(s);
    }
    ExFreePool(reinterpret_cast<PVOID>(info));
    return out;
}

// Tells only that the node's registry key is there. A device that was refused or has gone can
// still have one, so nodeStarted() is the check for a running device.
bool keyExists(const std::string& instancePath) {
    zv::platform::HKEY k{};
    if (zv::platform::regOpenKey(zv::platform::HKEY_LOCAL_MACHINE, enumKey(instancePath).c_str(),
                                 zv::platform::KEY_READ, &k) != zv::platform::ERROR_SUCCESS)
        return false;
    zv::platform::regCloseKey(k);
    return true;
}

// Unit and slot are four hexadecimal digits in the instance part: unit 1, slot 1 ends in
// CARDSLOT1\0001&0001, and unit 26 would be written 001A.
std::string slotPath(std::uint32_t unit, int slot) {
    char b[64];
    std::snprintf(b, sizeof b, "ZORCCID_E7A2_3001\\CARDSLOT%d\\%04X&%04X", slot, unit, slot);
    return b;
}

bool nodeStarted(const std::string& path) {
    for (const auto& p : zv::kernel::startedDevices()) {
        if (p == path) return true;
    }
    return false;
}

// Each row changes one thing in a good reader and names the START status. The message lengths
// probe both ends of the accepted range: 11 is the 10-byte CCID header and one data byte, and
// 65554 is that header and 65544 bytes, the longest extended APDU (4 + 3 + 65535 + 2). One less or
// one more is refused.
TEST_F(CcidTest, StartOverATableOfDescriptors) {
    struct Case {
        const char* name;
        std::function<void(CcidReaderConfig&)> change;
        NTSTATUS status;
    } cases[] = {
        {"good", [](CcidReaderConfig&) {}, STATUS_SUCCESS},
        {"no smart-card interface: the first one is used",
         [](CcidReaderConfig& c) { c.interfaceClass = 0xFF; }, STATUS_SUCCESS},
        {"no class descriptor", [](CcidReaderConfig& c) { c.classDescriptorLength = 0; },
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"short class descriptor", [](CcidReaderConfig& c) { c.classDescriptorLength = 40; },
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"extra bulk endpoint",
         [](CcidReaderConfig& c) {
             // Address 0x84 is endpoint 4 in the IN direction, and type 2 is bulk.
             c.extraEndpoints.push_back(zv::sim::endpointDescriptorBytes(0x84, 2, 64));
         },
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"interrupt-OUT endpoint",
         [](CcidReaderConfig& c) {
             // Address 0x04 has the direction bit clear, so it is an OUT endpoint, and type 3 is
             // interrupt.
             c.extraEndpoints.push_back(zv::sim::endpointDescriptorBytes(0x04, 3, 8));
         },
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"another vendor", [](CcidReaderConfig& c) { c.idVendor = 0x1234; },
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"message length 10", [](CcidReaderConfig& c) { c.maxMessageLength = 10; },
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"message length 11", [](CcidReaderConfig& c) { c.maxMessageLength = 11; }, STATUS_SUCCESS},
        {"message length 65554", [](CcidReaderConfig& c) { c.maxMessageLength = 65554; },
         STATUS_SUCCESS},
        {"message length 65555", [](CcidReaderConfig& c) { c.maxMessageLength = 65555; },
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"message length 0xFFFFFFFF", [](CcidReaderConfig& c) { c.maxMessageLength = 0xFFFFFFFF; },
         STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    // Every case begins with a fresh default configuration. The status checks do not stop the
    // test, so a wrong row is reported and the rows after it still run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CcidReaderConfig config;
        c.change(config);
        auto reader = makeReader(config);
        std::uint32_t port = 0;
        EXPECT_EQ(plug(reader, &port), c.status);
        const std::string path = zv::usbd::instancePath(port);
        EXPECT_EQ(nodeStarted(path), c.status == STATUS_SUCCESS);
        // A refused reader is left unconfigured.
        EXPECT_EQ(reader->configurationValue(), c.status == STATUS_SUCCESS ? 1 : 0);
        if (c.status == STATUS_SUCCESS) {
            // The card-slot device was enumerated: its node carries the ids.
            const auto unit = getDword(enumKey(path) + "\\Device Parameters", "UnitNo");
            // The unit number is part of the card-slot device's path, so without it there is no
            // key to look for.
            ASSERT_TRUE(unit.has_value());
            EXPECT_TRUE(keyExists(slotPath(*unit, 0)));
        }
        m_host.unplug(port);
    }
}

// Two readers carry the same display layout, 0x0210, which is 2 lines of 16 characters. The one
// without string languages must report 0 and the other the real value, which shows that the
// missing strings cause the difference and not the layout.
TEST_F(CcidTest, DeviceWithoutStringsKeepsNoSerialAndNoDisplay) {
    CcidReaderConfig config;
    config.languages.clear();
    config.lcdLayout = 0x0210;
    KCcidUsbDevice* d = start(makeReader(config));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->SerialNumber().empty());
    EXPECT_EQ(d->ClassDescriptor().LcdLayout(), 0);
    EXPECT_TRUE(d->Languages().empty());
    CcidReaderConfig withStrings;
    withStrings.lcdLayout = 0x0210;
    withStrings.clocks = {4000, 8000};
    withStrings.dataRates = {10753};
    KCcidUsbDevice* e = start(makeReader(withStrings));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->SerialNumber(), u"1234567");
    EXPECT_EQ(e->ClassDescriptor().LcdLayout(), 0x0210);
    EXPECT_EQ(e->Clocks(), (std::vector<ULONG>{4000, 8000}));
    EXPECT_EQ(e->DataRates(), (std::vector<ULONG>{10753}));
}

TEST_F(CcidTest, TwoSlotsGetTwoCardSlotDevicesWithTheirIds) {
    CcidReaderConfig config;
    // The index of the last slot, not a count: 1 gives slots 0 and 1.
    config.maxSlotIndex = 1;
    KCcidUsbDevice* d = start(makeReader(config));
    ASSERT_NE(d, nullptr);
    // The instance ids and registry paths below are spelled out for unit 1, so another number
    // would make all of them fail for a reason that has nothing to do with ids.
    ASSERT_EQ(d->UnitNo(), 1u);
    for (UCHAR slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot);
        KCcidSlotPdo* pdo = d->Child(slot);
        ASSERT_NE(pdo, nullptr);
        EXPECT_EQ(pdo->DeviceObject()->DeviceType, kSlotDeviceType);
        const std::string id = "ZORCCID_E7A2_3001\\CARDSLOT" + std::to_string(slot);
        const std::string inst = "0001&000" + std::to_string(slot);
        struct IdCase {
            BUS_QUERY_ID_TYPE type;
            NTSTATUS status;
            std::vector<std::string> answer;
        } ids[] = {
            {BusQueryDeviceID, STATUS_SUCCESS, {id}},
            {BusQueryHardwareIDs, STATUS_SUCCESS, {id}},
            {BusQueryInstanceID, STATUS_SUCCESS, {inst}},
            {BusQueryCompatibleIDs, STATUS_NOT_SUPPORTED, {}},
        };
        for (const auto& q : ids) {
            StackRequest r(pdo->DeviceObject(), IRP_MJ_PNP, IRP_MN_QUERY_ID,
                           [&](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = q.type; });
            EXPECT_EQ(r.wait(), q.status);
            // Information holds a block to free only after a success, so a refused query must not
            // reach takeStrings().
            if (NT_SUCCESS(q.status)) EXPECT_EQ(takeStrings(r.iosb.Information), q.answer);
        }
        // Capabilities come from the USB device's stack, with the slot as UINumber.
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        // Preset to the value that means no number is known. Slot 0 expects 0, which a zeroed
        // structure would show even if the driver had written nothing.
        caps.UINumber = 0xFFFFFFFF;
        StackRequest c(
            pdo->DeviceObject(), IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
            [&](PIO_STACK_LOCATION st) { st->Parameters.DeviceCapabilities.Capabilities = &caps; });
        EXPECT_EQ(c.wait(), STATUS_SUCCESS);
        EXPECT_EQ(caps.UINumber, slot);
        EXPECT_EQ(caps.Removable, 1u);  // the bus's answer for the USB device
        // Bus information has no answer below: a failure, not the request's status.
        StackRequest b(pdo->DeviceObject(), IRP_MJ_PNP, IRP_MN_QUERY_BUS_INFORMATION,
                       [](PIO_STACK_LOCATION) {});
        EXPECT_EQ(b.wait(), STATUS_UNSUCCESSFUL);
    }
    // BusRelations of the USB device name both card-slot devices.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(d->Pdo());
    // Sent to the top of the USB device's stack, as the plug-and-play manager does, so that the
    // request passes through every driver attached there.
    StackRequest rel(top, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION st) {
        st->Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    ASSERT_EQ(rel.wait(), STATUS_SUCCESS);
    auto* list = reinterpret_cast<PDEVICE_RELATIONS>(rel.iosb.Information);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count, 2u);
    EXPECT_EQ(list->Objects[0], d->Child(0)->DeviceObject());
    EXPECT_EQ(list->Objects[1], d->Child(1)->DeviceObject());
    // Each device in a relations answer carries a reference for the caller to drop, and the list
    // itself is the caller's to free. The objects go first because their pointers are read from
    // the list.
    for (ULONG i = 0; i < list->Count; ++i) ObDereferenceObject(list->Objects[i]);
    ExFreePool(list);
    // Balances the reference that IoGetAttachedDeviceReference took.
    ObDereferenceObject(top);
    // The kernel enumerated them: nodes with the ids above.
    EXPECT_TRUE(keyExists(slotPath(1, 0)));
    EXPECT_TRUE(keyExists(slotPath(1, 1)));
}

struct PowerDone {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    // A notification event stays set once signalled, so wait() also returns when the request
    // completed before it was called.
    PowerDone() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
    static VOID callback(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
        auto* self = static_cast<PowerDone*>(context);
        // The status is stored before the event is set. The waiter may return and destroy this
        // object as soon as the event is signalled, so nothing may touch it afterwards.
        self->status = io->Status;
        KeSetEvent(&self->event, IO_NO_INCREMENT, FALSE);
    }
    NTSTATUS wait() {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return status;
    }
};

// Asks for a device power state on a slot and blocks until it is done. The result is the completed
// request's status handed to the callback, since PoRequestPowerIrp itself only reports that the
// request is pending.
NTSTATUS setSlotPower(KCcidSlotPdo* pdo, DEVICE_POWER_STATE state) {
    PowerDone done;
    POWER_STATE s;
    s.DeviceState = state;
    PoRequestPowerIrp(pdo->DeviceObject(), IRP_MN_SET_POWER, s, PowerDone::callback, &done,
                      nullptr);
    return done.wait();
}

// A lower D number means more power, so the USB device follows the smaller of the two: slots at D3
// and D0 give D0, D3 and D3 give D3, D0 and D3 give D0 again. The bus is asked right after each
// slot request completes, so the USB device must have changed by then.
TEST_F(CcidTest, UsbDeviceTakesTheMostPoweredStateItsSlotsAskFor) {
    CcidReaderConfig config;
    config.maxSlotIndex = 1;
    KCcidUsbDevice* d = start(makeReader(config));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(setSlotPower(d->Child(0), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(zv::usbd::devicePowerState(m_port), PowerDeviceD0);  // slot 1 still wants D0
    EXPECT_EQ(setSlotPower(d->Child(1), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(zv::usbd::devicePowerState(m_port), PowerDeviceD3);
    EXPECT_EQ(setSlotPower(d->Child(0), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(zv::usbd::devicePowerState(m_port), PowerDeviceD0);
}

TEST_F(CcidTest, SlotWaitWakeCompletesWithTheDevicesWakeAndTellsThatTheUserIsPresent) {
    CcidReaderConfig config;
    config.remoteWakeup = true;
    KCcidUsbDevice* d = start(makeReader(config));
    ASSERT_NE(d, nullptr);
    POWER_STATE s3;
    s3.SystemState = PowerSystemSleeping3;
    PowerDone deeper;
    POWER_STATE s4;
    s4.SystemState = PowerSystemHibernate;
    PoRequestPowerIrp(d->Child(0)->DeviceObject(), IRP_MN_WAIT_WAKE, s4, PowerDone::callback,
                      &deeper, nullptr);
    // Hibernate is deeper than this reader can wake from, so the request fails at once instead of
    // being held.
    EXPECT_EQ(deeper.wait(), STATUS_INVALID_DEVICE_STATE);
    PowerDone wake;
    PoRequestPowerIrp(d->Child(0)->DeviceObject(), IRP_MN_WAIT_WAKE, s3, PowerDone::callback, &wake,
                      nullptr);
    // Read without waiting: the request must still be held, because nothing has woken the device
    // yet.
    EXPECT_EQ(wake.status, STATUS_PENDING);
    EXPECT_EQ(zv::kernel::userPresentCount(), 0u);
    // Stops the test if the bus did not take the wake, since the wait below would then have
    // nothing to end it.
    ASSERT_TRUE(zv::usbd::remoteWakeup(m_port));
    EXPECT_EQ(wake.wait(), STATUS_SUCCESS);
    EXPECT_EQ(zv::kernel::userPresentCount(), 1u);
    // A reader that cannot wake the system refuses.
    KCcidUsbDevice* plain = start(makeReader());
    ASSERT_NE(plain, nullptr);
    PowerDone refused;
    PoRequestPowerIrp(plain->Child(0)->DeviceObject(), IRP_MN_WAIT_WAKE, s3, PowerDone::callback,
                      &refused, nullptr);
    EXPECT_EQ(refused.wait(), STATUS_NOT_SUPPORTED);
}

TEST_F(CcidTest, UnitCountGivesTheNextUnit) {
    // Has to be in the registry before the reader is plugged in. The value is the last number
    // given out, so 4 leads to unit 5, and 5 is written back.
    setDword(kService, "UnitCount", 4);
    KCcidUsbDevice* d = start(makeReader());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->UnitNo(), 5u);
    EXPECT_EQ(getDword(kService, "UnitCount"), 5u);
    EXPECT_EQ(getDword(enumKey(zv::usbd::instancePath(m_port)) + "\\Device Parameters", "UnitNo"),
              5u);
}

TEST_F(CcidTest, BuiltInReadersTakeTheLowestFreeUnitAndAllTakenIsRefused) {
    // Marks the reader on a port as built in. The mark belongs to the device instance, whose last
    // part is the port in four decimal digits, so it must be written before anything is plugged in
    // there.
    auto builtIn = [&](std::uint32_t port) {
        setString(enumKey("USB\\VID_E7A2&PID_3001\\" +
                          [&] {
                              char b[8];
                              std::snprintf(b, sizeof b, "%04u", port);
                              return std::string(b);
                          }()) +
                      "\\Device Parameters",
                  "MiniDriver", "true");
    };
    builtIn(1);
    builtIn(2);
    builtIn(3);
    std::uint32_t first = 0, second = 0, third = 0;
    ASSERT_EQ(plug(makeReader(), &first), STATUS_SUCCESS);
    ASSERT_EQ(plug(makeReader(), &second), STATUS_SUCCESS);
    auto unitOf = [&](std::uint32_t port) {
        return getDword(enumKey(zv::usbd::instancePath(port)) + "\\Device Parameters", "UnitNo");
    };
    EXPECT_EQ(unitOf(first), 1u);
    EXPECT_EQ(unitOf(second), 2u);
    // Frees unit 1 while unit 2 stays in use, so the next reader must fill the gap and not go on
    // to 3.
    m_host.unplug(first);
    ASSERT_EQ(plug(makeReader(), &third), STATUS_SUCCESS);
    EXPECT_EQ(unitOf(third), 1u);
    // Units 1 to 32 taken: the next built-in reader is refused.
    std::vector<std::uint32_t> ports;
    for (std::uint32_t p = 4; p <= 34; ++p) builtIn(p);
    // Units 1 and 2 are held by the third and the second reader, so thirty more take 3 to 32 and
    // fill the range.
    for (int i = 0; i < 30; ++i) {
        std::uint32_t p = 0;
        ASSERT_EQ(plug(makeReader(), &p), STATUS_SUCCESS) << i;
        ports.push_back(p);
    }
    std::uint32_t refused = 0;
    EXPECT_EQ(plug(makeReader(), &refused), STATUS_PENDING);  // AddDevice failed: no start
    EXPECT_FALSE(nodeStarted(zv::usbd::instancePath(refused)));
}

}  // namespace
}  // namespace zorccid::testing
