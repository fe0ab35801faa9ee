/*
 * Turns the host's byte stream into command frames, runs each against the card slot and sends back
 * the answer frame with its status byte. Bytes gather in m_pending until a frame is whole;
 * hostBytes then logs it, checks its LRC, has execute produce an Answer and lets sendFrame put it
 * on the line. Card traffic meets in cardExchange, which PIN entry also uses once the typed PIN is
 * in the command. Nothing sleeps here: an Answer carries its delay, counted from the moment the
 * frame is handled. The public methods take m_mutex and the private ones rely on it being held.
 */
#include "zv/sim/native_reader.h"

#include <algorithm>

namespace zv::sim {
namespace {

enum : uint8_t {
    kStatusFailed = 0x80,
    kStatusCard = 0x40,
    kStatusPowered = 0x20,
    kDigitPressed = 10,  // what the line shows for a digit typed into a PIN
};

// The XOR over a whole frame, its LRC included, is 0 when the frame is intact, so one function
// both makes and checks the LRC. The frame 09 00 09 gives 0.
uint8_t xorOf(std::span<const uint8_t> b) {
    uint8_t x = 0;
    for (uint8_t v : b) x ^= v;
    return x;
}

// A T=1 block whose information field was changed gets its epilogue again.
void refreshEpilogue(Bytes& block) {
    // Fewer than four bytes cannot hold the three-byte prologue and an epilogue, so the block
    // stays as it is.
    if (block.size() < 4) return;
    // The block's own length byte tells which epilogue it has: with length 5 the body is 8 bytes,
    // so a block of 9 ends in an LRC and one of 10 in a CRC. A block of another size is left
    // unchanged.
    const std::size_t body = 3u + block[2];
    if (block.size() == body + 1) {
        block[body] = lrcOf(std::span(block).first(body));
    } else if (block.size() == body + 2) {
        const uint16_t crc = crcOf(std::span(block).first(body));
        block[body] = static_cast<uint8_t>(crc & 0xFF);
        block[body + 1] = static_cast<uint8_t>(crc >> 8);
    }
}

}  // namespace

NativeReader::NativeReader(NativeReaderOptions options) : m_options(std::move(options)) {}

// A new card starts unpowered, so card commands fail until opcode 2 or 18 has brought an ATR.
void NativeReader::insertCard(std::shared_ptr<ByteCard> card) {
    std::lock_guard guard(m_mutex);
    m_card = std::move(card);
    m_powered = false;
}

void NativeReader::removeCard() {
    std::lock_guard guard(m_mutex);
    // The card is shared and may outlive its stay in the slot, so it is told about the loss of
    // power before the reader lets go of it.
    if (m_card) m_card->powerOff();
    m_card.reset();
    m_powered = false;
}

void NativeReader::addFault(NativeFault f) {
    std::lock_guard guard(m_mutex);
    m_faults.push_back(f);
}

std::vector<std::string> NativeReader::displayLog() const {
    std::lock_guard guard(m_mutex);
    return m_display;
}

std::vector<Bytes> NativeReader::commandLog() const {
    std::lock_guard guard(m_mutex);
    return m_commands;
}

std::vector<uint8_t> NativeReader::opcodeLog() const {
    std::lock_guard guard(m_mutex);
    return m_opcodes;
}

uint16_t NativeReader::waitingTime() const {
    std::lock_guard guard(m_mutex);
    return m_waitingTime;
}

uint8_t NativeReader::cardMode() const {
    std::lock_guard guard(m_mutex);
    return m_mode;
}

Bytes NativeReader::lastCardCommand() const {
    std::lock_guard guard(m_mutex);
    return m_lastCardCommand;
}

// Takes the oldest fault of this kind and leaves the others queued in their order. When none is
// found, `count` keeps the value the caller gave it.
bool NativeReader::takeFault(NativeFault::Kind kind, unsigned* count) {
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->kind != kind) continue;
        if (count) *count = it->count;
        m_faults.erase(it);
        return true;
    }
    return false;
}

// The high bits describe the slot and the low four the key: a powered card with enter pressed
// gives 0x6B, and with no key 0x6F. Calling this can use up a key press, so it belongs to a frame
// that is really sent.
uint8_t NativeReader::status(microseconds now) {
    uint8_t s = 0;
    if (m_card) s |= kStatusCard;
    if (m_card && m_powered) s |= kStatusPowered;
    // A key shows once; the next answer shows no key, so that the same key twice is seen.
    uint8_t key = kNoKey;
    // After a key has been shown, the next status leaves the keypad alone and reports 15. Two
    // presses of 1 thus read as 1, 15, 1 and not as one long press.
    if (m_lastReported == kNoKey) key = m_keypad.take(now);
    m_lastReported = key;
    return static_cast<uint8_t>(s | key);
}

