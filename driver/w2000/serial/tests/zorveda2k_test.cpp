// zorveda2k.so as the driver host loads it from the store through its INF, on the serial port
// stand-in: a native reader on an in-memory line under COM3 (the line on the virtual clock), and
// once end to end on a pty pair. Requests come through user-mode handles as a client opens them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include "user_handles.h"
#include "zv/kernel/host.h"
#include "zv/platform/device.h"
#include "zv/platform/memory_serial.h"
#include "zv/serialport/bus.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/serial_reader.h"
#include "zv/sim/usb_host.h"
#include "zv/smclib/smclib.h"
#include "zv/testsupport/pty.h"

namespace {

using namespace zvdrvtest;  // the shared request codes, Bytes, Result, u32
namespace k = zv::kernel;
namespace plat = zv::platform;

constexpr ULONG kRawWrite = 0x003100E0;
constexpr ULONG kRawRead = 0x003100E4;
constexpr int kCom = 3;

// Its ATR asks for two extra guard times (TC1 2) between the characters sent to it.
Bytes spacedAtr() {
    Bytes atr = {0x3B, 0xC0, 0x02, 0x81, 0x31, 0xFE, 0x45};
    UCHAR tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

// Holds the next command it is given until the test lets it go: a transmit that stays inside
// the driver's dispatch as long as the test needs.
class HeldEchoCard : public zv::sim::ApduEchoCard {
  public:
    Bytes transmit(std::span<const uint8_t> apdu) override {
        std::unique_lock lock(m_mutex);
        if (m_hold) {
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_hold; });
        }
        return ApduEchoCard::transmit(apdu);
    }
    void hold() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
        m_held = false;
    }
    bool waitUntilHeld() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_held; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false, m_held = false;
};

std::shared_ptr<zv::sim::NativeReader> nativeReader(UCHAR model) {
    zv::sim::NativeReaderOptions o;
    o.version = {0x05, 0x12, 0x1F, model};
    return std::make_shared<zv::sim::NativeReader>(o);
}

class Zorveda2k : public ::testing::Test, protected zvdrvtest::UserHandles {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        // A reply crosses no thread of its own here, but the poll thread moves the clock too.
        m_host.clock().setRealSlice(std::chrono::milliseconds(2));
        ASSERT_EQ(zv::serialport::startBus(), STATUS_SUCCESS);
    }
    void TearDown() override {
        closeAll();
        detach();
        plat::unplugAllMemorySerialLines();
        plat::clearComPortPaths();
    }
    // The reader on an in-memory line under COM3, reported to the kernel as the serial
    // enumerator does.
    void plug(std::shared_ptr<zv::sim::SerialReaderModel> reader,
              const zv::serialport::AttachOptions& options = {}) {
        m_line = std::make_shared<plat::MemorySerialLine>(&m_host.clock());
        zv::sim::connect(m_line, std::move(reader));
        ASSERT_TRUE(plat::plugMemorySerialLine(kCom, m_line));
        attach(kCom, options);
    }
    void attach(int com, const zv::serialport::AttachOptions& options = {}) {
        ASSERT_EQ(zv::serialport::attach(com, "ZOR0001", options), STATUS_SUCCESS);
        m_com = com;
        k::waitForPnpIdle();
    }
    void detach() {
        if (!m_com) return;
        zv::serialport::detach(m_com);
        k::waitForPnpIdle();
        m_com = 0;
    }
    k::UserFile* open(NTSTATUS* status = nullptr) {
        const auto links = k::interfaceLinks(kReaderInterface);
        if (links.empty()) {
            if (status) *status = STATUS_OBJECT_NAME_NOT_FOUND;
            return nullptr;
        }
        return UserHandles::open(links[0], status);
    }
    std::string textAttribute(k::UserFile* f, ULONG attr) {
        const Result r = ioctl(f, IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(attr), 64);
        if (r.status != STATUS_SUCCESS) return "<" + k::statusName(r.status) + ">";
        return std::string(r.data.begin(), r.data.end()).c_str();
    }
    // Whether a poll pass shows the card state; the next passes come with the clock.
    bool pollSees(k::UserFile* f, ULONG state) {
        const Bytes want = u32(state);
        for (int i = 0; i < 200; ++i) {
            if (ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).data == want) return true;
            m_host.clock().advance(std::chrono::milliseconds(200));
        }
        return false;
    }
    static std::shared_ptr<zv::sim::ByteCard> echoCard() {
        return std::make_shared<zv::sim::IsoByteCard>(std::make_shared<zv::sim::ApduEchoCard>());
    }
    static bool logged(NTSTATUS code) { return loggedEntry(code).has_value(); }
    static std::optional<k::EventLogEntry> loggedEntry(NTSTATUS code) {
        const auto log = k::eventLog();
        const auto it = std::find_if(log.begin(), log.end(), [code](const k::EventLogEntry& e) {
            return e.errorCode == code;
        });
        if (it == log.end()) return std::nullopt;
        return *it;
    }
    static Bytes transmitRequest(const Bytes& apdu) {
        Bytes request = u32(SCARD_PROTOCOL_T1);
        const Bytes header = u32(8);
        request.insert(request.end(), header.begin(), header.end());
        request.insert(request.end(), apdu.begin(), apdu.end());
        return request;
    }

    zv::sim::UsbHost m_host{{ZORVEDA2K_MODULE, ZORVEDA2K_INF}};
    std::shared_ptr<plat::MemorySerialLine> m_line;
    int m_com = 0;
};

