// Reader selection by a port's device field among the readers of a private pcscd.
#include "pcsc_terminal.h"

namespace pcsctest {
namespace {

using zv::sim::makeDemoCard;
using zv::sim::Protocol;

// Three readers: A with a card, B without one, C with one.
class SelectorTest : public PcscTerminalTest {
  protected:
    void SetUp() override {
        PcscTerminalTest::SetUp();
        auto a = AddCcidReader({"ZORVA CCID A", "ZORVA", "CCID A", "AB12"});
        AddCcidReader({"ZORVA Class 3 B", "ZORVA", "Class 3 B", "CD34"});
        auto c = AddCcidReader({"ZORVA Class 3 C", "ZORVA", "Class 3 C", "XY9"});
        a->insertCard(makeDemoCard(Protocol::T1));
        c->insertCard(makeDemoCard(Protocol::T0));
        m_pcscd->start();
        ASSERT_GT(PCSCLoadPCSCLibrary(), 0);
        m_loaded = true;
    }
    void TearDown() override {
        if (m_loaded) {
            intptr_t module = g_PCSCEntryPoints.module;
            PCSCUnloadPCSCLibrary(&module);
        }
        PcscTerminalTest::TearDown();
    }
    std::string Name(size_t i) const { return m_pcscd->readerName(i); }
    std::string Select(const std::string& device) {
        PortData pd{};
        char name[kPCSCReaderNameSize] = {};
        PCSCGetDeviceNameFromPortDeviceName(&pd, device.c_str(), name, sizeof(name), 0);
        // The search leaves no context behind.
        EXPECT_EQ(pd.hContext, 0u) << device;
        return name;
    }
    bool m_loaded = false;
};

TEST_F(SelectorTest, KeysChooseTheFirstMatchingReader) {
    struct Case {
        std::string device;
        std::string reader;
    };
    const Case cases[] = {
        {"[IDX=2]", Name(1)},
        {"[IDX=4]", ""},
        {"[RDR=\"" + Name(2) + "\" ]", Name(2)},
        {"[RDR=\"ZORVA Class 3 C\" ]", ""},  // the whole name, not a part of it
        {"[CNT=\"Class 3\" ]", Name(1)},
        {"[CNT=\"Class 3\" RWT=\"FWC\" ]", Name(2)},  // B has no card
        {"[SN=\"ab\" ]", Name(0)},                    // start of the serial number, any case
        {"[SN=\"XY9\" ]", Name(2)},
        {"[SN=\"XY99\" ]", ""},
        {"[RWT=\"FWC\" ]", Name(0)},
        {"[RWT=\"ANY\" ]", Name(0)},
        {"[ATR=\"3B\" ]", ""},  // takes no part in the matching
        {"[]", ""},
        {Name(1), Name(1)},  // a plain name is taken as it is
    };
    for (const Case& c : cases) EXPECT_EQ(Select(c.device), c.reader) << c.device;
}

TEST_F(SelectorTest, AReaderInUseStillCountsButShowsNoSerialNumber) {
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    ASSERT_EQ(
        SCardConnect(ctx, Name(0).c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &h, &protocol),
        SCARD_S_SUCCESS);
    EXPECT_EQ(Select("[IDX=2]"), Name(1));
    EXPECT_EQ(Select("[SN=\"AB\" ]"), "");
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    EXPECT_EQ(Select("[SN=\"AB\" ]"), Name(0));
}

TEST_F(SelectorTest, ATerminalOpensTheSelectedReader) {
    SetPort(3, "PCSC;[CNT=\"Class 3\" RWT=\"FWC\" ];3;0;x");
    ASSERT_EQ(Init(1, 3), 0);
    const int index = CTFindEntry(1);
    ASSERT_GE(index, 0);
    ASSERT_NE(CTContextTable[index].portData, nullptr);
    EXPECT_EQ(std::string(CTContextTable[index].portData->readerName), Name(2));
    EXPECT_STREQ(CTContextTable[index].readerSerialNumber, "XY9");
    EXPECT_EQ(zv::sim::toHex(Data(1, 0, 2, fromHex("00 A4 04 0C 06 D2 76 00 00 05 01")).data),
              "90 00");

    // A selector that matches nothing opens nothing.
    SetPort(4, "PCSC;[CNT=\"Class 4\" ];3;0;x");
    EXPECT_EQ(Init(2, 4), -1);
}

}  // namespace
}  // namespace pcsctest
