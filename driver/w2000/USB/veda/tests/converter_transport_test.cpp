// The converter layer on a simulated USB-to-serial converter, in a private driver host on the
// virtual clock.
#include "converter_fixture.h"

namespace {

using namespace zvdrv;
using namespace zvdrv::testing;
using zv::sim::UsbConverterModel;
using zv::sim::UsbConverterOptions;

// The first three options are checked through the driver's own structures, not the model's, and
// each pointer is asserted before it is used, so a missing pipe ends the test instead of crashing
// it.
TEST_F(ConverterTransport, StartsWithTheFirstInterfaceItsTwoPipesAndTheRegisters) {
    UsbConverterOptions o;
    o.software[3] = 0x20 | 0x40;  // permanent reading, flow control told by register 4
    o.writeFlowControl = true;
    ASSERT_EQ(plug(o), STATUS_SUCCESS);
    USB_CONVERTER* conv = c();
    ASSERT_NE(conv, nullptr);
    ASSERT_NE(conv->InPipe, nullptr);
    ASSERT_NE(conv->OutPipe, nullptr);
    EXPECT_EQ(conv->InPipe->Info.EndpointAddress, 0x81);
    EXPECT_STREQ(conv->InPipe->Name, "\\PIPE00");
    EXPECT_EQ(conv->OutPipe->Info.EndpointAddress, 0x02);
    EXPECT_STREQ(conv->OutPipe->Name, "\\PIPE01");
    // Eight bytes is the ceiling for one transfer, which is why longer frames have to be cut up
    // when they are written.
    EXPECT_EQ(conv->Interface->Pipes[0].MaximumTransferSize, 8u);
    EXPECT_EQ(conv->InterfaceCombinations, 5u);
    EXPECT_TRUE(conv->PermanentReading);
    EXPECT_TRUE(conv->WriteFlowControl);
    EXPECT_TRUE(ReadThreadRuns(conv));
}

TEST_F(ConverterTransport, ARegisterOneWithoutTheFlowBitLeavesRegisterFourUnread) {
    UsbConverterOptions o;
    o.software[3] = 0x00;
    // The model could do flow control, but with bit 0x40 clear in register 1 the driver has no
    // reason to ask, so the flag must stay false.
    o.writeFlowControl = true;
    ASSERT_EQ(plug(o), STATUS_SUCCESS);
    EXPECT_FALSE(c()->PermanentReading);
    EXPECT_FALSE(c()->WriteFlowControl);
    // The record reaches back to the plug, so a read of register 4 during the start would be
    // caught as well.
    for (const auto& call : m_model->vendorCalls()) EXPECT_NE(call.value, 4) << "register 4 read";
}

TEST_F(ConverterTransport, ATwentyByteFrameGoesOutInPacketsOfEightEightAndFour) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    std::vector<std::uint8_t> frame(20);
    // The bytes count up from 0 to 19, so packets that were swapped, repeated or cut short would
    // show when the written stream is compared with the frame.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
    ULONG done = 0;
    ASSERT_EQ(ConverterWrite(c(), frame.data(), 20, &done), STATUS_SUCCESS);
    EXPECT_EQ(done, 20u);
    const auto packets = m_model->outPackets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].size(), 8u);
    EXPECT_EQ(packets[1].size(), 8u);
    EXPECT_EQ(packets[2].size(), 4u);
    EXPECT_EQ(m_model->written(), frame);
}

