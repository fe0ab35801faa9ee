// The control-panel applet protocol: the messages an applet's CPlApplet entry answers and the
// NEWCPLINFO record of CPL_NEWINQUIRE, in its 32-bit layout of 244 bytes (handles fit 32 bits).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace zv::platform {

inline constexpr std::uint32_t CPL_INIT = 1;
inline constexpr std::uint32_t CPL_GETCOUNT = 2;
inline constexpr std::uint32_t CPL_INQUIRE = 3;
inline constexpr std::uint32_t CPL_SELECT = 4;
inline constexpr std::uint32_t CPL_DBLCLK = 5;
inline constexpr std::uint32_t CPL_STOP = 6;
inline constexpr std::uint32_t CPL_EXIT = 7;
inline constexpr std::uint32_t CPL_NEWINQUIRE = 8;

inline constexpr std::size_t kNewCplInfoSize = 244;

struct NewCplInfo {
    std::uint32_t flags = 0;
    std::uint32_t helpContext = 0;
    std::uint32_t data = 0;
    std::uint32_t icon = 0;     // handle value
    std::string_view name;      // at most 31 bytes
    std::string_view info;      // at most 63 bytes
    std::string_view helpFile;  // at most 127 bytes
};

// Writes the record field by field: size, flags, help context, data and icon as 32-bit
// little-endian words, then the three texts in fields of 32, 64 and 128 bytes, zero-filled
// and cut to keep their zero. False when out is smaller than the record.
inline bool writeNewCplInfo(const NewCplInfo& info, std::span<std::uint8_t> out) {
    if (out.size() < kNewCplInfoSize) return false;
    std::memset(out.data(), 0, kNewCplInfoSize);
    std::size_t at = 0;
    const auto word = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const auto chars = [&](std::string_view text, std::size_t field) {
        const std::size_t n = text.size() < field ? text.size() : field - 1;
        if (n > 0) std::memcpy(out.data() + at, text.data(), n);
        at += field;
    };
    word(kNewCplInfoSize);
    word(info.flags);
    word(info.helpContext);
    word(info.data);
    word(info.icon);
    chars(info.name, 32);
    chars(info.info, 64);
    chars(info.helpFile, 128);
    return true;
}

}  // namespace zv::platform
