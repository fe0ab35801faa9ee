// What a keypad PIN entry's answer leads to, as tables: the status word of the reader exception
// picks a row, the row says whether the operation passes the exception on (with a text for the
// user), makes a new attempt after a message, or ends because the entry was cancelled or timed
// out. Verification, changes and resets each have their own rows.
#pragma once

#include <cstdint>
#include <span>

#include "reader/Bytelist.h"
#include "reader/Results.h"

namespace zv::bnkseal {

enum class PinOutcome {
    PassOn,   // thrown on, with the row's text when it has one
    Retry,    // the row's message for 2.5 s, then a new entry
    Timeout,  // ended: 00 01 02 08 00 00 (the reader's time-out, the card pulled)
    Cancel,   // ended: 00 01 02 09 00 00
};

struct PinAnswer {
    std::uint8_t sw1;
    std::uint8_t sw2;
    std::uint8_t sw2Mask;  // F0: any retry count
    PinOutcome outcome;
    const char* text;  // the user's text, or the two lines of the message before a retry
};

// The first row whose status word matches; null for none or a status word of another length.
const PinAnswer* findPinAnswer(std::span<const PinAnswer> rows, const C_Bytelist& sw);

// The end of an entry by the user or the reader: a new exception, category 1, with status word
// 90 00 and the text "Vorgang abgebrochen.".
[[noreturn]] void throwEntryEnded(PinOutcome outcome);

// An entry that the card keeps answering "try again" without counting down ends after this
// many: the card's own retry counter ends a real run long before.
inline constexpr unsigned kMostPinEntries = 16;

}  // namespace zv::bnkseal