TEST_F(Zorveda2k, StartsOnTheSerialPortAndNamesTheModelItDetects) {
    struct Case {
        UCHAR model;
        const char* name;
    };
    for (const Case& c : {Case{82, "VEDA Std Plus"}, Case{18, "VEDA LumiVEX Plus"}}) {
        SCOPED_TRACE(c.name);
        auto reader = nativeReader(c.model);
        plug(reader);
        EXPECT_EQ(k::interfaceLinks(kReaderInterface).size(), 1u);
        ASSERT_FALSE(reader->displayLog().empty());
        k::UserFile* f = open();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(textAttribute(f, SCARD_ATTR_VENDOR_IFD_TYPE), c.name);
        EXPECT_EQ(textAttribute(f, SCARD_ATTR_VENDOR_NAME), "ZORVA Systems");
        closeAll();
        detach();
        EXPECT_TRUE(k::interfaceLinks(kReaderInterface).empty());
        plat::unplugAllMemorySerialLines();
    }
}

TEST_F(Zorveda2k, ASecondOpenIsRefusedWhileTheFirstWorksAndAfterItsClose) {
    plug(nativeReader(82));
    k::UserFile* first = open();
    ASSERT_NE(first, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(open(&status), nullptr);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(ioctl(first, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    closeAll();
    EXPECT_NE(open(), nullptr);
}

TEST_F(Zorveda2k, ACardIsPoweredAndAnApduGoesThroughTheLibrary) {
    auto reader = nativeReader(82);
    reader->insertCard(echoCard());
    plug(reader);
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    const Result atr = ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.data, zv::sim::makeAtr(zv::sim::Protocol::T1));
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).data, u32(SCARD_SPECIFIC));
    Bytes request = u32(SCARD_PROTOCOL_T1);
    const Bytes header = u32(8), apdu = {0x00, 0xB0, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    request.insert(request.end(), header.begin(), header.end());
    request.insert(request.end(), apdu.begin(), apdu.end());
    const Result answer = ioctl(f, IOCTL_SMARTCARD_TRANSMIT, request, 64);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    ASSERT_EQ(answer.data.size(), 8 + apdu.size() + 2);
    EXPECT_TRUE(std::equal(apdu.begin(), apdu.end(), answer.data.begin() + 8));
}

TEST_F(Zorveda2k, TheCodesOfThisDeviceAndThoseItLacks) {
    plug(nativeReader(82));
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    // The keypad reader's functional units through the reader-direct code.
    const Result units = ioctl(f, kZorvaSpecific, {0x20, 0x13, 0x00, 0x81, 0x00}, 64);
    ASSERT_EQ(units.status, STATUS_SUCCESS);
    EXPECT_EQ(units.data, (Bytes{0x81, 0x03, 0x01, 0x40, 0x50, 0x90, 0x00}));
    struct Case {
        ULONG code;
        Bytes in;
        ULONG out;
        NTSTATUS want;
    };
    const Case cases[] = {
        {kFeatureRequest, {}, 8, STATUS_NOT_SUPPORTED},
        {0x0022214C, Bytes(10, 0), 10, STATUS_NOT_SUPPORTED},  // no converter requests
        {0x001B0004, u32(9600), 0, STATUS_NOT_SUPPORTED},      // nor serial ones
        {IOCTL_SMARTCARD_EJECT, {}, 0, STATUS_NOT_SUPPORTED},
        {IOCTL_SMARTCARD_GET_STATE, {}, 2, STATUS_NOT_SUPPORTED},
        {kZorvaSpecific, {}, 64, STATUS_UNSUCCESSFUL},
        {kRawWrite, {0x01}, 0, STATUS_UNSUCCESSFUL},
        {kRawRead, {}, 8, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ioctl(f, c.code, c.in, c.out).status, c.want);
    }
}

TEST_F(Zorveda2k, RawWriteAndReadReachTheReaderUnframed) {
    auto reader = nativeReader(82);
    plug(reader);
    const std::size_t commands = reader->opcodeLog().size();
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    // The open's first poll pass is over before bytes are put on the line, so that it does not
    // take them for its own answer: it has begun when the reader heard it, and a request (which
    // waits for the pass) has come back after it. The next pass waits for the clock.
    for (int i = 0; i < 10000 && reader->opcodeLog().size() == commands; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(reader->opcodeLog().size(), commands);
    ASSERT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    // The reader's reply frame as it stands: its data come back without header, status byte
    // and checksum, and the status byte (card present) is kept.
    m_line->send(Bytes{0x00, 0x03, 0x12, 0x34, 0x40, 0x65});
    const Result read = ioctl(f, kRawRead, {0x00}, 8);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, (Bytes{0x12, 0x34}));
    // A status command frame written raw is answered by the reader.
    const std::size_t before = reader->opcodeLog().size();
    const Result write = ioctl(f, kRawWrite, {0x0B, 0x00, 0x0B}, 1);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.data.size(), 0u);
    ASSERT_GT(reader->opcodeLog().size(), before);
    EXPECT_EQ(reader->opcodeLog().back(), 11);
    EXPECT_EQ(ioctl(f, kRawRead, {0x00}, 8).status, STATUS_SUCCESS);
    // Longer than the library's buffer: refused and logged, nothing written.
    const std::size_t frames = reader->opcodeLog().size();
    EXPECT_EQ(ioctl(f, kRawWrite, Bytes(300, 0x0B), 1).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(logged(static_cast<NTSTATUS>(0xC0100003)));
    EXPECT_EQ(reader->opcodeLog().size(), frames);
}

TEST_F(Zorveda2k, AReaderThatDoesNotAnswerStillLeavesAStartedDevice) {
    plug(std::make_shared<zv::sim::ScriptedDevice>());
    ASSERT_EQ(k::interfaceLinks(kReaderInterface).size(), 1u);
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(textAttribute(f, SCARD_ATTR_VENDOR_IFD_TYPE), "VEDA");
}

TEST_F(Zorveda2k, SleepWithACardInCompletesTheHeldTrackingRequestOnWaking) {
    auto reader = nativeReader(82);
    reader->insertCard(echoCard());
    plug(reader);
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pollSees(f, SCARD_SWALLOWED));
    auto done = start(f, IOCTL_SMARTCARD_IS_ABSENT);
    k::setSystemSleep();
    k::setSystemWorking();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get().status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
}

