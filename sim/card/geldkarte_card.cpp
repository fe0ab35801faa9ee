/*
 * Answers a purse card's command APDUs from a balance, a sequence number and a list of past
 * debits. The card must be powered on and its application selected before records can be read or
 * money taken. A debit must quote the current sequence number, and each success advances it, so
 * the same command is refused when sent again. The public entry points take the mutex; the private
 * record and debit handlers rely on transmit already holding it.
 */
#include "zv/sim/geldkarte_card.h"

#include <algorithm>

namespace zv::sim {
namespace {

void putBe(Bytes& out, uint32_t value, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Big-endian read; four bytes at most fit, and a longer input would lose its leading ones.
uint32_t be(std::span<const uint8_t> in) {
    uint32_t v = 0;
    for (uint8_t b : in) v = v << 8 | b;
    return v;
}

Bytes bcd(const std::string& digits) {
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
    }
    return out;
}

}  // namespace

GeldKarteCard::GeldKarteCard() : GeldKarteCard(Options{}) {}

GeldKarteCard::GeldKarteCard(Options options)
    : m_options(std::move(options)), m_balance(m_options.balance), m_sequence(m_options.sequence) {}

uint32_t GeldKarteCard::balance() const {
    std::lock_guard lock(m_mutex);
    return m_balance;
}

uint16_t GeldKarteCard::sequence() const {
    std::lock_guard lock(m_mutex);
    return m_sequence;
}

std::vector<GeldKarteDebit> GeldKarteCard::debits() const {
    std::lock_guard lock(m_mutex);
    return m_debits;
}

Bytes GeldKarteCard::atr() const {
    static const Bytes historical{'Z', 'V', 'G', 'K'};
    return makeAtr(m_options.protocol, historical);
}

Protocol GeldKarteCard::protocol() const { return m_options.protocol; }

bool GeldKarteCard::powered() const {
    std::lock_guard lock(m_mutex);
    return m_powered;
}

Bytes GeldKarteCard::powerOn() {
    std::lock_guard lock(m_mutex);
    m_powered = true;
    m_selected = false;
    // Calling atr() under the lock works because it reads only the options and takes no lock
    // itself.
    return atr();
}

void GeldKarteCard::powerOff() {
    std::lock_guard lock(m_mutex);
    m_powered = false;
    m_selected = false;
}

Bytes GeldKarteCard::reset() { return powerOn(); }

// Builds 16 bytes: 5 of card number (cut or zero-filled), 3 of currency (blank-filled), 3 each of
// balance and maximum, 2 of sequence.
Bytes GeldKarteCard::purseRecord() const {
    Bytes r = bcd(m_options.cardNumber);
    r.resize(5, 0);
    for (size_t i = 0; i < 3; ++i) {
        r.push_back(i < m_options.currency.size() ? static_cast<uint8_t>(m_options.currency[i])
                                                  : ' ');
    }
    putBe(r, m_balance, 3);
    putBe(r, m_options.maximum, 3);
    putBe(r, m_sequence, 2);
    return r;
}

Bytes GeldKarteCard::readRecord(const Apdu& a) const {
    if (!m_selected) return statusWord(0x6985);
    if (a.p2 == 0x0C && a.p1 == 1) return withStatus(purseRecord(), 0x9000);
    if (a.p2 == 0x14 && a.p1 >= 1 && a.p1 <= m_debits.size()) {
        // Record 1 is the newest debit: with three stored, P1 = 1 reads index 2 and P1 = 3 reads
        // index 0.
        const GeldKarteDebit& d = m_debits[m_debits.size() - a.p1];
        Bytes r;
        putBe(r, d.amount, 3);
        putBe(r, d.sequence, 2);
        putBe(r, d.balanceAfter, 3);
        r.insert(r.end(), d.terminal.begin(), d.terminal.end());
        return withStatus(r, 0x9000);
    }
    return statusWord(0x6A83);
}

Bytes GeldKarteCard::debit(const Apdu& a) {
    if (!m_selected) return statusWord(0x6985);
    // The data are 3 bytes of amount, 2 of sequence and 4 of terminal.
    if (a.data.size() != 9) return statusWord(0x6700);
    const uint32_t amount = be(std::span(a.data).subspan(0, 3));
    const auto sequence = static_cast<uint16_t>(be(std::span(a.data).subspan(3, 2)));
    if (sequence != m_sequence) return statusWord(0x6982);
    if (amount == 0 || amount > m_balance) return statusWord(0x6A80);
    // All checks come first, so a refusal changes nothing. With balance 5000, amount 00 04 D2
    // (1234) leaves 3766, answered as 00 0E B6.
    m_balance -= amount;
    m_debits.push_back({amount, m_sequence, m_balance, Bytes(a.data.begin() + 5, a.data.end())});
    ++m_sequence;
    Bytes r;
    putBe(r, m_balance, 3);
    putBe(r, m_sequence, 2);
    return withStatus(r, 0x9000);
}

Bytes GeldKarteCard::transmit(std::span<const uint8_t> raw) {
    std::lock_guard lock(m_mutex);
    if (!m_powered) return {};
    const std::optional<Apdu> a = parseApdu(raw);
    if (!a) return statusWord(0x6700);
    if (a->cla == 0x00 && a->ins == 0xA4) {
        // A failed SELECT also drops an earlier selection.
        m_selected = a->p1 == 0x04 && a->data == kGeldKarteAid;
        return statusWord(m_selected ? 0x9000 : 0x6A82);
    }
    if (a->cla == 0x00 && a->ins == 0xB2) return readRecord(*a);
    if (a->cla == 0x80 && a->ins == 0x30) return debit(*a);
    if (a->cla != 0x00 && a->cla != 0x80) return statusWord(0x6E00);
    return statusWord(0x6D00);
}

}  // namespace zv::sim
