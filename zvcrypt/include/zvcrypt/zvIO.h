// The byte-stream interface the logger writes through: a plain file, or a memory-mapped file of
// fixed size that wraps round when full.
#pragma once

#include <cstdint>

#include "zvcrypt/SharedMemory.h"

namespace zvcrypt {

bool fileExists(const char* path);

class zvIO {
  public:
    // Deleted through this interface by its owner, so it needs a virtual destructor.
    virtual ~zvIO() = default;
    virtual bool create(const char* path, bool overwrite, int mode) = 0;
    // Kinds: 1 create (truncate), 2 read and write, 3 append (create when missing), 4 create
    // only if new, anything else read only.
    virtual bool open(const char* path, int kind, int mode) = 0;
    virtual bool close() = 0;
    // Origins: 0 start, 1 current position, 2 end.
    virtual int seek(int offset, int origin) = 0;
    virtual int seekToEnd(int offset) { return seek(offset, 2); }
    virtual int tell() = 0;
    virtual int read(void* buffer, int size) = 0;
    virtual int write(const void* data, int length) = 0;
    virtual bool isOpen() = 0;
    virtual bool flush() = 0;
    virtual int writeMarker(int /*flag*/, const void* /*bytes*/, int /*size*/) { return 0; }
};

class zvFile : public zvIO {
  public:
    zvFile() = default;
    ~zvFile() override;
    zvFile(const zvFile&) = delete;
    zvFile& operator=(const zvFile&) = delete;

    bool create(const char* path, bool overwrite, int mode) override;
    bool open(const char* path, int kind, int mode) override;
    bool close() override;
    int seek(int offset, int origin) override;
    int tell() override;
    int read(void* buffer, int size) override;
    int write(const void* data, int length) override;
    bool isOpen() override { return m_fd != -1; }
    bool flush() override;
    int writeMarker(int flag, const void* bytes, int size) override;

    bool attach(int fd);
    void detach() { m_fd = -1; }
    bool writeBlob(const Blob& blob);
    int length();
    bool eof();
    bool writeFailed() const { return m_writeFailed; }
    int descriptor() const { return m_fd; }

  private:
    bool openWith(const char* path, int flags, int mode);

    int m_fd = -1;
    bool m_writeFailed = false;
};

// Positions count payload bytes after the 44-byte header, so writes never touch the header;
// reads start at the view (the header's marker field comes first).
class zvIOMemFile : public zvIO {
  public:
    explicit zvIOMemFile(int size);
    ~zvIOMemFile() override = default;

    bool create(const char* path, bool overwrite, int mode) override;
    bool open(const char* path, int kind, int mode) override;
    bool close() override;
    int seek(int offset, int origin) override;
    int tell() override;
    int read(void* buffer, int size) override;
    int write(const void* data, int length) override;
    bool isOpen() override { return m_file.isOpen(); }
    bool flush() override { return m_file.flush(); }
    int writeMarker(int flag, const void* bytes, int size) override;

    MemFile& memFile() { return m_file; }

  private:
    uint8_t* m_cursor = nullptr;
    int m_size;
    MemFile m_file;
};

}  // namespace zvcrypt
