// The built libchipterm32.so as an application uses it: loaded with dlopen, only CT_init,
// CT_data and CT_close looked up by name, its settings written into the registry beforehand, a
// card flow on a simulated reader of a private pcscd.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ctapi.h"
#include "zv/platform/registry.h"
#include "zv/sim/card.h"
#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

namespace {

using zv::sim::Bytes;
using zv::sim::fromHex;
using zv::sim::toHex;
namespace reg = zv::platform;

constexpr const char* kSettingsKey = "SOFTWARE\\ZORVA Systems\\CT_API";

using InitFn = CT_init_t*;
using DataFn = CT_data_t*;
using CloseFn = CT_close_t*;

// What one CT_data call gave back; dad and sad are the addresses as the library left them.
struct Answer {
    int rc;
    unsigned dad;
    unsigned sad;
    std::string bytes;
};

// Gives each test its own registry directory and pcscd. Settings go in with PutText and PutDword
// before Load, and Data may only be used after Load has found the three functions.
class CtApiLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char dir[] = "/tmp/zv-ctlib-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // Has to be set before the first registry call, so that the test and the loaded library
        // work on the same private directory.
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        m_pcscd = std::make_unique<zv::sim::PrivatePcscd>();
    }

    void TearDown() override {
        m_pcscd.reset();
        std::filesystem::remove_all(m_dir);
    }

    static void PutText(const char* name, const std::string& text) {
        reg::HKEY key{};
        ASSERT_EQ(
            reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, kSettingsKey, reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
        EXPECT_EQ(
            reg::regSetValue(key, name, reg::REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                             static_cast<uint32_t>(text.size() + 1)),
            reg::ERROR_SUCCESS);
        reg::regCloseKey(key);
    }
    static void PutDword(const char* name, uint32_t value) {
        reg::HKEY key{};
        ASSERT_EQ(
            reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, kSettingsKey, reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
        // The value is stored least significant byte first: 3 becomes 03 00 00 00.
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16),
                                  static_cast<uint8_t>(value >> 24)};
        EXPECT_EQ(reg::regSetValue(key, name, reg::REG_DWORD, bytes, 4), reg::ERROR_SUCCESS);
        reg::regCloseKey(key);
    }
    static std::string Text(const char* name) {
        reg::HKEY key{};
        if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, kSettingsKey, reg::KEY_READ, &key) !=
            reg::ERROR_SUCCESS) {
            return {};
        }
        char value[512] = {};
        uint32_t type = 0;
        // One byte is held back, so the zero-filled buffer stays terminated even when the value
        // fills it. A missing key or value yields an empty string.
        uint32_t size = sizeof(value) - 1;
        reg::regQueryValue(key, name, &type, reinterpret_cast<uint8_t*>(value), &size);
        reg::regCloseKey(key);
        return value;
    }

    void Load() {
        // RTLD_NOW resolves every function at once, so an undefined one fails here with a message
        // and not in the middle of a test.
        m_lib = dlopen(ZV_CHIPTERM32_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_lib, nullptr) << dlerror();
        m_init = reinterpret_cast<InitFn>(dlsym(m_lib, "CT_init"));
        m_data = reinterpret_cast<DataFn>(dlsym(m_lib, "CT_data"));
        m_close = reinterpret_cast<CloseFn>(dlsym(m_lib, "CT_close"));
        ASSERT_TRUE(m_init && m_data && m_close);
    }

    Answer Data(unsigned short ctn, unsigned char dad, const std::string& command) {
        Bytes cmd = fromHex(command);
        unsigned char sad = 2;
        unsigned char response[300];
        // The library reads the room from lenr and writes the length of the answer back; only that
        // many bytes are turned into text.
        unsigned short lenr = sizeof(response);
        const int rc = m_data(ctn, &dad, &sad, static_cast<unsigned short>(cmd.size()), cmd.data(),
                              &lenr, response);
        return {rc, dad, sad, toHex(Bytes(response, response + lenr))};
    }

    std::string LogText() const {
        std::ifstream in(m_dir + "/ct.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_dir;
    std::unique_ptr<zv::sim::PrivatePcscd> m_pcscd;
    void* m_lib = nullptr;
    InitFn m_init = nullptr;
    DataFn m_data = nullptr;
    CloseFn m_close = nullptr;
};

TEST_F(CtApiLibrary, CardFlowOnAPcscReaderThroughTheLoadedLibrary) {
    auto reader = m_pcscd->addReader({"ZORVA CCID Demo", "ZORVA", "CCID Demo", "0042"});
    // The simulated reader answers these two terminal commands itself, so the steps below can
    // expect exactly these bytes.
    zv::sim::installCcidDriver(
        *reader, {}, zv::sim::ByteOrder::LittleEndian,
        {{fromHex("20 11 00 00"), fromHex("90 00")},
         {fromHex("20 13 00 46"),
          fromHex("46 0F 44 45 5A 4F 52 44 45 4D 4F 31 31 2E 30 2E 30 90 00")}});
    reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    m_pcscd->start();
    const std::string name = m_pcscd->readerName(0);
    // The third field starts as 0 and is compared again at the end, when it should have become 3.
    PutText("Port1", "PCSC;" + name + ";0;0;demo");
    PutDword("LogLevel", 3);
    PutText("LogfileName", m_dir + "/ct.log");
    Load();

    ASSERT_EQ(m_init(1, 1), 0);
    EXPECT_EQ(m_init(1, 1), -1) << "a terminal number opens once";

    struct Step {
        unsigned char dad;
        const char* command;
        const char* answer;
        unsigned sad;  // who answered: 1 the terminal, 0 the card
    };
    // The order matters, since the card keeps its state between steps. Reading the selected file
    // gives 69 82 until a VERIFY succeeds. The wrong PIN 1111 costs a try (63 C2, two left), and
    // after 1234 the same file can be read.
    const Step steps[] = {
        {1, "20 11 00 00 00", "90 00", 1},
        {1, "20 13 00 46 00", "46 0F 44 45 5A 4F 52 44 45 4D 4F 31 31 2E 30 2E 30 90 00", 1},
        {0, "00 A4 04 0C 06 D2 76 00 00 05 01", "90 00", 0},
        {0, "00 A4 02 0C 02 50 02", "90 00", 0},
        {0, "00 B0 00 00 08", "69 82", 0},
        {0, "00 20 00 81 04 31 31 31 31", "63 C2", 0},
        {0, "00 20 00 81 04 31 32 33 34", "90 00", 0},
        {0, "00 B0 00 00 06", "53 45 43 52 45 54 90 00", 0},
    };
    for (const Step& s : steps) {
        const Answer a = Data(1, s.dad, s.command);
        EXPECT_EQ(a.rc, 0) << s.command;
        EXPECT_EQ(a.bytes, s.answer) << s.command;
        // The answer is addressed to 2, the sender given in Data().
        EXPECT_EQ(a.dad, 2u) << s.command;
        EXPECT_EQ(a.sad, s.sad) << s.command;
    }
    EXPECT_EQ(m_close(1), 0);
    EXPECT_EQ(Data(1, 0, "00 A4 02 0C 02 50 02").rc, -1) << "closed";

    // The first CT_data detected the protocol and wrote it back into the port name.
    EXPECT_EQ(Text("Port1"), "PCSC;" + name + ";3;0;reader via PCSC " + name + ": transparent");
    // The raw trace shows the VERIFY as it went to the card, without its PIN.
    const std::string log = LogText();
    // The header and length stay readable and only the four PIN bytes are masked. The searches
    // below cover both the refused PIN and the accepted one.
    EXPECT_NE(log.find("\t> 00 20 00 81 04 ** ** ** **"), std::string::npos) << log;
    EXPECT_EQ(log.find("31 32 33 34"), std::string::npos) << log;
    EXPECT_EQ(log.find("31 31 31 31"), std::string::npos) << log;
    EXPECT_NE(log.find("SCardTransmit"), std::string::npos) << log;

    // Closing gave the reader back: it opens again.
    ASSERT_EQ(m_init(2, 1), 0);
    EXPECT_EQ(Data(2, 0, "00 A4 04 0C 06 D2 76 00 00 05 01").bytes, "90 00");
    EXPECT_EQ(m_close(2), 0);
}

}  // namespace
