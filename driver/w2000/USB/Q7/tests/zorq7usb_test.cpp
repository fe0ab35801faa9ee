// zorq7usb.so as the driver host loads it from the store through its INF, on the simulated second
// converter with a Q7 terminal behind it: the reader start, the smart-card requests through the
// library in CT-BCS, the reader-direct code forwarded to the terminal, the converter requests this
// driver refuses, the status poll and sleep, all through user-mode handles as a client opens them.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "user_handles.h"
#include "zv/kernel/host.h"
#include "zv/sim/card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/q7_terminal.h"
#include "zv/sim/usb_host.h"
#include "zv/smclib/smclib.h"

namespace {

using namespace zvdrvtest;  // the shared request codes, Bytes, Result, u32
namespace k = zv::kernel;

// Requests to the converter instead of the smart-card library. The tests expect four bytes from
// the version request and STATUS_UNSUCCESSFUL from the other two.
constexpr ULONG kConverterVersion = 0x0022201C;
constexpr ULONG kConverterPortStatus = 0x00222014;
constexpr ULONG kConverterResetPipe = 0x00222018;

// Each test gets its own host, converter and terminal. The converter's delays run on the host's
// virtual clock while threads need real time, so the two waiting helpers below spend both.
class Zorq7usb : public ::testing::Test, protected zvdrvtest::UserHandles {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        m_terminal = std::make_shared<zv::sim::BlockReader>(zv::sim::q7TerminalOptions());
        auto& clock = m_host.clock();
        // A block crosses the bus's completion, the converter's read thread and the waiting
        // request: each step of a timed wait gives them real time enough on a loaded machine.
        clock.setRealSlice(std::chrono::milliseconds(5));
        // The converter takes its delays and its time from the host's clock through these two
        // callbacks. They hold a reference into m_host, which is declared before m_converter and
        // so destroyed after it.
        m_converter = std::make_shared<zv::sim::UsbConverterModel>(
            m_terminal, zv::sim::q7ConverterOptions(),
            [&clock](std::chrono::milliseconds d, std::function<void()> f) {
                clock.at(d, std::move(f));
            },
            [&clock] { return clock.elapsed(); });
        m_port = m_host.plug(m_converter);
        ASSERT_NE(m_port, 0u);
    }
    // Handles are closed before the device is unplugged. m_port stays 0 when plugging failed, and
    // then there is nothing to unplug.
    void TearDown() override {
        closeAll();
        if (m_port) m_host.unplug(m_port);
    }
    // Gives null unless exactly one reader is present, so a test with two terminals opens its
    // links itself.
    k::UserFile* openReader() {
        const auto links = k::interfaceLinks(kReaderInterface);
        return links.size() == 1 ? open(links[0]) : nullptr;
    }
    // Whether a poll pass shows the card state; the next passes come with the clock.
    bool pollSees(k::UserFile* f, ULONG state) {
        const Bytes want = u32(state);
        // Up to 100 rounds of 5 ms real and 200 ms virtual time, 20 s on the virtual clock. The
        // real pause gives the driver's threads a chance to finish a pass before the state is read
        // again.
        for (int i = 0; i < 100; ++i) {
            if (ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).data == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_host.clock().advance(std::chrono::milliseconds(200));
        }
        return false;
    }
    // Moves the clock on until the request completes (or gives up).
    bool completes(std::future<k::Completion>& done) {
        for (int i = 0;
             i < 100 && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
             ++i)
            m_host.clock().advance(std::chrono::milliseconds(200));
        // The loop ends as soon as the request is ready or after 100 advances of 200 ms. Work
        // already under way then gets up to 10 s of real time without moving the clock further.
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    // Searches everything the terminal has recorded, the start's commands included, for an exact
    // match; it tells nothing about order or number.
    bool terminalGot(const Bytes& command) const {
        const auto c = m_terminal->commands();
        return std::find(c.begin(), c.end(), command) != c.end();
    }

    zv::sim::UsbHost m_host{{ZORQ7USB_MODULE, ZORQ7USB_INF}};
    std::shared_ptr<zv::sim::BlockReader> m_terminal;
    std::shared_ptr<zv::sim::UsbConverterModel> m_converter;
    std::uint32_t m_port = 0;
};

TEST_F(Zorq7usb, StartsTheTerminalAndOffersItByItsProductName) {
    const std::string usb = zv::usbd::instancePath(m_port);
    const auto started = k::startedDevices();
    EXPECT_NE(std::find(started.begin(), started.end(), usb), started.end());
    EXPECT_EQ(m_terminal->ifsd(), 254u);
    EXPECT_EQ(m_converter->baud(), 9600u);
    EXPECT_EQ(m_converter->lineControl(), 0x41);  // one stop bit, even parity
    EXPECT_TRUE(m_converter->dtr());
    // The start has already asked for the card status, before a client opens the reader.
    EXPECT_TRUE(terminalGot({0x20, 0x13, 0x00, 0x80, 0x00}));
    k::UserFile* f = openReader();
    ASSERT_NE(f, nullptr);
    const Result type =
        ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_IFD_TYPE), 64);
    ASSERT_EQ(type.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(type.data.begin(), type.data.end()), "Q7 Pro");
    const Result vendor = ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_NAME), 64);
    // c_str() ends the compared text at the first zero byte, so a terminator counted in the
    // attribute's length does no harm; the type above is compared in full.
    EXPECT_EQ(std::string(vendor.data.begin(), vendor.data.end()).c_str(),
              std::string("ZORVA Systems"));
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).data, u32(SCARD_ABSENT));
}

