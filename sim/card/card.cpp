/*
 * Holds the stateless byte helpers the simulated cards share: building an ATR, splitting command
 * APDUs, converting hex text and appending status words. The parsers return no value for a length
 * that does not add up, which a card can turn into a status word, while makeAtr and fromHex throw
 * on bad arguments.
 */
#include "zv/sim/card.h"

#include <stdexcept>

namespace zv::sim {

Bytes makeAtr(Protocol p, std::span<const uint8_t> historical) {
    // The count has to fit the low four bits of T0, the second ATR byte.
    if (historical.size() > 15) throw std::invalid_argument("at most 15 historical bytes");
    const auto k = static_cast<uint8_t>(historical.size());
    Bytes atr{0x3B};
    if (p == Protocol::T0) {
        // TA1 11: Fi 372, Di 1; no TD1, so T=0 alone and no check byte.
        atr.insert(atr.end(), {static_cast<uint8_t>(0x10 | k), 0x11});
        atr.insert(atr.end(), historical.begin(), historical.end());
        return atr;
    }
    // TD1 81: T=1, TD2 follows; TD2 31: T=1, TA3 (IFSC 254) and TB3 (BWI 4, CWI 5) follow.
    atr.insert(atr.end(), {static_cast<uint8_t>(0x80 | k), 0x81, 0x31, 0xFE, 0x45});
    atr.insert(atr.end(), historical.begin(), historical.end());
    uint8_t tck = 0;
    // TS at index 0 is not covered. Without historical bytes 80 ^ 81 ^ 31 ^ FE ^ 45 gives the
    // check byte 8B.
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

// The total length decides the form: 4 is a bare header, 5 adds Le, 5 + Lc carries data, 6 + Lc
// carries data and Le. So 00 A4 04 00 06 with six more bytes, 11 in all, has no Le.
std::optional<Apdu> parseApdu(std::span<const uint8_t> raw) {
    if (raw.size() < 4) return std::nullopt;
    Apdu a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    if (raw.size() == 4) return a;
    // Le 00 asks for 256 bytes, so the result needs more than eight bits.
    const auto ne = [](uint8_t b) { return static_cast<uint32_t>(b == 0 ? 256 : b); };
    if (raw.size() == 5) {
        a.le = ne(raw[4]);
        return a;
    }
    const size_t lc = raw[4];
    if (lc == 0) return std::nullopt;  // extended length: not offered by these cards
    if (raw.size() != 5 + lc && raw.size() != 6 + lc) return std::nullopt;
    a.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (raw.size() == 6 + lc) a.le = ne(raw[5 + lc]);
    return a;
}

std::optional<Apdu> parseExtendedApdu(std::span<const uint8_t> raw) {
    // Five bytes ending in 00 are still the short form, with Le 256.
    if (raw.size() <= 5 || raw[4] != 0x00) return parseApdu(raw);
    // A first length byte 00 followed by more bytes opens the extended form.
    if (raw.size() < 7) return std::nullopt;
    Apdu a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    const auto ne = [](size_t v) { return static_cast<uint32_t>(v == 0 ? 65536 : v); };
    const size_t first = static_cast<size_t>(raw[5]) << 8 | raw[6];
    // With nothing after the two length bytes they are Le, not Lc.
    if (raw.size() == 7) {
        a.le = ne(first);
        return a;
    }
    const size_t lc = first;
    if (lc == 0) return std::nullopt;
    // An extended Le takes two bytes, so the total is 7 + Lc without it and 9 + Lc with it.
    if (raw.size() != 7 + lc && raw.size() != 9 + lc) return std::nullopt;
    a.data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
    if (raw.size() == 9 + lc) a.le = ne(static_cast<size_t>(raw[7 + lc]) << 8 | raw[8 + lc]);
    return a;
}

Bytes fromHex(std::string_view text) {
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Spaces may stand between pairs but not inside one: "6 0" throws, because the space is
        // read as the second digit.
        if (i + 1 >= text.size()) throw std::invalid_argument("odd number of hex digits");
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("not a hex digit");
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s.push_back(' ');
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0x0F]);
    }
    return s;
}

Bytes statusWord(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw & 0xFF)};
}

Bytes withStatus(std::span<const uint8_t> data, uint16_t sw) {
    Bytes r(data.begin(), data.end());
    r.push_back(static_cast<uint8_t>(sw >> 8));
    r.push_back(static_cast<uint8_t>(sw & 0xFF));
    return r;
}

}  // namespace zv::sim
