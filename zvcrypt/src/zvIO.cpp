/*
 * Gives the logger two outputs with matching calls: zvFile on a file descriptor and zvIOMemFile on
 * a mapped MemFile. In zvFile the kernel keeps the position, and opening a path goes through
 * openWith and attach. In zvIOMemFile the stored length is the write position, so a seek also
 * decides how much data counts, while reads follow a pointer of their own, m_cursor. Their failure
 * results differ: a failed zvFile write gives 0, a failed zvIOMemFile write the error code of the
 * mapping.
 */
#include "zvcrypt/zvIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "LogInit.h"
#include "zvcrypt/zvLog.h"

namespace zvcrypt {
namespace {
constexpr uint32_t kFileRecord = 0x8000000;
}

bool fileExists(const char* path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

zvFile::~zvFile() { close(); }

// The new file is opened before attach closes the old one, so a failed open leaves the current
// descriptor in use.
bool zvFile::openWith(const char* path, int flags, int mode) {
    if (!path) return false;
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return false;
    attach(fd);
    return true;
}

bool zvFile::create(const char* path, bool overwrite, int mode) {
    // Without overwrite, O_EXCL makes an existing file a failure.
    return openWith(path, O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL), mode);
}

bool zvFile::open(const char* path, int kind, int mode) {
    switch (kind) {
        case 1:
            return openWith(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
        case 2:
            // Needs an existing file; the logger reopens its log this way, to read the marker as
            // well as write.
            return openWith(path, O_RDWR, mode);
        case 3:
            // With O_APPEND the kernel puts each write at the end of the file, wherever the
            // position is.
            if (fileExists(path)) return openWith(path, O_WRONLY | O_APPEND, mode);
            return openWith(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
        case 4:
            return openWith(path, O_WRONLY | O_CREAT | O_EXCL, mode);
        default:
            return openWith(path, O_RDONLY, mode);
    }
}

bool zvFile::close() {
    if (m_fd == -1) return true;
    const int r = ::close(m_fd);
    // Cleared even after a failed ::close, so the same number is not closed a second time when it
    // may belong to another file.
    m_fd = -1;
    return r == 0;
}

// Takes ownership of fd, which must not be the descriptor already held, as that one is closed
// first. The result tells how closing the old one went.
bool zvFile::attach(int fd) {
    const bool r = close();
    m_writeFailed = false;
    m_fd = fd;
    return r;
}

int zvFile::seek(int offset, int origin) {
    if (m_fd == -1) {
        zvLogRecord("zvFile", __LINE__, kFileRecord, ":-[can't seek on closed file");
        return -1;
    }
    // -1 is what tell returns on failure, so handing that result straight back is caught here.
    if (offset == -1 && origin == 0) {
        zvLogRecord("zvFile", __LINE__, kFileRecord, ":-[invalid absolute file offset");
        return -1;
    }
    int whence = SEEK_CUR;
    switch (origin) {
        case 0:
            whence = SEEK_SET;
            break;
        case 1:
            whence = SEEK_CUR;
            break;
        case 2:
            whence = SEEK_END;
            break;
        default:
            // Only logged: the seek then goes on from the current position.
            zvLogRecord("zvFile", __LINE__, kFileRecord, ":-[unknown seek origin");
            break;
    }
    const off_t r = lseek(m_fd, offset, whence);
    if (r < 0) {
        zvDebugOut(":-[can't seek on file descriptor %d", m_fd);
        return -1;
    }
    return static_cast<int>(r);
}

int zvFile::tell() {
    if (m_fd == -1) {
        zvDebugOut(":-[can't seek on closed file");
        return -1;
    }
    const off_t r = lseek(m_fd, 0, SEEK_CUR);
    if (r < 0) {
        zvDebugOut(":-[can't get seek position on file descriptor %d", m_fd);
        return -1;
    }
    return static_cast<int>(r);
}

// Gives 0 for unusable arguments and at the end of the file, but passes on -1 when the system call
// fails.
int zvFile::read(void* buffer, int size) {
    if (!buffer || m_fd == -1 || size < 0) return 0;
    return static_cast<int>(::read(m_fd, buffer, static_cast<size_t>(size)));
}

// May return less than length, as ::write can stop short. An error gives 0 and is remembered in
// m_writeFailed.
int zvFile::write(const void* data, int length) {
    if (!data || m_fd == -1 || length < 0) return 0;
    const ssize_t r = ::write(m_fd, data, static_cast<size_t>(length));
    if (r < 0) {
        m_writeFailed = true;
        return 0;
    }
    return static_cast<int>(r);
}

bool zvFile::flush() {
    if (m_fd == -1) return false;
    if (fsync(m_fd) != 0) {
        zvLogRecord("zvFile", __LINE__, kFileRecord, ":-[can't flush file descriptor %d", m_fd);
        return false;
    }
    return true;
}

int zvFile::writeMarker(int flag, const void* bytes, int size) {
    if (flag == 0) write(bytes, size);
    return 0;
}

bool zvFile::writeBlob(const Blob& blob) {
    return write(blob.data(), static_cast<int>(blob.length())) == static_cast<int>(blob.length());
}

int zvFile::length() {
    if (m_fd == -1) {
        zvDebugOut(":-[can't seek on closed file");
        return -1;
    }
    // Goes to the end and back, so the position is unchanged on success. Each step runs only if
    // the one before it worked.
    const int position = tell();
    const int end = position < 0 ? -1 : seekToEnd(0);
    const int back = end < 0 ? -1 : seek(position, 0);
    if (position < 0 || end < 0 || back < 0) {
        zvDebugOut(":-[can't find length of file on file descriptor %d", m_fd);
        return -1;
    }
    return end;
}

// When the position cannot be found, r stays -1 and the answer is true, so a loop that reads until
// the end still stops.
bool zvFile::eof() {
    int r = -1;
    if (m_fd != -1) {
        const off_t position = lseek(m_fd, 0, SEEK_CUR);
        const off_t end = position < 0 ? -1 : lseek(m_fd, 0, SEEK_END);
        if (position >= 0 && end >= 0 && lseek(m_fd, position, SEEK_SET) >= 0)
            r = position >= end ? 1 : 0;
    }
    if (r == 1) return true;
    if (r == 0) return false;
    zvLogRecord("zvFile", __LINE__, kFileRecord,
                ":-[can't determine if the end of file is reached on descriptor %d", m_fd);
    return true;
}

// The MemFile reports errors without throwing and has a header, which keeps the length for the
// next opening.
zvIOMemFile::zvIOMemFile(int size) : m_size(size), m_file(false, true) {}

bool zvIOMemFile::create(const char* path, bool, int) {
    const bool r = m_file.create(path, static_cast<uint32_t>(m_size));
    m_cursor = m_file.data();
    return r;
}

bool zvIOMemFile::open(const char* path, int, int) {
    const bool r = m_file.open(path, static_cast<uint32_t>(m_size));
    m_cursor = m_file.data();
    return r;
}

bool zvIOMemFile::close() {
    m_cursor = nullptr;
    return m_file.close();
}

// Origins 1 and 2 both start from the length, and origin 2 subtracts: length 500 and offset 40
// give 460. zvLogger::writeRecord uses this to step back over its trailer. An unknown origin moves
// nothing and returns the length.
int zvIOMemFile::seek(int offset, int origin) {
    const int64_t length = m_file.length();
    int64_t target;
    switch (origin) {
        case 0:
            target = offset;
            break;
        case 1:
            target = length + offset;
            break;
        case 2:
            target = length - offset;
            break;
        default:
            return static_cast<int>(length);
    }
    if (target < 0 || target > UINT32_MAX || m_file.seekTo(static_cast<uint32_t>(target)) < 0)
        return -1;
    // Stores the new length in the header; otherwise the next opening would take up the old one.
    m_file.updateHeader(3);
    m_cursor = m_file.data();
    return static_cast<int>(m_file.length());
}

int zvIOMemFile::tell() { return static_cast<int>(m_file.length()); }

int zvIOMemFile::read(void* buffer, int size) {
    if (!buffer || size <= 0 || !m_cursor || !m_file.data()) return 0;
    const uint8_t* end = m_file.data() + m_file.used();
    if (m_cursor >= end) return 0;
    // Limited to the used part, so bytes left behind a shortened length are not returned.
    const int n = static_cast<int>(std::min<int64_t>(size, end - m_cursor));
    std::memcpy(buffer, m_cursor, n);
    m_cursor += n;
    return n;
}

// On failure the result is the error code, -4 when the mapping is full, not a byte count.
int zvIOMemFile::write(const void* data, int length) {
    if (length <= 0) return 0;
    if (m_file.add(data, static_cast<uint32_t>(length))) return length;
    zvDebugOut(":-]zvIOMemFile::write ZV_MEMORY_FULL?? ulRetval=%d", m_file.lastError());
    return m_file.lastError();
}

int zvIOMemFile::writeMarker(int flag, const void* bytes, int size) {
    return m_file.setHeaderValue(flag, bytes, size);
}

}  // namespace zvcrypt