TEST_F(Zorq7usb, ASecondOpenIsRefusedAndUsbveda0ReachesTheSameDevice) {
    k::UserFile* first = open("\\\\.\\USBVEDA0");
    ASSERT_NE(first, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    // openReader gives null for a missing link as well, so the next open takes the status to show
    // that it was refused.
    EXPECT_EQ(openReader(), nullptr);
    EXPECT_EQ(open(k::interfaceLinks(kReaderInterface).at(0), &status), nullptr);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(ioctl(first, kConverterVersion, {}, 4).data, (Bytes{0x00, 0x09, 0x00, 0x01}));
}

TEST_F(Zorq7usb, ACardIsResetItsProtocolSetAndAnApduGoesThroughTheLibrary) {
    m_terminal->insertCard(std::make_shared<zv::sim::ApduEchoCard>());
    k::UserFile* f = openReader();
    ASSERT_NE(f, nullptr);
    const Result atr = ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.data, zv::sim::makeAtr(zv::sim::Protocol::T1));
    EXPECT_TRUE(terminalGot({0x20, 0x10, 0x01, 0x01}));
    const Result protocol = ioctl(f, IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_T1), 4);
    ASSERT_EQ(protocol.status, STATUS_SUCCESS);
    EXPECT_EQ(protocol.data, u32(SCARD_PROTOCOL_T1));
    EXPECT_TRUE(terminalGot({0x80, 0x60, 0x00, 0x00, 0x03, 0x22, 0x01, 0x02}));
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).data, u32(SCARD_SPECIFIC));

    // Longer than the terminal's field size: the command goes out in chained blocks.
    Bytes apdu = {0x00, 0xD6, 0x00, 0x00, 0xF0};
    // 5 header bytes and 0xF0 data bytes make 245; with the 8-byte protocol header the request is
    // 253 bytes long.
    for (int i = 0; i < 0xF0; ++i) apdu.push_back(static_cast<UCHAR>(i));
    Bytes request = u32(SCARD_PROTOCOL_T1);
    const Bytes header = u32(8);
    request.insert(request.end(), header.begin(), header.end());
    request.insert(request.end(), apdu.begin(), apdu.end());
    const Result answer = ioctl(f, IOCTL_SMARTCARD_TRANSMIT, request, 400);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    // The echo card returns the whole command and a status word: 8 + 245 + 2 = 255 bytes. The
    // comparison below then shows that the chained blocks were joined in order.
    ASSERT_EQ(answer.data.size(), 8 + apdu.size() + 2);
    EXPECT_TRUE(std::equal(apdu.begin(), apdu.end(), answer.data.begin() + 8));

    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(terminalGot({0x20, 0x14, 0x01, 0x00}));
    // Power-down leaves the card in the reader, so the state falls back to SCARD_SWALLOWED and not
    // to SCARD_ABSENT.
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).data, u32(SCARD_SWALLOWED));
}

TEST_F(Zorq7usb, AResetWithoutACardIsNoMedia) {
    k::UserFile* f = openReader();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_NO_MEDIA);
}

TEST_F(Zorq7usb, TheReaderDirectCodeGoesToTheTerminalExceptATerminalReset) {
    k::UserFile* f = openReader();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ioctl(f, kFeatureRequest, {}, 8).data, (Bytes{0x08, 0x04, 0xDC, 0x00, 0x31, 0x00}));
    const Result units = ioctl(f, kZorvaSpecific, {0x20, 0x13, 0x00, 0x81, 0x00}, 64);
    ASSERT_EQ(units.status, STATUS_SUCCESS);
    // The terminal's answer comes back whole, its 90 00 included.
    EXPECT_EQ(units.data, (Bytes{0x81, 0x03, 0x01, 0x40, 0x50, 0x90, 0x00}));
    const Result reset = ioctl(f, kZorvaSpecific, {0x20, 0x11, 0x00, 0x00}, 64);
    ASSERT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_EQ(reset.data, (Bytes{0x90, 0x00}));
    // The caller saw success, but the driver gave that answer itself: the third byte is 00, the
    // terminal, so the reset is not passed on.
    EXPECT_FALSE(terminalGot({0x20, 0x11, 0x00, 0x00}));
    EXPECT_EQ(ioctl(f, kZorvaSpecific, {}, 64).status, STATUS_UNSUCCESSFUL);
}

