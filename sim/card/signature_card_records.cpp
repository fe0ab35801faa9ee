// The signature card's retry-counter files and its notepad: SEEK finds the record of EF_PWDD
// (0015) that describes a password, the same record of EF 0016 gives its tries left (read as they
// stand), and the notepad application keeps records that only a verified CSA password opens.
#include <algorithm>

#include "zv/sim/signature_card.h"

namespace zv::sim {
namespace {

constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kIncompatibleFile = 0x6981;
constexpr uint16_t kRecordNotFound = 0x6A83;
constexpr uint16_t kEfRetryCounters = 0x0016;
constexpr uint16_t kDfNotepad = 0x4E50;
constexpr uint16_t kEfNotepad = 0x4E51;
constexpr uint8_t kNotepadShortId = 0x1A;
constexpr size_t kNotepadRecords = 254;

}  // namespace

Bytes sigcard::notepadName() { return {0xD2, 0x76, 0x00, 0x00, 0x25, 0x4E, 0x50, 0x01, 0x00}; }

void SignatureCard::addRecordFiles() {
    addRecordEf({}, kEfRetryCounters, {Bytes(2), Bytes(2), Bytes(2)});
    addRecordEf({sigcard::kDfSig}, kEfRetryCounters, {Bytes(2)});
    addDf({}, kDfNotepad, sigcard::notepadName());
    addRecordEf({kDfNotepad}, kEfNotepad, std::vector<Bytes>(kNotepadRecords, Bytes{0x00}),
                kNotepadShortId, sigcard::kCsaPasswordRef);
}

Bytes SignatureCard::seekRecord(const Apdu& a) {
    // The pattern ends with a password's reference; the answer is the pattern and the number of
    // the EF_PWDD record that describes that password (only the CSA password's is looked for).
    if (currentEfId() != sigcard::kEfPwdd || !currentDfName().empty()) {
        return statusWord(kIncompatibleFile);
    }
    if (a.p1 == 0 || a.data.empty() || !a.le) return statusWord(kWrongLength);
    if (a.data.back() != sigcard::kCsaPasswordRef) return statusWord(kRecordNotFound);
    Bytes answer = a.data;
    answer.push_back(csaRecordNumber());
    return respond(a, answer);
}

uint8_t SignatureCard::csaRecordNumber() const { return m_cardOptions.csaRecordFirst ? 1 : 3; }

Bytes SignatureCard::readRecordOrCounter(const Apdu& a) {
    if (currentEfId() != kEfRetryCounters || (a.p2 >> 3) != 0) return FileSystemCard::process(a);
    // The MF's file counts the CSA password in the record of its description, DF_SIG's the
    // signature PIN in record 1.
    const bool inSig = currentDfName() == sigcard::dfSigName();
    const uint8_t expected = inSig ? 1 : csaRecordNumber();
    if (a.p1 != expected || (a.p2 & 0x07) != 0x04) return FileSystemCard::process(a);
    const auto left = pinTriesLeft(inSig ? sigcard::kSignaturePinRef : sigcard::kCsaPasswordRef);
    return respond(a, {0x90, left.value_or(0)});
}

}  // namespace zv::sim