TEST_F(Zorveda2k, ARestartStopsAndStartsTheReaderOnThePortAgain) {
    auto reader = nativeReader(82);
    plug(reader);
    const std::size_t detections = reader->displayLog().size();
    ASSERT_EQ(k::restartDevice(zv::serialport::instancePath(kCom)), STATUS_SUCCESS);
    k::waitForPnpIdle();
    // Detected again, on the port the stop closed and the start opened again.
    EXPECT_GT(reader->displayLog().size(), detections);
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(textAttribute(f, SCARD_ATTR_VENDOR_IFD_TYPE), "VEDA Std Plus");
}

TEST_F(Zorveda2k, AHeldTrackingRequestDoesNotCountAgainstAQueriedStop) {
    plug(nativeReader(82));
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    // No card: the library holds the presence request pending; it is no request in progress.
    auto present = start(f, IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_EQ(k::restartDevice(zv::serialport::instancePath(kCom)), STATUS_SUCCESS);
    k::waitForPnpIdle();
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).data, u32(SCARD_ABSENT));
    closeAll();
    // The handle's cleanup completes the held request.
    ASSERT_EQ(present.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(Zorveda2k, ARemovalIsRefusedWhileAHandleIsOpen) {
    plug(nativeReader(82));
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    EXPECT_NE(k::removeDevice(zv::serialport::instancePath(kCom), false), STATUS_SUCCESS);
    closeAll();
    EXPECT_EQ(k::removeDevice(zv::serialport::instancePath(kCom), false), STATUS_SUCCESS);
}

// End to end: the reader model on the master side of a pty, its slave the tty of COM4.
TEST_F(Zorveda2k, OnAPtyPairTheReaderIsDetectedAndACardAnswers) {
    zv::testsupport::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto reader = nativeReader(82);
    reader->insertCard(echoCard());
    zv::sim::PtyReaderRunner runner(pty.master(), reader);
    ASSERT_TRUE(plat::setComPortPath(4, pty.slavePath()));
    attach(4);
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(textAttribute(f, SCARD_ATTR_VENDOR_IFD_TYPE), "VEDA Std Plus");
    const Result atr = ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.data, zv::sim::makeAtr(zv::sim::Protocol::T1));
    closeAll();
    detach();
}

