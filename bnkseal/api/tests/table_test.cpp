// The exports of the export table, called in-process over sessions of scripted readers: the two
// handle refusals of every card-handle row in the exit-line form its row names, and what the
// adapters do before the session is looked up.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "TableCalls.h"

namespace zv::bnkseal {
namespace {

using testing::kTableRows;
using testing::Scec;
using testing::TableArgs;
using testing::TableRow;
using testing::traceLines;

#define ZV_ROW_ADDRESS(name, ...) reinterpret_cast<void*>(&name),
void* const kAddresses[] = {ZV_BNKSEAL_EXPORT_TABLE(ZV_ROW_ADDRESS)};

void* addressOf(const TableRow& row) { return kAddresses[&row - kTableRows]; }

void clearTrace() { std::ofstream(g_traceLog().path(), std::ios::trunc); }

// The exit line of the last call: the last line of the export class text.
std::string lastExitLine() {
    std::string last;
    for (const std::string& l : traceLines()) {
        if (l.rfind("BNKSEAL_API : <-", 0) == 0) last = l;
    }
    return last;
}

class TableExports : public testing::ExportTest, public ::testing::WithParamInterface<std::size_t> {
  protected:
    const TableRow& row() const { return kTableRows[GetParam()]; }
    // The handle refusals' exit line: the refusal form unless the row names the success form.
    std::string refusal(const std::string& result) const {
        const bool success = std::string(row().lookup) == "CardHandleSuccessForm";
        return std::string("BNKSEAL_API : ") + (success ? "<- " : "<-") + row().name + " (" +
               result + ")";
    }
    int call(int handle, Scec& e) {
        TableArgs a;
        return row().call(addressOf(row()), handle, a, &e.length, e.bytes);
    }
};

TEST_P(TableExports, AnUnknownCardHandleIsRefusedFirst) {
    clearTrace();
    Scec e;
    EXPECT_EQ(call(4711, e), 3);
    EXPECT_EQ(e.text(), "'00 06 ee ee ee ee ' 2");
    EXPECT_EQ(lastExitLine(), refusal("3, 2, '00 06 '"));
}

TEST_P(TableExports, AClosedReaderIsRefusedBeforeAnyCardCommand) {
    const int card = openAndInit();
    Scec closed;
    ASSERT_EQ(bnk_seal_close(ct, &closed.length, closed.bytes), 0);
    const std::size_t before = commandsSent();
    clearTrace();
    Scec e;
    EXPECT_EQ(call(card, e), 1);
    EXPECT_EQ(e.text(), "'01 ee ee ee ee ee ' 1");
    EXPECT_EQ(lastExitLine(), refusal("1, 1, '01 '"));
    EXPECT_EQ(commandsSent(), before);
}

// The rows that take a card handle.
std::vector<std::size_t> cardHandleRows() {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < std::size(kTableRows); ++i) {
        if (std::string(kTableRows[i].lookup) != "None") rows.push_back(i);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(ExportTable, TableExports, ::testing::ValuesIn(cardHandleRows()),
                         [](const auto& info) { return std::string(kTableRows[info.param].name); });

class TableAdapters : public testing::ExportTest {};

TEST_F(TableAdapters, KeyInformationIsClearedUpToItsCapacityEvenForAnUnknownHandle) {
    unsigned char info[16];
    std::memset(info, 0xAA, sizeof info);
    std::uint32_t length = 10;
    Scec e;
    EXPECT_EQ(bnk_seal_get_key_info(4711, 0, 0, &length, info, &e.length, e.bytes), 3);
    EXPECT_EQ(toHexTrace(C_Bytelist(info, info + 12)), "'00 00 00 00 00 00 00 00 00 00 aa aa '");
}

TEST_F(TableAdapters, ThePinResetTracesItsArgumentsBeforeTheLookup) {
    clearTrace();
    Scec e;
    EXPECT_EQ(bnk_seal_reset_PINorPWD_RC(4711, 0x181, 2, 5, &e.length, e.bytes), 3);
    std::vector<std::string> lines;
    for (const std::string& l : traceLines()) {
        if (l.rfind("BNKSEAL_API", 0) == 0) lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "BNKSEAL_API : -> bnk_seal_reset_PINorPWD_RC",
                         "BNKSEAL_API in pin_or_pwd : '81 '",
                         "BNKSEAL_API in new_pin_or_pwd : '02 '",
                         "BNKSEAL_API in number_rc : '05 '",
                         "BNKSEAL_API : <-bnk_seal_reset_PINorPWD_RC (3, 2, '00 06 ')",
                     }));
}

TEST_F(TableAdapters, NullPointersAndNegativeLengthsAreRefusedBeforeAnyCardCommand) {
    const int card = openAndInit();
    const std::size_t before = commandsSent();
    Scec e;
    std::uint32_t length = 64;
    EXPECT_EQ(bnk_seal_get_InitInfo(card, nullptr, nullptr, &e.length, e.bytes), 3);
    EXPECT_EQ(e.text(), "'00 02 ee ee ee ee ' 2");
    unsigned char data[8] = {};
    EXPECT_EQ(bnk_seal_ifd_aut(card, -1, data, &e.length, e.bytes), 3);
    EXPECT_EQ(bnk_seal_write_notepad(card, 1, 4, nullptr, &e.length, e.bytes), 3);
    const BnkSealCommand holey[1] = {{4, nullptr}};
    EXPECT_EQ(bnk_seal_write_secure_messaging(card, 1, holey, &e.length, e.bytes), 3);
    EXPECT_EQ(bnk_seal_read_public_key(card, 0, nullptr, data, &e.length, e.bytes), 3);
    EXPECT_EQ(bnk_seal_get_challenge(card, nullptr, &e.length, e.bytes), 3);
    (void)length;
    EXPECT_EQ(commandsSent(), before);
}

TEST_F(TableAdapters, InitInfoNeedsItsCapacity) {
    const int card = openAndInit();
    unsigned char info[64];
    std::uint32_t length = 2;
    clearTrace();
    Scec e;
    EXPECT_EQ(bnk_seal_get_InitInfo(card, &length, info, &e.length, e.bytes), 3);
    EXPECT_EQ(e.text(), "'00 01 ee ee ee ee ' 2");
    const std::uint32_t needed = length;
    EXPECT_GT(needed, 2u);
    const auto lines = traceLines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "BNKSEAL_API : length_init_info must be at least = " + std::to_string(needed)),
        lines.end());
    Scec ok;
    EXPECT_EQ(bnk_seal_get_InitInfo(card, &length, info, &ok.length, ok.bytes), 0);
    EXPECT_EQ(length, needed);
}

}  // namespace
}  // namespace zv::bnkseal
