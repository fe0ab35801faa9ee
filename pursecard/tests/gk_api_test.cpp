// The GeldKarte functions over a scripted terminal: the commands they send, how they take the
// terminal's replies apart, their refusals and the terminal's opening and closing.
#include <cstring>

#include "gk_fixture.h"

// The public header does not declare the underscore names, so the test declares the one it calls;
// C linkage makes it match the exported symbol.
extern "C" int _gk_api_fini(const gk_api_data* in, gk_api_result** out);

namespace gk::testing {
namespace {

using TransactionFn = int (*)(const gk_api_data*, gk_api_result**);

// One row per transaction function; header is the hex of the four bytes its command must begin
// with.
struct Function {
    const char* name;
    TransactionFn fn;
    const char* header;
};

// The second byte selects the step and the fourth is 01 for the schnell variants, so a function
// wired to the wrong command shows up as a wrong header. gk_api_error has another signature and
// its own test.
const Function kFunctions[] = {
    {"read_card_data", gk_api_read_card_data, "20 20 00 00"},
    {"read_card_data_schnell", gk_api_read_card_data_schnell, "20 20 00 01"},
    {"abbuchen_einleiten", gk_api_abbuchen_einleiten, "20 21 00 00"},
    {"abbuchen_einleiten_schnell", gk_api_abbuchen_einleiten_schnell, "20 21 00 01"},
    {"abbuchen", gk_api_abbuchen, "20 22 00 00"},
    {"abbuchen_ie", gk_api_abbuchen_ie, "20 23 00 00"},
    {"abbuchen_ie_schnell", gk_api_abbuchen_ie_schnell, "20 23 00 01"},
    {"abbuchen_iw", gk_api_abbuchen_iw, "20 24 00 00"},
    {"abbuchen_iw_schnell", gk_api_abbuchen_iw_schnell, "20 24 00 01"},
    {"fini", gk_api_fini, "20 25 00 00"},
    {"fini_i", gk_api_fini_i, "20 26 00 00"},
};

// Each test begins with the terminal already open. What gk_api_init sent may therefore be on
// record, which is why the tests look at the last command or compare counts from before and after.
class GeldKarteApi : public GeldKarteTest {
  protected:
    void SetUp() override {
        GeldKarteTest::SetUp();
        Load();
        gk_api_info* info = nullptr;
        ASSERT_EQ(gk_api_init("1.0.0", &info), GK_API_OK);
    }

