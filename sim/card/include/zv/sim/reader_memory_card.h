// A synchronous memory card as a reader that handles memory cards itself presents it (the
// byte-level model for native readers is zv::sim::MemoryCard of sim/bytecard): the ATR
// of the memory chip (not ISO/IEC 7816-3, so pcsc-lite offers it only a raw connection), and
// SELECT FILE and READ BINARY of its memory, which the reader carries out on the chip. The
// card's memory is one transparent file: selected as the MF 3F00, or by one of its application
// names (the German health insurance card's D2 76 00 00 01 01, say).
#pragma once

#include <mutex>
#include <vector>

#include "zv/sim/card.h"

namespace zv::sim {

class ReaderMemoryCard : public SimCard {
  public:
    struct Options {
        Bytes atr = {0xA2, 0x13, 0x10, 0x91};
        Bytes memory;
        std::vector<Bytes> applicationNames;
    };

    explicit ReaderMemoryCard(Options options);

    Bytes atr() const override;
    // What the reader reports for the card: T=0, as Windows readers present memory cards.
    Protocol protocol() const override;
    bool powered() const override;
    Bytes powerOn() override;
    void powerOff() override;
    Bytes reset() override;
    // SELECT FILE (00 A4: P1 00 with 3F 00, P1 04 with an application name) and READ BINARY
    // (00 B0, offset P1 P2, Le 00 = 256, the memory selected first); 62 82 with the bytes up to
    // the end, 6B 00 for an offset outside, 69 85 before a SELECT, 6A 82 for another file,
    // 6D 00 for another instruction, 6E 00 for another class.
    Bytes transmit(std::span<const uint8_t> apdu) override;

  private:
    const Options m_options;
    mutable std::mutex m_mutex;
    bool m_powered = false;
    bool m_selected = false;
};

}  // namespace zv::sim
