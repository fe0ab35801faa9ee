// Simulated readers behind our IFD handler in a private pcscd, driven by plain pcsc-lite calls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "pcsc_helpers.h"
#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

namespace zv::sim {
namespace {

using pcsc::attribute;
using pcsc::awaitCard;
using pcsc::control;
using pcsc::readers;
using pcsc::transmit;

// Gives every test a daemon of its own with two readers: index 0 is a CCID reader holding a T=1
// card, index 1 a serial reader with an empty slot. The index follows the order of the addReader
// calls, which ccidName() and the tests rely on.
class IfdReaders : public ::testing::Test {
  protected:
    void SetUp() override { SetUpWith({}); }
    void SetUpWith(PrivatePcscd::Options options) {
        m_pcscd = std::make_unique<PrivatePcscd>(options);
        m_ccid = m_pcscd->addReader({"ZORVA CCID Test", "ZORVA", "CCID Test", "SN0815"});
        installCcidDriver(*m_ccid, {.pinVerify = true}, ByteOrder::LittleEndian,
                          {{fromHex("20 13 00 81"), fromHex("81 02 40 50 90 00")}});
        m_card = makeDemoCard(Protocol::T1);
        m_ccid->insertCard(m_card);
        m_serial = m_pcscd->addReader({"ZORVA Class 3 Test", "", "", ""});
        installSerialDriver(*m_serial);
        m_pcscd->start();
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_ctx),
                  SCARD_S_SUCCESS);
    }
    // The card handle and the context are given up first, while the daemon that serves them still
    // runs. The zero checks cover tests that never connected and a set-up that failed early.
    void TearDown() override {
        if (m_handle) SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
        if (m_ctx) SCardReleaseContext(m_ctx);
        m_pcscd.reset();
    }
    // Connects to the CCID reader's card; the active protocol goes to m_protocol.
    LONG connect(DWORD share = SCARD_SHARE_EXCLUSIVE,
                 DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1) {
        // An exclusive connection still held here would make the next SCardConnect fail with a
        // sharing violation, so the old handle is given up first. Zeroing it means that after a
        // failed connect TearDown has nothing to disconnect.
        if (m_handle) SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
        m_handle = 0;
        return SCardConnect(m_ctx, ccidName().c_str(), share, protocols, &m_handle, &m_protocol);
    }
    const std::string& ccidName() const { return m_pcscd->readerName(0); }

    std::unique_ptr<PrivatePcscd> m_pcscd;
    std::shared_ptr<SimReader> m_ccid, m_serial;
    std::shared_ptr<FileSystemCard> m_card;
    SCARDCONTEXT m_ctx = 0;
    SCARDHANDLE m_handle = 0;
    DWORD m_protocol = 0;
};

TEST_F(IfdReaders, ListedUnderTheirNames) {
    // pcscd appends the reader number and the slot number to the given name, two hex digits each,
    // so the second reader's first slot ends in 01 00.
    EXPECT_EQ(readers(m_ctx),
              (std::vector<std::string>{"ZORVA CCID Test 00 00", "ZORVA Class 3 Test 01 00"}));
    EXPECT_EQ(m_pcscd->readerName(1), "ZORVA Class 3 Test 01 00");
}

TEST_F(IfdReaders, AtrStatusAndApduRoundTrips) {
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    EXPECT_EQ(m_protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));

    char name[256];
    DWORD nameLen = sizeof name, state = 0, protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    ASSERT_EQ(SCardStatus(m_handle, name, &nameLen, &state, &protocol, atr, &atrLen),
              SCARD_S_SUCCESS);
    EXPECT_STREQ(name, "ZORVA CCID Test 00 00");
    EXPECT_EQ(Bytes(atr, atr + atrLen), m_card->atr());
    EXPECT_TRUE(state & SCARD_PRESENT);
    EXPECT_TRUE(state & SCARD_POWERED);

    for (const auto& x : pcsc::kDemoCardFlow) {
        SCOPED_TRACE(x.command);
        auto a = transmit(m_handle, m_protocol, fromHex(x.command));
        ASSERT_EQ(a.rv, SCARD_S_SUCCESS);
        EXPECT_EQ(toHex(a.data), x.answer);
    }
    EXPECT_EQ(m_card->efData({0x5000, 0x5002}), fromHex("53 45 43 52 45 54 21 21"));
}

