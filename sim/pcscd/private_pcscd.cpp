/*
 * Runs a pcscd out of a temporary folder named after the test process and tears it down again. The
 * add methods collect entries; start() writes them to reader.conf, forks the daemon through
 * spawn(), then waits for the socket, a PC/SC context and the listed readers against one shared
 * deadline. If the child reports a failed namespace step over a pipe, start() rewrites reader.conf
 * for the system's driver folder and spawns once more without isolation. A failed wait goes
 * through fail(), which calls stop() and throws. The process id, pid descriptor and context link
 * these phases, and stop() resets them.
 */
#include "zv/sim/private_pcscd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "zv/drvhost/readers.h"
#include "zv/platform/clock.h"

// spawn() copies this into the daemon's environment, replacing the socket variable.
extern char** environ;

namespace zv::sim {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// This folder lies inside kUsbDropDir, so hiding that one hides this one too. spawn() therefore
// binds it elsewhere first, and writeConf() rewrites library paths that start with it.
constexpr const char* kVpcdDrivers = "/usr/lib/pcsc/drivers/serial";
constexpr const char* kUsbDropDir = "/usr/lib/pcsc/drivers";

// libpcsclite keeps the first socket name it used, so fixtures of one process take turns.
std::atomic<bool> g_fixtureAlive{false};

// The fixture waits for real processes: real time, whatever clock a test installed.
platform::SystemClock& realClock() {
    static platform::SystemClock clock;
    return clock;
}

// The folders of PATH are tried in order before the fallbacks. The fallbacks matter for pcscd,
// since an ordinary user's PATH often lacks /usr/sbin. Throws when no candidate is executable.
std::string findProgram(const std::string& name, std::initializer_list<const char*> fallback) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        std::string d;
        while (std::getline(ss, d, ':')) {
            if (!d.empty()) dirs.push_back(d);
        }
    }
    for (const char* d : fallback) dirs.emplace_back(d);
    for (const auto& d : dirs) {
        const std::string candidate = d + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " not found (Debian package pcscd / systemd)");
}

// The process's own folder. One left by a dead process that had our id is ours to clear;
// anything else of that name is not touched.
std::string makeProcessDir() {
    fs::path base = fs::temp_directory_path();
    // pcscd gets a private /run; its folder must stay visible to it.
    if (base.string().starts_with("/run")) base = "/tmp";
    const fs::path dir = base / ("zvpcscd-" + std::to_string(::getpid()));
    // Two rounds are enough: the first mkdir may meet a leftover folder, which is removed, and the
    // second then creates a fresh one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::mkdir(dir.c_str(), 0700) == 0) return dir.string();
        if (errno != EEXIST) break;
        struct stat st {};
        // lstat does not follow a symbolic link, so a link planted under this name fails the
        // directory test and its target is not cleared.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            break;
        }
        fs::remove_all(dir);
    }
    throw std::system_error(errno, std::generic_category(), "fixture folder " + dir.string());
}

// Two free consecutive TCP ports, port and port + 1, for vpcd's two slots.
uint16_t freePortPair() {
    // Port 0 lets the kernel choose the first port; the second socket then tries the next one
    // while the first is still bound. If the kernel gives 40000 and 40001 binds too, the result is
    // 40000. A socket call that failed makes its bind fail, which just uses up one attempt.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof(addr);
        uint16_t port = 0;
        if (::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
            addr.sin_port = htons(static_cast<uint16_t>(port + 1));
            // 65535 + 1 would wrap to 0, and binding port 0 succeeds on an arbitrary port, so this
            // case must be ruled out before the bind.
            if (port == 0xFFFF ||
                ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                port = 0;
            }
        }
        ::close(a);
        ::close(b);
        if (port) return port;
    }
    throw std::runtime_error("no free pair of TCP ports for vpcd");
}

