/*
 * Serves simulated readers over a Unix stream socket, with one thread for each client connection.
 * The accept thread polls the listening socket together with a wake pipe, starts a Connection for
 * each new client and joins those that have ended. A connection's thread reads length-prefixed
 * requests, calls the reader bound by Hello and writes one reply to each. m_mutex guards both
 * lists, and stop ends the accept thread first, so the connection list can no longer grow while it
 * is taken down.
 */
#include "zv/sim/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "zv/sim/socket_io.h"
#include "zv/sim/wire.h"

namespace zv::sim {

// replyFrame casts a Status straight to its wire byte, so a renumbered enum must stop the build
// here rather than change what clients read.
static_assert(wire::kOk == static_cast<uint8_t>(Status::Ok));
static_assert(wire::kNoCard == static_cast<uint8_t>(Status::NoCard));
static_assert(wire::kNotSupported == static_cast<uint8_t>(Status::NotSupported));
static_assert(wire::kInsufficientBuffer == static_cast<uint8_t>(Status::InsufficientBuffer));
static_assert(wire::kCommError == static_cast<uint8_t>(Status::CommError));
static_assert(wire::kTimeout == static_cast<uint8_t>(Status::Timeout));
static_assert(wire::kProtocolNotSupported == static_cast<uint8_t>(Status::ProtocolNotSupported));
static_assert(wire::kCancelled == static_cast<uint8_t>(Status::Cancelled));

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<uint8_t> replyFrame(const Reply& r) {
    return wire::reply(static_cast<uint8_t>(r.status), r.data);
}

}  // namespace

// Held by unique_ptr because its thread keeps a reference, so the address must survive moves
// between lists. fd is set before the thread starts and closed after the join.
struct SimServer::Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    std::shared_ptr<SimReader> reader;
};

// A constructor that throws runs no destructor, so each failure path closes by hand what was
// opened before it. The accept thread starts last, when everything it polls exists.
SimServer::SimServer(std::string socketPath) : m_path(std::move(socketPath)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating NUL: with Linux's 108-byte sun_path, 107 characters fit and
    // 108 are refused.
    if (m_path.empty() || m_path.size() >= sizeof(addr.sun_path)) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "simulator socket path");
    }
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0) throwErrno("pipe2");
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        const int e = errno;
        ::close(m_wakeFds[0]);
        ::close(m_wakeFds[1]);
        throw std::system_error(e, std::generic_category(), "socket");
    }
    ::unlink(m_path.c_str());
    // bind fails with EADDRINUSE on a path that exists, hence the unlink just before.
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listenFd, 16) != 0) {
        const int e = errno;
        ::close(m_listenFd);
        ::close(m_wakeFds[0]);
        ::close(m_wakeFds[1]);
        throw std::system_error(e, std::generic_category(), "bind " + m_path);
    }
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

SimServer::~SimServer() { stop(); }

size_t SimServer::addReader(std::shared_ptr<SimReader> reader) {
    std::lock_guard lock(m_mutex);
    m_readers.push_back(std::move(reader));
    return m_readers.size() - 1;
}

std::shared_ptr<SimReader> SimServer::reader(size_t index) const {
    std::lock_guard lock(m_mutex);
    return index < m_readers.size() ? m_readers[index] : nullptr;
}

size_t SimServer::readerCount() const {
    std::lock_guard lock(m_mutex);
    return m_readers.size();
}

// For "/tmp/s.sock", index 1 and 500 ms this gives "/tmp/s.sock:1:500"; a time-out of 0 leaves
// "/tmp/s.sock:1".
std::string SimServer::deviceName(size_t index, int timeoutMs) const {
    std::string d = m_path + ":" + std::to_string(index);
    if (timeoutMs > 0) d += ":" + std::to_string(timeoutMs);
    return d;
}

