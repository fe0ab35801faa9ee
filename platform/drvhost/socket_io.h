// Whole-buffer reads and writes on the host's stream sockets, shared by the client and the host.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zv::drvhost::detail {

// False when the peer closed or the socket failed before n bytes came.
inline bool readExact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A closed peer is a failed write, never a SIGPIPE.
inline bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// The body length of a frame from its 4-byte header.
inline std::uint32_t frameLength(const std::uint8_t* head) {
    return static_cast<std::uint32_t>(head[0]) << 24 | static_cast<std::uint32_t>(head[1]) << 16 |
           static_cast<std::uint32_t>(head[2]) << 8 | head[3];
}

}  // namespace zv::drvhost::detail
