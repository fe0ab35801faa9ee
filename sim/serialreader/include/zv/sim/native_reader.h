// A reader of the native command protocol: one command frame in (opcode with bit 7 for 256
// data bytes or more, data length, data, LRC), one answer frame out (length, data, the status
// byte with card bits and the last key, LRC). It powers and resets the card in its slot, moves
// the card's bytes in the card mode the host set (T=0 with the procedure bytes handled here,
// T=1 blocks, byte mode for PPS, memory-card modes with the card's own commands), shows text,
// and runs PIN entry on its keypad for the PIN opcodes, putting the PIN into the command as
// the format byte says. While a PIN is typed it sends a status-only frame for every key, a
// digit showing as key 10 so that no digit crosses the line.
#pragma once

#include <optional>

#include "zv/sim/byte_card.h"
#include "zv/sim/serial_reader.h"

namespace zv::sim {

struct NativeReaderOptions {
    // Answer of opcode 9 (identity: byte 3 the reader type, byte 0 x 256 + byte 5 the version)
    // and of opcode 21 (configuration: bits 0-2 of byte 0 the card clock in MHz; byte 1 0x10
    // keypad, 0x20 display, 0x40 a display for all characters).
    Bytes version = {0x02, 0x00, 0x00, 0x12, 0x00, 0x10, 0x00, 0x00};
    Bytes configuration = {0x04, 0x70};
    unsigned clockKHz = 4000;
    // Answers wait for the time the card's line takes (characters x etu, guard time, the
    // card's own working time); otherwise they come at once.
    bool paceCardLine = false;
    std::chrono::seconds pinTimeout{30};  // the reader's own limit between two keys
};

// Faults for the next frames, each used once, in order of their kind's next occasion.
struct NativeFault {
    enum class Kind {
        Silence,      // the next command frame is not answered
        BadLrc,       // the next answer carries a wrong LRC
        Fail,         // the next answer has status bit 7 set and no data
        InvalidHead,  // the next answer's first byte has bits 0-6 set
        Interim,      // `count` status-only frames come before the next card answer
    };
    Kind kind;
    unsigned count = 1;
};

class NativeReader : public SerialReaderModel {
  public:
    explicit NativeReader(NativeReaderOptions options = {});

    void insertCard(std::shared_ptr<ByteCard> card);
    void removeCard();
    Keypad& keypad() { return m_keypad; }
    void addFault(NativeFault f);

    // What the reader was told, for assertions.
    std::vector<std::string> displayLog() const;
    std::vector<Bytes> commandLog() const;  // every command frame's data, by opcode below
    std::vector<uint8_t> opcodeLog() const;
    uint16_t waitingTime() const;  // last opcode 4 value (10 ms units)
    uint8_t cardMode() const;
    Bytes lastCardCommand() const;  // the bytes last sent to the card (PIN included)

    void hostBytes(std::span<const uint8_t> bytes, ReaderOutput& out) override;

  private:
    struct Answer {
        Bytes data;
        bool fail = false;
        microseconds after{0};
    };
    Answer execute(uint8_t opcode, const Bytes& data, ReaderOutput& out);
    Answer cardExchange(const Bytes& bytes, ReaderOutput& out, microseconds start);
    Answer pinCommand(uint8_t opcode, const Bytes& data, ReaderOutput& out);
    uint8_t status(microseconds now);
    void sendFrame(const Answer& a, uint8_t status, ReaderOutput& out);
    bool takeFault(NativeFault::Kind kind, unsigned* count = nullptr);
    microseconds cardTime(std::size_t chars, microseconds work) const;
    microseconds waitingLimit() const;

    mutable std::mutex m_mutex;
    NativeReaderOptions m_options;
    std::shared_ptr<ByteCard> m_card;
    bool m_powered = false;
    uint8_t m_mode = 0;
    uint16_t m_waitingTime = 0;
    Keypad m_keypad;
    uint8_t m_lastReported = kNoKey;
    Bytes m_pending;
    microseconds m_lastByte{0};
    std::deque<NativeFault> m_faults;
    std::vector<std::string> m_display;
    std::vector<Bytes> m_commands;
    std::vector<uint8_t> m_opcodes;
    Bytes m_lastCardCommand;
};

}  // namespace zv::sim
