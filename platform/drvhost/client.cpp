/*
 * Client side of the driver host protocol: it sends framed requests over a Unix stream socket and
 * matches the replies to them by id. Each request takes an id, goes out through send, and is
 * collected by wait, which reads frames and parks replies meant for other ids in m_replies. So
 * several requests can be under way on one connection and be answered in any order. The blocking
 * calls are a send and a wait in one, and they turn a lost connection into a status. The socket,
 * the id counter and the parked replies are shared under m_mutex.
 */
#include "zv/drvhost/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_io.h"

namespace zv::drvhost {
namespace {

using detail::readExact;
using detail::writeAll;

// Compared by value, so a timeout of exactly -1 ms means no limit, while other negative timeouts
// count as already expired.
constexpr auto kForever = std::chrono::milliseconds(-1);

struct StatusError {
    std::uint32_t status;
    std::uint32_t error;
};

// The Windows mapping of the statuses drivers answer with.
constexpr StatusError kErrors[] = {
    {0x80000005, 234},   // STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA
    {0x80000011, 170},   // STATUS_DEVICE_BUSY: ERROR_BUSY
    {0x8000001A, 259},   // STATUS_NO_MORE_ENTRIES: ERROR_NO_MORE_ITEMS
    {0xC0000001, 31},    // STATUS_UNSUCCESSFUL: ERROR_GEN_FAILURE
    {0xC0000002, 1},     // STATUS_NOT_IMPLEMENTED: ERROR_INVALID_FUNCTION
    {0xC0000008, 6},     // STATUS_INVALID_HANDLE
    {0xC000000D, 87},    // STATUS_INVALID_PARAMETER
    {0xC000000E, 2},     // STATUS_NO_SUCH_DEVICE: ERROR_FILE_NOT_FOUND
    {0xC0000010, 1},     // STATUS_INVALID_DEVICE_REQUEST: ERROR_INVALID_FUNCTION
    {0xC0000011, 38},    // STATUS_END_OF_FILE: ERROR_HANDLE_EOF
    {0xC0000014, 1785},  // STATUS_UNRECOGNIZED_MEDIA
    {0xC0000017, 8},     // STATUS_NO_MEMORY: ERROR_NOT_ENOUGH_MEMORY
    {0xC0000022, 5},     // STATUS_ACCESS_DENIED
    {0xC0000023, 122},   // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
    {0xC0000033, 123},   // STATUS_OBJECT_NAME_INVALID: ERROR_INVALID_NAME
    {0xC0000034, 2},     // STATUS_OBJECT_NAME_NOT_FOUND: ERROR_FILE_NOT_FOUND
    {0xC000003A, 3},     // STATUS_OBJECT_PATH_NOT_FOUND: ERROR_PATH_NOT_FOUND
    {0xC000003E, 23},    // STATUS_DATA_ERROR: ERROR_CRC
    {0xC000003F, 23},    // STATUS_CRC_ERROR: ERROR_CRC
    {0xC0000056, 5},     // STATUS_DELETE_PENDING: ERROR_ACCESS_DENIED
    {0xC000006D, 1326},  // STATUS_LOGON_FAILURE
    {0xC000009A, 1450},  // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
    {0xC000009C, 23},    // STATUS_DEVICE_DATA_ERROR: ERROR_CRC
    {0xC000009D, 1167},  // STATUS_DEVICE_NOT_CONNECTED
    {0xC00000B5, 121},   // STATUS_IO_TIMEOUT: ERROR_SEM_TIMEOUT
    {0xC00000BB, 50},    // STATUS_NOT_SUPPORTED
    {0xC00000C0, 55},    // STATUS_DEVICE_DOES_NOT_EXIST: ERROR_DEV_NOT_EXIST
    {0xC00000E8, 1784},  // STATUS_INVALID_USER_BUFFER
    {0xC0000120, 995},   // STATUS_CANCELLED: ERROR_OPERATION_ABORTED
    {0xC0000178, 1112},  // STATUS_NO_MEDIA: ERROR_NO_MEDIA_IN_DRIVE
    {0xC0000182, 1610},  // STATUS_DEVICE_CONFIGURATION_ERROR: ERROR_BAD_CONFIGURATION
    {0xC0000184, 22},    // STATUS_INVALID_DEVICE_STATE: ERROR_BAD_COMMAND
    {0xC0000186, 1117},  // STATUS_DEVICE_PROTOCOL_ERROR: ERROR_IO_DEVICE
    {0xC0000206, 1784},  // STATUS_INVALID_BUFFER_SIZE: ERROR_INVALID_USER_BUFFER
    {0xC00002B6, 1617},  // STATUS_DEVICE_REMOVED: ERROR_DEVICE_REMOVED
};

}  // namespace

// Success and informational statuses are not negative as signed numbers and map to 0. Warnings and
// errors have the top bit set and go through the table: 0x80000005 is negative and gives 234.
std::uint32_t win32FromNtStatus(std::int32_t status) {
    if (status >= 0) return 0;
    const auto s = static_cast<std::uint32_t>(status);
    for (const auto& e : kErrors) {
        if (e.status == s) return e.error;
    }
    return 317;  // ERROR_MR_MID_NOT_FOUND, as Windows answers an NTSTATUS it has no error for
}

HostClient::~HostClient() { close(); }

bool HostClient::connect(const std::string& path) {
    std::lock_guard guard(m_mutex);
    // Ends an earlier connection first, even if the new one then fails. close takes m_mutex again
    // while it is held here, so the mutex must be one that its owner may lock twice.
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit with its terminating zero, so a length equal to the array size is
    // already too long.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void HostClient::close() {
    std::lock_guard guard(m_mutex);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // Parked replies belong to the connection that ended. The id counter is left alone, so ids go
    // on rising after a reconnect and old ones do not come back at once.
    m_replies.clear();
}

std::uint32_t HostClient::nextId() {
    std::lock_guard guard(m_mutex);
    return ++m_nextId;
}

bool HostClient::send(const Request& r) {
    std::lock_guard guard(m_mutex);
    if (m_fd < 0) return false;
    const auto frame = encodeRequest(r);
    // The whole frame is written under the lock; otherwise frames of two threads could mix in the
    // stream.
    return writeAll(m_fd, frame.data(), frame.size());
}

// Reads one frame and parks its reply under the reply's id, whoever waits for it. The caller must
// hold m_mutex. False means a timeout, a failed poll or a connection that is now closed.
bool HostClient::receiveOne(std::chrono::milliseconds timeout) {
    if (m_fd < 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    // The cap keeps the value within an int: 30 days are 2592000000 ms, which would not fit, and
    // are cut to 1073741824.
    const int ms =
        timeout == kForever ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
    int n;
    while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    // A timeout leaves the connection open, so a late reply can still be fetched by another wait.
    if (n <= 0) return false;
    std::uint8_t head[4];
    if (!readExact(m_fd, head, 4)) {
        close();
        return false;
    }
    const std::uint32_t size = detail::frameLength(head);
    // Checked before the buffer is allocated, since the length comes from the other side. After a
    // bad or cut frame the start of the next one is unknown, so the connection is closed rather
    // than read further.
    if (size > kMaxBody) {
        close();
        return false;
    }
    std::vector<std::uint8_t> body(size);
    if (!readExact(m_fd, body.data(), size)) {
        close();
        return false;
    }
    auto reply = parseReply(body);
    if (!reply) {
        close();
        return false;
    }
    m_replies[reply->id] = std::move(*reply);
    return true;
}

// Looks among the parked replies first and then reads frames until the wanted id turns up or the
// time is over. A reply can be taken once, as it is removed from the map. With no time limit, an
// empty result means that the connection no longer works.
std::optional<Reply> HostClient::wait(std::uint32_t id, std::chrono::milliseconds timeout) {
    std::lock_guard guard(m_mutex);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto it = m_replies.find(id); it != m_replies.end()) {
            Reply r = std::move(it->second);
            m_replies.erase(it);
            return r;
        }
        // Worked out again on each turn, because replies for other ids use up part of the time. A
        // remainder under one millisecond rounds to 0, so a timeout of 0 still polls once for data
        // that is already there.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (timeout == kForever) left = kForever;
        if (left.count() < 0 && timeout != kForever) return std::nullopt;
        if (!receiveOne(left)) {
            if (auto it = m_replies.find(id); it != m_replies.end()) continue;
            return std::nullopt;
        }
    }
}