// Asks for the length first, then for the names. Errors give an empty list, also when the list
// grew between the two calls; waitForReaders() takes that as "not listed yet" and asks again.
std::vector<std::string> listReaders(SCARDCONTEXT ctx) {
    DWORD len = 0;
    if (SCardListReaders(ctx, nullptr, nullptr, &len) != SCARD_S_SUCCESS || len == 0) return {};
    std::string buf(len, '\0');
    if (SCardListReaders(ctx, nullptr, buf.data(), &len) != SCARD_S_SUCCESS) return {};
    std::vector<std::string> names;
    // The buffer holds names that each end in a NUL, with one more NUL after the last. For "A 00
    // 00", NUL, "B 01 00", NUL, NUL the names start at 0 and 8, and the NUL at 16 ends the loop.
    for (size_t i = 0; i < buf.size() && buf[i] != '\0';) {
        const size_t end = buf.find('\0', i);
        names.push_back(buf.substr(i, end - i));
        i = end + 1;
    }
    return names;
}

// pcscd lists a reader as "<friendly name> NN SS" (reader number, slot, both hex).
bool isSlotOf(const std::string& listed, const std::string& friendly, const char* slot) {
    // The suffix " NN SS" is six characters. The exact length keeps "Reader" from matching "Reader
    // B 00 00", and makes the fixed indexes into tail valid. For "X 01 00" and friendly name "X"
    // the tail is " 01 00" and its slot "00".
    if (listed.size() != friendly.size() + 6 || !listed.starts_with(friendly)) return false;
    const std::string tail = listed.substr(friendly.size());
    return tail[0] == ' ' && std::isxdigit(static_cast<unsigned char>(tail[1])) &&
           std::isxdigit(static_cast<unsigned char>(tail[2])) && tail[3] == ' ' &&
           tail.substr(4) == slot;
}

