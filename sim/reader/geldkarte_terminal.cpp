/*
 * Plays a terminal that reads and debits a purse card on behalf of its caller. answer() logs the
 * command, replays a scripted reply if one is queued, and otherwise unpacks the data and lets
 * run() talk to the card. A debit takes two commands: the first checks the amount and stores it in
 * m_pending, the second sends it to the card and clears it. One mutex guards the script, the logs
 * and m_pending, and answer() holds it through the card exchange.
 */
#include "zv/sim/geldkarte_terminal.h"

#include "zv/sim/geldkarte_card.h"

namespace zv::sim {
namespace {

// Most significant byte first, with higher bytes cut off: 1234 in three bytes is 00 04 D2.
void putBe(Bytes& out, uint32_t value, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t be(std::span<const uint8_t> in) {
    uint32_t v = 0;
    for (uint8_t b : in) v = v << 8 | b;
    return v;
}

void putTag(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// cardSw stays 0 when no card answer is to blame. A failed select with 6A 82 gives 60 06 E0 02 6A
// 82 00 00, then the terminal's own status word.
Bytes refusal(GeldKarteRefusal why, uint16_t sw, uint16_t cardSw = 0) {
    const Bytes code{0xE0,
                     static_cast<uint8_t>(why),
                     static_cast<uint8_t>(cardSw >> 8),
                     static_cast<uint8_t>(cardSw),
                     0x00,
                     0x00};
    Bytes out;
    putTag(out, 0x60, code);
    return withStatus(out, sw);
}

// An answer too short for a status word counts as 6F 00, so comparisons with 90 00 fail without a
// separate length check.
uint16_t swOf(const Bytes& answer) {
    return answer.size() >= 2
               ? static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back())
               : 0x6F00;
}

// The command's data: extended form (00 Lc Lc data 00 00) or, for 20 27, short form (06 code 00).
std::optional<Bytes> dataOf(std::span<const uint8_t> c) {
    if (c.size() >= 12 && c[1] == 0x27 && c[4] == 0x06 && c.size() == 12) {
        return Bytes(c.begin() + 5, c.begin() + 11);
    }
    if (c.size() < 9 || c[4] != 0x00) return std::nullopt;
    // The frame is 4 header bytes, 3 length bytes, the data and 2 closing bytes, hence 9 + lc. 20
    // 21 00 00 00 00 03 00 04 D2 00 00 has 12 bytes and yields 00 04 D2.
    const size_t lc = static_cast<size_t>(c[5]) << 8 | c[6];
    if (c.size() != 9 + lc) return std::nullopt;
    return Bytes(c.begin() + 7, c.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
}

}  // namespace

GeldKarteTerminal::GeldKarteTerminal(Bytes terminalId) : m_terminalId(std::move(terminalId)) {}

// P1 and P2 are not looked at here; answer() refuses bad ones. Callers should filter with this
// first, because run() treats an instruction it does not single out as a debit.
bool GeldKarteTerminal::handles(std::span<const uint8_t> c) {
    return c.size() >= 4 && c[0] == 0x20 && c[1] >= 0x20 && c[1] <= 0x27;
}

void GeldKarteTerminal::script(Bytes reply) {
    std::lock_guard lock(m_mutex);
    m_script.push_back(std::move(reply));
}

void GeldKarteTerminal::scriptSilence() {
    std::lock_guard lock(m_mutex);
    // An empty optional means silence, which differs from a scripted empty reply.
    m_script.push_back(std::nullopt);
}

std::vector<Bytes> GeldKarteTerminal::commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::vector<Bytes> GeldKarteTerminal::reportedErrors() const {
    std::lock_guard lock(m_mutex);
    return m_errors;
}

std::optional<Bytes> GeldKarteTerminal::answer(std::span<const uint8_t> command, SimCard* card) {
    std::lock_guard lock(m_mutex);
    // Logged before the script is consulted, so commands met with a scripted reply or silence show
    // up too. Those skip run() and leave m_pending as it was.
    m_commands.emplace_back(command.begin(), command.end());
    if (!m_script.empty()) {
        const bool silent = !m_script.front().has_value();
        Bytes r = silent ? Bytes{} : std::move(*m_script.front());
        m_script.pop_front();
        if (silent) return std::nullopt;
        return r;
    }
    const std::optional<Bytes> data = dataOf(command);
    if (!data || command[2] != 0x00 || command[3] > 0x01) {
        return refusal(GeldKarteRefusal::BadCommand, 0x6700);
    }
    return run(command[1], *data, card);
}

// The result is inverted: nothing means success. The purse is selected afresh for each command
// that reaches the card, so no earlier selection is relied on.
std::optional<Bytes> GeldKarteTerminal::selectPurse(SimCard* card) {
    if (!card) return refusal(GeldKarteRefusal::NoCard, 0x64A1);
    if (!card->powered()) card->powerOn();
    Bytes select{0x00, 0xA4, 0x04, 0x0C, static_cast<uint8_t>(kGeldKarteAid.size())};
    select.insert(select.end(), kGeldKarteAid.begin(), kGeldKarteAid.end());
    const Bytes a = card->transmit(select);
    if (swOf(a) != 0x9000) return refusal(GeldKarteRefusal::NoPurse, 0x6A82, swOf(a));
    return std::nullopt;
}

Bytes GeldKarteTerminal::run(uint8_t ins, std::span<const uint8_t> data, SimCard* card) {
    // Finish and error commands come before selectPurse, so they succeed with no card in the slot.
    if (ins == 0x25 || ins == 0x26) {
        m_pending.reset();
        return statusWord(0x9000);
    }
    if (ins == 0x27) {
        m_errors.emplace_back(data.begin(), data.end());
        m_pending.reset();
        return statusWord(0x9000);
    }
    if (auto refused = selectPurse(card)) return *refused;
    const Bytes record = card->transmit(fromHex("00 B2 01 0C 00"));
    // 16 record bytes plus the status word; the fixed offsets below rely on this length.
    if (swOf(record) != 0x9000 || record.size() != 18) {
        return refusal(GeldKarteRefusal::NoPurse, 0x6A82, swOf(record));
    }
    const std::span<const uint8_t> purse(record.data(), 16);
    const std::span<const uint8_t> number = purse.subspan(0, 5);
    const uint32_t balance = be(purse.subspan(8, 3));
    const auto sequence = static_cast<uint16_t>(be(purse.subspan(14, 2)));
    Bytes out;
    if (ins == 0x20) {
        putTag(out, 0x61, purse);
        Bytes read(number.begin(), number.end());
        putBe(read, balance, 3);
        putBe(read, sequence, 2);
        putTag(out, 0x62, read);
        return withStatus(out, 0x9000);
    }
    if (ins == 0x21) {
        if (data.size() < 3) return refusal(GeldKarteRefusal::BadCommand, 0x6700);
        const uint32_t amount = be(data.subspan(0, 3));
        // An amount equal to the balance passes. Nothing is booked on the card yet.
        if (amount == 0 || amount > balance) return refusal(GeldKarteRefusal::Balance, 0x6A80);
        m_pending = amount;
        Bytes value;
        putBe(value, amount, 3);
        putBe(value, balance, 3);
        putBe(value, sequence, 2);
        putTag(out, 0x61, value);
        Bytes initiated(number.begin(), number.end());
        putBe(initiated, amount, 3);
        putBe(initiated, sequence, 2);
        putTag(out, 0x62, initiated);
        return withStatus(out, 0x9000);
    }
    // 20 22 to 20 24: the debit itself.
    if (!m_pending) return refusal(GeldKarteRefusal::NothingInitiated, 0x6985);
    const uint32_t amount = *m_pending;
    // Lc 09 covers amount 3, sequence 2 and terminal 4, so m_terminalId must be four bytes long.
    Bytes debit{0x80, 0x30, 0x00, 0x00, 0x09};
    putBe(debit, amount, 3);
    putBe(debit, sequence, 2);
    debit.insert(debit.end(), m_terminalId.begin(), m_terminalId.end());
    const Bytes done = card->transmit(debit);
    // Cleared before the answer is judged, so a refused debit also needs a new 20 21.
    m_pending.reset();
    if (swOf(done) != 0x9000 || done.size() != 7) {
        return refusal(GeldKarteRefusal::CardRefused, 0x6F00, swOf(done));
    }
    putTag(out, 0x61, std::span(done.data(), 5));
    Bytes booked(number.begin(), number.end());
    putBe(booked, amount, 3);
    // The first five bytes of the card's answer are the balance and sequence after the debit; the
    // status word stays out.
    booked.insert(booked.end(), done.begin(), done.begin() + 5);
    booked.insert(booked.end(), m_terminalId.begin(), m_terminalId.end());
    putTag(out, 0x63, booked);
    return withStatus(out, 0x6200);
}

}  // namespace zv::sim
