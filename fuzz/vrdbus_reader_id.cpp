// The remove-reader record that user mode sends to the virtual reader enumerator: any bytes.
// A record that is taken holds its header and a total length within the input, and both of its
// strings end with their zero byte inside the input, where their lengths say.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "vrdbus_records.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact copy, so that a read beyond the input is seen by the sanitizers.
    std::vector<UCHAR> input(data, data + size);
    const ULONG n = static_cast<ULONG>(input.size());
    vrdbus::ReaderId id;
    const NTSTATUS s = vrdbus::ParseReaderIdRecord(input.data(), n, &id);
    if (NT_SUCCESS(s)) {
        ZV_FUZZ_CHECK(n >= vrdbus::kReaderIdHeaderSize && le32(input.data()) <= n);
        const std::uint64_t vendorEnd =
            std::uint64_t{le32(input.data() + 4)} + le32(input.data() + 8);
        const std::uint64_t ifdEnd =
            std::uint64_t{le32(input.data() + 12)} + le32(input.data() + 16);
        ZV_FUZZ_CHECK(vendorEnd < n && input[vendorEnd] == 0);
        ZV_FUZZ_CHECK(ifdEnd < n && input[ifdEnd] == 0);
        ZV_FUZZ_CHECK(id.vendorName.size() == le32(input.data() + 8));
        ZV_FUZZ_CHECK(id.ifdType.size() == le32(input.data() + 16));
        ZV_FUZZ_CHECK(id.unit == le32(input.data() + 20));
        ZV_FUZZ_CHECK(!vrdbus::ReaderKeyName(id.vendorName, id.ifdType, id.unit).empty());
    } else {
        ZV_FUZZ_CHECK(s == STATUS_INVALID_PARAMETER);
    }
    return 0;
}