// Connecting tells a served socket from a file that a dead daemon left behind. With socket
// activation the connection itself also makes the activator start the daemon.
bool acceptsConnections(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit in sun_path; a longer one counts as not
    // answering.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A private pcscd of any process runs with its reader.conf in our folder naming scheme.
bool isPrivateDaemon(pid_t pid) {
    // The arguments in cmdline are separated by NULs, which a std::string search passes over. A
    // process that is gone reads as an empty string and so counts as not private.
    const std::string proc = "/proc/" + std::to_string(pid);
    return readFile(proc + "/cmdline").find("/zvpcscd-") != std::string::npos;
}

bool isLivePcscd(pid_t pid) {
    // Signal 0 tests for existence without sending anything. EPERM still means the process exists,
    // under another user, which is usual for a system daemon. Zero and negative ids would address
    // process groups, so they are refused first.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return comm == "pcscd";
}

std::chrono::milliseconds until(Steady::time_point deadline) {
    // Clamped at zero because callers test for zero to detect the time-out, and because poll would
    // take a negative value as "wait for ever".
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - realClock().now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

std::optional<std::string> plainPcscdRefusal(const std::string& dir) {
    const std::string advice =
        ": stop it (systemctl stop pcscd.socket pcscd.service) or run where a mount namespace "
        "can be made";
    std::ifstream pidFile(dir + "/pcscd.pid");
    long pid = 0;
    // Read as a long and checked against pid_t's range before the cast. A missing or unreadable
    // pid file fails the extraction and falls through to the socket test, as does one that names a
    // dead process or another fixture's daemon.
    if (pidFile >> pid && pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
        isLivePcscd(static_cast<pid_t>(pid)) && !isPrivateDaemon(static_cast<pid_t>(pid))) {
        return "a system pcscd is running (pid " + std::to_string(pid) + ", named in " + dir +
               "/pcscd.pid), whose pid file and readers a private one would share" + advice;
    }
    // Also catches a socket that systemd holds open while pcscd itself has not been started yet
    // and has written no pid file.
    if (acceptsConnections(dir + "/pcscd.comm")) {
        return "a system pcscd is running (its socket " + dir +
               "/pcscd.comm answers), whose pid file and readers a private one would share" +
               advice;
    }
    // pcscd makes its folder before it serves anyone and ends when it cannot.
    const fs::path parent = fs::path(dir).parent_path();
    // A folder that exists passes whatever its parent's permissions are. Otherwise access() is the
    // last call to set errno, which the message then reports.
    std::error_code ec;
    if (!fs::is_directory(dir, ec) && ::access(parent.c_str(), W_OK) != 0) {
        return "pcscd cannot create its folder " + dir + " (" + std::strerror(errno) +
               "): create it once as root (mkdir -m 0755 " + dir +
               ") or run where a mount namespace can be made";
    }
    return std::nullopt;
}

// One line-up of fields for three kinds of entry. writeConf() tells them apart in this order: a
// reader model, then a hostDevice, and what remains is vpcd. The entry number handed to callers is
// the position in m_entries.
struct PrivatePcscd::Entry {
    std::string friendlyName;
    std::shared_ptr<SimReader> reader;  // IFD entries
    // The index within the simulator's server, which can differ from the entry number because vpcd
    // and driver entries are not added to that server.
    size_t serverIndex = 0;
    uint16_t vpcdPort = 0;  // vpcd entries
    std::unique_ptr<VpcdConnector> connector;
    std::string hostDevice;  // driver host entries, and entries of another driver
    std::string libPath;     // another driver's
    bool quoted = false;     // DEVICENAME in quotes (the bridge takes them off)
    // The full listed name with its reader and slot numbers. It is empty until waitForReaders()
    // finds the entry, and waitForCard() gives false while it is.
    std::string pcscName;
};

PrivatePcscd::PrivatePcscd() : PrivatePcscd(Options{}) {}

PrivatePcscd::PrivatePcscd(Options options) : m_options(options) {
    // The exchange tests and claims the flag in one step, so of two threads constructing at once
    // just one gets past.
    if (g_fixtureAlive.exchange(true)) {
        throw std::logic_error("one private pcscd per process at a time");
    }
    try {
        m_dir = makeProcessDir();
        m_server = std::make_unique<SimServer>(m_dir + "/sim.sock");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the claim has to be given back
        // here or no later fixture of this process could be made.
        g_fixtureAlive = false;
        throw;
    }
    ::setenv("PCSCLITE_CSOCK_NAME", commSocket().c_str(), 1);
}

PrivatePcscd::~PrivatePcscd() {
    // The daemon has to be gone before the connectors, the server and the folder it uses. The flag
    // is cleared last, because the next fixture of this process takes the same folder name.
    stop();
    m_entries.clear();
    m_server.reset();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    g_fixtureAlive = false;
}

std::shared_ptr<SimReader> PrivatePcscd::addReader(ReaderInfo info) {
    return addReader(std::make_shared<SimReader>(std::move(info)));
}

std::shared_ptr<SimReader> PrivatePcscd::addReader(std::shared_ptr<SimReader> reader) {
    if (m_started) throw std::logic_error("readers are added before start()");
    const std::string& name = reader->info().name;
    // The name is written between double quotes on one line of reader.conf; a quote or a newline
    // inside it would end the value early and corrupt the entries after it.
    if (name.empty() || name.find_first_of("\"\n") != std::string::npos) {
        throw std::invalid_argument("reader name for reader.conf: " + name);
    }
    auto e = std::make_unique<Entry>();
    e->friendlyName = name;
    e->reader = reader;
    // The entry and the server refer to the same model, so a card that the test inserts later is
    // the one waitForReaders() compares with pcscd's view.
    e->serverIndex = m_server->addReader(reader);
    m_entries.push_back(std::move(e));
    return reader;
}

size_t PrivatePcscd::addVpcdReader(std::string friendlyName) {
    if (m_started) throw std::logic_error("readers are added before start()");
    if (friendlyName.empty() || friendlyName.find_first_of("\"\n") != std::string::npos) {
        throw std::invalid_argument("reader name for reader.conf: " + friendlyName);
    }
    auto e = std::make_unique<Entry>();
    e->friendlyName = std::move(friendlyName);
    // The same port goes to the connector here and into reader.conf later, which is how the two
    // ends meet.
    e->vpcdPort = freePortPair();
    e->connector = std::make_unique<VpcdConnector>(e->vpcdPort);
    m_entries.push_back(std::move(e));
    return m_entries.size() - 1;
}

size_t PrivatePcscd::addHostReader(std::string friendlyName, std::string deviceName) {
    const size_t i =
        addDriverReader(std::move(friendlyName), std::move(deviceName), ZV_BRIDGE_PATH);
    // A link holds characters reader.conf would take apart unquoted.
    m_entries[i]->quoted = true;
    return i;
}

size_t PrivatePcscd::addDriverReader(std::string friendlyName, std::string deviceName,
                                     std::string libPath) {
    if (m_started) throw std::logic_error("readers are added before start()");
    // All three values are checked before the entry is created, so a rejected call leaves the
    // entry list as it was. Refusing quotes here is also what lets writeConf() put the device name
    // in quotes for host readers.
    for (const std::string* v : {&friendlyName, &deviceName, &libPath}) {
        if (v->empty() || v->find_first_of("\"\n") != std::string::npos)
            throw std::invalid_argument("reader.conf value: " + *v);
    }
    auto e = std::make_unique<Entry>();
    e->friendlyName = std::move(friendlyName);
    e->hostDevice = std::move(deviceName);
    e->libPath = std::move(libPath);
    m_entries.push_back(std::move(e));
    return m_entries.size() - 1;
}

std::vector<size_t> PrivatePcscd::addHostReaders(const std::string& socketPath) {
    std::vector<size_t> added;
    for (const auto& r : zv::drvhost::hostReaders(socketPath)) {
        // An empty friendly name marks a reader that did not answer; its status goes into the
        // message as eight hex digits. Entries added earlier in this loop stay in the fixture when
        // this throws.
        if (r.friendlyName.empty()) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(r.status));
            throw std::runtime_error("driver host reader " + r.link + " did not answer (" + code +
                                     ")");
        }
        added.push_back(addHostReader(r.friendlyName, socketPath + ":" + r.link));
    }
    return added;
}

