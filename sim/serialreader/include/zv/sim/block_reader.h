// A reader of the block protocol: T=1-style blocks with the host (LRC, or CRC-16 once the host
// chose it with SET INTERFACE), chaining both ways, R-blocks, S-blocks for resynchronisation,
// field sizes, aborts and waiting-time extensions. It answers the CT-BCS terminal commands
// itself (RESET CT, REQUEST ICC, GET STATUS, EJECT ICC, INPUT, OUTPUT, PERFORM VERIFICATION,
// MODIFY VERIFICATION DATA, SET INTERFACE, FREEZE and its information file 3F00/0020) and
// hands card commands to the APDU card in its slot. On a line with modem lines a DTR pulse
// resets it: it raises DSR and sends its plug-and-play string.
#pragma once

#include <optional>

#include "zv/sim/block_frame.h"
#include "zv/sim/serial_reader.h"

namespace zv::sim {

struct BlockReaderOptions {
    std::string manufacturer = "ZORVA Systems";  // tag 1 of the information file
    std::optional<uint8_t> readerType;           // tag 8, when it has one
    std::string version;                         // tag 15, when not empty
    bool display = true;
    bool keypad = true;
    // DSR comes on this long after DTR does; nothing: the reader never raises it.
    std::optional<microseconds> dsrDelay = microseconds(150000);
    Bytes pnpString = {'(', 0x01, '$', 'Z', 'O', 'R', '0', '1', '0', '0', '\\', 'Q', '7', ')'};
    microseconds pnpDelay{200000};  // after DTR comes on
    std::chrono::seconds pinTimeout{30};
    // Commands answered later than this are announced with S(WTX request) first.
    microseconds wtxAfter{500000};
    // The reader's own settings, as entries {tag, count, values}: what it accepts (file 6050 of
    // DF 7F60) and what is in force (6051, one value per tag). SET INTERFACE with one of these
    // tags and a value it accepts changes the one in force. Empty: the reader has no DF 7F60.
    Bytes possibleSettings;
    Bytes currentSettings;
    // The terminal of the second family's converter: RESET CT 20 10 with P1 01 resets the card
    // and answers its ATR with 90 01 (64 A1 without a card), 20 14 powers the card down, and a
    // card command without a powered card is answered 64 A1 by the terminal.
    bool q7Commands = false;
};

struct BlockFault {
    enum class Kind {
        CorruptEdc,     // the reader's next block carries a wrong epilogue
        Silence,        // the next block from the host is not answered
        WrongSequence,  // the reader's next I-block carries the wrong N(S)
        Wtx,            // S(WTX request) with `value` before the next answer
        Ifs,            // S(IFS request) with `value` before the next answer
        AbortChain,     // the next chained block of the host is answered with S(ABORT request)
        Nak,            // the next block of the host is answered with R-block error 1
    };
    Kind kind;
    uint8_t value = 0;
};

class BlockReader : public SerialReaderModel {
  public:
    explicit BlockReader(BlockReaderOptions options = {});

    // The card is in the slot from line time `from` on.
    void insertCard(std::shared_ptr<SimCard> card, microseconds from = microseconds(0));
    void removeCard();
    Keypad& keypad() { return m_keypad; }
    void addFault(BlockFault f);

    // For assertions.
    std::vector<Bytes> commands() const;  // every command the reader got, chains joined
    Bytes currentSettings() const;
    std::vector<Block> blocksFromHost() const;
    Epilogue epilogue() const;
    unsigned ifsd() const;
    std::vector<std::string> displayLog() const;

    void hostBytes(std::span<const uint8_t> bytes, ReaderOutput& out) override;
    void modemLines(bool dtr, bool rts, ReaderOutput& out) override;

  private:
    struct Response {
        Bytes data;
        uint8_t source = 1;  // 1 the terminal, 0 the card
        microseconds after{0};
    };
    void onBlock(const Bytes& frame, ReaderOutput& out);
    Response execute(const Bytes& command, uint8_t dad, ReaderOutput& out);
    Response terminalCommand(const Bytes& command, ReaderOutput& out);
    Response pinCommand(const Bytes& command, bool modify, ReaderOutput& out);
    void sendBlock(Block b, ReaderOutput& out, microseconds after = microseconds(0));
    void startAnswer(ReaderOutput& out);
    void sendChunk(ReaderOutput& out, microseconds after);
    bool takeFault(BlockFault::Kind kind, uint8_t* value = nullptr);
    void takeSettings(const Bytes& data);
    bool cardThere(microseconds now) const;
    Bytes atrPart(const Bytes& atr, uint8_t mode) const;

    mutable std::mutex m_mutex;
    BlockReaderOptions m_options;
    std::shared_ptr<SimCard> m_card;
    microseconds m_cardFrom{0};
    bool m_powered = false;
    Keypad m_keypad;
    Epilogue m_epilogue = Epilogue::Lrc;
    bool m_crcAfterAnswer = false;
    Bytes m_pending;
    microseconds m_lastByte{0};
    std::deque<BlockFault> m_faults;
    unsigned m_readerSeq = 0;
    unsigned m_hostSeq = 0;
    unsigned m_ifsd = 32;
    Bytes m_command;
    uint8_t m_commandNad = 0;
    Response m_response;  // what is still to go out of the answer
    uint8_t m_responseNad = 0;
    bool m_chaining = false;
    bool m_awaitingResponse = false;  // an S-request of the reader waits for its answer
    Bytes m_lastSent;
    uint16_t m_selected = 0;
    bool m_dtr = false;
    bool m_dtrFell = false;  // a rise of DTR after a fall is a reset pulse
    std::vector<Bytes> m_commands;
    std::vector<Block> m_blocks;
    std::vector<std::string> m_display;
};

}  // namespace zv::sim