// Seventeen bytes go out as 8, 8 and 1. Only a packet with more bytes to follow is waited for, so
// the last one adds no register reads and no delay.
TEST_F(ConverterTransport, WithWriteFlowControlEachPacketWaitsForTheReadyBit) {
    UsbConverterOptions o;
    o.software[3] = 0x40;
    o.writeFlowControl = true;
    // Two busy answers come before the ready one, which makes three reads for each wait.
    o.busyReads = 2;
    ASSERT_EQ(plug(o), STATUS_SUCCESS);
    // The start itself reads register 4 when the flow bit is set. Without clearing the record that
    // read would be added to the six counted below.
    m_model->clearRecord();
    const auto start = now();
    std::vector<std::uint8_t> frame(17, 0x55);
    ULONG done = 0;
    ASSERT_EQ(ConverterWrite(c(), frame.data(), 17, &done), STATUS_SUCCESS);
    // Two packets leave bytes behind them: three register reads each, 8 ms apart.
    int reads = 0;
    for (const auto& call : m_model->vendorCalls()) reads += call.in && call.value == 4;
    EXPECT_EQ(reads, 6);
    // Three reads have two gaps of 8 ms between them, so two waits take at least 2 x 2 x 8 = 32 ms
    // on the virtual clock.
    EXPECT_GE(now() - start, std::chrono::milliseconds(32));
}

TEST_F(ConverterTransport, AReadTakesWhatItAskedForAndLeavesTheRest) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    // This is what the simulated reader sends back once it has heard the ping, so it must be set
    // before the write.
    m_reader->answer = {1, 2, 3, 4, 5};
    const std::uint8_t ping = 0xAA;
    ULONG done = 0;
    ASSERT_EQ(ConverterWrite(c(), &ping, 1, &done), STATUS_SUCCESS);
    UCHAR buffer[8] = {};
    ASSERT_EQ(ConverterRead(c(), buffer, 5, &done), STATUS_SUCCESS);  // waits for all five
    EXPECT_EQ(done, 5u);
    m_reader->answer = {1, 2, 3, 4, 5};
    ASSERT_EQ(ConverterWrite(c(), &ping, 1, &done), STATUS_SUCCESS);
    // No read is waiting at this point, so the thread's reading is switched on by hand. The five
    // bytes then collect in the ring rather than going straight to a caller.
    SetReadEnable(c(), TRUE);
    m_host.clock().advance(std::chrono::milliseconds(20));
    // The thread fetched the answer into the buffer meanwhile.
    for (int i = 0; i < 2000 && RingCount(&c()->Ring) < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The poll above runs in real time because the thread does, and it gives up after about two
    // seconds. This assertion turns that into a clear failure.
    ASSERT_EQ(RingCount(&c()->Ring), 5u);
    // The time is taken only once the bytes are in the ring, so any wait seen afterwards belongs
    // to the read.
    const auto before = now();
    ASSERT_EQ(ConverterRead(c(), buffer, 2, &done), STATUS_SUCCESS);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(now(), before) << "a read that finds its bytes does not wait";
    EXPECT_EQ(RingCount(&c()->Ring), 3u);
}

struct TimeoutCase {
    const char* name;
    // The order is read interval, read multiplier, read constant, write multiplier, write
    // constant. Only the first three matter to these reads.
    SERIAL_TIMEOUTS timeouts;
    // The waits fit a slice of eight times the multiplier, taken as at least 1, and as many whole
    // slices as go into the constant, but at least one. For 50 and 5000 that is 5000 / 400 = 12
    // slices, 4800 ms. The wait can therefore be shorter than the constant, or longer, as with
    // 8000 ms for 5000.
    std::chrono::milliseconds waited;
};

class ConverterReadTimeouts : public ConverterTransport,
                              public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ConverterReadTimeouts, AReadWithoutDataWaitsItsSlicesAndTimesOut) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    c()->Timeouts = GetParam().timeouts;
    UCHAR buffer[2];
    // The count starts at a value that is not zero, so the check below proves that a timed-out
    // read writes it.
    ULONG done = 7;
    const auto start = now();
    EXPECT_EQ(ConverterRead(c(), buffer, 2, &done), STATUS_TIMEOUT);
    EXPECT_EQ(done, 0u);
    // Equality holds because the time is virtual: the read must sleep exactly its slices, and one
    // slice more or less fails.
    EXPECT_EQ(now() - start, GetParam().waited);
}

// The last argument names each test after its case. Googletest needs these names to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Slices, ConverterReadTimeouts,
    ::testing::Values(
        // The reader layer's time-outs: one slice of 8 s.
        TimeoutCase{"ReaderLayer", {1000, 1000, 5000, 0, 0}, std::chrono::milliseconds(8000)},
        // The emulation's initial ones: slices of 400 ms, 12 of them.
        TimeoutCase{"Initial", {50, 50, 5000, 50, 50}, std::chrono::milliseconds(4800)},
        // A zero multiplier still waits in slices, never in a spin.
        TimeoutCase{"NoMultiplier", {0, 0, 100, 0, 0}, std::chrono::milliseconds(96)}),
    [](const auto& info) { return std::string(info.param.name); });

// The ring holds 512 bytes. With 508 in it, eight more would make 516, so none of them is taken,
// not even the four that would fit. Four more make exactly 512 and are accepted, so a full ring
// must not be mistaken for an empty one.
TEST_F(ConverterTransport, BytesThatWouldOverflowTheBufferAreDroppedWhole) {
    CONVERTER_RING_BUFFER ring;
    RingInit(&ring);
    std::vector<UCHAR> bytes(508, 0x11);
    RingAppend(&ring, bytes.data(), 508, FALSE);
    const UCHAR more[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    RingAppend(&ring, more, 8, FALSE);
    EXPECT_EQ(RingCount(&ring), 508u);
    RingAppend(&ring, more, 4, FALSE);
    EXPECT_EQ(RingCount(&ring), 512u);
}

TEST_F(ConverterTransport, TheFrameEventWaitsForAWholeReplyFrame) {
    struct Case {
        std::vector<UCHAR> bytes;
        bool whole;
    };
    // The second byte counts what follows it, without the closing check byte: a length of 3 needs
    // 2 + 3 + 1 = 6 bytes, and a length of 0 needs 3. The check byte is the XOR of the rest, here
    // 0x72. The case starting with 0x7F is long enough for its length and still does not count, so
    // the length alone does not decide.
    const Case cases[] = {
        {{0x00, 0x03, 0xAA, 0xBB, 0x60}, false},
        {{0x00, 0x03, 0xAA, 0xBB, 0x60, 0x72}, true},
        {{0x00, 0x01}, false},
        {{0x00, 0x00, 0x00}, true},
        {{0x7F, 0x00, 0x00, 0x00}, false},
        {{0x80, 0x00}, false},
    };
    for (const auto& k : cases) {
        // Ring and event are new for each case. A notification event stays signalled until it is
        // reset, so a shared one would carry a whole frame over into the next case.
        CONVERTER_RING_BUFFER ring;
        RingInit(&ring);
        KEVENT frame;
        KeInitializeEvent(&frame, NotificationEvent, FALSE);
        RingRegisterFrameEvent(&ring, &frame);
        RingAppend(&ring, k.bytes.data(), static_cast<ULONG>(k.bytes.size()), TRUE);
        EXPECT_EQ(KeReadStateEvent(&frame) != 0, k.whole) << k.bytes.size() << " bytes";
    }
}

TEST_F(ConverterTransport, AReadWithoutTheThreadIsOneTransferThatTheWatchdogEnds) {
    // The switch has to be set before the plug, because the start is what launches the thread.
    g_startReadThread = false;
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    UCHAR buffer[9];
    ULONG done = 0;
    // Nine bytes exceed the eight of one packet. Without the thread there is no ring to gather
    // several packets, so the read is refused without waiting.
    EXPECT_EQ(ConverterRead(c(), buffer, 9, &done), STATUS_INVALID_USER_BUFFER);
    // Nothing comes: the transfer hangs until the 2.5 s watchdog cancels it.
    std::thread mover([this] {
        // The read blocks this test's own thread, so another one moves the clock: 40 steps of 100
        // ms make 4 s, well past the watchdog's 2.5 s.
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_host.clock().advance(std::chrono::milliseconds(100));
        }
    });
    const auto start = now();
    EXPECT_EQ(ConverterRead(c(), buffer, 2, &done), STATUS_CANCELLED);
    // The join comes before the next exchange, so that nothing but the test moves the clock from
    // here on.
    mover.join();
    EXPECT_GE(now() - start, std::chrono::milliseconds(2500));
    m_reader->answer = {0x10, 0x20, 0x30};
    const UCHAR ping = 1;
    ASSERT_EQ(ConverterWrite(c(), &ping, 1, &done), STATUS_SUCCESS);
    m_host.clock().advance(std::chrono::milliseconds(5));
    ASSERT_EQ(ConverterRead(c(), buffer, 2, &done), STATUS_SUCCESS);
    EXPECT_EQ(done, 2u) << "the transfer's third byte is lost to a read of two";
    EXPECT_EQ(buffer[1], 0x20);
}