std::shared_ptr<SimReader> PrivatePcscd::reader(size_t entry) const {
    return m_entries.at(entry)->reader;
}

VpcdConnector& PrivatePcscd::vpcd(size_t entry) {
    auto& c = m_entries.at(entry)->connector;
    // An entry number beyond the list already throws std::out_of_range from at(), so both mistakes
    // reach the caller as the same type.
    if (!c) throw std::out_of_range("not a vpcd entry");
    return *c;
}

const std::string& PrivatePcscd::readerName(size_t entry) const {
    return m_entries.at(entry)->pcscName;
}

std::string PrivatePcscd::commSocket() const { return m_dir + "/pcscd.comm"; }

std::string PrivatePcscd::environment() const { return "PCSCLITE_CSOCK_NAME=" + commSocket(); }

std::string PrivatePcscd::log() const {
    // Before the child has opened the log the file does not exist and the result is empty. Each
    // spawn truncates it, so it holds the output of the latest attempt.
    std::ifstream f(m_dir + "/pcscd.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// vpcdDir is where the daemon will see the serial drivers: the bind mount in our folder when
// isolated, the system's folder otherwise. The file must therefore be written anew when start()
// falls back.
void PrivatePcscd::writeConf(const std::string& vpcdDir) const {
    const char* ifd = ZV_IFD_HANDLER_PATH;
    std::ofstream conf(m_dir + "/reader.conf", std::ios::trunc);
    for (const auto& e : m_entries) {
        if (e->reader) {
            conf << readerConfEntry(
                e->friendlyName, m_server->deviceName(e->serverIndex, m_options.ifdTimeoutMs), ifd);
        } else if (!e->hostDevice.empty()) {
            // The serial driver folder is reachable in the daemon's namespace only as our stage.
            std::string lib = e->libPath;
            // The trailing slash limits the match to files inside the folder. Isolated,
            // "/usr/lib/pcsc/drivers/serial/libx.so" becomes "<dir>/vpcd/libx.so"; without a
            // namespace the replacement gives the same path back.
            const std::string serial = std::string(kVpcdDrivers) + "/";
            if (lib.rfind(serial, 0) == 0) lib = vpcdDir + "/" + lib.substr(serial.size());
            conf << readerConfEntry(e->friendlyName,
                                    e->quoted ? "\"" + e->hostDevice + "\"" : e->hostDevice, lib);
        } else {
            conf << "FRIENDLYNAME \"" << e->friendlyName
                 << "\"\nDEVICENAME /dev/null:" << e->vpcdPort << "\nLIBPATH " << vpcdDir
                 << "/libifdvpcd.so\n\n";
        }
    }
    // Flushing first brings a write error, such as a full disk, to light here; the stream's
    // destructor would swallow it.
    conf.flush();
    if (!conf) throw std::runtime_error("cannot write " + m_dir + "/reader.conf");
}

// The steps of the daemon's child, by the number it reports when one fails; 2 to 7 make the
// mount namespace.
namespace {
// The index is the number the child passes to die(), so this table, those calls and the two bounds
// below have to change together.
const char* const kSteps[] = {"",
                              "watching the parent",
                              "unsharing the mount namespace",
                              "mapping the user",
                              "making mounts private",
                              "mounting a private /run",
                              "staging the vpcd driver",
                              "hiding the USB drivers",
                              "redirecting output",
                              "starting systemd-socket-activate"};
constexpr int kFirstNamespaceStep = 2;
constexpr int kLastNamespaceStep = 7;

std::string stepText(int step, int err) {
    // An unknown number selects the empty text at index 0 and so cannot read past the table.
    const int known = step >= 1 && step <= 9 ? step : 0;
    return std::string(kSteps[known]) + ": " + std::strerror(err);
}
}  // namespace

void PrivatePcscd::start() {
    if (m_started) throw std::logic_error("start() twice");
    // Set before anything can fail and not cleared by stop(), so a fixture gets one start, and
    // entries cannot be added after a failed one either.
    m_started = true;
    // One deadline covers all the waits below; time spent waiting for the socket is taken from
    // what the readers get.
    const auto deadline = realClock().now() + m_options.startTimeout;
    std::optional<SpawnFailure> failure;
    if (m_options.mountNamespace == Namespace::Auto) {
        writeConf(m_dir + "/vpcd");
        m_isolated = true;
        failure = spawn(true);
        // Only namespace steps lead to the fallback. A refused /run mount (step 5) goes on to the
        // plain daemon below, while a failed exec (step 9) would fail there just the same and ends
        // the start here.
        const bool namespaceFailed =
            failure && failure->step >= kFirstNamespaceStep && failure->step <= kLastNamespaceStep;
        if (failure && !namespaceFailed) {
            fail("private pcscd: " + stepText(failure->step, failure->err));
        }
    }
    if (m_options.mountNamespace == Namespace::Never || failure) {
        const std::string why =
            failure ? stepText(failure->step, failure->err) : std::string("not asked for");
        m_isolated = false;
        // Without a namespace the daemon shares /run/pcscd with the system's, and beside a
        // running system daemon it would take over its pid file and its readers.
        if (auto refusal = plainPcscdRefusal(m_options.systemDaemonDir)) {
            fail("private pcscd: no mount namespace here (" + why + "), and " + *refusal);
        }
        // The stage folder stays empty without the bind mount, so the vpcd library has to be named
        // by its system path now.
        writeConf(kVpcdDrivers);
        if (auto plain = spawn(false)) fail("private pcscd: " + stepText(plain->step, plain->err));
    }
    waitForSocket(deadline);
    waitForReaders(deadline);
}

// Isolated, the daemon runs in a mount namespace of its own: a private /run (pcscd writes its
// pid file to /run/pcscd, which parallel instances and a system daemon would share) and an
// empty USB driver folder (so that it never claims a real reader the system daemon serves).
// vpcd's driver folder stays reachable through a bind mount in our folder. Without root the
// namespace comes with a user namespace that maps us to root.
std::optional<PrivatePcscd::SpawnFailure> PrivatePcscd::spawn(bool isolated) {
    // Everything that allocates memory is done before the fork. In the child of a process with
    // several threads another thread may have held the allocator's lock, and an allocation there
    // could then hang for ever.
    const std::string activate =
        findProgram("systemd-socket-activate", {"/usr/bin", "/bin", "/usr/lib/systemd"});
    const std::string pcscd = findProgram("pcscd", {"/usr/sbin", "/sbin"});
    const std::string comm = commSocket();
    const std::string conf = m_dir + "/reader.conf";
    const std::string logPath = m_dir + "/pcscd.log";
    const std::string vpcdStage = m_dir + "/vpcd";
    // EEXIST is expected when start() falls back and spawns a second time.
    if (::mkdir(vpcdStage.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), vpcdStage);
    }
    // Mounting on or from a missing folder would fail, so the child skips the mounts for folders
    // that are absent instead of reporting a failed step.
    const bool vpcdInstalled = ::access(kVpcdDrivers, F_OK) == 0;
    const bool dropDirPresent = ::access(kUsbDropDir, F_OK) == 0;

    // The activator listens on the socket and runs pcscd in the foreground with our reader.conf.
    std::vector<std::string> args{activate, "-l", comm, pcscd, "-f", "-c", conf};
    std::vector<char*> argv;
    // argv points into these strings, so args must not change from here until the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("PCSCLITE_CSOCK_NAME=")) env.emplace_back(*e);
    }
    env.push_back(environment());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const bool root = ::geteuid() == 0;
    // The map reads "inside id, outside id, count": for user 1000 it is "0 1000 1". It is built
    // before the unshare, since afterwards geteuid() gives the overflow id until a map is written.
    const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";
    // The child compares this with getppid() after asking for the death signal. If the parent died
    // before that request took effect no signal would come, and the changed parent id is the only
    // sign of it.
    const pid_t parent = ::getpid();

    int status[2];
    // Close-on-exec makes a successful exec close the write end, so the parent reads end of file
    // without the daemon having to report anything.
    if (::pipe2(status, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());

    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first because close() may overwrite errno.
        const int e = errno;
        ::close(status[0]);
        ::close(status[1]);
        throw std::system_error(e, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // Only system calls from here: the parent has other threads.
        struct Failure {
            int step;
            int err;
        };
        const auto die = [&](int step) {
            // errno is captured before any other call can change it. The record is far smaller
            // than PIPE_BUF, so the parent receives it in one piece.
            const Failure f{step, errno};
            [[maybe_unused]] ssize_t n = ::write(status[1], &f, sizeof f);
            ::_exit(127);
        };
        const auto writeFile = [&](const char* path, const char* text, size_t length, int step) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, text, length) < 0) die(step);
            ::close(fd);
        };
        ::setpgid(0, 0);
        // The daemon ends with the thread that owns the fixture, also when the test dies.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) die(1);
        if (isolated) {
            if (!root) {
                // Both flags go in one call: the new user namespace grants the capability that
                // creating the mount namespace needs.
                if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) die(2);
                // The kernel refuses an unprivileged write to gid_map until setgroups has been
                // denied, so this line has to come before the group map.
                writeFile("/proc/self/setgroups", "deny", 4, 3);
                writeFile("/proc/self/uid_map", uidMap.data(), uidMap.size(), 3);
                writeFile("/proc/self/gid_map", gidMap.data(), gidMap.size(), 3);
            } else if (::unshare(CLONE_NEWNS) != 0) {
                die(2);
            }
            // Where mounts are shared, as systemd sets them up, the mounts below would otherwise
            // spread to the host when run as root.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(4);
            if (::mount("zvpcscd", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
                die(5);
            }
            // Must precede the next mount: once the USB driver folder is covered, the serial
            // folder inside it can no longer be reached by its own path.
            if (vpcdInstalled &&
                ::mount(kVpcdDrivers, vpcdStage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                die(6);
            }
            if (dropDirPresent &&
                ::mount("zvpcscd", kUsbDropDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
                die(7);
            }
        }
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
            die(8);
        }
        if (::chdir(m_dir.c_str()) != 0) die(8);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve returned, which means it failed.
        die(9);
    }
    ::setpgid(pid, pid);
    ::close(status[1]);
    // The child leads its own process group, so this id names the group as well and stop() can
    // signal all of it. Parent and child both call setpgid, so the group exists whichever of them
    // runs first.
    m_pid = pid;
    // Becomes readable when the process ends, so poll can wait for that with a time limit. It is
    // -1 where the kernel lacks the call, and each user of it checks for that.
    m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    // The status pipe closes on exec; anything read from it is the step that failed.
    struct {
        int step;
        int err;
    } failure{};
    ssize_t n;
    do {
        n = ::read(status[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    // End of file means the exec closed the pipe and the daemon's program is running.
    if (n != static_cast<ssize_t>(sizeof failure)) return std::nullopt;
    // The child ended before it became the daemon.
    int st = 0;
    // The child is reaped and its ids are cleared, so a following fail() adds no daemon log and
    // stop() signals nobody. It also leaves the members free for the second spawn.
    while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (m_pidFd >= 0) ::close(m_pidFd);
    m_pidFd = -1;
    m_pid = -1;
    return SpawnFailure{failure.step, failure.err};
}

void PrivatePcscd::waitForSocket(Steady::time_point deadline) {
    // The watch is set up before the first connection attempt, so a change between that attempt
    // and the poll is not missed. Non-blocking mode lets the drain loop below end once no events
    // are left.
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The socket file appears at bind(), before listen(): what follows the listen is the
    // activator's log line, a write in our folder too.
    if (in < 0 || ::inotify_add_watch(in, m_dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY) < 0) {
        if (in >= 0) ::close(in);
        fail("inotify on " + m_dir);
    }
    const std::string comm = commSocket();
    for (;;) {
        if (acceptsConnections(comm)) break;
        const auto left = until(deadline);
        if (left.count() == 0) {
            ::close(in);
            fail("pcscd's socket did not appear in time");
        }
        pollfd fds[2] = {{in, POLLIN, 0}, {m_pidFd, POLLIN, 0}};
        // Without a pid descriptor (old kernels) the daemon's exit is noticed at the time-out.
        const int nfds = m_pidFd >= 0 ? 2 : 1;
        // The time-out and a signal both just go round the loop again; the check of the remaining
        // time at its top ends the wait.
        if (::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left.count())) < 0 &&
            errno != EINTR) {
            ::close(in);
            fail("poll");
        }
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
            ::close(in);
            fail("pcscd ended during start");
        }
        char drain[4096];
        // Unread events would make the next poll return at once and turn the wait into a busy
        // loop.
        while (::read(in, drain, sizeof drain) > 0) {
        }
    }
    ::close(in);
}

