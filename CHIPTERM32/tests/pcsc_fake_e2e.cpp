// The PC/SC library loader and the PC/SC port's recovery rules against the scripted fake
// WinSCard library: the load order, and error -> retry -> result for connect, transmit and
// status, with the results real pcsc-lite rarely or never produces.
#include <gtest/gtest.h>
#include <reader.h>
#include <stdlib.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PCSCMisc.h"
#include "Settings.h"
#include "ct_api.h"
#include "ct_pcsc.h"
#include "zv/platform/clock.h"
#include "zv/platform/registry.h"
#include "zv/sim/fake_winscard.h"

namespace {

using zv::sim::FakeResult;
using zv::sim::FakeWinscard;
using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// A settings folder of the test's own; no PC/SC daemon to be reached.
class FakeLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/zv-pcsc-fake-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("ZV_REGISTRY_DIR", dir, 1);
        // The socket name points into the new, empty folder. The real pcsc-lite then finds no
        // daemon, and its SCardEstablishContext fails with the no-service result that the
        // load-order test uses to recognise it.
        setenv("PCSCLITE_CSOCK_NAME", (m_dir + "/no-pcscd.comm").c_str(), 1);
        unsetenv("WINSCARD_PATH");
    }
    void TearDown() override {
        unsetenv("WINSCARD_PATH");
        std::filesystem::remove_all(m_dir);
    }
    // Writes the WINSCARD value under the given root. The size passed counts the terminating null,
    // as a REG_SZ value needs. An empty path is written as well, as a string of one byte, so it
    // replaces the value of the case before. A failed ASSERT in here ends this helper, not the
    // test that called it.
    static void SetWinscardValue(zv::platform::HKEY root, const std::string& path) {
        using namespace zv::platform;
        HKEY key{};
        ASSERT_EQ(regCreateKey(root, kSettingsKey, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        ASSERT_EQ(
            regSetValue(key, "WINSCARD", REG_SZ, reinterpret_cast<const uint8_t*>(path.c_str()),
                        static_cast<uint32_t>(path.size() + 1)),
            ERROR_SUCCESS);
        regCloseKey(key);
    }
    std::string m_dir;
};

// Each case sets up to three sources for the library path, loads, and makes one call through the
// loaded entry points. The two fakes keep separate logs, so the log that holds the call tells
// which library was taken. If both logs are empty, the real pcsc-lite took it.
TEST_F(FakeLibraryTest, LoadOrderHonoursOnlyAbsolutePathsAndTheMachineWideValue) {
    const std::string fake = zv::sim::fakeWinscardPath();
    const std::string noReconnect = zv::sim::fakeWinscardWithoutReconnectPath();
    const std::string fakeDir = std::filesystem::path(fake).parent_path();
    const std::string relative = "./" + std::filesystem::path(fake).filename().string();
    FakeWinscard fakeLog(fake);
    FakeWinscard noReconnectLog(noReconnect);

    // An env of nullopt means the variable is unset. The machine and user values have no such
    // state: an empty string there is written to the registry as an empty value.
    struct Case {
        const char* what;
        std::optional<std::string> env;
        std::string machine;
        std::string user;
        const char* loaded;  // "fake", "noreconnect" or "pcsc-lite"
    };
    const Case cases[] = {
        {"environment", fake, "", "", "fake"},
        {"environment before the machine value", noReconnect, fake, "", "noreconnect"},
        {"machine value", std::nullopt, fake, "", "fake"},
        {"a missing file falls through", "/nonexistent/libwinscard.so", fake, "", "fake"},
        {"relative environment", relative, "", "", "pcsc-lite"},
        {"relative machine value", std::nullopt, relative, "", "pcsc-lite"},
        {"per-user value", std::nullopt, "", fake, "pcsc-lite"},
    };
    // A relative path would find the fake from here.
    ASSERT_EQ(chdir(fakeDir.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env) {
            setenv("WINSCARD_PATH", c.env->c_str(), 1);
        } else {
            unsetenv("WINSCARD_PATH");
        }
        SetWinscardValue(zv::platform::HKEY_LOCAL_MACHINE, c.machine);
        SetWinscardValue(zv::platform::HKEY_CURRENT_USER, c.user);
        // Both logs are emptied before the load, so a call found in one of them belongs to this
        // case.
        fakeLog.reset();
        noReconnectLog.reset();

        intptr_t module = PCSCLoadPCSCLibrary();
        ASSERT_GT(module, 0);
        const auto& fn = g_PCSCEntryPoints.fn;
        ASSERT_NE(fn.SCardEstablishContext, nullptr);
        ScContext ctx = 0;
        // This call is the probe that leaves a trace in a fake's log. Its result matters for the
        // real library alone, where the missing daemon socket must show.
        const ScResult rc = fn.SCardEstablishContext(0, nullptr, nullptr, &ctx);
        const std::string loaded = !fakeLog.calls().empty()          ? "fake"
                                   : !noReconnectLog.calls().empty() ? "noreconnect"
                                                                     : "pcsc-lite";
        EXPECT_EQ(loaded, c.loaded);
        if (loaded == "pcsc-lite") {
            EXPECT_EQ(rc, zv::platform::pcsc::kScardENoService);
        }
        // An optional entry the library lacks stays null; the required ones are all there.
        EXPECT_EQ(fn.SCardReconnect == nullptr, loaded == "noreconnect");
        EXPECT_NE(fn.SCardGetStatusChangeA, nullptr);
        // The use has to be given back in each case. While one is held, a further load joins the
        // library already there, as the use-count test shows, and the next case would not get a
        // choice of its own.
        EXPECT_EQ(PCSCUnloadPCSCLibrary(&module), 1);
        EXPECT_EQ(g_PCSCEntryPoints.module, 0);
    }
}

// The library lacks SCardControl, which is required, while a missing SCardReconnect is accepted in
// the test above. The load fails with -2, and the table must look as if it had never been tried,
// SCardTransmit included, although that is not the entry that was missing.
TEST_F(FakeLibraryTest, ALibraryWithoutARequiredEntryDoesNotLoad) {
    setenv("WINSCARD_PATH", zv::sim::fakeWinscardWithoutControlPath().c_str(), 1);
    EXPECT_EQ(PCSCLoadPCSCLibrary(), -2);
    // Nothing stays behind: no use, no entry points.
    EXPECT_EQ(g_PCSCEntryPoints.module, 0);
    EXPECT_EQ(g_PCSCEntryPoints.useCount, 0u);
    EXPECT_EQ(g_PCSCEntryPoints.fn.SCardTransmit, nullptr);

    // A good library loads right after the failure, which shows that the failed attempt does not
    // block later ones.
    setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
    intptr_t module = PCSCLoadPCSCLibrary();
    EXPECT_GT(module, 0);
    PCSCUnloadPCSCLibrary(&module);
}

// The second load returns the same handle and raises the count to 2. An unload returns 1 when it
// drops a use and 0 when it refuses the handle. The entry points stay until the count reaches
// zero, so the first terminal to close does not take the library away from the second.
TEST_F(FakeLibraryTest, UsesAreCountedAndOnlyRealHandlesDropOne) {
    setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
    intptr_t first = PCSCLoadPCSCLibrary();
    intptr_t second = PCSCLoadPCSCLibrary();
    ASSERT_GT(first, 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(g_PCSCEntryPoints.useCount, 2u);

    // A terminal whose load failed holds 0; a stale handle is of an earlier load.
    intptr_t none = 0;
    intptr_t stale = first + 1000;
    EXPECT_EQ(PCSCUnloadPCSCLibrary(&none), 0);
    EXPECT_EQ(PCSCUnloadPCSCLibrary(&stale), 0);
    EXPECT_EQ(PCSCUnloadPCSCLibrary(nullptr), 0);
    EXPECT_EQ(g_PCSCEntryPoints.useCount, 2u);

    // A successful unload also sets the caller's handle to 0. Calling it again through the same
    // variable is then the refused case of a 0 handle, and it cannot drop the use that belongs to
    // second.
    EXPECT_EQ(PCSCUnloadPCSCLibrary(&first), 1);
    EXPECT_EQ(first, 0);
    EXPECT_NE(g_PCSCEntryPoints.fn.SCardTransmit, nullptr);
    EXPECT_EQ(PCSCUnloadPCSCLibrary(&second), 1);
    EXPECT_EQ(g_PCSCEntryPoints.module, 0);
    EXPECT_EQ(g_PCSCEntryPoints.fn.SCardTransmit, nullptr);
}

// A PC/SC terminal on the fake library, opened on the fake's reader.
constexpr PCSCCTCommand kPortPathOnly[] = {{0xFF, 0xFF, {0, 0}, nullptr}};

// A test first pushes whatever the open itself must see, then opens the port, scripts the failures
// and sends a command with Transmit. It compares the result with Calls, or with CallsOf where the
// arguments matter. Opening is left to each test because settings and some scripted answers have
// to be in place before it.
class FakePortTest : public FakeLibraryTest {
  protected:
    void SetUp() override {
        FakeLibraryTest::SetUp();
        // The base SetUp clears WINSCARD_PATH, so the path to the fake has to be set after it and
        // before a test opens the port.
        setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
        m_fake = std::make_unique<FakeWinscard>();
        m_entry = &CTContextTable[kCtContextCount - 1];
        m_entry->portNumber = 9;
        // The driver query has tests of its own; here it would take scripted answers.
        m_query.emplace(g_PCSCCCIDQuery, nullptr);
        // So has the terminal-command emulation; here terminal commands take the port's path.
        m_table.emplace(g_PCSCCommandTable, kPortPathOnly);
    }
    // The port is closed before its data is freed, and both happen while the fake and the
    // overrides still exist, because closing may call into the library. A context without port
    // data is skipped, as in a test that stopped before its open.
    void TearDown() override {
        if (m_entry->portData) {
            PCSCClosePort(&m_entry->portRecord);
            PCSCFreePortData(m_entry);
        }
        m_table.reset();
        m_query.reset();
        m_fake.reset();
        FakeLibraryTest::TearDown();
    }
    // Opens the port; the open's own calls are then forgotten.
    void Open() {
        PCSCPreparePortData(m_entry);
        ASSERT_NE(m_entry->portData, nullptr);
        ASSERT_EQ(m_entry->portData->state, PCSC_STATE_LIBRARY);
        ASSERT_EQ(PCSCOpenPort(&m_entry->portRecord, "Fake Reader 00 00"), 1);
        m_pd = m_entry->portData;
        ASSERT_EQ(m_pd->state, PCSC_STATE_CONNECTED);
        m_fake->reset();
    }
    // Results queue up under the function's name, and each call of that function takes the next
    // one. A call with nothing queued gets the fake's normal answer. With one failing SCardConnect
    // and one SCardStatus queued, for example, the second SCardConnect succeeds and does not touch
    // the status entry.
    void Script(const std::vector<std::pair<std::string, FakeResult>>& script) {
        for (const auto& [function, result] : script) m_fake->push(function, result);
    }
    // The result is the length of the answer when positive and an error when negative. The two
    // addresses are those the port left behind.
    struct Answer {
        int result;
        Bytes data;
        uint8_t dad;
        uint8_t sad;
    };
    // The destination picks the path: 0 is the card, 1 the terminal and 2 the second slot. The
    // source goes in as 2, the caller. Both are passed by address, and the port overwrites them
    // with the addresses of the answer, so they are kept in the returned struct and not in locals.
    Answer Transmit(uint8_t dad, const Bytes& command, uint16_t size = 258) {
        Answer a{0, Bytes(size), dad, 2};
        a.result = PCSCTransmit(m_entry, &a.dad, &a.sad, command.data(),
                                static_cast<uint16_t>(command.size()), a.data.data(), size);
        // The buffer is cut to the length reported. An error leaves it empty, so the tables can
        // expect {} for each failure.
        a.data.resize(a.result > 0 ? static_cast<size_t>(a.result) : 0);
        return a;
    }
    Names Calls() const { return m_fake->callNames(); }
    // Calls gives the order of the functions by name. This one keeps the recorded arguments of one
    // function, for tests that look at codes, protocols or sent bytes.
    std::vector<zv::sim::FakeCall> CallsOf(const std::string& name) const {
        std::vector<zv::sim::FakeCall> out;
        for (const auto& c : m_fake->calls()) {
            if (c.name == name) out.push_back(c);
        }
        return out;
    }

    // The overrides sit in optionals so that a test can end one early and put another in its
    // place, as the transparent-channel test does with the command table.
    std::optional<Seam<PCSCCCIDQuery>::Override> m_query;
    std::optional<Seam<const PCSCCTCommand*>::Override> m_table;
    std::unique_ptr<FakeWinscard> m_fake;
    CTContext* m_entry = nullptr;
    PortData* m_pd = nullptr;
};

// An ISO 7816 SELECT whose P2 of 0C asks for no data back, so the bare status word 90 00 is a
// complete answer to it.
const Bytes kSelect{0x00, 0xA4, 0x04, 0x0C, 0x02, 0x3F, 0x00};
const Bytes kOk{0x90, 0x00};

// The calls are compared as a whole sequence. A repeated transmit or an unexpected reconnect fails
// the case even when the answer is right.
struct RecoveryCase {
    const char* what;
    std::vector<std::pair<std::string, FakeResult>> script;
    int result;
    Bytes answer;
    Names calls;
};

// The library's result decides between three outcomes: connect again and repeat, report a negative
// error, or answer with a status word made by the terminal. With a reset card, the first
// SCardTransmit fails, the port disconnects and connects, and the second one, with nothing
// scripted, brings 90 00 and a result of 2. With a removed card there is no second attempt, and
// the caller gets 64 A1, also with a result of 2.
TEST_F(FakePortTest, CardCommandsAreSentAgainOnlyWhenTheyNeverLeft) {
    const RecoveryCase cases[] = {
        {"answered", {}, 2, kOk, {"SCardTransmit"}},
        // The card was reset before the command went out: a new connection, the command once.
        {"reset before sending",
         {{"SCardTransmit", {.result = SCARD_W_RESET_CARD}}},
         2,
         kOk,
         {"SCardTransmit", "SCardDisconnect", "SCardConnect", "SCardTransmit"}},
        {"handle gone",
         {{"SCardTransmit", {.result = SCARD_E_INVALID_HANDLE}}},
         2,
         kOk,
         {"SCardTransmit", "SCardDisconnect", "SCardReleaseContext", "SCardEstablishContext",
          "SCardConnect", "SCardTransmit"}},
        // The command may have reached the card: reported, never repeated.
        {"data lost",
         {{"SCardTransmit", {.result = SCARD_E_COMM_DATA_LOST}}},
         -3,
         {},
         {"SCardTransmit"}},
        {"communication error",
         {{"SCardTransmit", {.result = SCARD_F_COMM_ERROR}}},
         -3,
         {},
         {"SCardTransmit", "SCardDisconnect"}},
        {"card removed",
         {{"SCardTransmit", {.result = SCARD_W_REMOVED_CARD}}},
         2,
         {0x64, 0xA1},
         {"SCardTransmit", "SCardDisconnect"}},
        {"reader rejects the function",
         {{"SCardTransmit", {.result = 1}}},
         2,
         {0x6F, 0x00},
         {"SCardTransmit"}},
        {"checksum error", {{"SCardTransmit", {.result = 23}}}, -3, {}, {"SCardTransmit"}},
        {"device error", {{"SCardTransmit", {.result = 1117}}}, -3, {}, {"SCardTransmit"}},
        {"answer larger than the buffer",
         {{"SCardTransmit", {.result = SCARD_E_INSUFFICIENT_BUFFER}}},
         -1,
         {},
         {"SCardTransmit"}},
        // Resets without end: four attempts, then the budget gives up.
        {"reset every time",
         {{"SCardTransmit", {.result = SCARD_W_RESET_CARD}},
          {"SCardTransmit", {.result = SCARD_W_RESET_CARD}},
          {"SCardTransmit", {.result = SCARD_W_RESET_CARD}},
          {"SCardTransmit", {.result = SCARD_W_RESET_CARD}}},
         -128,
         {},
         {"SCardTransmit", "SCardDisconnect", "SCardConnect", "SCardTransmit", "SCardDisconnect",
          "SCardConnect", "SCardTransmit", "SCardDisconnect", "SCardConnect", "SCardTransmit",
          "SCardDisconnect"}},
    };
    Open();
    for (const RecoveryCase& c : cases) {
        // Every case starts connected.
        if (m_pd->state != PCSC_STATE_CONNECTED) {
            // The case before may have used up its attempts. Without clearing the budget, this
            // command could be refused with -128 instead of restoring the connection.
            m_pd->retryBudget = 0;
            Transmit(0, kSelect);
        }
        // The log is emptied after the reconnecting command, so that its connect and transmit do
        // not count as calls of the case.
        m_fake->reset();
        Script(c.script);
        const Answer a = Transmit(0, kSelect);
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.data, c.answer) << c.what;
        EXPECT_EQ(Calls(), c.calls) << c.what;
        if (a.result > 0) {
            EXPECT_EQ(a.dad, 2) << c.what;
            // The source address tells who answered: 0 for the card's own 90 00, and 1 for a
            // status word the terminal made itself, such as 64 A1 or 6F 00.
            EXPECT_EQ(a.sad, c.answer == kOk ? 0 : 1) << c.what;
        }
    }
}

// Failures add up across commands, not just within one. Four commands fail with -3, the fifth is
// refused with -128 before it reaches the library, and the sixth goes through. The refusal itself
// ends the pause.
TEST_F(FakePortTest, RepeatedFailuresPauseThePortOnce) {
    Open();
    // A communication error drops the connection, so each pass after the first has to connect
    // again. That successful connect does not clear the count of failures.
    for (int i = 0; i < 4; ++i) {
        m_fake->push("SCardTransmit", {.result = SCARD_F_COMM_ERROR});
        EXPECT_EQ(Transmit(0, kSelect).result, -3) << i;
    }
    // With the log emptied here, the empty list after the fifth command proves that the refusal
    // came from the port and that no function of the library was called.
    m_fake->reset();
    EXPECT_EQ(Transmit(0, kSelect).result, -128);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Transmit(0, kSelect).data, kOk);
}

