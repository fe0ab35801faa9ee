// zorvdusb.so as the driver host loads it from the store through its INF, on the simulated
// converter with a native reader behind it: the smart-card requests through the library, the
// reader-direct code, the converter's own requests and the device's lifecycle, all through
// user-mode handles as a client opens them.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "zv/kernel/host.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/usb_converter.h"
#include "zv/sim/usb_host.h"
#include "zv/smclib/smclib.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace k = zv::kernel;

constexpr ULONG kZorvaSpecific = 0x003100DC;
constexpr ULONG kFeatureRequest = 0x00313520;
constexpr ULONG kConverterControl = 0x0022214C;
constexpr ULONG kConverterVersion = 0x0022201C;
constexpr GUID kReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

struct Result {
    NTSTATUS status;
    Bytes data;
};

class Zorvdusb : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        zv::sim::NativeReaderOptions o;
        o.version = {0x05, 0x12, 0x1F, 0x58};
        m_reader = std::make_shared<zv::sim::NativeReader>(o);
        auto& clock = m_host.clock();
        // A reply crosses the bus's completion, the converter's read thread and the waiting
        // request: each step of a timed wait gives them real time enough on a loaded machine.
        clock.setRealSlice(std::chrono::milliseconds(5));
        m_converter = std::make_shared<zv::sim::UsbConverterModel>(
            m_reader, zv::sim::UsbConverterOptions{},
            [&clock](std::chrono::milliseconds d, std::function<void()> f) {
                clock.at(d, std::move(f));
            },
            [&clock] { return clock.elapsed(); });
        m_port = m_host.plug(m_converter);
        ASSERT_NE(m_port, 0u);
    }
    void TearDown() override {
        for (auto& f : m_files) f->close();
        m_files.clear();
        if (m_port) m_host.unplug(m_port);
    }
    k::UserFile* open(const std::string& name, NTSTATUS* status = nullptr) {
        std::unique_ptr<k::UserFile> f;
        const NTSTATUS s = k::openUserFile(name, k::OpenAccess::ReadWrite, {true, 3}, &f);
        if (status) *status = s;
        if (!NT_SUCCESS(s)) return nullptr;
        m_files.push_back(std::move(f));
        return m_files.back().get();
    }
    Result ioctl(k::UserFile* f, ULONG code, Bytes in, ULONG out) {
        std::promise<k::Completion> p;
        f->deviceIoControl(++m_id, code, std::move(in), out,
                           [&p](k::Completion c) { p.set_value(std::move(c)); });
        k::Completion c = p.get_future().get();
        c.data.resize(c.information);
        return {c.status, c.data};
    }
    // A request left pending; its completion comes through the future.
    std::future<k::Completion> start(k::UserFile* f, ULONG code) {
        auto p = std::make_shared<std::promise<k::Completion>>();
        f->deviceIoControl(++m_id, code, {}, 0,
                           [p](k::Completion c) { p->set_value(std::move(c)); });
        return p->get_future();
    }
    // Whether a poll pass shows the card state; the next passes come with the clock.
    bool pollSees(k::UserFile* f, ULONG state) {
        const Bytes want = {static_cast<UCHAR>(state), 0, 0, 0};
        for (int i = 0; i < 100; ++i) {
            if (ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).data == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_host.clock().advance(std::chrono::milliseconds(200));
        }
        return false;
    }
    void insertCard() {
        m_reader->insertCard(
            std::make_shared<zv::sim::IsoByteCard>(std::make_shared<zv::sim::ApduEchoCard>()));
    }

    zv::sim::UsbHost m_host{{ZORVDUSB_MODULE, ZORVDUSB_INF}};
    std::shared_ptr<zv::sim::NativeReader> m_reader;
    std::shared_ptr<zv::sim::UsbConverterModel> m_converter;
    std::uint32_t m_port = 0;
    std::vector<std::unique_ptr<k::UserFile>> m_files;
    std::uint32_t m_id = 0;
};

Bytes u32(ULONG v) {
    return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16),
            static_cast<UCHAR>(v >> 24)};
}

TEST_F(Zorvdusb, StartsDetectsTheReaderAndOffersItAsAReaderAndAsUsbveda0) {
    const std::string usb = zv::usbd::instancePath(m_port);
    const auto started = k::startedDevices();
    EXPECT_NE(std::find(started.begin(), started.end(), usb), started.end());
    EXPECT_EQ(k::interfaceLinks(kReaderInterface).size(), 1u);
    ASSERT_FALSE(m_reader->displayLog().empty());
    EXPECT_EQ(m_reader->displayLog().back(), "05121?58");
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    const Result type =
        ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_IFD_TYPE), 64);
    ASSERT_EQ(type.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(type.data.begin(), type.data.end()).c_str(), std::string("VEDA Std USB"));
    const Result vendor = ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_NAME), 64);
    EXPECT_EQ(std::string(vendor.data.begin(), vendor.data.end()).c_str(),
              std::string("ZORVA Systems"));
}

