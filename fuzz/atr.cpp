// The ATR parser of the PC/SC emulation (REQUEST ICC answers a card's historical bytes from
// it). Whatever the card sends, the parser stays inside the ATR and its record, and the
// historical bytes it gives are the ATR's own.
#include <cstdint>
#include <cstring>

#include "PCSCMisc.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PCSCATRInfo info;
    const int r = PCSCParseATR(data, size, &info);
    ZV_FUZZ_CHECK(r == 0 || r == -1);
    ZV_FUZZ_CHECK(info.historicalCount <= sizeof info.historical);
    ZV_FUZZ_CHECK(info.historicalCount <= size);
    if (r == 0 && info.lastProtocol != 14) {
        ZV_FUZZ_CHECK(info.historicalCount == (info.T0 & 0x0F));
    }
    if (info.historicalCount > 0) {
        // The historical bytes are a piece of the ATR.
        bool found = false;
        for (size_t at = 2; !found && at + info.historicalCount <= size; ++at) {
            found = std::memcmp(data + at, info.historical, info.historicalCount) == 0;
        }
        ZV_FUZZ_CHECK(found);
    }
    return 0;
}
