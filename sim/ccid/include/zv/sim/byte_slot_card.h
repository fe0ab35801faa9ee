// A byte-level card model (an ISO card with its ATR, PPS, T=0 or T=1, a memory card) in a slot
// of the simulated CCID reader. At TPDU level each XfrBlock's data goes to the card and its
// answer comes back whole; at character level (wLevelParameter the count to read) as many
// bytes as asked. Per voltage an ATR of its own, or mute.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zv/sim/byte_card.h"
#include "zv/sim/ccid_reader.h"

namespace zv::sim {

class ByteSlotCard : public CcidCard {
  public:
    ByteSlotCard(std::shared_ptr<ByteCard> card, bool characterLevel)
        : m_card(std::move(card)), m_character(characterLevel) {}

    // Set before the card is used.
    std::map<std::uint8_t, std::vector<std::uint8_t>> atrAt;  // voltage -> ATR; empty: mute
    std::vector<std::uint8_t> ppsAnswer;  // the answer to a PPS request (empty: its echo)

    std::vector<std::uint8_t> powerOn(std::uint8_t voltage) override;
    void powerOff() override;
    std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>& data,
                                       std::uint16_t level) override;
    // The voltages of the power-ons so far.
    std::vector<std::uint8_t> voltages() const;

  private:
    mutable std::mutex m_lock;
    std::shared_ptr<ByteCard> m_card;
    bool m_character;
    std::deque<std::uint8_t> m_pending;
    std::vector<std::uint8_t> m_voltages;
};

}  // namespace zv::sim