// Every frame to the host passes here, the status-only ones of PIN entry and of the Interim fault
// too, so those can also use up an InvalidHead or BadLrc fault.
void NativeReader::sendFrame(const Answer& a, uint8_t statusByte, ReaderOutput& out) {
    Bytes frame;
    // The length counts the status byte as well. 256 data bytes and two status words from the card
    // make 259, sent as 0x80 0x03.
    const std::size_t length = a.data.size() + 1;
    frame.push_back(length >= 256 ? 0x80 : 0x00);
    // The head is altered before the LRC is computed, so the LRC still fits and the head alone is
    // wrong; BadLrc works on the finished frame instead.
    if (takeFault(NativeFault::Kind::InvalidHead)) frame[0] |= 0x01;
    frame.push_back(static_cast<uint8_t>(length & 0xFF));
    frame.insert(frame.end(), a.data.begin(), a.data.end());
    frame.push_back(statusByte);
    frame.push_back(xorOf(frame));
    if (takeFault(NativeFault::Kind::BadLrc)) frame.back() ^= 0xFF;
    out.send(frame, a.after);
}

// Without pacing or without a card the time is 0, and the card's working time is left out too.
microseconds NativeReader::cardTime(std::size_t chars, microseconds work) const {
    if (!m_options.paceCardLine || !m_card) return microseconds(0);
    const LineTiming t = m_card->timing();
    // 12 etu and the extra guard time a character; N 255 is the least, 11 etu under T=1.
    const unsigned etus = t.extraGuard == 255 ? (t.protocol == 1 ? 11 : 12) : 12 + t.extraGuard;
    // etu = F / (D x f): in nanoseconds, to keep the fraction.
    const double etuNs = 1e6 * t.f / (static_cast<double>(t.d) * m_options.clockKHz);
    // With F 372, D 1 and 4000 kHz an etu is 93000 ns, so a character of 12 etu takes 1116
    // microseconds and ten of them 11160.
    return work + microseconds(static_cast<long long>(chars * etus * etuNs / 1000.0));
}

microseconds NativeReader::waitingLimit() const {
    // The value of opcode 4 counts 10 ms units, so 25 gives 250 ms. Zero, which is also the value
    // before the host sets one, means half a second.
    return m_waitingTime ? microseconds(m_waitingTime * 10000LL) : microseconds(500000);
}

void NativeReader::hostBytes(std::span<const uint8_t> bytes, ReaderOutput& out) {
    std::lock_guard guard(m_mutex);
    const microseconds now = out.now();
    // The check comes before the new bytes are added, so a stale partial frame cannot swallow the
    // start of the next command.
    if (now - m_lastByte > kFrameGap) m_pending.clear();
    m_lastByte = now;
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    // One piece may hold several frames or only part of one. Complete frames are handled in turn,
    // and an unfinished rest stays in m_pending for the next call.
    while (m_pending.size() >= 2) {
        // Bit 7 of the first byte adds 256 to the length: 0x88 0x2C is opcode 8 with 300 data
        // bytes, 303 bytes in all.
        const std::size_t n = m_pending[1] + ((m_pending[0] & 0x80) ? 256u : 0u);
        const std::size_t total = 2 + n + 1;
        if (m_pending.size() < total) return;
        const Bytes frame(m_pending.begin(), m_pending.begin() + static_cast<long>(total));
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(total));
        const uint8_t opcode = frame[0] & 0x7F;
        const Bytes data(frame.begin() + 2, frame.end() - 1);
        // Logging comes before the LRC check and the Silence fault, so damaged and unanswered
        // commands appear in the logs as well.
        m_opcodes.push_back(opcode);
        m_commands.push_back(data);
        // A silenced command is not executed, so the card and the reader's settings stay as they
        // were.
        if (takeFault(NativeFault::Kind::Silence)) continue;
        Answer a;
        if (xorOf(frame) != 0) {
            a.fail = true;
        } else {
            a = execute(opcode, data, out);
        }
        // The command has already run at this point: the host hears a failure although the card
        // may have changed. The delay of the real answer is kept.
        if (takeFault(NativeFault::Kind::Fail)) a = Answer{{}, true, a.after};
        // The status is taken after execution, so it shows the power state the command left, and
        // it is read for the time the answer goes out, so a key pressed during the delay counts.
        uint8_t s = status(out.now() + a.after);
        if (a.fail) s |= kStatusFailed;
        sendFrame(a.fail ? Answer{{}, true, a.after} : a, s, out);
    }
}

