/*
 * Converts text between multi-byte encodings and UTF-16. multiToWide() and wideToMulti() walk a
 * buffer that may hold several zero-terminated strings and hand each one to decode() or encode(),
 * first with a null output to measure it and then, if there is an output, to write it. The base
 * decode() and encode() call back into those two, so a converter must supply its own half of each
 * pair or the calls never end. A result of -1 means failure. decode() and encode() leave the
 * terminator out of their counts, while the buffer functions include it.
 */
#include "zvcrypt/zvMBConv.h"

#include <cstring>
#include <new>
#include <vector>

namespace zvcrypt {
namespace {

size_t wideLength(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Windows-1252 0x80-0x9F; the five bytes the code page leaves open map to the C1 controls of the
// same value, as the system's own conversion does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The largest value of each UTF-8 form, by its length in bytes (index 0 unused).
constexpr uint64_t kMaxOfForm[] = {0,        0x7F,      0x7FF,      0xFFFF,
                                   0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

bool isOctal(char16_t c) { return c >= u'0' && c <= u'7'; }

}  // namespace

char16_t cp1252ToUnicode(unsigned char c) {
    // The parameter is unsigned because a plain char of 0x80 or more may be negative and would
    // miss the table.
    if (c >= 0x80 && c < 0xA0) return kCp1252High[c - 0x80];
    return c;
}

char unicodeToCp1252(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    // U+20AC is found at index 0 and becomes 0x80. U+0081 is in the table and gives 0x81, but
    // U+0080 is not and gives '?'.
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

int zvMBConv::decode(char16_t* out, const char* in, int outSize) {
    const int n = multiToWide(out, outSize, in, -1);
    return n < 0 ? -1 : n - 1;
}

int zvMBConv::encode(char* out, const char16_t* in, int outSize) {
    const int n = wideToMulti(out, outSize, in, -1);
    return n < 0 ? -1 : n - terminatorSize();
}

int zvMBConv::multiToWide(char16_t* out, int outSize, const char* in, int inLength) {
    if (!in || inLength < -1 || (out && outSize < 0)) return -1;
    const int ts = terminatorSize();
    const char* data = in;
    size_t dataLength = 0;
    std::vector<char> copy;
    if (inLength != -1) {
        dataLength = static_cast<size_t>(inLength);
        bool terminated = inLength >= ts;
        for (int i = 0; terminated && i < ts; ++i)
            if (in[inLength - 1 - i] != 0) terminated = false;
        // decode() stops at a terminator, so input that lacks one is copied and padded with ts
        // zero bytes. With a one-byte terminator a length of 0 becomes a single empty string and
        // the result is 1.
        if (!terminated) {
            copy.assign(in, in + inLength);
            copy.resize(copy.size() + ts, 0);
            data = copy.data();
            dataLength = copy.size();
        }
    }
    long total = 0;
    size_t pos = 0;
    for (;;) {
        const char* s = data + pos;
        const int count = decode(nullptr, s, 0);
        if (count < 0) return -1;
        total += count + 1;
        if (out) {
            if (total > outSize) return -1;
            decode(out, s, count + 1);
            out += count + 1;
        }
        // An empty string ends the walk even if bytes remain. With a one-byte terminator,
        // "ab\0cd\0" of length 6 counts 3 units, moves pos to 3, counts 3 more and stops at pos 6
        // with a total of 6.
        if (count == 0 || inLength == -1) break;
        pos += std::strlen(s) + ts;
        if (pos >= dataLength) break;
    }
    return static_cast<int>(total);
}

int zvMBConv::wideToMulti(char* out, int outSize, const char16_t* in, int inLength) {
    if (!in || inLength < -1 || (out && outSize < 0)) return -1;
    const int ts = terminatorSize();
    if (inLength == -1) inLength = static_cast<int>(wideLength(in)) + 1;
    const char16_t* data = in;
    std::vector<char16_t> copy;
    if (inLength != 0 && in[inLength - 1] != 0) {
        copy.assign(in, in + inLength);
        copy.push_back(0);
        data = copy.data();
    }
    long total = 0;
    size_t pos = 0;
    // Empty strings do not end this walk, unlike in multiToWide(), and a length of 0 returns 0.
    while (pos < static_cast<size_t>(inLength)) {
        const char16_t* s = data + pos;
        const int count = encode(nullptr, s, 0);
        if (count < 0) return -1;
        total += count + ts;
        if (out) {
            if (total > outSize) return -1;
            encode(out, s, count + ts);
            out += count + ts;
        }
        pos += wideLength(s) + 1;
    }
    return static_cast<int>(total);
}

int zvMBConvUTF8::decode(char16_t* out, const char* in, int outSize) {
    if (!in) return -1;
    const bool asBytes = m_options & UTF8_INVALID_AS_BYTES;
    const bool asOctal = m_options & UTF8_INVALID_AS_OCTAL;
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    int count = 0;
    // A group of units (a surrogate pair, an escape) is written whole or not at all, so that the
    // count is always what was written.
    auto fits = [&](int n) { return !out || count + n <= outSize; };
    auto put = [&](char16_t c) {
        if (out) out[count] = c;
        ++count;
    };
    while (*p && fits(1)) {
        const unsigned char lead = *p;
        // The leading one bits give the length the sequence claims: 0 for ASCII, 1 for a stray
        // continuation byte, 2 or more for a multi-byte form.
        int n = 0;
        while (n < 8 && (lead & (0x80 >> n))) ++n;
        if (n == 0) {
            // The backslash is doubled so that encode() can tell a real one from the start of an
            // octal escape.
            if (asOctal && lead == '\\') {
                if (!fits(2)) break;
                put(u'\\');
                put(u'\\');
            } else {
                put(lead);
            }
            ++p;
            continue;
        }
        const unsigned char* seq = p++;
        bool valid = false;
        uint64_t value = 0;
        if (n >= 2) {
            value = lead & (0x7F >> n);
            int i = 1;
            // A zero byte is no continuation byte, so a cut-off sequence cannot run past the
            // terminator. p stays on the first byte that does not belong: E2 82 41 is rejected
            // after two bytes and 41 is then read as 'A'.
            for (; i < n && (*p & 0xC0) == 0x80; ++i, ++p) value = (value << 6) | (*p & 0x3F);
            // Forms over 4 bytes, values past U+10FFFF and encoded surrogates are no characters.
            valid = i == n && n <= 4 && value > kMaxOfForm[n - 1] && value <= 0x10FFFF &&
                    !(value >= 0xD800 && value <= 0xDFFF);
            if (asBytes && value >= 0x100000 && value <= 0x1000FF) valid = false;
        }
        if (valid) {
            if (value > 0xFFFF) {
                if (!fits(2)) break;
                // U+1F600 leaves 0xF600: the top ten bits give D83D, the low ten give DE00.
                value -= 0x10000;
                put(static_cast<char16_t>(0xD800 + (value >> 10)));
                put(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
            } else {
                put(static_cast<char16_t>(value));
            }
            continue;
        }
        if (asBytes) {
            for (const unsigned char* q = seq; q < p && fits(1); ++q) put(*q);
        } else if (asOctal) {
            for (const unsigned char* q = seq; q < p; ++q) {
                // A plain break would leave only the inner loop, and a shorter character could
                // then be written after the bytes that were dropped. An escape takes four units,
                // as in \342 for 0xE2.
                if (!fits(4)) goto done;
                put(u'\\');
                put(static_cast<char16_t>(u'0' + (*q >> 6)));
                put(static_cast<char16_t>(u'0' + ((*q >> 3) & 7)));
                put(static_cast<char16_t>(u'0' + (*q & 7)));
            }
        } else {
            return -1;
        }
    }
done:
    if (out && count < outSize) out[count] = 0;
    return count;
}

int zvMBConvUTF8::encode(char* out, const char16_t* in, int outSize) {
    if (!in) return -1;
    const bool asOctal = m_options & UTF8_INVALID_AS_OCTAL;
    const char16_t* p = in;
    int count = 0;
    while (*p && (!out || count < outSize)) {
        unsigned char bytes[4];
        int len = 0;
        // Undoes the octal form of decode(). The tests run left to right, so a terminator among
        // the digits stops them before anything past it is read.
        if (asOctal && p[0] == u'\\' && p[1] == u'\\') {
            bytes[len++] = '\\';
            p += 2;
        } else if (asOctal && p[0] == u'\\' && isOctal(p[1]) && isOctal(p[2]) && isOctal(p[3])) {
            bytes[len++] = static_cast<unsigned char>(((p[1] - u'0') << 6) | ((p[2] - u'0') << 3) |
                                                      (p[3] - u'0'));
            p += 4;
        } else {
            char32_t cp = *p++;
            if (cp >= 0xD800 && cp <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*p++ - 0xDC00);
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
            }
            if (cp <= 0x7F) {
                bytes[len++] = static_cast<unsigned char>(cp);
            } else {
                // k becomes the number of continuation bytes. For U+20AC it is 2: the lead byte is
                // E0 | 2 = E2, followed by 82 and AC.
                int k = 1;
                while (cp > kMaxOfForm[k + 1]) ++k;
                bytes[len++] = static_cast<unsigned char>((0xFF << (7 - k)) | (cp >> (6 * k)));
                for (int i = k - 1; i >= 0; --i)
                    bytes[len++] = static_cast<unsigned char>(0x80 | ((cp >> (6 * i)) & 0x3F));
            }
        }
        if (out && count + len > outSize) break;
        if (out) std::memcpy(out + count, bytes, len);
        count += len;
    }
    if (out && count < outSize) out[count] = 0;
    return count;
}

zvMBConv* zvMBConvUTF8::clone() { return new (std::nothrow) zvMBConvUTF8(m_options); }

}  // namespace zvcrypt
