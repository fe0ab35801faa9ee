/*
 * Simulates the reader's end of a serial line that carries T=1 style blocks. hostBytes cuts the
 * incoming bytes into frames, onBlock joins I-blocks into a command, execute hands it to the card
 * or to the reader's own command set, and startAnswer and sendChunk return the response in pieces
 * the host can take. No step sleeps: waiting for a card or a key is worked out as a delay and
 * passed to ReaderOutput. The entry points lock m_mutex once, and the private helpers rely on that
 * lock being held. Queued faults are picked up along this path to disturb single steps.
 */
#include "zv/sim/block_reader.h"

#include <algorithm>

namespace zv::sim {
namespace {

Bytes sw(uint16_t word) { return statusWord(word); }

// A short command APDU taken apart as far as its bytes reach.
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    // Empty when the command has no Le byte; an Le byte of 00 is stored as 256.
    std::optional<unsigned> le;
};

std::optional<Command> split(const Bytes& b) {
    if (b.size() < 4) return std::nullopt;
    Command c{b[0], b[1], b[2], b[3], {}, std::nullopt};
    if (b.size() == 4) return c;
    if (b.size() == 5) {
        c.le = b[4] ? b[4] : 256u;
        return c;
    }
    const std::size_t lc = b[4];
    // With Lc 02 the command may have 7 bytes, or 8 with Le; any other length is refused, and so
    // is Lc 00 with bytes after it.
    if (lc == 0 || b.size() < 5 + lc || b.size() > 6 + lc) return std::nullopt;
    c.data.assign(b.begin() + 5, b.begin() + 5 + static_cast<long>(lc));
    if (b.size() == 6 + lc) c.le = b[5 + lc] ? b[5 + lc] : 256u;
    return c;
}

// The value of the first data object with tag in a one-byte-length list, or nothing.
std::optional<Bytes> object(const Bytes& data, uint8_t tag) {
    for (std::size_t i = 0; i + 1 < data.size();) {
        const std::size_t n = data[i + 1];
        // A length that reaches past the end stops the search. In 80 01 1E the object ends exactly
        // at 3, so 1E is found.
        if (i + 2 + n > data.size()) return std::nullopt;
        if (data[i] == tag)
            return Bytes(data.begin() + static_cast<long>(i) + 2,
                         data.begin() + static_cast<long>(i + 2 + n));
        i += 2 + n;
    }
    return std::nullopt;
}

constexpr microseconds kSecond{1000000};

}  // namespace

BlockReader::BlockReader(BlockReaderOptions options) : m_options(std::move(options)) {}

// from is the line time at which the card starts to count as present. It may lie in the future,
// which lets a waiting command see the card arrive.
void BlockReader::insertCard(std::shared_ptr<SimCard> card, microseconds from) {
    std::lock_guard guard(m_mutex);
    m_card = std::move(card);
    m_cardFrom = from;
    m_powered = false;
}

void BlockReader::removeCard() {
    std::lock_guard guard(m_mutex);
    // The caller may still hold the card, so it is powered off before the slot lets go of it.
    if (m_card) m_card->powerOff();
    m_card.reset();
    m_powered = false;
}

void BlockReader::addFault(BlockFault f) {
    std::lock_guard guard(m_mutex);
    // A fault fires once, at the first place that asks for its kind; two of the same kind fire one
    // after the other.
    m_faults.push_back(f);
}

std::vector<Bytes> BlockReader::commands() const {
    std::lock_guard guard(m_mutex);
    // A copy, so the caller can go through it while hostBytes appends further commands.
    return m_commands;
}

std::vector<Block> BlockReader::blocksFromHost() const {
    std::lock_guard guard(m_mutex);
    return m_blocks;
}

Epilogue BlockReader::epilogue() const {
    std::lock_guard guard(m_mutex);
    return m_epilogue;
}

unsigned BlockReader::ifsd() const {
    std::lock_guard guard(m_mutex);
    return m_ifsd;
}

std::vector<std::string> BlockReader::displayLog() const {
    std::lock_guard guard(m_mutex);
    return m_display;
}

// Removes the oldest fault of this kind. When there is none, value is left as it was, so callers
// set it beforehand.
bool BlockReader::takeFault(BlockFault::Kind kind, uint8_t* value) {
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->kind != kind) continue;
        if (value) *value = it->value;
        m_faults.erase(it);
        return true;
    }
    return false;
}

