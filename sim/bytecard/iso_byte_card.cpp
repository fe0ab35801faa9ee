/*
 * Plays a processor card at byte level around an APDU card. A reset reads the protocol parameters
 * from the ATR and clears the protocol state; receive then sends the bytes to onPps, onT0 or onT1
 * by m_timing.protocol. Each of these collects bytes in m_pending and stays silent until a whole
 * unit is there, so the host may deliver it in pieces. Complete commands go to the APDU card, and
 * under T=1 the response leaves in chunks, with scripted faults taken on the way. The private
 * handlers take no lock and rely on their caller holding m_mutex.
 */
#include <algorithm>

#include "zv/sim/byte_card.h"

namespace zv::sim {
namespace {

// Instructions whose data go from the card to the reader (case 2 under T=0).
bool outgoing(uint8_t ins) {
    // A T=0 header does not say which way its P3 bytes go, so INS decides. An instruction not
    // listed here is taken to expect P3 bytes from the host, unless P3 is 0.
    switch (ins) {
        case 0x84:  // GET CHALLENGE
        case 0xB0:
        case 0xB1:  // READ BINARY
        case 0xB2:
        case 0xB3:  // READ RECORD
        case 0xC0:  // GET RESPONSE
        case 0xCA:
        case 0xCB:  // GET DATA
        case 0xF2:  // STATUS
            return true;
        default:
            return false;
    }
}

// F and D by the FI and DI nibbles; 0 for the values ISO/IEC 7816-3 leaves reserved.
constexpr unsigned kF[16] = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                             0,   512, 768, 1024, 1536, 2048, 0,    0};
constexpr unsigned kD[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

}  // namespace

IsoByteCard::IsoByteCard(std::shared_ptr<SimCard> card, IsoCardOptions options)
    : m_card(std::move(card)), m_options(std::move(options)) {
    // The order matters: warmAtr falls back on atr, which must be filled in by then.
    if (m_options.atr.empty()) m_options.atr = m_card->atr();
    if (m_options.warmAtr.empty()) m_options.warmAtr = m_options.atr;
}

IsoByteCard::AtrInfo IsoByteCard::readAtr(std::span<const uint8_t> atr) {
    AtrInfo info;
    // Too short to hold T0: the defaults stand, which are T=0, no extra guard time, IFSC 32 and
    // LRC.
    if (atr.size() < 2) return info;
    std::size_t pos = 1;
    uint8_t y = atr[1] >> 4;
    ++pos;
    unsigned group = 1;
    unsigned protocol = 0;
    bool first = true;
    while (true) {
        // The bits of y tell which of TA, TB, TC and TD follow in this group. Index 0 can mean
        // "absent" because that place belongs to TS.
        const std::size_t ta = (y & 1) ? pos++ : 0;
        const std::size_t tb = (y & 2) ? pos++ : 0;
        const std::size_t tc = (y & 4) ? pos++ : 0;
        const std::size_t td = (y & 8) ? pos++ : 0;
        // A truncated ATR ends the walk before a missing byte is read; what earlier groups gave is
        // kept.
        if (pos > atr.size()) break;
        if (group == 1 && tc) info.extraGuard = atr[tc];
        // T=1 parameters count from the third group on, after a TD that names T=1. In 3B 80 81 31
        // FE 45, TD1 81 names T=1 and TD2 31 announces TA3 and TB3, so IFSC becomes 254 and the
        // epilogue stays LRC.
        if (group > 2 && protocol == 1) {
            if (ta) info.ifsc = atr[ta];
            if (tc) info.epilogue = (atr[tc] & 1) ? Epilogue::Crc : Epilogue::Lrc;
        }
        (void)tb;
        if (!td) break;
        protocol = atr[td] & 0x0F;
        if (first) info.firstProtocol = protocol;
        first = false;
        y = atr[td] >> 4;
        ++group;
    }
    return info;
}

Bytes IsoByteCard::answerReset(bool warm) {
    // The APDU card is not powered here, and receive stays silent until a warm reset, which skips
    // this test.
    if (!warm && m_options.muteOnColdReset) {
        m_powered = false;
        return {};
    }
    m_card->powerOn();
    m_powered = true;
    const Bytes& atr = warm ? m_options.warmAtr : m_options.atr;
    m_atr = readAtr(atr);
    // Rates fall back to F 372, D 1, so a PPS has to be repeated after a reset. 255 marks the
    // protocol as not settled.
    m_timing = {372, 1, m_atr.extraGuard, 255};
    m_firstByte = true;
    // m_script and m_counts are not touched in this method, so queued faults and totals outlast a
    // reset.
    m_pending.clear();
    m_t0Header.clear();
    m_cardSeq = m_hostSeq = 0;
    m_ifsd = 32;
    m_command.clear();
    m_response.clear();
    m_chaining = false;
    m_lastSent.clear();
    m_awaitingResponse = false;
    return atr;
}

Bytes IsoByteCard::coldReset() {
    std::lock_guard guard(m_mutex);
    return answerReset(false);
}

Bytes IsoByteCard::warmReset() {
    std::lock_guard guard(m_mutex);
    return answerReset(true);
}

void IsoByteCard::powerOff() {
    std::lock_guard guard(m_mutex);
    // The protocol state stays as it is; receive is barred by this flag, and the next answered
    // reset clears the rest.
    m_powered = false;
    m_card->powerOff();
}

bool IsoByteCard::powered() const {
    std::lock_guard guard(m_mutex);
    return m_powered;
}

LineTiming IsoByteCard::timing() const {
    std::lock_guard guard(m_mutex);
    return m_timing;
}

IsoByteCard::Counts IsoByteCard::counts() const {
    std::lock_guard guard(m_mutex);
    return m_counts;
}

unsigned IsoByteCard::ifsd() const {
    std::lock_guard guard(m_mutex);
    return m_ifsd;
}

std::optional<T1Fault> IsoByteCard::takeFault(T1Fault::Kind kind) {
    // Takes the oldest fault of this kind and leaves the others in order, so a fault may be used
    // before one of another kind queued ahead of it.
    for (auto it = m_script.begin(); it != m_script.end(); ++it) {
        if (it->kind == kind) {
            const T1Fault f = *it;
            m_script.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

CardAnswer IsoByteCard::receive(std::span<const uint8_t> bytes) {
    std::lock_guard guard(m_mutex);
    if (!m_powered || bytes.empty()) return {};
    if (m_firstByte) {
        m_firstByte = false;
        if (bytes[0] == 0xFF) {
            m_timing.protocol = 255;
            return onPps(bytes);
        }
        m_timing.protocol = m_atr.firstProtocol;
    }
    // Later pieces of an unfinished PPS arrive here; they need not begin with FF, and the 255
    // still routes them.
    if (m_timing.protocol == 255) return onPps(bytes);
    return m_timing.protocol == 1 ? onT1(bytes) : onT0(bytes);
}

// ---- PPS --------------------------------------------------------------------------------

CardAnswer IsoByteCard::onPps(std::span<const uint8_t> bytes) {
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    if (m_pending.size() < 2) return {};
    const uint8_t pps0 = m_pending[1];
    std::size_t need = 3;  // PPSS, PPS0, PCK
    // PPS0 announces each optional byte with one bit: 0x11 asks for T=1 with PPS1, which makes
    // four bytes in total.
    for (uint8_t bit : {0x10, 0x20, 0x40}) {
        if (pps0 & bit) ++need;
    }
    if (m_pending.size() < need) return {};
    const Bytes request(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(need));
    m_pending.clear();
    ++m_counts.ppsRequests;
    // PCK makes the XOR over the whole request zero, as in FF 11 95 7B.
    if (lrcOf(request) != 0 || m_options.pps == PpsBehaviour::Silent) {
        // A card that does not take the request waits for the next reset.
        m_powered = false;
        return {};
    }
    const unsigned protocol = pps0 & 0x0F;
    Bytes answer{0xFF};
    // The answer carries the protocol alone, FF 01 FE for T=1, and F and D keep their values.
    if (m_options.pps == PpsBehaviour::KeepRates || !(pps0 & 0x10)) {
        answer.push_back(static_cast<uint8_t>(protocol));
    } else if (m_options.pps == PpsBehaviour::WrongRates) {
        answer.push_back(static_cast<uint8_t>(0x10 | protocol));
        answer.push_back(0x96);
    } else {
        answer.push_back(static_cast<uint8_t>(0x10 | protocol));
        answer.push_back(request[2]);
        // For PPS1 0x95, kF[9] is 512 and kD[5] is 16, so an etu becomes 32 clock cycles. A
        // reserved nibble gives 0 and leaves the timing unchanged.
        const unsigned f = kF[request[2] >> 4];
        const unsigned d = kD[request[2] & 0x0F];
        if (f && d) {
            m_timing.f = f;
            m_timing.d = d;
        }
    }
    answer.push_back(lrcOf(answer));
    // Replaces the 255, so the next bytes go to the settled protocol. Any number other than 1
    // settles on T=0.
    m_timing.protocol = protocol == 1 ? 1 : 0;
    return {answer, {}};
}

// ---- T=0 ---------------------------------------------------------------------------------

CardAnswer IsoByteCard::onT0(std::span<const uint8_t> bytes) {
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    Bytes nulls(m_options.t0NullBytes, 0x60);
    // An empty m_t0Header means that a new header is due; otherwise the bytes are the data of the
    // kept one.
    if (m_t0Header.empty()) {
        if (m_pending.size() < 5) return {};
        Bytes header(m_pending.begin(), m_pending.begin() + 5);
        m_pending.erase(m_pending.begin(), m_pending.begin() + 5);
        const uint8_t ins = header[1];
        const uint8_t p3 = header[4];
        if (outgoing(ins) || p3 == 0) {
            // Case 1 or 2: the card answers at once.
            ++m_counts.apdus;
            // P3 0 on an instruction without outgoing data is a case 1 command and loses its fifth
            // byte. On an outgoing one, such as 00 B0 00 00 00, the zero stays as Le.
            const Bytes command =
                (p3 == 0 && !outgoing(ins)) ? Bytes(header.begin(), header.begin() + 4) : header;
            const Bytes response = m_card->transmit(command);
            if (response.size() < 2) return {};
            Bytes out = nulls;
            // A bare status word needs no ACK, as SW1 itself serves as the procedure byte.
            if (response.size() > 2) out.push_back(ins);  // ACK: the data follow
            out.insert(out.end(), response.begin(), response.end());
            return {out, m_options.commandWork};
        }
        m_t0Header = std::move(header);
        Bytes ack = nulls;
        ack.push_back(ins);  // ACK: send the data
        return {ack, {}};
    }
    const std::size_t p3 = m_t0Header[4];
    // P3 is not 0 here, since that case was answered with the header. The card waits for the full
    // data field before it runs the command.
    if (m_pending.size() < p3) return {};
    Bytes command = m_t0Header;
    command.insert(command.end(), m_pending.begin(),
                   m_pending.begin() + static_cast<std::ptrdiff_t>(p3));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(p3));
    m_t0Header.clear();
    ++m_counts.apdus;
    const Bytes response = m_card->transmit(command);
    if (response.size() < 2) return {};
    Bytes out = nulls;
    // Under T=0 an incoming command's answer is its status word; data wait for GET RESPONSE.
    out.insert(out.end(), response.end() - 2, response.end());
    return {out, m_options.commandWork};
}

// ---- T=1 ---------------------------------------------------------------------------------

CardAnswer IsoByteCard::t1Send(Block b) {
    // 0x40 is the N(S) bit. Just this block is altered; m_cardSeq keeps the right count.
    if (b.isI() && takeFault(T1Fault::Kind::WrongSequence)) b.pcb ^= 0x40;
    Bytes frame = makeBlock(b, m_atr.epilogue);
    // Saved before the epilogue is spoilt, so a repetition can come out intact. A wrong N(S) is
    // already in the saved block and is repeated with it.
    m_lastSent = frame;
    if (takeFault(T1Fault::Kind::CorruptEdc)) frame.back() ^= 0x5A;
    return {frame, {}};
}

CardAnswer IsoByteCard::t1NextChunk() {
    // With IFSD 32, a response of 100 bytes leaves as 32, 32, 32 and 4, the first three marked as
    // having more to follow.
    const std::size_t n = std::min<std::size_t>(m_response.size(), m_ifsd);
    Block b;
    b.inf.assign(m_response.begin(), m_response.begin() + static_cast<std::ptrdiff_t>(n));
    m_response.erase(m_response.begin(), m_response.begin() + static_cast<std::ptrdiff_t>(n));
    m_chaining = !m_response.empty();
    b.pcb = iPcb(m_cardSeq, m_chaining);
    // From here on m_cardSeq is the number the host's R-block must name to get the next chunk.
    m_cardSeq ^= 1;
    return t1Send(std::move(b));
}

CardAnswer IsoByteCard::t1Answer(Bytes response) {
    // The response is stored whole before any request goes out, so it is still there when the host
    // has answered an S(WTX) or S(IFS).
    m_response = std::move(response);
    // A card that needs more time or another field size asks before it answers.
    if (auto f = takeFault(T1Fault::Kind::Wtx)) {
        m_awaitingResponse = true;
        CardAnswer a = t1Send({0, kSWtxRequest, {f->value}});
        a.work = m_options.commandWork;
        return a;
    }
    // One answer carries at most one request. With both kinds queued, the WTX goes first and the
    // IFS waits for the next command, because the host's S-response leads straight to t1NextChunk.
    if (auto f = takeFault(T1Fault::Kind::Ifs)) {
        m_awaitingResponse = true;
        CardAnswer a = t1Send({0, kSIfsRequest, {f->value}});
        a.work = m_options.commandWork;
        return a;
    }
    CardAnswer a = t1NextChunk();
    a.work = m_options.commandWork;
    return a;
}

CardAnswer IsoByteCard::onT1(std::span<const uint8_t> bytes) {
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    const std::size_t size = blockFrameSize(m_pending, m_atr.epilogue);
    // Size 0 means that LEN has not arrived yet. With LEN 5 and an LRC, the card waits for 3 + 5 +
    // 1 = 9 bytes.
    if (size == 0 || m_pending.size() < size) return {};
    const Bytes frame(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(size));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(size));
    ++m_counts.blocksReceived;
    // The block is counted but not parsed, so m_hostSeq stays and the host can send the same block
    // again.
    if (takeFault(T1Fault::Kind::Silence)) return {};
    const auto block = parseBlock(frame, m_atr.epilogue);
    if (takeFault(T1Fault::Kind::Abort)) {
        // The block that was aborted counts as received.
        if (block && block->isI() && block->ns() == m_hostSeq) m_hostSeq ^= 1;
        m_awaitingResponse = false;
        return t1Send({0, kSAbortRequest, {}});
    }
    if (!block || block->nad != 0) {
        if (!block) ++m_counts.edcErrorsSeen;
        // The R-block names the I-block still expected. Error 1 stands for a wrong epilogue and 2
        // for other faults, here a NAD other than 0.
        return t1Send({0, rPcb(m_hostSeq, block ? 2 : 1), {}});
    }
    const Block& b = *block;
    if (b.isS()) {
        switch (b.pcb) {
            case kSResynchRequest:
                ++m_counts.resynchs;
                // A resynch sets both sequence numbers and IFSD back to their values after a reset
                // and drops chains in both directions.
                m_cardSeq = m_hostSeq = 0;
                m_ifsd = 32;
                m_command.clear();
                m_response.clear();
                m_chaining = false;
                m_awaitingResponse = false;
                return t1Send({0, kSResynchRequest | kSResponse, {}});
            case kSIfsRequest:
                // A field size of 00 or FF, or a wrong length, leaves the switch and gets the
                // R-block with error 2 below.
                if (b.inf.size() != 1 || b.inf[0] == 0 || b.inf[0] == 0xFF) break;
                m_ifsd = b.inf[0];
                return t1Send({0, kSIfsRequest | kSResponse, b.inf});
            case kSAbortRequest:
                m_command.clear();
                m_response.clear();
                m_chaining = false;
                return t1Send({0, kSAbortRequest | kSResponse, {}});
            case kSWtxRequest | kSResponse:
            case kSIfsRequest | kSResponse:
                // An S-response to nothing the card asked for is refused with error 2.
                if (!m_awaitingResponse) break;
                if (b.pcb == (kSIfsRequest | kSResponse) && b.inf.size() == 1) {
                    // What the card asked for is the field it now takes from the host.
                    m_atr.ifsc = b.inf[0];
                }
                m_awaitingResponse = false;
                {
                    // The response stored by t1Answer starts to go out now.
                    CardAnswer a = t1NextChunk();
                    a.work = m_options.commandWork;
                    return a;
                }
            case kSAbortRequest | kSResponse:
                m_command.clear();
                m_response.clear();
                m_chaining = false;
                // Error 0 makes this a plain R-block that tells the host which N(S) comes next.
                return t1Send({0, rPcb(m_hostSeq, 0), {}});
            default:
                break;
        }
        return t1Send({0, rPcb(m_hostSeq, 2), {}});
    }
    if (b.isR()) {
        // After a chunk with N(S) 0, m_cardSeq is 1: R(1) acknowledges it and brings the next
        // chunk, while R(0) brings the same one again.
        if (m_chaining && b.nr() == m_cardSeq) return t1NextChunk();
        // Anything else asks for the card's last block again.
        if (!m_lastSent.empty()) {
            // The stored frame is sent as it was, so a repetition does not advance m_cardSeq or
            // use up a WrongSequence fault.
            Bytes again = m_lastSent;
            if (takeFault(T1Fault::Kind::CorruptEdc)) again.back() ^= 0x5A;
            return {again, {}};
        }
        return t1Send({0, rPcb(m_hostSeq, 2), {}});
    }
    // An I-block.
    if (b.ns() != m_hostSeq || m_chaining || b.inf.size() > m_atr.ifsc) {
        // A wrong N(S), an I-block during the card's own chain and an INF longer than IFSC are
        // refused before m_hostSeq or m_command changes.
        return t1Send({0, rPcb(m_hostSeq, 2), {}});
    }
    // Flipped before the reply, so a chained block with N(S) 0 is acknowledged with R(1).
    m_hostSeq ^= 1;
    m_command.insert(m_command.end(), b.inf.begin(), b.inf.end());
    if (b.more()) return t1Send({0, rPcb(m_hostSeq, 0), {}});
    Bytes apdu = std::move(m_command);
    // A moved-from vector has unspecified contents; clearing it makes sure the next command starts
    // empty.
    m_command.clear();
    ++m_counts.apdus;
    return t1Answer(m_card->transmit(apdu));
}

}  // namespace zv::sim
