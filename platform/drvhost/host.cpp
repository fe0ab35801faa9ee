/*
 * Serves the kernel's devices to other processes over a Unix socket. DriverHost starts the kernel
 * if needed, binds the socket and runs a server thread that accepts peers, derives their rights
 * from the socket credentials and makes a Connection for each. A Connection has its own thread and
 * at most one open file; it parses frames, passes requests to the file and writes replies.
 * Completions arriving elsewhere put encoded replies into a shared queue and signal an eventfd.
 * Shutdown runs inward: server thread, connections, power events, socket, and last the kernel.
 */
#include "zv/drvhost/host.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "socket_io.h"
#include "zv/drvhost/protocol.h"
#include "zv/platform/power.h"

namespace zv::drvhost {
namespace {

using detail::readExact;
using detail::writeAll;

using zv::kernel::Caller;
using zv::kernel::Completion;

constexpr std::size_t kMaxConnections = 64;
constexpr ULONG kFileReadData = 1, kFileWriteData = 2;

// Gives the groups of a user from the system's group database, with gid among them. If the user is
// unknown or the lookup fails, the result is gid alone, so a failure can take rights away but not
// add them.
std::vector<gid_t> groupsOf(uid_t uid, gid_t gid) {
    std::vector<gid_t> groups{gid};
    char buf[4096];
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return groups;
    int n = 64;
    std::vector<gid_t> list(static_cast<std::size_t>(n));
    // With too little room getgrouplist returns -1 and stores the needed count in n, so the second
    // call has a list of the right size.
    if (getgrouplist(found->pw_name, gid, list.data(), &n) < 0) {
        list.resize(static_cast<std::size_t>(n));
        if (getgrouplist(found->pw_name, gid, list.data(), &n) < 0) return groups;
    }
    list.resize(static_cast<std::size_t>(n));
    return list;
}

bool parseGuid(const std::string& text, GUID& g) {
    unsigned d1, d2, d3, b[8];
    char tail = 0;
    // The final %c catches text after the brace: it would make 12 conversions instead of 11. The
    // length test is needed too, since shorter fields or a missing closing brace still give 11,
    // while the full form has 38 characters.
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11 ||
        text.size() != 38) {
        return false;
    }
    g.Data1 = d1;
    g.Data2 = static_cast<USHORT>(d2);
    g.Data3 = static_cast<USHORT>(d3);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UCHAR>(b[i]);
    return true;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// One connection: one file object. Its thread reads requests and writes replies; completions
// from any kernel thread only queue their reply and wake it.
class Connection {
  public:
    Connection(int fd, Caller caller, std::function<void(const std::string&)> trace)
        : m_fd(fd), m_caller(caller), m_trace(std::move(trace)) {
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Started last, because run uses m_wake and the shared queue right away.
        m_thread = std::thread([this] { run(); });
    }
    // The descriptors are closed after the join; closed earlier, their numbers could be reused by
    // another part of the process while the thread still reads or polls them.
    ~Connection() {
        stop();
        m_thread.join();
        ::close(m_fd);
        if (m_wake >= 0) ::close(m_wake);
    }
    void stop() {
        // Set before the wake-up, so that the thread sees it when poll returns.
        m_stopping = true;
        ::shutdown(m_fd, SHUT_RDWR);  // also ends a read that waits inside a frame
        wake();
    }
    bool finished() const { return m_finished.load(); }

  private:
    // The part that completions touch. It is held by shared_ptr because a completion may arrive
    // after the Connection is gone. The mutex guards the queue and the gone flag, and wake is a
    // copy of a descriptor that the Connection closes.
    struct Shared {
        std::mutex mutex;
        std::deque<std::vector<std::uint8_t>> replies;
        bool gone = false;
        int wake = -1;
    };

    void wake() {
        const std::uint64_t one = 1;
        if (m_wake >= 0) {
            [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
        }
    }

    void trace(const std::string& line) {
        if (m_trace) m_trace(line);
    }

    // For replies made on the connection's own thread. They pass through the same queue as
    // completions and go out on the next flush.
    void queueReply(Reply r) {
        auto frame = encodeReply(r);
        std::lock_guard guard(m_shared->mutex);
        if (m_shared->gone) return;
        m_shared->replies.push_back(std::move(frame));
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_shared->wake, &one, sizeof one);
    }

