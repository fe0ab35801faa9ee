// Byte strings written as hex text ("20 13 00 46"), for readable test tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A byte is stored only when its second digit arrives. Other characters are skipped, so spacing is
// free, and a lone digit at the end is dropped.
inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            continue;
        }
        // high keeps the first digit of a pair, or -1 when none is waiting: "4" then "6" gives 4
        // << 4 | 6 = 0x46.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const uint8_t* data, size_t length) {
    std::string out;
    // Holds a space, two digits and the terminating zero.
    char b[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        out += b;
    }
    return out;
}

inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }
