/*
 * Simulates memory cards that have no command processor, where a type byte fixes the size, the
 * default first bytes and the code rules. A reset powers the card and drops any verification;
 * reads and writes then work on one byte array. On protected types memoryCommand runs the code
 * check in a fixed order: clear a counter bit, compare each code byte, set the counter back. Only
 * that last step sets m_verified, which opens writing. Public methods take m_mutex, while
 * counterRef, startAttempt and compare rely on the lock memoryCommand already holds.
 */
#include "zv/sim/sync_memory_card.h"

#include <algorithm>
#include <stdexcept>

namespace zv::sim {
namespace {

constexpr uint16_t kCounter81 = 0x3FD;
constexpr uint16_t kCode81 = 0x3FE;

Bytes defaultAtr(uint8_t type) {
    switch (type) {
        case 0x80:
            return {0x82, 0x13, 0x10, 0x91};
        case 0x81:
            return {0x92, 0x23, 0x10, 0x91};
        case 0x82:
            return {0xA2, 0x13, 0x10, 0x91};
        default:
            return {0xFF, 0xFF, 0xFF, 0xFF};
    }
}

}  // namespace

std::size_t SyncMemoryCard::sizeOf(uint8_t type) {
    switch (type) {
        case 0x80:
            return 2048;
        case 0x81:
            return 1024;
        case 0x82:
        case 0x93:
            return 256;
        case 0x83:
            return 32768;
        case 0x90:
        case 0x91:
            return 52;
        case 0x92:
            return 13;
        default:
            throw std::invalid_argument("no such memory card type");
    }
}

SyncMemoryCard::SyncMemoryCard(SyncMemoryOptions options)
    : m_type(options.type), m_muteReset(options.muteReset), m_memory(std::move(options.memory)) {
    const std::size_t size = sizeOf(m_type);
    if (m_memory.empty()) m_memory = defaultAtr(m_type);
    // A short image is padded with FF and a long one cut. With no image, type 0x80 holds 82 13 10
    // 91 and then 2044 bytes of FF.
    m_memory.resize(size, 0xFF);
    m_code = options.code.empty() ? Bytes(codeLength(), 0xFF) : std::move(options.code);
    if (m_code.size() != codeLength()) throw std::invalid_argument("code length of the type");
    const uint8_t full = m_type == 0x81 ? 0xFF : 0x07;
    // Zero means the option was not given, so the card starts with all tries: FF for type 0x81, 07
    // otherwise.
    const uint8_t counter = options.counter ? options.counter : full;
    // Type 0x81 keeps counter and code inside the array at 3FD to 3FF, over whatever the image had
    // there.
    if (m_type == 0x81) {
        m_memory[kCounter81] = counter;
        std::copy(m_code.begin(), m_code.end(), m_memory.begin() + kCode81);
    } else {
        m_securityCounter = counter;
    }
}

Bytes SyncMemoryCard::coldReset() {
    std::lock_guard guard(m_mutex);
    m_powered = true;
    m_verified = false;
    // An open attempt ends here, but the counter is left alone, so tries already spent stay spent.
    m_attempt = false;
    if (m_muteReset) return {0xFF, 0xFF, 0xFF, 0xFF};
    return Bytes(m_memory.begin(), m_memory.begin() + 4);
}

Bytes SyncMemoryCard::warmReset() { return coldReset(); }

void SyncMemoryCard::powerOff() {
    std::lock_guard guard(m_mutex);
    m_powered = false;
    m_verified = false;
}

bool SyncMemoryCard::powered() const {
    std::lock_guard guard(m_mutex);
    return m_powered;
}

std::optional<Bytes> SyncMemoryCard::readMemory(uint16_t address, uint16_t length) {
    std::lock_guard guard(m_mutex);
    if (!m_powered || address >= m_memory.size()) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(length, m_memory.size() - address);
    Bytes out(m_memory.begin() + address, m_memory.begin() + address + static_cast<long>(n));
    if (m_type == 0x81 && !m_verified) {
        // The code bytes read as FF until the code is verified.
        for (std::size_t i = 0; i < n; ++i) {
            // The test uses the absolute address, so a read from 3FD masks only its last two bytes
            // and still shows the counter.
            if (address + i >= kCode81) out[i] = 0xFF;
        }
    }
    return out;
}

bool SyncMemoryCard::writeMemory(uint16_t address, uint8_t value) {
    std::lock_guard guard(m_mutex);
    if (!m_powered || address >= m_memory.size()) return false;
    // The protected chips ignore writes until the code is verified; the counter and the code
    // of type 0x81 change only through their own commands.
    if (m_writeFail || (protectedType() && !m_verified) ||
        (m_type == 0x81 && address >= kCounter81 && !m_verified)) {
        // True only says that the card was powered and the address exists; the caller has to read
        // back to learn whether the byte changed.
        return true;
    }
    if (m_memory[address] != value) ++m_writes;
    m_memory[address] = value;
    // compare() works on m_code, so the copy in memory and m_code must change together.
    if (m_type == 0x81 && address >= kCode81) m_code[address - kCode81] = value;
    return true;
}

uint8_t& SyncMemoryCard::counterRef() {
    return m_type == 0x81 ? m_memory[kCounter81] : m_securityCounter;
}

void SyncMemoryCard::startAttempt() {
    m_attempt = true;
    m_compared = 0;
    m_allMatched = true;
}

void SyncMemoryCard::compare(std::size_t index, uint8_t value) {
    if (!m_attempt || index >= m_code.size()) return;
    // Each index has its own bit, so sending one byte twice cannot stand in for a missing one.
    m_compared |= 1u << index;
    if (m_code[index] != value) m_allMatched = false;
}

// No value means the command was not taken at all; an empty answer means it was taken, even if it
// changed nothing.
std::optional<Bytes> SyncMemoryCard::memoryCommand(std::span<const uint8_t> command) {
    std::lock_guard guard(m_mutex);
    if (!m_powered || command.size() != 4 || !protectedType()) return std::nullopt;
    const uint8_t op = command[0];
    const uint16_t address = static_cast<uint16_t>(command[1] << 8 | command[2]);
    const uint8_t data = command[3];
    uint8_t& counter = counterRef();
    // A three-byte code needs the mask 7, a two-byte code 3. One mismatch spoils the attempt until
    // startAttempt runs again.
    const bool codeDone = m_attempt && m_allMatched && m_compared == (1u << m_code.size()) - 1;
    // Setting counter bits back is the chip's proof of a good compare.
    auto setCounter = [&](uint8_t value) {
        if (m_verified) {
            counter = value;
        } else if ((value & ~counter) == 0) {
            // The value adds no bit here: 07 to 06 passes freely, 06 to 07 needs codeDone. Writing
            // the same value opens no attempt, so at 0 no new one can begin.
            if (value != counter) startAttempt();
            counter = value;
        } else if (codeDone) {
            counter = value;
            m_verified = true;
            m_attempt = false;
        }
    };
    if (m_type == 0x82) {
        switch (op) {
            case 0x31: {
                // The counter is always readable; the code bytes stay 0 until verification.
                Bytes out{counter, 0, 0, 0};
                if (m_verified) std::copy(m_code.begin(), m_code.end(), out.begin() + 1);
                return out;
            }
            case 0x39:
                if (address == 0) {
                    setCounter(data);
                } else if (address <= 3 && m_verified) {
                    m_code[address - 1] = data;
                }
                return Bytes{};
            case 0x33:
                if (address >= 1 && address <= 3) compare(address - 1u, data);
                return Bytes{};
            default:
                return std::nullopt;
        }
    }
    switch (op) {
        case 0xF2:
            if (address != kCounter81) return Bytes{};
            // The AND lets this command only clear bits: FF with data FE gives FE.
            setCounter(static_cast<uint8_t>(counter & data));
            return Bytes{};
        case 0xCD:
            if (address >= kCode81 && address < kCode81 + 2) {
                compare(address - kCode81, data);
            }
            return Bytes{};
        case 0xF3:
            if (address == kCounter81) setCounter(0xFF);
            return Bytes{};
        default:
            return std::nullopt;
    }
}

void SyncMemoryCard::setWriteFail(bool fail) {
    std::lock_guard guard(m_mutex);
    m_writeFail = fail;
}

Bytes SyncMemoryCard::memory() const {
    std::lock_guard guard(m_mutex);
    return m_memory;
}

uint8_t SyncMemoryCard::counter() const {
    std::lock_guard guard(m_mutex);
    return m_type == 0x81 ? m_memory[kCounter81] : m_securityCounter;
}

bool SyncMemoryCard::verified() const {
    std::lock_guard guard(m_mutex);
    return m_verified;
}

unsigned SyncMemoryCard::writes() const {
    std::lock_guard guard(m_mutex);
    return m_writes;
}

}  // namespace zv::sim
