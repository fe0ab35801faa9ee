// PERFORM VERIFICATION and MODIFY VERIFICATION DATA turned into the PIN structures a keypad
// reader gets (the part-10 and the CCID forms). A command either gives no structure, or one
// whose lengths agree with its APDU and whose PIN positions lie inside the APDU's data, so that
// no reader is asked to write a PIN beyond the command.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Command.h"
#include "ccidmisc.h"
#include "fuzz_check.h"
#include "zv/platform/ccid_codes.h"

namespace {

constexpr size_t kPart10VerifyHead = 16;  // with the one-byte data length
constexpr size_t kPart10ModifyHead = 21;

size_t DataLength(const uint8_t* apdu, size_t n) {
    if (n <= 5) return 0;
    return std::min<size_t>(apdu[4], n - 5);
}

bool Inside(unsigned offset, const uint8_t* apdu, size_t n) {
    return offset == 0 || offset < DataLength(apdu, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFF) return 0;
    const auto length = static_cast<uint16_t>(size);
    std::vector<uint8_t> s;
    std::vector<uint8_t> wide;
    if (CCIDMiscPINVerifyConvertMKTToPCSC(data, length, &s) == 0) {
        ZV_FUZZ_CHECK(s.size() >= kPart10VerifyHead && s[15] == s.size() - kPart10VerifyHead);
        const uint8_t* apdu = s.data() + kPart10VerifyHead;
        const size_t n = s.size() - kPart10VerifyHead;
        ZV_FUZZ_CHECK(Inside((s[2] >> 3) & 0x0F, apdu, n));
        ZV_FUZZ_CHECK(WidenPinVerifyStructure(s, wide) == 0 && wide.size() == s.size() + 3);
    }
    if (CCIDMiscPINVerifyConvertMKTToCCID(data, length, &s) == 0) {
        ZV_FUZZ_CHECK(s.size() >= kCcidPinVerifySize);
    }
    if (CCIDMiscPINModifyConvertMKTToPCSC2(data, length, &s) == 0) {
        ZV_FUZZ_CHECK(s.size() >= kPart10ModifyHead && s[20] == s.size() - kPart10ModifyHead);
        const uint8_t* apdu = s.data() + kPart10ModifyHead;
        const size_t n = s.size() - kPart10ModifyHead;
        ZV_FUZZ_CHECK(Inside(s[5], apdu, n) && Inside(s[6], apdu, n));
        ZV_FUZZ_CHECK(WidenPinModifyStructure(s, wide) == 0 && wide.size() == s.size() + 3);
    }
    if (CCIDMiscPINModifyConvertMKTToCCID(data, length, &s) == 0) {
        ZV_FUZZ_CHECK(s.size() >= kCcidPinModifySize);
    }
    return 0;
}