// The host ends the connection on a second open, even after a failed one, so another device or
// another try needs a new connection.
std::int32_t HostClient::open(const std::string& name, std::uint32_t access) {
    Request r;
    r.op = Op::Open;
    r.id = nextId();
    r.access = access;
    r.name = name;
    if (!send(r)) return kStatusDeviceNotConnected;
    auto reply = wait(r.id, kForever);
    return reply ? reply->status : kStatusDeviceNotConnected;
}

// The host accepts this only while no file is open on the connection, and answers after its
// devices have settled.
std::int32_t HostClient::rescan() {
    Request r;
    r.op = Op::Rescan;
    r.id = nextId();
    if (!send(r)) return kStatusDeviceNotConnected;
    auto reply = wait(r.id, kForever);
    return reply ? reply->status : kStatusDeviceNotConnected;
}

// Has to be called before a successful open, or the host ends the connection. An empty result can
// mean no interfaces, a refused GUID or a lost connection.
std::vector<std::string> HostClient::list(const std::string& classGuid) {
    Request r;
    r.op = Op::List;
    r.id = nextId();
    r.name = classGuid;
    std::vector<std::string> out;
    if (!send(r)) return out;
    auto reply = wait(r.id, kForever);
    if (!reply || reply->status < 0) return out;
    std::string cur;
    // The names arrive one after another, each ended by a zero byte: "a", 0, "b", 0 gives two
    // entries. A last name without its zero is kept as well.
    for (std::uint8_t c : reply->data) {
        if (c == 0) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Sends without waiting. The id should come from nextId and is passed to wait later, or to cancel
// in the meantime.
bool HostClient::sendIoctl(std::uint32_t id, std::uint32_t code,
                           const std::vector<std::uint8_t>& input, std::uint32_t outputLength) {
    Request r;
    r.op = Op::Ioctl;
    r.id = id;
    r.code = code;
    r.length = outputLength;
    r.data = input;
    return send(r);
}

bool HostClient::sendRead(std::uint32_t id, std::uint32_t length, std::uint64_t offset) {
    Request r;
    r.op = Op::Read;
    r.id = id;
    r.length = length;
    r.offset = offset;
    return send(r);
}

bool HostClient::sendWrite(std::uint32_t id, const std::vector<std::uint8_t>& data,
                           std::uint64_t offset) {
    Request r;
    r.op = Op::Write;
    r.id = id;
    r.offset = offset;
    r.data = data;
    return send(r);
}

// Uses the id of the request to be cancelled and not a new one. The host sends no answer to the
// cancel itself, so the caller goes on waiting for the original request.
bool HostClient::cancel(std::uint32_t id) {
    Request r;
    r.op = Op::Cancel;
    r.id = id;
    return send(r);
}

namespace {
// Stands in for a reply that cannot come, so callers of the blocking calls have a single status to
// check.
Reply notConnected(Op op, std::uint32_t id) {
    Reply r;
    r.op = op;
    r.id = id;
    r.status = kStatusDeviceNotConnected;
    return r;
}
}  // namespace

Reply HostClient::ioctl(std::uint32_t code, const std::vector<std::uint8_t>& input,
                        std::uint32_t outputLength) {
    const std::uint32_t id = nextId();
    if (!sendIoctl(id, code, input, outputLength)) return notConnected(Op::Ioctl, id);
    auto r = wait(id, kForever);
    return r ? *r : notConnected(Op::Ioctl, id);
}

Reply HostClient::read(std::uint32_t length, std::uint64_t offset) {
    const std::uint32_t id = nextId();
    if (!sendRead(id, length, offset)) return notConnected(Op::Read, id);
    auto r = wait(id, kForever);
    return r ? *r : notConnected(Op::Read, id);
}

Reply HostClient::write(const std::vector<std::uint8_t>& data, std::uint64_t offset) {
    const std::uint32_t id = nextId();
    if (!sendWrite(id, data, offset)) return notConnected(Op::Write, id);
    auto r = wait(id, kForever);
    return r ? *r : notConnected(Op::Write, id);
}

}  // namespace zv::drvhost
