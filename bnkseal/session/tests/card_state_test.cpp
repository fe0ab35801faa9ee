// The card state operations of a session on a scripted reader: the account indicator from the
// CSA password's record, the protocol data, the card's reset, the user time-out of PIN entry
// and the padding accessors.
#include <thread>

#include "access/PCSCReader.h"
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::hex;
using testing::resultText;
using testing::SessionTest;

// The terminal handle is kept in the fixture because readerOf() finds the scripted reader through
// it.
class CardState : public SessionTest {
  protected:
    // An initialised session whose card commands come from the test's script.
    SessionPtr scripted() { return scriptedSession(handle); }
    int handle = 0;
};

// Counted from 0, byte four is the fifth byte of the record. Of the values tried, 03 gives 0 and
// 01, 02 and 04 give 1; a byte behind it changes nothing.
TEST_F(CardState, TheAccountIndicatorIsByteFourOfTheCsaPasswordsRecord) {
    const SessionPtr s = scripted();
    struct Case {
        const char* answer;
        const char* result;
        int connected;
    };
    const Case cases[] = {
        {"01 02 03 04 03 90 00", "0 / ''", 0},       {"01 02 03 04 01 90 00", "0 / ''", 1},
        {"01 02 03 04 02 09 90 00", "0 / ''", 1},    {"01 02 03 04 04 90 00", "0 / ''", 1},
        {"01 02 03 04 90 00", "3 / '03 01 '", 0xAA},  // too short: nothing written
        {"6A 83", "5 / '00 a2 01 07 6a 83 '", 0xAA},
    };
    bool restored = false;
    for (const Case& c : cases) {
        auto& r = readerOf(handle);
        r.expect(hex("00 A4 00 0C"), hex("90 00"));
        // The first call leaves SE 2, the others find SE 1 already.
        if (!restored) r.expect(hex("00 22 F3 01"), hex("90 00"));
        restored = true;
        r.expect(hex("00 A4 02 0C 02 00 15"), hex("90 00"));
        r.expect(hex("00 A2 01 07 04 04 02 0E 03 00"), hex(c.answer));
        // AA is neither of the two results, so an indicator that is still AA shows that the failed
        // call wrote nothing.
        std::uint8_t connected = 0xAA;
        EXPECT_EQ(resultText(s->card_account_connected(&connected)), c.result) << c.answer;
        EXPECT_EQ(connected, c.connected) << c.answer;
        EXPECT_TRUE(r.scriptDone()) << c.answer;
    }
}

TEST_F(CardState, ProtocolDataIsTheAnswerToGetData) {
    const SessionPtr s = scripted();
    auto& r = readerOf(handle);
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    // The answer is handed out whole, with the tag DF 20 and its length. The second GET DATA below
    // needs no MSE, since the session is in environment 1 by then.
    r.expect(hex("00 CA DF 20 00"), hex("DF 20 03 01 02 03 90 00"));
    C_Bytelist data;
    EXPECT_EQ(resultText(s->get_prot_data(data)), "0 / ''");
    EXPECT_EQ(data, hex("DF 20 03 01 02 03"));
    r.expect(hex("00 CA DF 20 00"), hex("6D 00"));
    EXPECT_EQ(resultText(s->get_prot_data(data)), "5 / '00 ca df 20 6d 00 '");
    EXPECT_TRUE(r.scriptDone());
}

// With the application inactive the call ends with code 6 before it reaches the reader, which the
// unchanged reset count shows.
TEST_F(CardState, AResetNeedsTheActiveApplicationAndLeavesTheLockFree) {
    const SessionPtr s = scripted();
    auto& r = readerOf(handle);
    const int before = r.resets;
    EXPECT_EQ(resultText(s->reset_signature_card()), "0 / ''");
    EXPECT_EQ(r.resets, before + 1);
    r.applicationActive = false;
    EXPECT_EQ(resultText(s->reset_signature_card()), "6 / ''");
    EXPECT_EQ(r.resets, before + 1);
    // Another thread gets the session lock at once.
    bool held = false;
    // The try needs a thread of its own: the session lock can be taken again by the thread that
    // holds it, so a lock left behind would not be noticed here. The result may be read only after
    // the join.
    std::thread other([&] { held = LockHold::session(s->sessionMutex()).held(); });
    other.join();
    EXPECT_TRUE(held);
}

TEST_F(CardState, TheUserTimeOutIsKeptInWholeSecondsBetweenSixAnd255) {
    struct Case {
        int milliseconds;
        std::uint32_t seconds;
    };
    // Milliseconds are cut to whole seconds first and limited afterwards: 999 gives 0, which stays
    // 0, 1000 gives 1 and is raised to 6, 6999 gives 6, and 256000 gives 256 and is lowered to
    // 255.
    const Case cases[] = {{999, 0}, {1000, 6},     {6000, 6},     {6999, 6},     {7000, 7},
                          {0, 0},   {255999, 255}, {256000, 255}, {1000000, 255}};
    for (const Case& c : cases) {
        EXPECT_EQ(resultText(C_BnkSeal::set_user_timeout(c.milliseconds)), "0 / ''");
        EXPECT_EQ(C_PCSCReader::get_user_timeout(), c.seconds) << c.milliseconds;
    }
    // The time-out is static and outlives the session, so it is set back for the tests that
    // follow.
    C_BnkSeal::set_user_timeout(0);
}

// The paddings are known only after the initialisation; before it the count and the entry at index
// 0 are both 0.
TEST_F(CardState, PaddingsByIndexAndTheirCount) {
    const int h = openReader();
    const SessionPtr s = C_BnkSeal::getBnkSealByCtHandle(h);
    EXPECT_EQ(C_BnkSeal::getSupportedPaddingCount(*s), 0) << "never initialised";
    EXPECT_EQ(C_BnkSeal::getSupportedPadding(*s, 0), 0);
    ASSERT_EQ(initReader(h), 1);
    const int count = C_BnkSeal::getSupportedPaddingCount(*s);
    ASSERT_GT(count, 0);
    EXPECT_NE(C_BnkSeal::getSupportedPadding(*s, 0), 0);
    // The index equal to the count is the first one past the end and gives 0 instead of reading
    // beyond the list.
    EXPECT_EQ(C_BnkSeal::getSupportedPadding(*s, static_cast<unsigned>(count)), 0);
}

}  // namespace
}  // namespace zv::bnkseal