    // Builds the callback for one request. It captures the shared state and a copy of the trace
    // function, not this, so it stays valid when it runs late. It does not write to the socket:
    // that is left to the connection's thread, which keeps frames whole and in queue order.
    zv::kernel::CompletionCallback replyTo(Op op, std::uint32_t id) {
        auto shared = m_shared;
        auto traceFn = m_trace;
        return [shared, op, id, traceFn](Completion c) {
            if (traceFn) {
                traceFn("reply id " + std::to_string(id) + " " + zv::kernel::statusName(c.status) +
                        " information " + std::to_string(c.information) + " data " +
                        std::to_string(c.data.size()));
            }
            Reply r;
            r.op = op;
            r.id = id;
            r.status = c.status;
            r.information = c.information;
            r.data = std::move(c.data);
            auto frame = encodeReply(r);
            std::lock_guard guard(shared->mutex);
            // Once gone is set the wake descriptor may be closed and its number reused, so the
            // reply is dropped and nothing is written.
            if (shared->gone) return;
            shared->replies.push_back(std::move(frame));
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(shared->wake, &one, sizeof one);
        };
    }

    bool flush() {
        for (;;) {
            std::vector<std::uint8_t> frame;
            {
                // The lock covers just the removal of one frame. Held during the write, it would
                // let a slow client block the threads that complete requests.
                std::lock_guard guard(m_shared->mutex);
                if (m_shared->replies.empty()) return true;
                frame = std::move(m_shared->replies.front());
                m_shared->replies.pop_front();
            }
            if (!writeAll(m_fd, frame.data(), frame.size())) return false;
        }
    }

    // One frame; false ends the connection (closed, truncated, oversized or malformed).
    bool handleFrame() {
        std::uint8_t head[4];
        if (!readExact(m_fd, head, 4)) return false;
        const std::uint32_t size = detail::frameLength(head);
        if (size > kMaxBody) {
            trace("frame of " + std::to_string(size) + " bytes refused; connection ended");
            return false;
        }
        std::vector<std::uint8_t> body(size);
        if (!readExact(m_fd, body.data(), size)) {
            trace("truncated frame; connection ended");
            return false;
        }
        std::string why;
        auto request = parseRequest(body, &why);
        if (!request) {
            trace("malformed frame (" + why + "); connection ended");
            return false;
        }
        return handle(*request);
    }

    // Handles one request in two steps: operations that need no file first, then those that need
    // one. False ends the connection. Replies for device requests come later through their
    // callbacks, possibly in another order than the requests.
    bool handle(Request& q) {
        switch (q.op) {
            case Op::List: {
                if (m_file) return protocolError("list after open");
                GUID g{};
                Reply r;
                r.op = Op::List;
                r.id = q.id;
                if (!parseGuid(q.name, g)) {
                    r.status = STATUS_INVALID_PARAMETER;
                } else {
                    for (const auto& link : zv::kernel::interfaceLinks(g)) {
                        // Each link is followed by a zero byte, the form that HostClient::list
                        // splits again.
                        r.data.insert(r.data.end(), link.begin(), link.end());
                        r.data.push_back(0);
                    }
                }
                trace("list " + q.name + " -> " + std::to_string(r.data.size()) + " bytes");
                queueReply(std::move(r));
                return true;
            }
            case Op::Rescan: {
                if (m_file) return protocolError("rescan after open");
                Reply r;
                r.op = Op::Rescan;
                r.id = q.id;
                // Denied unless the caller is an administrator. The wait for the PnP work runs on
                // this connection's thread, so its further requests are not read until that is
                // done.
                r.status = STATUS_ACCESS_DENIED;
                if (m_caller.administrator) {
                    zv::kernel::startRegisteredRootDevices();
                    zv::kernel::waitForPnpIdle();
                    r.status = STATUS_SUCCESS;
                }
                trace("rescan -> " + zv::kernel::statusName(r.status));
                queueReply(std::move(r));
                return true;
            }
            case Op::Open: {
                if (m_file || m_opened) return protocolError("second open");
                // Set before the attempt, so a failed open uses up the connection's one try as
                // well.
                m_opened = true;
                const auto access = static_cast<zv::kernel::OpenAccess>(q.access);
                const NTSTATUS s = zv::kernel::openUserFile(q.name, access, m_caller, &m_file);
                trace("open " + q.name + " access " + std::to_string(q.access) + " -> " +
                      zv::kernel::statusName(s));
                Reply r;
                r.op = Op::Open;
                r.id = q.id;
                r.status = s;
                queueReply(std::move(r));
                return true;
            }
            default:
                break;
        }
        if (!m_file) return protocolError("request without an open file");
        switch (q.op) {
            case Op::Ioctl:
                // Internal device control never comes from user mode: the file only sends
                // IRP_MJ_DEVICE_CONTROL.
                trace("ioctl id " + std::to_string(q.id) + " code " + hex32(q.code) + " in " +
                      std::to_string(q.data.size()) + " out " + std::to_string(q.length));
                // The input is moved into the call, which is why its size is traced beforehand.
                m_file->deviceIoControl(q.id, q.code, std::move(q.data), q.length,
                                        replyTo(Op::Ioctl, q.id));
                return true;
            case Op::Read:
                trace("read id " + std::to_string(q.id) + " length " + std::to_string(q.length));
                m_file->read(q.id, q.length, q.offset, replyTo(Op::Read, q.id));
                return true;
            case Op::Write:
                trace("write id " + std::to_string(q.id) + " length " +
                      std::to_string(q.data.size()));
                m_file->write(q.id, std::move(q.data), q.offset, replyTo(Op::Write, q.id));
                return true;
            case Op::Cancel:
                trace("cancel id " + std::to_string(q.id));
                // There is no reply to the cancel. The request it names keeps its own callback and
                // is answered through that.
                m_file->cancel(q.id);
                return true;
            default:
                return protocolError("unknown operation");
        }
    }

