// PERFORM VERIFICATION and MODIFY VERIFICATION DATA as the firmware of the maker's keypad readers
// serves them over the reader-direct channel: the user types the PIN (or the old and the new
// one), the reader puts it into the card command of data object 52, sends the command to the
// card and answers with the card's answer, or with a status of its own when the entry ends
// otherwise (64 00 time-out, 64 01 cancel, 64 02 the new PIN and its repetition differ, 64 03 a
// length outside the bounds, 43 21 the card pulled during the entry).
#include <algorithm>

#include "zv/sim/keypad_reader.h"

namespace zv::sim {
namespace {

constexpr uint8_t kCharacters = 0x01;
constexpr uint8_t kBcdBlock = 0x02;
constexpr size_t kHeader = 5;  // CLA INS P1 P2 Lc

// The bounds the firmware keeps: BCD digits fill a format-2 block of a signature card's PIN;
// characters are a CSA password.
struct Bounds {
    size_t min, max;
};
Bounds boundsOf(uint8_t control) { return control == kBcdBlock ? Bounds{4, 12} : Bounds{4, 8}; }

// BCD digits from position (1-based) on, the length in the low nibble of the byte before.
bool putBcd(Bytes& c, size_t position, const std::string& digits) {
    if (position < 2) return false;
    const size_t at = position - 1;
    if (at + (digits.size() + 1) / 2 > c.size()) return false;
    c[at - 1] = static_cast<uint8_t>((c[at - 1] & 0xF0) | (digits.size() & 0x0F));
    for (size_t i = 0; i < digits.size(); ++i) {
        const auto d = static_cast<uint8_t>(digits[i] - '0');
        uint8_t& b = c[at + i / 2];
        b = i % 2 == 0 ? static_cast<uint8_t>((d << 4) | 0x0F)
                       : static_cast<uint8_t>((b & 0xF0) | d);
    }
    return true;
}

// Characters from position (1-based) on; what stood there and behind goes.
bool putCharacters(Bytes& c, size_t position, const std::string& text) {
    if (position <= kHeader) return false;
    c.resize(position - 1, 0xFF);
    c.insert(c.end(), text.begin(), text.end());
    return true;
}

}  // namespace

std::optional<CtbcsPinCommand> parseCtbcsPinCommand(std::span<const uint8_t> in) {
    if (in.size() < kHeader || in[0] != 0x20 || (in[1] != 0x18 && in[1] != 0x19)) {
        return std::nullopt;
    }
    if (in[4] != in.size() - kHeader) return std::nullopt;
    CtbcsPinCommand c;
    c.modify = in[1] == 0x19;
    bool found = false;
    for (size_t at = kHeader; at < in.size();) {
        if (at + 2 > in.size()) return std::nullopt;
        const uint8_t tag = in[at];
        const size_t length = in[at + 1];
        if (at + 2 + length > in.size()) return std::nullopt;
        const auto value = in.subspan(at + 2, length);
        at += 2 + length;
        if (tag == 0x50) {
            c.display = Bytes(value.begin(), value.end());
        } else if (tag == 0x52) {
            const size_t head = c.modify ? 3 : 2;
            if (value.size() < head + 4) return std::nullopt;
            c.control = value[0];
            c.firstPosition = value[1];
            if (c.modify) c.secondPosition = value[2];
            c.cardCommand.assign(value.begin() + static_cast<std::ptrdiff_t>(head), value.end());
            found = true;
        }
    }
    if (!found) return std::nullopt;
    return c;
}

size_t ctbcsPinEntries(const CtbcsPinCommand& c) {
    if (!c.modify) return 1;
    return c.secondPosition != 0 && c.secondPosition == c.firstPosition ? 2 : 3;
}

std::optional<Bytes> completeCtbcsPinCommand(const CtbcsPinCommand& c,
                                             const std::vector<std::string>& entries) {
    if (entries.size() != ctbcsPinEntries(c)) return std::nullopt;
    Bytes out = c.cardCommand;
    // The values to put in: the one PIN, the old and the new one, or the new one alone.
    const std::string& first = entries[0];
    const bool both = entries.size() == 3;
    const std::string& second = both ? entries[1] : entries[0];
    if (c.control == kBcdBlock) {
        if (!putBcd(out, c.firstPosition, first)) return std::nullopt;
        if (both && (c.secondPosition == 0 || !putBcd(out, c.secondPosition, second))) {
            return std::nullopt;
        }
        return out;
    }
    if (c.control != kCharacters || !putCharacters(out, c.firstPosition, first)) {
        return std::nullopt;
    }
    if (both) {
        const size_t behind = out.size() + 1;
        const size_t at = c.secondPosition == 0 ? behind : c.secondPosition;
        if (at < behind || !putCharacters(out, at, second)) return std::nullopt;
    }
    if (out.size() - kHeader > 255) return std::nullopt;
    out[4] = static_cast<uint8_t>(out.size() - kHeader);
    return out;
}

Bytes KeypadReader::ctbcsPinEntry(std::span<const uint8_t> command) {
    if (command.size() >= 3 && command[2] != 0x01) return statusWord(0x6A00);
    const std::optional<CtbcsPinCommand> c = parseCtbcsPinCommand(command);
    if (!c) return statusWord(0x6700);
    if (c->control != kCharacters && c->control != kBcdBlock) return statusWord(0x6A80);
    if (!card()) return statusWord(0x64A1);
    const Bounds bounds = boundsOf(c->control);
    std::vector<std::string> entries(ctbcsPinEntries(*c));
    uint16_t ended = 0;
    {
        std::lock_guard lock(m_entryMutex);
        for (std::string& entry : entries) {
            while (ended == 0) {
                char key = 'T';
                if (!m_keys.empty()) {
                    key = m_keys.front();
                    m_keys.pop_front();
                }
                if (key >= '0' && key <= '9') {
                    if (entry.size() < bounds.max) entry.push_back(key);
                } else if (key == '<') {
                    if (!entry.empty()) entry.pop_back();
                } else if (key == '.') {
                    continue;
                } else if (key == 'E') {
                    if (entry.size() < bounds.min) ended = 0x6403;
                    break;
                } else if (key == 'C') {
                    ended = 0x6401;
                } else if (key == 'R') {
                    ended = 0x4321;
                } else {
                    ended = 0x6400;
                }
            }
            if (ended != 0) break;
        }
    }
    if (ended == 0x4321) removeCard();
    if (ended != 0) return statusWord(ended);
    if (c->modify && entries[entries.size() - 1] != entries[entries.size() - 2]) {
        return statusWord(0x6402);
    }
    const std::optional<Bytes> apdu = completeCtbcsPinCommand(*c, entries);
    if (!apdu) return statusWord(0x6700);
    const Reply r = transmit(*apdu);
    if (r.status != Status::Ok || r.data.size() < 2) return statusWord(0x64A1);
    return r.data;
}

}  // namespace zv::sim
