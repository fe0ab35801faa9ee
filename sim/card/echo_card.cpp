/*
 * Answers a command with the command's own bytes and 90 00, so the layers above can be tested
 * without card logic; a power-on or reset just returns the ATR given or built at construction.
 */
#include "zv/sim/echo_card.h"

#include <utility>

namespace zv::sim {

ApduEchoCard::ApduEchoCard(Protocol p) : m_protocol(p), m_atr(makeAtr(p)) {}

ApduEchoCard::ApduEchoCard(Bytes atr, Protocol p) : m_protocol(p), m_atr(std::move(atr)) {}

Bytes ApduEchoCard::atr() const { return m_atr; }

Protocol ApduEchoCard::protocol() const { return m_protocol; }

bool ApduEchoCard::powered() const { return m_powered; }

Bytes ApduEchoCard::powerOn() {
    m_powered = true;
    return m_atr;
}

void ApduEchoCard::powerOff() { m_powered = false; }

Bytes ApduEchoCard::reset() { return powerOn(); }

Bytes ApduEchoCard::transmit(std::span<const uint8_t> apdu) { return withStatus(apdu, 0x9000); }

}  // namespace zv::sim
