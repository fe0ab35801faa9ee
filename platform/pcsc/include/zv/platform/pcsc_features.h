// The PC/SC part-10 feature list as readers answer IOCTL_SMARTCARD_GET_FEATURE_REQUEST: records
// {tag, length, control code}, and the control code to send for a listed feature. Shared by the
// CT-API core and the signature API's reader classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zv/platform/ccid_codes.h"
#include "zv/platform/pcsc.h"

namespace zv::platform::pcsc {

// One record of the list. The maker's drivers write the four code bytes least significant byte
// first (code); part 10, pcsc-lite and the free CCID driver write them most significant byte
// first (part10Code). Both readings of the same bytes are kept.
struct FeatureRecord {
    uint8_t tag;
    uint32_t code;
    uint32_t part10Code;
};

// The records of an answer: its length divided by 6, a remainder dropped. The length byte of a
// record is not examined; nothing is read past the answer.
std::vector<FeatureRecord> parseFeatureList(std::span<const uint8_t> answer);

// The feature's name for tags 1 to 11 ("FEATURE_VERIFY_PIN_START" ...), null for another tag.
const char* featureName(uint32_t tag);

// v with its four bytes in the other order.
constexpr uint32_t byteSwapped(uint32_t v) {
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

// The code to pass to SCardControl for a listed feature, from the code read least significant
// byte first: the maker's readers get it as read, every other reader the part-10 order its
// driver wrote.
constexpr uint32_t featureControlCode(uint32_t codeAsRead, bool makersReader) {
    return makersReader ? codeAsRead : byteSwapped(codeAsRead);
}

// Asks the reader on card for its list: IOCTL_SMARTCARD_GET_FEATURE_REQUEST in the library's
// numbering, no input, an answer buffer of answerSize bytes. The SCardControl result
// (kErrorInvalidFunction without SCardControl); on success *records holds the list, else it is
// emptied.
ScResult requestFeatureList(const EntryPoints& fn, ScHandle card, size_t answerSize,
                            std::vector<FeatureRecord>* records);

}  // namespace zv::platform::pcsc
