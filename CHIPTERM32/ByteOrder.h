// Two-byte fields of frames and records, read and written by name: big-endian (addresses,
// waiting times, file ids) and little-endian (CRC epilogues, file descriptors).
#pragma once

#include <cstdint>

inline uint16_t be16(const uint8_t* in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }
inline void putBe16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v & 0xFF);
}
inline uint16_t getLe16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }
inline void putLe16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v & 0xFF);
    out[1] = static_cast<uint8_t>(v >> 8);
}
