// Lock files for named objects shared between processes: where they live, and locks on single
// bytes of them that belong to one open of the file (so two opens in one process exclude each
// other like two processes do) and vanish when their holder dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::platform {

// User: private to the calling user (mode 0600 in userRuntimeDir()). Machine: one object for
// every user of the machine.
enum class NamedScope { User, Machine };

// The lock-file path of a named object of a kind ("mutex", "shm"). Names are encoded so that no
// name reaches outside the folder; over-long names are shortened with a hash of the whole name.
std::string lockFilePath(std::string_view kind, std::string_view name, NamedScope scope);

// A name as the file system may carry it: letters, digits, '.', '_' and '-' kept, every other
// byte %XX; no more than about 200 characters.
std::string encodeObjectName(std::string_view name);

class LockFile {
  public:
    LockFile() = default;
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Opens or creates the file; 0 or an errno value. Refuses anything but a regular file we may
    // trust: in the user scope it must be ours and not reachable by others.
    int open(const std::string& path, NamedScope scope);
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    enum class Mode { Shared, Exclusive };
    // Locks one byte; without waiting, or blocking until it is had. Converting a held lock to
    // the other mode is atomic. 0, EAGAIN when held elsewhere (no wait), or an errno value.
    int tryLock(std::uint32_t byte, Mode mode);
    int lockWait(std::uint32_t byte, Mode mode);
    // Polls through the process clock until had or the time-out passes (EAGAIN).
    int lockFor(std::uint32_t byte, Mode mode, std::chrono::milliseconds timeout);
    void unlock(std::uint32_t byte);

    // Forgets the descriptor without closing it; for a forked child that must not touch the
    // parent's locks.
    void abandonDescriptor() { m_fd = -1; }

  private:
    int m_fd = -1;
};

}  // namespace zv::platform
