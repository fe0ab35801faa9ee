/*
 * Queries a card reader for its part-10 features and decodes the answer into records and printable
 * names. requestFeatureList sends the query through the caller's table of calls and passes the
 * bytes reported as written to parseFeatureList, which needs no reader. Nothing is kept between
 * calls.
 */
#include <algorithm>
#include <iterator>

#include "zv/platform/pcsc_features.h"

namespace zv::platform::pcsc {
namespace {

// The index is the tag minus one, so the order matters: entry 0 names tag 1 and entry 10 names tag
// 11.
constexpr const char* kFeatureNames[] = {
    "FEATURE_VERIFY_PIN_START",
    "FEATURE_VERIFY_PIN_FINISH",
    "FEATURE_MODIFY_PIN_START",
    "FEATURE_MODIFY_PIN_FINISH",
    "FEATURE_GET_KEY_PRESSED",
    "FEATURE_VERIFY_PIN_DIRECT",
    "FEATURE_MODIFY_PIN_DIRECT",
    "FEATURE_MKT_READERDIRECT",
    "FEATURE_MKT_UNIVERSAL",
    "FEATURE_IFD_PIN_PROP",
    "FEATURE_ABORT",
};

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<FeatureRecord> parseFeatureList(std::span<const uint8_t> answer) {
    std::vector<FeatureRecord> records;
    records.reserve(answer.size() / kFeatureRecordSize);
    for (size_t at = 0; at + kFeatureRecordSize <= answer.size(); at += kFeatureRecordSize) {
        // Bytes 06 04 1C 30 22 00 give tag 6, code 0x0022301C and part10Code 0x1C302200.
        const uint32_t code = le32(&answer[at + 2]);
        records.push_back(FeatureRecord{answer[at], code, byteSwapped(code)});
    }
    return records;
}

const char* featureName(uint32_t tag) {
    if (tag < 1 || tag > std::size(kFeatureNames)) return nullptr;
    return kFeatureNames[tag - 1];
}

ScResult requestFeatureList(const EntryPoints& fn, ScHandle card, size_t answerSize,
                            std::vector<FeatureRecord>* records) {
    // Emptied before the first return, so no failure leaves an earlier list behind.
    if (records) records->clear();
    if (!fn.SCardControl) return kErrorInvalidFunction;
    std::vector<uint8_t> answer(answerSize);
    uint32_t length = 0;
    const ScResult rc =
        fn.SCardControl(card, platformControlCode(IOCTL_SMARTCARD_GET_FEATURE_REQUEST), nullptr, 0,
                        answer.data(), static_cast<uint32_t>(answer.size()), &length);
    if (rc != kScardSuccess) return rc;
    // The min keeps the span inside the buffer even if the reported length exceeds it.
    if (records) {
        *records = parseFeatureList(
            std::span<const uint8_t>(answer.data(), std::min<size_t>(length, answer.size())));
    }
    return rc;
}

}  // namespace zv::platform::pcsc
