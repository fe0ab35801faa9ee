/*
 * Plays the PIN pad of a reader: keys queued by pressKeys are consumed by enter, which fills one
 * PIN per step, builds the card command from them and sends it to the card. Entry rules come from
 * the PIN structure in the Secure message. The outcome carries the key notifications, the time
 * waited and either an error or the card's answer. One lock covers the key queue and the record of
 * card commands.
 */
#include "zv/sim/ccid_keypad.h"

#include <algorithm>
#include <span>

#include "zv/sim/keypad_reader.h"

namespace zv::sim {

namespace {

// Offsets in the PC_to_RDR_Secure message of the fields a bError can name.
constexpr std::uint8_t kOffsetLength = 1, kOffsetOperation = 10;

}  // namespace

void CcidKeypad::pressKeys(std::string_view keys) {
    std::lock_guard g(m_lock);
    m_keys.insert(m_keys.end(), keys.begin(), keys.end());
}

std::size_t CcidKeypad::keysLeft() const {
    std::lock_guard g(m_lock);
    return m_keys.size();
}

std::vector<Bytes> CcidKeypad::cardCommands() const {
    std::lock_guard g(m_lock);
    return m_cardCommands;
}

// Errors found in the message itself return before the key queue is touched, so the keys stay for
// the next entry.
CcidKeypad::Outcome CcidKeypad::enter(const Bytes& secure, CcidCard& card) {
    Outcome out;
    if (secure.empty()) {
        out.error = kOffsetLength;
        return out;
    }
    if (secure[0] > 1) {
        out.error = kOffsetOperation;  // only verification and modification
        return out;
    }
    const bool modify = secure[0] == 1;
    auto params = parsePinStructure(std::span(secure).subspan(1), modify, StructureForm::Ccid);
    if (!params) {
        out.error = kOffsetLength;
        return out;
    }
    const PinEntryParams& p = *params;
    // A modification asks the current PIN (bConfirmPIN bit 1), the new one and, with bit 0,
    // the new one again.
    const std::size_t steps =
        modify ? ((p.confirmPin & 0x02) ? 1u : 0u) + 1u + ((p.confirmPin & 0x01) ? 1u : 0u) : 1u;
    // One string per prompt, in the order asked: confirmPin 3 gives old, new and new again,
    // confirmPin 0 gives only the new one.
    std::vector<std::string> pins(steps);
    // A maximum of 0 sets no limit of its own, so 255 applies; a minimum of 0 is raised to 1, so
    // an empty PIN is refused.
    const std::size_t max = p.maxDigits ? p.maxDigits : 255;
    const std::size_t min = std::max<std::size_t>(p.minDigits, 1);
    const bool onMax = p.entryValidation & 0x01, onKey = p.entryValidation & 0x02,
               onTimeout = p.entryValidation & 0x04;
    std::size_t step = 0;
    std::lock_guard g(m_lock);
    // Each step ends validated (true) or the entry ends with out.error.
    auto validate = [&](bool byTimeout) {
        // Checks the minimum only; the maximum is kept while digits are added.
        if (pins[step].size() < min) {
            out.error = byTimeout ? kPinTimeout : kPinTooShort;
            return false;
        }
        ++step;
        return true;
    };
    while (step < steps && out.error == 0) {
        // An empty queue counts as the user doing nothing, so the entry times out and the loop is
        // sure to end.
        char key = 'T';
        if (!m_keys.empty()) {
            key = m_keys.front();
            m_keys.pop_front();
        }
        std::string& pin = pins[step];
        if (key >= '0' && key <= '9') {
            out.keys.push_back(kKeypadDigit);
            // A digit past the maximum is still notified but not stored.
            if (pin.size() < max) pin.push_back(key);
            if (onMax && pin.size() == max) validate(false);
        } else if (key == '<') {
            out.keys.push_back(kKeypadBackspace);
            if (!pin.empty()) pin.pop_back();
        } else if (key == 'E') {
            out.keys.push_back(kKeypadEnter);
            // Without the key condition, Enter is notified and otherwise ignored.
            if (onKey) validate(false);
        } else if (key == 'C') {
            out.keys.push_back(kKeypadCancel);
            out.error = kPinCancelled;
        } else {
            out.keys.push_back(kKeypadTimeout);
            out.waited = p.timeOut ? std::chrono::seconds(p.timeOut) : kDefaultTimeout;
            // A time-out completes the step only if the structure allows it and enough digits are
            // in; otherwise it ends the entry.
            if (!onTimeout || !validate(true)) out.error = kPinTimeout;
        }
    }
    // Whatever was typed is gone from the reader once the entry ends.
    auto wipe = [&pins] {
        for (auto& s : pins) std::fill(s.begin(), s.end(), '\0');
    };
    if (out.error) {
        wipe();
        return out;
    }
    // The two new PINs are the last two steps: indexes 2 and 1 when the old PIN was asked, 1 and 0
    // when it was not.
    if (modify && (p.confirmPin & 0x01) && pins[steps - 1] != pins[steps - 2]) {
        wipe();
        out.error = kPinMismatch;
        return out;
    }
    const bool withOld = modify && (p.confirmPin & 0x02);
    const std::string& first = pins[0];
    // Without a prompt for the old PIN, pins[0] is already the new one, and the old one goes in as
    // an empty string.
    out.cardCommand = buildPinApdu(p, !modify || withOld ? first : std::string(),
                                   modify ? pins[withOld ? 1 : 0] : std::string());
    // Has to follow buildPinApdu, which still reads the digits.
    wipe();
    m_cardCommands.push_back(out.cardCommand);
    out.data = card.exchange(out.cardCommand, 0);
    return out;
}

}  // namespace zv::sim