// The socket listens before pcscd serves it: the activator starts the daemon at the first
// connection, and a loaded machine may give the daemon its first time slice only later. Until
// then a client can be refused ("no service"), so the context is asked for again, backing off,
// while the daemon lives and the start's time lasts.
void PrivatePcscd::establishContext(Steady::time_point deadline) {
    // The pauses run 5, 10, 20, 40, 80, 160 and then 200 ms, each cut to the time that is left.
    std::chrono::milliseconds pause{5};
    for (int attempt = 1;; ++attempt) {
        SCARDCONTEXT ctx = 0;
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
        if (rv == SCARD_S_SUCCESS) {
            // Kept as a member so that stop() can release it; 0 stands for "no context".
            m_context = ctx;
            return;
        }
        const auto left = until(deadline);
        if (left.count() == 0) {
            char code[32];
            std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rv));
            fail("private pcscd did not answer SCardEstablishContext within " +
                 std::to_string(m_options.startTimeout.count()) + " ms (" +
                 std::to_string(attempt) + " attempts, last: " + pcsc_stringify_error(rv) + " " +
                 code + ")");
        }
        const auto wait = std::min(pause, left);
        // Polling the pid descriptor serves as the pause and also ends it at once when the daemon
        // dies.
        if (m_pidFd >= 0) {
            pollfd p{m_pidFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) fail("pcscd ended during start");
        } else {
            realClock().sleepFor(wait);
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

void PrivatePcscd::waitForReaders(Steady::time_point deadline) {
    establishContext(deadline);
    const SCARDCONTEXT ctx = static_cast<SCARDCONTEXT>(m_context);
    for (;;) {
        const auto listed = listReaders(ctx);
        bool complete = true;
        for (auto& e : m_entries) {
            // A name found in an earlier pass is kept, so each pass looks just for the entries
            // still missing.
            if (!e->pcscName.empty()) continue;
            for (const auto& name : listed) {
                // vpcd lists two slots per entry; matching "00" picks the first and passes over
                // "01".
                if (isSlotOf(name, e->friendlyName, "00")) e->pcscName = name;
            }
            complete = complete && !e->pcscName.empty();
        }
        if (complete) break;
        const auto left = until(deadline);
        if (left.count() == 0) fail("not every reader was listed in time");
        // pcscd reports a change of its reader count on the PnP pseudo reader.
        SCARD_READERSTATE pnp{};
        pnp.szReader = "\\\\?PnP?\\Notification";
        // The high word carries the reader count we know, so 2 readers give 0x00020000. If the
        // count has changed since listReaders(), the call returns at once. Its result is not
        // needed, because the loop lists again in any case.
        pnp.dwCurrentState = static_cast<DWORD>(listed.size()) << 16;
        SCardGetStatusChange(ctx, static_cast<DWORD>(left.count()), &pnp, 1);
    }
    // Listing comes before card detection, so this second phase waits for the card state. It
    // covers simulated readers, the ones whose model can be asked whether it holds a card.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const auto& e = m_entries[i];
        if (e->reader && !waitForCard(i, e->reader->card() != nullptr, until(deadline))) {
            fail("pcscd did not see the card state of " + e->pcscName + " in time");
        }
    }
}