bool BlockReader::cardThere(microseconds now) const { return m_card && now >= m_cardFrom; }

void BlockReader::modemLines(bool dtr, bool, ReaderOutput& out) {
    std::lock_guard guard(m_mutex);
    // Only a rise after an earlier fall counts as a reset. This line and the next compare with the
    // previous level, so m_dtr must be updated after them.
    const bool pulse = dtr && !m_dtr && m_dtrFell;
    if (!dtr && m_dtr) m_dtrFell = true;
    m_dtr = dtr;
    if (!dtr) {
        out.setDsr(false, microseconds(0));
        return;
    }
    if (!pulse) return;
    // DTR coming on resets the reader; it answers with DSR and its plug-and-play string.
    m_epilogue = Epilogue::Lrc;
    // Both sides start again at sequence number 0 with an IFSD of 32 and no half-received command.
    // The card and its power state are left as they are.
    m_readerSeq = m_hostSeq = 0;
    m_ifsd = 32;
    m_pending.clear();
    m_command.clear();
    m_chaining = false;
    m_awaitingResponse = false;
    if (m_options.dsrDelay) out.setDsr(true, *m_options.dsrDelay);
    if (!m_options.pnpString.empty()) out.send(m_options.pnpString, m_options.pnpDelay);
}

void BlockReader::hostBytes(std::span<const uint8_t> bytes, ReaderOutput& out) {
    std::lock_guard guard(m_mutex);
    const microseconds now = out.now();
    // A pause longer than kFrameGap drops an unfinished frame, so that its remains aren't read as
    // the start of the next one.
    if (now - m_lastByte > kFrameGap) m_pending.clear();
    m_lastByte = now;
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    // One call may bring part of a frame or several frames. The size is asked for anew each round
    // because onBlock may have switched m_epilogue.
    for (;;) {
        const std::size_t size = blockFrameSize(m_pending, m_epilogue);
        if (size == 0 || m_pending.size() < size) return;
        const Bytes frame(m_pending.begin(), m_pending.begin() + static_cast<long>(size));
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(size));
        onBlock(frame, out);
    }
}

void BlockReader::sendBlock(Block b, ReaderOutput& out, microseconds after) {
    // Bit 40 of an I-block's PCB is its sequence number.
    if (b.isI() && takeFault(BlockFault::Kind::WrongSequence)) b.pcb ^= 0x40;
    Bytes frame = makeBlock(b, m_epilogue);
    // Stored before the check byte is spoilt, so a repeat requested by the host goes out intact.
    m_lastSent = frame;
    if (takeFault(BlockFault::Kind::CorruptEdc)) frame.back() ^= 0x5A;
    out.send(frame, after);
}

void BlockReader::sendChunk(ReaderOutput& out, microseconds after) {
    Bytes& rest = m_response.data;
    // With m_ifsd at 32 a 70-byte response leaves as 32, 32 and 6 bytes, the first two with the
    // more bit set.
    const std::size_t n = std::min<std::size_t>(rest.size(), m_ifsd);
    Block b{m_responseNad, 0, Bytes(rest.begin(), rest.begin() + static_cast<long>(n))};
    rest.erase(rest.begin(), rest.begin() + static_cast<long>(n));
    m_chaining = !rest.empty();
    b.pcb = iPcb(m_readerSeq, m_chaining);
    // From here on m_readerSeq is the number the host's R-block must name to get the next chunk.
    m_readerSeq ^= 1;
    sendBlock(std::move(b), out, after);
    // The host speaks CRC from the answer of its SET INTERFACE on.
    if (!m_chaining && m_crcAfterAnswer) {
        m_crcAfterAnswer = false;
        m_epilogue = Epilogue::Crc;
    }
}

void BlockReader::startAnswer(ReaderOutput& out) {
    uint8_t value = 0;
    const microseconds after = m_response.after;
    if (takeFault(BlockFault::Kind::Wtx, &value) || after > m_options.wtxAfter) {
        // A slow answer is announced with a waiting-time extension.
        if (value == 0) value = static_cast<uint8_t>(std::min<long long>(after / kSecond + 2, 255));
        m_awaitingResponse = true;
        m_response.after = out.now() + after;  // the answer's line time from now on
        sendBlock({0, kSWtxRequest, {value}}, out);
        return;
    }
    // As with the waiting-time request, the response stays in m_response until the host's
    // S-response reaches onBlock.
    if (takeFault(BlockFault::Kind::Ifs, &value)) {
        m_awaitingResponse = true;
        m_response.after = out.now() + after;
        sendBlock({0, kSIfsRequest, {value}}, out);
        return;
    }
    sendChunk(out, after);
}

