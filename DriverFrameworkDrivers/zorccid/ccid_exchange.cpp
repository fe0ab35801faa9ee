/*
 * Works out what an APDU or TPDU exchange needs and, for character-level readers, runs it. The
 * size functions split a command into Lc and Le, whose sum feeds ExchangeTimeoutMs, while
 * CommandChainLevel labels the parts of a long command. LocalAnswer can settle a few commands
 * without the card. CharacterT0 and CharacterT1 do all their traffic through the WriteAndRead
 * callback, set the reply length to 0 first and raise it only on success.
 */
#include "ccid_exchange.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zorccid {

namespace {

ULONG be16(const UCHAR* p) { return static_cast<ULONG>(p[0]) << 8 | p[1]; }

// A card that sends NULL bytes without end would hold the caller for ever.
constexpr ULONG kMaxNullBytes = 10000;

// Bit-reflected CRC-CCITT with a start value of 0xFFFF and a complemented result; CharacterT1
// stores its low byte first.
USHORT crcOf(const UCHAR* bytes, ULONG length) {
    USHORT reg = 0xFFFF;
    for (ULONG i = 0; i < length; ++i) {
        reg ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
    }
    return static_cast<USHORT>(~reg);
}

}  // namespace

NTSTATUS ShortApduSizes(const UCHAR* c, ULONG n, bool t0, ApduSizes* out) {
    ApduSizes s;
    s.lc = n >= 6 ? c[4] : 0;
    if (n == 5) {
        s.le = c[4] ? c[4] : 256;
    } else if (n > 5 && s.lc + 5 < n) {
        // A byte beyond the data is Le. With Lc 2 and n = 8, index 7 holds it, and a 0 there means
        // 256; with n = 7 there is no Le and it stays 0.
        s.le = c[s.lc + 5] ? c[s.lc + 5] : 256;
    }
    // Only T=0 insists on an exact length; otherwise a mismatch passes with the sizes found. On
    // failure out is left untouched.
    if (t0 && (n < 4 || (n > 5 && n != s.lc + 5 && n != s.lc + 6))) return STATUS_INVALID_PARAMETER;
    *out = s;
    return STATUS_SUCCESS;
}

NTSTATUS ExtendedApduSizes(const UCHAR* c, ULONG n, bool t0, ApduSizes* out) {
    ApduSizes s;
    // Seven bytes are a header, the 0 marker and a two-byte Le, with no data. Longer commands
    // carry Lc in those two bytes instead, so this length must be tested first.
    if (n == 7) {
        const ULONG le = be16(c + 5);
        s.le = le ? le : 65536;
    } else {
        if (n >= 8) s.lc = be16(c + 5);
        // Both Le bytes must lie inside the command.
        if (n >= s.lc + 9) {
            // Data starts at index 7, so Le follows at Lc + 7: with Lc 256 and n = 265 it occupies
            // indexes 263 and 264.
            const ULONG le = be16(c + s.lc + 7);
            s.le = le ? le : 65536;
        }
    }
    if (t0 && n > 7 && n != s.lc + 7 && n != s.lc + 9) return STATUS_INVALID_PARAMETER;
    *out = s;
    return STATUS_SUCCESS;
}

ApduSizes TpduSizes(const UCHAR* t, ULONG n) {
    ApduSizes s;
    s.lc = n >= 6 ? t[4] : 0;
    // Le is kept raw: a 0 stays 0 here, while ShortApduSizes turns it into 256.
    if (n == s.lc + 6) s.le = t[s.lc + 5];
    return s;
}

// A command of 600 bytes in parts of up to 256 gets first at offset 0, middle at 256 and last at
// 512.
USHORT CommandChainLevel(ULONG offset, ULONG part, ULONG total) {
    const bool first = offset == 0;
    const bool last = offset + part >= total;
    if (first && last) return kChainWhole;
    if (first) return kChainFirst;
    return last ? kChainLast : kChainMiddle;
}

