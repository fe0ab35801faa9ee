/*
 * Lets a reader slot talk to m_card in raw bytes. What the card answers gathers in m_pending and
 * leaves either whole or, when m_character is set, at most `level` bytes per exchange; a power-on
 * empties the queue.
 */
#include "zv/sim/byte_slot_card.h"

namespace zv::sim {

std::vector<std::uint8_t> ByteSlotCard::powerOn(std::uint8_t voltage) {
    std::lock_guard g(m_lock);
    m_voltages.push_back(voltage);
    m_pending.clear();
    // An entry for this voltage stands in for the card's ATR, even an empty one, and m_card is
    // then not reset.
    const auto own = atrAt.find(voltage);
    if (own != atrAt.end()) return own->second;
    return m_card->coldReset();
}

void ByteSlotCard::powerOff() {
    std::lock_guard g(m_lock);
    m_card->powerOff();
}

std::vector<std::uint8_t> ByteSlotCard::exchange(const std::vector<std::uint8_t>& data,
                                                 std::uint16_t level) {
    std::lock_guard g(m_lock);
    // Taken as a PPS request and kept from the card; an unchanged echo accepts the proposal.
    if (data.size() == 4 && data[0] == 0xFF) return ppsAnswer.empty() ? data : ppsAnswer;
    if (!data.empty()) {
        const auto a = m_card->receive(data);
        m_pending.insert(m_pending.end(), a.bytes.begin(), a.bytes.end());
    }
    std::vector<std::uint8_t> out;
    if (!m_character) {
        out.assign(m_pending.begin(), m_pending.end());
        m_pending.clear();
        return out;
    }
    // Five pending bytes read at level 2 come out as 2, 2 and 1; empty data fetches the rest.
    while (out.size() < level && !m_pending.empty()) {
        out.push_back(m_pending.front());
        m_pending.pop_front();
    }
    return out;
}

std::vector<std::uint8_t> ByteSlotCard::voltages() const {
    std::lock_guard g(m_lock);
    return m_voltages;
}

}  // namespace zv::sim
