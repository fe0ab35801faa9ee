/*
 * Turns object names into lock-file paths and takes one-byte locks on the files behind them. An
 * encoded name goes into a folder chosen by scope, open() checks the file found or made there, and
 * the lock calls then work on the descriptor it kept, answering EBADF while there is none. The
 * locks belong to the open file description, not to a process or thread, so closing its last
 * descriptor drops them. A timed wait is a loop of non-waiting attempts, as fcntl has no time-out
 * of its own.
 */
#include "zv/platform/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "zv/platform/clock.h"
#include "zv/platform/path.h"
#include "zv/platform/threads.h"

namespace zv::platform {
namespace {

constexpr std::size_t kMaxEncoded = 200;
constexpr std::size_t kKeptBeforeHash = 160;

bool plainChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// 64-bit FNV-1a. Every process must derive the same file name from the same object name, which
// std::hash does not promise between programs.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string machineDir() {
    for (const char* dir : {"/run/lock", "/tmp"}) {
        struct stat st {};
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0) return dir;
    }
    return "/tmp";
}

int setLock(int fd, int cmd, std::uint32_t byte, short type) {
    // The zeroing matters: the F_OFD_ commands require l_pid to be 0.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(byte);
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, cmd, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        // POSIX lets a conflicting lock be reported as either value; callers compare with EAGAIN
        // only.
        return (errno == EACCES || errno == EAGAIN) ? EAGAIN : errno;
    }
}

}  // namespace

std::string encodeObjectName(std::string_view name) {
    std::string out;
    std::size_t cut = std::string::npos;  // where a shortened name ends: never inside a %XX
    for (unsigned char c : name) {
        // With 159 characters written and '/' next, cut stays 159, because the %2F takes the size
        // to 162, past the limit.
        if (out.size() <= kKeptBeforeHash) cut = out.size();
        // '%' and '~' are not plain either. So "a/" gives "a%2F" while "a%2F" gives "a%252F", and
        // a whole name cannot look like a shortened one, which contains a bare '~'.
        if (plainChar(c) && !(out.empty() && c == '.')) {  // no hidden or "." / ".." names
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    if (out.size() > kMaxEncoded) {
        char hash[20];
        std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(fnv1a(name)));
        out.resize(cut);
        out += hash;
    }
    return out;
}

std::string lockFilePath(std::string_view kind, std::string_view name, NamedScope scope) {
    const std::string file = std::string(kind) + "-" + encodeObjectName(name) + ".lock";
    if (scope == NamedScope::User) return joinPath(userRuntimeDir(), file);
    return joinPath(machineDir(), "zorva-" + file);
}

LockFile::~LockFile() {
    if (m_fd >= 0) ::close(m_fd);
}

LockFile::LockFile(LockFile&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int LockFile::open(const std::string& path, NamedScope scope) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    const mode_t mode = scope == NamedScope::User ? 0600 : 0666;
    int fd = -1;
    // Open first and create only when missing: in a sticky shared folder a create-open of a file
    // another user made may be refused even though a plain open is allowed.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // O_RDWR because a shared lock needs a readable descriptor and an exclusive one a writable
        // descriptor.
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != ENOENT) break;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (scope == NamedScope::Machine) fchmod(fd, mode);  // past the umask
            break;
        }
        // EEXIST means another process created the file after our plain open missed it, so the
        // next round opens theirs.
        if (errno != EEXIST) break;
    }
    if (fd < 0) return errno;
    // Checked on the descriptor, not the path, so the file examined is the one that will be
    // locked.
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (scope == NamedScope::User && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
        err = EACCES;
    }
    if (err != 0) {
        ::close(fd);
        return err;
    }
    m_fd = fd;
    return 0;
}

int LockFile::tryLock(std::uint32_t byte, Mode mode) {
    if (m_fd < 0) return EBADF;
    return setLock(m_fd, F_OFD_SETLK, byte, mode == Mode::Shared ? F_RDLCK : F_WRLCK);
}

int LockFile::lockWait(std::uint32_t byte, Mode mode) {
    if (m_fd < 0) return EBADF;
    return setLock(m_fd, F_OFD_SETLKW, byte, mode == Mode::Shared ? F_RDLCK : F_WRLCK);
}

int LockFile::lockFor(std::uint32_t byte, Mode mode, std::chrono::milliseconds timeout) {
    if (timeout == kInfinite) return lockWait(byte, mode);
    Clock& clock = currentClock();
    const auto deadline = clock.now() + std::max(timeout, std::chrono::milliseconds(0));
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        // Trying before looking at the deadline gives a zero or negative time-out one attempt.
        const int r = tryLock(byte, mode);
        if (r != EAGAIN) return r;
        const auto now = clock.now();
        if (now >= deadline) return EAGAIN;
        // The holder is in another process: nothing notifies us, so poll, backing off.
        clock.sleepFor(
            std::min(step, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
        // A 20 ms time-out sleeps 1, 2, 4, 8 and then the 5 ms left, if the attempts themselves
        // take no time. Rounding that rest up keeps a fraction of a millisecond from becoming a
        // busy loop of zero sleeps.
        step = std::min(step * 2, std::chrono::milliseconds(16));
    }
}

void LockFile::unlock(std::uint32_t byte) {
    if (m_fd >= 0) setLock(m_fd, F_OFD_SETLK, byte, F_UNLCK);
}

}  // namespace zv::platform
