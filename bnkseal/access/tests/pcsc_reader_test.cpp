// C_PCSCReader over the scripted WinSCard library: the counted context, the reader search, the
// connection with its retries, card commands and the feature list.
#include <gtest/gtest.h>

#include "access/PCSCReader.h"
#include "access/tests/FakePcscFixture.h"
#include "access/tests/WithoutPinEntry.h"
#include "reader/SessionServices.h"
#include "reader/tests/TestSupport.h"

namespace zv::bnkseal {
namespace {

using testing::FakePcscTest;
using testing::hex;
namespace pcsc = zv::platform::pcsc;

// The connection classes of the reader without the model above them.
class PlainReader : public testing::WithoutPinEntry<C_PCSCReader> {
  public:
    using WithoutPinEntry::WithoutPinEntry;
    std::string firmwareVersion() override { return {}; }
    std::uint8_t rs_getKeyPadValue(const KeyPromptTexts&) override { return 0; }
    bool rs_application_active() override { return active; }
    void rs_init_signature_application() override {}
    void rs_init_signature_application2() override {}
    void rs_set_sigcounter() override {}
    void rs_fini_signature_application() override {}
    bool active = true;
    // Maps a part-10 feature tag to the control code the reader object stored for it. Five tags
    // are mapped; for another one, such as 9, the answer is 0 whatever the reader announced, so
    // that 0 says nothing about the reader.
    std::uint32_t features(int tag) const {
        switch (tag) {
            case 1:
                return m_dwIoctlVerifyStart;
            case 2:
                return m_dwIoctlVerifyFinish;
            case 3:
                return m_dwIoctlModifyStart;
            case 8:
                return m_dwIoctlMKTDirect;
            case 11:
                return m_dwIoctlAbort;
            default:
                return 0;
        }
    }
};

class PcscReaderTest : public FakePcscTest {};

// Follows the reference count of the shared context. The fixture holds one reference, the first
// open makes two, and the first close goes back to one without a WinSCard call; the second close
// is the one that has to release.
TEST_F(PcscReaderTest, OneContextForTheProcessReleasedByTheLastClose) {
    EXPECT_EQ(C_PCSCReader::openContext(), hex("00 00 00"));
    EXPECT_EQ(count("SCardEstablishContext"), 1u) << "the fixture's context is taken again";
    EXPECT_EQ(C_PCSCReader::closeContext(), hex("00 00 00"));
    EXPECT_EQ(count("SCardReleaseContext"), 0u);
    // The release is made to fail once. The handle has to survive that, because the close after it
    // tries again and succeeds; a handle cleared too early would leave the service's context
    // behind.
    fake.push("SCardReleaseContext", {.result = static_cast<long>(SCARD_E_INVALID_HANDLE)});
    EXPECT_EQ(C_PCSCReader::closeContext(), hex("00 00 01 FF"));
    EXPECT_NE(C_PCSCReader::contextHandle(), 0u) << "kept when it cannot be released";
    EXPECT_EQ(C_PCSCReader::closeContext(), hex("00 00 00"));
    EXPECT_EQ(C_PCSCReader::contextHandle(), 0u);
    EXPECT_EQ(C_PCSCReader::closeContext(), hex("00 00 00")) << "none left";
    // The last byte tells the failures apart: 02 for a sharing violation, FF for a service that is
    // not running. The open after them succeeds, so the test ends holding a context, as it began.
    fake.push("SCardEstablishContext", {.result = static_cast<long>(SCARD_E_SHARING_VIOLATION)});
    EXPECT_EQ(C_PCSCReader::openContext(), hex("00 00 01 02"));
    fake.push("SCardEstablishContext", {.result = static_cast<long>(SCARD_E_NO_SERVICE)});
    EXPECT_EQ(C_PCSCReader::openContext(), hex("00 00 01 FF"));
    EXPECT_EQ(C_PCSCReader::openContext(), hex("00 00 00"));
}

TEST_F(PcscReaderTest, SearchFindsTheKnownModelOrTheLastMatch) {
    struct Case {
        std::string list;  // names with NUL between them
        const char* search;
        int result;
        const char* name;
    };
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside each string; from a plain literal std::string would stop
    // there and lose the second reader. In the first row no name is a known model, so the last
    // match wins; in the second the known VEDA Advanced beats the later ZORVA Other. In the last
    // row nothing matches, and the caller's name must stay as it was.
    const Case cases[] = {
        {"ZORVA One 0\0ZORVA Two 1"s, "ZORVA", 1, "ZORVA Two 1"},
        {"ZORVA VEDA Advanced 0\0ZORVA Other 1"s, "ZORVA", 1, "ZORVA VEDA Advanced 0"},
        {"ZORVA VEDA Advanced 0\0ZORVA Q7 Pro 1"s, "VEDA", 1, "ZORVA VEDA Advanced 0"},
        {"ZORVA VEDA Advanced 0\0ZORVA Q7 Pro 1"s, "Q7", 1, "ZORVA Q7 Pro 1"},
        {"Other 0\0ZORVA Class 3 Reader 1\0Third 2"s, "", 1, "ZORVA Class 3 Reader 1"},
        {"Other 0\0Third 2"s, "", 1, "Third 2"},
        {"Other 0"s, "ZORVA", 0, "untouched"},
    };
    for (const Case& c : cases) {
        fake.push("SCardListReaders", {.text = c.list});
        std::string name = "untouched";
        EXPECT_EQ(C_PCSCReader::searchReader(name, c.search), c.result) << c.search;
        EXPECT_EQ(name, c.name) << c.search;
    }
    fake.push("SCardListReaders", {.result = static_cast<long>(SCARD_E_NO_READERS_AVAILABLE)});
    std::string name = "untouched";
    EXPECT_EQ(C_PCSCReader::searchReader(name, "ZORVA"), 0);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(count("SCardGetStatusChange"), 0u);
}

// Two known models cannot be told apart by name, so the search waits to see which one holds a
// card. How the wait ends decides the fallback: a time-out takes the first match, an error the
// last.
TEST_F(PcscReaderTest, SeveralKnownReadersWaitForTheCardThenTakeTheFirst) {
    using namespace std::string_literals;
    fake.push("SCardListReaders", {.text = "ZORVA VEDA Advanced 0\0ZORVA Q7 Pro 1"s});
    fake.push("SCardGetStatusChange", {.result = static_cast<long>(SCARD_E_TIMEOUT)});
    std::string name;
    EXPECT_EQ(C_PCSCReader::searchReader(name, "ZORVA"), 1);
    EXPECT_EQ(name, "ZORVA VEDA Advanced 0");
    const auto calls = fake.calls();
    const auto wait = std::find_if(calls.begin(), calls.end(),
                                   [](const auto& c) { return c.name == "SCardGetStatusChange"; });
    ASSERT_NE(wait, calls.end());
    EXPECT_EQ(wait->num("dwTimeout"), 30000u);
    EXPECT_EQ(wait->arg("szReader"), "ZORVA VEDA Advanced 0;ZORVA Q7 Pro 1");
    // 16 is SCARD_STATE_EMPTY (0x10). SCardGetStatusChange returns as soon as a real state differs
    // from the one passed in, so a card already inserted is reported at once instead of after the
    // 30 seconds.
    EXPECT_EQ(wait->arg("dwCurrentState"), "16;16") << "both start as empty";
    // One of the two contexts is the fixture's, the other was opened for the wait. The single
    // release shows that the wait gave its own back and left the shared one alone.
    EXPECT_EQ(count("SCardEstablishContext"), 2u) << "a context of its own";
    EXPECT_EQ(count("SCardReleaseContext"), 1u);

    // A card seen at once wins; a mute one does not.
    fake.push("SCardListReaders", {.text = "ZORVA VEDA Advanced 0\0ZORVA Q7 Pro 1"s});
    // PRESENT with MUTE is a card that does not answer, so the search asks again. That second call
    // fails, and the result is the last match, the Q7 Pro, although the mute card sat in a known
    // reader.
    fake.push("SCardGetStatusChange", {.value1 = SCARD_STATE_PRESENT | SCARD_STATE_MUTE});
    fake.push("SCardGetStatusChange", {.result = static_cast<long>(SCARD_E_NO_SERVICE)});
    EXPECT_EQ(C_PCSCReader::searchReader(name, "ZORVA"), 1);
    EXPECT_EQ(name, "ZORVA Q7 Pro 1") << "an error ends the wait with the last match";
}

TEST_F(PcscReaderTest, ConnectRetriesBackingOffUntilItsTwentySeconds) {
    PlainReader reader("ZORVA VEDA Advanced 00 00");
    // Each try makes two calls, shared and then direct, and both must fail for the loop to go on.
    // The 400 pairs outlast the 20 seconds; an unscripted SCardConnect succeeds in this fake and
    // would end the loop early.
    for (int i = 0; i < 400; ++i) {
        fake.push("SCardConnect", {.result = static_cast<long>(SCARD_E_NO_SMARTCARD)});
        fake.push("SCardConnect",
                  {.result = static_cast<long>(i % 2 ? SCARD_E_SHARING_VIOLATION
                                                     : SCARD_E_READER_UNAVAILABLE)});
    }
    const auto before = clock.elapsed();
    try {
        reader.connectReader();
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 02 08 00 00"));
        EXPECT_EQ(e.sw, hex("90 00"));
        EXPECT_EQ(e.text, "Vorgang abgebrochen.");
    }
    EXPECT_GT(clock.elapsed() - before, std::chrono::seconds(20));
    // Two calls make one try, hence the division. Spread over 20 seconds, the bounds of 20 and 80
    // tries allow an average pause between a quarter of a second and one second.
    const std::size_t attempts = count("SCardConnect") / 2;
    EXPECT_LT(attempts, 80u) << "pauses between the tries, not a busy loop";
    EXPECT_GT(attempts, 20u);
    const auto calls = fake.calls();
    std::size_t shared = 0, direct = 0;
    for (const auto& c : calls) {
        if (c.name != "SCardConnect") continue;
        const bool isDirect = c.num("dwShareMode") == SCARD_SHARE_DIRECT;
        (isDirect ? direct : shared)++;
        if (isDirect) {
            EXPECT_EQ(c.num("dwPreferredProtocols"), 0u);
        }
    }
    EXPECT_EQ(shared, direct);
}

TEST_F(PcscReaderTest, CommandsTravelOnTheConnectionsProtocolWithRoomForLongAnswers) {
    PlainReader reader("ZORVA VEDA Advanced 00 00");
    fake.push("SCardConnect", {.value2 = SCARD_PROTOCOL_T0});
    fake.push("SCardTransmit", {.data = zv::sim::fromHex("6A 82")});
    std::uint8_t step = 5;
    try {
        reader.rs_sendCommand(hex("00 A4 04 0C 06 D2 76 00 00 66 01"), step);
        FAIL();
    } catch (const C_ReaderException& e) {
        // The fourth byte is the step passed in, here 05, and the last two are the card's status
        // word. The third byte is 01 because the card answered; a failed transmit, as in the next
        // test, has 00 there and no status word.
        EXPECT_EQ(e.scec, hex("00 01 01 05 6A 82"));
    }
    const auto calls = fake.calls();
    const auto tx = std::find_if(calls.begin(), calls.end(),
                                 [](const auto& c) { return c.name == "SCardTransmit"; });
    ASSERT_NE(tx, calls.end());
    EXPECT_EQ(tx->num("dwProtocol"), static_cast<unsigned long>(SCARD_PROTOCOL_T0));
    // 65538 is 65536 data bytes, the most an extended-length answer can carry, plus two for the
    // status word.
    EXPECT_GE(tx->num("pcbRecvLength"), 65538u) << "a 4096-bit signature and its status word";

    // The card connection stays for the next command; slot 9 gives a refusal as its code.
    fake.push("SCardStatus", {.value2 = SCARD_PROTOCOL_T0});
    // The kept handle is checked with SCardStatus before it is used again, hence the status answer
    // queued ahead of this one. Step 20 appears as 14 hex, and this call returns the code where
    // rs_sendCommand throws it.
    fake.push("SCardTransmit", {.data = zv::sim::fromHex("63 C2")});
    step = 20;
    EXPECT_EQ(reader.rs_verifyWithoutInputdata(hex("00 20 00 81"), step), hex("00 01 01 14 63 C2"));
    EXPECT_EQ(count("SCardConnect"), 1u);
}

TEST_F(PcscReaderTest, WithoutACardTheDirectConnectionFailsTheCommandAndIsDropped) {
    PlainReader reader("ZORVA VEDA Advanced 00 00");
    // The shared connection is refused and the direct one granted, which gives a handle that no
    // card command can travel on. The transmit error must close it, or this direct handle would
    // stay with the reader object.
    fake.push("SCardConnect", {.result = static_cast<long>(SCARD_E_NO_SMARTCARD)});
    fake.push("SCardConnect", {});  // direct
    fake.push("SCardTransmit", {.result = static_cast<long>(SCARD_E_PROTO_MISMATCH)});
    std::uint8_t step = 17;
    try {
        reader.rs_sendCommand(hex("00 B0 00 00 00"), step);
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 00 11 00 00"));
        EXPECT_EQ(e.category, 1);
    }
    EXPECT_EQ(reader.cardHandle(), 0u);
    EXPECT_EQ(count("SCardDisconnect"), 1u);
}

TEST_F(PcscReaderTest, APulledCardDropsTheHandleAndTheNextCommandConnectsAnew) {
    PlainReader reader("ZORVA VEDA Advanced 00 00");
    ASSERT_TRUE(reader.connectReader());
    const auto first = reader.cardHandle();
    fake.push("SCardStatus", {.result = static_cast<long>(SCARD_W_REMOVED_CARD)});
    EXPECT_FALSE(reader.checkCardStatus());
    EXPECT_EQ(reader.cardHandle(), 0u);
    ASSERT_TRUE(reader.connectReader());
    EXPECT_NE(reader.cardHandle(), first);
    // A handle that reports no card for another reason is given back before a new one.
    fake.push("SCardStatus", {.result = static_cast<long>(SCARD_W_RESET_CARD)});
    // Counted here because the steps above may have disconnected too; the difference belongs to
    // the reset card alone.
    const std::size_t disconnects = count("SCardDisconnect");
    ASSERT_TRUE(reader.connectReader());
    EXPECT_EQ(count("SCardDisconnect"), disconnects + 1);
}

TEST_F(PcscReaderTest, FeatureListIsReadOnceAndATailIsDropped) {
    PlainReader reader("ZORVA VEDA Advanced 00 00");
    reader.connectReader();
    // Two records and two bytes more; tags 9 and 10 change nothing; a later tag overwrites.
    queueControl(
        "01 04 08 30 22 00 09 04 99 99 99 99 0A 04 88 88 88 88 01 04 10 30 22 00 "
        "08 04 04 30 22 00 0B 04 24 30 22 00 AB CD");
    // A record is six bytes: tag, length 04 and a value with the low byte first, so 10 30 22 00
    // reads as 0x00223010 and replaces the 0x00223008 that tag 1 had before. AB CD is too short
    // for a record and ends the parsing without an error.
    reader.getFeatures();
    EXPECT_EQ(reader.features(1), 0x00223010u);
    EXPECT_EQ(reader.features(8), 0x00223004u);
    EXPECT_EQ(reader.features(11), 0x00223024u);
    EXPECT_EQ(controls(), std::vector<std::string>{"42000D48"}) << "pcsc-lite's feature request";
    EXPECT_EQ(fake.calls().back().num("cbRecvLength"), 128u);

    // A failed request is remembered like a successful one: the first call throws, the second
    // returns quietly. A caller cannot count on a later call to report the failure again.
    PlainReader failing("ZORVA VEDA Advanced 00 00");
    failing.connectReader();
    queueControl("", static_cast<long>(SCARD_E_UNSUPPORTED_FEATURE));
    EXPECT_THROW(failing.getFeatures(), C_OpenReaderException);
    EXPECT_NO_THROW(failing.getFeatures()) << "not asked again";
}

TEST_F(PcscReaderTest, CheckCardAndWaitForCard) {
    PlainReader reader("ZORVA VEDA Advanced 00 00");
    fake.push("SCardGetStatusChange", {.value1 = SCARD_STATE_EMPTY});
    EXPECT_FALSE(reader.rs_checkCard());
    EXPECT_TRUE(reader.rs_checkCard());
    // No card for 20 seconds: the dialog goes and the wait ends.
    for (int i = 0; i < 100; ++i) fake.push("SCardGetStatusChange", {.value1 = SCARD_STATE_EMPTY});
    // The 100 empty answers must outlast the wait, because the fake reports a card once its script
    // is used up, as the second rs_checkCard above shows. Twenty seconds at 500 ms take about 40
    // answers, which with the two checks stays under the limit of 50.
    try {
        reader.rs_waitForCard("Bitte Signaturkarte einstecken.");
        FAIL();
    } catch (const C_ReaderException& e) {
        EXPECT_EQ(e.scec, hex("00 01 02 08 00 00"));
        EXPECT_EQ(e.text, "Vorgang abgebrochen.");
    }
    EXPECT_LT(count("SCardGetStatusChange"), 50u) << "every 500 ms";
}

TEST_F(PcscReaderTest, ResetPowersTheCardAnewAndEndsAClass3Activation) {
    // No connectReader comes first: rs_reset_card has to get its own connection before it can call
    // SCardReconnect.
    PlainReader reader("ZORVA LumiVEX Reader III 00 00");
    g_activationID() = hex("12 34 56 78");
    reader.rs_reset_card();
    EXPECT_EQ(g_activationID(), hex("00 00 00 00"));
    const auto calls = fake.calls();
    const auto r = std::find_if(calls.begin(), calls.end(),
                                [](const auto& c) { return c.name == "SCardReconnect"; });
    ASSERT_NE(r, calls.end());
    EXPECT_EQ(r->num("dwInitialization"), static_cast<unsigned long>(SCARD_UNPOWER_CARD));
    EXPECT_EQ(r->num("dwShareMode"), static_cast<unsigned long>(SCARD_SHARE_SHARED));
}

TEST_F(PcscReaderTest, UserTimeoutInSeconds) {
    struct Case {
        std::uint32_t ms;
        std::uint32_t s;
    };
    // Milliseconds become whole seconds first and are then held between 6 and 255: 1000 gives 1
    // and is raised to 6, 256000 gives 256 and is lowered to 255. A quotient of 0 is left alone,
    // so 999 means no user time-out, not the minimum.
    const Case cases[] = {{0, 0},      {999, 0},      {1000, 6},     {5999, 6},         {6000, 6},
                          {30000, 30}, {255999, 255}, {256000, 255}, {4000000000u, 255}};
    for (const Case& c : cases) {
        C_PCSCReader::set_user_timeout(c.ms);
        EXPECT_EQ(C_PCSCReader::get_user_timeout(), c.s) << c.ms;
    }
    {
        // The time-out is static and shared by the reader objects. Creating one while no other
        // lives clears it; a second one beside the first does not, and once both are gone the next
        // clears it again. A time-out must therefore be set after the first reader is opened.
        PlainReader first("ZORVA VEDA Advanced 00 00");
        EXPECT_EQ(C_PCSCReader::get_user_timeout(), 0u) << "the first reader object forgets it";
        C_PCSCReader::set_user_timeout(30000);
        PlainReader second("ZORVA Q7 Pro 00 00");
        EXPECT_EQ(C_PCSCReader::get_user_timeout(), 30u) << "another session's stays";
    }
    PlainReader again("ZORVA VEDA Advanced 00 00");
    EXPECT_EQ(C_PCSCReader::get_user_timeout(), 0u);
    const std::string trace = testing::readFile(testing::isolatedProfile() + "/trace.log");
    EXPECT_NE(trace.find(" *** use minimum length_timeout (6)"), std::string::npos);
    EXPECT_NE(trace.find(" *** use maximum length_timeout (255)"), std::string::npos);
}

}  // namespace
}  // namespace zv::bnkseal