void BlockReader::onBlock(const Bytes& frame, ReaderOutput& out) {
    const auto block = parseBlock(frame, m_epilogue);
    if (block) m_blocks.push_back(*block);
    // The block is already logged, but no sequence number has moved, so the host can simply send
    // it again.
    if (takeFault(BlockFault::Kind::Silence)) return;
    // An unreadable frame is answered without using up a queued Nak, which waits for the next good
    // block.
    if (!block || takeFault(BlockFault::Kind::Nak)) {
        sendBlock({0, rPcb(m_hostSeq, 1), {}}, out);
        return;
    }
    const Block& b = *block;
    if (b.isS()) {
        switch (b.pcb) {
            case kSResynchRequest:
                m_readerSeq = m_hostSeq = 0;
                m_ifsd = 32;
                m_command.clear();
                m_chaining = false;
                m_awaitingResponse = false;
                sendBlock({0, kSResynchRequest | kSResponse, {}}, out);
                return;
            case kSIfsRequest:
                // Lengths 0 and 255 are refused; they leave the switch and get the R-block with
                // error 2.
                if (b.inf.size() == 1 && b.inf[0] > 0 && b.inf[0] < 255) {
                    m_ifsd = b.inf[0];
                    sendBlock({0, kSIfsRequest | kSResponse, b.inf}, out);
                    return;
                }
                break;
            case kSAbortRequest:
                // Drops the data of both directions but keeps the sequence numbers, unlike a
                // resynchronisation.
                m_command.clear();
                m_response.data.clear();
                m_chaining = false;
                sendBlock({0, kSAbortRequest | kSResponse, {}}, out);
                return;
            case kSAbortRequest | kSResponse:
                // The host has confirmed the reader's own abort, sent by the AbortChain fault;
                // this R-block lets it send the next I-block.
                sendBlock({0, rPcb(m_hostSeq, 0), {}}, out);
                return;
            case kSWtxRequest | kSResponse:
            case kSIfsRequest | kSResponse:
                if (!m_awaitingResponse) break;
                m_awaitingResponse = false;
                // m_response.after is a point in time here, so the time the host took to reply is
                // deducted. If it has already passed, the chunk goes out at once.
                sendChunk(out, std::max(m_response.after - out.now(), microseconds(0)));
                return;
            default:
                break;
        }
        sendBlock({0, rPcb(m_hostSeq, 2), {}}, out);
        return;
    }
    if (b.isR()) {
        // After a chunk numbered 0, m_readerSeq is 1: an R-block naming 1 asks for more, one
        // naming 0 gets the last frame again.
        if (m_chaining && b.nr() == m_readerSeq) {
            sendChunk(out, microseconds(0));
        } else if (!m_lastSent.empty()) {
            out.send(m_lastSent, microseconds(0));
        }
        return;
    }
    // A repeated block, or one that arrives in the middle of an answer, is rejected before its
    // data is appended, so no part of a command is taken twice.
    if (b.ns() != m_hostSeq || m_chaining || m_awaitingResponse) {
        sendBlock({0, rPcb(m_hostSeq, 2), {}}, out);
        return;
    }
    // Flipped before the acknowledgement, because an R-block names the block expected next.
    m_hostSeq ^= 1;
    if (b.more() && takeFault(BlockFault::Kind::AbortChain)) {
        m_command.clear();
        sendBlock({0, kSAbortRequest, {}}, out);
        return;
    }
    m_command.insert(m_command.end(), b.inf.begin(), b.inf.end());
    m_commandNad = b.nad;
    if (b.more()) {
        sendBlock({0, rPcb(m_hostSeq, 0), {}}, out);
        return;
    }
    const Bytes command = std::move(m_command);
    m_command.clear();
    m_commands.push_back(command);
    // The high half of the NAD is the destination, the low half the sender. A command with NAD 21
    // goes to 2 from 1; the answer swaps them, with the source that execute reports in the low
    // half.
    const uint8_t dad = (m_commandNad >> 4) & 7;
    const uint8_t sad = m_commandNad & 7;
    m_response = execute(command, dad, out);
    m_responseNad = static_cast<uint8_t>(sad << 4 | m_response.source);
    startAnswer(out);
}

