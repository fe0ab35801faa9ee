// The plainest card: it answers every command with the command's own bytes and 90 00, so that
// answers of any length come back and a test sees at once what reached the card.
#pragma once

#include <atomic>

#include "zv/sim/card.h"

namespace zv::sim {

// Subclasses that answer otherwise override transmit and keep the power handling.
class ApduEchoCard : public SimCard {
  public:
    // The ATR made for the protocol.
    explicit ApduEchoCard(Protocol p = Protocol::T1);
    // This ATR as it stands, for a card of this protocol.
    explicit ApduEchoCard(Bytes atr, Protocol p = Protocol::T1);

    Bytes atr() const override;
    Protocol protocol() const override;
    bool powered() const override;
    Bytes powerOn() override;
    void powerOff() override;
    Bytes reset() override;
    Bytes transmit(std::span<const uint8_t> apdu) override;

  private:
    const Protocol m_protocol;
    const Bytes m_atr;
    std::atomic<bool> m_powered{false};
};

}  // namespace zv::sim
