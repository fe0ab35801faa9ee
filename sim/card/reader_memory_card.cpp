/*
 * Answers SELECT FILE and READ BINARY from a fixed block of bytes held in the options. Power and
 * selection are the only state that changes, and one mutex guards both. A command passes the
 * power, parsing and class checks before its instruction is looked at, and a read succeeds only
 * after a SELECT that matched since the last power-on or reset.
 */
#include "zv/sim/reader_memory_card.h"

#include <algorithm>

namespace zv::sim {
namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kOffsetOutside = 0x6B00;
constexpr uint16_t kWrongIns = 0x6D00;
constexpr uint16_t kWrongCla = 0x6E00;

const Bytes kMf{0x3F, 0x00};

}  // namespace

ReaderMemoryCard::ReaderMemoryCard(Options options) : m_options(std::move(options)) {}

Bytes ReaderMemoryCard::atr() const { return m_options.atr; }

Protocol ReaderMemoryCard::protocol() const { return Protocol::T0; }

bool ReaderMemoryCard::powered() const {
    std::lock_guard lock(m_mutex);
    return m_powered;
}

Bytes ReaderMemoryCard::powerOn() {
    std::lock_guard lock(m_mutex);
    m_powered = true;
    m_selected = false;
    return m_options.atr;
}

void ReaderMemoryCard::powerOff() {
    std::lock_guard lock(m_mutex);
    m_powered = false;
    m_selected = false;
}

// Takes no lock here: powerOn locks the mutex itself, and std::mutex cannot be locked twice by one
// thread. A reset also powers a card that was off.
Bytes ReaderMemoryCard::reset() { return powerOn(); }

Bytes ReaderMemoryCard::transmit(std::span<const uint8_t> raw) {
    std::lock_guard lock(m_mutex);
    // Without power the answer is empty, with not even a status word.
    if (!m_powered) return {};
    const auto apdu = parseApdu(raw);
    if (!apdu) return statusWord(kWrongLength);
    if (apdu->cla != 0x00) return statusWord(kWrongCla);
    if (apdu->ins == 0xA4) {
        const auto& names = m_options.applicationNames;
        bool found = false;
        if (apdu->p1 == 0x00) {
            found = apdu->data == kMf;
        } else if (apdu->p1 == 0x04) {
            found = std::find(names.begin(), names.end(), apdu->data) != names.end();
        } else {
            return statusWord(kWrongP1P2);
        }
        // A SELECT that finds nothing also drops an earlier selection, so reads then get 69 85; a
        // wrong P1 returns above and leaves it standing.
        m_selected = found;
        return statusWord(found ? kOk : kFileNotFound);
    }
    if (apdu->ins == 0xB0) {
        if (!apdu->data.empty()) return statusWord(kWrongLength);
        if (!m_selected) return statusWord(kConditionsNotSatisfied);
        // With the top bit of P1 refused, offsets end at 7F FF (32767).
        if (apdu->p1 & 0x80) return statusWord(kWrongP1P2);
        const size_t offset = static_cast<size_t>(apdu->p1) << 8 | apdu->p2;
        const Bytes& memory = m_options.memory;
        if (offset >= memory.size()) return statusWord(kOffsetOutside);
        // A command without Le asks for 256 bytes too. With 300 bytes of memory, offset 01 00 and
        // 256 wanted, n is 44 and the status 62 82.
        const size_t wanted = apdu->le.value_or(256);
        const size_t n = std::min(wanted, memory.size() - offset);
        const auto first = memory.begin() + static_cast<std::ptrdiff_t>(offset);
        return withStatus(Bytes(first, first + static_cast<std::ptrdiff_t>(n)),
                          n < wanted ? kEndOfFile : kOk);
    }
    return statusWord(kWrongIns);
}

}  // namespace zv::sim