void SimServer::stop() {
    if (m_stopping.exchange(true)) return;
    // The byte is never read, so the pipe stays readable until the accept thread has seen it.
    const uint8_t wake = 1;
    while (::write(m_wakeFds[1], &wake, 1) < 0 && errno == EINTR) {
    }
    m_acceptThread.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        // Taken out under the lock but joined outside it: a handler in the middle of Hello waits
        // for m_mutex in reader(), and joining it under the lock would deadlock.
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    // shutdown makes a blocked recv return. Every connection gets it before the first join, so the
    // handlers wind down side by side.
    for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : connections) {
        c->thread.join();
        ::close(c->fd);
    }
    ::close(m_listenFd);
    ::unlink(m_path.c_str());
    ::close(m_wakeFds[0]);
    ::close(m_wakeFds[1]);
}

// Runs at each accept, so an ended connection keeps its descriptor until the next client comes or
// the server stops.
void SimServer::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        c->thread.join();
        ::close(c->fd);
    }
}

void SimServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        reapFinished();
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        Connection& ref = *c;
        std::lock_guard lock(m_mutex);
        m_connections.push_back(std::move(c));
        ref.thread = std::thread([this, &ref] { serve(ref); });
    }
}

void SimServer::serve(Connection& c) {
    std::vector<uint8_t> body;
    for (;;) {
        uint8_t head[4];
        if (!readExact(c.fd, head, 4)) break;
        const uint32_t len = wire::be32(head);
        if (len < wire::kRequestHeader || len > wire::kMaxBody) break;
        body.resize(len);
        if (!readExact(c.fd, body.data(), len)) break;
        const auto op = static_cast<wire::Op>(body[0]);
        const uint32_t arg = wire::be32(&body[1]);
        const std::span<const uint8_t> data(body.data() + wire::kRequestHeader,
                                            len - wire::kRequestHeader);
        // Stands unless a branch below replaces it: a request before Hello, an unknown reader or
        // op, or an argument out of range.
        Reply r = Reply::error(Status::NotSupported);
        try {
            if (op == wire::Op::Hello) {
                // A later Hello rebinds the connection. An unknown index leaves reader null, and
                // the loop ends once the refusal is sent.
                c.reader = reader(arg);
                if (c.reader) r = Reply::ok();
            } else if (c.reader) {
                SimReader& rd = *c.reader;
                switch (op) {
                    case wire::Op::Presence:
                        r = Reply::ok(Bytes{static_cast<uint8_t>(rd.present() ? 1 : 0)});
                        break;
                    case wire::Op::Power:
                        if (arg <= static_cast<uint32_t>(PowerAction::Reset)) {
                            r = rd.power(static_cast<PowerAction>(arg));
                        }
                        break;
                    case wire::Op::Transmit:
                        r = rd.transmit(data);
                        break;
                    case wire::Op::Control:
                        // Data 00 00 00 08 asks for an answer of up to 8 bytes with no input;
                        // fewer than 4 bytes hold no answer size.
                        if (data.size() >= 4) {
                            r = rd.control(ControlRequest{arg, Bytes(data.begin() + 4, data.end()),
                                                          wire::be32(data.data())});
                        }
                        break;
                    case wire::Op::Attribute:
                        r = rd.attribute(arg);
                        break;
                    case wire::Op::SetProtocol:
                        if (arg == static_cast<uint32_t>(Protocol::T0) ||
                            arg == static_cast<uint32_t>(Protocol::T1)) {
                            r = rd.setProtocol(static_cast<Protocol>(arg));
                        }
                        break;
                    default:
                        break;
                }
            }
        } catch (const std::exception&) {
            // An exception leaving a thread function would terminate the process, so it becomes a
            // reply and the connection goes on.
            r = Reply::error(Status::CommError);
        }
        const std::vector<uint8_t> frame = replyFrame(r);
        if (!writeAll(c.fd, frame.data(), frame.size())) break;
        if (op == wire::Op::Hello && !c.reader) break;
    }
    // The peer sees the end now; the descriptor is closed when the connection is reaped.
    ::shutdown(c.fd, SHUT_RDWR);
    // Set last, so the join in reapFinished waits for little more than this function's return.
    c.done = true;
}

std::string readerConfEntry(const std::string& friendlyName, const std::string& deviceName,
                            const std::string& ifdHandler) {
    return "FRIENDLYNAME \"" + friendlyName + "\"\nDEVICENAME " + deviceName + "\nLIBPATH " +
           ifdHandler + "\n\n";
}

}  // namespace zv::sim
