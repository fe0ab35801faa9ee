/*
 * Backs a Blob with memory that processes can share: SharedMemory maps a named POSIX shared-memory
 * object, MemFile an ordinary file, both through mapView. create and open first close what the
 * object held, get a descriptor, map it, then let updateHeader write or read the optional header
 * that hands the payload length from one user to the next. While a SharedMemory is mapped,
 * m_mapping holds a shared lock that tells other processes the object is in use. close writes the
 * view back, unmaps it and gives up that lock. Failures run through report, which throws or
 * records the error and returns false.
 */
#include "zvcrypt/SharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Internal.h"
#include "LogInit.h"
#include "zv/platform/path.h"
#include "zvcrypt/zvError.h"
#include "zvcrypt/zvLog.h"

namespace zvcrypt {
namespace {

// Keeps the names built from it below the 255 bytes a file name may have on Linux: a name of 200
// bytes gives a lock file name of 7 + 200 + 5 = 212.
constexpr size_t kMaxNameLength = 200;

// A slash is refused because the name becomes part of a lock file path and of the shm_open name,
// which may have a slash only at its front.
bool validName(const char* name) {
    if (!name || !*name) return false;
    const size_t n = std::strlen(name);
    return n <= kMaxNameLength && !std::strchr(name, '/');
}

// The kernel object of a name, private to the user by its name and its mode.
std::string objectName(const char* name) { return "/zv-" + std::to_string(geteuid()) + "-" + name; }

// Every user of a mapping holds a shared lock on its lock file; whoever closes it and can take
// the lock exclusively is the last and removes the object, as the system does with a paging-file
// mapping whose last handle goes.
int openLock(const char* name) {
    const std::string path = zv::platform::joinPath(zv::platform::userRuntimeDir(),
                                                    std::string("zv-shm-") + name + ".lock");
    // Without O_EXCL the first user creates the lock file and later ones open the same one.
    // O_CLOEXEC matters for the lock too: a program started by exec would inherit the descriptor
    // and keep the lock held.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // Waits while a closing user holds the lock exclusively; a signal only interrupts the wait, so
    // it is taken up again.
    while (flock(fd, LOCK_SH) != 0) {
        if (errno == EINTR) continue;
        // close may change errno, and lockName still translates it after the return.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Begins the failure text, such as "SharedMemory::open(cards, 64)". It runs before the name is
// checked, so a null name is printed as empty text.
StrBlob describe(const char* what, const char* name, uint32_t size) {
    StrBlob d;
    formatBlob(d, "%s(%s, %u)", what, name ? name : "", size);
    d.setType(BLOB_TEXT);
    return d;
}

}  // namespace

SharedMemory::SharedMemory(bool throwExceptions, bool withHeader)
    : m_statusText("No Error"), m_throwExceptions(throwExceptions), m_withHeader(withHeader) {
    // m_external says that m_start is no heap block of this object's own; dropHeapBuffer deletes
    // only while it is false.
    m_external = true;
}

SharedMemory::~SharedMemory() {
    // A destructor must not throw; a failure here goes to the debug output.
    m_throwExceptions = false;
    SharedMemory::close();
    // close returns before its own clean-up when msync or munmap fails, so the buffer and the
    // pointers are dealt with here as well.
    dropHeapBuffer();
    m_start = m_end = nullptr;
    m_external = true;
}

// With exceptions on, the throw comes first and m_statusText and m_lastError keep their old
// values. Otherwise the result is false, so that callers can return it directly.
bool SharedMemory::report(Blob& message, int code) {
    if (m_throwExceptions) throw zvCryptException(message, code);
    m_statusText.assignBlob(message);
    m_lastError = code;
    zvDebugOut("<-Error:%s(%d)", message.text(), code);
    return false;
}

bool SharedMemory::failWith(Blob& description, int line, const char* text, int code,
                            bool withErrorText) {
    StrBlob tail;
    if (withErrorText) {
        // zvLastErrorText takes no code but reads the thread's last error, so the code has to be
        // stored there first. ENOENT, mapped to 2, thus ends the message with "The system cannot
        // find the file specified."
        zvSetLastError(code);
        formatBlob(tail, "%s:%d : %s%s", __FILE__, line, text, zvLastErrorText("SharedMemory"));
    } else {
        formatBlob(tail, "%s:%d : %s", __FILE__, line, text);
    }
    description.appendBlob(tail);
    return report(description, code);
}

void SharedMemory::dropHeapBuffer() {
    // A Blob that was filled while nothing was mapped holds a heap buffer of its own.
    if (m_start && m_start != m_view && !m_external) delete[] m_start;
    // Pointers into the live view stay as they are; only a pointer to something else is cleared.
    if (m_start != m_view) m_start = m_end = nullptr;
}

// Nothing in the object changes until mmap has succeeded. An earlier view is not unmapped here, so
// callers close first. The mapping outlives its descriptor: SharedMemory closes fd afterwards,
// MemFile keeps it.
bool SharedMemory::mapView(int fd, uint32_t size, uint32_t capacity) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    dropHeapBuffer();
    m_view = static_cast<uint8_t*>(p);
    m_viewSize = size;
    m_start = m_end = m_view;
    m_capacity = capacity;
    m_external = true;
    m_open = true;
    // Stays null until updateHeader has looked at the new view.
    m_header = nullptr;
    return true;
}

void SharedMemory::closeHandle() {
    if (m_mapping < 0) return;
    // Turning the shared lock into an exclusive one works only when no other user holds it;
    // LOCK_NB makes this a test, not a wait. The process id is compared because a forked child
    // shares its parent's lock and could otherwise remove an object the parent still uses. The
    // unlink comes before the lock is closed, so nobody can join in between.
    if (m_owner == getpid() && !m_objectName.empty() && flock(m_mapping, LOCK_EX | LOCK_NB) == 0)
        shm_unlink(m_objectName.c_str());
    ::close(m_mapping);
    m_mapping = -1;
    m_objectName.clear();
}

// Returns a locked descriptor that the caller must close or pass to holdObject, or -1 once the
// failure has been reported.
int SharedMemory::lockName(Blob& d, const char* name, const char* failText) {
    if (!validName(name)) {
        failWith(d, __LINE__, failText, ZV_ERROR_INVALID_NAME, true);
        return -1;
    }
    const int lock = openLock(name);
    if (lock < 0) failWith(d, __LINE__, failText, zvErrnoToError(errno), true);
    return lock;
}

// Takes over the lock descriptor, so it is called only after mapping has succeeded; on earlier
// failures the callers close the lock themselves. The process id noted here is the one closeHandle
// compares.
void SharedMemory::holdObject(int lock, const std::string& object, const char* name) {
    m_mapping = lock;
    m_objectName = object;
    m_owner = getpid();
    m_name.assign(name, static_cast<uint32_t>(std::strlen(name)));
    m_name.setType(BLOB_NARROW);
}

bool SharedMemory::create(const char* name, uint32_t size, int /*mode*/) {
    StrBlob d = describe("SharedMemory::create", name, size);
    setErrorTextMessageBox(false);
    close();
    // A size out of range is moved to the nearest limit, not refused.
    if (size < minSize()) size = minSize();
    if (size > maxSize()) size = maxSize();
    if (m_withHeader) {
        // Checked before the addition, which would wrap round in 32 bits and give a tiny mapping.
        if (size > UINT32_MAX - kHeaderSize)
            return failWith(d, __LINE__, "CreateFileMapping failed : Error ",
                            ZV_ERROR_NOT_ENOUGH_MEMORY, true);
        size += kHeaderSize;
    }
    // Locked before the object is made: while this shared lock is held, no closing process can get
    // the exclusive one and unlink the new object.
    const int lock = lockName(d, name, "CreateFileMapping failed : Error ");
    if (lock < 0) return false;
    const std::string object = objectName(name);
    // O_EXCL makes an existing name fail with EEXIST, which is reported as 183.
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A mapping that already exists is a failure of create.
        const int code = zvErrnoToError(errno);
        ::close(lock);
        return failWith(d, __LINE__, "CreateFileMapping failed : Error ", code, true);
    }
    // Callers pass errno as the argument, so it is read before the clean-up calls can change it.
    auto undo = [&](int err) {
        shm_unlink(object.c_str());
        ::close(fd);
        ::close(lock);
        return zvErrnoToError(err);
    };
    // The umask may have cleared bits of the mode given to shm_open, so it is set again
    // explicitly. ftruncate then gives the empty object its size, filled with zeros.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, size) != 0)
        return failWith(d, __LINE__, "CreateFileMapping failed : Error ", undo(errno), true);
    if (!mapView(fd, size, size))
        return failWith(d, __LINE__, "MapViewOfFile failed : Error ", undo(errno), true);
    ::close(fd);
    holdObject(lock, object, name);
    m_length = 0;
    // The new object is all zeros and has no magic yet, so mode 0 writes a full header and puts
    // m_end behind it.
    updateHeader(0);
    return true;
}

// Here size is the whole view with the header in it, while create adds the header to the size it
// is given.
bool SharedMemory::open(const char* name, uint32_t size) {
    StrBlob d = describe("SharedMemory::open", name, size);
    close();
    const int lock = lockName(d, name, "OpenFileMapping failed : Error ");
    if (lock < 0) return false;
    const std::string object = objectName(name);
    const int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        const int code = zvErrnoToError(errno);
        ::close(lock);
        return failWith(d, __LINE__, "OpenFileMapping failed : Error ", code, true);
    }
    // Both descriptors still belong to this call until holdObject runs, so each failure from here
    // on has to close them.
    auto fail = [&](const char* text, int code) {
        ::close(fd);
        ::close(lock);
        return failWith(d, __LINE__, text, code, true);
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail("OpenFileMapping failed : Error ", zvErrnoToError(errno));
    // Card data is only taken from an object that this user made and nobody else can write.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return fail("OpenFileMapping failed : Error ", ZV_ERROR_ACCESS_DENIED);
    if (size == 0) return fail("MapViewOfFile failed failed : Error ", ZV_ERROR_INVALID_PARAMETER);
    // The view must really hold the capacity we hand out.
    if (st.st_size < static_cast<off_t>(size))
        return fail("MapViewOfFile failed failed : Error ", ZV_ERROR_INSUFFICIENT_BUFFER);
    const uint32_t keepLength = m_length;
    if (!mapView(fd, size, size))
        return fail("MapViewOfFile failed failed : Error ", zvErrnoToError(errno));
    ::close(fd);
    holdObject(lock, object, name);
    m_length = keepLength <= size ? keepLength : 0;
    // Mode 1 only reads: a missing or implausible header is not repaired but leaves m_header null.
    updateHeader(1);
    return true;
}

// Flushes, unmaps, then lets closeHandle decide about removal, so the object is unlinked only
// after this process has let go of its view. When msync fails, the view and the lock are kept and
// close can be called again.
bool SharedMemory::close() {
    if (m_view) {
        if (msync(m_view, m_viewSize, MS_SYNC) != 0) {
            StrBlob d("FlushViewOfFile failed");
            return report(d, zvErrnoToError(errno));
        }
        if (munmap(m_view, m_viewSize) != 0) {
            const int code = zvErrnoToError(errno);
            m_capacity = 0;
            m_start = m_end = nullptr;
            m_length = 0;
            StrBlob d("UnmapViewOfFile failed");
            return report(d, code);
        }
        // A pointer that does not lead into the view is left for dropHeapBuffer below.
        if (m_start == m_view) m_start = m_end = nullptr;
        m_view = nullptr;
        m_viewSize = 0;
    }
    // Also after remove(), which leaves the handle open: a closed object holds nothing.
    closeHandle();
    dropHeapBuffer();
    m_start = m_end = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_open = false;
    m_header = nullptr;
    return true;
}

bool SharedMemory::remove() { return remove(m_name.text()); }

// Gives up the view but does not unlink the object: the lock and the object name stay until close
// runs closeHandle.
bool SharedMemory::remove(const char* name) {
    if (!m_open && !open(name, m_length)) return false;
    if (m_view) std::memset(m_view, 0, std::min<size_t>(m_length, m_viewSize));
    if (m_view && msync(m_view, m_viewSize, MS_SYNC) != 0) {
        StrBlob d("FlushViewOfFile failed");
        return report(d, zvErrnoToError(errno));
    }
    if (m_view && munmap(m_view, m_viewSize) != 0) {
        StrBlob d("UnmapViewOfFile failed");
        return report(d, zvErrnoToError(errno));
    }
    if (m_start == m_view) m_start = m_end = nullptr;
    m_view = nullptr;
    m_viewSize = 0;
    m_capacity = 0;
    m_length = 0;
    m_open = false;
    m_header = nullptr;
    return true;
}

// Appends at m_end and grows m_length by the same amount. Data that does not fit is refused as a
// whole, never written in part.
bool SharedMemory::add(const void* data, uint32_t length) {
    StrBlob d;
    formatBlob(d, "SharedMemory::add(,%u) Bytes", length);
    d.setType(BLOB_TEXT);
    if (!data) return failWith(d, __LINE__, "Error NULL Pointer!:-o", errno, false);
    if (length == 0) return failWith(d, __LINE__, "Error NULL Pointer!:-/", errno, false);
    // With nothing mapped the object acts as a plain Blob.
    if (!m_start) return Blob::assign(data, length);
    const uint32_t free = freeSpace();
    if (length > free) {
        // The unused rest is cleared before the refusal. Code -4 is the sign for a full mapping,
        // which zvLogger::writeRecord answers by starting again at the front.
        std::memset(m_start + used(), 0, free);
        StrBlob text;
        formatBlob(text,
                   "Memory is Full and not growable ( Required length = %u FreeSpace on "
                   "SharedMemory = %u :-p !!!",
                   length, free);
        return failWith(d, __LINE__, text.text(), -4, false);
    }
    if (!m_end) m_end = m_start + m_length;
    std::memcpy(m_end, data, length);
    m_end += length;
    m_length += length;
    // Stored after the copy, so the header counts only bytes that have been copied.
    if (m_withHeader) updateHeader(2);
    return true;
}

bool SharedMemory::flush() {
    if (m_view) msync(m_view, std::min<size_t>(used(), m_viewSize), MS_SYNC);
    return true;
}

// Sets the length together with the position: m_length becomes n, and what lay beyond it no longer
// counts. Returns the earlier used() value, or -1 with nothing changed when the target lies past
// the capacity.
int SharedMemory::seekTo(uint32_t n) {
    // With a header, positions count from the first payload byte, so a seek never exposes the
    // header to writes.
    const uint32_t base = (m_withHeader && m_header) ? kHeaderSize : 0;
    // Added in 64 bits, as a large n plus the header size could wrap and pass the test.
    if (!m_start || uint64_t(base) + n > m_capacity) return -1;
    const int previous = static_cast<int>(used());
    m_length = n;
    m_end = m_start + base + n;
    return previous;
}

// Mode 0 writes a header where none is, then goes on as mode 1, which takes over the stored
// length. Mode 2 stores the length if the magic is there, mode 3 without asking, and mode 5 sets
// the first two bytes. The length is at offset 12, the magic at 4.
void SharedMemory::updateHeader(int mode, const void* value, int valueSize) {
    if (!m_withHeader) return;
    if (!m_start || m_capacity < kHeaderSize) {
        m_header = nullptr;
        return;
    }
    uint8_t* h = m_start;
    m_header = h;
    const bool valid = le32(h + 4) == kHeaderMagic;
    switch (mode) {
        case 0:
            // A valid header is kept, so MemFile::create on an existing file continues with the
            // length stored there.
            if (!valid) {
                std::memset(h, 0, kHeaderSize);
                put_le32(h + 4, kHeaderMagic);
                put_le32(h + 8, kHeaderSize);
                put_le32(h + 12, 0);
                put_le32(h + 16, m_capacity);
                put_le32(h + 20, 0xFFFFFFFF);
                put_le32(h + 24, static_cast<uint32_t>(getpid()));
                put_le32(h + 28, 0xFFFFFFFF);
                put_le32(h + 32, 0xFFFFFFFF);
                put_le32(h + 36, 0xFFFFFFFF);
                put_le32(h + 40, 0);
            }
            [[fallthrough]];
        case 1: {
            const uint32_t usedField = le32(h + 12);
            // The used field comes from another process or an old file: bound it by our view.
            if (le32(h + 4) == kHeaderMagic && uint64_t(usedField) + kHeaderSize <= m_capacity) {
                m_length = usedField;
                m_end = m_start + kHeaderSize + usedField;
            } else {
                // With m_header null, seekTo counts from the start of the view.
                m_header = nullptr;
            }
            break;
        }
        case 2:
            if (valid) put_le32(h + 12, m_length);
            break;
        case 3:
            put_le32(h + 12, m_length);
            break;
        case 5:
            // These two bytes lie before the magic, so a marker stored here does not make the
            // header invalid.
            if (valid && value && valueSize == 2) std::memcpy(h, value, 2);
            break;
        default:
            break;
    }
}

MemFile::MemFile(bool throwExceptions, bool withHeader)
    : SharedMemory(throwExceptions, withHeader) {}

MemFile::~MemFile() {
    m_throwExceptions = false;
    // The base destructor knows nothing of m_file, so the descriptor has to be closed here.
    MemFile::close();
}

// "/tmp/a.log" gives "a.log"; a path without a slash gives an empty name.
void MemFile::takeNameFrom(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : "";
    m_name.assign(name, static_cast<uint32_t>(std::strlen(name)));
    m_name.setType(BLOB_NARROW);
}

// Owns fd from the call on: it goes to m_file on success and is closed on failure.
bool MemFile::adopt(int fd, uint32_t size, Blob& d, const char* mapFailText, int headerMode) {
    if (!mapView(fd, size, size)) {
        const int code = zvErrnoToError(errno);
        ::close(fd);
        return failWith(d, __LINE__, mapFailText, code, true);
    }
    m_file = fd;
    m_length = 0;
    updateHeader(headerMode);
    return true;
}

bool MemFile::create(const char* path, uint32_t size) {
    StrBlob d = describe("MemFile::create", path, size);
    MemFile::close();
    if (size < minSize()) size = minSize();
    if (size > maxSize()) size = maxSize();
    if (m_withHeader) {
        if (size > UINT32_MAX - kHeaderSize)
            return failWith(d, __LINE__, "CreateFileMapping failed : Error ",
                            ZV_ERROR_NOT_ENOUGH_MEMORY, true);
        size += kHeaderSize;
    }
    // Neither O_TRUNC nor O_EXCL: an existing file is opened with its contents.
    const int fd = path ? ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd < 0)
        return failWith(d, __LINE__, "CreateFile failed : Error ",
                        path ? zvErrnoToError(errno) : ZV_ERROR_INVALID_PARAMETER, true);
    // The mapping is named after the file; an existing one of that name is taken over.
    takeNameFrom(path);
    struct stat st {};
    // A shorter file is extended to the view's size, since touching mapped pages past its end
    // raises SIGBUS. A longer one is not cut.
    if (fstat(fd, &st) != 0 ||
        (st.st_size < static_cast<off_t>(size) && ftruncate(fd, size) != 0)) {
        const int code = zvErrnoToError(errno);
        ::close(fd);
        return failWith(d, __LINE__, "CreateFileMapping failed : Error ", code, true);
    }
    if (!adopt(fd, size, d, "MapViewOfFile failed : Error ", 0)) return false;
    zvDebugOut("<-MemFile::create(%s,%d)", path, static_cast<int>(size));
    return true;
}

