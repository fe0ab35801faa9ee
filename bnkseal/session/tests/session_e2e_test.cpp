// Sessions through a private pcscd on a keypad reader with the signature card: the PIN and
// password operations with keys pressed on the reader, the display message, certificates loaded
// and read back, and the reader events (removal, insertion, a time-out, one cancel from another
// thread ending two waits).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "access/tests/SignatureRoad.h"
#include "session/BnkSeal.h"
#include "session/SessionLocks.h"
#include "zv/sim/signature_card.h"

namespace zv::bnkseal {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::SignatureRoad;
namespace sigcard = zv::sim::sigcard;

// Joins the decimal code and the trace hex of scec, so one comparison covers both and a failed
// check prints both: success reads "0 / ''", the time-out further down "3 / '03 02 '".
std::string resultText(const C_BnkSealResult& r) {
    return std::to_string(r.code) + " / " + toHexTrace(r.scec);
}

class SessionRoad : public ::testing::Test {
  protected:
    // The global mutex has to exist before SetUp runs, because open takes the global lock and
    // answers with a time-out when there is none.
    SessionRoad() {
        initSessionStatics();
        openApiMutex();
    }
    void SetUp() override {
        std::string name = road.readerName();
        std::string api, version, vendor;
        ASSERT_EQ(resultText(C_BnkSeal::open(name, ct, api, version, vendor)), "0 / ''");
        C_Bytelist efId, efGdo;
        std::uint8_t flag = 0;
        ASSERT_EQ(resultText(C_BnkSeal::init_signature_application(ct, card, efId, efGdo, &flag)),
                  "0 / ''");
        // The lookup goes by card handle, so it finds this session only after
        // init_signature_application has given it one.
        session = C_BnkSeal::getBnkSealByCardHandle(card);
        ASSERT_TRUE(session);
    }
    // The reference held here goes first, since a held SessionPtr would keep the session alive
    // past clear(). The member road is destroyed only after this body, so the sessions end while
    // the simulated reader still exists.
    ~SessionRoad() override {
        session.reset();
        C_BnkSeal::clear();
        resetApiMutex();
    }
    // Presses are queued, so they are set before the operation that reads them. E ends an entry or
    // confirms, C cancels.
    void keys(const std::string& k) { road.sim.reader->pressKeys(k); }

