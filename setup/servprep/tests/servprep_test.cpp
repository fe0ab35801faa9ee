/*
 * Tests the service code at two levels. The lower one puts a scripted manager and a virtual clock
 * behind the functions, so waits of many seconds can be checked to the millisecond without real
 * delay. The upper one calls the exports with a fake systemctl and a temporary registry, and
 * compares the commands issued. Both replace state of the whole process, so each fixture puts it
 * back in TearDown.
 */
#include "servprep.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <set>

#include "ServiceControl.h"
#include "zv/platform/clock.h"
#include "zv/platform/registry.h"
#include "zv/platform/services.h"
#include "zv/testsupport/exports.h"
#include "zv/testsupport/fake_systemctl.h"

namespace p = zv::platform;
using Strings = std::vector<std::string>;

namespace {

// A service whose status answers follow a script; the last answer repeats.
class ScriptedManager final : public p::ServiceManager {
  public:
    // Must be filled before a start; left empty, the service counts as missing.
    std::deque<p::ServiceStatus> statuses;
    std::uint32_t startResult = 0;
    std::uint32_t lockResult = 0;
    // Holds unlocks and requests in order; locking and queries are not entered, so an exact
    // comparison need not list them.
    Strings calls;
    std::vector<std::int64_t> queryTimes;  // virtual ms of each query

    // A lock failure shows only in its result and in the absence of an "unlock" entry.
    std::uint32_t lockDatabase() override { return lockResult; }
    void unlockDatabase() override { calls.push_back("unlock"); }
    std::uint32_t query(const std::string&, p::ServiceStatus* s) override {
        // The time is noted before the answer is chosen, so a query that fails is counted too.
        queryTimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 p::currentClock().now().time_since_epoch())
                                 .count());
        if (statuses.empty()) return p::ERROR_SERVICE_DOES_NOT_EXIST;
        *s = statuses.front();
        // Keeping the last answer lets a script end in a state that lasts, such as a service stuck
        // while starting.
        if (statuses.size() > 1) statuses.pop_front();
        return 0;
    }
    std::uint32_t start(const std::string& name, const Strings& args) override {
        std::string c = "start " + name;
        for (const auto& a : args) c += " " + a;
        calls.push_back(c);
        return startResult;
    }
    std::uint32_t stop(const std::string& name) override {
        calls.push_back("stop " + name);
        return 0;
    }
    std::uint32_t setStartType(const std::string& name, std::uint32_t type) override {
        calls.push_back("type " + name + " " + std::to_string(type));
        return 0;
    }
    std::uint32_t setDescription(const std::string& name, const std::string& d) override {
        calls.push_back("description " + name + " " + d);
        return 0;
    }
};

p::ServiceStatus pending(std::uint32_t checkPoint, std::uint32_t hint) {
    return {p::SERVICE_START_PENDING, checkPoint, hint};
}
const p::ServiceStatus kRunning{p::SERVICE_RUNNING, 0, 0};
const p::ServiceStatus kStopped{p::SERVICE_STOPPED, 0, 0};

class ServiceControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The manager is held by pointer, so TearDown has to withdraw it before the fixture's
        // members are destroyed.
        p::setServiceManager(&m_manager);
        m_start = p::currentClock().now();
    }
    void TearDown() override { p::setServiceManager(nullptr); }
    // The differences between neighbouring queries are the waits of the polling loop; a single
    // query gives an empty list.
    std::vector<std::int64_t> gaps() const {
        std::vector<std::int64_t> out;
        for (std::size_t i = 1; i < m_manager.queryTimes.size(); ++i)
            out.push_back(m_manager.queryTimes[i] - m_manager.queryTimes[i - 1]);
        return out;
    }
    ScriptedManager m_manager;
    p::VirtualClock m_clock;
    // Declared after the clock it refers to, so it is built later and destroyed earlier.
    p::ScopedClock m_guard{m_clock};
    p::Clock::Monotonic m_start;
};

}  // namespace

TEST(StartWait, IsATenthOfTheHintWithinOneAndTenSeconds) {
    // The hints cover a plain tenth, both limits, a hint of 0, and 100000, whose tenth is exactly
    // the upper limit.
    struct Case {
        std::uint32_t hint, wait;
    } cases[] = {{30000, 3000}, {5000, 1000}, {200000, 10000}, {0, 1000}, {100000, 10000}};
    for (const Case& c : cases) EXPECT_EQ(servprep::StartWaitMs(c.hint), c.wait) << c.hint;
}

TEST_F(ServiceControlTest, WaitsWhileTheCheckPointGrows) {
    // Four queries make three waits, each 30000 / 10 = 3000 ms. The checkpoint rises from 1 to 3,
    // so the service is never taken for stuck.
    m_manager.statuses = {pending(1, 30000), pending(2, 30000), pending(3, 30000), kRunning};
    EXPECT_EQ(servprep::StartAndWait("x", {}), 0);
    EXPECT_EQ(gaps(), (std::vector<std::int64_t>{3000, 3000, 3000}));
}

TEST_F(ServiceControlTest, GivesUpWhenTheCheckPointStopsGrowingForTheWaitHint) {
    // The tenth of 5000 is raised to 1000 ms. Checkpoint 2 is seen at 1 s; at 6 s exactly 5000 ms
    // have passed, which is not yet more than the hint, so one more wait follows and the query at
    // 7 s ends it: eight queries, seven gaps.
    m_manager.statuses = {pending(1, 5000), pending(2, 5000), pending(2, 5000)};
    EXPECT_EQ(servprep::StartAndWait("x", {}), static_cast<int>(p::ERROR_SERVICE_REQUEST_TIMEOUT));
    // Progress at the second query; then 1 s steps until more than 5 s have passed without.
    EXPECT_EQ(gaps(), (std::vector<std::int64_t>{1000, 1000, 1000, 1000, 1000, 1000, 1000}));
}

TEST_F(ServiceControlTest, AServiceThatRunsAlreadyIsStarted) {
    // The start request fails, yet the first query finds the service running, and that decides the
    // result.
    m_manager.startResult = p::ERROR_SERVICE_ALREADY_RUNNING;
    m_manager.statuses = {kRunning};
    EXPECT_EQ(servprep::StartAndWait("x", {"a", "b"}), 0);
    EXPECT_EQ(m_manager.calls, Strings{"start x a b"});
}

