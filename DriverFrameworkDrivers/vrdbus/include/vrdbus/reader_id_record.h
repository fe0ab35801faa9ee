// The remove-reader record as the enumerator's callers build it (the co-installer, tests): the
// 32-byte header of little-endian u32 fields, then the vendor name, the IFD type and the stub
// name, each with its NUL. No kernel types, so that user-mode code takes it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrdbus {

inline std::vector<std::uint8_t> BuildReaderIdRecord(const std::string& vendorName,
                                                     const std::string& ifdType, std::uint32_t unit,
                                                     const std::string& stubName) {
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const auto m = static_cast<std::uint32_t>(vendorName.size());
    const auto d = static_cast<std::uint32_t>(ifdType.size());
    const auto s = static_cast<std::uint32_t>(stubName.size());
    std::vector<std::uint8_t> b(32);
    put32(b, 0, m + d + s + 35);  // total length
    put32(b, 4, 32);              // vendor offset, length
    put32(b, 8, m);
    put32(b, 12, m + 33);  // IFD-type offset, length
    put32(b, 16, d);
    put32(b, 20, unit);
    put32(b, 24, m + d + 34);  // stub-name offset, length
    put32(b, 28, s);
    for (const std::string* t : {&vendorName, &ifdType, &stubName}) {
        b.insert(b.end(), t->begin(), t->end());
        b.push_back(0);
    }
    return b;
}

}  // namespace vrdbus
