/*
 * Picks table rows in order, so a row with an exact mask must stand before a wider one, and raises
 * the exception for ended entries.
 */
#include "reader/PinAnswers.h"

#include "reader/CardTrace.h"

namespace zv::bnkseal {

const PinAnswer* findPinAnswer(std::span<const PinAnswer> rows, const C_Bytelist& sw) {
    if (sw.size() != 2) return nullptr;
    for (const PinAnswer& a : rows) {
        // With mask F0, 63 C2 matches a row for 63 C0.
        if (sw[0] == a.sw1 && (sw[1] & a.sw2Mask) == a.sw2) return &a;
    }
    return nullptr;
}

void throwEntryEnded(PinOutcome outcome) {
    C_ReaderException e(1, makeErrorCode(0x02, outcome == PinOutcome::Cancel ? 0x09 : 0x08),
                        bytes({0x90, 0x00}));
    e.text = kTextAborted;
    throw e;
}

}  // namespace zv::bnkseal
