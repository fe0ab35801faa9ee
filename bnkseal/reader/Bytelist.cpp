/*
 * Implements the byte-string helpers that build, cut, compare, print and erase card data. The
 * functions keep no state between calls; the two split functions and the wipes change their
 * argument in place. Lengths beyond the end of a string are clamped instead of throwing.
 */
#include "reader/Bytelist.h"

#include <string.h>

#include <algorithm>

#include "zv/platform/path.h"

namespace zv::bnkseal {

C_Bytelist bytes(std::initializer_list<std::uint8_t> list) {
    return C_Bytelist(list.begin(), list.end());
}

void wipe(std::span<std::uint8_t> s) {
    // A plain memset before the buffer is dropped could be optimised away; explicit_bzero is not.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
}

void wipe(C_Bytelist& s) {
    // Must come before clear, which sets the size to 0 and would leave nothing to overwrite.
    wipe(std::span<std::uint8_t>(s.data(), s.size()));
    s.clear();
}

char hexDigit(unsigned value) {
    if (value < 10) return static_cast<char>('0' + value);
    if (value < 16) return static_cast<char>('a' + value - 10);
    return '?';
}

std::string toHexTrace(const C_Bytelist& s) {
    std::string out;
    out.reserve(2 + 3 * s.size());
    out += '\'';
    for (std::uint8_t b : s) {
        out += hexDigit(b >> 4);
        out += hexDigit(b & 0x0F);
        out += ' ';
    }
    out += '\'';
    return out;
}

void appendBigEndian(C_Bytelist& s, std::uint32_t value, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) {
        // Shifting a 32-bit value by 32 or more is undefined, hence the test. 0x1234 with n = 3
        // appends 00 12 34.
        s += i < 4 ? static_cast<std::uint8_t>(value >> (8 * i)) : std::uint8_t{0};
    }
}

std::uint32_t bytesToUInt(const C_Bytelist& s) {
    std::uint32_t v = 0;
    // Older bytes fall out at the top: 01 02 03 04 05 gives 0x02030405.
    for (std::uint8_t b : s) v = (v << 8) | b;
    return v;
}

C_Bytelist rightBytes(const C_Bytelist& s, std::size_t n) {
    return n >= s.size() ? s : s.substr(s.size() - n);
}

C_Bytelist splitHead(C_Bytelist& s, std::size_t n) {
    const std::size_t k = std::min(n, s.size());
    C_Bytelist head = s.substr(0, k);
    s.erase(0, k);
    return head;
}

C_Bytelist splitTail(C_Bytelist& s, std::size_t n) {
    if (n >= s.size()) {
        C_Bytelist all;
        // Swapping hands over the contents and leaves s empty.
        all.swap(s);
        return all;
    }
    C_Bytelist tail = s.substr(s.size() - n);
    s.erase(s.size() - n);
    return tail;
}

int compareBytes(const C_Bytelist& s, std::span<const std::uint8_t> text) {
    const std::size_t common = std::min(s.size(), text.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (s[i] != text[i]) return s[i] < text[i] ? -1 : 1;
    }
    if (s.size() == text.size()) return 0;
    return s.size() < text.size() ? -1 : 1;
}

int compareBytes(const C_Bytelist& s, const char* text, std::size_t n) {
    // A null text counts as empty whatever n says, so no span is built over a null address with a
    // length.
    if (!text) n = 0;
    return compareBytes(s, std::span(reinterpret_cast<const std::uint8_t*>(text), n));
}

std::string getEnvString(const char* name) { return zv::platform::env(name).value_or(""); }

}  // namespace zv::bnkseal