TEST_F(ConverterTransport, AReadThatStandsBackForARequestReportsNothingMoved) {
    g_startReadThread = false;
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    ASSERT_NE(c()->InPipe, nullptr);
    // A request waits for the device mutex: the read transfer is not handed down. Had it
    // reported the length it asked for, the read thread would take its last packet twice.
    InterlockedIncrement(&c()->MutexWanted);
    UCHAR packet[8] = {};
    _URB_BULK_OR_INTERRUPT_TRANSFER urb{};
    // The builder stores a length of 8 in the URB. The zero expected below can therefore only come
    // from the submit call.
    UsbBuildInterruptOrBulkTransferRequest(
        reinterpret_cast<PURB>(&urb), sizeof urb, c()->InPipe->Info.PipeHandle, packet, nullptr,
        sizeof packet, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_EQ(SubmitUrb(c(), reinterpret_cast<PURB>(&urb), TRUE), STATUS_CANCELLED);
    EXPECT_EQ(urb.TransferBufferLength, 0u);
    // This balances the increment above, so that later transfers do not stand back for a request
    // that does not exist.
    InterlockedDecrement(&c()->MutexWanted);
}

struct FollowCase {
    USHORT code;
    // The position in this list is the number of the alternate setting, and the value is the
    // polling interval that setting offers in milliseconds.
    std::vector<std::uint8_t> intervals;
    std::uint8_t alternate;
};

TEST_F(ConverterTransport, FollowingTheBaudRateSelectsTheClosestPollingInterval) {
    // The times in the remarks equal eight characters of eleven bits at the given rate, rounded
    // down: 88 bits at 9600 baud take 9.17 ms, so 9. The last row is unsorted, so the search has
    // to compare every interval and cannot stop at the first that is small enough.
    const FollowCase cases[] = {
        {0x0200, {10, 8, 4, 2, 1}, 1},  // 9600: 9 ms, 8 and 10 tie, the smaller wins
        {0x0400, {10, 8, 4, 2, 1}, 2},  // 19200: 4 ms
        {0x4000, {10, 8, 4, 2, 1}, 4},  // 115200: 0 ms, 1 is closest
        {0x0100, {10, 8, 4, 2, 1}, 0},  // 1200: 73 ms
        {0x1000, {3, 1, 2}, 2},         // 38400: 2 ms
    };
    for (const auto& k : cases) {
        UsbConverterOptions o;
        o.intervals = k.intervals;
        ASSERT_EQ(plug(o), STATUS_SUCCESS);
        ASSERT_EQ(FollowBaudRate(c(), k.code), STATUS_SUCCESS);
        EXPECT_EQ(m_model->alternate(), k.alternate) << "code " << std::hex << k.code;
        // The switch must show on both sides, in the model and in the driver's interface record.
        // The input pipe has to be taken from the new setting too, which its interval proves.
        EXPECT_EQ(c()->Interface->AlternateSetting, k.alternate);
        ASSERT_NE(c()->InPipe, nullptr);
        EXPECT_EQ(c()->InPipe->Info.Interval, k.intervals[k.alternate]);
        // The intervals are fixed when a model is plugged in, so each case removes its converter
        // before the next arrives.
        m_host.unplug(m_port);
        m_port = 0;
    }
}

TEST_F(ConverterTransport, VendorReadsReturnTheReplyAsTwoWords) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    // Both words go in and come out: value names register 2 on the way in and is overwritten by
    // the reply.
    USHORT value = 2, index = 0;
    ASSERT_EQ(ConverterVendorRead(c(), kVendorRegister, &value, &index, TRUE), STATUS_SUCCESS);
    // The reply is little-endian: bytes 2 and 1 give 2 + 1 x 256 = 0x0102.
    EXPECT_EQ(value, 0x0102);  // hardware bytes 2, 1
    EXPECT_EQ(index, 0x0004);  // 0x04, 0
    ASSERT_EQ(ConverterVendorWrite(c(), kVendorModem, 0x04, 0), STATUS_SUCCESS);
    EXPECT_TRUE(m_model->dtr());
    ASSERT_EQ(ConverterVendorCommand(c(), 0x33), STATUS_SUCCESS);
    const auto calls = m_model->vendorCalls();
    ASSERT_FALSE(calls.empty());
    // The caller gives only the code. The command call adds request 0x10 itself and sends the code
    // as the value of an outgoing transfer.
    EXPECT_EQ(calls.back().request, 0x10);
    EXPECT_FALSE(calls.back().in);
    EXPECT_EQ(calls.back().value, 0x33);
}