bool PrivatePcscd::waitForCard(size_t entry, bool present,
                               std::chrono::milliseconds timeout) const {
    const std::string& name = m_entries.at(entry)->pcscName;
    if (!m_context || name.empty()) return false;
    const auto deadline = realClock().now() + timeout;
    // The state "unaware" with a wait of 0 makes the first call report the present state at once,
    // so a card already in the wanted state is seen even with a time-out of zero.
    SCARD_READERSTATE rs{};
    rs.szReader = name.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    DWORD wait = 0;
    for (;;) {
        const LONG rv = SCardGetStatusChange(static_cast<SCARDCONTEXT>(m_context), wait, &rs, 1);
        if (rv == SCARD_E_TIMEOUT) return false;
        if (rv != SCARD_S_SUCCESS) return false;
        if (((rs.dwEventState & SCARD_STATE_PRESENT) != 0) == present) return true;
        // Handing back the state just seen makes the next call block until something differs from
        // it. The "changed" bit is a result flag and is not part of that state.
        rs.dwCurrentState = rs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        const auto left = until(deadline);
        if (left.count() == 0) return false;
        wait = static_cast<DWORD>(left.count());
    }
}

void PrivatePcscd::fail(const std::string& what) {
    std::string message = what;
    // Has to be tested before stop(), which resets m_pid. Failures before the daemon ran carry no
    // log.
    if (m_pid > 0) message += "\n--- pcscd log ---\n" + log();
    stop();
    throw std::runtime_error(message);
}

