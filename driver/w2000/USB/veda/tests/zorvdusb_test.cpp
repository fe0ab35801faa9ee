// zorvdusb.so as the driver host loads it from the store through its INF, on the simulated
// converter with a native reader behind it: the smart-card requests through the library, the
// reader-direct code, the converter's own requests and the device's lifecycle, all through
// user-mode handles as a client opens them.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "user_handles.h"
#include "zv/kernel/host.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/usb_converter.h"
#include "zv/sim/usb_host.h"
#include "zv/smclib/smclib.h"

namespace {

using namespace zvdrvtest;  // the shared request codes, Bytes, Result, u32
namespace k = zv::kernel;

constexpr ULONG kConverterControl = 0x0022214C;
constexpr ULONG kConverterVersion = 0x0022201C;

// One converter with a reader behind it is plugged in before a test body and taken out after it. A
// failed ASSERT in SetUp() skips the body, but TearDown() still runs, so it has to cope with a
// port that is still 0.
class Zorvdusb : public ::testing::Test, protected zvdrvtest::UserHandles {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        zv::sim::NativeReaderOptions o;
        o.version = {0x05, 0x12, 0x1F, 0x58};
        m_reader = std::make_shared<zv::sim::NativeReader>(o);
        // A reply crosses the bus's completion, the converter's read thread and the waiting
        // request: each step of a timed wait gives them real time enough on a loaded machine.
        m_host.clock().setRealSlice(std::chrono::milliseconds(5));
        m_converter = converterFor(m_reader);
        m_port = m_host.plug(m_converter);
        ASSERT_NE(m_port, 0u);
    }
    // Handles are closed before their device goes. A port of 0 means there is nothing left to
    // unplug: SetUp() failed early, or the test took the converter out itself and cleared m_port.
    void TearDown() override {
        closeAll();
        for (std::uint32_t port : m_morePorts) m_host.unplug(port);
        if (m_port) m_host.unplug(m_port);
    }
    // The two callbacks keep a reference to the host's clock, so the model's timing follows
    // virtual time and the callbacks must not run once m_host is gone.
    std::shared_ptr<zv::sim::UsbConverterModel> converterFor(
        std::shared_ptr<zv::sim::NativeReader> reader) {
        auto& clock = m_host.clock();
        return std::make_shared<zv::sim::UsbConverterModel>(
            std::move(reader), zv::sim::UsbConverterOptions{},
            [&clock](std::chrono::milliseconds d, std::function<void()> f) {
                clock.at(d, std::move(f));
            },
            [&clock] { return clock.elapsed(); });
    }
    // Another converter with a reader behind it; unplugged at the end.
    std::uint32_t plugAnother() {
        const std::uint32_t port =
            m_host.plug(converterFor(std::make_shared<zv::sim::NativeReader>()));
        // Port 0 is a failed plug. It is not kept for the teardown but still returned, so the
        // calling test has to check for it.
        if (port) m_morePorts.push_back(port);
        return port;
    }
    ULONG unitOf(k::UserFile* f) {
        const Result r = ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_DEVICE_UNIT), 4);
        // A failure gives 0xFFFFFFFF, which cannot pass for the units 0 and 1 that the tests
        // expect.
        if (r.status != STATUS_SUCCESS || r.data.size() != 4) return ~0u;
        // Low byte first: 01 00 00 00 is unit 1. The last byte is widened to ULONG before its
        // shift, since 0x80 or more moved up 24 bits does not fit a signed int.
        return r.data[0] | r.data[1] << 8 | r.data[2] << 16 | static_cast<ULONG>(r.data[3]) << 24;
    }
    // Whether a poll pass shows the card state; the next passes come with the clock.
    bool pollSees(k::UserFile* f, ULONG state) {
        // Only the low byte of the state is used, so a state given here must be below 256.
        const Bytes want = {static_cast<UCHAR>(state), 0, 0, 0};
        // Asks before it waits, so a state that is already there returns without moving the clock.
        // Otherwise a round sleeps 5 ms of real time, for the driver's threads to run, and moves
        // the clock 200 ms: 100 rounds make 20 s of virtual time.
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

    // Declared first and so destroyed last: the references to the converter and the reader below
    // are dropped while the clock still exists.
    zv::sim::UsbHost m_host{{ZORVDUSB_MODULE, ZORVDUSB_INF}};
    std::shared_ptr<zv::sim::NativeReader> m_reader;
    std::shared_ptr<zv::sim::UsbConverterModel> m_converter;
    std::uint32_t m_port = 0;
    std::vector<std::uint32_t> m_morePorts;
};

