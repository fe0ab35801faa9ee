// Takes a fuzz input apart: single bytes and length-prefixed pieces, never past its end. A read
// beyond the end gives zeros and empty pieces, so every input means something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zvfuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(data ? size : 0) {}

    bool empty() const { return m_pos >= m_size; }
    std::size_t left() const { return m_size - m_pos; }

    std::uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }

    // Up to n bytes.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        if (n > left()) n = left();
        std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }

    // A piece whose length is the next byte.
    std::vector<std::uint8_t> piece() { return bytes(byte()); }

    std::vector<std::uint8_t> rest() { return bytes(left()); }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

}  // namespace zvfuzz
