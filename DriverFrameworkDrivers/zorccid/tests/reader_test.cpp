// The reader object on the simulated CCID reader, its requests going through the smart-card
// library as a reader device hands them on: card power (a memory card reported as
// 3B 60 00 00, T=0, SPECIFIC), protocol choice by the ATR's first offer, card tracking with
// the slot's presence changes, power-down while the reader goes, and the mechanical functions.
#include <fstream>

#include "KCcidSmcReader.h"
#include "ccid_fixture.h"

namespace zorccid::testing {
namespace {

using Bytes = std::vector<UCHAR>;

// The dispatch routine gets just a device and an IRP, so it finds the reader object through this
// pointer. startWith sets it after Initialize and TearDown clears it; a request sent outside that
// span would go through a null pointer.
KCcidSmcReader* g_smcReader = nullptr;
PDEVICE_OBJECT g_readerDevice = nullptr;

// Hands the request to the library unfiltered and returns its status as is, so a held tracking
// request reaches the caller of IoCallDriver as STATUS_PENDING.
NTSTATUS readerDispatch(PDEVICE_OBJECT, PIRP irp) {
    return SmartcardDeviceControl(g_smcReader->Smartcard(), irp);
}

NTSTATUS readerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    NTSTATUS s =
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &g_readerDevice);
    if (!NT_SUCCESS(s)) return s;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = readerDispatch;
    // Unloading clears the pointer along with the device, so no stale device is left behind for a
    // later startWith to pick up.
    driver->DriverUnload = [](PDRIVER_OBJECT) {
        IoDeleteDevice(g_readerDevice);
        g_readerDevice = nullptr;
    };
    g_readerDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

struct Answer {
    NTSTATUS status = STATUS_PENDING;
    Bytes data;
};

// Little-endian bytes, lowest first: 254 becomes FE 00 00 00. It serves both for request input and
// for expected output.
Bytes u32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

class ReaderObjectTest : public CcidTest {
  protected:
    // The driver is registered before any test body runs because startWith copies g_readerDevice,
    // which readerEntry creates, into the reader's setup.
    void SetUp() override {
        CcidTest::SetUp();
        ASSERT_EQ(zv::kernel::registerBuiltinDriver("readertest", readerEntry), STATUS_SUCCESS);
    }
    // A tracking request still held is ended first, while the reader exists. The slot is then
    // detached, because AttachSlot gave the USB device a pointer to the reply buffer in the
    // reader's extension. Both pointers are checked since startWith may have stopped early.
    void TearDown() override {
        if (m_reader) m_reader->CancelTracking(STATUS_CANCELLED);
        if (m_device) m_device->DetachSlot(0);
        g_smcReader = nullptr;
    }
    // Builds the whole chain from simulated reader to started reader object. The card is inserted
    // before the device starts, so the slot is occupied from the beginning. The return type must
    // stay void for the ASSERT_ macros.
    template <class Handler = KApduProtocolHandler>
    void startWith(Bytes atr, ULONG features = 0x000204BA, ULONG mechanical = 0,
                   const char* hardwareId = "ZORCCID_E7A2_3001") {
        zv::sim::CcidReaderConfig c;
        c.features = features;
        c.mechanical = mechanical;
        m_model = makeReader(c);
        m_model->insertCard(0, std::make_shared<zv::sim::EchoCard>(std::move(atr)), false);
        m_device = start(m_model);
        ASSERT_NE(m_device, nullptr);
        KCcidReaderSetup setup;
        setup.readerDevice = g_readerDevice;
        setup.usb = m_device;
        setup.slot = 0;
        setup.hardwareId = hardwareId;
        setup.manufacturer = "ZORVA Systems";
        setup.description = "ZORVA Systems USB CCID reader";
        // The reader takes a raw pointer to the handler, so the handler is created first.
        m_handler = std::make_unique<Handler>();
        m_reader = std::make_unique<KCcidSmcReader>(setup, &m_channel, m_handler.get(), &m_tracker);
        ASSERT_EQ(m_reader->Initialize(), STATUS_SUCCESS);
        g_smcReader = m_reader.get();
        // The slot is attached between Initialize and Start: the extension's reply buffer is
        // passed on here, and the slot must be connected by the time the reader starts.
        PSMARTCARD_EXTENSION e = m_reader->Smartcard();
        m_device->AttachSlot(0, m_slots[0].get(), e->SmartcardReply.Buffer,
                             e->SmartcardReply.BufferSize);
        ASSERT_EQ(m_reader->Start(), STATUS_SUCCESS);
    }
    // Sends one request and waits for its end. A request that stays pending would block here, so
    // the tracking test builds its IRPs itself.
    Answer control(ULONG code, Bytes input, ULONG outputLength) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // One buffer carries input and output, so it takes the larger size: 4 bytes in and 64 out
        // give 64, while 4 in and 2 out keep 4 and still announce room for 2.
        Bytes buffer = input;
        buffer.resize(std::max<size_t>(input.size(), outputLength));
        PIRP irp = IoBuildDeviceIoControlRequest(code, g_readerDevice, buffer.data(),
                                                 static_cast<ULONG>(input.size()), buffer.data(),
                                                 outputLength, FALSE, &event, &iosb);
        // The event and status block live on this stack frame, so the function may not return
        // before completion. The IRP belongs to the I/O manager and is not touched after the call.
        if (IoCallDriver(g_readerDevice, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        Answer a;
        a.status = iosb.Status;
        // Cut to the byte count the request reported; a count of zero gives empty data.
        a.data.assign(buffer.begin(), buffer.begin() + static_cast<long>(iosb.Information));
        return a;
    }
    ULONG state() { return m_reader->CardState(); }

    Ticker m_ticker{m_host.clock()};
    std::shared_ptr<zv::sim::CcidReaderModel> m_model;
    KCcidUsbDevice* m_device = nullptr;
    // Members are destroyed in reverse order, so the channel, tracker and handler must stay
    // declared ahead of m_reader, which holds pointers to them.
    KByteChannel m_channel;
    KCardTracker m_tracker;
    std::unique_ptr<KCcidProtocolHandler> m_handler;
    std::unique_ptr<KCcidSmcReader> m_reader;
};

TEST_F(ReaderObjectTest, AttributesComeFromTheSlotAndTheClassDescriptor) {
    startWith({0x3B, 0x02, 0x14, 0x50});
    const Answer vendor = control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_NAME), 32);
    // The room is 32 bytes and the name has 13 characters; comparing the whole answer shows that
    // no terminator or padding is counted.
    EXPECT_EQ(std::string(vendor.data.begin(), vendor.data.end()), "ZORVA Systems");
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_IFD_VERSION), 4).data,
              u32(0xDB0C1304));
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_DEVICE_UNIT), 4).data,
              u32(m_device->UnitNo()));
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_MAX_IFSD), 4).data, u32(254));
    // Started with the card inserted but not powered: the present state.
    EXPECT_EQ(state(), ULONG(SCARD_SWALLOWED));
    EXPECT_GE(m_reader->ReaderIndex(), 1u);
}