    bool protocolError(const char* what) {
        trace(std::string(what) + "; connection ended");
        return false;
    }

    void run() {
        m_shared->wake = m_wake;
        for (;;) {
            // Queued replies are written before the stop flag is looked at and before each poll. A
            // reply queued after this flush leaves the eventfd readable, so the poll below returns
            // at once and the next turn sends it.
            if (!flush() || m_stopping) break;
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents & POLLIN) {
                std::uint64_t v;
                // Reading sets the counter back to zero, so several signals collapse into one
                // turn. It happens before the next flush; the other way round, a signal for a
                // reply not yet sent could be lost.
                [[maybe_unused]] auto n = ::read(m_wake, &v, sizeof v);
            }
            // Hang-ups and errors take the same way as data: the read then fails, and handleFrame
            // ends the loop.
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!handleFrame()) break;
            }
        }
        // A closed connection cancels its requests, then CLEANUP and CLOSE.
        if (m_file) m_file->close();
        m_file.reset();
        {
            // Done after the file is closed, because closing may still complete requests. From
            // here on late completions find gone set and leave the queue and the eventfd alone.
            std::lock_guard guard(m_shared->mutex);
            m_shared->gone = true;
            m_shared->replies.clear();
        }
        ::shutdown(m_fd, SHUT_RDWR);
        // Comes last, since the server thread may destroy the Connection once it sees this, and
        // the join there should be short.
        m_finished = true;
    }

    int m_fd;
    int m_wake = -1;
    Caller m_caller;
    std::function<void(const std::string&)> m_trace;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::unique_ptr<zv::kernel::UserFile> m_file;
    bool m_opened = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

}  // namespace

// Decides what a peer may do. Root and the user running the host become administrators with read
// and write access. Members of the device group, if one is set, get the same access without being
// administrators. Everyone else keeps the defaults of Caller. With a host running as uid 1000, a
// peer with uid 1000 takes the first branch.
Caller callerFor(uid_t peerUid, const std::vector<gid_t>& peerGroups, uid_t hostUid,
                 std::optional<gid_t> deviceGroup) {
    Caller c;
    if (peerUid == 0 || peerUid == hostUid) {
        c.administrator = true;
        c.granted = kFileReadData | kFileWriteData;
    } else if (deviceGroup &&
               std::find(peerGroups.begin(), peerGroups.end(), *deviceGroup) != peerGroups.end()) {
        c.granted = kFileReadData | kFileWriteData;
    }
    return c;
}

struct DriverHost::Impl {
    HostOptions options;
    std::string path;
    int listenFd = -1;
    int wake = -1;
    std::thread server;
    // Guards connections, which the server thread fills and stop empties.
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> connections;
    zv::platform::PowerSubscription power;
    // True only if start brought the kernel up itself; a kernel that was already running is left
    // running by stop.
    bool ownsKernel = false;
    std::atomic<bool> stopping{false};

    void trace(const std::string& line) {
        if (options.trace) options.trace(line);
    }

