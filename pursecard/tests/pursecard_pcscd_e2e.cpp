// libpursecard.so as a payment application loads it: through the real libchipterm32.so, a
// private pcscd and the simulated GeldKarte terminal with its purse card.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "geldkarte_pcscd.h"
#include "pursecard/gk_api.h"

namespace gk::testing {
namespace {

using zv::sim::Bytes;
using zv::sim::fromHex;
using zv::sim::toHex;

// The entry points as dlsym finds them. decltype takes each type from gk_api.h without linking
// against the library, so a changed signature there changes the call here too. underscoreFini
// shares the type of gk_api_fini because the test expects both names to take the same call.
struct Api {
    decltype(&gk_api_init) init;
    decltype(&gk_api_close) close;
    decltype(&gk_api_read_card_data) read;
    decltype(&gk_api_abbuchen_einleiten) initiate;
    decltype(&gk_api_abbuchen) debit;
    decltype(&gk_api_fini) fini;
    decltype(&gk_api_fini) underscoreFini;
    decltype(&gk_api_error) error;
};

class PursecardLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char dir[] = "/tmp/zv-gkpcscd-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // Only constructed here; each test calls start() itself, since the port differs between
        // tests.
        m_terminal = std::make_unique<GeldKartePcscd>(m_dir);
    }
    void TearDown() override {
        // The library stays loaded: the CT-API library below it keeps process-lifetime objects
        // that an unload would leave behind.
        if (m_lib && m_api.close) m_api.close();
        // The library's connection is closed above while the terminal still exists; the terminal
        // then goes before the directory it was given is removed.
        m_terminal.reset();
        std::filesystem::remove_all(m_dir);
    }

    void Load() {
        // RTLD_NOW makes an unresolved symbol fail here and not at some later call. RTLD_LOCAL
        // keeps the library's names out of the global scope, so the tests reach them through dlsym
        // alone.
        m_lib = dlopen(ZV_PURSECARD_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_lib, nullptr) << dlerror();
        // A missing name is a non-fatal failure, so one run reports every export that is absent.
        auto get = [this](const char* name) {
            void* p = dlsym(m_lib, name);
            EXPECT_NE(p, nullptr) << name;
            return p;
        };
        m_api.init = reinterpret_cast<decltype(m_api.init)>(get("gk_api_init"));
        m_api.close = reinterpret_cast<decltype(m_api.close)>(get("gk_api_close"));
        m_api.read = reinterpret_cast<decltype(m_api.read)>(get("gk_api_read_card_data"));
        m_api.initiate =
            reinterpret_cast<decltype(m_api.initiate)>(get("gk_api_abbuchen_einleiten"));
        m_api.debit = reinterpret_cast<decltype(m_api.debit)>(get("gk_api_abbuchen"));
        m_api.fini = reinterpret_cast<decltype(m_api.fini)>(get("gk_api_fini"));
        m_api.underscoreFini = reinterpret_cast<decltype(m_api.fini)>(get("_gk_api_fini"));
        m_api.error = reinterpret_cast<decltype(m_api.error)>(get("gk_api_error"));
    }

    // Serves read, initiate, debit and fini alike, as they share one signature. The input struct
    // lives only for the duration of the call, and empty data is passed with size 0. The result is
    // never freed here.
    int Call(decltype(&gk_api_fini) fn, const Bytes& data, gk_api_result** out) {
        const gk_api_data in{static_cast<uint32_t>(data.size()), data.data()};
        return fn(&in, out);
    }

