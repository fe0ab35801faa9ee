// The private-pcscd fixture: instances side by side in separate processes, one after another in
// one process, and the daemon's end with its test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
    // Cuts the seven characters of "reader " and keeps the name.
    for (const auto& l : probe.linesUntil("end")) names.push_back(l.substr(7));
    return names;
}

// Turns "up 1234" into 1234. A probe that ended early gives an empty line and so -1, which the
// callers' ASSERT_GT catches.
pid_t daemonPid(const std::string& upLine) {
    return upLine.starts_with("up ") ? static_cast<pid_t>(std::stol(upLine.substr(3))) : -1;
}

TEST(PrivatePcscdFixture, InstancesInParallelSeeOnlyTheirOwnReaders) {
    PrivatePcscd own;
    own.addReader({"Main Reader", "", "", ""});
    own.start();

    ChildProcess a(ZV_FIXTURE_PROBE_PATH, {"Probe Reader A"});
    ChildProcess b(ZV_FIXTURE_PROBE_PATH, {"Probe Reader B"});
    // Reading the "up" line blocks until the probe's start() has returned, so after both reads the
    // daemons can be queried without further waiting.
    const pid_t daemonA = daemonPid(a.line());
    const pid_t daemonB = daemonPid(b.line());
    ASSERT_GT(daemonA, 0);
    ASSERT_GT(daemonB, 0);

    // All three daemons are up at once here.
    EXPECT_EQ(probeReaders(a), std::vector<std::string>{"Probe Reader A 00 00"});
    EXPECT_EQ(probeReaders(b), std::vector<std::string>{"Probe Reader B 00 00"});
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    // pcsc-lite appends two numbers to the configured name, hence the "00 00".
    EXPECT_EQ(pcsc::readers(ctx), std::vector<std::string>{"Main Reader 00 00"});
    SCardReleaseContext(ctx);

    // A private /run: no instance wrote the pid file a system daemon would use.
    std::ifstream pidFile("/run/pcscd/pcscd.pid");
    pid_t recorded = 0;
    // The check applies only with a private /run and a readable pid file; without the file there
    // is nothing to compare.
    if (own.isolated() && pidFile >> recorded) {
        EXPECT_NE(recorded, own.pid());
        EXPECT_NE(recorded, daemonA);
        EXPECT_NE(recorded, daemonB);
    }

    // End of input ends the probe's loop, so its main returns and the fixture's destructor runs. A
    // wait status of 0 means a normal exit with code 0, not a signal.
    a.closeInput();
    b.closeInput();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    // Each probe's fixture ended its daemon.
    EXPECT_NE(::kill(daemonA, 0), 0);
    // Signal 0 delivers nothing and only asks whether the process exists, so a failure here means
    // the daemon is gone.
    EXPECT_NE(::kill(daemonB, 0), 0);
}

TEST(PrivatePcscdFixture, DaemonEndsWithACrashingTest) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ChildProcess crash(ZV_FIXTURE_PROBE_PATH, {"Crash Reader", "crash"});
    // Taken now because wait() resets the stored pid to -1, and the folder name at the end needs
    // it.
    const pid_t helper = crash.pid();
    const pid_t daemon = daemonPid(crash.line());
    ASSERT_GT(daemon, 0);
    // The daemon is not this process's child, so waitpid cannot watch it. A pid descriptor becomes
    // readable when the process ends, and it keeps naming that process even if the number is used
    // again. It is opened before the wait for the crashing probe.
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
    // abort() runs no destructors, so the probe cannot clear its folder itself; the name is built
    // from the probe's pid, not the daemon's.
    fs::remove_all(fs::temp_directory_path() / ("zvpcscd-" + std::to_string(helper)));
}