    void serve() {
        for (;;) {
            pollfd p[2] = {{listenFd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked after poll returns, because stop sets the flag first and then signals wake.
            if (stopping) return;
            if (!(p[0].revents & POLLIN)) continue;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The kernel fills in the peer's credentials for the socket, so they do not rest on
            // anything the client sends. A peer without them is turned away.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
                ::close(fd);
                continue;
            }
            const Caller caller =
                callerFor(cred.uid, groupsOf(cred.uid, cred.gid), geteuid(), options.deviceGroup);
            // Held from the clean-up to the insertion, so the count and the list agree. With 64
            // connections still running, the next peer is closed before a thread is made for it.
            std::lock_guard guard(mutex);
            // Ended connections go first, so that a long-running host does not gather them.
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const auto& c) { return c->finished(); }),
                              connections.end());
            if (connections.size() >= kMaxConnections) {
                trace("too many connections; one refused");
                ::close(fd);
                continue;
            }
            trace("connection from uid " + std::to_string(cred.uid));
            // The Connection owns fd from here on and closes it in its destructor.
            connections.push_back(std::make_unique<Connection>(fd, caller, options.trace));
        }
    }
};

DriverHost::DriverHost() : m_impl(std::make_unique<Impl>()) {}
DriverHost::~DriverHost() { stop(); }

const std::string& DriverHost::socketPath() const { return m_impl->path; }

// Returns 0 on success, otherwise an errno value, or the NTSTATUS if the kernel does not start.
// The path is checked first, before anything is created that would have to be undone.
int DriverHost::start(const HostOptions& options) {
    Impl& d = *m_impl;
    d.options = options;
    if (d.options.socketDir.empty()) d.options.socketDir = defaultSocketDir();
    // Qualified because the member function of the same name would be found first.
    d.path = zv::drvhost::socketPath(d.options.socketDir);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (d.path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    ::mkdir(d.options.socketDir.c_str(), 0755);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path counts as something else than a
    // socket and is left in place. A socket from an earlier run has to go, or bind would fail.
    if (::lstat(d.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return EEXIST;  // never replace what is not our socket
        ::unlink(d.path.c_str());
    }
    if (!zv::kernel::running()) {
        const NTSTATUS s = zv::kernel::start(d.options.kernel);
        if (s != STATUS_SUCCESS) return s;
        d.ownsKernel = true;
    }
    zv::kernel::startRegisteredRootDevices();
    if (d.options.followPower) {
        // The subscription lives in d.power and ends with it. A query returns the opposite of
        // querySystemSleep, since the kernel answers whether it can sleep and the subscriber
        // whether it objects.
        d.power = zv::platform::subscribePower([](std::uint32_t event, std::uintptr_t) {
            switch (event) {
                case zv::platform::PBT_APMQUERYSUSPEND:
                    return !zv::kernel::querySystemSleep();  // true denies the suspension
                case zv::platform::PBT_APMSUSPEND:
                    zv::kernel::setSystemSleep();
                    return false;
                case zv::platform::PBT_APMRESUMESUSPEND:
                case zv::platform::PBT_APMRESUMECRITICAL:
                    zv::kernel::setSystemWorking();
                    return false;
                default:
                    return false;
            }
        });
    }
    d.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::memcpy(addr.sun_path, d.path.c_str(), d.path.size() + 1);
    // chmod follows bind because the umask limits the mode of a new socket file. Any local user
    // may connect; what a peer may do is decided later by callerFor. Clients cannot connect before
    // listen, the last step.
    if (d.listenFd < 0 ||
        ::bind(d.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(d.path.c_str(), 0666) != 0 || ::listen(d.listenFd, 16) != 0) {
        // Saved first, because the calls inside stop can change errno.
        const int e = errno;
        stop();
        return e ? e : EIO;
    }
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Cleared so that a host can be started again after stop. The thread refers to Impl directly,
    // which is valid because the destructor joins it through stop.
    d.stopping = false;
    d.server = std::thread([&d] { d.serve(); });
    d.trace("serving on " + d.path);
    return 0;
}

// Also serves as clean-up for a failed start and for the destructor, so each step checks whether
// its part exists and resets it. A second call finds nothing left to do.
void DriverHost::stop() {
    Impl& d = *m_impl;
    d.stopping = true;
    if (d.wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(d.wake, &one, sizeof one);
    }
    // Joined before the connections are taken, so that no new one can be added afterwards.
    if (d.server.joinable()) d.server.join();
    std::vector<std::unique_ptr<Connection>> gone;
    {
        std::lock_guard guard(d.mutex);
        gone.swap(d.connections);
    }
    gone.clear();  // each ends its thread, cancelling and closing its file
    // Dropped before the kernel shuts down, since the power callback calls into it.
    d.power.reset();
    if (d.listenFd >= 0) {
        ::close(d.listenFd);
        ::unlink(d.path.c_str());
    }
    d.listenFd = -1;
    if (d.wake >= 0) ::close(d.wake);
    d.wake = -1;
    // Last, because ending the connections still closes files in the kernel.
    if (d.ownsKernel) zv::kernel::shutdown();
    d.ownsKernel = false;
}

}  // namespace zv::drvhost
