// Record fields: little-endian 32-bit numbers, read and written byte by byte.
#pragma once

#include <cstdint>

namespace zvlib::detail {

inline std::uint32_t le32(const std::uint8_t* in) {
    return in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

inline void put_le32(std::uint8_t* out, std::uint32_t v) {
    out[0] = v & 0xFF;
    out[1] = v >> 8 & 0xFF;
    out[2] = v >> 16 & 0xFF;
    out[3] = v >> 24 & 0xFF;
}

}  // namespace zvlib::detail
