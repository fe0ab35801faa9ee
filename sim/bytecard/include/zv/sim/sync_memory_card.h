// Synchronous memory cards: main memory read and written byte by byte, the answer to reset of
// the first four memory bytes, and for the two protected types a secret code (PSC) with its
// error counter, checked by the card's own compare commands. Until the code is verified the
// protected cards ignore writes, as the chips do.
//
// Card commands (memoryCommand: command, address high, address low, data):
//   type 0x82, 256 bytes, 3-byte code in the security memory [EC, PSC1, PSC2, PSC3]:
//     31 read security memory (answers 4 bytes; the code reads as 00 until verified),
//     39 update security memory (the counter may only lose bits until verified),
//     33 compare one code byte (addresses 1 to 3).
//   type 0x81, 1024 bytes, counter at 3FD and 2-byte code at 3FE-3FF of the memory:
//     F2 write the counter (bits may only be cleared), CD compare one code byte,
//     F3 erase the counter (to FF; taken only right after a matching compare).
// A verification is: clear one counter bit, compare every code byte, set the counter back.
#pragma once

#include <mutex>

#include "zv/sim/byte_card.h"

namespace zv::sim {

struct SyncMemoryOptions {
    uint8_t type = 0x82;  // 0x80-0x83 or 0x90-0x93
    // Main memory; shorter contents are filled with FF up to the type's size. Empty: the
    // type's answer to reset in the first four bytes.
    Bytes memory{};
    Bytes code{};            // the PSC: 0x81 two bytes, 0x82 three (default all FF)
    uint8_t counter = 0;     // 0: the type's full counter (0x81 FF, 0x82 07)
    bool muteReset = false;  // answers the reset with FF bytes (types without an ATR)
};

class SyncMemoryCard : public ByteCard {
  public:
    explicit SyncMemoryCard(SyncMemoryOptions options);

    Bytes coldReset() override;
    Bytes warmReset() override;
    void powerOff() override;
    bool powered() const override;
    CardAnswer receive(std::span<const uint8_t>) override { return {}; }

    bool isMemoryCard() const override { return true; }
    std::optional<Bytes> readMemory(uint16_t address, uint16_t length) override;
    bool writeMemory(uint16_t address, uint8_t value) override;
    std::optional<Bytes> memoryCommand(std::span<const uint8_t> command) override;

    // For tests.
    void setWriteFail(bool fail);  // writes are taken but never reach the memory
    Bytes memory() const;
    uint8_t counter() const;
    bool verified() const;
    unsigned writes() const;  // memory bytes the card actually changed

    static std::size_t sizeOf(uint8_t type);

  private:
    bool protectedType() const { return m_type == 0x81 || m_type == 0x82; }
    uint8_t& counterRef();
    std::size_t codeLength() const { return m_type == 0x81 ? 2 : 3; }
    void startAttempt();
    void compare(std::size_t index, uint8_t value);

    mutable std::mutex m_mutex;
    uint8_t m_type;
    bool m_muteReset;
    Bytes m_memory;
    Bytes m_code;
    uint8_t m_securityCounter = 0;  // type 0x82; 0x81 keeps it in the memory
    bool m_powered = false;
    bool m_verified = false;
    bool m_writeFail = false;
    unsigned m_writes = 0;
    // The verification under way: a counter bit was cleared, these code bytes compared.
    bool m_attempt = false;
    unsigned m_compared = 0;  // bit per code byte compared
    bool m_allMatched = true;
};

}  // namespace zv::sim
