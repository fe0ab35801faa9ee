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

// Takes the first field of a table row and drops the rest, so the export table itself yields one
// function address per row, without a second list to keep in step.
#define ZV_ROW_ADDRESS(name, ...) reinterpret_cast<void*>(&name),
void* const kAddresses[] = {ZV_BNKSEAL_EXPORT_TABLE(ZV_ROW_ADDRESS)};

// The row's distance from the start of kTableRows is its index in kAddresses. This needs both
// arrays in the same order, and a reference into kTableRows itself: a copied TableRow would give a
// meaningless distance.
void* addressOf(const TableRow& row) { return kAddresses[&row - kTableRows]; }

// Opening with trunc empties the log and the temporary closes at once. A test does this just
// before the call it looks at, so that older exit lines cannot match.
void clearTrace() { std::ofstream(g_traceLog().path(), std::ios::trunc); }

// The exit line of the last call: the last line of the export class text.
std::string lastExitLine() {
    // Stays empty when the trace holds no exit line, so a missing line fails the comparison
    // instead of passing on an older one.
    std::string last;
    for (const std::string& l : traceLines()) {
        // The prefix stops before the blank, so it finds both forms: "<- name" of a success and
        // "<-name" of a refusal.
        if (l.rfind("BNKSEAL_API : <-", 0) == 0) last = l;
    }
    return last;
}

// The parameter is an index into kTableRows, not a row, because addressOf needs the element at its
// place in the array.
class TableExports : public testing::ExportTest, public ::testing::WithParamInterface<std::size_t> {
  protected:
    const TableRow& row() const { return kTableRows[GetParam()]; }
    // The handle refusals' exit line: the refusal form unless the row names the success form.
    std::string refusal(const std::string& result) const {
        // Wrapping lookup in a std::string compares its text. With the refusal form and the result
        // "3, 2, '00 06 '" the line reads "BNKSEAL_API : <-bnk_seal_reset_PINorPWD_RC (3, 2, '00
        // 06 ')"; the success form differs by the blank after the arrow.
        const bool success = std::string(row().lookup) == "CardHandleSuccessForm";
        return std::string("BNKSEAL_API : ") + (success ? "<- " : "<-") + row().name + " (" +
               result + ")";
    }
    // The row's own caller knows the signature behind the void pointer. The arguments are made
    // anew for each call, so nothing one export writes into them reaches the next.
    int call(int handle, Scec& e) {
        TableArgs a;
        return row().call(addressOf(row()), handle, a, &e.length, e.bytes);
    }
};

TEST_P(TableExports, AnUnknownCardHandleIsRefusedFirst) {
    clearTrace();
    Scec e;
    EXPECT_EQ(call(4711, e), 3);
    // The text shows all six bytes of the buffer and then the length. Two bytes are the code 00
    // 06; the ee bytes are the filler the export must leave alone.
    EXPECT_EQ(e.text(), "'00 06 ee ee ee ee ' 2");
    EXPECT_EQ(lastExitLine(), refusal("3, 2, '00 06 '"));
}

