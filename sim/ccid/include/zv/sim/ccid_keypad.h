// The keypad of a PIN-pad CCID reader: a PC_to_RDR_Secure for PIN verification or modification
// (bPINOperation 0 or 1, the CCID PIN structure, the APDU) runs an entry with scripted keys, the
// typed PIN is put into the APDU where and as the structure says, and the completed APDU goes to
// the card in the slot, whose answer (its own status word) is the reply. The keypad's own ends
// are the reply's bError: time-out 0xF0, cancel 0xEF, new PINs that differ 0xC0, too few digits
// 0xBE. Only the card ever sees the PIN; the host sees the structure with its placeholders.
// APDU level: the completed APDU is one exchange with the card.
//
//   auto keypad = std::make_shared<zv::sim::CcidKeypad>();
//   model->setKeypad(keypad);
//   model->insertCard(0, std::make_shared<zv::sim::SimCardSlot>(zv::sim::makeDemoCard(...)));
//   keypad->pressKeys("1234E");
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zv/sim/card.h"
#include "zv/sim/ccid_reader.h"

namespace zv::sim {

// The reader's key codes, as PC/SC's key polls report them.
inline constexpr std::uint8_t kKeypadDigit = 0x2B, kKeypadEnter = 0x0D, kKeypadCancel = 0x1B,
                              kKeypadBackspace = 0x08, kKeypadTimeout = 0x40;

// The keypad's own ends of an entry (bError of the reply).
inline constexpr std::uint8_t kPinTimeout = 0xF0, kPinCancelled = 0xEF, kPinMismatch = 0xC0,
                              kPinTooShort = 0xBE;

class CcidKeypad {
  public:
    // The reader's own time limit for an entry whose bTimeOut is 0.
    static constexpr std::chrono::seconds kDefaultTimeout{30};

    // Keys for the next entries, in order: '0'-'9' digits, '<' correction, 'E' OK, 'C' cancel,
    // 'T' no key until the entry's time-out. An entry that runs out of keys times out.
    void pressKeys(std::string_view keys);
    std::size_t keysLeft() const;

    struct Outcome {
        Bytes data;                           // the card's answer when the entry went through
        std::uint8_t error = 0;               // else the keypad's bError
        Bytes keys;                           // the key codes of the entry, in order
        std::chrono::milliseconds waited{0};  // the time-out the entry waited out, if any
        Bytes cardCommand;                    // what the card got (empty when it got nothing)
    };
    // One PC_to_RDR_Secure's data (bPINOperation first) against the card in the slot. A
    // malformed message gives bError the offset of the field at fault in the message.
    Outcome enter(const Bytes& secureData, CcidCard& card);

    // The commands the card got from the keypad, one per entry that went through.
    std::vector<Bytes> cardCommands() const;

  private:
    mutable std::mutex m_lock;
    std::deque<char> m_keys;
    std::vector<Bytes> m_cardCommands;
};

// A card model of `card/` at APDU level in a slot of the simulated CCID reader: each exchange
// is one command APDU to the card, its response whole.
class SimCardSlot : public CcidCard {
  public:
    explicit SimCardSlot(std::shared_ptr<SimCard> card) : m_card(std::move(card)) {}
    Bytes powerOn(std::uint8_t) override { return m_card->powerOn(); }
    void powerOff() override { m_card->powerOff(); }
    Bytes exchange(const Bytes& data, std::uint16_t) override { return m_card->transmit(data); }

  private:
    std::shared_ptr<SimCard> m_card;
};

}  // namespace zv::sim
