/*
 * Checks the repair step by step against the scripted Windows 98, plus one run of the real program
 * on this machine. A test creates a scripted::Win98 first, which resets g_script and installs its
 * table and virtual clock, then changes the script, runs the repair and compares the recorded
 * calls. The long waits therefore pass in virtual time and can be added up exactly.
 */
#include "Refit98.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "SmartCardBase.h"
#include "scripted_win98.h"
#include "zv/platform/process.h"

namespace p = zv::platform;
using namespace smartcardbase;
using scripted::g_script;
using Strings = std::vector<std::string>;

namespace {

// rfind from position 0 can match only at the start, so counting "DllRegisterServer" does not take
// in "DllUnregisterServer".
int count(const Strings& calls, const std::string& prefix) {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
}

// The record of a repair in which each library loads and registers; no "free" appears, since a
// registered library stays loaded.
const Strings kLibraryCalls = {
    "load SCardDat.dll ", "DllUnregisterServer", "DllRegisterServer",
    "load SCardMgr.dll",  "DllUnregisterServer", "DllRegisterServer",
    "load SCardSrv.dll",  "DllUnregisterServer", "DllRegisterServer",
};

class RepairTest : public ::testing::Test {
  protected:
    // Without either variable ReinstallCommand falls back to "scardsvr.exe reinstall". This also
    // removes what an earlier test had set.
    void SetUp() override {
        unsetenv("windir");
        unsetenv("WINDIR");
    }
};

}  // namespace

TEST(Refit98Program, OnACurrentWindowsEndsAtOnceWithMinusOne) {
    // An exit status keeps the low 8 bits, so -1 arrives as 255.
    EXPECT_EQ(p::runProcess({ZV_REFIT98}, {}), 255);
}

TEST(Refit98Version, OnlyWindows98AndMeCount) {
    struct Case {
        std::optional<p::OsVersionInfo> version;
        int result;
    } cases[] = {
        {p::OsVersionInfo{p::VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0}, 0},
        {p::OsVersionInfo{p::VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0}, 0},
        {p::OsVersionInfo{p::VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0}, -1},
        {p::OsVersionInfo{p::VER_PLATFORM_WIN32_NT, 4, 10, 0}, -1},
        {std::nullopt, -1},
    };
    for (const Case& c : cases) {
        p::ScopedVersion v(c.version);
        EXPECT_EQ(IsWin98OrMe(), c.result);
    }
}

TEST_F(RepairTest, EndsAServerFoundInEveryPassNineTimesThenGoesOn) {
    scripted::Win98 win98;
    // More than either program's bound, so maxPasses ends the loop and not the script.
    g_script.serverPasses = 100;
    // "C:" has exactly 2 characters, not more, so the fallback command is expected.
    setenv("windir", "C:", 1);
    EXPECT_EQ(refit98::Run(), 0);
    EXPECT_EQ(g_script.terminated, 9);
    // The first nine records are the terminations: loading KERNEL32.DLL is not recorded and no
    // window is scripted.
    Strings rest(g_script.calls.begin() + 9, g_script.calls.end());
    Strings expected = kLibraryCalls;
    expected.push_back("run scardsvr.exe reinstall");
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(count(g_script.calls, "terminate 20 1"), 9);
}

TEST_F(RepairTest, Bridge98TimingsAllowFourteenPasses) {
    scripted::Win98 win98;
    g_script.serverPasses = 100;
    const auto start = win98.clock().elapsed();
    EXPECT_TRUE(RefitSmartCardBase(kBridge98Timings));
    EXPECT_EQ(g_script.terminated, 14);
    // 250 ms before the first pass, 610 ms before each further one, 987 ms after each kill,
    // 610 ms between unregistering and registering each library.
    EXPECT_EQ((win98.clock().elapsed() - start).count(), 250 + 13 * 610 + 14 * 987 + 3 * 610);
}

TEST_F(RepairTest, StopsAtThePassThatFindsNothing) {
    scripted::Win98 win98;
    // The first snapshot shows the server and the second does not, so the second pass ends the
    // loop without a kill.
    g_script.serverPasses = 1;
    setenv("windir", "C:\\WINDOWS", 1);
    EXPECT_TRUE(RefitSmartCardBase(kRefit98Timings));
    EXPECT_EQ(g_script.terminated, 1);
    EXPECT_EQ(g_script.calls.back(), "run C:\\WINDOWS\\system\\scardsvr");
}

TEST_F(RepairTest, ALibraryThatDoesNotLoadEndsTheRepairBeforeTheCommand) {
    scripted::Win98 win98;
    g_script.libraries["SCardMgr.dll"].loads = false;
    EXPECT_FALSE(RefitSmartCardBase(kRefit98Timings));
    // SCardSrv.dll is never tried and no "run" follows; SCardDat.dll, already registered, is not
    // undone.
    EXPECT_EQ(g_script.calls, (Strings{"load SCardDat.dll ", "DllUnregisterServer",
                                       "DllRegisterServer", "load SCardMgr.dll"}));
}

TEST_F(RepairTest, OnlyALibraryWhoseRegistrationFailedIsUnloaded) {
    scripted::Win98 win98;
    g_script.libraries["SCardSrv.dll"].registerResult = 1;
    g_script.libraries["SCardMgr.dll"].hasEntries = false;
    EXPECT_TRUE(RefitSmartCardBase(kRefit98Timings));
    EXPECT_EQ(count(g_script.calls, "free "), 1);
    EXPECT_EQ(count(g_script.calls, "free SCardSrv.dll"), 1);
    // From SCardDat.dll and SCardSrv.dll. SCardMgr.dll loads but has no entries, so it is neither
    // registered nor unloaded.
    EXPECT_EQ(count(g_script.calls, "DllRegisterServer"), 2);
}

TEST_F(RepairTest, ClosesTheHardwareWizardsWhileItWorks) {
    scripted::Win98 win98;
    // Window 3 carries just the first half of the Turkish title and must stay open.
    g_script.windows = {{1, "Hardware-Assistent"},
                        {2, "Editor"},
                        {3, "Yeni Donan"},
                        {4, "Yeni Donanım Ekleme Sihirbazı"}};
    g_script.serverPasses = 2;
    EXPECT_EQ(refit98::Run(), 0);
    // One close each, however many rounds are made, because the script removes a closed window.
    // Run joins the closer before it returns, so the record is complete here.
    EXPECT_EQ(count(g_script.calls, "close 1"), 1);
    EXPECT_EQ(count(g_script.calls, "close 4"), 1);
    EXPECT_EQ(count(g_script.calls, "close 2") + count(g_script.calls, "close 3"), 0);
}

TEST(WizardTitles, MatchTheThreeLanguages) {
    struct Case {
        const char* title;
        bool wizard;
    } cases[] = {
        {"Hardware-Assistent", true},      {"Der Hardware-Assistent sucht", true},
        {"Add New Hardware Wizard", true}, {"Yeni Donan", false},
        {"m Ekleme Sihirbaz", false},      {"Yeni Donanım Ekleme Sihirbazı", true},
        {"Add Hardware", false},           {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsWizardTitle(c.title), c.wizard) << c.title;
}

TEST_F(RepairTest, NotOn98NothingIsTouched) {
    scripted::Win98 win98;
    // Must follow win98, which sets a Windows 98 version of its own.
    p::ScopedVersion nt(p::OsVersionInfo{});
    EXPECT_EQ(refit98::Run(), -1);
    // Run checks the version before it starts the closer thread, so not even a window is closed.
    EXPECT_TRUE(g_script.calls.empty());
}