    // Empty when nothing was sent, so a missing command fails the comparison instead of reading
    // the back of an empty list.
    Bytes LastCommand() const {
        const auto sent = m_terminal.sent();
        return sent.empty() ? Bytes{} : sent.back().bytes;
    }
    size_t Sent() const { return m_terminal.sent().size(); }
};

TEST_F(GeldKarteApi, EachFunctionSendsItsHeaderWithExtendedLengthsToTheTerminal) {
    const Bytes data = fromHex("01 02 03");
    const gk_api_data in{static_cast<uint32_t>(data.size()), data.data()};
    for (const Function& f : kFunctions) {
        gk_api_result* out = nullptr;
        EXPECT_EQ(f.fn(&in, &out), GK_API_OK) << f.name;
        const SentCommand sent = m_terminal.sent().back();
        // After the header come 00 as the mark of extended lengths, 00 03 for the three data
        // bytes, the data, and 00 00 for the expected reply length.
        EXPECT_EQ(toHex(sent.bytes), std::string(f.header) + " 00 00 03 01 02 03 00 00") << f.name;
        EXPECT_EQ(sent.ctn, 1);
        EXPECT_EQ(sent.dad, 1u);
        EXPECT_EQ(sent.sad, 2u);
        // The room offered for the reply; the reset during gk_api_init offers only 100 bytes.
        EXPECT_EQ(sent.capacity, 4096);
    }
}

TEST_F(GeldKarteApi, DataOfAtMost291BytesFitTheCommandAndMoreAreRefusedUnsent) {
    Bytes data(291, 0xA5);
    gk_api_data in{291, data.data()};
    gk_api_result* out = nullptr;
    ASSERT_EQ(gk_api_abbuchen_einleiten(&in, &out), GK_API_OK);
    const Bytes command = LastCommand();
    // 4 header bytes, 3 length bytes, 291 data bytes and 2 closing length bytes make 300. The
    // length 291 is 0x0123, hence 01 23 in the next check.
    ASSERT_EQ(command.size(), 300u);
    EXPECT_EQ(toHex(Bytes(command.begin(), command.begin() + 7)), "20 21 00 00 00 01 23");
    EXPECT_EQ(toHex(Bytes(command.end() - 2, command.end())), "00 00");

    // Growing may move the vector's bytes, so the input record is filled again with the new
    // pointer. 292 is the first length to be refused.
    data.push_back(0xA5);
    in = {292, data.data()};
    const size_t before = Sent();
    EXPECT_EQ(gk_api_abbuchen_einleiten(&in, &out), GK_API_MALFORMED);
    EXPECT_EQ(Sent(), before);
}

TEST_F(GeldKarteApi, NullPointersAreRefusedWithoutSending) {
    const uint8_t byte = 1;
    // A length of 1 without a pointer is refused, whereas a length of 0 without a pointer is a
    // valid empty input, as the end of this test shows.
    const gk_api_data noData{1, nullptr};
    const gk_api_data in{1, &byte};
    gk_api_result* out = nullptr;
    gk_api_error_result* errorOut = nullptr;
    const size_t before = Sent();
    EXPECT_EQ(gk_api_read_card_data(nullptr, &out), GK_API_MALFORMED);
    EXPECT_EQ(gk_api_read_card_data(&noData, &out), GK_API_MALFORMED);
    EXPECT_EQ(gk_api_read_card_data(&in, nullptr), GK_API_MALFORMED);
    EXPECT_EQ(gk_api_error(nullptr, &errorOut), GK_API_MALFORMED);
    EXPECT_EQ(gk_api_error(&byte, nullptr), GK_API_MALFORMED);
    EXPECT_EQ(Sent(), before);
    // No data at all is a command with Lc 00 00.
    const gk_api_data empty{0, nullptr};
    EXPECT_EQ(gk_api_read_card_data(&empty, &out), GK_API_OK);
    // Nine bytes: the header, the mark 00, two zero length bytes and the two closing ones, with no
    // data between.
    EXPECT_EQ(toHex(LastCommand()), "20 20 00 00 00 00 00 00 00");
}

TEST_F(GeldKarteApi, RepliesAreTakenApartByTheirTags) {
    // Every byte carries a leading space, so the text can follow a length field directly; the
    // expected output drops the first space with substr(1). With 256 bytes the high length byte is
    // 01, so a reader that ignored it would fail.
    const std::string value256 = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += " 5A";
        return s;
    }();
    // The last two bytes of reply are the status word and everything before them is the body that
    // gets split.
    struct Case {
        const char* what;
        std::string reply;
        int result;
        std::string data;   // hex of the data output
        std::string error;  // hex of the error output
    };
    // A body that ParseReply rejects yields no output at all. A body that splits well but holds an
    // error code of 5 bytes is malformed too, yet its data AA is still delivered. In the case cut
    // short, 61 FF 01 leaves one length byte where two are needed. A refusing status word likewise
    // keeps the data and the error code that came with it.
    const Case cases[] = {
        {"only a status word", "90 00", GK_API_OK, "", ""},
        {"data", "61 03 01 02 03 90 00", GK_API_OK, "01 02 03", ""},
        {"long length form", "61 FF 01 00" + value256 + " 90 00", GK_API_OK, value256.substr(1),
         ""},
        {"any order, records", "63 01 07 60 06 01 02 03 04 05 06 62 00 61 01 AA 90 00", GK_API_OK,
         "AA", "01 02 03 04 05 06"},
        {"error code with an error status word", "60 06 00 00 00 00 00 01 6A 80", GK_API_OK, "",
         "00 00 00 00 00 01"},
        {"status word 62 00 is no refusal", "62 00", GK_API_OK, "", ""},
        {"tag twice", "61 01 AA 61 01 BB 90 00", GK_API_MALFORMED, "", ""},
        {"unknown tag", "64 01 00 90 00", GK_API_MALFORMED, "", ""},
        {"tag FF", "FF 00 90 00", GK_API_MALFORMED, "", ""},
        {"a single trailing byte", "61 01 AA 62 90 00", GK_API_MALFORMED, "", ""},
        {"long form cut short", "61 FF 01 90 00", GK_API_MALFORMED, "", ""},
        {"value past the body", "61 05 01 02 90 00", GK_API_MALFORMED, "", ""},
        {"error code of 5 bytes", "61 01 AA 60 05 01 02 03 04 05 90 00", GK_API_MALFORMED, "AA",
         ""},
        {"shorter than a status word", "90", GK_API_MALFORMED, "", ""},
        {"empty", "", GK_API_MALFORMED, "", ""},
        {"refusal without an error code", "6A 80", GK_API_TERMINAL_FAILED, "", ""},
        {"refusal after data", "61 01 AA 6F 00", GK_API_TERMINAL_FAILED, "AA", ""},
    };
    const gk_api_data in{0, nullptr};
    for (const Case& c : cases) {
        m_terminal.reply(c.reply);
        gk_api_result* out = nullptr;
        EXPECT_EQ(gk_api_abbuchen(&in, &out), c.result) << c.what;
        // The record must be set for failing replies too, and the checks below read through it.
        ASSERT_NE(out, nullptr);
        // With a length of 0 both ends of the range are equal, so a null data pointer gives an
        // empty string here.
        EXPECT_EQ(toHex(Bytes(out->data, out->data + out->data_length)), c.data) << c.what;
        EXPECT_EQ(out->error_length, c.error.empty() ? 0u : 6u) << c.what;
        if (out->error_length) {
            EXPECT_EQ(toHex(Bytes(out->error, out->error + 6)), c.error) << c.what;
        }
    }
}

TEST_F(GeldKarteApi, ATerminalThatFailsLeavesTheOutputCleared) {
    const gk_api_data in{0, nullptr};
    gk_api_result* out = nullptr;
    // Fills the output first, so that the zeros checked after the failure prove a clearing and not
    // just an untouched record.
    m_terminal.reply("61 01 AA 90 00");
    ASSERT_EQ(gk_api_read_card_data(&in, &out), GK_API_OK);
    m_terminal.fail();
    EXPECT_EQ(gk_api_read_card_data(&in, &out), GK_API_TERMINAL_FAILED);
    EXPECT_EQ(out->data_length, 0u);
    EXPECT_EQ(out->data, nullptr);
    EXPECT_EQ(out->error_length, 0u);
}

TEST_F(GeldKarteApi, ErrorReportsTheCodeAndTakesTheTerminalsAnswer) {
    const uint8_t code[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    gk_api_error_result* out = nullptr;
    m_terminal.reply("60 06 01 02 03 04 05 06 90 00");
    ASSERT_EQ(gk_api_error(code, &out), GK_API_OK);
    // This command uses short lengths: one byte 06, the six code bytes and one closing 00, unlike
    // the extended form of the transaction functions.
    EXPECT_EQ(toHex(LastCommand()), "20 27 00 00 06 10 20 30 40 50 60 00");
    ASSERT_EQ(out->length, 6u);
    EXPECT_EQ(toHex(Bytes(out->error, out->error + 6)), "01 02 03 04 05 06");

    m_terminal.fail();
    EXPECT_EQ(gk_api_error(code, &out), GK_API_TERMINAL_FAILED);
    EXPECT_EQ(out->length, 0u);
    // Seven bytes form a well-formed element, so the refusal comes from the rule that an error
    // code has exactly 6 bytes.
    m_terminal.reply("60 07 01 02 03 04 05 06 07 90 00");
    EXPECT_EQ(gk_api_error(code, &out), GK_API_MALFORMED);
    m_terminal.reply("69 85");
    EXPECT_EQ(gk_api_error(code, &out), GK_API_TERMINAL_FAILED);
}

TEST_F(GeldKarteApi, UnderscoreNamesReachTheSameFunctions) {
    const gk_api_data in{0, nullptr};
    gk_api_result* out = nullptr;
    m_terminal.reply("61 01 AA 90 00");
    EXPECT_EQ(_gk_api_fini(&in, &out), GK_API_OK);
    EXPECT_EQ(toHex(LastCommand()), "20 25 00 00 00 00 00 00 00");
    EXPECT_EQ(out->data_length, 1u);
}

// Built on the plain fixture, because GeldKarteApi would already have opened the terminal before
// the first case.
TEST_F(GeldKarteTest, InitChecksTheVersionAndTriesPort2ThenPort1) {
    Load();
    // ports lists where a terminal is found, resetFails where its reset goes wrong, and tried the
    // exact order of the opening attempts.
    struct Case {
        const char* what;
        const char* version;
        std::set<unsigned short> ports;
        std::set<unsigned short> resetFails;
        int result;
        std::vector<unsigned short> tried;
        bool open;
    };
    // Text after 1.0.0 is accepted but a shorter version is not. A refused version leaves tried
    // empty, so the check has to come before any port is touched.
    const Case cases[] = {
        {"port 2", "1.0.0", {1, 2}, {}, GK_API_OK, {2}, true},
        {"more after the version", "1.0.0 beta", {2}, {}, GK_API_OK, {2}, true},
        {"port 1 when 2 has none", "1.0.0", {1}, {}, GK_API_OK, {2, 1}, true},
        {"port 1 when the reset fails on 2", "1.0.0", {1, 2}, {2}, GK_API_OK, {2, 1}, true},
        {"no terminal", "1.0.0", {}, {}, GK_API_TERMINAL_FAILED, {2, 1}, false},
        {"another version", "1.0.1", {2}, {}, GK_API_MALFORMED, {}, false},
        {"a short version", "1.0", {2}, {}, GK_API_MALFORMED, {}, false},
    };
    for (const Case& c : cases) {
        // A new terminal for each case starts with no recorded attempts and nothing open, although
        // no case closes what it opened.
        ScriptedTerminal terminal;
        terminal.ports = c.ports;
        terminal.resetFails = c.resetFails;
        gk_api_info* info = nullptr;
        EXPECT_EQ(gk_api_init(c.version, &info), c.result) << c.what;
        EXPECT_EQ(terminal.initPorts(), c.tried) << c.what;
        EXPECT_EQ(terminal.open(), c.open) << c.what;
        ASSERT_NE(info, nullptr) << c.what;
        EXPECT_STREQ(info->version, "1.0.0");
        EXPECT_STREQ(info->manufacturer, "Zorva Systems GmbH");
        // The field has 10 bytes and the text ends at index 5; its last byte must be zero as well.
        EXPECT_EQ(info->version[9], 0);
        for (const SentCommand& s : terminal.sent()) {
            EXPECT_EQ(toHex(s.bytes), "20 10 00 00 00") << c.what;
            EXPECT_EQ(s.capacity, 100) << c.what;
        }
    }
}

TEST_F(GeldKarteTest, ASecondInitFindsTheTerminalInUseAndTheCloseEndsIt) {
    Load();
    gk_api_info* info = nullptr;
    ASSERT_EQ(gk_api_init("1.0.0", &info), GK_API_OK);
    // The close takes the reply away, and with it what the outputs showed.
    const gk_api_data in{0, nullptr};
    gk_api_result* out = nullptr;
    m_terminal.reply("61 01 AA 60 06 01 02 03 04 05 06 90 00");
    ASSERT_EQ(gk_api_read_card_data(&in, &out), GK_API_OK);
    // The failed second call must leave the first opening as it was, which the next line checks.
    EXPECT_EQ(gk_api_init("1.0.0", &info), GK_API_TERMINAL_FAILED);
    EXPECT_TRUE(m_terminal.open());
    EXPECT_EQ(gk_api_close(), GK_API_OK);
    EXPECT_FALSE(m_terminal.open());
    // The record belongs to the library, so out can still be read after the close; only its
    // contents are gone.
    EXPECT_EQ(out->data_length, 0u);
    EXPECT_EQ(out->data, nullptr);
    EXPECT_EQ(out->error_length, 0u);
    EXPECT_EQ(gk_api_close(), GK_API_OK);  // the scripted CT_close answers 0 again
    // The result follows CT_close, so its failure is reported even though the terminal was closed
    // before.
    m_terminal.closeResult = -1;
    EXPECT_EQ(gk_api_close(), GK_API_TERMINAL_FAILED);
}

}  // namespace
}  // namespace gk::testing