// Failing answers return without data; hostBytes adds the failure bit to their status.
NativeReader::Answer NativeReader::execute(uint8_t opcode, const Bytes& data, ReaderOutput& out) {
    auto fail = [](microseconds after = microseconds(0)) { return Answer{{}, true, after}; };
    switch (opcode) {
        case 1:  // reader reset
            m_mode = 0;
            if (m_card) m_card->powerOff();
            m_powered = false;
            return {};
        case 2:     // cold reset
        case 18: {  // warm reset
            if (!m_card) return fail();
            const Bytes atr = opcode == 2 ? m_card->coldReset() : m_card->warmReset();
            m_powered = !atr.empty();
            // A card without an ATR counts as unpowered, and the failure comes only after the
            // waiting limit, since the reader has to wait that long to know that the card is mute.
            if (atr.empty()) return fail(waitingLimit());
            return {atr, false, cardTime(atr.size(), microseconds(0))};
        }
        case 3:
            if (m_card) m_card->powerOff();
            m_powered = false;
            return {};
        case 0x23:  // no second slot here
            return {};
        case 4:
            if (data.size() != 2) return fail();
            m_waitingTime = static_cast<uint16_t>(data[0] << 8 | data[1]);
            return {};
        case 5:
            if (data.size() != 1) return fail();
            // The mode is stored unchecked and picks the path in cardExchange: 0 is T=0, 1 to 0x7F
            // passes bytes straight through, 0x80 and above uses the memory card's own commands.
            m_mode = data[0];
            return {};
        case 0x55:
            return data.size() == 1 ? Answer{} : fail();
        case 6:
        case 22: {
            if (data.size() != 3 || !m_card || !m_powered || !m_card->isMemoryCard()) return fail();
            const uint16_t address = static_cast<uint16_t>(data[0] << 8 | data[1]);
            // One byte cannot say 256, so a count of 0 stands for it.
            const auto bytes = m_card->readMemory(address, data[2] ? data[2] : 256);
            if (!bytes) return fail();
            return {*bytes};
        }
        case 7: {
            if (data.size() != 3 || !m_card || !m_powered || !m_card->isMemoryCard()) return fail();
            const uint16_t address = static_cast<uint16_t>(data[0] << 8 | data[1]);
            return m_card->writeMemory(address, data[2]) ? Answer{} : fail();
        }
        case 8:
            return cardExchange(data, out, microseconds(0));
        case 9:
            return {m_options.version};
        case 10:
            m_display.emplace_back(data.begin(), data.end());
            return {};
        case 11:
            return {};
        case 15:
        case 20:
            return pinCommand(opcode, data, out);
        case 21:
            return {m_options.configuration};
        case 24:
            return data.size() == 1 ? Answer{} : fail();
        default:
            return fail();
    }
}

