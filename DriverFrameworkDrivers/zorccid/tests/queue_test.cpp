// The command queue on the virtual clock against the simulated reader: time extensions, replies
// across slots, the abort sequence and its bounded ends, sequence numbers, a broken transfer, a
// split reply, the power-on hold, interactive commands, restart and unplug.
#include <atomic>
#include <fstream>

#include "ccid_fixture.h"

namespace zorccid::testing {
namespace {

using std::chrono::milliseconds;
using zv::sim::CcidReaderConfig;
using zv::sim::CcidScript;
using zv::sim::EchoCard;

const std::vector<UCHAR> kApdu{0x00, 0xA4, 0x04, 0x00};

// Gives the tests a reader with a powered card in each slot and keeps the reader model at hand, so
// a test can script the next reply and then compare what the driver reported with what the reader
// saw.
class QueueTest : public CcidTest {
  protected:
    // Cards go in before the device starts, and each slot is then powered on. Null means the start
    // or a power-on failed, so callers must assert on it. The power-on commands stay in the
    // reader's log, which is why tests count from a size taken later or look from the end.
    KCcidUsbDevice* powered(CcidReaderConfig c = {}) {
        m_reader = makeReader(std::move(c));
        // maxSlotIndex is the highest index, not a count: the value 1 gives slots 0 and 1.
        for (UCHAR s = 0; s <= m_reader->config().maxSlotIndex; ++s)
            m_reader->insertCard(s, std::make_shared<EchoCard>(), false);
        KCcidUsbDevice* d = start(m_reader);
        if (!d) return nullptr;
        for (UCHAR s = 0; s < d->SlotCount(); ++s) {
            if (!send(d, PC_to_RDR_IccPowerOn, s, {}, 0).ok) return nullptr;
        }
        return d;
    }
    // Virtual time between the command of that type and the first later one of another type.
    milliseconds commandTime(UCHAR type, std::size_t nth = 0) {
        std::size_t seen = 0;
        for (const auto& c : m_reader->commands()) {
            // The counter moves only when the type matches, because the second operand is skipped
            // otherwise; nth therefore counts from 0 among commands of this type. The result is
            // the reader's own time stamp, or -1 ms when there are too few such commands.
            if (c.type == type && seen++ == nth) return c.at;
        }
        return milliseconds(-1);
    }
    // Null until a test or powered() sets it. Each powered() call puts in a new model, so its
    // command and abort logs start afresh.
    std::shared_ptr<zv::sim::CcidReaderModel> m_reader;
};

TEST_F(QueueTest, TimeExtensionsLengthenTheWaitByProtocolAndLevel) {
    // An extension adds time only in the two APDU-level cases: for T=1 it is 1600 ms * 3 = 4800,
    // for T=0 twice 1000 ms * 3 = 6000. At character and TPDU level the wait must stay as it was.
    struct Case {
        const char* name;
        ULONG features;
        ULONG protocol;
        UCHAR multiplier;
        long extraMs;
    } cases[] = {
        {"T=1 at APDU level, BWT 1.6 s, m 3", 0x000204BA, SCARD_PROTOCOL_T1, 3, 4800},
        {"T=0 at APDU level, WT 1 s, m 3", 0x000204BA, SCARD_PROTOCOL_T0, 3, 6000},
        {"character level", 0x000004BA, SCARD_PROTOCOL_T1, 3, 0},
        {"T=1 at TPDU level", 0x000104BA, SCARD_PROTOCOL_T1, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CcidReaderConfig config;
        config.features = c.features;
        KCcidUsbDevice* d = powered(config);
        ASSERT_NE(d, nullptr);
        // Set after the power-on, so that the transfer below is timed by the protocol of the case.
        m_slots[0]->protocol = c.protocol;
        CcidScript s;
        // The reader asks once for more time and then says nothing, so the command can end only
        // through the time-out and the abort, whose moment shows how long the driver waited.
        s.timeExtensions = 1;
        s.extensionMultiplier = c.multiplier;
        s.silent = true;
        m_reader->script(s);
        // A long time-out: the extension is in long before it runs out, however busy the
        // machine is.
        const Exchange e = send(d, PC_to_RDR_XfrBlock, 0, kApdu, 60000);
        EXPECT_FALSE(e.ok);
        ASSERT_GE(e.reply.size(), kHeaderLength);
        EXPECT_EQ(ReplyHeader::Error(e.reply.data()), kErrorMute);
        // The abort request goes out after the time-out (60000 ms and TimeoutDelta 5000) and the
        // extension granted; the waiter's own waits are the only ones that move time here.
        ASSERT_EQ(m_reader->abortRequestTimes().size(), 1u);
        const auto aborted = m_reader->abortRequestTimes()[0] - commandTime(PC_to_RDR_XfrBlock);
        // The reader stamps the command when its transfer arrives; another thread's timed wait
        // can move the virtual clock before that, so the span may come out shorter, never longer.
        EXPECT_LE(aborted.count(), 65000 + c.extraMs + 100);
        // The slack of 1000 ms is well below the smallest extension of 4800 ms. For T=1 the span
        // must lie between 68800 and 69900 ms, so a driver that ignored the extension would fail
        // here.
        EXPECT_GE(aborted.count(), 65000 + c.extraMs - 1000);
        // The next case plugs in a reader of its own, so this one has to leave the port first.
        m_host.unplug(m_port);
    }
}

TEST_F(QueueTest, TwoSlotsAnsweredInReverseOrderCompleteTheRightCommands) {
    CcidReaderConfig config;
    config.maxSlotIndex = 1;
    // Both commands must be in flight together. With one at a time the second would wait for the
    // first, whose reply the reader is holding back until two have arrived.
    config.maxBusySlots = 2;
    KCcidUsbDevice* d = powered(config);
    ASSERT_NE(d, nullptr);
    m_reader->holdReplies(2);
    Exchange a, b;
    const std::size_t before = m_reader->commands().size();
    std::thread first([&] { a = send(d, PC_to_RDR_XfrBlock, 0, {0x01, 0x02}, 0); });
    // The second thread starts only when the first command has reached the reader; this fixes the
    // order of sending and makes the reversed replies meaningful.
    ASSERT_TRUE(m_reader->waitForCommands(before + 1));
    std::thread second([&] { b = send(d, PC_to_RDR_XfrBlock, 1, {0x03}, 0); });
    first.join();
    second.join();
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(std::vector<UCHAR>(a.reply.begin() + 10, a.reply.end()),
              (std::vector<UCHAR>{0x01, 0x02, 0x90, 0x00}));
    EXPECT_EQ(std::vector<UCHAR>(b.reply.begin() + 10, b.reply.end()),
              (std::vector<UCHAR>{0x03, 0x90, 0x00}));
    // The second command's reply came first.
    const auto log = m_reader->log();
    std::vector<UCHAR> inSlots;
    for (const auto& l : log) {
        // Byte 5 of a CCID reply is its slot, so shorter transfers are passed over. The power-on
        // replies are in the log as well, and for that reason only the last two entries are
        // compared.
        if (l.kind == zv::sim::UsbLogEntry::Kind::In && l.endpoint == 0x82 && l.data.size() > 5)
            inSlots.push_back(l.data[5]);
    }
    ASSERT_GE(inSlots.size(), 2u);
    EXPECT_EQ(inSlots[inSlots.size() - 2], 1);
    EXPECT_EQ(inSlots.back(), 0);
}

TEST_F(QueueTest, SilentReaderIsAbortedAndTheCommandEndsAsCardMute) {
    KCcidUsbDevice* d = powered();
    ASSERT_NE(d, nullptr);
    CcidScript s;
    s.silent = true;
    m_reader->script(s);
    const Exchange e = send(d, PC_to_RDR_XfrBlock, 0, kApdu, 1000);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(ReplyHeader::Error(e.reply.data()), kErrorMute);  // the reader's "aborted"
    const auto cmds = m_reader->commands();
    ASSERT_GE(cmds.size(), 3u);
    // The log ends with the transfer and then its abort; the power-on before them accounts for the
    // minimum of three.
    const auto& xfr = cmds[cmds.size() - 2];
    const auto& abort = cmds.back();
    EXPECT_EQ(abort.type, PC_to_RDR_Abort);
    ASSERT_EQ(m_reader->abortRequests().size(), 1u);
    // An abort goes out twice, as a request and as a command, and both must carry the same slot
    // and sequence number for the reader to pair them. The number is the one after the transfer's,
    // with the cast covering 255 to 0.
    EXPECT_EQ(m_reader->abortRequests()[0], std::make_pair(UCHAR{0}, abort.seq));
    EXPECT_EQ(abort.seq, static_cast<UCHAR>(xfr.seq + 1));
    // The abort's reply freed its command: the reader takes the next one at once.
    EXPECT_TRUE(send(d, PC_to_RDR_XfrBlock, 0, kApdu, 1000).ok);
}

TEST_F(QueueTest, SilenceAfterTheAbortAndNoAbortSupportEndWithinTheirBounds) {
    for (bool abortSupport : {true, false}) {
        SCOPED_TRACE(abortSupport ? "silent after the abort" : "no abort support");
        // The registry value is written before powered() starts the device of the second round, so
        // that it is there when that device comes up.
        if (!abortSupport)
            setDword(enumKey("USB\\VID_E7A2&PID_3001\\0002") + "\\Device Parameters",
                     "NoAbortSupport", 1);
        KCcidUsbDevice* d = powered();
        ASSERT_NE(d, nullptr);
        CcidScript s;
        s.silent = true;
        s.silentAfterAbort = true;
        m_reader->script(s);
        // Measured on the virtual clock, so the bound of 11200 ms below costs no real waiting.
        const auto before = m_host.clock().elapsed();
        const Exchange e = send(d, PC_to_RDR_XfrBlock, 0, kApdu, 1000);
        const auto took = m_host.clock().elapsed() - before;
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(ReplyHeader::Error(e.reply.data()), kErrorMute);
        // The time-out with TimeoutDelta, then TimeoutDelta more for the abort's reply.
        EXPECT_LE(took.count(), 1000 + 5000 + 5000 + 200);
        EXPECT_EQ(m_reader->abortRequests().size(), abortSupport ? 1u : 0u);
        // The slot is usable again and may abort again.
        EXPECT_TRUE(send(d, PC_to_RDR_GetSlotStatus, 0, {}, 1000).ok);
        // A script serves one command, as the successful slot status shows, so it is loaded again
        // for the second transfer. The abort count reaching 2 then proves that the first abort
        // left nothing behind that blocks another.
        m_reader->script(s);
        EXPECT_FALSE(send(d, PC_to_RDR_XfrBlock, 0, kApdu, 1000).ok);
        EXPECT_EQ(m_reader->abortRequests().size(), abortSupport ? 2u : 0u);
        m_host.unplug(m_port);
    }
}

TEST_F(QueueTest, NoBusySlotsNamedMeansOneCommandAtATime) {
    CcidReaderConfig config;
    // Zero has to be treated as one. Taken literally it would leave no room for a command, and
    // even the power-on in powered() could not go out.
    config.maxBusySlots = 0;
    KCcidUsbDevice* d = powered(config);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(send(d, PC_to_RDR_XfrBlock, 0, kApdu, 1000).ok);
    EXPECT_TRUE(send(d, PC_to_RDR_GetSlotStatus, 0, {}, 1000).ok);
}

TEST_F(QueueTest, SequenceNumbersWrapWithoutLosingAReply) {
    KCcidUsbDevice* d = powered();
    ASSERT_NE(d, nullptr);
    // More than 256 commands are needed to pass the end of the one-byte number; 300 pass it once.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(send(d, PC_to_RDR_GetSlotStatus, 0, {}, 1000).ok) << i;
    const auto cmds = m_reader->commands();
    bool wrapped = false;
    for (std::size_t i = 1; i < cmds.size(); ++i) {
        // The addition is done in int, so without the cast the step from 255 would be compared
        // with 256 instead of 0.
        EXPECT_EQ(cmds[i].seq, static_cast<UCHAR>(cmds[i - 1].seq + 1));
        wrapped |= cmds[i - 1].seq == 255 && cmds[i].seq == 0;
    }
    // Guards the loop itself: it shows that the step from 255 to 0 really occurred in the log.
    EXPECT_TRUE(wrapped);
}

TEST_F(QueueTest, ShortTransferFailsEverythingAndLaterCommandsFailAtOnce) {
    KCcidUsbDevice* d = powered();
    ASSERT_NE(d, nullptr);
    CcidScript s;
    // Five bytes are half a CCID header, so no slot or sequence number can be matched to a waiting
    // command.
    s.raw = std::vector<std::uint8_t>{0x80, 0x00, 0x00, 0x00, 0x00};
    m_reader->script(s);
    const Exchange e = send(d, PC_to_RDR_XfrBlock, 0, kApdu, 1000);
    EXPECT_FALSE(e.ok);
    // The reader never sent a usable header, so the failed status and hardware error in the reply
    // come from the driver. Callers can thus read the header after this failure too.
    EXPECT_EQ(ReplyHeader::Status(e.reply.data()), kStatusFailed);
    EXPECT_EQ(ReplyHeader::Error(e.reply.data()), kErrorHardware);
    EXPECT_EQ(m_slots[0]->failed, STATUS_DATA_ERROR);
    // Taken after the failure, so that an unchanged count shows the next command was turned down
    // before it was sent.
    const auto sent = m_reader->commands().size();
    EXPECT_FALSE(send(d, PC_to_RDR_GetSlotStatus, 0, {}, 1000).ok);
    EXPECT_EQ(m_reader->commands().size(), sent);  // nothing more reached the reader
}

TEST_F(QueueTest, BadRepliesFailTheDevice) {
    // Nine bytes are one short of a header. A length of 0xFFFFFFFF plus ten header bytes would
    // wrap to 9 in 32 bits, so this case also catches a size check that overflows. The last case
    // is well formed but names slot 7 on a reader that has no such slot.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;
        NTSTATUS status;
    } cases[] = {
        {"1 byte", {0x80}, STATUS_DATA_ERROR},
        {"9 bytes", {0x80, 0, 0, 0, 0, 0, 1, 0, 0}, STATUS_DATA_ERROR},
        // STATUS_BUFFER_OVERFLOW is no failure code: the requests fail as unsuccessful.
        {"length past the buffer",
         {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0, 0},
         STATUS_UNSUCCESSFUL},
        {"slot that does not exist", {0x80, 0, 0, 0, 0, 7, 1, 0, 0, 0}, STATUS_DATA_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KCcidUsbDevice* d = powered();
        ASSERT_NE(d, nullptr);
        CcidScript s;
        s.raw = c.reply;
        m_reader->script(s);
        EXPECT_FALSE(send(d, PC_to_RDR_XfrBlock, 0, kApdu, 1000).ok);
        EXPECT_EQ(m_slots[0]->failed, c.status);
        // A failed device turns down later commands, so each case needs a newly plugged one.
        m_host.unplug(m_port);
    }
}

TEST_F(QueueTest, SplitReplyIsJoinedBeforeItIsMatched) {
    KCcidUsbDevice* d = powered();
    ASSERT_NE(d, nullptr);
    CcidScript s;
    // The reply comes in pieces. The six echoed bytes and 90 00 must arrive complete and in order,
    // with no second header or gap among them.
    s.split = true;
    m_reader->script(s);
    const Exchange e = send(d, PC_to_RDR_XfrBlock, 0, {1, 2, 3, 4, 5, 6}, 1000);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(std::vector<UCHAR>(e.reply.begin() + 10, e.reply.end()),
              (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 0x90, 0x00}));
}

TEST_F(QueueTest, PowerOnWaitsEmvWaitTimeAfterAnInactiveReply) {
    // Set up by hand because powered() would already activate the card, and the hold under test
    // needs a card that is present but inactive.
    m_reader = makeReader();
    m_reader->insertCard(0, std::make_shared<EchoCard>(), false);
    KCcidUsbDevice* d = start(m_reader);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(send(d, PC_to_RDR_GetSlotStatus, 0, {}, 1000).ok);  // present, inactive
    {
        // The power-on is held on the virtual clock, so something has to move that clock while
        // this thread waits. The block ends the ticker before the second measurement, which it
        // would distort.
        Ticker ticker(m_host.clock());
        ASSERT_TRUE(send(d, PC_to_RDR_IccPowerOn, 0, {}, 1000).ok);
    }
    // emvWaitTime 1000000 (100-ns units): 100 ms.
    EXPECT_GE((commandTime(PC_to_RDR_IccPowerOn) - commandTime(PC_to_RDR_GetSlotStatus)).count(),
              100);
    // An active card arms no hold.
    // Without a time-out nothing moves time while the command goes out.
    const auto before = m_host.clock().elapsed();
    ASSERT_TRUE(send(d, PC_to_RDR_IccPowerOn, 0, {}, 0).ok);
    // Index 1 picks the second power-on. Starting from a time taken just before it, less than 100
    // ms shows that the hold was not applied again.
    EXPECT_LT((commandTime(PC_to_RDR_IccPowerOn, 1) - before).count(), 100);
}

// Answers HandleFinishIRP with a fixed value and counts how the runs end. The counters are atomic
// because InteractiveDone may run on the command's thread while the test's thread goes on.
struct TestHandler : KCcidInteractiveHandler {
    std::atomic<int> finished{0}, kept{0};
    // A plain bool is enough: it is changed only between runs, after InteractiveReply has waited
    // for the previous thread to end.
    bool finish = true;
    bool HandleFinishIRP(const UCHAR*, ULONG) override { return finish; }
    void InteractiveDone(bool f) override { (f ? finished : kept)++; }
};

TEST_F(QueueTest, InteractiveCommandsBesideOthersNeverDeadlock) {
    // One command in flight at a time: the other slot's commands wait for the interactive one.
    CcidReaderConfig config;
    config.maxSlotIndex = 1;
    KCcidUsbDevice* d = powered(config);
    ASSERT_NE(d, nullptr);
    TestHandler handler;
    std::atomic<bool> stop{false};
    std::atomic<int> others{0};
    std::thread other([&] {
        while (!stop) {
            send(d, PC_to_RDR_GetSlotStatus, 1, {}, 1000);
            ++others;
        }
    });
    constexpr int kRuns = 60;
    for (int i = 0; i < kRuns; ++i) {
        // Every third run meets a silent reader and must go through the time-out. Even ones such
        // as 0 and 6 also get no answer to the abort, odd ones such as 3 and 9 do, so both ends of
        // the abort sequence are mixed with normal runs.
        if (i % 3 == 0) {
            CcidScript s;
            s.silent = true;
            s.silentAfterAbort = i % 2 == 0;
            m_reader->script(s);
        }
        KCcidCommand* c = KCcidCommand::Make(PC_to_RDR_Secure, 0, 4);
        ASSERT_NE(c, nullptr);
        handler.finish = i % 2 == 0;
        const NTSTATUS s = d->StartInteractiveCommand(c, 1000, &handler);
        ASSERT_TRUE(s == STATUS_PENDING || s == STATUS_SUCCESS);
        // Without this wait the next run could change the handler or start a command while the
        // last one is still active.
        d->InteractiveReply();  // waits for the thread's end
    }
    stop = true;
    other.join();
    d->ReleaseInteractiveReply();
    // Each run must report its end exactly once, whether finished, kept or aborted. A lost or
    // doubled call makes the sum differ from 60.
    EXPECT_EQ(handler.finished + handler.kept, kRuns);
    EXPECT_GT(others.load(), 0);
}

TEST_F(QueueTest, RestartResetsTheSequenceAndTheFailedFlag) {
    KCcidUsbDevice* d = powered();
    ASSERT_NE(d, nullptr);
    CcidScript s;
    s.raw = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
    m_reader->script(s);
    EXPECT_FALSE(send(d, PC_to_RDR_XfrBlock, 0, kApdu, 1000).ok);
    // Shows that the failure lasts beyond the command that met it, so the success after the
    // restart is really due to the restart.
    EXPECT_FALSE(send(d, PC_to_RDR_GetSlotStatus, 0, {}, 1000).ok);
    ASSERT_EQ(zv::kernel::restartDevice(zv::usbd::instancePath(m_port)), STATUS_SUCCESS);
    EXPECT_TRUE(send(d, PC_to_RDR_GetSlotStatus, 0, {}, 1000).ok);
    // The slot status is the first command after the restart, so its number 0 shows that counting
    // began anew.
    EXPECT_EQ(m_reader->commands().back().seq, 0);
}

TEST_F(QueueTest, UnplugFailsTheCommandsInFlightAndLeavesNoThread) {
    KCcidUsbDevice* d = powered();
    ASSERT_NE(d, nullptr);
    // The reply goes to the slot's own buffer, which outlives the device.
    std::vector<UCHAR> buffer(271);
    // From here on, replies for slot 0 go to this buffer, which must stay alive until the waiter
    // has been joined.
    d->AttachSlot(0, m_slots[0].get(), buffer.data(), static_cast<ULONG>(buffer.size()));
    CcidScript s;
    s.silent = true;
    m_reader->script(s);
    KCcidCommand* c = KCcidCommand::Make(PC_to_RDR_XfrBlock, 0, 4);
    ASSERT_NE(c, nullptr);
    bool ok = true;
    const std::size_t before = m_reader->commands().size();
    // With time-out 0 and a silent reader nothing but the unplug can end the wait.
    std::thread waiter([&] { ok = d->SendCommandAndWait(c, 0); });
    // The port is unplugged only when the command has reached the reader; earlier, the test would
    // cover a command that had not been sent.
    ASSERT_TRUE(m_reader->waitForCommands(before + 1));
    m_host.unplug(m_port);
    // Joined before ok and the buffer are read, since the waiter writes ok, and before the command
    // is deleted, since SendCommandAndWait still uses it and leaves it to the caller.
    waiter.join();
    KCcidCommand::Delete(c);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReplyHeader::Error(buffer.data()), kErrorHardware);
    EXPECT_EQ(KCcidUsbDevice::FindByUnit(1), nullptr);  // the device and its threads are gone
}

TEST_F(QueueTest, SlotChangesAndVendorNotificationsReachTheSlots) {
    CcidReaderConfig config;
    config.maxSlotIndex = 1;
    KCcidUsbDevice* d = powered(config);
    ASSERT_NE(d, nullptr);
    m_reader->removeCard(1);
    m_reader->hardwareError(0);
    m_reader->vendorNotification({0xA0, 0x05});
    // The insertion is raised last, and the loop below waits for it. The checks on slot 0 rely on
    // the earlier events having been dealt with by then.
    m_reader->insertCard(1, std::make_shared<EchoCard>());
    for (int i = 0; i < 20000; ++i) {  // a guard against a hang, not a time limit
        {
            // The lock is held only for the look at the list and is released before the sleep, so
            // that whoever adds the entries can get in.
            std::lock_guard g(m_slots[1]->lock);
            if (m_slots[1]->presence.size() >= 2) break;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    std::lock_guard g1(m_slots[1]->lock);
    EXPECT_EQ(m_slots[1]->presence, (std::vector<bool>{false, true}));
    std::lock_guard g0(m_slots[0]->lock);
    // The hardware error on slot 0 must not be taken for a card change, while the vendor
    // notification arrives there once and byte for byte.
    EXPECT_TRUE(m_slots[0]->presence.empty());
    ASSERT_EQ(m_slots[0]->notifications.size(), 1u);
    EXPECT_EQ(m_slots[0]->notifications[0], (std::vector<UCHAR>{0xA0, 0x05}));
}

}  // namespace
}  // namespace zorccid::testing