bool MemFile::open(const char* path, uint32_t size) {
    StrBlob d = describe("MemFile::open", path, size);
    MemFile::close();
    // Without O_CREAT, so a missing file is a failure here.
    const int fd = path ? ::open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0)
        return failWith(d, __LINE__, "CreateFile failed : Error ",
                        path ? zvErrnoToError(errno) : ZV_ERROR_INVALID_PARAMETER, true);
    takeNameFrom(path);
    struct stat st {};
    if (size == 0 || fstat(fd, &st) != 0 ||
        (st.st_size < static_cast<off_t>(size) && ftruncate(fd, size) != 0)) {
        // With size 0 the test above stops before any system call, and errno would say nothing
        // about this failure.
        const int code = size == 0 ? ZV_ERROR_INVALID_PARAMETER : zvErrnoToError(errno);
        ::close(fd);
        return failWith(d, __LINE__, "OpenFileMapping failed : Error ", code, true);
    }
    return adopt(fd, size, d, "MapViewOfFile failed failed : Error ", 1);
}

bool MemFile::close() {
    const bool result = SharedMemory::close();
    // Done even when the base class reports a failure, whose result is still returned.
    if (m_file >= 0) ::close(m_file);
    m_file = -1;
    return result;
}

int MemFile::setHeaderValue(int flag, const void* value, int valueSize) {
    if (flag == 0) updateHeader(5, value, valueSize);
    return 0;
}

}  // namespace zvcrypt
