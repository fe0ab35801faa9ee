// Socket waits for IFD handlers inside pcscd (the bridge, and the simulator's handler in sim/ifd):
// every wait ends at a deadline on the monotonic clock, read here directly because none of our
// libraries (the clock among them) is linked into a process we do not build.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::ifdio {

inline long long nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the socket until the deadline; false on time-out, error or hang-up.
inline bool waitFor(int fd, short events, long long deadline) {
    for (;;) {
        const long long left = deadline - nowMs();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        return (p.revents & events) != 0;
    }
}

inline bool sendAll(int fd, const std::vector<std::uint8_t>& frame, long long deadline) {
    std::size_t done = 0;
    while (done < frame.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        const ssize_t n =
            ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class Recv { Ok, Timeout, Broken };

inline Recv recvAll(int fd, std::uint8_t* p, std::size_t len, long long deadline) {
    while (len > 0) {
        if (!waitFor(fd, POLLIN, deadline))
            return nowMs() >= deadline ? Recv::Timeout : Recv::Broken;
        const ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Recv::Broken;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return Recv::Ok;
}

}  // namespace zv::ifdio

// Exported IFDH functions let no exception out into pcscd.
#define ZV_GUARD_BEGIN try {
#define ZV_GUARD_END(failure) \
    }                         \
    catch (...) {             \
        return failure;       \
    }