// Each case starts with a context but no card connection, so the command has to connect first.
// When the shared connect finds no card, the port tries a direct connection to the reader and asks
// for the status. An absent card gives 64 A1. A card that is present and powered gives -128, since
// the connect failed for some other reason. A terminal command needs no card and goes out over the
// direct connection.
TEST_F(FakePortTest, ConnectFailuresBeforeSending) {
    // The virtual clock counts the waits instead of sleeping. It runs through all the cases, so
    // the total at the end would also expose a wait in a case that should have none.
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped(clock);
    const unsigned long absent = SCARD_ABSENT;
    const unsigned long powered = SCARD_PRESENT | SCARD_POWERED;
    struct Case {
        const char* what;
        uint8_t dad;
        std::vector<std::pair<std::string, FakeResult>> script;
        int result;
        Bytes answer;
        Names calls;
    };
    const Case cases[] = {
        // pcsc-lite reports no card as SCARD_E_NO_SMARTCARD.
        {"no card",
         0,
         {{"SCardConnect", {.result = SCARD_E_NO_SMARTCARD}}, {"SCardStatus", {.value1 = absent}}},
         2,
         {0x64, 0xA1},
         {"SCardConnect", "SCardConnect", "SCardStatus"}},
        {"no card, terminal command over the direct connection",
         1,
         {{"SCardConnect", {.result = SCARD_W_REMOVED_CARD}}, {"SCardControl", {.data = kOk}}},
         2,
         kOk,
         {"SCardConnect", "SCardConnect", "SCardControl"}},
        {"card present but the connect failed",
         0,
         {{"SCardConnect", {.result = SCARD_E_NO_SMARTCARD}}, {"SCardStatus", {.value1 = powered}}},
         -128,
         {},
         {"SCardConnect", "SCardConnect", "SCardStatus"}},
        {"no direct connection either",
         0,
         {{"SCardConnect", {.result = SCARD_E_NO_SMARTCARD}},
          {"SCardConnect", {.result = SCARD_E_READER_UNAVAILABLE}}},
         -128,
         {},
         {"SCardConnect", "SCardConnect"}},
        {"reader rejects the function",
         0,
         {{"SCardConnect", {.result = 1}}},
         2,
         {0x6F, 0x00},
         {"SCardConnect"}},
        {"reader held by another application",
         0,
         {{"SCardConnect", {.result = SCARD_E_SHARING_VIOLATION}}},
         -128,
         {},
         {"SCardConnect"}},
        // A card whose ATR offers neither T=0 nor T=1 (a memory card) gets a raw connection.
        {"memory card",
         0,
         {{"SCardConnect", {.result = SCARD_E_PROTO_MISMATCH}},
          {"SCardConnect", {.value2 = SCARD_PROTOCOL_RAW}}},
         2,
         kOk,
         {"SCardConnect", "SCardConnect", "SCardTransmit"}},
        {"memory card the library does not support",
         0,
         {{"SCardConnect", {.result = SCARD_E_CARD_UNSUPPORTED}},
          {"SCardConnect", {.value2 = SCARD_PROTOCOL_RAW}}},
         2,
         kOk,
         {"SCardConnect", "SCardConnect", "SCardTransmit"}},
        {"memory card without a raw connection: terminal commands go direct",
         1,
         {{"SCardConnect", {.result = SCARD_E_PROTO_MISMATCH}},
          {"SCardConnect", {.result = SCARD_E_PROTO_MISMATCH}},
          {"SCardControl", {.data = kOk}}},
         2,
         kOk,
         {"SCardConnect", "SCardConnect", "SCardConnect", "SCardControl"}},
        {"memory card without a raw connection: card commands cannot go",
         0,
         {{"SCardConnect", {.result = SCARD_E_PROTO_MISMATCH}},
          {"SCardConnect", {.result = SCARD_E_PROTO_MISMATCH}}},
         -128,
         {},
         {"SCardConnect", "SCardConnect"}},
        // Not ready: wait, then the resynchronisation power-cycles the connection.
        {"not ready",
         0,
         {{"SCardConnect", {.result = SCARD_E_NOT_READY}}},
         2,
         kOk,
         {"SCardConnect", "SCardConnect", "SCardStatus", "SCardDisconnect", "SCardReleaseContext",
          "SCardEstablishContext", "SCardConnect", "SCardTransmit"}},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Disconnected between commands: the next command connects first.
        PCSCDisconnectSCard(m_pd);
        // A case can end with the context gone as well as the connection. It is established again
        // here, because the expected calls of each case begin with SCardConnect.
        if (m_pd->state == PCSC_STATE_LIBRARY) PCSCEstablishSCardContext(m_pd);
        ASSERT_EQ(m_pd->state, PCSC_STATE_CONTEXT);
        // Several cases end in -128, and what they used of the budget must not carry over into the
        // next case.
        m_pd->retryBudget = 0;
        m_fake->reset();
        Script(c.script);
        // The command has to suit its destination: a SELECT for the card, and a terminal command
        // starting with 20 13 for the reader.
        const Answer a =
            Transmit(c.dad, c.dad == 0 ? kSelect : Bytes{0x20, 0x13, 0x00, 0x46, 0x00});
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.data, c.answer);
        EXPECT_EQ(Calls(), c.calls);
    }
    // Only the not-ready case waited, 500 ms before and 500 ms inside the resynchronisation.
    EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(1000));
}

