/*
 * Reads remove-reader records from raw bytes and builds the key name of a reader. The parser
 * checks the header size and total length, then each string through one bounds check, and fills
 * the caller's result only when everything has passed.
 */
#include "vrdbus_records.h"

#include <cstdio>

namespace vrdbus {
namespace {

ULONG le32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 |
           static_cast<ULONG>(p[2]) << 16 | static_cast<ULONG>(p[3]) << 24;
}

// The string at offset with length bytes, its zero byte included, lies inside the n bytes.
bool stringInside(const UCHAR* data, ULONG n, ULONG offset, ULONG length, std::string* out) {
    // The sum is made in 64 bits, so 0xFFFFFFFF plus 6 stays large instead of wrapping to 5. With
    // n of 43, the highest offset allowed for the zero is 42.
    const std::uint64_t end = std::uint64_t{offset} + length;  // the zero byte's offset
    if (end + 1 > n || data[end] != 0) return false;
    out->assign(reinterpret_cast<const char*>(data) + offset, length);
    return true;
}

}  // namespace

NTSTATUS ParseReaderIdRecord(const UCHAR* data, ULONG n, ReaderId* out) {
    if (!data || n < kReaderIdHeaderSize) return STATUS_INVALID_PARAMETER;
    if (le32(data) > n) return STATUS_INVALID_PARAMETER;
    ReaderId id;
    if (!stringInside(data, n, le32(data + 4), le32(data + 8), &id.vendorName) ||
        !stringInside(data, n, le32(data + 12), le32(data + 16), &id.ifdType))
        return STATUS_INVALID_PARAMETER;
    id.unit = le32(data + 20);
    *out = std::move(id);
    return STATUS_SUCCESS;
}

std::string ReaderKeyName(const std::string& vendorName, const std::string& ifdType, ULONG unit) {
    char number[16];
    // The unit is printed as signed, so 0xFFFFFFFF becomes -1. The longest result has 11
    // characters and fits.
    std::snprintf(number, sizeof number, "%d", static_cast<int>(unit));
    return vendorName + ifdType + number;
}

}  // namespace vrdbus