TEST_F(ReaderObjectTest, MemoryCardIsReportedAsSpecificT0) {
    // The first byte is neither 3B nor 3F, so this is not an ISO 7816-3 answer to reset.
    startWith({0xA2, 0x13, 0x10, 0x91});
    const Answer a = control(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.data, (Bytes{0x3B, 0x60, 0x00, 0x00}));
    // SPECIFIC is reached by the power request alone, without a SET_PROTOCOL.
    EXPECT_EQ(state(), ULONG(SCARD_SPECIFIC));
    const auto& c = m_reader->Smartcard()->CardCapabilities;
    EXPECT_EQ(c.Protocol.Selected, ULONG(SCARD_PROTOCOL_T0));
    // The caller saw the substitute ATR, while the library's capabilities keep the card's own four
    // bytes.
    EXPECT_EQ(Bytes(c.ATR.Buffer, c.ATR.Buffer + c.ATR.Length), (Bytes{0xA2, 0x13, 0x10, 0x91}));
    // A caller's buffer shorter than the ATR gets nothing.
    const Answer shortBuffer = control(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 2);
    EXPECT_EQ(shortBuffer.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(shortBuffer.data.empty());
}

TEST_F(ReaderObjectTest, SetProtocolTakesTheAtrsFirstOffer) {
    // TD1 offers T=1 first, TD2 T=0.
    const Bytes atr{0x3B, 0x80, 0x81, 0x00, 0x80 ^ 0x81 ^ 0x00};
    // T0 = 80 announces TD1 and no historical bytes, TD1 = 81 announces TD2 and offers T=1, TD2 =
    // 00 offers T=0. The check byte is 80 ^ 81 ^ 00 = 01.
    startWith<KTpduProtocolHandler>(atr, 0x000104BA);
    ASSERT_EQ(control(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    EXPECT_EQ(m_reader->FirstOfferedProtocol(), 1);
    // Tx allows both T=0 and T=1, so the answer shows the ATR's order deciding.
    const Answer p = control(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_Tx), 4);
    ASSERT_EQ(p.status, STATUS_SUCCESS);
    EXPECT_EQ(p.data, u32(SCARD_PROTOCOL_T1));
    EXPECT_EQ(state(), ULONG(SCARD_SPECIFIC));
    // Asked again: nothing to do.
    const size_t before = m_model->commands().size();
    EXPECT_EQ(control(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4).data,
              u32(SCARD_PROTOCOL_T1));
    EXPECT_EQ(m_model->commands().size(), before);
    EXPECT_EQ(control(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_RAW), 4).status,
              STATUS_NOT_SUPPORTED);
}

TEST_F(ReaderObjectTest, TrackingCompletesOnTheAnswerItWaitsFor) {
    // Automatic activation and voltage: an inserted card counts as powered.
    startWith({0x3B, 0x02, 0x14, 0x50}, 0x000204BE);
    m_model->removeCard(0, false);
    // The test reports the slot change to the reader object itself, so the state is settled before
    // the next line checks it.
    m_reader->PresenceChanged(false);
    ASSERT_EQ(state(), ULONG(SCARD_ABSENT));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SMARTCARD_IS_PRESENT, g_readerDevice, nullptr, 0,
                                             nullptr, 0, FALSE, &event, &iosb);
    // Pending is expected only because the state is ABSENT; with a card present there would be
    // nothing to wait for.
    ASSERT_EQ(IoCallDriver(g_readerDevice, irp), STATUS_PENDING);
    EXPECT_TRUE(m_reader->TrackingHeld());
    // No card is put back into the simulated reader: the report alone completes the request and
    // sets the state.
    m_reader->PresenceChanged(true);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(SCARD_POWERED));
    EXPECT_FALSE(m_reader->TrackingHeld());

    // IS_ABSENT stays pending while the slot reports the card present again.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_SMARTCARD_IS_ABSENT, g_readerDevice, nullptr, 0,
                                        nullptr, 0, FALSE, &event, &iosb);
    ASSERT_EQ(IoCallDriver(g_readerDevice, irp), STATUS_PENDING);
    m_reader->UpdateCardState(2);
    EXPECT_TRUE(m_reader->TrackingHeld());
    // A notification event stays signalled once set, so this check depends on the event having
    // been initialized again after the first request.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    // Cancelled by its caller: it ends as cancelled and the library forgets it.
    IoCancelIrp(irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    // A pointer left here would refer to an IRP that has already completed.
    EXPECT_EQ(m_reader->Smartcard()->OsData->NotificationIrp, nullptr);
    EXPECT_FALSE(m_reader->TrackingHeld());
}

