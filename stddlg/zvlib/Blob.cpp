#include "zvlib/Blob.h"

#include <cstring>
#include <limits>

namespace zvlib {
namespace {

// A buffer of length bytes and the zero guard behind them.
std::unique_ptr<std::uint8_t[]> allocate(std::uint32_t length) {
    auto buffer = std::make_unique<std::uint8_t[]>(std::size_t{length} + Blob::kGuardBytes);
    return buffer;  // make_unique value-initialises: all zero
}

}  // namespace

Blob::Blob() = default;
Blob::~Blob() = default;

bool Blob::clear() {
    m_bytes.reset();
    m_fill = nullptr;
    m_length = 0;
    return true;
}

bool Blob::set(const void* bytes, std::uint32_t length) {
    // The buffer's own clear: a list's clear would also let its members and its tag go.
    if (length == 0) return Blob::clear();
    // The new buffer first: bytes may lie in the old one.
    auto buffer = allocate(length);
    std::uint8_t* fill = buffer.get();
    if (bytes) {
        std::memcpy(buffer.get(), bytes, length);
        fill += length;
    }
    m_bytes = std::move(buffer);
    m_fill = fill;
    m_length = length;
    return true;
}

bool Blob::append(const void* bytes, std::uint32_t length) {
    if (!bytes || length == 0) return false;
    if (!m_bytes) return set(bytes, length);
    const std::uint32_t done = written();
    if (m_length - done >= length) {
        std::memmove(m_fill, bytes, length);
        m_fill += length;
        return true;
    }
    if (length > std::numeric_limits<std::uint32_t>::max() - done) return false;
    auto buffer = allocate(done + length);
    std::memcpy(buffer.get(), m_bytes.get(), done);
    std::memcpy(buffer.get() + done, bytes, length);
    m_bytes = std::move(buffer);
    m_length = done + length;
    m_fill = m_bytes.get() + m_length;
    return true;
}

std::uint32_t Blob::getSize() const { return m_length; }
std::uint32_t Blob::getLength() const { return m_length; }

std::uint32_t Blob::written() const {
    return m_bytes ? static_cast<std::uint32_t>(m_fill - m_bytes.get()) : 0;
}

}  // namespace zvlib
