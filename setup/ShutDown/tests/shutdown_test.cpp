/*
 * Runs the reboot tool's functions in the test process with a recording shutdown backend, a
 * virtual clock and temporary folders for registry, drive root and Windows folder. A test runs a
 * verb and then compares the batch text, the RunOnce values, the recorded requests, the number of
 * notices and the virtual time that passed. Version classes and the notice's position are checked
 * without the fixture. The final test starts a copy of the real program, because that run deletes
 * its own file.
 */
#include "ShutDown.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "Notice.h"
#include "zv/platform/clock.h"
#include "zv/platform/process.h"
#include "zv/platform/registry.h"
#include "zv/platform/shutdown.h"
#include "zv/platform/winsys.h"
#include "zv/testsupport/fake_systemctl.h"

namespace p = zv::platform;
namespace fs = std::filesystem;
using namespace shutdowntool;
using Requests = std::vector<std::uint32_t>;

namespace {

// Written without the trailing backslash that the tool's own constant has; both forms must reach
// the same key.
constexpr const char* kRunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

class ShutDownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvshutdown-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        for (const char* d : {"/drive", "/windows/INF", "/bin"}) fs::create_directories(m_dir + d);
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        setenv("ZV_DRIVE_ROOT", (m_dir + "/drive").c_str(), 1);
        setenv("ZV_WINDOWS_DIR", (m_dir + "/windows").c_str(), 1);
        // With no display named, message boxes should not open a window that waits for a click.
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
        m_program = m_dir + "/bin/zvshutdown";
        std::ofstream(m_program) << "program";
        // A small text file plays the program, so the tool's deletions hit this file and not the
        // test binary.
        SetOwnPath(m_program);
        SetNoticeShower([this] { ++m_notices; });
        p::setShutdownBackend(&m_shutdown);
        // Clears what an earlier test may have been granted, so each test starts without the
        // privilege.
        p::resetShutdownPrivilege();
    }
    void TearDown() override {
        // The backend and the callback refer to members of this fixture, so they have to be
        // detached before it is destroyed.
        p::setShutdownBackend(nullptr);
        SetOwnPath("");
        SetNoticeShower({});
        for (const char* v : {"ZV_REGISTRY_DIR", "ZV_DRIVE_ROOT", "ZV_WINDOWS_DIR"}) unsetenv(v);
        fs::remove_all(m_dir);
    }
    std::string batch() const {
        std::ifstream in(m_dir + "/drive/DelUS.bat", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::optional<std::string> text(p::HKEY root, const char* key, const char* name) {
        p::HKEY k{};
        if (p::regOpenKey(root, key, p::KEY_READ, &k) != 0) return std::nullopt;
        char data[512] = {};
        // One byte less than the buffer is offered, so the text in data always ends with a zero.
        std::uint32_t size = sizeof data - 1;
        const auto e =
            p::regQueryValue(k, name, nullptr, reinterpret_cast<std::uint8_t*>(data), &size);
        p::regCloseKey(k);
        return e == 0 ? std::optional<std::string>(data) : std::nullopt;
    }
    static void setText(p::HKEY root, const char* key, const char* name, const std::string& t) {
        p::HKEY k{};
        ASSERT_EQ(p::regCreateKey(root, key, p::KEY_ALL_ACCESS, &k), 0u);
        p::regSetValue(k, name, p::REG_SZ, reinterpret_cast<const std::uint8_t*>(t.c_str()),
                       static_cast<std::uint32_t>(t.size() + 1));
        p::regCloseKey(k);
    }
    std::string selfDelete() const {
        const std::string P = "\"" + m_program + "\"";
        // The whole expected batch: CR LF between the lines, none at the end, and the batch itself
        // named from the drive root.
        return "@ECHO OFF\r\n:Repeat\r\nif not exist " + P + " goto weiter\r\ndel " + P +
               " > NUL\r\ngoto Repeat\r\n:weiter\r\ndel \"\\DelUS.bat\" > NUL";
    }
    std::string m_dir, m_program;
    int m_notices = 0;
    p::RecordingShutdown m_shutdown;
    p::VirtualClock m_clock;
    // Declared after m_clock and therefore destroyed before it, so the guard ends while its clock
    // still exists.
    p::ScopedClock m_clockGuard{m_clock};
};

}  // namespace