BlockReader::Response BlockReader::execute(const Bytes& command, uint8_t dad, ReaderOutput& out) {
    // Destination 1 is the reader itself; all others go to the card, which needs to have been
    // powered by an earlier command.
    if (dad == 1) return terminalCommand(command, out);
    if (!cardThere(out.now()) || !m_powered)
        return {sw(m_options.q7Commands ? 0x64A1 : 0x6F00), 1, {}};
    const Bytes answer = m_card->transmit(command);
    // An answer too short to hold a status word is replaced by 6F00.
    if (answer.size() < 2) return {sw(0x6F00), 1, {}};
    return {answer, 0, {}};
}

Bytes BlockReader::atrPart(const Bytes& atr, uint8_t mode) const {
    if (mode == 1) return atr;
    if (mode == 2 && atr.size() >= 2) {
        // The historical bytes: the last T0 & 0F bytes before the check byte, if there is one.
        const std::size_t k = atr[1] & 0x0F;
        // For 3B 02 14 50, k is 2 and the size is exactly 2 + k, so no check byte is assumed and
        // 14 50 is returned.
        const bool tck = !(atr.size() == 2 + k);
        const std::size_t end = atr.size() - (tck && atr.size() > k + 2 ? 1 : 0);
        return Bytes(atr.begin() + static_cast<long>(end - std::min(k, end)),
                     atr.begin() + static_cast<long>(end));
    }
    return {};
}