TEST(PrivatePcscdFixture, OneAfterAnotherInOneProcess) {
    for (const char* name : {"First Reader", "Second Reader"}) {
        PrivatePcscd pcscd;
        // The second instance must be refused while the first lives. The next round of the loop
        // succeeds because pcscd is destroyed at the end of each round.
        EXPECT_THROW(PrivatePcscd{}, std::logic_error) << "two at once in one process";
        auto reader = pcscd.addReader({name, "", "", ""});
        pcscd.start();
        EXPECT_THROW(pcscd.addReader({"Late", "", "", ""}), std::logic_error);
        SCARDCONTEXT ctx = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
        EXPECT_EQ(pcsc::readers(ctx), std::vector<std::string>{std::string(name) + " 00 00"});

        // The card goes in and out while the daemon runs, so each change is awaited through
        // waitForCard rather than assumed to be seen at once.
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
    // Writes the script and puts its folder in front of PATH for the whole process. The object
    // must live until start() has launched the daemon; the destructor puts the old PATH back.
    explicit StandInDaemon(const std::string& script) {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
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

// The script gets the configuration path as $3 and finds the socket beside it. Closing descriptor
// 3 and deleting the socket file makes clients fail for about 0.3 seconds. The LISTEN variables
// are unset because they describe the descriptor just closed. start() succeeds only if it keeps
// trying through that gap.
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
    // The script closes the listening socket and then sleeps, so the process stays alive but no
    // client can reach it. This separates a silent daemon from one that has exited.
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

// A live process that looks like a daemon to the fixture: a script named pcscd, whose command
// line holds what the test gives it.
class LookAlike {
  public:
    // Returns only after the exec has happened or failed, so the caller does not look at the
    // command line of a mere copy of the test.
    explicit LookAlike(const std::string& argument) {
        char dir[] = "/tmp/zv-lookalike-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        m_dir = dir;
        const std::string script = m_dir + "/pcscd";
        // The closing ":" keeps sleep from being the last command, which a shell may run in its
        // own place; the command line with the script's path and argument would then be lost.
        std::ofstream(script) << "#!/bin/sh\nsleep 60\n:\n";
        fs::permissions(script, fs::perms::owner_all);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Both parent and child call setpgid, so the group exists whichever of them runs first,
        // and the destructor can signal it by the negative pid.
        m_pid = ::fork();
        if (m_pid == 0) {
            // A group of its own, so that its sleep goes with it; and not the test's output,
            // which the test runner waits on.
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(script.c_str(), "pcscd", argument.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        // The pipe closes at the exec.
        ::close(ready[1]);
        // The write end is close-on-exec and the parent has closed its copy, so read returns 0
        // once the child has run exec or exited. Only an interrupted read is repeated.
        char c;
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    ~LookAlike() {
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        fs::remove_all(m_dir);
    }
    pid_t pid() const { return m_pid; }

  private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// A folder standing in for /run/pcscd.
class SystemDaemonDir {
  public:
    SystemDaemonDir() {
        char dir[] = "/tmp/zv-system-pcscd-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        m_dir = dir;
    }
    ~SystemDaemonDir() { fs::remove_all(m_dir); }
    const std::string& path() const { return m_dir; }
    // Opening the file truncates it, so each call replaces the pid written before.
    void writePid(pid_t pid) const { std::ofstream(m_dir + "/pcscd.pid") << pid << "\n"; }

  private:
    std::string m_dir;
};

// The child is reaped before its number is returned; a zombie would still count as an existing
// process.
pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(PrivatePcscdFixture, ADaemonWithoutANamespaceStartsOnlyWhereNoSystemDaemonRuns) {
    SystemDaemonDir dir;
    EXPECT_EQ(plainPcscdRefusal(dir.path()), std::nullopt) << "nothing there";

    LookAlike system("--foreground");
    // Differs from the first look-alike only in its argument, a private instance's reader.conf, so
    // the command line must decide between them.
    LookAlike privateOne("/tmp/zvpcscd-4711/reader.conf");
    struct Case {
        const char* what;
        pid_t pid;
        const char* refusal;  // a part of it, or null for none
    };
    // Only the first row may refuse. The others each lack one condition: the daemon is a private
    // one, the process is not pcscd, or the pid is dead.
    const Case cases[] = {
        {"a live system daemon", system.pid(), "a system pcscd is running (pid "},
        {"another test's private daemon", privateOne.pid(), nullptr},
        {"a live process that is no pcscd", ::getpid(), nullptr},
        {"a daemon that has ended", deadPid(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.writePid(c.pid);
        const auto refusal = plainPcscdRefusal(dir.path());
        ASSERT_EQ(refusal.has_value(), c.refusal != nullptr) << refusal.value_or("");
        if (c.refusal) {
            // The expected text is the prefix followed directly by the pid, such as "(pid 1234".
            EXPECT_NE(refusal->find(c.refusal + std::to_string(c.pid)), std::string::npos)
                << *refusal;
            EXPECT_NE(refusal->find("systemctl stop pcscd.socket"), std::string::npos);
        }
    }

    // A socket that answers, as systemd's pcscd.socket does before the daemon runs.
    fs::remove(dir.path() + "/pcscd.pid");
    // With the pid file removed, only the socket can cause a refusal. Nothing here calls accept: a
    // connection completes in the listen backlog, which is enough to count as an answer.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = dir.path() + "/pcscd.comm";
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const auto refusal = plainPcscdRefusal(dir.path());
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("its socket " + sock + " answers"), std::string::npos) << *refusal;
    ::close(listener);
    // Closing the listener leaves the socket file in place, so the file alone must not lead to a
    // refusal.
    EXPECT_EQ(plainPcscdRefusal(dir.path()), std::nullopt) << "a socket nobody listens on";

    // pcscd ends when it cannot make its folder.
    const auto noFolder = plainPcscdRefusal("/nonexistent-zv/pcscd");
    ASSERT_TRUE(noFolder);
    EXPECT_NE(noFolder->find("mkdir -m 0755 /nonexistent-zv/pcscd"), std::string::npos);
}

TEST(PrivatePcscdFixture, WithoutANamespaceBesideASystemDaemonNothingStarts) {
    SystemDaemonDir dir;
    LookAlike system("--foreground");
    dir.writePid(system.pid());
    PrivatePcscd::Options options;
    options.mountNamespace = PrivatePcscd::Namespace::Never;
    options.systemDaemonDir = dir.path();
    PrivatePcscd pcscd(options);
    pcscd.addReader({"Refused Reader", "", "", ""});
    try {
        pcscd.start();
        ADD_FAILURE() << "start() returned";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // rfind with position 0 can match only at the start, so this tests the message's prefix.
        EXPECT_EQ(what.rfind("private pcscd: no mount namespace here (", 0), 0u) << what;
        EXPECT_NE(what.find("a system pcscd is running (pid " + std::to_string(system.pid())),
                  std::string::npos)
            << what;
    }
    EXPECT_EQ(pcscd.pid(), -1);
}

// What a chroot or an unprivileged container gets, tried where no system daemon would be
// disturbed.
TEST(PrivatePcscdFixture, WithoutANamespaceTheDaemonServesItsReaders) {
    // Without a namespace the daemon would use the real /run/pcscd, so the same check that guards
    // start() decides whether to skip.
    if (auto refusal = plainPcscdRefusal("/run/pcscd")) GTEST_SKIP() << *refusal;
    PrivatePcscd::Options options;
    options.mountNamespace = PrivatePcscd::Namespace::Never;
    PrivatePcscd pcscd(options);
    auto reader = pcscd.addReader({"Plain Reader", "", "", ""});
    reader->insertCard(makeDemoCard());
    // The returned index is the one readerName and waitForCard take, which lets the loop below
    // treat both kinds of reader alike.
    const size_t vpcd = pcscd.addVpcdReader("Plain PCD");
    pcscd.start();
    EXPECT_FALSE(pcscd.isolated());
    // This card goes in after start() and is awaited, while the other was inserted before it. It
    // speaks T=0, so the connect below offers both protocols and transmits with the one chosen.
    pcscd.vpcd(vpcd).insertCard(makeDemoCard(Protocol::T0));
    ASSERT_TRUE(pcscd.waitForCard(vpcd, true));

    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    for (size_t entry : {size_t{0}, vpcd}) {
        SCOPED_TRACE(pcscd.readerName(entry));
        SCARDHANDLE h = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnect(ctx, pcscd.readerName(entry).c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
                  SCARD_S_SUCCESS);
        // SELECT by a six-byte application name; P2 0C asks for no response data, so success is
        // the bare status 90 00.
        EXPECT_EQ(
            toHex(pcsc::transmit(h, protocol, fromHex("00 A4 04 0C 06 D2 76 00 00 05 01")).data),
            "90 00");
        SCardDisconnect(h, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(ctx);
}

// A quote would end the quoted name in reader.conf early. Both names are refused when added,
// before any daemon is started.
TEST(PrivatePcscdFixture, RefusesNamesReaderConfCannotCarry) {
    PrivatePcscd pcscd;
    EXPECT_THROW(pcscd.addReader({"Bad \"quoted\"", "", "", ""}), std::invalid_argument);
    EXPECT_THROW(pcscd.addVpcdReader(""), std::invalid_argument);
}

}  // namespace
}  // namespace zv::sim
