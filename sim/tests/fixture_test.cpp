// The private-pcscd fixture: instances side by side in separate processes, one after another in
// one process, and the daemon's end with its test.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "pcsc_helpers.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

namespace zv::sim {
namespace {

namespace fs = std::filesystem;

using test::ChildProcess;

// fixture_probe's readers: its "reader <name>" lines.
std::vector<std::string> probeReaders(ChildProcess& probe) {
    probe.send("list");
    std::vector<std::string> names;
    for (const auto& l : probe.linesUntil("end")) names.push_back(l.substr(7));
    return names;
}

pid_t daemonPid(const std::string& upLine) {
    return upLine.starts_with("up ") ? static_cast<pid_t>(std::stol(upLine.substr(3))) : -1;
}

TEST(PrivatePcscdFixture, InstancesInParallelSeeOnlyTheirOwnReaders) {
    PrivatePcscd own;
    own.addReader({"Main Reader", "", "", ""});
    own.start();

    ChildProcess a(ZV_FIXTURE_PROBE_PATH, {"Probe Reader A"});
    ChildProcess b(ZV_FIXTURE_PROBE_PATH, {"Probe Reader B"});
    const pid_t daemonA = daemonPid(a.line());
    const pid_t daemonB = daemonPid(b.line());
    ASSERT_GT(daemonA, 0);
    ASSERT_GT(daemonB, 0);

    // All three daemons are up at once here.
    EXPECT_EQ(probeReaders(a), std::vector<std::string>{"Probe Reader A 00 00"});
    EXPECT_EQ(probeReaders(b), std::vector<std::string>{"Probe Reader B 00 00"});
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    EXPECT_EQ(pcsc::readers(ctx), std::vector<std::string>{"Main Reader 00 00"});
    SCardReleaseContext(ctx);

    // A private /run: no instance wrote the pid file a system daemon would use.
    std::ifstream pidFile("/run/pcscd/pcscd.pid");
    pid_t recorded = 0;
    if (pidFile >> recorded) {
        EXPECT_NE(recorded, own.pid());
        EXPECT_NE(recorded, daemonA);
        EXPECT_NE(recorded, daemonB);
    }

    a.closeInput();
    b.closeInput();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    // Each probe's fixture ended its daemon.
    EXPECT_NE(::kill(daemonA, 0), 0);
    EXPECT_NE(::kill(daemonB, 0), 0);
}

TEST(PrivatePcscdFixture, DaemonEndsWithACrashingTest) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ChildProcess crash(ZV_FIXTURE_PROBE_PATH, {"Crash Reader", "crash"});
    const pid_t helper = crash.pid();
    const pid_t daemon = daemonPid(crash.line());
    ASSERT_GT(daemon, 0);
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
    const int status = crash.wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    if (pidFd >= 0) {
        pollfd p{pidFd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1) << "pcscd outlived its test";
        ::close(pidFd);
    } else {
        EXPECT_EQ(errno, ESRCH) << "pcscd gone already, or no pid descriptors";
    }
    fs::remove_all(fs::temp_directory_path() / ("zvpcscd-" + std::to_string(helper)));
}

TEST(PrivatePcscdFixture, OneAfterAnotherInOneProcess) {
    for (const char* name : {"First Reader", "Second Reader"}) {
        PrivatePcscd pcscd;
        EXPECT_THROW(PrivatePcscd{}, std::logic_error) << "two at once in one process";
        auto reader = pcscd.addReader({name, "", "", ""});
        pcscd.start();
        EXPECT_THROW(pcscd.addReader({"Late", "", "", ""}), std::logic_error);
        SCARDCONTEXT ctx = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
        EXPECT_EQ(pcsc::readers(ctx), std::vector<std::string>{std::string(name) + " 00 00"});

        reader->insertCard(makeDemoCard());
        EXPECT_TRUE(pcscd.waitForCard(0, true));
        reader->removeCard();
        EXPECT_TRUE(pcscd.waitForCard(0, false));
        SCardReleaseContext(ctx);
    }
}

// A program named pcscd found first on PATH, standing in for the daemon: started by the
// activator with the listening socket as descriptor 3 and pcscd's arguments ("-f -c <conf>").
class StandInDaemon {
  public:
    explicit StandInDaemon(const std::string& script) {
        char dir[] = "/tmp/zv-standin-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        m_dir = dir;
        const std::string path = m_dir + "/pcscd";
        std::ofstream(path) << "#!/bin/sh\n" << script;
        fs::permissions(path, fs::perms::owner_all);
        const char* old = std::getenv("PATH");
        m_oldPath = old ? old : "";
        ::setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
    }
    ~StandInDaemon() {
        ::setenv("PATH", m_oldPath.c_str(), 1);
        fs::remove_all(m_dir);
    }

  private:
    std::string m_dir;
    std::string m_oldPath;
};

TEST(PrivatePcscdFixture, StartWaitsForADaemonThatRefusesItsFirstClients) {
    // The socket is gone for a while (clients get "no service"), then a listening socket comes
    // back with the real daemon behind it.
    StandInDaemon slow(
        "sock=$(dirname \"$3\")/pcscd.comm\n"
        "exec 3>&-\n"
        "rm -f \"$sock\"\n"
        "sleep 0.3\n"
        "unset LISTEN_FDS LISTEN_PID LISTEN_FDNAMES\n"
        "exec systemd-socket-activate -l \"$sock\" /usr/sbin/pcscd \"$@\"\n");
    PrivatePcscd pcscd;
    pcscd.addReader({"Late Reader", "", "", ""});
    ASSERT_NO_THROW(pcscd.start());
    EXPECT_EQ(pcscd.readerName(0), "Late Reader 00 00");
}

TEST(PrivatePcscdFixture, ADaemonThatNeverAnswersFailsTheStartWithinItsBound) {
    StandInDaemon mute("exec 3>&-\nexec sleep 60\n");
    PrivatePcscd pcscd(PrivatePcscd::Options{std::chrono::milliseconds(400)});
    pcscd.addReader({"Mute Reader", "", "", ""});
    try {
        pcscd.start();
        ADD_FAILURE() << "start() returned";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("did not answer SCardEstablishContext within 400 ms"),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("Service not available"), std::string::npos) << what;
    }
    EXPECT_EQ(pcscd.pid(), -1) << "the failed start ended its daemon";
}

TEST(PrivatePcscdFixture, RefusesNamesReaderConfCannotCarry) {
    PrivatePcscd pcscd;
    EXPECT_THROW(pcscd.addReader({"Bad \"quoted\"", "", "", ""}), std::invalid_argument);
    EXPECT_THROW(pcscd.addVpcdReader(""), std::invalid_argument);
}

}  // namespace
}  // namespace zv::sim
