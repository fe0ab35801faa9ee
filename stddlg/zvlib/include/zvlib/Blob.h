// zvlib::Blob: the byte buffer under every tagged value. It owns its bytes and keeps a fill
// position, so that append writes into room a set(null, n) made before it grows the buffer.
#pragma once

#include <cstdint>
#include <memory>

namespace zvlib {

class Blob {
  public:
    Blob();
    virtual ~Blob();
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    // Releases the bytes; fill position and declared length 0. True.
    virtual bool clear();
    // Length 0 empties the buffer. Otherwise a copy of bytes (fill position at the end) or,
    // for null bytes, that many zero bytes with the fill position at the start. True.
    virtual bool set(const void* bytes, std::uint32_t length);
    // Writes into the room behind the fill position, or grows the buffer to what was written
    // so far plus the new bytes. False for null bytes, length 0, or a sum past 4 GiB.
    virtual bool append(const void* bytes, std::uint32_t length);
    // Both the declared length.
    virtual std::uint32_t getSize() const;
    virtual std::uint32_t getLength() const;

    // The bytes; null when there are none. Past the declared length the buffer always holds
    // kGuardBytes zero bytes, so a text read from it ends inside the buffer.
    const std::uint8_t* bytes() const { return m_bytes.get(); }
    std::uint8_t* bytes() { return m_bytes.get(); }
    // Bytes written so far (fill position - start).
    std::uint32_t written() const;

    static constexpr std::uint32_t kGuardBytes = 4;

  private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::uint8_t* m_fill = nullptr;
    std::uint32_t m_length = 0;
};

}  // namespace zvlib
