// A reply frame of the first reader family's link as the driver parses it: any bytes. A frame
// that parses as valid is exactly what the frame's own fields say: rebuilt from its data and
// status byte it gives the input's first bytes, and its data fit the input.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "LinkFrames.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::vector<UCHAR> original = in.bytes(1100);
    std::vector<UCHAR> buffer = original;
    ULONG n = static_cast<ULONG>(buffer.size());
    UCHAR status = 0;
    USHORT extended = 0;
    const LONG r = zvdrv::ParseLinkReply(buffer.data(), &n, &status, &extended);
    ZV_FUZZ_CHECK(r == zvdrv::kReplyValid || r == zvdrv::kReplyBadChecksum ||
                  r == zvdrv::kReplyShort || r == zvdrv::kReplyBadHeader);
    if (r != zvdrv::kReplyValid) return 0;
    ZV_FUZZ_CHECK(n + 3 <= original.size());
    std::vector<UCHAR> frame = {original[0], original[1]};
    frame.insert(frame.end(), buffer.begin(), buffer.begin() + n);
    const ULONG l = original[1] + (original[0] == 0x80 ? 256u : 0u);
    if (l > 0) frame.push_back(status);
    frame.push_back(zvdrv::LinkChecksum(frame.data(), static_cast<ULONG>(frame.size())));
    ZV_FUZZ_CHECK(frame.size() <= original.size());
    ZV_FUZZ_CHECK(std::equal(frame.begin(), frame.end(), original.begin()));
    ZV_FUZZ_CHECK(extended == (original[0] == 0x80 ? 1 : 0));
    return 0;
}