ULONG ExchangeTimeoutMs(ULONG lc, ULONG le, ULONG extra, ULONG characterWaitMs, ULONG baseWaitMs,
                        ULONG minimumWaitMs) {
    const ULONGLONG t = static_cast<ULONGLONG>(lc + le + extra) * characterWaitMs + baseWaitMs;
    // The cap stays one below 0xFFFFFFFF, the Windows value for an endless wait. The minimum is
    // applied afterwards, so it can only lengthen the result.
    const ULONGLONG bounded = std::min<ULONGLONG>(t, 0xFFFFFFFEull);
    return static_cast<ULONG>(std::max<ULONGLONG>(bounded, minimumWaitMs));
}

char IdTokenModel(const std::string& id) {
    if (id.size() < 17) return 0;
    std::string head = id.substr(0, 17);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (head == "ZORCCID_E7A2_301D" || head == "VID_E7A2&PID_301D") return 'D';
    if (head == "ZORCCID_E7A2_301C" || head == "VID_E7A2&PID_301C") return 'C';
    return 0;
}

bool LocalAnswer(const ReaderIdentity& r, const UCHAR* c, ULONG n, std::vector<UCHAR>* answer) {
    const char model = IdTokenModel(r.hardwareId);
    // The length is tested before any command byte is read. A false return leaves answer
    // unchanged, so the command can still go to the card.
    if (!model || n != 5 || c[0] != 0xFF || c[1] != 0x9A || c[2] != 0x01 || c[4] != 0x00)
        return false;
    const UCHAR p2 = c[3];
    if (model == 'C' && p2 != 0x07) return false;
    switch (p2) {
        case 0x01:
            *answer = r.vendorName;
            break;
        case 0x03:
            *answer = r.ifdType;
            break;
        case 0x06:
            *answer = {static_cast<UCHAR>(r.bcdDevice >> 8), 0x2E,
                       static_cast<UCHAR>(r.bcdDevice & 0xFF)};
            break;
        case 0x07:
            *answer = {r.versionMajor,
                       0x2E,
                       r.versionMinor,
                       0x2E,
                       static_cast<UCHAR>(r.buildNumber >> 8),
                       static_cast<UCHAR>(r.buildNumber & 0xFF)};
            break;
        default:
            return false;
    }
    answer->push_back(0x90);
    answer->push_back(0x00);
    return true;
}

NTSTATUS CharacterT0(const UCHAR* tpdu, ULONG n, bool toCard, ULONG baseWait,
                     const WriteAndRead& io, UCHAR* reply, ULONG capacity, ULONG* replyLength) {
    *replyLength = 0;
    if (n < 5) return STATUS_INVALID_PARAMETER;
    const UCHAR ins = tpdu[1];
    // What may still go to the card, or come from it.
    ULONG remaining = tpdu[4] ? tpdu[4] : 256;
    const UCHAR* data = tpdu + 5;
    ULONG sent = 0;
    // A P3 of 0 stands for 256 bytes, but when sending, no more than the TPDU really holds may be
    // taken from it.
    if (toCard) remaining = std::min<ULONG>(remaining, n - 5);
    std::vector<UCHAR> answer;
    UCHAR in[256];
    auto readOne = [&](const UCHAR* out, ULONG outLength, UCHAR* byte) -> NTSTATUS {
        ULONG r = 0;
        const NTSTATUS s = io(out, outLength, in, sizeof in, 1, &r, baseWait);
        if (!NT_SUCCESS(s)) return s;
        if (r < 1) return STATUS_DEVICE_DATA_ERROR;
        *byte = in[0];
        return STATUS_SUCCESS;
    };
    UCHAR procedure = 0;
    NTSTATUS s = readOne(tpdu, 5, &procedure);
    ULONG nulls = 0;
    while (NT_SUCCESS(s)) {
        if (procedure == 0x60) {
            // Only NULL bytes in a row count, since any other procedure byte resets the counter;
            // the 10001st gives the time-out.
            if (++nulls > kMaxNullBytes) return STATUS_IO_TIMEOUT;
            s = readOne(nullptr, 0, &procedure);
            continue;
        }
        nulls = 0;
        // 0x60 was handled above, so a 6x or 9x byte here is SW1. Testing this before the
        // acknowledge keeps a status byte from being taken for an echo of INS.
        if ((procedure & 0xF0) == 0x60 || (procedure & 0xF0) == 0x90) {
            UCHAR sw2 = 0;
            s = readOne(nullptr, 0, &sw2);
            if (!NT_SUCCESS(s)) return s;
            // The card's data (only when it sent some), then the status word.
            if (answer.size() + 2 > capacity) return STATUS_DEVICE_PROTOCOL_ERROR;
            if (!answer.empty()) std::memcpy(reply, answer.data(), answer.size());
            reply[answer.size()] = procedure;
            reply[answer.size() + 1] = sw2;
            *replyLength = static_cast<ULONG>(answer.size() + 2);
            return STATUS_SUCCESS;
        }
        // The lowest bit is ignored in both comparisons. For INS 0xB0, 0xB0 or 0xB1 asks for all
        // remaining bytes, and 0x4E or 0x4F (the complement) for a single one.
        const bool all = (procedure & 0xFE) == (ins & 0xFE);
        const bool one = (procedure & 0xFE) == (static_cast<UCHAR>(~ins) & 0xFE);
        if (!all && !one) return STATUS_DEVICE_DATA_ERROR;
        // An acknowledge for bytes that are not there.
        if (remaining == 0) return STATUS_DEVICE_PROTOCOL_ERROR;
        const ULONG count = all ? remaining : 1;
        if (toCard) {
            // The data goes out and the next procedure byte comes back in one message. A failure
            // ends the loop and is returned below it.
            s = readOne(data + sent, count, &procedure);
            sent += count;
            remaining -= count;
            continue;
        }
        // Keeps two bytes free for SW1 and SW2, which still have to follow the data.
        if (answer.size() + count + 2 > capacity) return STATUS_DEVICE_PROTOCOL_ERROR;
        ULONG r = 0;
        s = io(nullptr, 0, in, sizeof in, count, &r, baseWait);
        if (!NT_SUCCESS(s)) return s;
        r = std::min<ULONG>(r, count);
        answer.insert(answer.end(), in, in + r);
        remaining -= r;
        s = readOne(nullptr, 0, &procedure);
    }
    return s;
}