// `start` is the delay the answer already has, such as the time spent typing a PIN; card time and
// time-outs are added to it.
NativeReader::Answer NativeReader::cardExchange(const Bytes& bytes, ReaderOutput& out,
                                                microseconds start) {
    if (!m_card || !m_powered) return {{}, true, start};
    m_lastCardCommand = bytes;
    unsigned interim = 0;
    // These frames go out before the card is asked. Each reads the status afresh, so a waiting key
    // can show in one of them.
    if (takeFault(NativeFault::Kind::Interim, &interim)) {
        for (unsigned i = 0; i < interim; ++i)
            sendFrame({{}, false, start}, status(out.now()), out);
    }
    // The answer time for a card that stops talking, in every mode but the memory-card ones.
    const microseconds silent = start + waitingLimit();
    if (m_mode >= 0x80) {
        const auto answer = m_card->memoryCommand(bytes);
        if (!answer) return {{}, true, start};
        return {*answer, false, start};
    }
    if (m_mode != 0) {
        const CardAnswer a = m_card->receive(bytes);
        if (a.bytes.empty()) return {{}, true, silent};
        return {a.bytes, false, start + cardTime(bytes.size() + a.bytes.size(), a.work)};
    }
    // T=0: the reader walks the procedure bytes.
    if (bytes.size() < 5) return {{}, true, start};
    // T=0 sends the five header bytes alone; the data follows only when a procedure byte asks for
    // it.
    const Bytes header(bytes.begin(), bytes.begin() + 5);
    Bytes toSend(bytes.begin() + 5, bytes.end());
    const uint8_t ins = header[1];
    // A P3 of 0 means 256 bytes when the card is the one sending.
    const std::size_t p3 = header[4] ? header[4] : 256;
    std::size_t chars = 5;
    CardAnswer a = m_card->receive(header);
    microseconds work = a.work;
    std::deque<uint8_t> q(a.bytes.begin(), a.bytes.end());
    Bytes result;
    // Sends one piece to the card and queues whatever it returns, keeping the character count and
    // working time for the final delay.
    auto more = [&](std::span<const uint8_t> b) {
        chars += b.size();
        const CardAnswer r = m_card->receive(b);
        work += r.work;
        q.insert(q.end(), r.bytes.begin(), r.bytes.end());
    };
    // For the header 00 B0 00 00 02 a card may return B0 11 22 90 00. B0 repeats INS, so 11 22
    // goes to the result, then 90 00 ends the exchange with 11 22 90 00 and 10 characters counted.
    for (;;) {
        if (q.empty()) return {{}, true, silent};
        const uint8_t pb = q.front();
        q.pop_front();
        ++chars;
        // The null byte only asks for more time. It must be caught before the status test below,
        // which would take 0x60 for the first status byte.
        if (pb == 0x60) continue;
        if (pb == ins || pb == static_cast<uint8_t>(~ins)) {
            // INS itself asks for all remaining bytes, its complement for just one. Unsent data
            // decides the direction: while there is some it goes to the card, afterwards bytes
            // come from it.
            const bool all = pb == ins;
            if (!toSend.empty()) {
                const std::size_t n = all ? toSend.size() : 1;
                const Bytes part(toSend.begin(), toSend.begin() + static_cast<long>(n));
                toSend.erase(toSend.begin(), toSend.begin() + static_cast<long>(n));
                more(part);
            } else {
                // Bytes already received one at a time are subtracted from P3, and the min keeps
                // the unsigned difference from wrapping.
                const std::size_t n = all ? p3 - std::min(p3, result.size()) : 1;
                for (std::size_t i = 0; i < n; ++i) {
                    if (q.empty()) return {{}, true, silent};
                    result.push_back(q.front());
                    q.pop_front();
                    ++chars;
                }
            }
            continue;
        }
        // A status byte ends the exchange even when data is still unsent, as when a card rejects
        // the header.
        if ((pb & 0xF0) == 0x60 || (pb & 0xF0) == 0x90) {
            if (q.empty()) return {{}, true, silent};
            result.push_back(pb);
            result.push_back(q.front());
            ++chars;
            return {result, false, start + cardTime(chars, work)};
        }
        return {{}, true, start};
    }
}

NativeReader::Answer NativeReader::pinCommand(uint8_t opcode, const Bytes& data,
                                              ReaderOutput& out) {
    const bool modify = opcode == 20;
    // The command starts after the format byte and one insertion position, or two positions for a
    // PIN change.
    const std::size_t head = modify ? 3 : 2;
    if (data.size() < head + 4 || !m_card || !m_powered) return {{}, true, {}};
    const uint8_t format = data[0];
    const std::size_t position = data[1];
    const std::size_t newPosition = modify ? data[2] : 0;
    Bytes command(data.begin() + static_cast<long>(head), data.end());

    // The PINs, typed key by key; every key shows on the line as a status-only frame.
    const microseconds start = out.now();
    // collectPins runs through the whole scripted entry at once and reports line times, so each
    // key's frame is queued with its distance from `start`.
    const PinEntryResult entry = collectPins(
        m_keypad, modify ? 3 : 1, start, m_options.pinTimeout, [&](uint8_t key, microseconds at) {
            const uint8_t shown = key <= 9 ? uint8_t{kDigitPressed} : key;
            sendFrame({{}, false, at - start},
                      static_cast<uint8_t>(kStatusCard | kStatusPowered | shown), out);
        });
    // The entry showed its keys in frames of its own, so the final answer may report a new key
    // straight away.
    m_lastReported = kNoKey;
    const microseconds t = entry.at;
    // An entry that fails is answered with 64 xx as ordinary data, without the failure bit, and
    // the card gets nothing.
    switch (entry.end) {
        case PinEntryResult::End::TimedOut:
            return {{0x64, 0x00}, false, t - start};
        case PinEntryResult::End::Cancelled:
            return {{0x64, 0x01}, false, t - start};
        case PinEntryResult::End::Mismatch:
            return {{0x64, 0x02}, false, t - start};
        default:
            break;
    }
    // In a change the first PIN is the old one and the second the new; the third served only for
    // comparison. A new position of 0 leaves the new PIN out of the command.
    if (!insertPin(command, position, format, entry.pins[0]) ||
        (modify && newPosition && !insertPin(command, newPosition, format, entry.pins[1]))) {
        return {{0x64, 0x03}, false, t - start};
    }
    // The PIN has changed the information field, so the block's epilogue must be renewed before
    // the card sees it.
    if (m_mode == 1) refreshEpilogue(command);
    Answer a = cardExchange(command, out, t - start);
    return a;
}

}  // namespace zv::sim