    SignatureRoad road{{}};
    int ct = 0;
    int card = 0;
    SessionPtr session;
};

TEST_F(SessionRoad, PinsAndPasswordsOnTheKeypad) {
    std::uint8_t state = 0;
    EXPECT_EQ(resultText(session->get_PIN_change_state(hex("81"), &state)), "0 / ''");
    EXPECT_EQ(state, 0xFF);
    keys("111111E");
    EXPECT_EQ(session->verify_CSA_password().code, 4) << "a wrong CSA password";
    keys("246810E");
    EXPECT_EQ(resultText(session->verify_CSA_password()), "0 / ''");
    // Three entries: the current PIN 123456, then the new one 654321 twice.
    keys("123456E654321E654321E");
    EXPECT_EQ(resultText(session->change_signature_PIN()), "0 / ''");
    // Read from the simulated card itself, so the check does not rest on what the session reports.
    EXPECT_EQ(road.card->pinValue(sigcard::kSignaturePinRef),
              zv::sim::SignatureCard::formatTwoPinBlock("654321"));
    keys("246810E135790E135790E");
    EXPECT_EQ(resultText(session->change_CSA_password()), "0 / ''");
    // Cancelled on the reader: nothing changes.
    keys("C");
    // The exact code is left open here; what counts is that the PIN block on the card is still
    // that of 654321.
    EXPECT_NE(session->change_signature_PIN().code, 0);
    EXPECT_EQ(road.card->pinValue(sigcard::kSignaturePinRef),
              zv::sim::SignatureCard::formatTwoPinBlock("654321"));
    // Nothing left in the queue shows that no operation asked for fewer entries than were typed
    // for it.
    EXPECT_EQ(road.sim.reader->keysLeft(), 0u);
}

TEST_F(SessionRoad, DisplayMessageAndCertificates) {
    keys("123456E");
    C_Bytelist message;
    ASSERT_EQ(resultText(session->read_display_message(message)), "0 / ''");
    EXPECT_EQ(message, hex("5A 4F 52 56 41 2D 44 4D"));
    keys("E");
    // The text is ABC followed by five zero bytes; the card ends up with five spaces in their
    // place, as the check below shows.
    ASSERT_EQ(resultText(session->change_display_message(hex("41 42 43 00 00 00 00 00"))),
              "0 / ''");
    EXPECT_EQ(road.card->efData({sigcard::kDfSig, sigcard::kEfDm}),
              zv::sim::Bytes({'A', 'B', 'C', ' ', ' ', ' ', ' ', ' '}));
    // Type 00 with the user's consent, type F1 without.
    keys("E");
    // Each part is a whole UPDATE BINARY command with its offset in bytes 3 and 4 and its length
    // in byte 5: 4 bytes at 0, 255 at 4, 1 at 0x103. Together that is 260 bytes (0x104), which
    // fits the header 30 82 01 00: 4 header bytes and 256 of content.
    const std::vector<C_Bytelist> parts = {
        hex("00 D6 00 00 04 30 82 01 00"),
        C_Bytelist{0x00, 0xD6, 0x00, 0x04, 0xFF} + C_Bytelist(255, 0x11),
        C_Bytelist{0x00, 0xD6, 0x01, 0x03, 0x01, 0x22}};
    ASSERT_EQ(resultText(session->load_certificate(0x00, parts)), "0 / ''");
    ASSERT_EQ(resultText(session->load_certificate(0xF1, parts)), "0 / ''");
    // What was loaded as type F1 is read back as type 1, so the two loads are checked separately.
    for (const unsigned type : {0u, 1u}) {
        C_Bytelist read;
        ASSERT_EQ(resultText(session->read_certificate(type, read)), "0 / ''");
        ASSERT_EQ(read.size(), 0x104u) << type;
        EXPECT_EQ(read.substr(0, 4), hex("30 82 01 00"));
        // The last byte came alone in the third part, so finding 0x22 here proves that the part at
        // offset 0x103 arrived.
        EXPECT_EQ(read.back(), 0x22);
    }
    keys("E");
    ASSERT_EQ(
        resultText(session->load_certificate_reference(0x04, hex("00 D6 00 00 04 30 02 01 02"))),
        "0 / ''");
    C_Bytelist reference;
    ASSERT_EQ(resultText(session->read_certificate_reference(4, reference)), "0 / ''");
    EXPECT_EQ(reference, hex("30 02 01 02"));
    EXPECT_EQ(road.sim.reader->keysLeft(), 0u);
}

TEST_F(SessionRoad, RetryCountersAndTheNotepadBehindTheCsaPassword) {
    std::uint8_t csa = 0, pin = 0;
    ASSERT_EQ(resultText(session->get_fbz_csa_password(&csa)), "0 / ''");
    ASSERT_EQ(resultText(session->get_fbz_signature_pin(&pin)), "0 / ''");
    EXPECT_EQ(csa, 3);
    EXPECT_EQ(pin, 3);
    keys("111111E");
    EXPECT_NE(session->verify_CSA_password().code, 0);
    ASSERT_EQ(resultText(session->get_fbz_csa_password(&csa)), "0 / ''");
    EXPECT_EQ(csa, 2) << "one wrong entry";
    // The notepad wants the CSA password: typed on the keypad once, then the write is repeated.
    keys("246810E");
    ASSERT_EQ(resultText(session->write_notepad(7, hex("4E 4F 54 49 5A"))), "0 / ''");
    C_Bytelist record;
    ASSERT_EQ(resultText(session->read_notepad(7, record)), "0 / ''");
    EXPECT_EQ(record, hex("4E 4F 54 49 5A"));
    ASSERT_EQ(resultText(session->get_fbz_csa_password(&csa)), "0 / ''");
    EXPECT_EQ(csa, 3) << "the right password restores the tries";
    EXPECT_EQ(road.sim.reader->keysLeft(), 0u);
}

TEST_F(SessionRoad, ACancelledCsaPasswordLeavesTheNotepadRecord) {
    keys("C");
    EXPECT_NE(session->write_notepad(2, hex("01 02")).code, 0);
    // The cancelled write left the CSA password unentered, so it is queued for the read.
    keys("246810E");
    C_Bytelist record;
    ASSERT_EQ(resultText(session->read_notepad(2, record)), "0 / ''");
    EXPECT_EQ(record, hex("00")) << "unchanged";
}

// Waits as a caller does: any change of the reader's state ends a wait, so one that ends on the
// state the caller already knew (the card taken into use by a session, say) is waited again.
C_BnkSealResult waitForChange(const std::string& reader, std::uint32_t timeoutMs,
                              std::uint32_t& state) {
    // The state is overwritten by each wait, so the value the caller knew is kept for the
    // comparison. Every further round starts with the full timeoutMs again.
    const std::uint32_t known = state;
    for (;;) {
        const C_BnkSealResult result = C_BnkSeal::wait_reader_event(reader, timeoutMs, state);
        // A time-out or a cancel has a code other than 0 and ends the loop even when the state is
        // the same.
        if (result.code != 0 || state != known) return result;
    }
}

// A wait on its own thread, joined at the end of the scope.
class Wait {
  public:
    // The reader name and time-out are captured by value because the parameters are gone once the
    // constructor returns. The thread writes through this, so the object must stay in place until
    // it is joined.
    Wait(std::string reader, std::uint32_t timeoutMs, std::uint32_t state)
        : m_state(state), m_thread([this, reader, timeoutMs] {
              m_result = waitForChange(reader, timeoutMs, m_state);
              m_done = true;
          }) {}
    // After result() the thread is already joined. In a scope left early it is not, and destroying
    // a joinable std::thread would end the program.
    ~Wait() {
        if (m_thread.joinable()) m_thread.join();
    }
    bool done() const { return m_done; }
    // The join comes before the reads, so m_result and m_state need no lock. It can be called once
    // only, as a second join throws.
    std::pair<std::string, std::uint32_t> result() {
        m_thread.join();
        return {resultText(m_result), m_state};
    }

