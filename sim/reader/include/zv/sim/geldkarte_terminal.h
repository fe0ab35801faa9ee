// The GeldKarte application of a card terminal, as its reader-direct answers: the commands
// 20 20 to 20 27 (P2 01 the fast variants) read and debit the purse card in the slot with the
// card's own commands and reply in tagged parts with a status word:
//
//   20 20 read card data     61 <purse record 16> 62 <card number 5, balance 3, sequence 2>
//   20 21 initiate a debit   data: amount (3 bytes, cents); 61 <amount 3, balance 3,
//                            sequence 2> 62 <card number, amount, sequence>
//   20 22, 20 23, 20 24      debit what was initiated: 61 <balance 3, sequence 2>
//                            63 <card number 5, amount 3, balance 3, sequence 2, terminal 4>,
//                            status word 62 00 (the transaction is done)
//   20 25, 20 26 finish      90 00; a debit initiated but not done is dropped
//   20 27 error              06 <6 bytes> 00; the code is kept, the transaction dropped; 90 00
//
// Refusals carry tag 60 with a 6-byte code E0 <reason> <card SW1 SW2> 00 00 and an error status
// word. Tests script the next replies (error codes, error status words, malformed bodies) or
// silence, and see every command.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "zv/sim/card.h"

namespace zv::sim {

enum class GeldKarteRefusal : uint8_t {
    NoCard = 1,
    NoPurse = 2,
    Balance = 3,
    NothingInitiated = 4,
    CardRefused = 5,
    BadCommand = 6,
};

class GeldKarteTerminal {
  public:
    explicit GeldKarteTerminal(Bytes terminalId = {0x5A, 0x56, 0x00, 0x01});

    // True for the commands this application answers.
    static bool handles(std::span<const uint8_t> command);
    // The reply with its status word; nothing when the terminal stays silent. card may be null.
    std::optional<Bytes> answer(std::span<const uint8_t> command, SimCard* card);

    // The next replies, in order, in place of the application's own.
    void script(Bytes reply);
    void scriptSilence();

    std::vector<Bytes> commands() const;
    std::vector<Bytes> reportedErrors() const;

  private:
    Bytes run(uint8_t ins, std::span<const uint8_t> data, SimCard* card);
    // Powers and selects the purse; nothing when it answered, else the refusal.
    std::optional<Bytes> selectPurse(SimCard* card);

    const Bytes m_terminalId;
    mutable std::mutex m_mutex;
    std::deque<std::optional<Bytes>> m_script;
    std::vector<Bytes> m_commands;
    std::vector<Bytes> m_errors;
    std::optional<uint32_t> m_pending;
};

}  // namespace zv::sim