// The card handle is still the one openAndInit gave; what has gone is the reader below it. That
// yields result 1 with a one-byte code, unlike the 3 with 00 06 of a handle that was never given
// out.
TEST_P(TableExports, AClosedReaderIsRefusedBeforeAnyCardCommand) {
    const int card = openAndInit();
    Scec closed;
    ASSERT_EQ(bnk_seal_close(ct, &closed.length, closed.bytes), 0);
    // Counted after the close, so that whatever the close sends is not charged to the export under
    // test.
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

// Names each case after its export, so a failure points to the row and not to a bare index.
INSTANTIATE_TEST_SUITE_P(ExportTable, TableExports, ::testing::ValuesIn(cardHandleRows()),
                         [](const auto& info) { return std::string(kTableRows[info.param].name); });

class TableAdapters : public testing::ExportTest {};

TEST_F(TableAdapters, KeyInformationIsClearedUpToItsCapacityEvenForAnUnknownHandle) {
    unsigned char info[16];
    // The 0xAA pattern makes the limit visible: with a capacity of 10, bytes 0 to 9 become 00
    // while bytes 10 and 11 must still read aa.
    std::memset(info, 0xAA, sizeof info);
    std::uint32_t length = 10;
    Scec e;
    EXPECT_EQ(bnk_seal_get_key_info(4711, 0, 0, &length, info, &e.length, e.bytes), 3);
    EXPECT_EQ(toHexTrace(C_Bytelist(info, info + 12)), "'00 00 00 00 00 00 00 00 00 00 aa aa '");
}

TEST_F(TableAdapters, ThePinResetTracesItsArgumentsBeforeTheLookup) {
    clearTrace();
    Scec e;
    // The argument 0x181 is wider than a byte and appears in the trace as '81 ', its low byte
    // alone.
    EXPECT_EQ(bnk_seal_reset_PINorPWD_RC(4711, 0x181, 2, 5, &e.length, e.bytes), 3);
    std::vector<std::string> lines;
    for (const std::string& l : traceLines()) {
        if (l.rfind("BNKSEAL_API", 0) == 0) lines.push_back(l);
    }
    // Comparing the whole list fixes the order too: entry line, three arguments, then the refusal.
    // The arguments are there although 4711 leads to no session.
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
    // The array pointer is valid and the count is 1, but the element claims 4 bytes at a null
    // address: the check has to look into the elements as well.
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
    // The length word is both input and output. The refused call replaces the 2 by the size it
    // needs, and the second call passes that very value as its capacity, which must suffice. It is
    // kept here because the second call writes the word again.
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

TEST_F(TableAdapters, CardStateExportsCopyWhatTheSessionGives) {
    const int card = openAndInit();
    Scec e;
    // Preset to a value that is neither 0 nor 1, so the 0 below proves that the export wrote it.
    std::uint8_t connected = 0xAA;
    // The card model's SEEK finds the CSA password's description in record 3: no account.
    EXPECT_EQ(bnk_seal_card_account_connected(card, &connected, &e.length, e.bytes), 0);
    EXPECT_EQ(connected, 0);
    clearTrace();
    Scec ok;
    EXPECT_EQ(bnk_seal_set_user_timeout(123, 7000, &ok.length, ok.bytes), 0);
    // On success the code length is 0 and the buffer keeps its filler.
    EXPECT_EQ(ok.text(), "'ee ee ee ee ee ee ' 0");
    EXPECT_EQ(lastExitLine(), "BNKSEAL_API : <- bnk_seal_set_user_timeout (0, 0, '')");
    bnk_seal_set_user_timeout(0, 0, &ok.length, ok.bytes);
    EXPECT_EQ(bnk_seal_reset_signature_card(card, &ok.length, ok.bytes), 0);
}

TEST_F(TableAdapters, ResponsesFillTheirElementsUntilOneIsLongerThan256Bytes) {
    const int card = openAndInit();
    auto& r = readerOf(ct);
    // Detaches the card model, so the answers below come from the script.
    r.card = nullptr;
    const C_Bytelist select = testing::hex("0C A4 02 0C");
    const C_Bytelist read = testing::hex("0C B0 00 00");
    r.expect(select, testing::hex("90 00"));
    r.expect(read, testing::hex("01 02 03 90 00"));
    // One byte more than the 256 an element takes, not counting the status word.
    r.expect(read, C_Bytelist(257, 0x44) + testing::hex("90 00"));
    r.expect(read, testing::hex("05 90 00"));
    const BnkSealCommand commands[] = {
        {4, select.data()}, {4, read.data()}, {4, read.data()}, {4, read.data()}};
    BnkSealResponse responses[3] = {};
    Scec e;
    // Four commands face three elements: the answer to the SELECT has none, so responses[0]
    // belongs to the first READ.
    EXPECT_EQ(bnk_seal_read_public_key_ka(card, 4, commands, responses, &e.length, e.bytes), 3);
    EXPECT_EQ(e.text(), "'00 01 ee ee ee ee ' 2");
    EXPECT_EQ(responses[0].length, 3u);
    EXPECT_EQ(toHexTrace(C_Bytelist(responses[0].data, responses[0].data + 3)), "'01 02 03 '");
    EXPECT_EQ(responses[1].length, 257u) << "its length set, nothing copied";
    EXPECT_EQ(responses[1].data[0], 0);
    // The script is used up, so the fourth command did go out, but filling stopped at the element
    // that was too long and its one byte 05 is not reported.
    EXPECT_EQ(responses[2].length, 0u);
    EXPECT_TRUE(r.scriptDone());
}

TEST_F(TableAdapters, AuthenticationAndDecryptionCheckPaddingsAndLengthsFirst) {
    const int card = openAndInit();
    const SessionPtr s = C_BnkSeal::getBnkSealByCtHandle(ct);
    // Asked of the session instead of written as a number, since the card decides which paddings
    // it names. The modulus lengths below come from the session for the same reason.
    const int padding = C_BnkSeal::getSupportedPadding(*s, 0);
    ASSERT_NE(padding, 0);
    const std::size_t before = commandsSent();
    unsigned char data[300] = {}, out[512];
    Scec e;
    std::uint32_t length = 10;
    // A padding the card does not name: 3 / 00 03, the length word as it was.
    clearTrace();
    EXPECT_EQ(
        bnk_seal_cs_authentication_selPad(card, 99, 20, data, &length, out, &e.length, e.bytes), 3);
    EXPECT_EQ(e.text(), "'00 03 ee ee ee ee ' 2");
    EXPECT_EQ(length, 10u);
    const auto lines = traceLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "BNKSEAL_API : ** Padding mode (algref) 99 not supported "),
              lines.end());
    // A supported one and a buffer below the modulus: the modulus length.
    EXPECT_EQ(bnk_seal_cs_authentication_selPad(card, padding, 20, data, &length, out, &e.length,
                                                e.bytes),
              3);
    EXPECT_EQ(e.text(), "'00 01 ee ee ee ee ' 2");
    EXPECT_EQ(length, s->modLengthSKCHAUT());
    // A cryptogram of 255 bytes, or of another length than the key's.
    length = sizeof out;
    EXPECT_EQ(bnk_seal_decrypt(card, 255, data, &length, out, &e.length, e.bytes), 3);
    EXPECT_EQ(e.text(), "'00 02 ee ee ee ee ' 2");
    // One byte short of the key's modulus, the nearest length that must be refused.
    EXPECT_EQ(
        bnk_seal_decrypt(card, s->modLengthSKCHKE() - 1, data, &length, out, &e.length, e.bytes),
        3);
    EXPECT_EQ(commandsSent(), before);
}

}  // namespace
}  // namespace zv::bnkseal
