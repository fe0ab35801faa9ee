// The terminal's files through CT_data: a native-protocol terminal answers its tree on the host,
// and the freeze probe reads the card state from it.
#include <cstring>
#include <optional>

#include "InterfaceParams.h"
#include "TerminalFiles.h"
#include "ct_fakes.h"
#include "hex.h"

namespace cttest {
namespace {

int readType88(CTContext*, uint8_t* out, uint16_t capacity) {
    const uint8_t identity[] = {0x01, 0x00, 0x00, 88, 0x00, 0x05};
    if (capacity < sizeof identity) return -1;
    std::memcpy(out, identity, sizeof identity);
    return sizeof identity;
}

class NativeTerminalFilesTest : public CtApiTest {
  protected:
    void SetUp() override {
        CtApiTest::SetUp();
        m_execute.reset();  // the real terminal-command table
        m_link.readIdentity = readType88;
        m_linkOverride.emplace(g_TerminalLinkServices, &m_link);
        m_nativeOverride.emplace(g_NativeServices, &m_native);
    }
    void TearDown() override {
        CtApiTest::TearDown();
        m_linkOverride.reset();
        m_nativeOverride.reset();
    }

    TerminalLinkServices m_link{};
    NativeServices m_native{};
    std::optional<Seam<const TerminalLinkServices*>::Override> m_linkOverride;
    std::optional<Seam<const NativeServices*>::Override> m_nativeOverride;
};

TEST_F(NativeTerminalFilesTest, TreeAndHeldFilesAnswerThroughCtData) {
    SetPort(3, "COM;COM1;2;0;native reader at COM1");
    ASSERT_EQ(CT_init(7, 3), 0);
    const int index = CTFindEntry(7);
    ASSERT_GE(index, 0);

    const Answer select = Data(7, 1, 2, hex("00 A4 00 00 02 00 20"));
    EXPECT_EQ(select.result, 0);
    EXPECT_EQ(toHex(select.bytes), "04 00 FF 00 08 00 02 00 00 00 90 00");
    EXPECT_EQ(select.dad, 2);
    EXPECT_EQ(select.sad, 1);
    // The first command reset the reader and loaded the capabilities of type 88.
    const CTContext& e = CTContextTable[index];
    EXPECT_EQ(e.display + e.keypad + e.AlphaDisplay, 3u);

    const Answer record = Data(7, 1, 2, hex("00 B0 00 00 00"));
    ASSERT_EQ(record.bytes.size(), 80u);
    EXPECT_EQ(std::string(record.bytes.begin() + 32, record.bytes.begin() + 41), "Std+ USB ");

    const Answer tooSmall = Data(7, 1, 2, hex("00 B0 00 00 00"), 79);
    EXPECT_NE(tooSmall.result, 0);
    EXPECT_TRUE(tooSmall.bytes.empty());

    EXPECT_EQ(toHex(Data(7, 1, 2, hex("00 A4 00 00 02 FF 11")).bytes),
              "0D 00 0D 00 08 00 00 00 00 00 90 00");
    const Answer ff11 = Data(7, 1, 2, hex("00 B0 00 00 00"));
    ASSERT_EQ(ff11.bytes.size(), 15u);
    EXPECT_EQ(ff11.bytes[2], 7);
    EXPECT_EQ(ff11.bytes[3], 3);

    // SELECT 3F00, 7F70, 7021 and READ BINARY: no card.
    EXPECT_EQ(ReadFreezeState(static_cast<size_t>(index)), 0);

    ASSERT_NE(e.treeState, nullptr);
    EXPECT_EQ(CT_close(7), 0);
    EXPECT_EQ(e.treeState, nullptr);
}

}  // namespace
}  // namespace cttest
