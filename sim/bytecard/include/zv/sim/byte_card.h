// Simulated chip cards at byte level, for readers that leave the card protocols to the host
// (and, later, for character-level CCID readers): the answer to reset, PPS, the T=0 character
// protocol with its procedure bytes, the T=1 block protocol, and synchronous memory cards with
// their own commands. A reader model hands the card what went over the I/O line and gets back
// what the card sends, with the time the card worked before it began to send.
//
//   auto apdu = zv::sim::makeDemoCard(zv::sim::Protocol::T1);
//   auto card = std::make_shared<zv::sim::IsoByteCard>(apdu);   // its ATR, T=1
//   card->coldReset();                  // 3B 81 ...
//   card->receive(block);               // the card's next block
//   card->script().push_back({zv::sim::T1Fault::Kind::Wtx, 2});  // before its next answer
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "zv/sim/block_frame.h"
#include "zv/sim/card.h"

namespace zv::sim {

struct CardAnswer {
    Bytes bytes;  // what the card sends, in order; empty: it stays silent
    // How long the card works after the last byte it received before its first byte.
    std::chrono::microseconds work{0};
};

// What sets the time on the card's line: the elementary time unit is F / (D x clock), a
// character takes 12 etu (T=0) or 11 etu (T=1) plus the extra guard time N.
struct LineTiming {
    unsigned f = 372;
    unsigned d = 1;
    unsigned extraGuard = 0;  // N of TC1; 255 is the minimum under T=1
    unsigned protocol = 0;    // 0 or 1 once settled, 255 while the ATR or a PPS runs
};

class ByteCard {
  public:
    virtual ~ByteCard() = default;

    // Contacts. An empty answer is a card that does not answer the reset.
    virtual Bytes coldReset() = 0;
    virtual Bytes warmReset() = 0;
    virtual void powerOff() = 0;
    virtual bool powered() const = 0;

    // Asynchronous cards: the bytes the reader sent since the card last sent; the card's
    // reply before it waits for the reader again.
    virtual CardAnswer receive(std::span<const uint8_t> bytes) = 0;
    virtual LineTiming timing() const { return {}; }

    // Synchronous memory cards; a processor card refuses them.
    virtual bool isMemoryCard() const { return false; }
    virtual std::optional<Bytes> readMemory(uint16_t /*address*/, uint16_t /*length*/) {
        return std::nullopt;
    }
    virtual bool writeMemory(uint16_t /*address*/, uint8_t /*value*/) { return false; }
    // One command of the card's own set (command byte, address high, address low, data);
    // the bytes the card outputs for it, or nothing when it does not know the command.
    virtual std::optional<Bytes> memoryCommand(std::span<const uint8_t> /*command*/) {
        return std::nullopt;
    }
};

// What a processor card answers to a PPS request.
enum class PpsBehaviour {
    Accept,      // echoes the request
    KeepRates,   // answers without PPS1: the card stays at F 372, D 1
    WrongRates,  // answers PPS1 with rates other than asked for
    Silent,      // does not answer (the reader must reset it)
};

// Scripted faults of the card's T=1 side, each used at the next occasion.
struct T1Fault {
    enum class Kind {
        CorruptEdc,     // the card's next block carries a wrong epilogue
        Silence,        // the card ignores the next block it gets
        WrongSequence,  // the card's next I-block carries the wrong N(S)
        Wtx,            // before its next answer to a command: S(WTX request) with `value`
        Ifs,            // before its next answer to a command: S(IFS request) with `value`
        Abort,          // instead of its next block: S(ABORT request)
    };
    Kind kind;
    uint8_t value = 0;
};

struct IsoCardOptions {
    Bytes atr{};                   // empty: the APDU card's own
    Bytes warmAtr{};               // empty: the same as atr
    bool muteOnColdReset = false;  // only a warm reset brings the ATR
    PpsBehaviour pps = PpsBehaviour::Accept;
    // The time the card works on a command before it answers, and before each procedure byte
    // of T=0 after the first.
    std::chrono::microseconds commandWork{0};
    unsigned t0NullBytes = 0;  // NULL procedure bytes before each T=0 answer
};

// A processor card that speaks the protocols of its ATR at byte level around an APDU card
// (the file-system card, the signature card ...). The first protocol byte after the ATR
// decides: FF starts a PPS, anything else is the ATR's first protocol (T=0 without TD1).
class IsoByteCard : public ByteCard {
  public:
    explicit IsoByteCard(std::shared_ptr<SimCard> card, IsoCardOptions options = {});

    Bytes coldReset() override;
    Bytes warmReset() override;
    void powerOff() override;
    bool powered() const override;
    CardAnswer receive(std::span<const uint8_t> bytes) override;
    LineTiming timing() const override;

    std::deque<T1Fault>& script() { return m_script; }
    // What the card counted, for assertions.
    struct Counts {
        unsigned blocksReceived = 0;
        unsigned edcErrorsSeen = 0;  // host blocks with a wrong epilogue
        unsigned apdus = 0;          // commands handed to the APDU card
        unsigned resynchs = 0;
        unsigned ppsRequests = 0;
    };
    Counts counts() const;
    unsigned ifsd() const;  // what the host last announced (32 until then)

  private:
    struct AtrInfo {
        unsigned firstProtocol = 0;
        unsigned extraGuard = 0;
        unsigned ifsc = 32;
        Epilogue epilogue = Epilogue::Lrc;
    };
    static AtrInfo readAtr(std::span<const uint8_t> atr);
    Bytes answerReset(bool warm);
    CardAnswer onPps(std::span<const uint8_t> bytes);
    CardAnswer onT0(std::span<const uint8_t> bytes);
    CardAnswer onT1(std::span<const uint8_t> bytes);
    CardAnswer t1Send(Block b);
    CardAnswer t1Answer(Bytes response);
    CardAnswer t1NextChunk();
    std::optional<T1Fault> takeFault(T1Fault::Kind kind);

    mutable std::mutex m_mutex;
    std::shared_ptr<SimCard> m_card;
    IsoCardOptions m_options;
    AtrInfo m_atr;
    LineTiming m_timing;
    bool m_powered = false;
    bool m_firstByte = true;  // no protocol byte since the ATR
    Bytes m_pending;          // bytes of an unfinished PPS, TPDU or block
    std::deque<T1Fault> m_script;
    Counts m_counts;

    // T=0
    Bytes m_t0Header;  // a header waiting for its data

    // T=1
    unsigned m_cardSeq = 0;  // N(S) of the card's next I-block
    unsigned m_hostSeq = 0;  // N(S) the card expects from the host
    unsigned m_ifsd = 32;
    Bytes m_command;                  // a chained command being received
    Bytes m_response;                 // the rest of a chained response
    bool m_chaining = false;          // the card is sending a chain
    Bytes m_lastSent;                 // the card's last block, for a repetition
    bool m_awaitingResponse = false;  // the answer waits behind the card's S(WTX) or S(IFS)
};

}  // namespace zv::sim