// The raw protocol has one number in pcsc-lite (4) and another on Windows (0x10000). The calls to
// the library must carry the first, while the port data holds the second, so both sides are
// checked.
TEST_F(FakePortTest, TheRawConnectionAndItsCommandsUseTheLibrarysRawProtocol) {
    Open();
    // The open made a T=0 or T=1 connection. It is dropped so that the next command has to connect
    // and meets the scripted mismatch.
    PCSCDisconnectSCard(m_pd);
    m_fake->reset();
    Script({{"SCardConnect", {.result = SCARD_E_PROTO_MISMATCH}},
            {"SCardConnect", {.value2 = SCARD_PROTOCOL_RAW}}});
    EXPECT_EQ(Transmit(0, kSelect).data, kOk);
    const auto connects = CallsOf("SCardConnect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].num("dwPreferredProtocols"), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    EXPECT_EQ(connects[1].num("dwShareMode"), SCARD_SHARE_EXCLUSIVE);
    EXPECT_EQ(connects[1].num("dwPreferredProtocols"), SCARD_PROTOCOL_RAW);
    EXPECT_EQ(CallsOf("SCardTransmit").at(0).num("dwProtocol"), SCARD_PROTOCOL_RAW);
    // Windows' value for the protocol, which the core keeps.
    EXPECT_EQ(m_pd->activeProtocol, zv::platform::pcsc::kProtocolRaw);

    // Its cold reset stays raw.
    m_fake->reset();
    // The reset goes through SCardReconnect, which names the protocols again. Asking for T=0 or
    // T=1 here would repeat the request this card has just turned down.
    EXPECT_EQ(PCSCPowerICC(m_pd, 1), zv::platform::pcsc::kScardSuccess);
    EXPECT_EQ(CallsOf("SCardReconnect").at(0).num("dwPreferredProtocols"), SCARD_PROTOCOL_RAW);
}

// pcsc-lite reports the card state as a set of bits, and the port turns it into one number, where
// the most advanced bit decides. Present, powered and negotiable together give 6, present and
// powered give 4, present alone gives 3 and absent gives 1. A state that cannot be read even over
// a direct connection gives 0.
TEST_F(FakePortTest, CardStateFromTheLibrarysBits) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, FakeResult>> script;
        uint32_t state;
        Names calls;
    };
    const Case cases[] = {
        {"ready for commands",
         {{"SCardStatus",
           {.value1 = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE, .value2 = 2}}},
         6,
         {"SCardStatus"}},
        {"powered",
         {{"SCardStatus", {.value1 = SCARD_PRESENT | SCARD_POWERED}}},
         4,
         {"SCardStatus"}},
        {"inserted, no power", {{"SCardStatus", {.value1 = SCARD_PRESENT}}}, 3, {"SCardStatus"}},
        {"absent", {{"SCardStatus", {.value1 = SCARD_ABSENT}}}, 1, {"SCardStatus"}},
        // A failed status is read again over a direct connection.
        {"reset by another application",
         {{"SCardStatus", {.result = SCARD_W_RESET_CARD}},
          {"SCardStatus", {.value1 = SCARD_PRESENT}}},
         3,
         {"SCardStatus", "SCardDisconnect", "SCardConnect", "SCardStatus"}},
        {"unreadable",
         {{"SCardStatus", {.result = SCARD_F_COMM_ERROR}},
          {"SCardConnect", {.result = SCARD_E_READER_UNAVAILABLE}}},
         0,
         {"SCardStatus", "SCardDisconnect", "SCardConnect"}},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that loses the card handle would leave the next one without a connection. The
        // connect takes its share mode and protocols from the port data, so they are set first; 3
        // is T=0 and T=1 together. The context has to exist before the connect.
        if (m_pd->hCard == 0) {
            m_pd->shareMode = SCARD_SHARE_EXCLUSIVE;
            m_pd->preferredProtocols = 3;
            if (m_pd->state == PCSC_STATE_LIBRARY) PCSCEstablishSCardContext(m_pd);
            PCSCConnectSCard(m_pd);
        }
        m_fake->reset();
        Script(c.script);
        EXPECT_EQ(PCSCGetCardState(m_pd), c.state);
        // The state is returned and also kept in the port data, and the two must agree, including
        // the 0 for an unreadable state.
        EXPECT_EQ(m_pd->cardState, c.state);
        EXPECT_EQ(Calls(), c.calls);
    }
}

