/*
 * Checks the message broker, which passes numbers to subscribed clients by mask, and the
 * bookkeeper that reports handles and memory still registered. The broker is reached through
 * zvMessage::instance() and remembers what was sent, so a client that subscribes late gets the
 * matching history at once. Message 8 ends the broker together with its history, and the next
 * instance() call gives a usable one again. The fixture relies on this to separate the tests.
 * Clients live on the stack, so the ones used with a lasting broker must unsubscribe before they
 * go out of scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "zvcrypt/zvMessage.h"

using namespace zvcrypt;
using testing::HasSubstr;

namespace {

struct Recorder : zvMessageClient {
    explicit Recorder(int mask) : zvMessageClient(mask) {}
    std::vector<int> got;
    int zvMessageAction(int m) override {
        got.push_back(m);
        return 1;
    }
};

// Each test starts from a fresh broker with an empty history.
class Broker : public testing::Test {
  protected:
    void SetUp() override {
        testing::internal::CaptureStderr();
        // Sending 8 ends whatever broker an earlier test left, along with its clients and history.
        zvMessage::instance()->send(8);
        testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST_F(Broker, ReplayAndMasks) {
    // A late client gets the history its mask covers, in order; message 0 reaches every client.
    struct Case {
        int mask;
        std::vector<int> expected;
    } cases[] = {{12, {4, 12, 0}}, {0, {0}}, {1, {1, 0}}, {13, {4, 1, 12, 0}}};
    zvMessage* broker = zvMessage::instance();
    for (int m : {4, 1, 12, 0}) broker->send(m);
    // A mask covers a message when it contains all of its bits. Mask 12 (8 + 4) takes 4 and 12 but
    // not 1, and mask 13 takes all four. Message 0 has no bits to miss, so even mask 0 receives
    // it.
    for (const auto& c : cases) {
        Recorder late(c.mask);
        broker->subscribe(&late);
        EXPECT_EQ(late.got, c.expected) << "mask " << c.mask;
        broker->unsubscribe(&late);
    }
    Recorder ending(8);
    broker->subscribe(&ending);
    testing::internal::CaptureStderr();
    broker->send(8);  // delivered, then the broker ends
    testing::internal::GetCapturedStderr();
    // Mask 8 shares a bit with message 12 but lacks the 4, so 12 is not replayed. What arrives is
    // 0 from the history and then 8 itself.
    EXPECT_EQ(ending.got, (std::vector<int>{0, 8}));
    EXPECT_NE(zvMessage::instance(), nullptr);
}

TEST_F(Broker, TwiceSubscribedGetsEverythingTwice) {
    Recorder r(4);
    zvMessage* broker = zvMessage::instance();
    broker->subscribe(&r);
    broker->subscribe(&r);
    testing::internal::CaptureStderr();
    broker->send(4);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.got, (std::vector<int>{4, 4}));
    EXPECT_THAT(trace, HasSubstr("->CALLING zvMessageAction"));
    // One call removes both subscriptions, so the next message leaves the count at 2.
    broker->unsubscribe(&r);
    broker->send(4);
    EXPECT_EQ(r.got.size(), 2u);
    EXPECT_FALSE(broker->subscribe(nullptr));
    EXPECT_FALSE(broker->unsubscribe(nullptr));
}

TEST_F(Broker, EndingMessageStartsAFreshHistory) {
    testing::internal::CaptureStderr();
    zvMessage::instance()->send(4);
    zvMessage::instance()->send(8);
    testing::internal::GetCapturedStderr();
    // Mask 12 covers both 4 and 8, so either would be replayed here if the old history had
    // survived.
    Recorder r(12);
    zvMessage::instance()->subscribe(&r);
    EXPECT_TRUE(r.got.empty());
}

namespace {
// Unsubscribes itself while it is being called.
struct Leaver : zvMessageClient {
    Leaver() : zvMessageClient(4) {}
    int calls = 0;
    int zvMessageAction(int) override {
        ++calls;
        // Changes the client list while the broker is still working through it.
        zvMessage::instance()->unsubscribe(this);
        return 1;
    }
};
}  // namespace

TEST_F(Broker, ClientMayLeaveWhileCalled) {
    Leaver a, b;
    zvMessage::instance()->subscribe(&a);
    zvMessage::instance()->subscribe(&b);
    testing::internal::CaptureStderr();
    // When a leaves during its own call, b must still get its turn. By the second send both are
    // gone, so each count stays at 1.
    zvMessage::instance()->send(4);
    zvMessage::instance()->send(4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
}

TEST(Bookkeeper, ReportsWhatStayedOpenAndNamesHandles) {
    EXPECT_STREQ(zvResManInit::handleName(0x1234).text(), "nothing found");
    zvResManInit::registerHandle(0x1234, "reader thread");
    int block = 0;
    zvResManInit::registerMemory(&block, "buffer");
    EXPECT_STREQ(zvResManInit::handleName(0x1234).text(), "reader thread");
    // Registrations are made through static calls and shared by the instances, so this new object
    // reports entries it never received itself.
    zvResManInit second;
    testing::internal::CaptureStderr();
    second.zvMessageAction(4);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_THAT(report, HasSubstr("Handle (0x0000000000001234 = 4660) reader thread stayed open"));
    EXPECT_THAT(report, HasSubstr("buffer stayed open"));
    // Each entry is removed by the value it was registered with. With both gone, message 8 finds
    // nothing to report, and later tests start without leftovers.
    zvResManInit::unregisterHandle(0x1234);
    zvResManInit::unregisterMemory(&block);
    testing::internal::CaptureStderr();
    second.zvMessageAction(8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
