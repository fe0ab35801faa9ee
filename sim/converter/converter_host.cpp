/*
 * Serves converter models over a Unix stream socket, so that a process with its own device layer
 * can reach them. The models are registered first. start() then binds the socket and runs an
 * acceptor thread, which gives each connection its own thread in serve(). There, length-prefixed
 * requests are parsed, passed to the model that the connection opened, and answered in order. The
 * lists of connections and threads are shared under a mutex, and stop() uses them to end and join
 * everything.
 */
#include "zv/sim/converter_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zv/drvhost/protocol.h"
#include "zv/sim/socket_io.h"

namespace zv::sim {
namespace {

using drvhost::Op;

// The driver's status for the Windows errors a model answers with.
int32_t statusOf(uint32_t error) {
    switch (error) {
        case platform::ERROR_SUCCESS:
            return 0;
        case platform::ERROR_FILE_NOT_FOUND:
            return static_cast<int32_t>(0xC0000034);
        case platform::ERROR_ACCESS_DENIED:
            return static_cast<int32_t>(0xC0000022);
        case platform::ERROR_NOT_SUPPORTED:
            return static_cast<int32_t>(0xC00000BB);
        case platform::ERROR_INVALID_PARAMETER:
            return static_cast<int32_t>(0xC000000D);
        case platform::ERROR_OPERATION_ABORTED:
            return static_cast<int32_t>(0xC0000120);
        default:
            // Errors without a case of their own share this one status, so a client cannot tell
            // them apart.
            return static_cast<int32_t>(0xC0000001);
    }
}

}  // namespace

ConverterHost::ConverterHost() = default;
ConverterHost::~ConverterHost() { stop(); }

// The key has the same form as the name an Open request is looked up by: index 3 becomes
// "USBVEDA3". Adding an index again replaces its model. The connection threads read this map
// without the mutex, so it must not change once start() has run.
void ConverterHost::add(int index, std::shared_ptr<ConverterModel> converter) {
    m_converters["USBVEDA" + std::to_string(index)] = std::move(converter);
}

bool ConverterHost::start(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A socket file left at this path would make bind fail, so it is removed before binding.
    m_path = drvhost::socketPath(dir);
    ::unlink(m_path.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be strictly shorter than the field, because the copy below takes its
    // terminating NUL as well.
    if (m_path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 16) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        // Closes whatever was opened before the failing step; descriptors still at -1 are skipped
        // there.
        stop();
        return false;
    }
    m_acceptor = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
            // The wake pipe is looked at first, so a stop wins over a client that connects at the
            // same moment.
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The descriptor and its thread are recorded under one lock, so stop() never sees one
            // without the other.
            std::lock_guard guard(m_mutex);
            m_connections.push_back(fd);
            m_threads.emplace_back([this, fd] { serve(fd); });
        }
    });
    return true;
}

// The order matters. The acceptor is joined first, so no connection can be added afterwards; the
// shutdown then wakes threads blocked on their sockets; the descriptors are closed only after the
// joins, so a number cannot be reused while a thread still works with it. A second call finds
// empty lists and descriptors at -1.
void ConverterHost::stop() {
    if (m_wake[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &stop, 1);
    }
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(m_mutex);
        for (int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
    for (int fd : m_connections) ::close(fd);
    m_connections.clear();
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

// Runs on the connection's own thread until the socket ends, a frame is malformed or a reply
// cannot be written. It leaves fd open, since stop() closes it.
void ConverterHost::serve(int fd) {
    std::shared_ptr<ConverterModel> device;
    for (;;) {
        uint8_t head[4];
        if (!readExact(fd, head, 4)) break;
        // The length comes high byte first: 00 00 01 02 is 258 bytes of body.
        const uint32_t size =
            static_cast<uint32_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
        // Checked before the allocation, so a bad length cannot ask for a huge buffer.
        if (size > drvhost::kMaxBody) break;
        std::vector<uint8_t> body(size);
        if (!readExact(fd, body.data(), size)) break;
        const auto request = drvhost::parseRequest(body);
        if (!request) break;
        drvhost::Reply reply;
        reply.op = request->op;
        reply.id = request->id;
        uint32_t error = platform::ERROR_SUCCESS;
        switch (request->op) {
            case Op::Open: {
                const auto it = m_converters.find(request->name);
                // A connection holds one device at most: a second Open on it gets the same answer
                // as an unknown name.
                if (device || it == m_converters.end()) {
                    error = platform::ERROR_FILE_NOT_FOUND;
                } else if ((error = it->second->open()) == platform::ERROR_SUCCESS) {
                    // Set only after the model accepted the open, so the close at the end matches
                    // exactly one successful open.
                    device = it->second;
                }
                break;
            }
            case Op::Read: {
                if (!device) {
                    error = platform::ERROR_INVALID_PARAMETER;
                    break;
                }
                // The buffer is sized to the request, capped at the transfer limit, and then cut
                // to what the model delivered, so a read that timed out sends a short reply.
                reply.data.resize(std::min<uint32_t>(request->length, drvhost::kMaxTransfer));
                std::size_t got = 0;
                error = device->read(reply.data, got);
                reply.data.resize(got);
                reply.information = got;
                break;
            }
            case Op::Write: {
                std::size_t written = 0;
                error = device ? device->write(request->data, written)
                               : platform::ERROR_INVALID_PARAMETER;
                reply.information = written;
                break;
            }
            case Op::Ioctl: {
                if (!device) {
                    error = platform::ERROR_INVALID_PARAMETER;
                    break;
                }
                reply.data.resize(std::min<uint32_t>(request->length, drvhost::kMaxTransfer));
                std::size_t returned = 0;
                error = device->ioctl(request->code, request->data, reply.data, returned);
                reply.data.resize(returned);
                reply.information = returned;
                break;
            }
            default:
                // A request without a case still gets a reply, so its sender is not left waiting.
                error = platform::ERROR_NOT_SUPPORTED;
                break;
        }
        reply.status = statusOf(error);
        const std::vector<uint8_t> frame = drvhost::encodeReply(reply);
        if (!writeAll(fd, frame.data(), frame.size())) break;
    }
    // Reached however the loop ended, so a client that just disconnects also frees the model for
    // the next opener.
    if (device) device->close();
}

}  // namespace zv::sim