// When the driver does not serve the ATR attribute, the port takes the ATR from SCardStatus
// instead. The fallback has to keep the rules of the attribute call: a null buffer asks for the
// length, a short buffer gets nothing, and a failure reports a length of 0. A communication error
// is passed on without the fallback.
TEST_F(FakePortTest, TheAtrAttributeIsAnsweredAsWindowsDoesWhenTheDriverRefusesIt) {
    // The two lengths, 6 and 4 bytes, serve the boundary cases: 4 bytes fit a buffer of 4 exactly,
    // and 6 bytes do not fit one of 5.
    const Bytes atr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F};
    const Bytes memoryAtr{0xA2, 0x13, 0x10, 0x91};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, FakeResult>> script;
        uint32_t size;
        bool nullBuffer;
        ScResult result;
        Bytes answer;
        Names calls;
    };
    namespace pc = zv::platform::pcsc;
    const Case cases[] = {
        {"the driver answers it itself",
         {{"SCardGetAttrib", {.data = atr}}},
         64,
         false,
         pc::kScardSuccess,
         atr,
         {"SCardGetAttrib"}},
        {"refused: the ATR of the card's record",
         {{"SCardGetAttrib", {.result = SCARD_E_UNSUPPORTED_FEATURE}},
          {"SCardStatus", {.data = memoryAtr}}},
         64,
         false,
         pc::kScardSuccess,
         memoryAtr,
         {"SCardGetAttrib", "SCardStatus"}},
        {"failed by the driver as not served",
         {{"SCardGetAttrib", {.result = SCARD_E_NOT_TRANSACTED}}, {"SCardStatus", {.data = atr}}},
         64,
         false,
         pc::kScardSuccess,
         atr,
         {"SCardGetAttrib", "SCardStatus"}},
        {"refused, a buffer of exactly the ATR",
         {{"SCardGetAttrib", {.result = SCARD_E_UNSUPPORTED_FEATURE}},
          {"SCardStatus", {.data = memoryAtr}}},
         4,
         false,
         pc::kScardSuccess,
         memoryAtr,
         {"SCardGetAttrib", "SCardStatus"}},
        {"refused, a buffer too small: nothing",
         {{"SCardGetAttrib", {.result = SCARD_E_UNSUPPORTED_FEATURE}},
          {"SCardStatus", {.data = atr}}},
         5,
         false,
         pc::kScardEInsufficientBuffer,
         {},
         {"SCardGetAttrib", "SCardStatus"}},
        {"refused, the length asked for",
         {{"SCardGetAttrib", {.result = SCARD_E_UNSUPPORTED_FEATURE}},
          {"SCardStatus", {.data = atr}}},
         0,
         true,
         pc::kScardSuccess,
         Bytes(atr.size(), 0xEE),
         {"SCardGetAttrib", "SCardStatus"}},
        {"refused and the card was pulled",
         {{"SCardGetAttrib", {.result = SCARD_E_UNSUPPORTED_FEATURE}},
          {"SCardStatus", {.result = SCARD_W_REMOVED_CARD}}},
         64,
         false,
         pc::kScardWRemovedCard,
         {},
         {"SCardGetAttrib", "SCardStatus"}},
        {"refused, and no card to answer for",
         {{"SCardGetAttrib", {.result = SCARD_E_UNSUPPORTED_FEATURE}},
          {"SCardStatus", {.data = {}, .text = "", .value1 = SCARD_ABSENT}}},
         64,
         false,
         pc::resultFromLibrary(SCARD_E_UNSUPPORTED_FEATURE),
         {},
         {"SCardGetAttrib", "SCardStatus"}},
        {"a real failure is not answered from the record",
         {{"SCardGetAttrib", {.result = SCARD_F_COMM_ERROR}}},
         64,
         false,
         pc::kScardFCommError,
         {},
         {"SCardGetAttrib"}},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_fake->reset();
        Script(c.script);
        // The buffer is larger than any size passed to the call, and it is filled with EE, so a
        // write past the answer lands where the check below can see it. For the 6-byte ATR and a
        // size of 5, all 70 bytes must still be EE afterwards.
        Bytes buffer(70, 0xEE);
        // The odd start value shows whether the call set the length. A failed call has to bring it
        // to 0, not leave it as it was.
        uint32_t length = 0xDEAD;
        EXPECT_EQ(PCSCGetAttribute(m_pd, SCARD_ATTR_ATR_STRING,
                                   c.nullBuffer ? nullptr : buffer.data(), c.size, &length),
                  c.result);
        EXPECT_EQ(length, c.nullBuffer ? atr.size() : c.answer.size());
        if (!c.nullBuffer) {
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.answer.size()), c.answer);
        }
        // Nothing written past what was answered.
        EXPECT_EQ(Bytes(buffer.begin() + (c.nullBuffer ? 0 : c.answer.size()), buffer.end()),
                  Bytes(buffer.size() - (c.nullBuffer ? 0 : c.answer.size()), 0xEE));
        EXPECT_EQ(Calls(), c.calls);
    }
    // Another attribute the driver refuses stays refused.
    m_fake->reset();
    uint8_t serial[32];
    uint32_t length = 0;
    m_fake->push("SCardGetAttrib", {.result = SCARD_E_UNSUPPORTED_FEATURE});
    // The serial number has no second source in the card's record, so the refusal is returned and
    // no SCardStatus follows.
    EXPECT_NE(
        PCSCGetAttribute(m_pd, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, serial, sizeof(serial), &length),
        pc::kScardSuccess);
    EXPECT_EQ(Calls(), Names{"SCardGetAttrib"});
}

