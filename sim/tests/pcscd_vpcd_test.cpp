// The same card models behind Debian's vpcd driver in a private pcscd.
#include <gtest/gtest.h>

#include "pcsc_helpers.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

namespace zv::sim {

// gtest finds it next to Protocol.
void PrintTo(Protocol p, std::ostream* os) { *os << (p == Protocol::T0 ? "T=0" : "T=1"); }

namespace {

using pcsc::awaitCard;
using pcsc::transmit;

// Runs once for each protocol. The daemon is a member and so outlives TearDown, which releases the
// context while the daemon still runs.
class VpcdReader : public ::testing::TestWithParam<Protocol> {
  protected:
    void SetUp() override {
        m_entry = m_pcscd.addVpcdReader("Virtual PCD Test");
        m_pcscd.start();
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_ctx),
                  SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (m_ctx) SCardReleaseContext(m_ctx);
    }

    PrivatePcscd m_pcscd;
    size_t m_entry = 0;
    SCARDCONTEXT m_ctx = 0;
};

TEST_P(VpcdReader, DemoCardFlowAndRemoval) {
    const std::string& name = m_pcscd.readerName(m_entry);
    EXPECT_EQ(name, "Virtual PCD Test 00 00");
    EXPECT_TRUE(awaitCard(m_ctx, name, false));

    auto card = makeDemoCard(GetParam());
    m_pcscd.vpcd(m_entry).insertCard(card);
    // The daemon learns of the card by polling, so connecting before it has noticed could still
    // fail for want of a card.
    ASSERT_TRUE(m_pcscd.waitForCard(m_entry, true));

    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(m_ctx, name.c_str(), SCARD_SHARE_EXCLUSIVE,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
              SCARD_S_SUCCESS);
    // Both protocols are offered and the card decides. The cast works only as long as Protocol's
    // values equal pcsc-lite's bits, 1 for T=0 and 2 for T=1.
    EXPECT_EQ(protocol, static_cast<DWORD>(GetParam()));
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr, state = 0, active = 0, nameLen = 0;
    // The reader name is not wanted here, so the buffer is null and only its length comes back.
    ASSERT_EQ(SCardStatus(h, nullptr, &nameLen, &state, &active, atr, &atrLen), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + atrLen), card->atr());

    for (const auto& x : pcsc::kDemoCardFlow) {
        SCOPED_TRACE(x.command);
        auto a = transmit(h, protocol, fromHex(x.command));
        ASSERT_EQ(a.rv, SCARD_S_SUCCESS);
        EXPECT_EQ(toHex(a.data), x.answer);
    }
    // With T=0 it takes a second command to fetch the data: 61 09 announces nine bytes, which GET
    // RESPONSE collects ahead of 90 00.
    if (GetParam() == Protocol::T0) {
        EXPECT_EQ(toHex(transmit(h, protocol, fromHex("00 A4 00 00 02 3F 00")).data), "61 09");
        EXPECT_EQ(toHex(transmit(h, protocol, fromHex("00 C0 00 00 09")).data),
                  "6F 07 82 01 38 83 02 3F 00 90 00");
    }

    m_pcscd.vpcd(m_entry).removeCard();
    EXPECT_TRUE(m_pcscd.waitForCard(m_entry, false));
    EXPECT_EQ(transmit(h, protocol, fromHex("00 A4 00 0C 02 3F 00")).rv, SCARD_W_REMOVED_CARD);
    SCardDisconnect(h, SCARD_LEAVE_CARD);
}

// Names the cases T0 and T1, since gtest allows only letters, digits and underscores there and
// PrintTo's T=0 would be refused.
INSTANTIATE_TEST_SUITE_P(Protocols, VpcdReader, ::testing::Values(Protocol::T0, Protocol::T1),
                         [](const auto& info) {
                             return info.param == Protocol::T0 ? std::string("T0")
                                                               : std::string("T1");
                         });

}  // namespace
}  // namespace zv::sim