void PrivatePcscd::stop() {
    // The context is released while the daemon still runs to answer. Each part of stop() is
    // guarded by its own member, so calling it again, as the destructor does, is harmless.
    if (m_context) {
        SCardReleaseContext(static_cast<SCARDCONTEXT>(m_context));
        m_context = 0;
    }
    if (m_pid > 0) {
        ::kill(-m_pid, SIGTERM);
        bool ended = false;
        // The group has been asked to end; this gives its leader up to 5 s. Without a pid
        // descriptor there is nothing to wait on, ended stays false and SIGKILL follows at once.
        if (m_pidFd >= 0) {
            pollfd p{m_pidFd, POLLIN, 0};
            int r;
            do {
                r = ::poll(&p, 1, 5000);
            } while (r < 0 && errno == EINTR);
            ended = r > 0;
        }
        if (!ended) ::kill(-m_pid, SIGKILL);
        int st = 0;
        // Reaping frees the process id for reuse by the system, so the members are reset right
        // after and no later call can signal a stranger.
        while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (m_pidFd >= 0) ::close(m_pidFd);
        m_pidFd = -1;
        m_pid = -1;
    }
    // Cards are taken out and the server is stopped after the daemon has gone, but the objects
    // stay: server() and vpcd() remain usable until the destructor.
    for (auto& e : m_entries) {
        if (e->connector) e->connector->removeCard();
    }
    if (m_server) m_server->stop();
}

}  // namespace zv::sim