// Codes read from the reader's feature list are sent as listed, while codes built by the port use
// pcsc-lite's numbering, which is 0x42000000 plus the function number. The feature request is
// function 3400, or 0xD48, and so goes out as 0x42000D48.
TEST_F(FakePortTest, ControlCodesGoOutInThePlatformsNumbering) {
    // The maker's feature list, codes least significant byte first: tag 8 and tag 9.
    m_fake->push("SCardControl", {.data = {0x08, 0x04, 0x04, 0x30, 0x22, 0x00, 0x09, 0x04, 0x40,
                                           0x30, 0x22, 0x00}});
    PCSCPreparePortData(m_entry);
    ASSERT_EQ(PCSCOpenPort(&m_entry->portRecord, "ZORVA Fake Reader 00 00"), 1);
    m_pd = m_entry->portData;
    const auto opened = CallsOf("SCardControl");
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened[0].num("dwControlCode"), 0x42000D48u);  // the feature request
    // A feature is stored at its tag less one, so tag 8 is at index 7. Its bytes 04 30 22 00 read
    // least significant first give 0x00223004. The swapped code holds the same bytes read the
    // other way, 0x04302200.
    EXPECT_EQ(m_pd->features[7].code, 0x00223004u);
    EXPECT_EQ(m_pd->features[7].swappedCode, 0x04302200u);
    EXPECT_EQ(m_pd->features[8].code, 0x00223040u);

    // Terminal commands to the maker's reader use the listed code as it is.
    m_fake->reset();
    m_fake->push("SCardControl", {.data = kOk});
    EXPECT_EQ(Transmit(1, {0x20, 0x13, 0x00, 0x46, 0x00}).data, kOk);
    ASSERT_EQ(CallsOf("SCardControl").size(), 1u);
    EXPECT_EQ(CallsOf("SCardControl")[0].num("dwControlCode"), 0x00223004u);
    // So does its second slot.
    m_fake->reset();
    m_fake->push("SCardControl", {.data = {0x00, 0x02, 0x02, 0x00, 0x90, 0x00}});
    Transmit(2, kSelect);
    EXPECT_EQ(CallsOf("SCardControl").at(0).num("dwControlCode"), 0x00223040u);

    // Without a listed code the maker's reader-direct code, renumbered.
    m_pd->features[7].code = 0;
    m_fake->reset();
    m_fake->push("SCardControl", {.data = kOk});
    Transmit(1, {0x20, 0x13, 0x00, 0x46, 0x00});
    // The code is again 0x42000000 plus a function number, here 55, or 0x37.
    EXPECT_EQ(CallsOf("SCardControl")[0].num("dwControlCode"), 0x42000037u);

    // Card power never goes through SCardControl: a reconnect resets, a disconnect unpowers.
    m_fake->reset();
    EXPECT_EQ(PCSCPowerICC(m_pd, 1), 0);
    EXPECT_EQ(PCSCPowerICC(m_pd, 2), 0);
    // Switching off comes last because it ends the connection, and the two resets before it need
    // one to reconnect.
    EXPECT_EQ(PCSCPowerICC(m_pd, 0), 0);
    EXPECT_EQ(Calls(), (Names{"SCardReconnect", "SCardReconnect", "SCardDisconnect"}));
    const auto reconnects = CallsOf("SCardReconnect");
    // Action 1 is the cold reset, which takes the power away, and action 2 the warm one, which
    // leaves it on. Both keep the connection. Action 0 disconnects with the card unpowered, which
    // is why the port ends with a context alone.
    EXPECT_EQ(reconnects[0].num("dwInitialization"),
              static_cast<unsigned long>(SCARD_UNPOWER_CARD));
    EXPECT_EQ(reconnects[1].num("dwInitialization"), static_cast<unsigned long>(SCARD_RESET_CARD));
    EXPECT_EQ(CallsOf("SCardDisconnect")[0].num("dwDisposition"),
              static_cast<unsigned long>(SCARD_UNPOWER_CARD));
    EXPECT_EQ(m_pd->state, PCSC_STATE_CONTEXT);
}

