// Named shared memory and memory-mapped files as Blobs whose buffer is the mapped view.
//
// A SharedMemory name is per user: the kernel object carries the user id and is made mode 0600,
// an existing object is used only when it belongs to this user, is private to them and is at
// least as large as asked for, so capacity() bytes from data() are always mapped. The object
// lives while any process has it open, and disappears with the last close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "zvcrypt/Blob.h"

namespace zvcrypt {

class SharedMemory : public Blob {
  public:
    static constexpr uint32_t kHeaderSize = 44;
    static constexpr uint32_t kHeaderMagic = 666;

    SharedMemory(bool throwExceptions, bool withHeader);
    ~SharedMemory() override;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Appends in place; the mapping never grows.
    bool append(const void* data, uint32_t length) override { return add(data, length); }
    virtual bool add(const void* data, uint32_t length);
    // A new mapping; fails when the name exists. Sizes are raised to minSize(); the mode is
    // accepted for the callers' sake and not used (the object is always private to the user).
    virtual bool create(const char* name, uint32_t size, int mode);
    // An existing mapping of at least size bytes (the header counts against them).
    virtual bool open(const char* name, uint32_t size);
    virtual bool isOpen() const { return m_open; }
    virtual bool remove();
    virtual bool remove(const char* name);
    virtual bool throwsExceptions() const { return m_throwExceptions; }
    virtual uint32_t maxSize() const { return 0xFFFFFFFFu; }
    virtual uint32_t minSize() const { return 1024; }
    virtual bool flush();

    bool close();
    void setThrowExceptions(bool on) { m_throwExceptions = on; }
    void setReturnErrors(bool on) { m_throwExceptions = !on; }
    int lastError() const { return m_lastError; }
    const char* statusText() const { return m_statusText.text(); }
    int seekTo(uint32_t n);
    void updateHeader(int mode, const void* value = nullptr, int valueSize = 0);
    uint32_t headerSize() const { return m_withHeader ? kHeaderSize : 0; }
    bool hasValidHeader() const { return m_header != nullptr; }

  protected:
    // Reports a failure: throws, or keeps message and code and returns false.
    bool report(Blob& message, int code);
    bool failWith(Blob& description, int line, const char* text, int code, bool withErrorText);
    bool mapView(int fd, uint32_t size, uint32_t capacity);
    // The lock descriptor of a valid name, or -1 with the failure reported under failText.
    int lockName(Blob& d, const char* name, const char* failText);
    // Keeps the lock and the object as this mapping's own.
    void holdObject(int lock, const std::string& object, const char* name);
    void closeHandle();
    void dropHeapBuffer();

    int m_mapping = -1;  // lock descriptor that keeps the object alive while we use it
    bool m_open = false;
    Blob m_name;
    StrBlob m_statusText;
    int m_lastError = 1;
    bool m_throwExceptions;
    bool m_withHeader;
    uint8_t* m_header = nullptr;
    uint8_t* m_view = nullptr;
    size_t m_viewSize = 0;
    std::string m_objectName;  // the kernel object's name, removed with the last close
    pid_t m_owner = 0;         // a forked child's copy never removes the parent's object
};

// A mapping backed by a disk file, created 0600; the bytes stay in the file.
class MemFile : public SharedMemory {
  public:
    MemFile(bool throwExceptions, bool withHeader);
    ~MemFile() override;

    virtual bool create(const char* path, uint32_t size);
    bool open(const char* path, uint32_t size) override;
    virtual bool close();
    virtual int setHeaderValue(int flag, const void* value, int valueSize);

  private:
    void takeNameFrom(const char* path);
    // Maps the whole file and takes ownership of fd; on failure fd is closed.
    bool adopt(int fd, uint32_t size, Blob& d, const char* mapFailText, int headerMode);

    int m_file = -1;
};

}  // namespace zvcrypt
