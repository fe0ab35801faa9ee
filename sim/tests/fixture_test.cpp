// The private-pcscd fixture: instances side by side in separate processes, one after another in
// one process, and the daemon's end with its test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pcsc_helpers.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

extern char** environ;

namespace zv::sim {
namespace {

namespace fs = std::filesystem;

// fixture_probe in a process of its own, talked to over its stdin and stdout.
class Probe {
  public:
    explicit Probe(const std::vector<std::string>& args) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{ZV_FIXTURE_PROBE_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = ::fdopen(in[1], "w");
        m_out = ::fdopen(out[0], "r");
    }
    ~Probe() {
        closeInput();
        if (m_out) std::fclose(m_out);
        if (m_pid > 0) wait();
    }

    std::string line() {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, m_out)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void send(const std::string& s) {
        std::fputs((s + "\n").c_str(), m_in);
        std::fflush(m_in);
    }
    std::vector<std::string> list() {
        send("list");
        std::vector<std::string> names;
        for (std::string l = line(); l != "end" && !l.empty(); l = line()) {
            names.push_back(l.substr(7));
        }
        return names;
    }
    void closeInput() {
        if (m_in) std::fclose(m_in);
        m_in = nullptr;
    }
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
};

pid_t daemonPid(const std::string& upLine) {
    return upLine.starts_with("up ") ? static_cast<pid_t>(std::stol(upLine.substr(3))) : -1;
}

TEST(PrivatePcscdFixture, InstancesInParallelSeeOnlyTheirOwnReaders) {
    PrivatePcscd own;
    own.addReader({"Main Reader", "", "", ""});
    own.start();

    Probe a({"Probe Reader A"});
    Probe b({"Probe Reader B"});
    const pid_t daemonA = daemonPid(a.line());
    const pid_t daemonB = daemonPid(b.line());
    ASSERT_GT(daemonA, 0);
    ASSERT_GT(daemonB, 0);

    // All three daemons are up at once here.
    EXPECT_EQ(a.list(), std::vector<std::string>{"Probe Reader A 00 00"});
    EXPECT_EQ(b.list(), std::vector<std::string>{"Probe Reader B 00 00"});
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
    Probe crash({"Crash Reader", "crash"});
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

TEST(PrivatePcscdFixture, RefusesNamesReaderConfCannotCarry) {
    PrivatePcscd pcscd;
    EXPECT_THROW(pcscd.addReader({"Bad \"quoted\"", "", "", ""}), std::invalid_argument);
    EXPECT_THROW(pcscd.addVpcdReader(""), std::invalid_argument);
}

}  // namespace
}  // namespace zv::sim