TEST_F(FakePortTest, WithoutReconnectCardPowerIsLeftAlone) {
    // A log belongs to one library file, so the fixture's log is replaced together with the path.
    // With the old one, the empty call list below would prove nothing.
    m_fake = std::make_unique<FakeWinscard>(zv::sim::fakeWinscardWithoutReconnectPath());
    setenv("WINSCARD_PATH", zv::sim::fakeWinscardWithoutReconnectPath().c_str(), 1);
    Open();
    // The library loads without SCardReconnect because that entry is optional. The reset then
    // reports -1 and does not fall back to a disconnect.
    EXPECT_EQ(PCSCPowerICC(m_pd, 1), -1);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(FakePortTest, PowerControlForbiddenBySetting) {
    // The setting is written before the port opens, into the registry folder of this test, so it
    // is gone when the folder is removed. It blocks switching off as well as resetting, although
    // this library has both functions.
    RegistrySetPCSCParam(2, 1);
    Open();
    EXPECT_EQ(PCSCPowerICC(m_pd, 0), -1);
    EXPECT_EQ(PCSCPowerICC(m_pd, 1), -1);
    EXPECT_TRUE(Calls().empty());
}

// Terminal answers the port builds itself: each checks the answer buffer first.
TEST_F(FakePortTest, AnswersOfThePortItself) {
    const Bytes getStatus{0x20, 0x13, 0x00, 0x46, 0x00};
    struct Case {
        const char* what;
        uint8_t dad;
        Bytes command;
        uint16_t size;
        int result;
        Bytes answer;
    };
    // An unknown slot and a second slot the reader does not offer are both answered 6F 81. With a
    // buffer of one byte, the same two-byte answer does not fit, and the result is -1 with no
    // data. A reader that returns no bytes at all is a transmission error, -3.
    const Case cases[] = {
        {"no such slot", 3, kSelect, 258, 2, {0x6F, 0x81}},
        {"no second slot offered", 2, kSelect, 258, 2, {0x6F, 0x81}},
        {"no room for the status word", 3, kSelect, 1, -1, {}},
        {"reader answers nothing", 1, getStatus, 258, -3, {}},
    };
    Open();
    for (const Case& c : cases) {
        m_fake->reset();
        const Answer a = Transmit(c.dad, c.command, c.size);
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.data, c.answer) << c.what;
        // The command to destination 1 does go to the reader and so leaves a call in the log. The
        // others have to be settled inside the port.
        if (c.dad != 1) {
            EXPECT_TRUE(Calls().empty()) << c.what;
        }
    }
}