  private:
    std::uint32_t m_state;
    C_BnkSealResult m_result;
    // Atomic because done() polls it while the thread still runs.
    std::atomic<bool> m_done{false};
    // Declared last, so the other members are initialised before the thread starts to use them.
    std::thread m_thread;
};

TEST_F(SessionRoad, ReaderEventsRemovalInsertionTimeOutAndOneCancelForTwoWaits) {
    const std::string part = "VEDA Advanced";
    // 5 is neither of the states seen here, 0 with a card and 1 without, so the card already in
    // the reader counts as a change.
    std::uint32_t state = 5;
    ASSERT_EQ(resultText(C_BnkSeal::wait_reader_event(part, 1000, state)), "0 / ''");
    EXPECT_EQ(state, 0) << "a card is in";
    {
        Wait removal(part, 10000, 0);
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(removal.done());
        // The removed card is kept, so that the same one can go back in.
        const auto pulled = road.sim.reader->removeCard();
        EXPECT_EQ(removal.result(), (std::pair<std::string, std::uint32_t>{"0 / ''", 1}));
        Wait insertion(part, 10000, 1);
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(insertion.done());
        road.sim.reader->insertCard(pulled);
        EXPECT_EQ(insertion.result(), (std::pair<std::string, std::uint32_t>{"0 / ''", 0}));
    }
    state = 0;
    EXPECT_EQ(resultText(waitForChange(part, 500, state)), "3 / '03 02 '");
    EXPECT_EQ(state, 0);
    {
        // With a time-out of 0 the wait has no time limit; only the cancel ends these two.
        Wait first(part, 0, 0);
        Wait second(part, 0, 0);
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(first.done() || second.done());
        // The session goes on beside the waits.
        std::uint8_t pinState = 0;
        EXPECT_EQ(resultText(session->get_PIN_change_state(hex("81"), &pinState)), "0 / ''");
        EXPECT_EQ(resultText(C_BnkSeal::cancel_wait_reader_event(part)), "0 / ''");
        // A wait that had not reached its query yet under load is ended by a later cancel.
        for (int i = 0; i < 100 && !(first.done() && second.done()); ++i) {
            // At most 100 rounds of 50 ms, so about five seconds for both waits to end.
            std::this_thread::sleep_for(50ms);
            if (!(first.done() && second.done())) C_BnkSeal::cancel_wait_reader_event(part);
        }
        // Secondary code 03 03 marks a cancel, where the time-out above gave 03 02; the state
        // stays the one known before.
        EXPECT_EQ(first.result(), (std::pair<std::string, std::uint32_t>{"3 / '03 03 '", 0}));
        EXPECT_EQ(second.result(), (std::pair<std::string, std::uint32_t>{"3 / '03 03 '", 0}));
    }
}

}  // namespace
}  // namespace zv::bnkseal