TEST_F(IfdReaders, TZeroCardAnswersThroughGetResponse) {
    m_ccid->removeCard();
    // The daemon has to notice the empty slot before the next card goes in; otherwise the swap
    // could pass unseen between two polls and the T=1 card's ATR would still be in force.
    ASSERT_TRUE(awaitCard(m_ctx, ccidName(), false));
    m_ccid->insertCard(makeDemoCard(Protocol::T0));
    ASSERT_TRUE(awaitCard(m_ctx, ccidName(), true));
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    EXPECT_EQ(m_protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    // With T=0 the SELECT returns only a status: 61 09 says nine bytes are waiting. GET RESPONSE
    // then asks for 09 and gets 6F 07 plus seven bytes of content, nine in all, followed by 90 00.
    EXPECT_EQ(toHex(transmit(m_handle, m_protocol, fromHex("00 A4 00 00 02 3F 00")).data), "61 09");
    EXPECT_EQ(toHex(transmit(m_handle, m_protocol, fromHex("00 C0 00 00 09")).data),
              "6F 07 82 01 38 83 02 3F 00 90 00");
}

TEST_F(IfdReaders, ControlCodesReachTheReaderUnchanged) {
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    for (DWORD code : {DWORD{kIoctlGetFeatureRequest}, DWORD{CM_IOCTL_GET_FEATURE_REQUEST}}) {
        auto list = control(m_handle, code, {}, 192);
        ASSERT_EQ(list.rv, SCARD_S_SUCCESS);
        EXPECT_EQ(list.data,
                  featureList(ccidFeatures({.pinVerify = true}), ByteOrder::LittleEndian));
    }
    EXPECT_EQ(toHex(control(m_handle, kIoctlCcidDriverInfo).data), "0C 00 DB 07 43 43 49 44");
    auto desc = control(m_handle, kIoctlCcidGetClassDescriptor);
    // A CCID class descriptor is 54 bytes long, and the size check must stop the test before index
    // 52 is read from a shorter answer. Byte 52 tells the PIN support; 0x01 is verification,
    // matching pinVerify in SetUpWith.
    ASSERT_EQ(desc.data.size(), 54u);
    EXPECT_EQ(desc.data[52], 0x01);
    EXPECT_EQ(toHex(control(m_handle, kCodeMktReaderDirect, fromHex("20 13 00 81 00")).data),
              "81 02 40 50 90 00");

    // Room for 53 bytes is one short of the descriptor, and the call fails instead of cutting the
    // answer.
    EXPECT_EQ(control(m_handle, kIoctlCcidGetClassDescriptor, {}, 53).rv,
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(control(m_handle, 0x00223100).rv, SCARD_E_UNSUPPORTED_FEATURE);

    // A test's own answer, and what the reader received.
    m_ccid->onControl(0x00313520, [](const ControlRequest& q) {
        Bytes echo = q.input;
        echo.push_back(0x90);
        echo.push_back(0x00);
        return Reply::ok(echo);
    });
    m_ccid->clearExchanges();
    EXPECT_EQ(toHex(control(m_handle, 0x00313520, fromHex("01 02"), 100).data), "01 02 90 00");
    // The echo is 01 02 90 00, four bytes, so room for three is too little. The reader has still
    // received the request, which is why two exchanges are expected below.
    EXPECT_EQ(control(m_handle, 0x00313520, fromHex("01 02"), 3).rv, SCARD_E_INSUFFICIENT_BUFFER);
    const auto seen = m_ccid->exchanges();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, 0x00313520u);
    EXPECT_EQ(toHex(seen[0].input), "01 02");
}

TEST_F(IfdReaders, DirectConnectionReachesAReaderWithoutCard) {
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(m_ctx, m_pcscd->readerName(1).c_str(), SCARD_SHARE_EXCLUSIVE,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
              SCARD_E_NO_SMARTCARD);
    // Direct mode needs neither a card nor a protocol, hence 0 for the protocols; the exclusive
    // connect above fails on the empty slot.
    ASSERT_EQ(
        SCardConnect(m_ctx, m_pcscd->readerName(1).c_str(), SCARD_SHARE_DIRECT, 0, &h, &protocol),
        SCARD_S_SUCCESS);
    // One feature entry: tag 08, length 04, then the control code with its low byte first,
    // 0x003100DC.
    EXPECT_EQ(toHex(control(h, kIoctlGetFeatureRequest).data), "08 04 DC 00 31 00");
    EXPECT_EQ(toHex(control(h, kIoctlZorvaSpecific, fromHex("20 30 00 00 00")).data), "6D 00");
    // TearDown knows only m_handle, so this local handle is closed here.
    SCardDisconnect(h, SCARD_LEAVE_CARD);
}

TEST_F(IfdReaders, Attributes) {
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    EXPECT_EQ(attribute(m_handle, SCARD_ATTR_VENDOR_NAME).data,
              (Bytes{'Z', 'O', 'R', 'V', 'A', 0}));
    EXPECT_EQ(attribute(m_handle, SCARD_ATTR_VENDOR_IFD_TYPE).data,
              (Bytes{'C', 'C', 'I', 'D', ' ', 'T', 'e', 's', 't', 0}));
    EXPECT_EQ(attribute(m_handle, SCARD_ATTR_VENDOR_IFD_SERIAL_NO).data,
              (Bytes{'S', 'N', '0', '8', '1', '5', 0}));
    EXPECT_EQ(attribute(m_handle, SCARD_ATTR_ATR_STRING).data, m_card->atr());
    EXPECT_NE(attribute(m_handle, SCARD_ATTR_VENDOR_IFD_VERSION).rv, SCARD_S_SUCCESS);

    m_ccid->setAttribute(SCARD_ATTR_VENDOR_IFD_VERSION, {0x00, 0x00, 0x01, 0x02});
    EXPECT_EQ(toHex(attribute(m_handle, SCARD_ATTR_VENDOR_IFD_VERSION).data), "00 00 01 02");
}

TEST_F(IfdReaders, CardRemovedAndReinserted) {
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    SCARD_READERSTATE rs{};
    rs.szReader = ccidName().c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCardGetStatusChange(m_ctx, 0, &rs, 1), SCARD_S_SUCCESS);
    ASSERT_TRUE(rs.dwEventState & SCARD_STATE_PRESENT);

    m_ccid->removeCard();
    // Handing back the last reported state makes the call wait until the slot differs from it, for
    // at most five seconds.
    rs.dwCurrentState = rs.dwEventState;
    ASSERT_EQ(SCardGetStatusChange(m_ctx, 5000, &rs, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(rs.dwEventState & SCARD_STATE_CHANGED);
    EXPECT_TRUE(rs.dwEventState & SCARD_STATE_EMPTY);
    EXPECT_EQ(transmit(m_handle, m_protocol, fromHex("00 A4 00 0C 02 3F 00")).rv,
              SCARD_W_REMOVED_CARD);

    m_ccid->insertCard(m_card);
    rs.dwCurrentState = rs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    ASSERT_EQ(SCardGetStatusChange(m_ctx, 5000, &rs, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(rs.dwEventState & SCARD_STATE_PRESENT);
    EXPECT_EQ(Bytes(rs.rgbAtr, rs.rgbAtr + rs.cbAtr), m_card->atr());
    // The old handle belongs to the removed card and does not come back to life with the
    // reinsertion, so a new connection is needed.
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(transmit(m_handle, m_protocol, fromHex("00 A4 00 0C 02 3F 00")).data), "90 00");
}

TEST_F(IfdReaders, ServerGoneMeansNoCardAndNoHang) {
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    // Stops the server behind the simulated readers but not the daemon. The next two checks ask
    // just for some error, and awaitCard then waits until the loss shows up as an empty slot.
    m_pcscd->server().stop();
    EXPECT_NE(transmit(m_handle, m_protocol, fromHex("00 A4 00 0C 02 3F 00")).rv, SCARD_S_SUCCESS);
    EXPECT_NE(control(m_handle, kIoctlCcidDriverInfo).rv, SCARD_S_SUCCESS);
    ASSERT_TRUE(awaitCard(m_ctx, ccidName(), false));
    EXPECT_EQ(connect(), SCARD_E_NO_SMARTCARD);
    // The daemon itself carries on.
    EXPECT_EQ(readers(m_ctx).size(), 2u);
}

// A reader that does not answer in time is a communication error, and the reader works again
// once it answers.
class SlowIfdReader : public IfdReaders {
  protected:
    void SetUp() override { SetUpWith({.ifdTimeoutMs = 300}); }
};

TEST_F(SlowIfdReader, UnansweredControlTimesOut) {
    ASSERT_EQ(connect(), SCARD_S_SUCCESS);
    // The server thread may still be leaving the handler after the test body ends, so what it
    // waits on is shared with it rather than living on this stack.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
    };
    auto gate = std::make_shared<Gate>();
    // The handler blocks until the gate opens, so the control call below can end only through the
    // 300 ms limit.
    m_ccid->onControl(0x00220F00, [gate](const ControlRequest&) {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->released; });
        return Reply::ok({0x90, 0x00});
    });
    EXPECT_NE(control(m_handle, 0x00220F00).rv, SCARD_S_SUCCESS);
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // handler's check and its wait.
        std::lock_guard lock(gate->m);
        gate->released = true;
    }
    gate->cv.notify_all();
    // The released handler's late 90 00 must not be taken for the answer to this request.
    EXPECT_EQ(toHex(control(m_handle, kIoctlCcidDriverInfo).data), "0C 00 DB 07 43 43 49 44");
}

}  // namespace
}  // namespace zv::sim