// A caller reads the status word at lenr - 2: an answer shorter than that is a transmission
// error on every path, never an answer.
TEST_F(FakePortTest, AnswersWithoutAStatusWordAreTransmissionErrors) {
    // The function names the library call that carries the short answer, since card, reader and
    // second slot do not all use the same one.
    struct Case {
        const char* what;
        uint8_t dad;
        Bytes command;
        const char* function;
        Bytes answer;
    };
    const Bytes getStatus{0x20, 0x13, 0x00, 0x46, 0x00};
    // The second-slot answer is five bytes long, but four of them are the header: two addresses
    // and a length of 01 00. One byte is left, which is as short as in the other two cases.
    const Case cases[] = {
        {"card answer of one byte", 0, kSelect, "SCardTransmit", {0x90}},
        {"reader-direct answer of one byte", 1, getStatus, "SCardControl", {0x90}},
        {"second-slot answer of one byte",
         2,
         kSelect,
         "SCardControl",
         {0x00, 0x02, 0x01, 0x00, 0x90}},
    };
    // Feature 9 offered: second-slot commands go to the reader.
    m_fake->push("SCardControl", {.data = {0x09, 0x04, 0x40, 0x30, 0x22, 0x00}});
    // The feature list is pushed before this point because the port asks for it while opening.
    // Without feature 9, the second-slot case would be answered 6F 81 and never reach the reader.
    PCSCPreparePortData(m_entry);
    ASSERT_EQ(PCSCOpenPort(&m_entry->portRecord, "Fake Reader 00 00"), 1);
    m_pd = m_entry->portData;
    for (const Case& c : cases) {
        m_fake->reset();
        // Each case ends in an error that may count against the budget. It is cleared so that a
        // later case is not refused before its call is made.
        m_pd->retryBudget = 0;
        m_fake->push(c.function, {.data = c.answer});
        const Answer a = Transmit(c.dad, c.command);
        EXPECT_EQ(a.result, IS_CHECKSUM) << c.what;
        EXPECT_TRUE(a.data.empty()) << c.what;
    }
}

TEST_F(FakePortTest, ReaderDirectForbiddenBySettingIsAnswered6900) {
    // With this setting on, the port answers terminal commands 69 00 by itself. The source address
    // 1 marks the answer as the terminal's, and the library sees no call.
    RegistrySetPCSCParam(0, 1);
    Open();
    const Answer a = Transmit(1, {0x20, 0x13, 0x00, 0x46, 0x00});
    EXPECT_EQ(a.data, (Bytes{0x69, 0x00}));
    EXPECT_EQ(a.sad, 1);
    EXPECT_TRUE(Calls().empty());
}

// The status word 90 01 differs from the 90 00 scripted for the library, so the answer alone tells
// whether the table or the reader handled the command. Like the port's own answers, it checks for
// two bytes of room before it writes.
int AnsweredByTheTable(PortData*, uint8_t*, uint8_t*, const uint8_t*, uint16_t, uint8_t* response,
                       uint16_t size) {
    if (size < 2) return -1;
    response[0] = 0x90;
    response[1] = 0x01;
    return 2;
}
// The first row catches commands that begin with 20 11. The closing row has no handler and is the
// same as the single row of kPortPathOnly.
constexpr PCSCCTCommand kResetRow[] = {{0x20, 0x11, {0, 0}, AnsweredByTheTable},
                                       {0xFF, 0xFF, {0, 0}, nullptr}};

// The same command is sent twice, to a port with the emulation and to one with the transparent
// channel switched on. The first answer comes from the table without a library call, the second
// from the reader through SCardControl, although the table still has its row.
TEST_F(FakePortTest, TransparentChannelBypassesTheEmulation) {
    m_table.reset();
    m_table.emplace(g_PCSCCommandTable, kResetRow);
    const Bytes resetCt{0x20, 0x11, 0x00, 0x00};
    Open();
    EXPECT_EQ(Transmit(1, resetCt).data, (Bytes{0x90, 0x01}));
    EXPECT_TRUE(Calls().empty());
    // The second half needs a port opened after the setting was written, so the first one is
    // closed and then freed before Open runs again.
    PCSCClosePort(&m_entry->portRecord);
    PCSCFreePortData(m_entry);

    RegistrySetPCSCParam(1, 1);
    Open();
    m_fake->push("SCardControl", {.data = kOk});
    EXPECT_EQ(Transmit(1, resetCt).data, kOk);
    EXPECT_EQ(Calls(), (Names{"SCardControl"}));
}

TEST_F(FakePortTest, TheResetProbeCountsAMissingCardAsAWorkingReader) {
    struct Case {
        Bytes answer;
        int up;
    };
    // The reader counts as working when it answers 90 00 or 64 A1, the status for a missing card.
    // With 6D 00 the command was refused, and a single 90 is no status word, so both count as not
    // working.
    const Case cases[] = {{{0x90, 0x00}, 1}, {{0x64, 0xA1}, 1}, {{0x6D, 0x00}, 0}, {{0x90}, 0}};
    Open();
    for (const Case& c : cases) {
        m_fake->push("SCardControl", {.data = c.answer});
        EXPECT_EQ(PCSCProbeReset(m_entry), c.up);
    }
}

TEST_F(FakePortTest, SecondSlotMessagesCarryTheAddressesAndALength) {
    // Feature 9 offered by the maker's reader: its code carries second-slot commands.
    m_fake->push("SCardControl", {.data = {0x09, 0x04, 0x40, 0x30, 0x22, 0x00}});
    PCSCPreparePortData(m_entry);
    ASSERT_EQ(PCSCOpenPort(&m_entry->portRecord, "ZORVA Fake Reader 00 00"), 1);
    m_pd = m_entry->portData;
    m_fake->reset();

    // The reader's length field claims more than came back: only what came is taken.
    m_fake->push("SCardControl", {.data = {0x00, 0x02, 0x09, 0x00, 0x90, 0x00}});
    // The length field says 9, but six bytes came back and four of them are the header, so two are
    // taken: 90 00. Trusting the field would read seven bytes past the end. The header's addresses
    // 00 and 02 become the source and destination of the answer.
    const Answer a = Transmit(2, {0x00, 0xB0, 0x00, 0x00, 0x02});
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.data, kOk);
    EXPECT_EQ(a.sad, 0);
    EXPECT_EQ(a.dad, 2);
    const auto sent = CallsOf("SCardControl");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].num("dwControlCode"), 0x00223040u);
    // The message is the two addresses, both 2 here, then the command length 05 00 with the low
    // byte first, then the five command bytes unchanged.
    EXPECT_EQ(sent[0].bytes("pbSendBuffer"),
              (Bytes{0x02, 0x02, 0x05, 0x00, 0x00, 0xB0, 0x00, 0x00, 0x02}));

    // A failed exchange is answered 6D 00 by the terminal.
    m_fake->push("SCardControl", {.result = SCARD_F_COMM_ERROR});
    EXPECT_EQ(Transmit(2, {0x00, 0xB0, 0x00, 0x00, 0x02}).data, (Bytes{0x6D, 0x00}));
}