TEST_F(Zorvdusb, ASecondOpenIsRefusedWhileTheFirstWorks) {
    k::UserFile* first = open("\\\\.\\USBVEDA0");
    ASSERT_NE(first, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(open("\\\\.\\USBVEDA0", &status), nullptr);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(ioctl(first, kConverterVersion, {}, 4).data, (Bytes{0x00, 0x09, 0x00, 0x01}));
    first->close();
    m_files.clear();
    EXPECT_NE(open("\\\\.\\USBVEDA0"), nullptr);
}

TEST_F(Zorvdusb, ACardIsPoweredAndAnApduGoesThroughTheLibrary) {
    insertCard();
    k::UserFile* f = open(k::interfaceLinks(kReaderInterface).at(0));
    ASSERT_NE(f, nullptr);
    const Result atr = ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.data, zv::sim::makeAtr(zv::sim::Protocol::T1));
    const Result state = ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4);
    ASSERT_EQ(state.status, STATUS_SUCCESS);
    EXPECT_EQ(state.data, u32(SCARD_SPECIFIC));
    Bytes request = u32(SCARD_PROTOCOL_T1);
    const Bytes header = u32(8), apdu = {0x00, 0xB0, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    request.insert(request.end(), header.begin(), header.end());
    request.insert(request.end(), apdu.begin(), apdu.end());
    const Result answer = ioctl(f, IOCTL_SMARTCARD_TRANSMIT, request, 64);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    ASSERT_EQ(answer.data.size(), 8 + apdu.size() + 2);
    EXPECT_TRUE(std::equal(apdu.begin(), apdu.end(), answer.data.begin() + 8));
}

TEST_F(Zorvdusb, TheReaderDirectCodeAndItsFeatureEntry) {
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ioctl(f, kFeatureRequest, {}, 8).data, (Bytes{0x08, 0x04, 0xDC, 0x00, 0x31, 0x00}));
    EXPECT_EQ(ioctl(f, kFeatureRequest, {6}, 8).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(f, kFeatureRequest, {}, 0).status, STATUS_UNSUCCESSFUL);
    const Result units = ioctl(f, kZorvaSpecific, {0x20, 0x13, 0x00, 0x81, 0x00}, 64);
    ASSERT_EQ(units.status, STATUS_SUCCESS);
    EXPECT_EQ(units.data, (Bytes{0x81, 0x03, 0x01, 0x40, 0x50, 0x90, 0x00}));
    for (const Bytes& cmd : {Bytes{0x20, 0x30, 0x00, 0x00}, Bytes{0x20, 0x33, 0x00, 0x00, 0x00}})
        EXPECT_EQ(ioctl(f, kZorvaSpecific, cmd, 64).data, (Bytes{0x6D, 0x00}));
    EXPECT_EQ(ioctl(f, kZorvaSpecific, {}, 64).status, STATUS_UNSUCCESSFUL);
}

TEST_F(Zorvdusb, RefusedRequestsAndTheCodesTheDeviceLacks) {
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_EJECT, {}, 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_CONFISCATE, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ioctl(f, 0x00229999, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    // A refused protocol request lets the next presence request through at once.
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_SET_PROTOCOL, {1, 0}, 4).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 2).status, STATUS_NOT_SUPPORTED);
    // The serial codes are taken without effect.
    EXPECT_EQ(ioctl(f, 0x001B001C, Bytes(20, 0), 0).status, STATUS_SUCCESS);
}

TEST_F(Zorvdusb, TheControlRecordReachesTheConverter) {
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    Bytes record = {10, 0, 0, 0, 255, 0x40, 0x00, 0x00, 0x00, 0};
    const Result size = ioctl(f, kConverterControl, record, 10);
    ASSERT_EQ(size.status, STATUS_SUCCESS);
    ASSERT_EQ(size.data.size(), 10u);
    EXPECT_EQ(size.data[7] | size.data[8] << 8, 512);
    record = {10, 0, 0, 0, 16, 0x01, 0x00, 0x00, 0x00, 0};
    const Result version = ioctl(f, kConverterControl, record, 10);
    ASSERT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(version.data[5], 1);
    EXPECT_EQ(version.data[6], 7);
}

TEST_F(Zorvdusb, RemovingACardCompletesAWaitingAbsenceRequestAtTheNextPoll) {
    insertCard();
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pollSees(f, SCARD_SWALLOWED));
    auto done = start(f, IOCTL_SMARTCARD_IS_ABSENT);
    m_reader->removeCard();
    for (int i = 0;
         i < 50 && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i)
        m_host.clock().advance(std::chrono::milliseconds(200));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get().status, STATUS_SUCCESS);
}

TEST_F(Zorvdusb, SleepHoldsTheReaderBackAndWakingCompletesTheHeldTrackingRequest) {
    insertCard();
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pollSees(f, SCARD_SWALLOWED));
    auto done = start(f, IOCTL_SMARTCARD_IS_ABSENT);
    k::setSystemSleep();
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_NE(done.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    k::setSystemWorking();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get().status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
}

}  // namespace
