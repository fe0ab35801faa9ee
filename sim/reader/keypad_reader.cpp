/*
 * Turns PIN structures into completed APDUs by working through a queue of scripted keys, and binds
 * that work to the reader's control codes. The constructor picks the codes from the options. A
 * part-10 entry runs start, any number of key polls, then finish, while the direct and CCID forms
 * run start and the rest in one call. The parsed parameters and the digits typed travel in one
 * Entry, which nextKey advances and buildPinApdu finally reads. The key queue and the single
 * current entry are shared between the test's thread and the server's, so both are touched only
 * under m_entryMutex. That lock is released before the card is used or taken out.
 */
#include "zv/sim/keypad_reader.h"

#include <algorithm>
#include <utility>

namespace zv::sim {

namespace {

// Needs four readable bytes at p. Only the top byte is cast, because shifting a promoted int of 80
// or more by 24 would reach its sign bit.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint8_t kKeyNone = 0x00;
constexpr uint8_t kKeyDigit = 0x2B;
constexpr uint8_t kKeyBackspace = 0x08;
constexpr uint8_t kKeyEnter = 0x0D;
constexpr uint8_t kKeyCancel = 0x1B;
constexpr uint8_t kKeyTimeout = 0x40;

// Field offsets of the four structure forms, up to bEntryValidationCondition, and where the
// APDU begins.
struct Layout {
    // Each value is a byte index into the structure. The verify layouts hold 0 for offsetOld,
    // offsetNew and confirm as fillers, so these three may be read only for a modify; otherwise
    // they would name the time-out byte.
    size_t format, block, lengthFormat, offsetOld, offsetNew, maxDigits, minDigits, confirm,
        validation;
};
// The part-10 indices are one higher than the CCID ones throughout, since part-10 has a second
// time-out byte at index 1, which the parser skips.
constexpr Layout kPart10Verify{2, 3, 4, 0, 0, 5, 6, 0, 7};
constexpr Layout kPart10Modify{2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr Layout kCcidVerify{1, 2, 3, 0, 0, 4, 5, 0, 6};
constexpr Layout kCcidModify{1, 2, 3, 4, 5, 6, 7, 8, 9};

constexpr size_t kApduHeader = 4;

// Where the APDU starts in a part-10 structure, by the driver's rule: the one-byte data length
// (byte `at`) or the four-byte one; 0 for neither.
size_t part10ApduStart(std::span<const uint8_t> in, size_t at) {
    // The one-byte form is tried first and is taken only when the length accounts for the whole
    // input. With at = 15 and 13 APDU bytes, a 29-byte input gives 13 + 16 = 29 and the APDU
    // starts at 16. The same APDU behind a four-byte length makes 32 bytes, so this test fails and
    // the next one gives 13 + 19 = 32, start 19.
    if (in.size() > at + 1 && in[at] + at + 1 == in.size()) return at + 1;
    if (in.size() >= at + 4 && le32(&in[at]) + at + 4 == in.size()) return at + 4;
    return 0;
}

// Bits count from the top bit of data[0], and the value goes in with its highest bit first: bit 4,
// width 4, value 5 sets the low nibble of byte 0 to 5 and leaves the high nibble as it was. Data
// that is too short grows with FF. Bits of the value above the width are dropped.
void writeBits(Bytes& data, size_t bit, unsigned width, unsigned value) {
    for (unsigned i = 0; i < width; ++i) {
        const size_t b = bit + i;
        if (b / 8 >= data.size()) data.resize(b / 8 + 1, 0xFF);
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
        if ((value >> (width - 1 - i)) & 1) {
            data[b / 8] |= mask;
        } else {
            data[b / 8] &= static_cast<uint8_t>(~mask);
        }
    }
}

// Worked example: format string 89 means byte units, position 1, left-justified, BCD; block string
// 47 means a 7-byte block and a 4-bit length; length format 04 puts the length at bit 4. With base
// 0, PIN 1234 and data 20 FF FF FF FF FF FF FF, the digits fill bytes 1 and 2 and the length goes
// into the low nibble of byte 0, giving 24 12 34 FF FF FF FF FF.
void writePin(const PinEntryParams& p, Bytes& data, size_t base, std::string_view pin) {
    const bool bytes = (p.formatString & 0x80) != 0;
    const unsigned position = (p.formatString >> 3) & 0x0F;
    const unsigned type = p.formatString & 0x03;
    const bool right = (p.formatString & 0x04) != 0;
    const unsigned width = type == 1 ? 4 : 8;
    const size_t blockBits = static_cast<size_t>(p.pinBlockString & 0x0F) * 8;
    const unsigned lengthBits = p.pinBlockString >> 4;

    const size_t from = base * 8 + (bytes ? position * 8 : position);
    const size_t pinBits = pin.size() * width;
    size_t at = from;
    // Right-justified digits end where the block ends: four characters in an 8-byte block start 64
    // - 32 = 32 bits in, at its fifth byte. A PIN wider than the block starts at the block's
    // beginning instead, which also keeps the unsigned subtraction from wrapping.
    if (right && blockBits >= pinBits) at += blockBits - pinBits;
    const size_t end = std::max(at + pinBits, from + blockBits);
    // Only missing bytes are filled with FF. Padding that the APDU already carries stays, so the
    // host decides the filler by sending a full block.
    if ((end + 7) / 8 > data.size()) data.resize((end + 7) / 8, 0xFF);
    for (char c : pin) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Types 2 and 3 write the character, so 1 becomes 31; type 0 writes the bare value in a
        // whole byte, 01; type 1 writes it in a nibble.
        writeBits(data, at, width, type == 2 || type == 3 ? '0' + digit : digit);
        at += width;
    }
    if (lengthBits > 0) {
        // The length is the number of digits, not of bytes. It is written after the digits, so it
        // wins where the two overlap.
        const unsigned lp = p.pinLengthFormat & 0x0F;
        const size_t lengthAt = base * 8 + ((p.pinLengthFormat & 0x10) ? lp * 8 : lp);
        writeBits(data, lengthAt, lengthBits, static_cast<unsigned>(pin.size()));
    }
}

}  // namespace

std::optional<PinEntryParams> parsePinStructure(std::span<const uint8_t> in, bool modify,
                                                StructureForm form) {
    const Layout& l = form == StructureForm::Part10 ? (modify ? kPart10Modify : kPart10Verify)
                                                    : (modify ? kCcidModify : kCcidVerify);
    size_t apduAt = 0;
    if (form == StructureForm::Part10) {
        // Verify: longer than 16 bytes; modify: at least 22.
        if (in.size() < (modify ? 22u : 17u)) return std::nullopt;
        // 15 and 20 are where the data length field begins in the verify and the modify structure.
        apduAt = part10ApduStart(in, modify ? 20 : 15);
        if (apduAt == 0) return std::nullopt;
    } else {
        // The CCID form has no length field: everything from this fixed index to the end of the
        // input is the APDU.
        apduAt = modify ? 19 : 14;
        if (in.size() < apduAt) return std::nullopt;
    }
    // buildPinApdu copies four header bytes without looking at the size, so a shorter APDU has to
    // be turned down here. The check also puts every index read below inside the input, the
    // highest being 10.
    if (in.size() < apduAt + kApduHeader) return std::nullopt;
    PinEntryParams p;
    p.timeOut = in[0];
    p.formatString = in[l.format];
    p.pinBlockString = in[l.block];
    p.pinLengthFormat = in[l.lengthFormat];
    p.maxDigits = in[l.maxDigits];
    p.minDigits = in[l.minDigits];
    p.entryValidation = in[l.validation];
    p.modify = modify;
    if (modify) {
        p.insertionOffsetOld = in[l.offsetOld];
        p.insertionOffsetNew = in[l.offsetNew];
        p.confirmPin = in[l.confirm];
    }
    p.apdu.assign(in.begin() + static_cast<std::ptrdiff_t>(apduAt), in.end());
    return p;
}

// Needs an APDU of at least the four header bytes, which parsePinStructure ensures. With five
// bytes or fewer there is no data to start from, and the PIN block is built from nothing.
Bytes buildPinApdu(const PinEntryParams& p, std::string_view pin, std::string_view newPin) {
    const Bytes& a = p.apdu;
    Bytes data;
    Bytes tail;
    if (a.size() > 5) {
        // Lc 00 with bytes behind it is no short command: they are all data, and Lc comes from
        // what the reader builds.
        const size_t n = a[4] == 0 ? a.size() - 5 : std::min<size_t>(a[4], a.size() - 5);
        // What lies behind the Lc bytes, normally Le, is kept apart so that it still comes last
        // when the PIN makes the data longer. An Lc larger than the bytes present is cut to those
        // present.
        data.assign(a.begin() + 5, a.begin() + 5 + static_cast<std::ptrdiff_t>(n));
        tail.assign(a.begin() + 5 + static_cast<std::ptrdiff_t>(n), a.end());
    }
    if (!p.modify) {
        writePin(p, data, 0, pin);
    } else {
        // The maker's readers: a PIN's digits go to its insertion offset (an offset 0 leaves
        // them where the format's position puts them), and the format's position counts from
        // its block's start. A new PIN at offset 0 behind a current one goes right after it.
        const bool byteUnits = (p.formatString & 0x80) != 0;
        const size_t position = byteUnits ? (p.formatString >> 3) & 0x0F : 0;
        // writePin adds the format's position again, so it is taken off here to make the digits
        // land on the insertion offset. With position 1, offset 9 gives block 8 and digits at 9;
        // offset 0 gives block 0 and digits at 1. For a position in bits nothing is taken off.
        auto blockAt = [&](size_t offset) { return offset >= position ? offset - position : 0; };
        const bool withOld = (p.confirmPin & 0x02) != 0;
        const size_t oldAt = blockAt(p.insertionOffsetOld);
        size_t newAt = blockAt(p.insertionOffsetNew);
        if (withOld && p.insertionOffsetNew == 0) {
            const bool characters = (p.formatString & 0x03) == 2;
            const size_t blockBytes = p.pinBlockString & 0x0F;
            // Characters follow the digits actually typed: an old PIN 1234 at position 0 puts the
            // new one at byte 4. Other formats step over the whole block, so with an 8-byte block
            // the new one starts 8 bytes further on, however short the old PIN was.
            newAt = oldAt + (characters ? position + pin.size() : std::max(blockBytes, position));
        }
        // When no current PIN is asked for, its place keeps whatever the host sent there.
        if (withOld) writePin(p, data, oldAt, pin);
        writePin(p, data, newAt, newPin);
    }
    Bytes out(a.begin(), a.begin() + kApduHeader);
    // Lc is counted anew because writePin may have lengthened the data.
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

KeypadReader::KeypadReader(ReaderInfo info, KeypadOptions options)
    : SimReader(std::move(info)), m_options(std::move(options)) {
    std::vector<Feature> features =
        m_options.serialDriver ? serialDriverFeatures() : ccidFeatures(m_options.features);
    // This has to come before the list is handed to its handler and before the loop below, or the
    // reader would announce and answer a feature it is meant to lack.
    if (!m_options.makersDriver) {
        std::erase_if(features, [](const Feature& f) { return f.tag == kFeatureMktReaderDirect; });
    }
    onControlBothNumberings(*this, kIoctlGetFeatureRequest,
                            featureListHandler(features, m_options.order));
    onControlBothNumberings(*this, kIoctlSmartcardPower, smartcardPowerHandler(*this));
    for (const Feature& f : features) {
        ControlHandler h;
        switch (f.tag) {
            case kFeatureVerifyPinStart:
            case kFeatureModifyPinStart: {
                const bool modify = f.tag == kFeatureModifyPinStart;
                // The handlers are kept in the base class part of this same object, and readers
                // cannot be copied, so the captured this lives as long as they do.
                h = [this, modify](const ControlRequest& r) {
                    return start(r, modify, StructureForm::Part10);
                };
                break;
            }
            case kFeatureVerifyPinDirect:
            case kFeatureModifyPinDirect: {
                const bool modify = f.tag == kFeatureModifyPinDirect;
                h = [this, modify](const ControlRequest& r) {
                    return direct(r, modify, StructureForm::Part10);
                };
                break;
            }
            case kFeatureVerifyPinFinish:
            case kFeatureModifyPinFinish: {
                const bool modify = f.tag == kFeatureModifyPinFinish;
                h = [this, modify](const ControlRequest&) { return finish(modify); };
                break;
            }
            case kFeatureGetKeyPressed:
                h = [this](const ControlRequest&) { return keyPressed(); };
                break;
            case kFeatureAbort:
                h = [this](const ControlRequest&) { return abort(); };
                break;
            case kFeatureMktReaderDirect:
                h = [this](const ControlRequest& r) { return readerDirect(r); };
                break;
            default:
                // The feature stays in the list the host sees, but gets no handler from this loop.
                continue;
        }
        onControl(f.code, std::move(h));
    }
    if (m_options.makersDriver && !m_options.serialDriver) {
        onControlBothNumberings(*this, kIoctlCcidDriverInfo, ccidDriverInfoHandler());
        // Bit 0 stands for PIN verification and bit 1 for modification, so the class descriptor
        // agrees with the features offered.
        const uint8_t support = static_cast<uint8_t>((m_options.features.pinVerify ? 0x01 : 0) |
                                                     (m_options.features.pinModify ? 0x02 : 0));
        onControlBothNumberings(*this, kIoctlCcidGetClassDescriptor,
                                ccidClassDescriptorHandler(support));
        onControl(kIoctlCcidVerifyPin,
                  [this](const ControlRequest& r) { return ccidPin(r, false); });
        onControl(kIoctlCcidModifyPin,
                  [this](const ControlRequest& r) { return ccidPin(r, true); });
    } else {
        onControlBothNumberings(*this, kIoctlZorvaSpecific,
                                [this](const ControlRequest& r) { return readerDirect(r); });
    }
}

// Keys are added behind those still waiting. An entry does not wait for more, so they must be
// queued before it is polled or finished; otherwise it finds the queue empty and times out.
void KeypadReader::pressKeys(std::string_view keys) {
    std::lock_guard lock(m_entryMutex);
    m_keys.insert(m_keys.end(), keys.begin(), keys.end());
}

size_t KeypadReader::keysLeft() const {
    std::lock_guard lock(m_entryMutex);
    return m_keys.size();
}

// Takes one poll's worth of input and returns the code the host sees, moving e.result on when the
// entry ends. The caller holds m_entryMutex. Once the entry is over, no more keys leave the queue,
// so the rest remain for the next entry.
uint8_t KeypadReader::nextKey(Entry& e) {
    // A reader whose card went keeps waiting for keys that never come.
    if (e.result == Result::Removed) return kKeyNone;
    if (e.result != Result::Running) return kKeyTimeout;  // the entry is over
    // Confirms the current PIN and goes to the next one. Only the last confirmation ends the
    // entry, and the comparison waits until then because both PINs are needed.
    auto advance = [&e] {
        if (++e.step < e.steps) return;
        e.result = Result::Done;
        // The new PIN and its confirmation are the last two steps.
        if (e.params.modify && (e.params.confirmPin & 0x01) && e.steps >= 2 &&
            e.pins[e.steps - 1] != e.pins[e.steps - 2]) {
            e.result = Result::Mismatch;
        }
    };
    // The reader's own confirmation shows up as a separate key: with a maximum of 4, the fifth
    // poll after 1234 returns 0D. Nothing is taken from the queue for it, so an 'E' scripted
    // behind the last digit stays there for the next step or entry.
    if (e.pendingEnter) {
        e.pendingEnter = false;
        advance();
        return kKeyEnter;
    }
    char key = 'T';
    if (!m_keys.empty()) {
        key = m_keys.front();
        m_keys.pop_front();
    }
    std::string& pin = e.pins[e.step];
    // A maximum of 0 counts as 255. The minimum is at least 1, so 'E' without digits is a length
    // error even when the structure says 0.
    const size_t max = e.params.maxDigits ? e.params.maxDigits : 255;
    const size_t min = std::max<size_t>(e.params.minDigits, 1);
    if (key >= '0' && key <= '9') {
        // Digits beyond the maximum are dropped, yet the host still sees a digit key for them.
        if (pin.size() < max) pin.push_back(key);
        // Validation on reaching the maximum: the reader confirms by itself.
        if ((e.params.entryValidation & 0x01) && pin.size() == max) e.pendingEnter = true;
        return kKeyDigit;
    }
    switch (key) {
        case '.':
            return kKeyNone;
        case '<':
            if (!pin.empty()) pin.pop_back();
            return kKeyBackspace;
        case 'E':
            if (pin.size() < min) {
                // A PIN that is too short ends the whole entry; the user gets no second try at
                // that step.
                e.result = Result::LengthError;
            } else {
                advance();
            }
            return kKeyEnter;
        case 'C':
            e.result = Result::Cancelled;
            return kKeyCancel;
        case 'R':
            // Only noted here. The callers take the card out after they have released the entry's
            // lock.
            e.result = Result::Removed;
            return kKeyNone;
        default:
            e.result = Result::TimedOut;
            return kKeyTimeout;
    }
}

// Ends for any script: each pass uses up a key or a pending confirmation, and an empty queue
// counts as a time-out.
void KeypadReader::runToEnd(Entry& e) {
    while (e.result == Result::Running) nextKey(e);
    if (e.result == Result::Removed) m_removeCardPending = true;
}

// Works on an entry already taken out of the reader, so it needs no lock while the card answers.
// The keypad's own failures come back as status words with Status::Ok, just as a card's answer
// would.
Reply KeypadReader::finishEntry(Entry e) {
    switch (e.result) {
        case Result::Done: {
            const bool hasOld = e.params.modify && (e.params.confirmPin & 0x02);
            const std::string& first = e.pins[0];
            // A modify that asks for the current PIN has it in pins[0] and the new one in pins[1];
            // without it the new PIN is pins[0]. The repetition has been compared by now and is
            // not sent.
            const std::string& second = e.params.modify ? e.pins[hasOld ? 1 : 0] : e.pins[0];
            const Bytes apdu = buildPinApdu(e.params, hasOld || !e.params.modify ? first : "",
                                            e.params.modify ? second : "");
            // The base class is called directly, so the signature application does not see this
            // APDU as it sees those sent through transmit().
            return SimReader::transmit(apdu);
        }
        case Result::Cancelled:
            return Reply::ok(statusWord(0x6401));
        case Result::Mismatch:
            return Reply::ok(statusWord(0x6402));
        case Result::LengthError:
            return Reply::ok(statusWord(0x6403));
        default:
            return Reply::ok(statusWord(0x6400));
    }
}

namespace {

// A structure the driver does not take is answered 6B 80 when there is room for it.
Reply refused(const ControlRequest& r) {
    if (r.outputSize < 2) return Reply::error(Status::CommError);
    return Reply::ok(statusWord(0x6B80));
}

}  // namespace

// Success is an Ok reply without data, while a refusal may also be Ok but carries 6B 80; callers
// tell the two apart by the data. A new start replaces an entry still under way, whereas a refused
// one leaves it alone.
Reply KeypadReader::start(const ControlRequest& r, bool modify, StructureForm form) {
    auto params = parsePinStructure(r.input, modify, form);
    if (!params) return refused(r);
    std::lock_guard lock(m_entryMutex);
    Entry e;
    e.params = std::move(*params);
    if (modify) {
        e.steps =
            ((e.params.confirmPin & 0x02) ? 1 : 0) + 1 + ((e.params.confirmPin & 0x01) ? 1 : 0);
    }
    e.pins.assign(e.steps, {});
    m_entry = std::move(e);
    m_entryModify = modify;
    return Reply::ok();
}

Reply KeypadReader::direct(const ControlRequest& r, bool modify, StructureForm form) {
    Reply started = start(r, modify, form);
    if (started.status != Status::Ok || !started.data.empty()) return started;
    return finish(modify);
}

Reply KeypadReader::keyPressed() {
    uint8_t key = kKeyNone;
    bool pulled = false;
    {
        std::lock_guard lock(m_entryMutex);
        if (!m_entry) return Reply::error(Status::CommError);
        // Only the poll on which the card goes may remove it. Later polls find the entry already
        // in that state and leave a card inserted since then in place.
        const bool before = m_entry->result == Result::Removed;
        key = nextKey(*m_entry);
        pulled = !before && m_entry->result == Result::Removed;
    }
    // Out of the slot without the entry's lock: the slot has its own.
    if (pulled) removeCard();
    return Reply::ok({key});
}

// Works after any number of polls: keys not yet polled are run through here, and an entry that has
// already ended keeps its result. A finish of the other kind gets an error and leaves the entry as
// it is.
Reply KeypadReader::finish(bool modify) {
    Entry e;
    {
        std::lock_guard lock(m_entryMutex);
        if (!m_entry || m_entryModify != modify) return Reply::error(Status::CommError);
        runToEnd(*m_entry);
        e = std::move(*m_entry);
        m_entry.reset();
    }
    // Comes before the result is used and outside the lock above, since takePendingRemoval locks
    // the same mutex, which is not recursive.
    takePendingRemoval();
    return finishEntry(std::move(e));
}

void KeypadReader::takePendingRemoval() {
    bool pending = false;
    {
        std::lock_guard lock(m_entryMutex);
        // Reading and clearing in one step under the lock means one request takes out one card,
        // even with two threads here.
        pending = std::exchange(m_removeCardPending, false);
    }
    if (pending) removeCard();
}

// Drops the entry without touching the queue, so keys not yet used go to the next entry.
Reply KeypadReader::abort() {
    std::lock_guard lock(m_entryMutex);
    if (!m_entry) return Reply::error(Status::CommError);
    m_entry.reset();
    return Reply::ok(statusWord(0x6401));
}

Reply KeypadReader::ccidPin(const ControlRequest& r, bool modify) {
    Reply started = start(r, modify, StructureForm::Ccid);
    if (started.status != Status::Ok || !started.data.empty()) {
        return Reply::error(Status::CommError);  // the driver refuses the input
    }
    Entry e;
    {
        std::lock_guard lock(m_entryMutex);
        runToEnd(*m_entry);
        e = std::move(*m_entry);
        m_entry.reset();
    }
    takePendingRemoval();
    // The driver reports the keypad's own ends as errors, not as answers.
    if (e.result == Result::Cancelled) return Reply::error(Status::Cancelled);
    if (e.result == Result::TimedOut) return Reply::error(Status::Timeout);
    // Covers a PIN that is too short, a repetition that differs and a card pulled out. Only a
    // completed entry gets past this line, so finishEntry is used here just for its card exchange.
    if (e.result != Result::Done) return Reply::error(Status::CommError);
    return finishEntry(std::move(e));
}

Reply KeypadReader::transmit(std::span<const uint8_t> apdu) {
    Reply r = SimReader::transmit(apdu);
    if (m_options.signatureApplication && r.status == Status::Ok) {
        // Passed on only when the card really answered, since the application judges a signature
        // by the answer's status word.
        m_options.signatureApplication->observeCardCommand(apdu, r.data);
    }
    return r;
}

Reply KeypadReader::power(PowerAction action) {
    Reply r = SimReader::power(action);
    // Called for every action, Down included, and whatever the result.
    if (m_options.signatureApplication) m_options.signatureApplication->cardPowered();
    return r;
}

Reply KeypadReader::readerDirect(const ControlRequest& r) {
    const Bytes& in = r.input;
    auto starts = [&in](std::initializer_list<uint8_t> prefix) {
        return in.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), in.begin());
    };
    Bytes out;
    bool found = false;
    // A row matches when its command is a prefix of the input, and the first match wins. A shorter
    // command placed ahead of a longer one with the same beginning therefore hides it.
    for (const DirectAnswer& row : m_options.readerDirect) {
        if (row.command.size() <= in.size() &&
            std::equal(row.command.begin(), row.command.end(), in.begin())) {
            out = row.answer;
            found = true;
            break;
        }
    }
    if (found) {
        // taken from the table
    } else if (starts({0x20, 0x13, 0x00, 0x81})) {
        // Data object 81 lists the functional units, its length being their number, followed by 90
        // 00.
        out = m_options.display ? fromHex("81 02 40 50 90 00") : fromHex("81 01 50 90 00");
    } else if (starts({0x20, 0x18}) || starts({0x20, 0x19})) {
        out = ctbcsPinEntry(in);
    } else if (starts({0x20, 0x11})) {
        out = statusWord(0x9000);
    } else if (starts({0x20, 0x16}) && in.size() >= 4) {
        if (in[2] != 0x50) {
            out = statusWord(0x6A00);
        } else {
            std::string digits;
            // Held for the whole input, so a pressKeys made meanwhile waits and its keys go to a
            // later entry. There is no digit limit here, and 'E' alone gives an empty input
            // followed by 90 00.
            std::lock_guard lock(m_entryMutex);
            for (;;) {
                char key = 'T';
                if (!m_keys.empty()) {
                    key = m_keys.front();
                    m_keys.pop_front();
                }
                if (key >= '0' && key <= '9') {
                    digits.push_back(key);
                } else if (key == '<') {
                    if (!digits.empty()) digits.pop_back();
                } else if (key == '.') {
                    continue;
                } else if (key == 'E') {
                    out.assign(digits.begin(), digits.end());
                    out.push_back(0x90);
                    out.push_back(0x00);
                    break;
                } else {
                    out = statusWord(key == 'C' ? 0x6401 : 0x6400);
                    break;
                }
            }
        }
    } else if (m_options.signatureApplication && ReaderSignatureApplication::handles(in)) {
        // Asked before the GeldKarte application, so it would win a command that both claim.
        out = m_options.signatureApplication->answer(in, card());
    } else if (m_options.geldkarte && GeldKarteTerminal::handles(in)) {
        std::optional<Bytes> answer = m_options.geldkarte->answer(in, card().get());
        if (!answer) return Reply::error(Status::Timeout);
        out = std::move(*answer);
    } else {
        out = statusWord(0x6D00);
    }
    // Checked only after the command has run: keys typed and changes made stay used up even though
    // the host gets an error.
    if (r.outputSize < out.size()) return Reply::error(Status::InsufficientBuffer);
    return Reply::ok(std::move(out));
}

}  // namespace zv::sim