// A code from the feature list comes before a built-in one, and the driver decides how it is read.
// For another maker's reader the bytes are reversed, so 0x08003342 is sent as 0x42330008. Without
// a listed code, the choice is between the code of the maker's driver and the renumbered general
// one.
TEST_F(FakePortTest, ReaderDirectCodeByWhatTheReaderOffers) {
    struct Case {
        const char* what;
        uint32_t listed;
        uint32_t ourDriver;
        uint32_t sent;
    };
    const Case cases[] = {
        {"listed code first", 0x00223004, 1, 0x00223004},
        // The free CCID driver writes its FEATURE_MCT_READER_DIRECT most significant byte first.
        {"listed code of another maker's reader", 0x08003342, 0, 0x42330008},
        {"the maker's CCID driver", 0, 1, 0x00223000},
        {"any other reader", 0, 0, 0x42000037},
    };
    Open();
    const uint8_t command[] = {0x20, 0x13, 0x00, 0x81, 0x00};
    for (const Case& c : cases) {
        // The fields that the open would fill from the reader are set by hand, so one open port
        // can play each kind of reader in turn.
        m_pd->features[7].code = c.listed;
        m_pd->ccid.identified = c.ourDriver;
        // Our own drivers run the maker's readers.
        m_entry->makersReader = c.ourDriver;
        m_fake->reset();
        m_fake->push("SCardControl", {.data = {0x81, 0x01, 0x50, 0x90, 0x00}});
        uint8_t answer[16];
        // The length goes in as the room in the buffer, 16, and comes back as the bytes received,
        // 5. It has to be set again before each call.
        uint16_t length = sizeof(answer);
        EXPECT_EQ(PCSCReaderDirectControl(m_pd, 1, 2, command, sizeof(command), answer, &length), 0)
            << c.what;
        EXPECT_EQ(length, 5) << c.what;
        ASSERT_EQ(CallsOf("SCardControl").size(), 1u) << c.what;
        EXPECT_EQ(CallsOf("SCardControl")[0].num("dwControlCode"), c.sent) << c.what;
    }

    // A removed card seen by a reader command makes the next command connect again.
    m_fake->push("SCardControl", {.result = SCARD_W_REMOVED_CARD});
    uint8_t answer[16];
    uint16_t length = sizeof(answer);
    EXPECT_EQ(PCSCReaderDirectControl(m_pd, 1, 2, command, sizeof(command), answer, &length),
              zv::platform::pcsc::kScardWRemovedCard);
    // The length falls to 0 on a failure, so the caller does not take the 16 it passed in for an
    // answer. The port keeps its context and gives up the card connection.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(m_pd->state, PCSC_STATE_CONTEXT);
}

// Opening asks the reader four things, and each question takes the next pushed answer, so the
// pushes have to stand in the order of the questions. A question added to the open would shift the
// answers after it.
TEST_F(FakePortTest, VersionFilesAndUnitsFromTheReadersDrivers) {
    // Feature list with tag 8, then the converter driver's software and hardware words, then the
    // functional units (display and keypad).
    m_fake->push("SCardControl", {.data = {0x08, 0x04, 0xDC, 0x00, 0x31, 0x00}});
    m_fake->push("SCardControl", {.data = {10, 0, 0, 0, 16, 1, 2, 3, 4, 0}});
    m_fake->push("SCardControl", {.data = {10, 0, 0, 0, 16, 0xAB, 0x01, 0xC2, 7, 0}});
    m_fake->push("SCardControl", {.data = {0x81, 0x02, 0x40, 0x50, 0x90, 0x00}});
    PCSCPreparePortData(m_entry);
    ASSERT_EQ(PCSCOpenPort(&m_entry->portRecord, "ZORVA Class 3 Reader 00 00"), 1);
    m_pd = m_entry->portData;

    // The numbers come from the two driver answers, after their first five bytes. There 1, 2, 3, 4
    // become SW 1.2 Build 3 (04), and AB 01 C2 07 become the hardware text in hexadecimal.
    const std::string text = "PCSC via USB: SW 1.2 Build 3 (04); HW (AB-01-C2-07)";
    const PortDriverState& files = m_entry->portRecord;
    EXPECT_EQ(std::string(files.PnPId), text);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(files.PnPRaw)), text);
    // Both lengths count the terminating null, so they are one more than the text.
    EXPECT_EQ(files.PnPIdLength, text.size() + 1);
    EXPECT_EQ(files.PnPRawLength, static_cast<int16_t>(text.size() + 1));
    const auto sent = CallsOf("SCardControl");
    ASSERT_EQ(sent.size(), 4u);
    // The two questions differ in the sixth byte alone: 1 asks for the software words and 2 for
    // the hardware words.
    EXPECT_EQ(sent[1].bytes("pbSendBuffer"), (Bytes{10, 0, 0, 0, 16, 1, 0, 0, 0, 0}));
    EXPECT_EQ(sent[2].bytes("pbSendBuffer"), (Bytes{10, 0, 0, 0, 16, 2, 0, 0, 0, 0}));
    // The serial driver's code from the list, as it stands there.
    EXPECT_EQ(sent[3].num("dwControlCode"), 0x003100DCu);
    EXPECT_EQ(sent[3].bytes("pbSendBuffer"), (Bytes{0x20, 0x13, 0x00, 0x81, 0x00}));
    // The unit list is tag 81, length 2 and then one byte for each unit: 40 sets the display and
    // 50 the keypad.
    EXPECT_EQ(m_pd->hasDisplay, 1u);
    EXPECT_EQ(m_pd->hasKeypad, 1u);

    // The reader's identity and family from its attributes and name.
    EXPECT_STREQ(m_entry->readerName, "ZORVA Fake Reader");
    EXPECT_STREQ(m_entry->readerSerialNumber, "FAKE0001");
    EXPECT_EQ(m_entry->makersReader, 1);
    // The name the port was opened with contains Class 3 and the reader name above does not, so
    // the class comes from the opened name.
    EXPECT_EQ(m_entry->class3Reader, 1u);
    EXPECT_EQ(m_entry->nativeReader, 0);
}

TEST_F(FakePortTest, AUnitListLongerThanItsAnswerIsReadOnlyAsFarAsItGoes) {
    m_fake->push("SCardControl", {.data = {0x08, 0x04, 0x04, 0x30, 0x22, 0x00}});
    m_fake->push("SCardControl", {.result = SCARD_E_UNSUPPORTED_FEATURE});
    m_fake->push("SCardControl", {.result = SCARD_E_UNSUPPORTED_FEATURE});
    // The list claims 7F, or 127, units but holds one. The 40 counts as a display, and reading
    // stops at the end of the answer, so no keypad is found. Following the claimed length would
    // take whatever lies behind the answer as units.
    m_fake->push("SCardControl", {.data = {0x81, 0x7F, 0x40}});
    PCSCPreparePortData(m_entry);
    ASSERT_EQ(PCSCOpenPort(&m_entry->portRecord, "Fake Reader 00 00"), 1);
    EXPECT_EQ(m_entry->portData->hasDisplay, 1u);
    EXPECT_EQ(m_entry->portData->hasKeypad, 0u);
    // No version text came: the files stay empty.
    EXPECT_EQ(m_entry->portRecord.PnPIdLength, 0);
}

}  // namespace