BlockReader::Response BlockReader::terminalCommand(const Bytes& raw, ReaderOutput& out) {
    const auto c = split(raw);
    if (!c) return {sw(0x6700)};
    const microseconds now = out.now();
    const uint16_t op = static_cast<uint16_t>(c->cla << 8 | c->ins);
    auto withSw = [](Bytes data, uint16_t word) { return withStatus(data, word); };
    switch (op) {
        case 0x2010:
            // Without the q7 commands, or with P1 00, this succeeds without touching the card.
            if (!m_options.q7Commands || c->p1 == 0x00) return {sw(0x9000)};
            if (!cardThere(now)) return {sw(0x64A1)};
            m_powered = true;
            // The card is powered whatever P2 says; P2 only selects how much of the ATR is
            // returned.
            return {withSw(atrPart(m_card->powerOn(), c->p2), 0x9001)};
        case 0x2014:
            if (!m_options.q7Commands) return {sw(0x6D00)};
            if (m_card) m_card->powerOff();
            m_powered = false;
            return {sw(0x9000)};
        case 0x2011:
            if (c->p1 == 0x00) return {sw(0x9000)};
            if (c->p1 != 0x01) return {sw(0x6A00)};
            if (!cardThere(now)) return {sw(0x6400)};
            m_powered = true;
            return {withSw(atrPart(m_card->powerOn(), c->p2), 0x9001)};
        case 0x2012: {
            if (c->p1 != 0x01) return {sw(0x6A00)};
            unsigned seconds = 0;
            // The waiting time comes either as a bare byte or in object 80; with neither it is 0
            // and only a card already present is accepted.
            if (c->data.size() == 1) {
                seconds = c->data[0];
            } else if (auto t = object(c->data, 0x80); t && t->size() == 1) {
                seconds = (*t)[0];
            }
            if (m_powered && cardThere(now)) return {sw(0x6201)};
            const microseconds limit = now + seconds * kSecond;
            // At 10 s with a wait of 5 s the limit is 15 s. A card due at 12 s is answered after 2
            // s, one due at 16 s gives 6200 after the full 5 s.
            if (!m_card || m_cardFrom > limit) return {sw(0x6200), 1, limit - now};
            const microseconds at = std::max(now, m_cardFrom);
            m_powered = true;
            return {withSw(atrPart(m_card->powerOn(), c->p2 & 0x0F), 0x9001), 1, at - now};
        }
        case 0x2013: {
            const uint16_t what = static_cast<uint16_t>(c->p1 << 8 | c->p2);
            if (what == 0x0081) {
                Bytes units{0x81, 0x01, 0x01};
                if (m_options.display) units.push_back(0x40);
                if (m_options.keypad) units.push_back(0x50);
                // The length is set once the list is complete: display and keypad give 81 03 01 40
                // 50.
                units[1] = static_cast<uint8_t>(units.size() - 2);
                return {withSw(units, 0x9000)};
            }
            if (what == 0x0080) {
                // 00 means no card, 03 a card without power and 05 a powered one.
                const uint8_t s = !cardThere(now) ? 0x00 : m_powered ? 0x05 : 0x03;
                return {withSw({0x80, 0x01, s}, 0x9000)};
            }
            if (what == 0x0046) {
                static const char kData[] = "DEZORQ7   V1.00";
                Bytes d{0x46, 0x0F};
                // Copies the 15 characters announced by 0F and leaves out the terminating zero.
                d.insert(d.end(), kData, kData + 15);
                return {withSw(d, 0x9000)};
            }
            return {sw(0x6A00)};
        }
        case 0x2015:
            if (m_card) m_card->powerOff();
            m_powered = false;
            return {sw(0x9000)};
        case 0x2016: {
            if (!m_options.keypad) return {sw(0x6D00)};
            std::string digits;
            microseconds t = now;
            // Le from 1 to 255 asks for that many digits, and Enter then doesn't end the input. A
            // missing Le or 00 means digits up to Enter.
            const std::size_t want = c->le && *c->le < 256 ? *c->le : 0;
            for (;;) {
                const auto next = m_keypad.nextAt(t);
                // The 15 seconds start again with each key, since t moves on to the time of the
                // last one.
                if (!next || *next > t + 15 * kSecond)
                    return {sw(0x6400), 1, t + 15 * kSecond - now};
                t = *next;
                const uint8_t key = m_keypad.take(t);
                if (key == kKeyCancel) return {sw(0x6401), 1, t - now};
                if (key == kKeyEnter && want == 0) break;
                if (key <= 9) digits.push_back(static_cast<char>('0' + key));
                if (want && digits.size() == want) break;
            }
            return {withSw(Bytes(digits.begin(), digits.end()), 0x9000), 1, t - now};
        }
        case 0x2017:
            if (auto text = object(c->data, 0x50))
                m_display.emplace_back(text->begin(), text->end());
            return {sw(0x9000)};
        case 0x2018:
        case 0x2019:
            return pinCommand(raw, op == 0x2019, out);
        case 0x8060:
            if (auto flag = object(c->data, 0x13); flag && flag->size() == 1 && (*flag)[0] == 1) {
                // Only noted here, because the answer to this command must still carry the old
                // check; sendChunk switches once the last chunk has been framed.
                m_crcAfterAnswer = true;
            }
            takeSettings(c->data);
            return {sw(0x9000)};
        case 0x8070:
            return {sw(0x9000)};
        case 0x00A4:
            if (c->data.size() != 2) return {sw(0x6700)};
            m_selected = static_cast<uint16_t>(c->data[0] << 8 | c->data[1]);
            if (m_selected == 0x3F00 || m_selected == 0x0020) return {sw(0x9000)};
            // The settings files can be selected only when the reader has been given possible
            // settings.
            if (!m_options.possibleSettings.empty() &&
                (m_selected == 0x7F60 || m_selected == 0x6050 || m_selected == 0x6051)) {
                return {sw(0x9000)};
            }
            // A failed selection also forgets the earlier file, so a read that follows gets 6986.
            m_selected = 0;
            return {sw(0x6A82)};
        case 0x00B0: {
            if (m_selected == 0x6050) return {withSw(m_options.possibleSettings, 0x9000)};
            if (m_selected == 0x6051) return {withSw(m_options.currentSettings, 0x9000)};
            if (m_selected != 0x0020) return {sw(0x6986)};
            // The file is a list of tag, length and value: 01 manufacturer, 08 reader type if set,
            // 0F version if not empty. Each length is one byte, so the strings must stay below 256
            // characters.
            Bytes info{0x01, static_cast<uint8_t>(m_options.manufacturer.size())};
            info.insert(info.end(), m_options.manufacturer.begin(), m_options.manufacturer.end());
            if (m_options.readerType) info.insert(info.end(), {0x08, 0x01, *m_options.readerType});
            if (!m_options.version.empty()) {
                info.push_back(0x0F);
                info.push_back(static_cast<uint8_t>(m_options.version.size()));
                info.insert(info.end(), m_options.version.begin(), m_options.version.end());
            }
            return {withSw(info, 0x9000)};
        }
        default:
            // In the three known classes the instruction is at fault, in others the class itself.
            return {sw(c->cla == 0x20 || c->cla == 0x80 || c->cla == 0x00 ? 0x6D00 : 0x6E00)};
    }
}