TEST_F(ShutDownTest, DrvbinArrangesTheSecondRunAndShutsDown) {
    EXPECT_EQ(shutdowntool::Run({"DRVBIN"}), 0);
    EXPECT_EQ(batch(), "@ECHO OFF\r\n\"" + m_program + "\" RESTORE");
    EXPECT_EQ(text(p::HKEY_CURRENT_USER, kRunOnce, "delusbat"), "\\DelUS.bat");
    EXPECT_EQ(m_shutdown.requests(), Requests{p::EWX_SHUTDOWN});
    // 5000 ms before the batch is written and 2 ms between it and the shutdown request.
    EXPECT_EQ(m_clock.elapsed().count(), 5002);
}

TEST_F(ShutDownTest, NoRebootDrvbinOnlyArrangesTheSecondRun) {
    EXPECT_EQ(shutdowntool::Run({"norebootdrvbin"}), 0);
    EXPECT_EQ(text(p::HKEY_CURRENT_USER, kRunOnce, "delusbat"), "\\DelUS.bat");
    // The difference from DRVBIN: the second run is arranged, but nothing is requested from the
    // system.
    EXPECT_TRUE(m_shutdown.requests().empty());
}

TEST_F(ShutDownTest, RestoreMovesTheContinuationAndRestartsOnceTheDriverDatabaseIsThere) {
    setText(p::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems", "RunCTSetup", "setup.exe /continue");
    // Only the presence of the file matters; the tool does not read it.
    std::ofstream(m_dir + "/windows/INF/drvidx.bin") << "db";
    EXPECT_EQ(shutdowntool::Run({"restore"}), 0);
    EXPECT_EQ(text(p::HKEY_CURRENT_USER, kRunOnce, "RunCTSetup"), "setup.exe /continue");
    // The value is moved and not copied, so the continuation must be gone from the machine's key.
    EXPECT_EQ(text(p::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems", "RunCTSetup"), std::nullopt);
    EXPECT_EQ(batch(), selfDelete());
    EXPECT_EQ(text(p::HKEY_LOCAL_MACHINE, kRunOnce, "delusbat"), "\\DelUS.bat");
    EXPECT_EQ(m_notices, 1);
    // A single request shows that the first one was accepted and no fall-back followed.
    EXPECT_EQ(m_shutdown.requests(), Requests{p::EWX_REBOOT});
    // RESTORE only arranges the deletion; the program file stays until the batch runs.
    EXPECT_TRUE(fs::exists(m_program));
}

TEST_F(ShutDownTest, RestoreWithoutTheDatabaseTellsTheUserAfter39SecondsAndStays) {
    EXPECT_EQ(shutdowntool::Run({"RESTORE"}), 0);
    EXPECT_EQ(batch(), selfDelete());  // also without RunCTSetup
    EXPECT_EQ(text(p::HKEY_CURRENT_USER, kRunOnce, "RunCTSetup"), std::nullopt);
    // 3000 ms before the registry work, then 13 looks of 3000 ms each, 42000 ms together.
    EXPECT_EQ(m_clock.elapsed().count(), 3000 + 13 * 3000);
    EXPECT_EQ(m_notices, 0);
    EXPECT_TRUE(m_shutdown.requests().empty());
}

TEST_F(ShutDownTest, RebootFallsBackInOrderAndNeedsThePrivilegeOnNt) {
    // This answer makes each request fail, so the complete list of fall-backs is tried. The
    // restart appears twice: once as the first request and once as the first fall-back.
    m_shutdown.answer = 5;
    EXPECT_EQ(sysreboot(), -3);
    EXPECT_EQ(m_shutdown.requests(), (Requests{p::EWX_REBOOT, p::EWX_REBOOT, p::EWX_SHUTDOWN,
                                               p::EWX_SHUTDOWN | p::EWX_FORCE}));
    p::RecordingShutdown denied;
    // The token is still available here, so the refusal of the privilege gives -2; once the token
    // is refused as well, the earlier check answers with -1.
    denied.privilege = false;
    p::setShutdownBackend(&denied);
    p::resetShutdownPrivilege();
    EXPECT_EQ(sysshutdown(), -2);
    denied.token = false;
    EXPECT_EQ(sysreboot(), -1);
    // Both refusals come before any request is sent.
    EXPECT_TRUE(denied.requests().empty());
    // "denied" is local to this test, so the backend must stop pointing to it before it goes out
    // of scope.
    p::setShutdownBackend(&m_shutdown);
}

TEST_F(ShutDownTest, OnWindows9xAnyOtherVerbArrangesTheSelfRemovalForTheNextStart) {
    p::ScopedVersion win98(p::OsVersionInfo{p::VER_PLATFORM_WIN32_WINDOWS, 4, 10, 1998});
    EXPECT_EQ(GetOS(), 3);
    EXPECT_EQ(shutdowntool::Run({"whatever"}), 0);
    EXPECT_EQ(batch(), selfDelete());
    EXPECT_EQ(text(p::HKEY_LOCAL_MACHINE, kRunOnce, "delusbat"), "\\DelUS.bat");
    // On this system the file is left for the batch to delete at the next start, unlike on NT.
    EXPECT_TRUE(fs::exists(m_program));
    EXPECT_EQ(m_shutdown.requests(), Requests{p::EWX_SHUTDOWN});
    // 8000 ms before the batch and 1000 ms before the shutdown request.
    EXPECT_EQ(m_clock.elapsed().count(), 9000);
}

TEST_F(ShutDownTest, TestShowsTheMessageAndTheNotice) {
    // The mixed case shows that Run compares verbs without regard to case.
    EXPECT_EQ(shutdowntool::Run({"Test"}), 0);
    EXPECT_EQ(m_notices, 1);
    EXPECT_TRUE(m_shutdown.requests().empty());
}

TEST(ShutDownOs, ClassifiesTheVersions) {
    // An empty optional stands for a version that cannot be read. A default OsVersionInfo is
    // expected to count as NT, and platform 7 as an unknown one.
    struct Case {
        std::optional<p::OsVersionInfo> v;
        int os;
    } cases[] = {{p::OsVersionInfo{p::VER_PLATFORM_WIN32s, 3, 1, 0}, 1},
                 {p::OsVersionInfo{p::VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0}, 2},
                 {p::OsVersionInfo{p::VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0}, 3},
                 {p::OsVersionInfo{}, 4},
                 {p::OsVersionInfo{7, 1, 0, 0}, 0},
                 {std::nullopt, 0}};
    for (const Case& c : cases) {
        p::ScopedVersion v(c.v);
        EXPECT_EQ(GetOS(), c.os);
    }
}

TEST(ShutDownNotice, SitsCentredAThirdOfTheWayDown) {
    EXPECT_EQ(PlacedRect({0, 0, 300, 150}, {0, 0, 1200, 900}), (p::Rect{450, 250, 750, 400}));
}

// The program as a real process on NT: an empty command line removes the program's file at
// once and shuts down after about 6 s; the request reaches the fake systemctl only.
TEST(ShutDownProgram, AnEmptyCommandLineRemovesItselfAndShutsDown) {
    char tmpl[] = "/tmp/zvshutdown-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    fs::create_directories(dir + "/drive");
    // Has to be in place before the program starts, so that the request ends here and the machine
    // stays on.
    zv::testsupport::FakeSystemctl systemctl(dir);
    setenv("ZV_DRIVE_ROOT", (dir + "/drive").c_str(), 1);
    setenv("ZV_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    const std::string copy = dir + "/zvshutdown";
    // The program removes its own file, so a copy is run and the built tool survives.
    fs::copy_file(ZV_SHUTDOWN_TOOL, copy);
    fs::permissions(copy, fs::perms::owner_all);
    EXPECT_EQ(p::runProcess({copy}, {}), 0);
    EXPECT_FALSE(fs::exists(copy));
    // The batch is written and then removed again by DeleteExecutableBF, so nothing may remain in
    // the drive root.
    EXPECT_FALSE(fs::exists(dir + "/drive/DelUS.bat"));
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{"--no-ask-password poweroff"});
    unsetenv("ZV_SYSTEMCTL");
    unsetenv("ZV_DRIVE_ROOT");
    unsetenv("ZV_REGISTRY_DIR");
    fs::remove_all(dir);
}
