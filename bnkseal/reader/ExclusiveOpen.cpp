#include "reader/ExclusiveOpen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "zv/platform/path.h"

namespace zv::bnkseal {
namespace {

// FNV-1a: stable across builds and processes, which std::hash is not required to be.
std::uint64_t nameHash(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace

ExclusiveOpen::~ExclusiveOpen() { release(); }

std::string ExclusiveOpen::lockPath(const std::string& readerName) {
    char name[48];
    std::snprintf(name, sizeof name, "bnkseal-reader-%016llx.lock",
                  static_cast<unsigned long long>(nameHash(readerName)));
    return zv::platform::joinPath(zv::platform::userRuntimeDir(), name);
}

ExclusiveOpen::Result ExclusiveOpen::acquire(const std::string& readerName) {
    if (held()) return Result::kAcquired;
    const std::string path = lockPath(readerName);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Result::kFailed;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? Result::kHeldElsewhere : Result::kFailed;
    }
    // The file stays: removing it would let a later opener lock a different inode.
    m_fd = fd;
    return Result::kAcquired;
}

void ExclusiveOpen::release() {
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace zv::bnkseal
