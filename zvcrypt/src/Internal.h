// Helpers shared by the library's sources; not part of the public interface.
#pragma once

#include <cstdint>
#include <cstring>

namespace zvcrypt {

// Where the system would send a line to an attached debugger. Linux has no such channel, so the
// line is dropped; the standard-error copy of the debug output is the live one.
inline void debuggerOutput(const char*) {}

// Adds CR LF to a text that does not end in one, within a buffer of cap bytes (terminator
// included).
void fixLineEnd(char* text, size_t cap);

// The message-box switch of the error texts (never on; shared memory turns it off explicitly).
void setErrorTextMessageBox(bool on);

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace zvcrypt
