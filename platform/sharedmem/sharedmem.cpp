#include "zv/platform/sharedmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zv::platform {
namespace {

// Bytes of the name's lock file: the guard serialises create, open and close of the name
// between processes; every holder keeps the presence byte shared, so whoever gets it
// exclusively is alone with the object.
constexpr std::uint32_t kGuardByte = 0;
constexpr std::uint32_t kPresenceByte = 1;

// Holds the guard for a scope.
class Guard {
  public:
    explicit Guard(LockFile& f)
        : m_file(f), m_err(f.lockWait(kGuardByte, LockFile::Mode::Exclusive)) {}
    ~Guard() { release(); }
    void release() {
        if (m_err == 0) m_file.unlock(kGuardByte);
        m_err = EBADF;
    }
    int error() const { return m_err; }

  private:
    LockFile& m_file;
    int m_err;
};

// Under the guard: nobody holds the object any more.
bool abandonedByAll(LockFile& f) {
    if (f.tryLock(kPresenceByte, LockFile::Mode::Exclusive) != 0) return false;
    f.unlock(kPresenceByte);
    return true;
}

}  // namespace

std::string SharedMemory::objectName(std::string_view name) {
    return "/zv-" + std::to_string(geteuid()) + "-" + encodeObjectName(name);
}

SharedMemory::~SharedMemory() { close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_objectName(std::move(other.m_objectName)),
      m_lock(std::move(other.m_lock)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        close();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_objectName = std::move(other.m_objectName);
        m_lock = std::move(other.m_lock);
    }
    return *this;
}

int SharedMemory::create(std::string_view name, std::size_t size) {
    return attach(name, size, true);
}

int SharedMemory::open(std::string_view name, std::size_t size) {
    return attach(name, size, false);
}

int SharedMemory::attach(std::string_view name, std::size_t size, bool create) {
    close();
    if (name.empty() || (create && size == 0)) return EINVAL;
    LockFile lock;
    if (int err = lock.open(lockFilePath("shm", name, NamedScope::User), NamedScope::User)) {
        return err;
    }
    Guard guard(lock);
    if (guard.error() != 0) return guard.error();
    const std::string object = objectName(name);

    int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0 && abandonedByAll(lock)) {
        // Left by processes that died: gone, as it would be had they closed it.
        ::close(fd);
        shm_unlink(object.c_str());
        fd = -1;
        errno = ENOENT;
    }
    bool made = false;
    if (create) {
        if (fd >= 0) {
            ::close(fd);
            return EEXIST;
        }
        fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        made = true;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            const int err = errno;
            ::close(fd);
            shm_unlink(object.c_str());
            return err;
        }
    } else if (fd < 0) {
        return errno;
    }

    auto fail = [&](int err) {
        ::close(fd);
        if (made) shm_unlink(object.c_str());
        return err;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(errno);
    // Another user's object under our name is never used.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        return fail(EACCES);
    }
    const auto actual = static_cast<std::size_t>(st.st_size);
    if (actual == 0 || actual < size) return fail(EINVAL);

    void* view = mmap(nullptr, actual, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return fail(errno);
    ::close(fd);  // the mapping keeps the object
    if (int err = lock.lockWait(kPresenceByte, LockFile::Mode::Shared)) {
        munmap(view, actual);
        if (made) shm_unlink(object.c_str());
        return err;
    }
    guard.release();
    m_data = static_cast<std::uint8_t*>(view);
    m_size = actual;
    m_objectName = object;
    m_lock = std::move(lock);
    return 0;
}

void SharedMemory::close() {
    if (!m_data) return;
    munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
    {
        Guard guard(m_lock);
        // Converting our shared hold to exclusive succeeds only when no one else holds it.
        if (guard.error() == 0 && m_lock.tryLock(kPresenceByte, LockFile::Mode::Exclusive) == 0) {
            shm_unlink(m_objectName.c_str());
        }
        m_lock.unlock(kPresenceByte);
    }
    m_lock = LockFile();
    m_objectName.clear();
}

bool SharedMemory::flush() { return m_data && msync(m_data, m_size, MS_SYNC) == 0; }

}  // namespace zv::platform