TEST_F(ReaderObjectTest, PowerDownWhileTheReaderGoesSendsNothing) {
    startWith({0x3B, 0x02, 0x14, 0x50});
    ASSERT_EQ(control(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    m_reader->SetRemoving(true);
    // Counted after the power-up, so just the commands of the power-down would show.
    const size_t before = m_model->commands().size();
    EXPECT_EQ(control(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    // The recorded state still drops from powered to present, although the reader was sent
    // nothing.
    EXPECT_EQ(state(), ULONG(SCARD_SWALLOWED));
    EXPECT_EQ(m_model->commands().size(), before);
}

TEST_F(ReaderObjectTest, MechanicalFunctionsNeedTheReadersBitAndTheCardState) {
    // Three mechanical bits are set and the lock bit is not, which the last check relies on. The
    // steps below depend on each other's card state, so their order matters.
    startWith({0x3B, 0x02, 0x14, 0x50}, 0x000204BA, 0x1 | 0x2 | 0x4);
    // A reader that swallows cards sees an inserted card as present.
    EXPECT_EQ(state(), ULONG(SCARD_PRESENT));
    EXPECT_EQ(control(IOCTL_SMARTCARD_SWALLOW, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(control(IOCTL_SMARTCARD_EJECT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(SCARD_PRESENT));
    // The ejected card still counts as PRESENT, yet a second eject finds no swallowed card to
    // move.
    EXPECT_EQ(control(IOCTL_SMARTCARD_EJECT, {}, 0).status, STATUS_NO_MEDIA);
    EXPECT_EQ(control(IOCTL_SMARTCARD_SWALLOW, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(SCARD_SWALLOWED));
    EXPECT_EQ(control(IOCTL_SMARTCARD_CONFISCATE, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(SCARD_ABSENT));
    // The first confiscation left the slot ABSENT, so the same request now has no card to take.
    EXPECT_EQ(control(IOCTL_SMARTCARD_CONFISCATE, {}, 0).status, STATUS_NO_MEDIA);
    EXPECT_EQ(m_reader->LockCard(), STATUS_NOT_SUPPORTED);  // no lock bit
}

}  // namespace
}  // namespace zorccid::testing
