// A caller's PIN request to the CCID reader device (the structure, then the APDU) as the
// driver takes it apart before PC_to_RDR_Secure: the T=0 length check of the APDU and the
// display language from the reader's language list. Nothing is read past the request, and the
// language is one the list offers (whole or by its primary language), English, or none.
// Input: flags (bit 0 modify), the language list as a piece of u16 pairs, the system locale
// (u16), then the request.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ccid_ioctl.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const bool modify = in.byte() & 1;
    const std::vector<std::uint8_t> raw = in.piece();
    std::vector<USHORT> list;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        list.push_back(static_cast<USHORT>(raw[i] | raw[i + 1] << 8));
    const USHORT locale = static_cast<USHORT>(in.byte() | in.byte() << 8);
    const std::vector<std::uint8_t> request = in.rest();
    const ULONG structure = modify ? zorccid::USB_CCID_PIN_MODIFY_STRUCTURE::kSize
                                   : zorccid::USB_CCID_PIN_VERIFY_STRUCTURE::kSize;
    const ULONG langAt = modify ? zorccid::USB_CCID_PIN_MODIFY_STRUCTURE::kLangId
                                : zorccid::USB_CCID_PIN_VERIFY_STRUCTURE::kLangId;
    if (request.size() < structure) return 0;
    const USHORT asked = zorccid::le16(request.data() + langAt);
    const USHORT shown = zorccid::ReaderLanguage(asked, list, locale);
    const bool offered = std::any_of(list.begin(), list.end(),
                                     [&](USHORT e) { return e == shown || (e & 0x3FF) == shown; });
    ZV_FUZZ_CHECK(shown == 0 || offered || shown == 0x0409 || list.empty());
    // Exactly the APDU's bytes on the heap: a read past them is a sanitizer report.
    const std::vector<std::uint8_t> apdu(request.begin() + structure, request.end());
    const bool fits = zorccid::PinApduFitsT0(apdu.data(), static_cast<ULONG>(apdu.size()));
    ZV_FUZZ_CHECK(!fits || apdu.size() >= 4);
    ZV_FUZZ_CHECK(!fits || apdu.size() <= 5 || apdu.size() == apdu[4] + 5u ||
                  apdu.size() == apdu[4] + 6u);
    return 0;
}
