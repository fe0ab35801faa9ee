// CT-API terminals on PC/SC readers of a private pcscd: simulated readers behind our IFD handler
// and a vpcd reader, reached through the real pcsc-lite.
#include "pcsc_terminal.h"

namespace pcsctest {
namespace {

using zv::sim::makeDemoCard;
using zv::sim::Protocol;

// The card part of the session: the demo card's own flow.
using CardStep = zv::sim::DemoCardStep;
constexpr const auto& kCardFlow = zv::sim::kDemoCardFlow;

void RunCardFlow(unsigned short ctn) {
    for (const CardStep& s : kCardFlow) {
        const Answer a = Data(ctn, 0, 2, fromHex(s.command));
        EXPECT_EQ(a.rc, 0) << s.command;
        EXPECT_EQ(zv::sim::toHex(a.data), s.answer) << s.command;
        // The answer comes from the card (SAD 0) to the host (DAD 2).
        EXPECT_EQ(a.dad, 2) << s.command;
        EXPECT_EQ(a.sad, 0) << s.command;
    }
}

TEST_F(PcscTerminalTest, CardAndReaderCommandsThroughTheMakersReader) {
    auto reader = AddCcidReader({"ZORVA CCID Test", "ZORVA", "CCID Test", "SN0815"},
                                {{fromHex("20 13 00 46"), fromHex("46 03 44 45 5A 90 00")}});
    reader->insertCard(makeDemoCard(Protocol::T1));
    m_pcscd->start();
    const std::string name = m_pcscd->readerName(0);
    SetPort(1, "PCSC;" + name + ";0;0;reader via PCSC " + name + ": unknown readertyp");

    ASSERT_EQ(Init(7, 1), 0);
    RunCardFlow(7);

    // A terminal command the reader answers itself: from the terminal (SAD 1) to the host.
    const Answer status = Data(7, 1, 2, fromHex("20 13 00 46 00"));
    EXPECT_EQ(status.rc, 0);
    EXPECT_EQ(zv::sim::toHex(status.data), "46 03 44 45 5A 90 00");
    EXPECT_EQ(status.dad, 2);
    EXPECT_EQ(status.sad, 1);

    // The first CT_data found the protocol type and wrote it into the port name.
    char type[8] = {};
    PortNameGetField(2, StoredPort(1).c_str(), type, sizeof(type));
    EXPECT_STREQ(type, "3");

    // The terminal's identity comes from the reader's attributes.
    const int index = CTFindEntry(7);
    ASSERT_GE(index, 0);
    EXPECT_STREQ(CTContextTable[index].readerName, "ZORVA CCID Test");
    EXPECT_STREQ(CTContextTable[index].readerSerialNumber, "SN0815");
    EXPECT_EQ(CTContextTable[index].makersReader, 1);

    EXPECT_EQ(Close(7), 0);
    // Closed means the reader is free again for anyone.
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    EXPECT_EQ(
        SCardConnect(ctx, name.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &h, &protocol),
        SCARD_S_SUCCESS);
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
}

TEST_F(PcscTerminalTest, EveryTerminalGivesItsPortDataAndPcscLibraryBack) {
    auto reader = StartWithDemoCard();
    const std::string name = m_pcscd->readerName(0);
    struct Case {
        const char* what;
        std::string port;
        bool opens;
        bool sendsCommand;
    };
    const Case cases[] = {
        {"reader not there", "PCSC;ZORVA Gone 00 00;3;0;x", false, false},
        {"port without reader", "NONE;;4;0;no reader", false, false},
        {"closed before the protocol type was known", "PCSC;" + name + ";0;0;x", true, false},
        {"closed after a card command", "PCSC;" + name + ";0;0;x", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetPort(1, c.port);
        ASSERT_EQ(Init(1, 1), c.opens ? 0 : -1);
        if (c.sendsCommand) {
            EXPECT_EQ(zv::sim::toHex(Data(1, 0, 2, fromHex(kCardFlow[0].command)).data), "90 00");
        }
        if (c.opens) {
            EXPECT_EQ(Close(1), 0);
        }
        EXPECT_EQ(g_PCSCEntryPoints.module, 0) << "the PC/SC library is still in use";
        for (const CTContext& e : CTContextTable) {
            EXPECT_EQ(e.portData, nullptr);
            EXPECT_EQ(e.pcscLibrary, nullptr);
            EXPECT_EQ(e.treeState, nullptr);
        }
    }
}

// vpcd neither answers RESET CT itself nor knows the ATR attribute: the emulation does both.
TEST_F(PcscTerminalTest, TheSameCardFlowBehindVpcd) {
    const size_t entry = m_pcscd->addVpcdReader("Virtual PCD");
    m_pcscd->start();
    m_pcscd->vpcd(entry).insertCard(makeDemoCard(Protocol::T0));
    ASSERT_TRUE(m_pcscd->waitForCard(entry, true));
    SetPort(2, "PCSC;" + m_pcscd->readerName(entry) + ";3;0;vpcd");

    ASSERT_EQ(Init(1, 2), 0);
    RunCardFlow(1);
    EXPECT_EQ(Close(1), 0);
}

TEST_F(PcscTerminalTest, CardPulledMidSessionIsAnsweredAsMissing) {
    auto reader = StartWithDemoCard();
    SetPort(1, "PCSC;" + m_pcscd->readerName(0) + ";3;0;x");
    ASSERT_EQ(Init(1, 1), 0);

    const Bytes select = fromHex(kCardFlow[0].command);
    ASSERT_EQ(zv::sim::toHex(Data(1, 0, 2, select).data), "90 00");

    reader->removeCard();
    ASSERT_TRUE(m_pcscd->waitForCard(0, false));
    for (int i = 0; i < 2; ++i) {
        const Answer gone = Data(1, 0, 2, select);
        EXPECT_EQ(gone.rc, 0);
        EXPECT_EQ(zv::sim::toHex(gone.data), "64 A1");
    }

    reader->insertCard(makeDemoCard(Protocol::T1));
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    EXPECT_EQ(zv::sim::toHex(Data(1, 0, 2, select).data), "90 00");
}

TEST_F(PcscTerminalTest, ACommandMeantForAPulledCardNeverReachesItsSuccessor) {
    auto reader = StartWithDemoCard();
    SetPort(1, "PCSC;" + m_pcscd->readerName(0) + ";3;0;x");
    ASSERT_EQ(Init(1, 1), 0);
    const Bytes select = fromHex(kCardFlow[0].command);
    ASSERT_EQ(zv::sim::toHex(Data(1, 0, 2, select).data), "90 00");

    // Swapped between two commands: the verification meant for the first card must not go to
    // the second one.
    reader->removeCard();
    ASSERT_TRUE(m_pcscd->waitForCard(0, false));
    reader->insertCard(makeDemoCard(Protocol::T1));
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    reader->clearExchanges();
    const Bytes verify = fromHex(kCardFlow[4].command);
    const Answer swapped = Data(1, 0, 2, verify);
    EXPECT_EQ(swapped.rc, 0);
    EXPECT_EQ(zv::sim::toHex(swapped.data), "64 A1");
    EXPECT_EQ(Transmits(*reader, verify), 0u);

    // The application starts again with the new card, which gets each command once.
    EXPECT_EQ(zv::sim::toHex(Data(1, 0, 2, select).data), "90 00");
    EXPECT_EQ(Transmits(*reader, select), 1u);
}

TEST_F(PcscTerminalTest, AReaderHeldExclusivelyByAnotherApplicationDoesNotOpen) {
    auto reader = StartWithDemoCard();
    const std::string name = m_pcscd->readerName(0);
    SetPort(1, "PCSC;" + name + ";3;0;x");

    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE other = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(ctx, name.c_str(), SCARD_SHARE_EXCLUSIVE,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Init(1, 1), -1);

    SCardDisconnect(other, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    ASSERT_EQ(Init(1, 1), 0);
    EXPECT_EQ(zv::sim::toHex(Data(1, 0, 2, fromHex(kCardFlow[0].command)).data), "90 00");
}

}  // namespace
}  // namespace pcsctest