TEST_F(Zorq7usb, ThePortRequestsAndTheCodesTheDeviceLacks) {
    k::UserFile* f = openReader();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ioctl(f, kConverterPortStatus, {}, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ioctl(f, kConverterResetPipe, {}, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_EJECT, {}, 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_CONFISCATE, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ioctl(f, 0x00229999, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    // A refused protocol request lets the next presence request through at once, and a
    // tracking request is refused while the count of refusals stands.
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_SET_PROTOCOL, {1, 0}, 4).status, STATUS_NOT_SUPPORTED);
    // No card is in the terminal, so this success is due to the refused request just above and not
    // to a card.
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
}

TEST_F(Zorq7usb, TheStatusPollCompletesAWaitingPresenceRequest) {
    k::UserFile* f = openReader();
    ASSERT_NE(f, nullptr);
    auto done = start(f, IOCTL_SMARTCARD_IS_PRESENT);
    // The request has to be pending before the card goes in, or its completion would prove nothing
    // about the poll.
    EXPECT_NE(done.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
    m_terminal->insertCard(std::make_shared<zv::sim::ApduEchoCard>());
    ASSERT_TRUE(completes(done));
    EXPECT_EQ(done.get().status, STATUS_SUCCESS);
    // The driver must have seen the card before the next request, because asking for absence while
    // the state is still absent would complete at once.
    EXPECT_TRUE(pollSees(f, SCARD_SWALLOWED));

    auto gone = start(f, IOCTL_SMARTCARD_IS_ABSENT);
    m_terminal->removeCard();
    ASSERT_TRUE(completes(gone));
    EXPECT_EQ(gone.get().status, STATUS_SUCCESS);
}

TEST_F(Zorq7usb, ASecondTerminalTakesTheNextUnitAndName) {
    auto& clock = m_host.clock();
    auto second = std::make_shared<zv::sim::BlockReader>(zv::sim::q7TerminalOptions());
    auto converter = std::make_shared<zv::sim::UsbConverterModel>(
        second, zv::sim::q7ConverterOptions(),
        [&clock](std::chrono::milliseconds d, std::function<void()> f) {
            clock.at(d, std::move(f));
        },
        [&clock] { return clock.elapsed(); });
    const std::uint32_t port = m_host.plug(converter);
    ASSERT_NE(port, 0u);
    const auto links = k::interfaceLinks(kReaderInterface);
    ASSERT_EQ(links.size(), 2u);
    std::vector<Bytes> units;
    for (const auto& link : links) {
        k::UserFile* f = open(link);
        ASSERT_NE(f, nullptr);
        units.push_back(
            ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_DEVICE_UNIT), 4).data);
    }
    // The test does not rely on the order of the interface links, so the units are sorted before
    // comparing.
    std::sort(units.begin(), units.end());
    EXPECT_EQ(units, (std::vector<Bytes>{u32(0), u32(1)}));
    // A device takes one handle at a time, so the links have to be closed before the USBVEDA names
    // can be opened.
    for (auto& f : m_files) f->close();
    m_files.clear();
    EXPECT_NE(open("\\\\.\\USBVEDA0"), nullptr);
    EXPECT_NE(open("\\\\.\\USBVEDA1"), nullptr);
    for (auto& f : m_files) f->close();
    m_files.clear();
    // This port is known to the test alone; TearDown unplugs just m_port.
    m_host.unplug(port);
}

TEST_F(Zorq7usb, SleepHoldsRequestsBackAndWakingCompletesTheHeldTrackingRequest) {
    m_terminal->insertCard(std::make_shared<zv::sim::ApduEchoCard>());
    k::UserFile* f = openReader();
    ASSERT_NE(f, nullptr);
    // Waits until the driver knows of the card, so that the absence request below stays pending
    // when the system goes to sleep.
    ASSERT_TRUE(pollSees(f, SCARD_SWALLOWED));
    auto tracking = start(f, IOCTL_SMARTCARD_IS_ABSENT);
    k::setSystemSleep();
    // The request waits in the dispatch, so it is sent from a thread of its own.
    auto state =
        std::async(std::launch::async, [&] { return ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4); });
    // Neither the new request nor the one already waiting may finish while the system sleeps.
    EXPECT_NE(state.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    EXPECT_NE(tracking.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    k::setSystemWorking();
    // The card is still in the terminal: it is the waking and not a removal that completes this
    // request.
    ASSERT_TRUE(completes(tracking));
    EXPECT_EQ(tracking.get().status, STATUS_SUCCESS);
    ASSERT_EQ(state.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(state.get().status, STATUS_SUCCESS);
    // The link was resynchronised on waking: the terminal answers again.
    const Result units = ioctl(f, kZorvaSpecific, {0x20, 0x13, 0x00, 0x81, 0x00}, 64);
    EXPECT_EQ(units.status, STATUS_SUCCESS);
}

}  // namespace