TEST_F(Zorvdusb, StartsDetectsTheReaderAndOffersItAsAReaderAndAsUsbveda0) {
    const std::string usb = zv::usbd::instancePath(m_port);
    const auto started = k::startedDevices();
    EXPECT_NE(std::find(started.begin(), started.end(), usb), started.end());
    EXPECT_EQ(k::interfaceLinks(kReaderInterface).size(), 1u);
    ASSERT_FALSE(m_reader->displayLog().empty());
    // The version bytes 05 12 1F 58 appear digit by digit. The digit F comes out as '?', which is
    // 0x30 + 15 = 0x3F in ASCII.
    EXPECT_EQ(m_reader->displayLog().back(), "05121?58");
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    const Result type =
        ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_IFD_TYPE), 64);
    ASSERT_EQ(type.status, STATUS_SUCCESS);
    // c_str() ends the text at the first zero byte, so the comparison holds whether or not the
    // returned length counts a terminator.
    EXPECT_EQ(std::string(type.data.begin(), type.data.end()).c_str(), std::string("VEDA Std USB"));
    const Result vendor = ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_NAME), 64);
    EXPECT_EQ(std::string(vendor.data.begin(), vendor.data.end()).c_str(),
              std::string("ZORVA Systems"));
}

TEST_F(Zorvdusb, ASecondOpenIsRefusedWhileTheFirstWorks) {
    k::UserFile* first = open("\\\\.\\USBVEDA0");
    ASSERT_NE(first, nullptr);
    // Starts as success, so that the check below fails if the refused open leaves it untouched.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(open("\\\\.\\USBVEDA0", &status), nullptr);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    // The refused open must not have disturbed the handle that was there before it.
    EXPECT_EQ(ioctl(first, kConverterVersion, {}, 4).data, (Bytes{0x00, 0x09, 0x00, 0x01}));
    first->close();
    // The handle was closed directly, so it is also taken off the helper's list before the
    // teardown closes what is left.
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
    // The power request alone brings the card to this state, which is why the transmit below needs
    // no protocol request first.
    EXPECT_EQ(state.data, u32(SCARD_SPECIFIC));
    // A transmit request is the protocol, the header's length of 8 and then the APDU: 4 + 4 + 7 =
    // 15 bytes here.
    Bytes request = u32(SCARD_PROTOCOL_T1);
    const Bytes header = u32(8), apdu = {0x00, 0xB0, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    request.insert(request.end(), header.begin(), header.end());
    request.insert(request.end(), apdu.begin(), apdu.end());
    const Result answer = ioctl(f, IOCTL_SMARTCARD_TRANSMIT, request, 64);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    // The answer carries the same 8-byte header, the 7 APDU bytes echoed by the card and its two
    // status bytes, 17 in all.
    ASSERT_EQ(answer.data.size(), 8 + apdu.size() + 2);
    EXPECT_TRUE(std::equal(apdu.begin(), apdu.end(), answer.data.begin() + 8));
}

TEST_F(Zorvdusb, TheReaderDirectCodeAndItsFeatureEntry) {
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    // Eight bytes of room are offered and six come back, so the length returned is that of the
    // entry, not of the buffer.
    EXPECT_EQ(ioctl(f, kFeatureRequest, {}, 8).data, (Bytes{0x08, 0x04, 0xDC, 0x00, 0x31, 0x00}));
    EXPECT_EQ(ioctl(f, kFeatureRequest, {6}, 8).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(f, kFeatureRequest, {}, 0).status, STATUS_UNSUCCESSFUL);
    const Result units = ioctl(f, kZorvaSpecific, {0x20, 0x13, 0x00, 0x81, 0x00}, 64);
    ASSERT_EQ(units.status, STATUS_SUCCESS);
    // The 0x81 asked for in the command returns as the tag, followed by the length 3, three bytes
    // of data and the status 90 00.
    EXPECT_EQ(units.data, (Bytes{0x81, 0x03, 0x01, 0x40, 0x50, 0x90, 0x00}));
    // An instruction the reader-direct code does not know is answered in the data, with the ISO
    // 7816 status 6D 00, so a client has to look there as well as at the request's status.
    for (const Bytes& cmd : {Bytes{0x20, 0x30, 0x00, 0x00}, Bytes{0x20, 0x33, 0x00, 0x00, 0x00}})
        EXPECT_EQ(ioctl(f, kZorvaSpecific, cmd, 64).data, (Bytes{0x6D, 0x00}));
    // With no input the dispatch ends the request itself, before the reader is asked.
    EXPECT_EQ(ioctl(f, kZorvaSpecific, {}, 64).status, STATUS_UNSUCCESSFUL);
}

TEST_F(Zorvdusb, RefusedRequestsAndTheCodesTheDeviceLacks) {
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    // The two refusals differ on purpose in what is checked: a client can tell an eject from a
    // code the device does not have.
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_EJECT, {}, 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_CONFISCATE, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ioctl(f, 0x00229999, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    // A refused protocol request lets the next presence request through at once.
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_SET_PROTOCOL, {1, 0}, 4).status, STATUS_NOT_SUPPORTED);
    // There is no card in the reader. Without the refusal just before it, this request would stay
    // pending until one came.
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
    // The result is in bytes 7 and 8, low byte first: 0x00 and 0x02 give 0x0200 = 512.
    EXPECT_EQ(size.data[7] | size.data[8] << 8, 512);
    record = {10, 0, 0, 0, 16, 0x01, 0x00, 0x00, 0x00, 0};
    const Result version = ioctl(f, kConverterControl, record, 10);
    ASSERT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(version.data[5], 1);
    // Byte 5 was already 1 in the request, while byte 6 was sent as 0, so it is the 7 that shows
    // an answer from the converter.
    EXPECT_EQ(version.data[6], 7);
}

