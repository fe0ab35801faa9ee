// A keypad reader: PIN entry with scripted key presses. It lists the part-10 PIN features,
// takes the PIN structures (part-10 in the standard and the one-byte-length form, and the USB
// CCID structures of the maker's driver), builds the PIN block into the APDU exactly as the
// structure says and hands the completed APDU to the card, whose answer it returns. Besides it
// answers reader-direct CT-BCS commands: GET STATUS of the functional units, INPUT from the
// keypad, PERFORM VERIFICATION and MODIFY VERIFICATION DATA (20 18, 20 19) with the card command
// to complete in data object 52, the GeldKarte application when it has one, and 6D 00 for
// anything else.
//
//   auto reader = std::make_shared<zv::sim::KeypadReader>(info, zv::sim::KeypadOptions{});
//   reader->pressKeys("1234E");   // typed when the next entry runs
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/sim/controls.h"
#include "zv/sim/geldkarte_terminal.h"
#include "zv/sim/reader.h"
#include "zv/sim/reader_signature_app.h"

namespace zv::sim {

struct KeypadOptions {
    CcidFeatureOptions features{.pinVerify = true, .pinModify = true};
    ByteOrder order = ByteOrder::LittleEndian;
    // The maker's CCID driver: driver info, class descriptor, IOCTL_CCID_VERIFY_PIN / MODIFY_PIN
    // and the reader-direct feature. Without it a reader of another maker, which answers
    // reader-direct commands under IOCTL_SMARTCARD_ZORVA_SPECIFIC.
    bool makersDriver = true;
    // The maker's serial and converter drivers instead of the CCID driver: the feature list names
    // only the reader-direct code IOCTL_SMARTCARD_ZORVA_SPECIFIC, and no part-10 PIN feature.
    bool serialDriver = false;
    bool display = false;  // GET STATUS lists a display (40) beside the keypad (50)
    // Further reader-direct answers, looked at before the built-in ones.
    std::vector<DirectAnswer> readerDirect;
    // The terminal's GeldKarte application (20 20 to 20 27), on the card in the slot.
    std::shared_ptr<GeldKarteTerminal> geldkarte;
    // The reader's signature application (20 30 to 20 33, the firmware file), which counts the
    // signatures the card makes.
    std::shared_ptr<ReaderSignatureApplication> signatureApplication;
};

// The PIN-entry parameters common to every structure form.
struct PinEntryParams {
    uint8_t timeOut = 0;
    uint8_t formatString = 0;
    uint8_t pinBlockString = 0;
    uint8_t pinLengthFormat = 0;
    uint8_t insertionOffsetOld = 0;  // modify only
    uint8_t insertionOffsetNew = 0;  // modify only
    uint8_t maxDigits = 0;
    uint8_t minDigits = 0;
    uint8_t confirmPin = 0;  // modify: bit 1 current PIN asked, bit 0 new PIN confirmed
    uint8_t entryValidation = 0;
    bool modify = false;
    Bytes apdu;
};

enum class StructureForm { Part10, Ccid };

// A CT-BCS PIN command as the reader's firmware takes it apart: 20 18 (verification) or 20 19
// (modification), P1 01, Lc, then data objects with one-byte lengths: 52 the command to perform
// (control byte, the first PIN's position, for 20 19 the second's, the card command) and 50 an
// optional text for the display. No Le.
struct CtbcsPinCommand {
    bool modify = false;
    // 01: characters; 02: BCD digits in a format-2 block (the length nibble in the byte before).
    uint8_t control = 0;
    // 1-based positions in the card command where a PIN begins. For 20 19 the second position 0
    // means right behind the first PIN; a second position equal to the first means the old
    // value is in the command already, so only the new one (and its repetition) is asked for.
    uint8_t firstPosition = 0;
    uint8_t secondPosition = 0;
    Bytes cardCommand;
    std::optional<Bytes> display;
};

// Nothing for a command whose lengths do not add up or that has no data object 52.
std::optional<CtbcsPinCommand> parseCtbcsPinCommand(std::span<const uint8_t> command);
// How many entries the reader asks for: 1 for a verification; a modification asks the old value,
// the new one and its repetition, or only the last two when the old one is in the command.
size_t ctbcsPinEntries(const CtbcsPinCommand& c);
// The card command with the entries put in (as ctbcsPinEntries counts them), Lc fitted for
// characters; nothing when they do not fit the command.
std::optional<Bytes> completeCtbcsPinCommand(const CtbcsPinCommand& c,
                                             const std::vector<std::string>& entries);

// The parameters of a structure, or nothing when its length does not fit any form the maker's
// driver accepts.
std::optional<PinEntryParams> parsePinStructure(std::span<const uint8_t> input, bool modify,
                                                StructureForm form);

// The APDU with the PIN block(s) built in: digits as '0'-'9' characters. Positions count in
// the data field; for a modify, each PIN's positions count from its insertion offset.
Bytes buildPinApdu(const PinEntryParams& params, std::string_view pin, std::string_view newPin);

class KeypadReader : public SimReader {
  public:
    KeypadReader(ReaderInfo info, KeypadOptions options);

    // Keys for the next entries, in order: '0'-'9' digits, '<' correction, 'E' OK, 'C' cancel,
    // 'T' the reader's time-out, '.' no key at this poll, 'R' the card pulled out of the slot
    // (the part-10 entry then reports no key, as a reader does until the resource manager sees
    // the card gone; a CT-BCS entry answers 43 21). An entry that runs out of keys times out.
    void pressKeys(std::string_view keys);
    size_t keysLeft() const;

    // The card's answers pass by the reader's signature application.
    Reply transmit(std::span<const uint8_t> apdu) override;
    Reply power(PowerAction action) override;

  private:
    enum class Result { Running, Done, Cancelled, TimedOut, LengthError, Mismatch, Removed };
    struct Entry {
        PinEntryParams params;
        std::vector<std::string> pins;  // one per step
        size_t step = 0;
        size_t steps = 1;
        bool pendingEnter = false;
        Result result = Result::Running;
    };

    Reply start(const ControlRequest& request, bool modify, StructureForm form);
    Reply direct(const ControlRequest& request, bool modify, StructureForm form);
    Reply keyPressed();
    Reply finish(bool modify);
    Reply abort();
    Reply ccidPin(const ControlRequest& request, bool modify);
    Reply readerDirect(const ControlRequest& request);
    // 20 18 and 20 19: the entries typed, the command completed and sent to the card.
    Bytes ctbcsPinEntry(std::span<const uint8_t> command);

    // Under m_entryMutex.
    uint8_t nextKey(Entry& e);
    void runToEnd(Entry& e);
    Bytes complete(Entry& e);
    Reply finishEntry(Entry e);
    // Takes the card out when an entry's keys said so; without the entry's lock.
    void takePendingRemoval();

    const KeypadOptions m_options;
    mutable std::mutex m_entryMutex;
    std::deque<char> m_keys;
    std::optional<Entry> m_entry;
    bool m_entryModify = false;
    bool m_removeCardPending = false;
};

}  // namespace zv::sim
