// Waiting for reader events through a private pcscd: the event table, a cancel from another
// thread that ends every pending wait, the time-out on the process clock, and reader objects
// that keep working while a wait blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "access/PCSCReader.h"
#include "access/ReaderFactory.h"
#include "reader/tests/TestSupport.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/clock.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/reader_models.h"
#include "zv/sim/signature_card.h"

namespace zv::bnkseal {
namespace {

using namespace std::chrono_literals;
using testing::hex;

struct Outcome {
    int code = 0;
    C_Bytelist error;
    int event = -1;
};

Outcome waitFor(const std::string& reader, std::uint32_t timeoutMs, int event) {
    try {
        C_PCSCReader::waitReaderEvent(reader, timeoutMs, event);
        return {0, {}, event};
    } catch (const C_BnkSealException& e) {
        return {e.code, e.scec, event};
    }
}

// A wait on its own thread, joined at the end of the scope.
class PendingWait {
  public:
    PendingWait(std::string reader, std::uint32_t timeoutMs, int event)
        : m_thread([this, reader, timeoutMs, event] {
              m_outcome = waitFor(reader, timeoutMs, event);
              m_done = true;
          }) {}
    ~PendingWait() {
        if (m_thread.joinable()) m_thread.join();
    }
    bool done() const { return m_done; }
    Outcome result() {
        m_thread.join();
        return m_outcome;
    }

  private:
    Outcome m_outcome;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class ReaderEvents : public ::testing::Test {
  protected:
    ReaderEvents()
        : dialogs((testing::isolateEnvironment(), zvtest::DialogEnvironment::Peer::Headless)) {
        first = zv::sim::makeSignatureReader(zv::sim::SignatureReaderModel::VedaAdvanced).reader;
        second = zv::sim::makeSignatureReader(zv::sim::SignatureReaderModel::Q7Pro).reader;
        card = std::make_shared<zv::sim::SignatureCard>(
            zv::sim::SignatureCardOptions{.signatureKey = zv::sim::RsaKey::shared(1024)});
        first->insertCard(card);
        pcscd.addReader(first);
        pcscd.addReader(second);
        pcscd.start();
        EXPECT_EQ(C_PCSCReader::openContext(), hex("00 00 00"));
    }
    ~ReaderEvents() override { C_PCSCReader::closeContext(); }

    std::string name(size_t i) const { return pcscd.readerName(i); }

    zvtest::DialogEnvironment dialogs;
    zv::sim::PrivatePcscd pcscd;
    std::shared_ptr<zv::sim::KeypadReader> first;
    std::shared_ptr<zv::sim::KeypadReader> second;
    std::shared_ptr<zv::sim::SignatureCard> card;
};

TEST_F(ReaderEvents, TheEventTable) {
    // The wait's answer as the card stands; the rows that wait are ended by a change.
    EXPECT_EQ(waitFor(name(1), 10000, 0).event, 1) << "empty already: at once";
    EXPECT_EQ(waitFor(name(0), 10000, 1).event, 0) << "a card already: at once";
    EXPECT_EQ(waitFor(name(0), 10000, 5).event, 0) << "no wait: the present state";
    EXPECT_EQ(waitFor(name(1), 10000, 5).event, 1);

    {
        PendingWait w(name(0), 10000, 0);
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(w.done()) << "a card is in: the wait goes on";
        first->removeCard();
        const Outcome o = w.result();
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.event, 1) << "the card went";
    }
    {
        PendingWait w(name(1), 0, 1);
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(w.done()) << "empty, and no time-out";
        second->insertCard(card);
        const Outcome o = w.result();
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.event, 0) << "a card came";
    }
}

TEST_F(ReaderEvents, ACancelFromAnotherThreadEndsEveryPendingWait) {
    PendingWait onFirst(name(0), 0, 0);   // a card is in: waits for it to go
    PendingWait onSecond(name(1), 0, 1);  // empty: waits for a card
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(onFirst.done());
    ASSERT_FALSE(onSecond.done());
    C_PCSCReader::cancelWaitReaderEvent();
    for (auto [w, event] : {std::pair{&onFirst, 0}, std::pair{&onSecond, 1}}) {
        const Outcome o = w->result();
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.error, hex("03 03"));
        EXPECT_EQ(o.event, event) << "the event stays";
    }
    // A cancel ends what is pending, not what comes later.
    EXPECT_EQ(waitFor(name(0), 10000, 5).code, 0);
}

TEST_F(ReaderEvents, AWaitStallsNoReaderObject) {
    auto reader = createReaderObject(name(0), "USB");
    // Bounded, so that a wait that held the reader's context shows as a failure, not a hang.
    PendingWait w(name(0), 10000, 0);
    std::this_thread::sleep_for(200ms);
    // The reader's own commands go on beside the blocking wait.
    EXPECT_TRUE(reader->rs_checkCard());
    std::uint8_t step = 5;
    EXPECT_NO_THROW(reader->rs_sendCommand(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), step));
    EXPECT_FALSE(w.done());
    C_PCSCReader::cancelWaitReaderEvent();
    EXPECT_EQ(w.result().error, hex("03 03"));
}

TEST_F(ReaderEvents, AReaderNoOneKnowsIsAnError) {
    const Outcome o = waitFor("ZORVA Nothing 00 00", 1000, 0);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.error, hex("FF"));
}

TEST_F(ReaderEvents, TheTimeOutRunsOnTheProcessClock) {
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock guard(clock);
    std::atomic<long long> endedAt{-1};
    Outcome o;
    std::thread waiter([&] {
        o = waitFor(name(0), 3000, 0);
        endedAt = clock.elapsed().count();
    });
    // Virtual time moves on in steps while the card stays; the wait ends when it has passed.
    while (endedAt.load() < 0) {
        clock.advance(100ms);
        std::this_thread::sleep_for(5ms);
    }
    waiter.join();
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.error, hex("03 02"));
    EXPECT_EQ(o.event, 0) << "unchanged";
    EXPECT_GE(endedAt.load(), 3000);
}

}  // namespace
}  // namespace zv::bnkseal
