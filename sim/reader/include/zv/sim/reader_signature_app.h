// The signature application in the firmware of the maker's keypad readers, as its reader-direct
// answers: it holds the activation ID of the card session the host started and a signature
// counter that says how many signatures the card may still make before the signature PIN is
// asked again.
//
//   20 30 00 00 00            start: a new random activation ID, 90 00 (64 A1 without a card)
//   20 31 00 00 04 <ID>       the counter and 90 00 while active under that ID and the card of
//                             the start is still in the slot; 69 85 otherwise
//   20 32 N 00 00             sets the counter to N; 90 00 (69 85 when nothing is active)
//   20 33 00 00 00            ends the activation: 90 00, or 69 85 when nothing was active
//   00 A4 00 00 02 00 20      selects the firmware file; 00 B0 00 00 00 then reads its text
//
// The counter goes down by one with each signature (a PSO COMPUTE DIGITAL SIGNATURE the card
// answers 90 00) and back to 0 when the card is powered anew, since the card then forgets its
// PIN.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "zv/sim/card.h"

namespace zv::sim {

class ReaderSignatureApplication {
  public:
    explicit ReaderSignatureApplication(std::string firmwareText = "ZORVA KT-FW V02.14");

    // True for the commands this application answers.
    static bool handles(std::span<const uint8_t> command);
    // The reply with its status word; card is the one in the slot (may be null).
    Bytes answer(std::span<const uint8_t> command, const std::shared_ptr<SimCard>& card);

    // What went to the card and what it answered: signatures count down.
    void observeCardCommand(std::span<const uint8_t> apdu, std::span<const uint8_t> answer);
    void cardPowered();

    // Inspection.
    std::optional<Bytes> activationId() const;
    uint8_t counter() const;
    unsigned starts() const;

  private:
    const std::string m_firmware;
    mutable std::mutex m_mutex;
    std::optional<Bytes> m_id;
    std::weak_ptr<SimCard> m_card;
    uint8_t m_counter = 0;
    unsigned m_starts = 0;
    bool m_firmwareSelected = false;
};

}  // namespace zv::sim