    // Binary mode and rdbuf keep the CR LF line ends that the log test matches. A log that cannot
    // be opened gives an empty string.
    std::string Log() const {
        std::ifstream in(m_terminal->logPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_dir;
    std::unique_ptr<GeldKartePcscd> m_terminal;
    void* m_lib = nullptr;
    // Value-initialised to null pointers, so TearDown skips close when a test stopped before Load
    // had resolved it.
    Api m_api{};
};

// One complete purchase: the balance is 5000 cents, 250 are debited and 4750 remain. The amounts
// are checked in the replies, on the simulated card and in the log, so the three have to agree.
TEST_F(PursecardLibrary, ReadDebitAndFinishOnTheCardWithTheTransactionLogged) {
    m_terminal->start();
    Load();
    gk_api_info* info = nullptr;
    ASSERT_EQ(m_api.init("1.0.0", &info), GK_API_OK);
    EXPECT_STREQ(info->manufacturer, "Zorva Systems GmbH");

    gk_api_result* out = nullptr;
    ASSERT_EQ(Call(m_api.read, {}, &out), GK_API_OK);
    ASSERT_EQ(out->data_length, 16u);
    // The balance is three bytes, high byte first, at offset 8: 0x001388 is 5000 cents.
    EXPECT_EQ(toHex(Bytes(out->data + 8, out->data + 11)), "00 13 88");  // 50.00
    // 0x0000FA is 250 cents, in the same three-byte form as the balance.
    ASSERT_EQ(Call(m_api.initiate, fromHex("00 00 FA"), &out), GK_API_OK);
    EXPECT_EQ(out->error_length, 0u);
    ASSERT_EQ(Call(m_api.debit, {}, &out), GK_API_OK);
    // The reply starts with the new balance: 5000 - 250 = 4750 = 0x00128E.
    EXPECT_EQ(toHex(Bytes(out->data, out->data + out->data_length)), "00 12 8E 00 02");
    EXPECT_EQ(m_terminal->card->balance(), 4750u);
    ASSERT_EQ(Call(m_api.fini, {}, &out), GK_API_OK);

    const std::string log = Log();
    const std::string date = R"(\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d)";
    // Times vary from run to run and are matched by shape only. The first record carries the
    // balance 00 13 88, the second the amount 00 00 FA, and the third the amount followed by the
    // debit's reply 00 12 8E 00 02. The closing banner is expected twice.
    const std::regex records("\r\n/\\*{9} START GeldKarte Transaktion: " + date +
                             " \\*{10}/\r\n"
                             "67 26 00 12 34 00 13 88 00 01 \r\n"
                             "67 26 00 12 34 00 00 FA 00 01 \r\n"
                             "67 26 00 12 34 00 00 FA 00 12 8E 00 02 5A 56 00 01 \r\n"
                             "/\\*{10} ENDE GeldKarte Transaktion: " +
                             date +
                             " \\*{10}/\r\n"
                             "/\\*{10} ENDE GeldKarte Transaktion: " +
                             date + " \\*{10}/\r\n");
    // Steps over the five characters of the first banner end, so headerEnd is where the
    // transaction records begin.
    const size_t headerEnd = log.find("**/\r\n") + 5;
    // A failed find returns npos, and adding 5 wraps it round to 4; the comparison wraps in the
    // same way and so still detects the failure.
    ASSERT_NE(headerEnd, std::string::npos + 5);
    EXPECT_TRUE(log.starts_with("/*****"));
    EXPECT_EQ(log.find("GK-API Protokolldatei", headerEnd), std::string::npos);
    // regex_match has to cover the whole remainder, so an extra or missing record fails as well as
    // a wrong one.
    EXPECT_TRUE(std::regex_match(log.substr(headerEnd), records)) << log.substr(headerEnd);
    struct stat st {};
    ASSERT_EQ(stat(m_terminal->logPath().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the log and its directory are
    // open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_dir + "/gk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The terminal is in use: a second init finds no free terminal.
    EXPECT_EQ(m_api.init("1.0.0", &info), GK_API_TERMINAL_FAILED);
    // Closing frees the terminal, so the same init that was just refused now succeeds.
    EXPECT_EQ(m_api.close(), GK_API_OK);
    EXPECT_EQ(m_api.init("1.0.0", &info), GK_API_OK);
}

TEST_F(PursecardLibrary, InitTakesPort1WhenPort2HasNoTerminal) {
    // The terminal is on port 1 alone. The read after init shows that the connection reaches the
    // card and not merely that a port opened.
    m_terminal->start(1);
    Load();
    gk_api_info* info = nullptr;
    ASSERT_EQ(m_api.init("1.0.0", &info), GK_API_OK);
    gk_api_result* out = nullptr;
    EXPECT_EQ(Call(m_api.read, {}, &out), GK_API_OK);
    EXPECT_EQ(out->data_length, 16u);
}

// Separates two kinds of failure: a refusal by the terminal returns GK_API_OK with six error bytes
// in the result, while a bad status, a broken reply or no reply at all changes the return code.
// Callers have to look at both.
TEST_F(PursecardLibrary, TerminalRefusalsErrorsAndSilence) {
    m_terminal->start();
    Load();
    gk_api_info* info = nullptr;
    ASSERT_EQ(m_api.init("1.0.0", &info), GK_API_OK);
    gk_api_result* out = nullptr;

    // A debit above the balance: the terminal's error code.
    ASSERT_EQ(Call(m_api.read, {}, &out), GK_API_OK);
    // 0x001389 is 5001, one cent more than the 5000 on the card.
    EXPECT_EQ(Call(m_api.initiate, fromHex("00 13 89"), &out), GK_API_OK);
    ASSERT_EQ(out->error_length, 6u);
    EXPECT_EQ(toHex(Bytes(out->error, out->error + 6)), "E0 03 00 00 00 00");
    // A debit that was never initiated, through the underscore name.
    EXPECT_EQ(Call(m_api.underscoreFini, {}, &out), GK_API_OK);
    EXPECT_EQ(Call(m_api.debit, {}, &out), GK_API_OK);
    EXPECT_EQ(out->error_length, 6u);
    // Neither the refused amount nor the debit without initiation may have touched the purse.
    EXPECT_EQ(m_terminal->card->balance(), 5000u);

    m_terminal->terminal->script(fromHex("6A 80"));
    EXPECT_EQ(Call(m_api.debit, {}, &out), GK_API_TERMINAL_FAILED);
    // The length byte announces five bytes, but only 01 02 stand before the status word 90 00.
    m_terminal->terminal->script(fromHex("61 05 01 02 90 00"));
    EXPECT_EQ(Call(m_api.read, {}, &out), GK_API_MALFORMED);
    m_terminal->terminal->scriptSilence();
    EXPECT_EQ(Call(m_api.read, {}, &out), GK_API_TERMINAL_FAILED);
    // The failed call must not leave data of an earlier reply in the result.
    EXPECT_EQ(out->data_length, 0u);

    const unsigned char code[6] = {0xE0, 0x03, 0, 0, 0, 0};
    gk_api_error_result* errorOut = nullptr;
    EXPECT_EQ(m_api.error(code, &errorOut), GK_API_OK);
    EXPECT_EQ(errorOut->length, 0u);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(m_terminal->terminal->reportedErrors().empty());
    EXPECT_EQ(toHex(m_terminal->terminal->reportedErrors().back()), "E0 03 00 00 00 00");
    m_terminal->terminal->scriptSilence();
    EXPECT_EQ(m_api.error(code, &errorOut), GK_API_TERMINAL_FAILED);
    EXPECT_EQ(errorOut->length, 0u);

    // 292 data bytes never reach the terminal.
    const size_t before = m_terminal->terminal->commands().size();
    EXPECT_EQ(Call(m_api.initiate, Bytes(292, 0), &out), GK_API_MALFORMED);
    EXPECT_EQ(m_terminal->terminal->commands().size(), before);
}

// Compares the dynamic symbol table with the full list: 14 functions under two names each and 10
// Java methods, 38 names in all. An additional export fails the test just as a missing one does.
TEST(PursecardExports, EveryFunctionTwiceAndTheJavaMethodsOnly) {
    const char* functions[] = {"init",
                               "close",
                               "read_card_data",
                               "read_card_data_schnell",
                               "abbuchen_einleiten",
                               "abbuchen_einleiten_schnell",
                               "abbuchen",
                               "abbuchen_ie",
                               "abbuchen_ie_schnell",
                               "abbuchen_iw",
                               "abbuchen_iw_schnell",
                               "fini",
                               "fini_i",
                               "error"};
    // JNI writes an underscore of a Java method name as _1, so read_1card_1data stands for
    // read_card_data. The _schnell functions have no Java method.
    const char* methods[] = {"read_1card_1data",
                             "abbuchen_1einleiten",
                             "abbuchen",
                             "abbuchen_1ie",
                             "abbuchen_1iw",
                             "fini",
                             "fini_1i",
                             "error",
                             "init",
                             "close"};
    std::set<std::string> expected;
    for (const char* f : functions) {
        expected.insert(std::string("gk_api_") + f);
        expected.insert(std::string("_gk_api_") + f);
    }
    for (const char* m : methods) {
        expected.insert(std::string("Java_pursecard_PursecardNative_gk_1api_1") + m);
    }
    // -D reads the dynamic symbols, which are what a loading program can see; --defined-only
    // leaves out the imports.
    const std::string command = std::string("nm -D --defined-only ") + ZV_PURSECARD_SO;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char type = 0;
        char name[400] = {};
        unsigned long long address = 0;
        // 399 characters and the terminator fill name exactly. Lines without address, type and
        // name are skipped.
        if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) names.insert(name);
    }
    // Tells a failed nm apart from a wrong set of exports.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace gk::testing