TEST_F(ServiceControlTest, AMissingServiceGivesItsErrorAndAStoppedOneNeverCountsAsRunning) {
    m_manager.startResult = p::ERROR_SERVICE_DOES_NOT_EXIST;
    // With no statuses scripted the first query fails too, and its error is returned without any
    // waiting.
    EXPECT_EQ(servprep::StartAndWait("x", {}), static_cast<int>(p::ERROR_SERVICE_DOES_NOT_EXIST));
    m_manager.startResult = 0;
    // Here the start was accepted and the service stopped afterwards. There is no error to pass
    // on, so ERROR_SERVICE_NOT_ACTIVE is supplied in place of a 0 that would mean running.
    m_manager.statuses = {pending(1, 2000), kStopped};
    EXPECT_EQ(servprep::StartAndWait("x", {}), static_cast<int>(p::ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(ServiceControlTest, AutoStartKeepsTheDescriptionAndNeedsTheLock) {
    EXPECT_EQ(servprep::SetServiceAutoStart("x", "Text"), 0);
    EXPECT_EQ(servprep::SetServiceAutoStart("y", ""), 0);
    // Type 2 is automatic start. The empty description of y causes no description call, and the
    // lock is released after each service.
    EXPECT_EQ(m_manager.calls,
              (Strings{"type x 2", "description x Text", "unlock", "type y 2", "unlock"}));
    m_manager.lockResult = p::ERROR_SERVICE_DATABASE_LOCKED;
    m_manager.calls.clear();
    EXPECT_EQ(servprep::SetServiceAutoStart("x", "Text"), -1);
    // Not even an unlock may appear, because the lock was never obtained.
    EXPECT_TRUE(m_manager.calls.empty());
}

// The exports as the installer calls them, on systemd's side through the fake systemctl.
class ServprepExportsTest : public ::testing::Test {
  protected:
    // The directory has to exist first, as both the registry and the fake systemctl are placed in
    // it.
    void SetUp() override {
        char tmpl[] = "/tmp/zvservprep-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        m_fake = std::make_unique<zv::testsupport::FakeSystemctl>(m_dir);
        // A row holds the unit name, its active state, its enabled state and the description.
        m_fake->addUnit("pcscd.service inactive disabled PC/SC Smart Card Daemon");
        m_fake->addUnit("zorva-quick-token.service inactive disabled Token");
    }
    void TearDown() override {
        // The fake goes before the directory it works in is removed.
        m_fake.reset();
        unsetenv("ZV_SYSTEMCTL");
        unsetenv("ZV_REGISTRY_DIR");
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
    std::unique_ptr<zv::testsupport::FakeSystemctl> m_fake;
};

TEST_F(ServprepExportsTest, StartSCardSvrMakesItStartAutomaticallyAndRun) {
    EXPECT_EQ(StartSCardSvrService(), 0);
    EXPECT_EQ(m_fake->units().front(), "pcscd.service active enabled PC/SC Smart Card Daemon");
    // Enabling comes before starting, and the name SCardSvr arrives as pcscd.service.
    EXPECT_EQ(m_fake->changes(), (Strings{"--no-ask-password enable -- pcscd.service",
                                          "--no-ask-password start --no-block -- pcscd.service"}));
    EXPECT_EQ(StartSCardSvrService(), 0);  // running already
    EXPECT_NE(StopSCardSvrService(), 0);
    EXPECT_EQ(StopSCardSvrService(), 0);  // not running: the control is refused
}

TEST_F(ServprepExportsTest, TheTokenServiceStartsWithoutTouchingItsConfiguration) {
    EXPECT_EQ(StartZQTService(), 0);
    // An enable command in this list would mean that the export had begun to configure the
    // service.
    EXPECT_EQ(m_fake->changes(),
              Strings{"--no-ask-password start --no-block -- zorva-quick-token.service"});
    EXPECT_NE(StopZQTService(), 0);
}

TEST_F(ServprepExportsTest, ServicesByNameAndTheirErrors) {
    EXPECT_EQ(StartNTService("nosuch"), static_cast<int>(p::ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(StartNTService("bad name"), static_cast<int>(p::ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(StartNTService(nullptr), static_cast<int>(p::ERROR_INVALID_PARAMETER));
    EXPECT_EQ(StopService("nosuch"), 0);
    EXPECT_EQ(StopService(nullptr), 0);
    const char* args[] = {"-v"};
    // The count decides, not the array: with 0 the "-v" is not passed on.
    EXPECT_EQ(StartNTServiceWithArgs("pcscd", 0, args), 0);
    // The configuration is tried before the start of an unknown service, and never for a name
    // that is no unit; with arguments nothing is configured.
    EXPECT_EQ(m_fake->changes(), (Strings{"--no-ask-password enable -- nosuch.service",
                                          "--no-ask-password start --no-block -- pcscd.service"}));
    m_fake->deny();
    // A refused stop gives 0, the same answer as for an unknown or null name.
    EXPECT_EQ(StopService("pcscd"), 0);
}

TEST(ServprepLibrary, ExportsExactlyTheServiceFunctions) {
    // An exact set, so an extra visible symbol fails the test as surely as a missing one.
    EXPECT_EQ(zv::testsupport::exportedNames(ZV_SERVPREP_LIB),
              (std::set<std::string>{"StartNTService", "StartNTServiceWithArgs",
                                     "StartSCardSvrService", "StartZQTService",
                                     "StopSCardSvrService", "StopService", "StopZQTService"}));
}