TEST_F(Zorvdusb, RemovingACardCompletesAWaitingAbsenceRequestAtTheNextPoll) {
    insertCard();
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    // The driver must have seen the card before the absence request is sent; with no card known
    // there would be nothing to wait for.
    ASSERT_TRUE(pollSees(f, SCARD_SWALLOWED));
    auto done = start(f, IOCTL_SMARTCARD_IS_ABSENT);
    m_reader->removeCard();
    // Waits 20 ms of real time, then moves the clock 200 ms, for at most 50 rounds or 10 s of
    // virtual time. The clock has to move here because the next poll pass depends on it.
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
    // The card stays in throughout, so it is the waking and not a removal that completes this
    // request.
    auto done = start(f, IOCTL_SMARTCARD_IS_ABSENT);
    k::setSystemSleep();
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_DEVICE_DATA_ERROR);
    // Going to sleep must leave the tracking request pending; a short real wait gives a wrong
    // completion time to show itself.
    EXPECT_NE(done.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    k::setSystemWorking();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get().status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
}

TEST_F(Zorvdusb, PollPassesAreHeldBackWhileAsleepAndTheReaderIsDetectedAgainOnWaking) {
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pollSees(f, SCARD_ABSENT));
    k::setSystemSleep();
    // Counted once the system sleeps. The power-down has by then waited for a pass under way, so
    // no late command can raise the number.
    const std::size_t asleep = m_reader->opcodeLog().size();
    // Time enough for several passes: none reaches the reader.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Twenty steps of 500 ms are 10 s of virtual time, and the short real sleeps let the poll
        // thread run if it is going to.
        m_host.clock().advance(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(m_reader->opcodeLog().size(), asleep);
    k::setSystemWorking();
    // Waking detects the reader again, and the passes go on.
    for (int i = 0; i < 10000 && m_reader->opcodeLog().size() == asleep; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(m_reader->opcodeLog().size(), asleep);
    insertCard();
    EXPECT_TRUE(pollSees(f, SCARD_SWALLOWED));
}

TEST_F(Zorvdusb, APowerDownLetsTheRequestUnderWayEndAndHoldsBackTheNext) {
    // A reader with a display and a keypad in place of the fixture's.
    m_host.unplug(m_port);
    zv::sim::NativeReaderOptions o;
    o.version = {0x05, 0x12, 0x1F, 0x12};
    m_reader = std::make_shared<zv::sim::NativeReader>(o);
    // m_port takes the new port, so the teardown unplugs this converter and not the one already
    // gone.
    m_port = m_host.plug(converterFor(m_reader));
    ASSERT_NE(m_port, 0u);
    k::UserFile* f = open("\\\\.\\USBVEDA0");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pollSees(f, SCARD_ABSENT));
    // A keypad input that nobody answers runs until the reader's time-out (15 s of the clock).
    // It is under way once its (empty) prompt is on the display, where no poll pass writes.
    const std::size_t before = m_reader->displayLog().size();
    // Sent from a thread of its own: the dispatch runs on the sender's thread.
    auto input = std::async(std::launch::async, [&] {
        // The request holds the poll mutex while it waits for a key. The future of std::async
        // waits in its destructor, so a failed ASSERT below still lets this thread end before its
        // captured locals go.
        return ioctl(f, kZorvaSpecific, {0x20, 0x16, 0x50, 0x01, 0x00}, 64);
    });
    for (int i = 0; i < 30000 && m_reader->displayLog().size() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(m_reader->displayLog().size(), before);
    // Checks that the request is still running; otherwise the power-down would have nothing to
    // interrupt.
    ASSERT_NE(input.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Needs a thread of its own too, because the power-down waits for the poll mutex that the
    // keypad request holds.
    auto sleep = std::async(std::launch::async, [] { k::setSystemSleep(); });
    // Both end: the request (with what the power-down left of its exchange), then the sleep.
    ASSERT_EQ(input.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(sleep.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(input.get().status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(f, kZorvaSpecific, {0x20, 0x13, 0x00, 0x81, 0x00}, 64).status,
              STATUS_DEVICE_DATA_ERROR);
    k::setSystemWorking();
    // The same command gets its full answer after waking, so nothing left of the interrupted
    // exchange is taken for it.
    const Result units = ioctl(f, kZorvaSpecific, {0x20, 0x13, 0x00, 0x81, 0x00}, 64);
    EXPECT_EQ(units.status, STATUS_SUCCESS);
    EXPECT_EQ(units.data, (Bytes{0x81, 0x03, 0x01, 0x40, 0x50, 0x90, 0x00}));
}

TEST_F(Zorvdusb, TwoConvertersGetUnitsZeroAndOneAndAFreedNumberIsTakenAgain) {
    ASSERT_NE(plugAnother(), 0u);
    ASSERT_EQ(k::interfaceLinks(kReaderInterface).size(), 2u);
    k::UserFile* first = open("\\\\.\\USBVEDA0");
    k::UserFile* second = open("\\\\.\\USBVEDA1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(unitOf(first), 0u);
    EXPECT_EQ(unitOf(second), 1u);
    closeAll();
    m_host.unplug(m_port);
    // Cleared so that the teardown does not unplug this port a second time.
    m_port = 0;
    ASSERT_NE(plugAnother(), 0u);
    k::UserFile* third = open("\\\\.\\USBVEDA0");
    ASSERT_NE(third, nullptr);
    // Unit 0 was freed while unit 1 stayed in use, so the newcomer gets 0 and not 2.
    EXPECT_EQ(unitOf(third), 0u);
    k::UserFile* kept = open("\\\\.\\USBVEDA1");
    ASSERT_NE(kept, nullptr);
    // The converter that stayed plugged keeps its number and its name.
    EXPECT_EQ(unitOf(kept), 1u);
}

}  // namespace
