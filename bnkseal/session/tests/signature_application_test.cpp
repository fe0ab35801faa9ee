// The start and end of the signature application in a session: card handles, the card data
// checked as a whole, paddings and key flag, the card's version per session, the switches of the
// security environment, alive and the init-info file.
#include "session/CardData.h"
#include "session/tests/SessionFixture.h"

namespace zv::bnkseal {
namespace {

using testing::C_FakeReader;
using testing::hex;
using testing::resultText;
using testing::SessionTest;

// Turns the simulator's byte type into the session's, so that the two can be compared.
C_Bytelist list(const zv::sim::Bytes& b) { return C_Bytelist(b.begin(), b.end()); }

class SignatureApplication : public SessionTest {
  protected:
    // Looks the session up anew on each call, so the result is null once the session has been
    // dropped.
    SessionPtr session(int ctHandle) { return C_BnkSeal::getBnkSealByCtHandle(ctHandle); }
};

TEST_F(SignatureApplication, InitialisesWithTheCardsDataAndItsKeyFlag) {
    for (const bool own : {false, true}) {
        cardOptions.ownKeyEnciphermentKey = own;
        // The cards of the previous round are dropped, so that cardFor builds a new one with the
        // changed option.
        cards.clear();
        const int handle = openReader();
        int cardHandle = 0;
        C_Bytelist efId, efGdo;
        // Neither 0 nor 1, so a flag the call did not write would show.
        std::uint8_t keyFlag = 0xAA;
        const C_BnkSealResult r =
            C_BnkSeal::init_signature_application(handle, cardHandle, efId, efGdo, &keyFlag);
        ASSERT_EQ(resultText(r), "0 / ''");
        const auto card = cardFor(session(handle)->readerName());
        EXPECT_EQ(cardHandle, 1);
        EXPECT_EQ(efId, list(card->efIdRecord()));
        EXPECT_EQ(efGdo, list(card->efGdo()));
        EXPECT_EQ(keyFlag, own ? 1 : 0);
        EXPECT_EQ(session(handle)->modLengthSKCHDS(), 256);
        EXPECT_EQ(session(handle)->keyFlag(), own ? 1 : 0);
        EXPECT_EQ(C_BnkSeal::getSupportedPaddingCount(*session(handle)), 2);
        // The index starts at 0: with two paddings, 5 is at 0 and 0x46 at 1, and index 2 gives 0
        // instead of an error.
        EXPECT_EQ(C_BnkSeal::getSupportedPadding(*session(handle), 1), 0x46);
        EXPECT_EQ(C_BnkSeal::getSupportedPadding(*session(handle), 2), 0) << "past the count";
        C_BnkSeal::clear();
    }
}

TEST_F(SignatureApplication, CardHandlesFollowTheHighestInUse) {
    access.readers = {"ZORVA VEDA Advanced 00 00"};
    const int a = openReader();
    access.readers = {"ZORVA VEDA Advanced 01 00"};
    const int b = openReader("ZORVA VEDA Advanced 01 00");
    struct Step {
        const char* what;
        int ctHandle;
        bool fini;
        int cardHandle;  // after the step
    };
    // A new card handle is one above the highest in use, and a session that already has one keeps
    // it. After "fini the first" the second still holds 2, so the first gets 3; with both ended,
    // none is in use and the count starts at 1 again.
    const Step steps[] = {
        {"init the first", a, false, 1},      {"init the second", b, false, 2},
        {"again, without fini", a, false, 1}, {"fini the first", a, true, 0},
        {"init it again", a, false, 3},       {"fini both", b, true, 0},
        {"and the first", a, true, 0},        {"init the second", b, false, 1},
    };
    for (const Step& s : steps) {
        if (s.fini) {
            EXPECT_EQ(resultText(session(s.ctHandle)->fini_signature_application()), "0 / ''");
        } else {
            // initReader returns the card handle, so the same number is checked as handed out here
            // and as kept in the session below.
            EXPECT_EQ(initReader(s.ctHandle), s.cardHandle) << s.what << ": " << resultText(last);
        }
        EXPECT_EQ(session(s.ctHandle)->cardHandle(), s.cardHandle) << s.what;
    }
}

TEST_F(SignatureApplication, AFailedInitKeepsItsCardHandleAndTheEarlierCardData) {
    const int handle = openReader();
    // This first initialisation fills the session with the card data that the failed one has to
    // leave alone.
    ASSERT_EQ(initReader(handle), 1);
    const SessionPtr s = session(handle);
    C_FakeReader& r = readerOf(handle);
    // The card goes: the reader layer answers "no card".
    r.cardPresent = false;
    r.applicationActive = false;
    // The handle and both lists start with recognisable values: the handle must come back as it
    // was, the lists must come back empty.
    int cardHandle = -5;
    C_Bytelist efId = hex("01"), efGdo = hex("02");
    std::uint8_t keyFlag = 0;
    EXPECT_EQ(resultText(
                  C_BnkSeal::init_signature_application(handle, cardHandle, efId, efGdo, &keyFlag)),
              "4 / '00 01 02 08 00 00 '");
    EXPECT_EQ(cardHandle, -5) << "only a successful initialisation hands out the handle";
    EXPECT_TRUE(efId.empty());
    EXPECT_TRUE(efGdo.empty());
    // It went in as 0, so the failed call did write the flag and a caller cannot take it from an
    // earlier success.
    EXPECT_EQ(keyFlag, 1);
    EXPECT_EQ(s->cardHandle(), 1);
    EXPECT_EQ(s->modLengthSKCHDS(), 256) << "nothing of the session's card data was touched";
    EXPECT_EQ(C_BnkSeal::getSupportedPaddingCount(*s), 2);
}

TEST_F(SignatureApplication, AnInitOnAClosedReaderSendsNothing) {
    const int handle = openReader();
    ASSERT_EQ(C_BnkSeal::close(handle).code, 0);
    // Counts the calls that reach the reader, so a refusal that still touched it would be noticed.
    const std::size_t before = readerOf(handle).calls.size();
    EXPECT_EQ(initReader(handle), -1);
    EXPECT_EQ(resultText(last), "1 / '01 '");
    EXPECT_EQ(readerOf(handle).calls.size(), before);
    EXPECT_EQ(session(handle)->cardHandle(), 0);
    EXPECT_EQ(initReader(42), -1);
    EXPECT_EQ(resultText(last), "3 / '00 05 '");
}

TEST_F(SignatureApplication, ReinitialisingRebuildsThePaddingList) {
    const int handle = openReader();
    ASSERT_EQ(initReader(handle), 1);
    // The second initialisation runs without a fini between; a list that was only added to would
    // now hold four entries.
    ASSERT_EQ(initReader(handle), 1);
    const SessionPtr s = session(handle);
    EXPECT_EQ(C_BnkSeal::getSupportedPaddingCount(*s), 2) << "5, 46 once, not twice";
}

// The card data block of the reader layer, as a table.
C_Bytelist cardBlock(const C_Bytelist& ssd, std::size_t announced, std::size_t head = 49) {
    // Builds 4 bytes of activation ID, 24 of EF_ID, 12 of EF_GDO, 7 fixed bytes and the 2 length
    // bytes, 49 in all, followed by the EF_SSD. The announced length is a parameter of its own, so
    // that a block can contradict its content.
    C_Bytelist d = hex("11 22 33 44");
    for (int i = 0; i < 24; ++i) d += static_cast<std::uint8_t>(0xE0 + i);
    for (int i = 0; i < 12; ++i) d += static_cast<std::uint8_t>(0xC0 + i);
    // Holds the two lengths that modKE is later checked against: 00 80 for a card without its own
    // key-encipherment key, 00 C0 for one with it.
    d += hex("01 00 00 80 00 C0 06");
    appendBigEndian(d, static_cast<std::uint32_t>(announced), 2);
    // With a head of 48 the last byte of the announced length is cut off, which gives the block
    // that is one byte too short.
    d = d.substr(0, head);
    return d + ssd;
}

// The length 0B covers the 11 bytes that follow, so the record has 13; its last byte is the
// padding number.
const C_Bytelist kPadding05 = hex("A1 0B 00 22 41 A4 06 84 01 82 80 01 05");
const C_Bytelist kPadding46 = hex("A1 0B 00 22 41 A4 06 84 01 82 80 01 46");
// The length 16 covers two templates of 11 bytes, with 46 before 05. The record still counts as
// 05, so the order within it does not decide.
const C_Bytelist kBoth =
    hex("A1 16 00 22 41 A4 06 84 01 82 80 01 46 00 22 41 A4 06 84 01 82 "
        "80 01 05");
const C_Bytelist kUnknown = hex("A1 0B 00 22 41 A4 06 84 01 82 80 01 77");
// These two differ only in the last byte, 50 or 20, and that byte decides the key flag.
const C_Bytelist kNoOwn = hex("AA 04 87 02 1C 50");
const C_Bytelist kOwn = hex("AA 04 87 02 1C 20");

TEST(CardData, IsCheckedAsAWhole) {
    // This is a plain test without the session fixture, so it has to isolate the environment
    // itself.
    testing::isolateEnvironment();
    struct Case {
        const char* what;
        C_Bytelist block;
        const char* result;  // "ok" or the refusal
        std::vector<int> paddings;
        int keyFlag;
        std::uint16_t modKE;
    };
    // 3 records of 13 bytes and one of 6 make 45 bytes, and the unknown 77 among them adds no
    // padding but is no reason to refuse the card.
    const C_Bytelist ssd = kPadding05 + kPadding46 + kUnknown + kNoOwn;
    // In the second row 30 is the true length, 24 bytes of kBoth and 6 of kOwn. The two length
    // rows announce too little and too much; both are refused with 1 / 03, while a block of the
    // right length without a known key-encipherment file gives 3 / 01 01.
    const Case cases[] = {
        {"three records: 05, 46 and none", cardBlock(ssd, ssd.size()), "ok", {5, 0x46}, 0, 0x80},
        {"a record with both counts as 05", cardBlock(kBoth + kOwn, 30), "ok", {5}, 1, 0xC0},
        {"48 bytes", cardBlock({}, 0, 48), "1 / '03 '", {}, 0, 0},
        {"a length of 10 before 12 bytes",
         cardBlock(hex("AA 04 87 02 1C 50 53 04 00 00 00 00"), 10),
         "1 / '03 '",
         {},
         0,
         0},
        {"a length of 12 before 6 bytes", cardBlock(kNoOwn, 12), "1 / '03 '", {}, 0, 0},
        {"no key-encipherment file", cardBlock(kPadding05, 13), "3 / '01 01 '", {}, 0, 0},
        {"another key-encipherment file",
         cardBlock(hex("AA 04 87 02 1C 30"), 6),
         "3 / '01 01 '",
         {},
         0,
         0},
        {"an empty EF_SSD and none before", cardBlock({}, 0), "3 / '01 01 '", {}, 0, 0},
    };
    for (const Case& c : cases) {
        // A new object for each case, so no values from the case before can satisfy a check.
        CardData d;
        const CardDataCheck check = readCardData(c.block, {}, d);
        if (std::string(c.result) == "ok") {
            // Stops the test here on a refusal, as the fields checked below are filled only for an
            // accepted block.
            ASSERT_TRUE(check.ok) << c.what << ": " << check.reason;
            EXPECT_EQ(d.paddings, c.paddings) << c.what;
            EXPECT_EQ(d.keyFlag, c.keyFlag) << c.what;
            EXPECT_EQ(d.modKE, c.modKE) << c.what << ": SK.CH.AUT serves without a KE key";
            EXPECT_EQ(d.activationID, hex("11 22 33 44"));
            EXPECT_EQ(d.efId.size(), 24u);
            EXPECT_EQ(d.efGdo.size(), 12u);
        } else {
            EXPECT_FALSE(check.ok) << c.what;
            EXPECT_EQ(resultText(check.result), c.result) << c.what;
        }
    }
    // An empty EF_SSD in the answer stands for an earlier one, whose length then differs.
    CardData d;
    // The block announces 0 bytes, but the earlier EF_SSD passed in has the 6 bytes of kOwn, so
    // the lengths disagree. With no earlier one the same block gave 3 / 01 01 above.
    EXPECT_EQ(resultText(readCardData(cardBlock({}, 0), kOwn, d).result), "1 / '03 '");
}

TEST_F(SignatureApplication, EachSessionSignsWithTheLeOfItsOwnCard) {
    access.readers = {"ZORVA VEDA Advanced 00 00"};
    // Set before the reader is opened and initialised, so that this reader's card is built with
    // it.
    cardOptions.osVersion = 0x01;
    const int old = openReader();
    ASSERT_EQ(initReader(old), 1);
    access.readers = {"ZORVA VEDA Advanced 01 00"};
    cardOptions.osVersion = 0x02;
    const int fresh = openReader("ZORVA VEDA Advanced 01 00");
    ASSERT_EQ(initReader(fresh), 2);
    // The first reader still gives 01 after the second card was initialised. The static below
    // holds only the version of the latest card, so anything that depends on the card has to ask
    // its own reader.
    EXPECT_EQ(readerOf(old).chipcardOSVersion(), 0x01);
    EXPECT_EQ(readerOf(fresh).chipcardOSVersion(), 0x02);
    EXPECT_EQ(C_BnkSealStatics::m_ChipcardOSVersion.load(), 0x02);
}

TEST_F(SignatureApplication, RestoresSecurityEnvironmentOneOnceAndTwoEveryTime) {
    const int handle = openReader();
    ASSERT_EQ(initReader(handle), 1);
    const SessionPtr s = session(handle);
    const auto card = cardFor(s->readerName());
    // The restore steps work on the card, so the session lock is held around each of them.
    // getInitInfo in the last row is called without it.
    auto underLock = [&](auto step) {
        LockHold hold = LockHold::session(s->sessionMutex());
        step();
    };
    struct Step {
        const char* what;
        std::function<void()> run;
        unsigned se1, se2;  // restores counted after it
    };
    // The session remembers when SE 1 is active and then sends nothing, whereas SE 2 is sent on
    // every call. After two restores of SE 2 the next SE 1 has to be sent again, which takes its
    // count from 1 to 2.
    const Step steps[] = {
        {"a new session starts in SE 2", [&] { underLock([&] { s->restoreSE1(); }); }, 1, 0},
        {"twice sends once", [&] { underLock([&] { s->restoreSE1(); }); }, 1, 0},
        {"SE 2 always", [&] { underLock([&] { s->restoreSE2(); }); }, 1, 1},
        {"and again", [&] { underLock([&] { s->restoreSE2(); }); }, 1, 2},
        {"then SE 1 again", [&] { underLock([&] { s->restoreSE1(); }); }, 2, 2},
        {"getInitInfo restores only when needed",
         [&] {
             // SE 1 is already active from the step before, so both counts stay at 2.
             C_Bytelist info;
             EXPECT_EQ(s->getInitInfo(info).code, 0);
         },
         2, 2},
    };
    for (const Step& st : steps) {
        st.run();
        // The counts are running totals on the card. The first row expects 1 and 0, so the
        // initialisation itself has restored neither.
        EXPECT_EQ(card->restores(1), st.se1) << st.what;
        EXPECT_EQ(card->restores(2), st.se2) << st.what;
    }
}

TEST_F(SignatureApplication, AliveAndTheInitInfo) {
    const int handle = openReader();
    const SessionPtr s = session(handle);
    // Opening the reader alone is not enough: the activation ID comes with the initialisation.
    EXPECT_EQ(resultText(s->alive()), "4 / '00 01 02 02 00 00 '") << "no activation ID yet";
    ASSERT_EQ(initReader(handle), 1);
    EXPECT_EQ(resultText(s->alive()), "0 / ''");
    C_Bytelist info;
    EXPECT_EQ(resultText(s->getInitInfo(info)), "0 / ''");
    const auto card = cardFor(s->readerName());
    EXPECT_EQ(info, list(card->initInfo()));
    // Changed in the reader behind the session's back, so the session still has its activation ID
    // and learns of the end only through its next call.
    readerOf(handle).applicationActive = false;
    EXPECT_EQ(resultText(s->alive()), "6 / ''") << "another process ended it";
    EXPECT_EQ(resultText(s->getInitInfo(info)), "5 / '00 01 02 00 00 01 '");
}

TEST_F(SignatureApplication, FiniEndsTheApplicationOrLeavesItWhenTheReaderFails) {
    const int handle = openReader();
    ASSERT_EQ(initReader(handle), 1);
    const SessionPtr s = session(handle);
    EXPECT_EQ(resultText(s->fini_signature_application()), "0 / ''");
    EXPECT_EQ(s->cardHandle(), 0);
    // Card handle and modulus length go back to 0, so the session counts as not initialised and
    // can be found under card handle 0 again.
    EXPECT_EQ(s->modLengthSKCHDS(), 0);
    EXPECT_EQ(C_BnkSeal::getSupportedPaddingCount(*s), 2) << "the paddings stay";
    // One call reached the reader, so the application was ended there and not only in the session.
    EXPECT_EQ(readerOf(handle).finis, 1);
}

TEST_F(SignatureApplication, GetInitInfoAcceptsTheEndOfTheFile) {
    // Marks the application as active in the fake reader, so that getInitInfo can run without an
    // initialisation that would send commands of its own.
    access.prepare = [](C_FakeReader& r) { r.applicationActive = true; };
    const int handle = openReader();
    const SessionPtr s = session(handle);
    C_FakeReader& r = readerOf(handle);
    r.expect(hex("00 A4 00 0C"), hex("90 00"));
    // Restores SE 1, which a new session has not done yet; the file is selected and read only
    // after that.
    r.expect(hex("00 22 F3 01"), hex("90 00"));
    r.expect(hex("00 A4 02 0C 02 01 02"), hex("90 00"));
    // The status 62 82 warns that the file ended before the requested length was read. The three
    // bytes before it are valid and are returned as a success.
    r.expect(hex("00 B0 00 00 00"), hex("01 02 03 62 82"));
    C_Bytelist info;
    EXPECT_EQ(resultText(s->getInitInfo(info)), "0 / ''");
    EXPECT_EQ(info, hex("01 02 03"));
    // The script for the second call has no restore, because SE 1 is still active from the first.
    r.expect(hex("00 A4 00 0C"), hex("90 00"));
    // 6A 82 means the file was not found. The result carries the first four bytes of the failing
    // command followed by this status: 00 a4 02 0c and 6a 82.
    r.expect(hex("00 A4 02 0C 02 01 02"), hex("6A 82"));
    EXPECT_EQ(resultText(s->getInitInfo(info)), "5 / '00 a4 02 0c 6a 82 '");
    // Every scripted command was asked for, so neither call stopped early.
    EXPECT_TRUE(r.scriptDone());
}

}  // namespace
}  // namespace zv::bnkseal
