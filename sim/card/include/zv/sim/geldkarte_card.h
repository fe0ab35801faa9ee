// A GeldKarte purse card: card number, currency, balance and maximum (in cents), a sequence
// counter and the log of its debits, reached with ISO 7816-4 commands of our own:
//
//   00 A4 04 0C 08 <kGeldKarteAid>       SELECT the purse application
//   00 B2 01 0C 00                       READ RECORD 1 of SFI 1: the purse record (16 bytes:
//                                        card number 5 BCD, currency 3, balance 3, maximum 3,
//                                        sequence 2, big-endian)
//   00 B2 nn 14 00                       READ RECORD nn of SFI 2: debit nn, newest first (12
//                                        bytes: amount 3, sequence 2, balance after 3, terminal 4)
//   80 30 00 00 09 <amount 3> <sequence 2> <terminal 4>
//                                        DEBIT: the sequence must be the card's; answers the new
//                                        balance (3) and sequence (2)
//
// Refusals: 69 85 without a selected application, 67 00 a wrong length, 69 82 a sequence that is
// not the card's, 6A 80 an amount of 0 or above the balance, 6A 83 no such record.
#pragma once

#include <mutex>
#include <string>

#include "zv/sim/card.h"

namespace zv::sim {

inline const Bytes kGeldKarteAid{0xF0, 0x5A, 0x56, 0x47, 0x4B, 0x41, 0x52, 0x54};

struct GeldKarteDebit {
    uint32_t amount = 0;
    uint16_t sequence = 0;  // the card's sequence before the debit
    uint32_t balanceAfter = 0;
    Bytes terminal;  // 4 bytes
};

class GeldKarteCard : public SimCard {
  public:
    struct Options {
        std::string cardNumber = "6726001234";  // 10 digits
        std::string currency = "EUR";
        uint32_t balance = 5000;
        uint32_t maximum = 20000;
        uint16_t sequence = 1;
        Protocol protocol = Protocol::T1;
    };

    GeldKarteCard();
    explicit GeldKarteCard(Options options);

    uint32_t balance() const;
    uint16_t sequence() const;
    std::vector<GeldKarteDebit> debits() const;  // oldest first
    const Options& options() const { return m_options; }

    Bytes atr() const override;
    Protocol protocol() const override;
    bool powered() const override;
    Bytes powerOn() override;
    void powerOff() override;
    Bytes reset() override;
    Bytes transmit(std::span<const uint8_t> apdu) override;

  private:
    Bytes purseRecord() const;
    Bytes readRecord(const Apdu& a) const;
    Bytes debit(const Apdu& a);

    const Options m_options;
    mutable std::mutex m_mutex;
    bool m_powered = false;
    bool m_selected = false;
    uint32_t m_balance;
    uint16_t m_sequence;
    std::vector<GeldKarteDebit> m_debits;
};

}  // namespace zv::sim