TEST_F(Zorveda2k, APortHeldOpenByAnotherClientStillCarriesTheReaderAndIsNotClosedByTheStop) {
    struct Case {
        bool held;
        int closesAfterRestart;
    };
    for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
        SCOPED_TRACE(c.held ? "held by another client" : "free");
        auto reader = nativeReader(82);
        reader->insertCard(echoCard());
        plug(reader, {.heldByAnotherClient = c.held});
        ASSERT_EQ(k::interfaceLinks(kReaderInterface).size(), 1u);
        ASSERT_EQ(k::restartDevice(zv::serialport::instancePath(kCom)), STATUS_SUCCESS);
        k::waitForPnpIdle();
        const zv::serialport::PortRequests requests = zv::serialport::portRequests(kCom);
        EXPECT_EQ(requests.opens, 2);
        EXPECT_EQ(requests.closes, c.closesAfterRestart);
        // Started again on the port: the reader and its card answer.
        k::UserFile* f = open();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(textAttribute(f, SCARD_ATTR_VENDOR_IFD_TYPE), "VEDA Std Plus");
        const Result atr = ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
        EXPECT_EQ(atr.status, STATUS_SUCCESS);
        closeAll();
        detach();
        plat::unplugAllMemorySerialLines();
    }
}

TEST_F(Zorveda2k, AStartOnASharedInterruptInUseFailsAndIsLoggedWithItsStatus) {
    plug(nativeReader(82), {.sharedInterruptBusy = true});
    EXPECT_TRUE(k::interfaceLinks(kReaderInterface).empty());
    const auto entry = loggedEntry(static_cast<NTSTATUS>(0x40040007));
    ASSERT_TRUE(entry.has_value());
    ASSERT_FALSE(entry->dumpData.empty());
    EXPECT_EQ(entry->dumpData[0], static_cast<ULONG>(STATUS_SHARED_IRQ_BUSY));
    // Never opened, so never closed.
    EXPECT_EQ(zv::serialport::portRequests(kCom).closes, 0);
}

TEST_F(Zorveda2k, AQueriedStopOrSleepIsRefusedWhileATransmitRunsInTheDispatch) {
    auto card = std::make_shared<HeldEchoCard>();
    auto reader = nativeReader(82);
    reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(card));
    plug(reader);
    k::UserFile* f = open();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    card->hold();
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    // Sent from a thread of its own: the dispatch runs on the sender's thread.
    auto transmit = std::async(std::launch::async, [&] {
        return ioctl(f, IOCTL_SMARTCARD_TRANSMIT, transmitRequest(apdu), 64);
    });
    const bool held = card->waitUntilHeld();
    if (held) {
        EXPECT_EQ(k::restartDevice(zv::serialport::instancePath(kCom)), STATUS_DEVICE_BUSY);
        EXPECT_FALSE(k::querySystemSleep());
    }
    card->release();
    ASSERT_TRUE(held);
    ASSERT_EQ(transmit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Result answer = transmit.get();
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.data.size(), 8 + apdu.size() + 2);
    // Nothing in progress now: the stop goes through and the device works after its start.
    EXPECT_EQ(k::restartDevice(zv::serialport::instancePath(kCom)), STATUS_SUCCESS);
    k::waitForPnpIdle();
    EXPECT_EQ(ioctl(f, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
}

TEST_F(Zorveda2k, TransmitsGoByteByByteForExtraGuardTimeOrAReaderOfType3) {
    struct Case {
        const char* what;
        UCHAR model;
        bool spacedCard;
        bool byteWise;
    };
    const Case cases[] = {
        {"plain card", 82, false, false},
        {"card with extra guard time", 82, true, true},
        {"reader of type 3", 9, false, true},
    };
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = nativeReader(c.model);
        auto card = c.spacedCard ? std::make_shared<zv::sim::ApduEchoCard>(spacedAtr())
                                 : std::make_shared<zv::sim::ApduEchoCard>();
        reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(card));
        plug(reader);
        k::UserFile* f = open();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ioctl(f, IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status,
                  STATUS_SUCCESS);
        m_line->clearLog();
        const Result answer = ioctl(f, IOCTL_SMARTCARD_TRANSMIT, transmitRequest(apdu), 64);
        ASSERT_EQ(answer.status, STATUS_SUCCESS);
        ASSERT_EQ(answer.data.size(), 8 + apdu.size() + 2);
        std::size_t single = 0, whole = 0;
        for (const plat::LineEvent& e : m_line->log()) {
            if (e.kind != plat::LineEvent::Kind::HostWrite) continue;
            (e.bytes.size() == 1 ? single : whole) += 1;
        }
        if (c.byteWise) {
            // The transmit's frame (header, the APDU, checksum) one byte per write.
            EXPECT_GE(single, apdu.size() + 3);
        } else {
            EXPECT_EQ(single, 0u);
            EXPECT_GT(whole, 0u);
        }
        if (c.model == 9) {
            EXPECT_EQ(whole, 0u);  // its command frames go byte-wise too
        }
        closeAll();
        detach();
        plat::unplugAllMemorySerialLines();
    }
}

}  // namespace