NTSTATUS CharacterT1(const UCHAR* block, ULONG n, bool crc, bool readerDoesIfsd,
                     ULONG characterWait, ULONG baseWait, const WriteAndRead& io, UCHAR* reply,
                     ULONG capacity, ULONG* replyLength) {
    *replyLength = 0;
    if (n < 4) return STATUS_INVALID_PARAMETER;
    const ULONG epilogue = crc ? 2 : 1;
    if (readerDoesIfsd && block[1] == 0xC1) {
        if (n > capacity) return STATUS_DEVICE_PROTOCOL_ERROR;
        std::memcpy(reply, block, n);
        reply[1] = 0xE1;
        if (crc && n >= 5) {
            // A CRC does not follow the PCB's one bit: it is computed anew.
            const USHORT c = crcOf(reply, n - 2);
            reply[n - 2] = static_cast<UCHAR>(c & 0xFF);
            reply[n - 1] = static_cast<UCHAR>(c >> 8);
        } else {
            // The LRC is an XOR over the block, and 0xC1 to 0xE1 changes just bit 0x20, so
            // flipping that bit in the LRC keeps it valid.
            reply[n - 1] ^= 0x20;
        }
        *replyLength = n;
        return STATUS_SUCCESS;
    }
    if (capacity < 3) return STATUS_DEVICE_PROTOCOL_ERROR;
    ULONG r = 0;
    // The first read gets the block wait on top of three character times, as the card may still be
    // working; the rest is allowed character times only.
    NTSTATUS s = io(block, n, reply, capacity, 3, &r, 3 * characterWait + baseWait);
    if (!NT_SUCCESS(s)) return s;
    if (r < 3) return STATUS_DATA_ERROR;
    // LEN 16 with an LRC leaves 17 bytes to read, for a block of 20.
    const ULONG rest = reply[2] + epilogue;
    // The card's LEN must fit what the reply can hold.
    if (3 + rest > capacity) return STATUS_DEVICE_PROTOCOL_ERROR;
    ULONG r2 = 0;
    s = io(nullptr, 0, reply + 3, capacity - 3, rest, &r2, rest * characterWait);
    if (!NT_SUCCESS(s)) return s;
    if (r2 != rest) return STATUS_DATA_ERROR;
    *replyLength = 3 + rest;
    return STATUS_SUCCESS;
}

}  // namespace zorccid