// SET INTERFACE objects of the reader's own settings: a value it accepts replaces the one in
// force.
void BlockReader::takeSettings(const Bytes& data) {
    // Returns the value's offset and length, so that the same lookup serves for reading the
    // possible values and for overwriting the current one.
    auto entry = [](const Bytes& list,
                    uint8_t tag) -> std::optional<std::pair<std::size_t, std::size_t>> {
        for (std::size_t at = 0; at + 2 <= list.size(); at += 2 + list[at + 1]) {
            if (at + 2 + list[at + 1] > list.size()) break;
            if (list[at] == tag)
                return std::make_pair(at + 2, static_cast<std::size_t>(list[at + 1]));
        }
        return std::nullopt;
    };
    for (std::size_t at = 0; at + 2 <= data.size(); at += 2 + data[at + 1]) {
        const uint8_t tag = data[at];
        const std::size_t n = data[at + 1];
        if (at + 2 + n > data.size() || n != 1) continue;
        const auto possible = entry(m_options.possibleSettings, tag);
        const auto current = entry(m_options.currentSettings, tag);
        // A setting must appear in both lists, with a single current byte, or it is passed over
        // while the remaining objects are still handled.
        if (!possible || !current || current->second != 1) continue;
        const auto* first = m_options.possibleSettings.data() + possible->first;
        // If the possible values of a tag are 01 and 03, an object with 03 is stored and one with
        // 02 is ignored; the command still answers 9000.
        if (std::find(first, first + possible->second, data[at + 2]) == first + possible->second) {
            continue;
        }
        m_options.currentSettings[current->first] = data[at + 2];
    }
}

Bytes BlockReader::currentSettings() const {
    std::lock_guard guard(m_mutex);
    return m_options.currentSettings;
}

BlockReader::Response BlockReader::pinCommand(const Bytes& raw, bool modify, ReaderOutput& out) {
    const auto c = split(raw);
    if (!c || !m_options.keypad) return {sw(0x6D00)};
    const auto value = object(c->data, 0x52);
    // The value begins with the format byte and one insert position, or two for a change; the
    // card's APDU follows and needs at least its four header bytes.
    const std::size_t head = modify ? 3 : 2;
    if (!value || value->size() < head + 4) return {sw(0x6A80)};
    const microseconds now = out.now();
    // Checked before the keypad is read, so that no keys are used up when there is no powered
    // card.
    if (!cardThere(now) || !m_powered) return {sw(0x6400)};
    const uint8_t format = (*value)[0];
    Bytes apdu(value->begin() + static_cast<long>(head), value->end());
    const PinEntryResult entry =
        collectPins(m_keypad, modify ? 3 : 1, now, m_options.pinTimeout, nullptr);
    // Failures after this point carry the delay too, so the host sees them only when the key entry
    // would have ended.
    const microseconds after = entry.at - now;
    switch (entry.end) {
        case PinEntryResult::End::TimedOut:
            return {sw(0x6400), 1, after};
        case PinEntryResult::End::Cancelled:
            return {sw(0x6401), 1, after};
        case PinEntryResult::End::Mismatch:
            return {sw(0x6402), 1, after};
        default:
            break;
    }
    // The first PIN goes to the first position and, for a change, the second to the other; if
    // either can't be inserted, the card isn't sent the APDU.
    if (!insertPin(apdu, (*value)[1], format, entry.pins[0]) ||
        (modify && !insertPin(apdu, (*value)[2], format, entry.pins[1]))) {
        return {sw(0x6403), 1, after};
    }
    // The completed APDU isn't added to m_commands, which holds the host's command without the
    // PIN.
    const Bytes answer = m_card->transmit(apdu);
    if (answer.size() < 2) return {sw(0x6F00), 1, after};
    // The data and status are the card's, but the source is 1 because the host addressed the
    // reader.
    return {answer, 1, after};
}

}  // namespace zv::sim
