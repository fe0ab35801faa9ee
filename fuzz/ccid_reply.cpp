// What the driver reads of a bulk-IN reply before it matches it: any bytes, in a receive buffer
// of a length and a slot count that the input's first bytes choose. A reply that is taken fits
// the buffer and names an existing slot; its card-state code is one of the five.
#include <cstdint>
#include <vector>

#include "ccid_messages.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const ULONG bufferSize = 11 + (in.byte() | (in.byte() << 8));
    const ULONG slots = 1 + (in.byte() & 0x0F);
    std::vector<UCHAR> reply = in.rest();
    const ULONG have = static_cast<ULONG>(std::min<std::size_t>(reply.size(), bufferSize));
    ULONG total = 0;
    const NTSTATUS s = zorccid::CheckReply(reply.data(), have, bufferSize, slots, &total);
    if (NT_SUCCESS(s)) {
        ZV_FUZZ_CHECK(total >= zorccid::kHeaderLength && total <= bufferSize);
        ZV_FUZZ_CHECK(zorccid::ReplyHeader::Slot(reply.data()) < slots);
        const UCHAR code = zorccid::CardStateCode(reply.data());
        ZV_FUZZ_CHECK(code == 0 || code == 1 || code == 2 || code == 6);
    } else {
        ZV_FUZZ_CHECK(s == STATUS_DATA_ERROR || s == STATUS_BUFFER_OVERFLOW);
        ZV_FUZZ_CHECK(total == 0);
    }
    return 0;
}