TEST_F(ConverterTransport, AShortConfigurationDescriptorFailsTheStart) {
    auto& clock = m_host.clock();
    // The model is built here by hand because its descriptor must be damaged before the driver
    // reads it, which happens during the plug.
    auto model = std::make_shared<UsbConverterModel>(
        m_reader, UsbConverterOptions{},
        [&clock](std::chrono::milliseconds d, std::function<void()> f) {
            clock.at(d, std::move(f));
        },
        [&clock] { return clock.elapsed(); });
    // The length is stored low byte first, so these two bytes say 8, less than the nine bytes of
    // the descriptor's own header.
    model->configuration()[2] = 8;  // wTotalLength below 9
    model->configuration()[3] = 0;
    m_model = model;
    m_port = m_host.plug(model);
    std::lock_guard g(g_lock);
    EXPECT_EQ(g_start, STATUS_DEVICE_CONFIGURATION_ERROR);
}

TEST_F(ConverterTransport, AnUnplugClearsStartedAndReleasesAWaitingRead) {
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    USB_CONVERTER* conv = c();
    // The constant is one hour, so the read cannot plausibly run out by itself before the unplug.
    conv->Timeouts = {1000, 1000, 3600000, 0, 0};
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    // The flag stays set until the read has returned, marking a user that is still inside the
    // driver while the device goes away.
    g_users = 1;
    std::thread reader([&] {
        UCHAR b[4];
        ULONG done = 0;
        result = ConverterRead(conv, b, 4, &done);
        g_users = 0;
    });
    // The read has enabled the thread's reading: its transfer is out.
    while (m_model->pendingReads(UsbConverterModel::kIn) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zv::usbd::detach(m_port);
    m_port = 0;
    reader.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
    // An ordinary time-out would give the same status, so only the clock tells that the unplug
    // ended the read early.
    EXPECT_LT(m_host.clock().elapsed(), std::chrono::milliseconds(3600000));
    // Removal is handled apart from the detach, so it must have finished before the value it
    // recorded is looked at.
    zv::kernel::waitForPnpIdle();
    EXPECT_EQ(g_startedAtRemove.load(), 0);
}

}  // namespace
