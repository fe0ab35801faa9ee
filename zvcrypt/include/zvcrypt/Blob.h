// The byte buffer of the base library: a growable run of bytes that knows what kind of thing it
// holds (a raw number, 8-bit text, UTF-16 text, UTF-8 text) and converts when read or appended.
// Owned buffers are always 4 zero bytes longer than their capacity and zero past the used part,
// so any contents read as a zero-terminated 8-bit or UTF-16 string.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>

namespace zvcrypt {

enum : uint32_t {
    BLOB_NUMBER = 1,      // raw number, network byte order
    BLOB_HOST_ORDER = 2,  // raw number, host byte order
    BLOB_TEXT = 4,
    BLOB_NARROW = 8,  // 8-bit text (Windows-1252)
    BLOB_WIDE = 16,   // UTF-16 text
    BLOB_UTF8 = 32,
};

class Blob {
  public:
    Blob();
    Blob(const Blob& other);
    Blob(const void* data, uint32_t length);
    explicit Blob(const char* text);
    explicit Blob(const char16_t* text);
    explicit Blob(int value);
    Blob& operator=(const Blob& other) { return assignBlob(other); }

    // Virtual operations, in the order derived classes rely on.
    virtual bool reserve(uint32_t size);  // false when the buffer cannot be made
    virtual ~Blob();
    virtual void clear();
    virtual void release();
    virtual bool assign(const void* data, uint32_t length);
    virtual bool append(const void* data, uint32_t length);
    // A new zeroed buffer of size + 4 bytes; returns size, or 0 when nothing was allocated.
    virtual uint32_t allocate(uint32_t size, uint8_t** out);

    uint32_t length() const { return m_length; }
    uint32_t capacity() const { return m_capacity; }
    uint32_t type() const { return m_type; }
    bool isExternal() const { return m_external; }
    uint8_t* data() const { return m_start; }
    uint8_t* at(uint32_t index) const { return m_start + index; }
    bool isNull() const { return m_start == nullptr; }
    uint32_t used() const;
    uint32_t freeSpace() const;

    void setLength(uint32_t n);
    int adopt(uint8_t* buffer, uint32_t length);
    void borrow(const Blob& other);
    void setExternal(bool external) { m_external = external; }
    void setType(uint32_t flag);

    const char* text() const;
    const char16_t* wideText() const;
    int toInt() const;

    Blob& assignBlob(const Blob& other);
    Blob& appendBlob(const Blob& other);
    Blob& appendNumber(int value);
    Blob& convertTo(uint32_t type);
    uint32_t vformat(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  protected:
    void freeOwned();

    uint32_t m_type = 0;
    uint32_t m_capacity = 0;
    uint8_t* m_start = nullptr;
    uint8_t* m_end = nullptr;
    uint32_t m_length = 0;
    bool m_external = false;
};

// A text Blob with a zeroed buffer of 512 bytes.
class StrBlob : public Blob {
  public:
    StrBlob();
    explicit StrBlob(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~StrBlob() override;
};

// A text Blob that lives on a buffer of the calling thread's scratch ring: its text is
// overwritten when that thread's ring comes round to it again, 200 hand-outs later.
class IOBlob : public Blob {
  public:
    IOBlob();
    explicit IOBlob(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~IOBlob() override;
};

class zvCryptException : public std::exception {
  public:
    zvCryptException(const Blob& message, int code);
    zvCryptException(const zvCryptException& other);
    zvCryptException& operator=(const zvCryptException&) = delete;
    ~zvCryptException() override;
    const char* what() const noexcept override;
    int getCode() const { return m_code; }

  private:
    int m_code;
    Blob m_message;
};

// The next Blob of the calling thread's ring of 200, cleared and with at least size bytes. It
// stays valid until the same thread has taken 200 further ones.
Blob& zvScratchBlob(uint32_t size);

Blob& toWide(const Blob& source, Blob& destination);
Blob& toNarrow(const Blob& source, Blob& destination);
Blob& toWideScratch(const Blob& source);
Blob& toNarrowScratch(const Blob& source);

// The bytes as upper-case hex digits, in a scratch Blob.
const char* blobToHex(const Blob& blob);

void formatBlob(Blob& blob, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zvcrypt
