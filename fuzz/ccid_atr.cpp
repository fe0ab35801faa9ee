// A card's answer to reset as the CCID protocol handlers read it, and the card's PPS answer.
// Whatever the card sends, the parse reads nothing past the answer, and a parse that succeeds
// leaves rates from the tables within the reader's maximum (or the lowest Di), a class of 1 to
// 7 and at most 15 historical bytes. Input: the reader's maximum data rate (u32, little
// endian), then the ATR; its last up to 4 bytes also serve as a PPS answer.
#include <cstdint>
#include <vector>

#include "ccid_card.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    ULONG maxRate = 0;
    for (int i = 0; i < 4; ++i) maxRate |= static_cast<ULONG>(in.byte()) << (8 * i);
    // Exactly the ATR's bytes on the heap: a read past them is a sanitizer report.
    const std::vector<std::uint8_t> atr = in.rest();
    zorccid::AtrInterface a;
    if (zorccid::ParseAtr(atr.data(), static_cast<ULONG>(atr.size()), maxRate, &a)) {
        const UCHAR fi = a.ta[1] >> 4, di = a.ta[1] & 0x0F;
        ZV_FUZZ_CHECK(zorccid::FiOf(fi) != 0 && zorccid::DiOf(di) != 0);
        ZV_FUZZ_CHECK(a.f == zorccid::FiOf(fi) && a.d == zorccid::DiOf(di));
        const unsigned long long rate =
            static_cast<unsigned long long>(zorccid::FmaxOf(fi)) * a.d * 1000 / a.f;
        ZV_FUZZ_CHECK(di == 1 || rate <= maxRate);
        ZV_FUZZ_CHECK(a.classIndicator >= 1 && a.classIndicator <= 7);
        ZV_FUZZ_CHECK(a.historicalLength <= 15 && a.firstProtocol != 15);
    }
    const std::size_t n = atr.size() < 4 ? atr.size() : 4;
    UCHAR fidi = 0;
    if (zorccid::CheckPpsAnswer(atr.data() + atr.size() - n, static_cast<ULONG>(n), 1, 0x96,
                                &fidi)) {
        ZV_FUZZ_CHECK(fidi == 0x11 || fidi == 0x96);
    }
    return 0;
}
