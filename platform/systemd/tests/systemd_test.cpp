/*
 * Runs the service and shutdown calls of the platform layer against a fake systemctl and checks
 * both the Windows error code each call gives and the argument lines the fake recorded. The
 * fixture gives each of its tests a fresh directory with one stopped and one running unit. The
 * shutdown privilege, the environment variables and the shutdown backend outlive a single test, so
 * they are put back around the tests that change them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "zv/platform/services.h"
#include "zv/platform/shutdown.h"
#include "zv/platform/winerror.h"
#include "zv/platform/winsys.h"
#include "zv/testsupport/fake_systemctl.h"

namespace p = zv::platform;
using Strings = std::vector<std::string>;

// A known Windows name maps to its unit whatever its case, a plain name gains ".service", and a
// name that has the suffix stays as it is. Names that are empty or hold a blank, a slash, a
// semicolon or a leading dash give no unit; a leading dash could otherwise be read as an option.
TEST(ServiceUnits, MapWindowsNamesToCheckedUnitNames) {
    struct Case {
        const char* service;
        std::optional<std::string> unit;
    } cases[] = {
        {"SCardSvr", "pcscd.service"},
        {"scardsvr", "pcscd.service"},
        {"ZORVA Quick Token Service", "zorva-quick-token.service"},
        {"cups", "cups.service"},
        {"getty@tty1.service", "getty@tty1.service"},
        {"", std::nullopt},
        {"two words", std::nullopt},
        {"--root=/", std::nullopt},
        {"-x", std::nullopt},
        {"a/b", std::nullopt},
        {"x;reboot", std::nullopt},
        {"..", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(p::serviceUnit(c.service), c.unit) << c.service;
}

class SystemdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/zvsystemd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_fake = std::make_unique<zv::testsupport::FakeSystemctl>(m_dir);
        m_fake->addUnit("pcscd.service inactive disabled PC/SC Smart Card Daemon");
        m_fake->addUnit("cups.service active enabled CUPS Scheduler");
        // An earlier test in the same process may have enabled the privilege, and the test that
        // expects ERROR_PRIVILEGE_NOT_HELD would then fail.
        p::resetShutdownPrivilege();
    }
    void TearDown() override {
        m_fake.reset();
        unsetenv("ZV_SYSTEMCTL");
        // Left at "0", this would keep later tests from enabling the privilege.
        unsetenv("ZV_SHUTDOWN_PRIVILEGE");
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
    std::unique_ptr<zv::testsupport::FakeSystemctl> m_fake;
};

TEST_F(SystemdTest, ServicesStartStopAndQueryAsTheServiceManagerAnswers) {
    p::ServiceManager& m = p::serviceManager();
    p::ServiceStatus s;
    ASSERT_EQ(m.query("SCardSvr", &s), 0u);
    EXPECT_EQ(s.currentState, p::SERVICE_STOPPED);
    // The refusal comes from the unit's state: no stop of pcscd.service is among the recorded
    // changes below, nor is the second start.
    EXPECT_EQ(m.stop("SCardSvr"), p::ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(m.start("SCardSvr", {"ignored"}), 0u);
    ASSERT_EQ(m.query("SCardSvr", &s), 0u);
    EXPECT_EQ(s.currentState, p::SERVICE_RUNNING);
    EXPECT_EQ(m.start("SCardSvr", {}), p::ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(m.stop("cups"), 0u);
    EXPECT_EQ(m.setStartType("SCardSvr", p::SERVICE_AUTO_START), 0u);
    EXPECT_EQ(m.query("nosuch", &s), p::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(m.start("nosuch", {}), p::ERROR_SERVICE_DOES_NOT_EXIST);
    // Giving the description the unit already has succeeds, while a different one is refused;
    // neither leaves a recorded change.
    EXPECT_EQ(m.setDescription("cups", "CUPS Scheduler"), 0u);
    EXPECT_EQ(m.setDescription("cups", "other"), p::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(m_fake->units(), (Strings{"pcscd.service active enabled PC/SC Smart Card Daemon",
                                        "cups.service inactive enabled CUPS Scheduler"}));
    // The start argument "ignored" appears nowhere, and "--" stands before each unit name, without
    // which the fake answers 2.
    EXPECT_EQ(m_fake->changes(), (Strings{"--no-ask-password start --no-block -- pcscd.service",
                                          "--no-ask-password stop --no-block -- cups.service",
                                          "--no-ask-password enable -- pcscd.service"}));
}

TEST_F(SystemdTest, ANameThatIsNoUnitNeverReachesSystemctl) {
    p::ServiceStatus s;
    EXPECT_EQ(p::serviceManager().start("--root=/tmp", {}), p::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(p::serviceManager().stop("a b"), p::ERROR_SERVICE_DOES_NOT_EXIST);
    // Not even a state query may have been made for such a name.
    EXPECT_TRUE(m_fake->calls().empty());
}

TEST_F(SystemdTest, ARefusedChangeIsAccessDeniedAndAStartingUnitIsPending) {
    m_fake->startsInto("pcscd.service", "activating");
    p::ServiceStatus s;
    EXPECT_EQ(p::serviceManager().start("SCardSvr", {}), 0u);
    ASSERT_EQ(p::serviceManager().query("SCardSvr", &s), 0u);
    EXPECT_EQ(s.currentState, p::SERVICE_START_PENDING);
    EXPECT_EQ(s.waitHint, 30000u);
    // Denied only now, because the start above has to succeed. cups is active, so its stop gets as
    // far as systemctl, which answers 4.
    m_fake->deny();
    EXPECT_EQ(p::serviceManager().stop("cups"), p::ERROR_ACCESS_DENIED);
}

TEST_F(SystemdTest, ShutdownNeedsTheEnabledPrivilegeOnNt) {
    std::uint32_t e = 0;
    EXPECT_FALSE(p::exitWindowsEx(p::EWX_POWEROFF | p::EWX_FORCE, &e));
    EXPECT_EQ(e, p::ERROR_PRIVILEGE_NOT_HELD);
    ASSERT_TRUE(p::enableShutdownPrivilege(&e));
    EXPECT_EQ(e, 0u);
    EXPECT_TRUE(p::exitWindowsEx(p::EWX_POWEROFF | p::EWX_FORCE, &e));
    EXPECT_TRUE(p::exitWindowsEx(p::EWX_REBOOT, &e));
    // The first, refused call left no record, and EWX_FORCE adds no argument.
    EXPECT_EQ(m_fake->calls(), (Strings{"--no-ask-password poweroff", "--no-ask-password reboot"}));
}

TEST_F(SystemdTest, AUserWithoutThePrivilegeCannotEnableIt) {
    setenv("ZV_SHUTDOWN_PRIVILEGE", "0", 1);
    std::uint32_t e = 0;
    // The call returns true even though nothing was enabled; only the error value tells, so a
    // caller must look at both.
    ASSERT_TRUE(p::enableShutdownPrivilege(&e));
    EXPECT_EQ(e, p::ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(p::exitWindowsEx(p::EWX_SHUTDOWN, &e));
    EXPECT_TRUE(m_fake->calls().empty());
}

TEST_F(SystemdTest, Windows9xShutsDownWithoutAPrivilege) {
    // Reports version 4.10.1998 while in scope. SetUp has reset the privilege and nothing enables
    // it here.
    p::ScopedVersion win98(p::OsVersionInfo{p::VER_PLATFORM_WIN32_WINDOWS, 4, 10, 1998});
    EXPECT_TRUE(p::exitWindowsEx(p::EWX_REBOOT));
    EXPECT_EQ(m_fake->calls(), Strings{"--no-ask-password reboot"});
}

TEST_F(SystemdTest, ARefusedShutdownFails) {
    m_fake->deny();
    std::uint32_t e = 0;
    // Denial affects systemctl alone, so enabling the privilege still works and the failure comes
    // from the poweroff call.
    ASSERT_TRUE(p::enableShutdownPrivilege(&e));
    EXPECT_FALSE(p::exitWindowsEx(p::EWX_POWEROFF, &e));
    EXPECT_EQ(e, p::ERROR_ACCESS_DENIED);
}

TEST(RecordingShutdown, RecordsAndPerformsNothing) {
    p::RecordingShutdown r;
    p::setShutdownBackend(&r);
    p::resetShutdownPrivilege();
    std::uint32_t e = 0;
    ASSERT_TRUE(p::enableShutdownPrivilege(&e));
    EXPECT_TRUE(p::exitWindowsEx(p::EWX_REBOOT));
    // r is a local object, so the backend must stop pointing to it before the test ends.
    p::setShutdownBackend(nullptr);
    EXPECT_EQ(r.requests(), std::vector<std::uint32_t>{p::EWX_REBOOT});
}
