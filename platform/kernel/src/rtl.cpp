// Counted strings and the memory helpers of the run-time library.
#include <cstring>

#include "kernel_internal.h"

namespace zv::kernel::detail {

// Length counts bytes, not characters, so a Length of 6 yields three units and an odd trailing
// byte is dropped. No terminator is needed and embedded zeros are kept. A null string or null
// Buffer gives an empty result.
std::u16string toU16(const UNICODE_STRING* s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string u16FromUtf8(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The replacement character stands unless a branch below recognises the lead byte with
        // enough bytes left. A stray continuation byte or a sequence cut off at the end therefore
        // yields one 0xFFFD and advances by one byte.
        std::uint32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
            cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
            n = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 |
                 (s[i + 3] & 0x3F);
            n = 4;
        }
        i += n;
        if (cp >= 0x10000) {
            // Values above the 16-bit range become a surrogate pair: 0x1F600 leaves 0xF600, whose
            // upper ten bits give 0xD83D and lower ten bits 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf8FromU16(const std::u16string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t cp = s[i];
        // Only a high surrogate directly followed by a low one is joined. An unpaired surrogate
        // falls through to the three-byte form, which u16FromUtf8 turns back into the same unit,
        // so such text survives a round trip.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string upper(std::u16string s) {
    for (auto& c : s) c = RtlUpcaseUnicodeChar(c);
    return s;
}

bool equalNoCase(const std::u16string& a, const std::u16string& b) {
    // Upcasing maps one unit to one unit, so strings of different size can't match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    }
    return true;
}

// Copies text into a new paged-pool buffer that the holder of out must release, as
// RtlFreeUnicodeString does. On failure out is left untouched.
NTSTATUS makeUnicodeString(const std::u16string& text, PUNICODE_STRING out) {
    const std::size_t bytes = text.size() * sizeof(WCHAR);
    // Both lengths are 16-bit byte counts, so at most 32766 characters fit: 65532 bytes plus the
    // terminator make 65534.
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), ZvPoolTag("Ustr")));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, text.data(), bytes);
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(bytes);
    out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace zv::kernel::detail

using namespace zv::kernel::detail;

// Nothing is copied: d points at the caller's text, which must outlive it and must not be passed
// to RtlFreeUnicodeString unless it came from the pool. A null s gives a null buffer with both
// lengths zero.
VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
    std::size_t n = 0;
    if (s) {
        while (s[n]) ++n;
    }
    // Longer text is cut to 32766 characters, so that MaximumLength, two bytes more, still fits in
    // a USHORT.
    if (n * sizeof(WCHAR) > 0xFFFC) n = 0xFFFC / sizeof(WCHAR);
    d->Buffer = const_cast<PWSTR>(s);
    d->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    d->MaximumLength = s ? static_cast<USHORT>(d->Length + sizeof(WCHAR)) : 0;
}

VOID RtlInitAnsiString(PANSI_STRING d, PCSTR s) {
    std::size_t n = s ? std::strlen(s) : 0;
    // The cap leaves room for n + 1 in the 16-bit MaximumLength.
    if (n > 0xFFFE) n = 0xFFFE;
    d->Buffer = const_cast<PCHAR>(s);
    d->Length = static_cast<USHORT>(n);
    d->MaximumLength = s ? static_cast<USHORT>(n + 1) : 0;
}

VOID RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s) {
    if (!s || !s->Buffer) {
        d->Length = 0;
        return;
    }
    // Text that doesn't fit is cut without any report. With 12 bytes of source and a MaximumLength
    // of 8, four characters are copied and no terminator is written.
    const USHORT n = std::min<USHORT>(s->Length, d->MaximumLength);
    std::memmove(d->Buffer, s->Buffer, n);
    d->Length = n;
    if (n + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING d, PCUNICODE_STRING s) {
    if (!s || s->Length == 0) return STATUS_SUCCESS;
    // The append is all or nothing: a Length of 6 plus 6 more bytes against a MaximumLength of 10
    // fails and leaves d as it was. The terminator needs no room here; it is added below only if
    // it fits.
    if (static_cast<ULONG>(d->Length) + s->Length > d->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(d->Buffer) + d->Length, s->Buffer, s->Length);
    d->Length = static_cast<USHORT>(d->Length + s->Length);
    if (d->Length + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[d->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s) {
    UNICODE_STRING u;
    // A null s becomes a string of length zero, so the append succeeds and changes nothing.
    RtlInitUnicodeString(&u, s);
    return RtlAppendUnicodeStringToString(d, &u);
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 32);
    // In Latin-1 the lower-case letters also sit 32 above their capitals, so 0xE9 becomes 0xC9.
    // 0xF7 is the division sign, not a letter, and 0xFF stays because its capital lies outside
    // this range. Characters beyond Latin-1 are returned unchanged.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 32);
    return c;
}

// The sign of the result gives the order by code unit value, not by language rules. When one
// string is a prefix of the other the shorter sorts first: "abc" against "abcd" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    const std::size_t na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
    for (std::size_t i = 0; i < std::min(na, nb); ++i) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (caseInsensitive) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    if (a->Length != b->Length) return FALSE;
    return RtlCompareUnicodeString(a, b, caseInsensitive) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING d, PCUNICODE_STRING s, BOOLEAN allocate) {
    // The ANSI code page of the stand-in is Windows-1252 for the Latin-1 range; others become '?'.
    const std::size_t n = s->Length / sizeof(WCHAR);
    // With allocate set, d receives a new pool buffer to be released with RtlFreeAnsiString.
    // Otherwise the caller's buffer must hold the text and its terminator, or nothing is written.
    if (allocate) {
        d->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1, ZvPoolTag("Astr")));
        if (!d->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
        d->MaximumLength = static_cast<USHORT>(n + 1);
    } else if (n + 1 > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const WCHAR c = s->Buffer[i];
        d->Buffer[i] = c < 0x100 ? static_cast<CHAR>(c) : '?';
    }
    d->Buffer[n] = 0;
    d->Length = static_cast<USHORT>(n);
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING d, PCANSI_STRING s, BOOLEAN allocate) {
    const std::size_t n = s->Length;
    const std::size_t bytes = (n + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
    if (allocate) {
        d->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, ZvPoolTag("Ustr")));
        if (!d->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
        // MaximumLength includes the terminator. In a caller's buffer the text alone is enough,
        // and the terminator is left out when there is no room for it.
        d->MaximumLength = static_cast<USHORT>(bytes);
    } else if (bytes - sizeof(WCHAR) > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The cast to unsigned char prevents sign extension: where char is signed, byte 0xE9 would
    // otherwise become 0xFFE9 instead of 0x00E9.
    for (std::size_t i = 0; i < n; ++i) d->Buffer[i] = static_cast<unsigned char>(s->Buffer[i]);
    d->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (bytes <= d->MaximumLength) d->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING s) {
    if (s && s->Buffer) ExFreePool(s->Buffer);
    if (s) {
        // Clearing the fields makes a second call on the same string harmless, since a null Buffer
        // is skipped.
        s->Buffer = nullptr;
        s->Length = s->MaximumLength = 0;
    }
}

VOID RtlFreeAnsiString(PANSI_STRING s) {
    if (s && s->Buffer) ExFreePool(s->Buffer);
    if (s) {
        s->Buffer = nullptr;
        s->Length = s->MaximumLength = 0;
    }
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    // The longest result is 32 digits, for a full ULONG in base 2.
    char digits[40];
    int n = 0;
    // Digits come out lowest first and are reversed when stored: 26 in base 16 yields 'A', then
    // '1', and is written as "1A". The loop body runs once even for zero, which gives "0".
    do {
        const ULONG d = value % base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= base;
    } while (value);
    if (static_cast<std::size_t>(n) * sizeof(WCHAR) > string->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i) string->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
    string->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (string->Length + sizeof(WCHAR) <= string->MaximumLength) string->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
    std::size_t i = 0;
    const std::size_t n = string->Length / sizeof(WCHAR);
    while (i < n && string->Buffer[i] == u' ') ++i;
    bool negative = false;
    if (i < n && (string->Buffer[i] == u'-' || string->Buffer[i] == u'+'))
        negative = string->Buffer[i++] == u'-';
    // Prefixes are recognised only when base is 0, and only in lower case. "0x1F" then gives 31,
    // whereas with an explicit base of 16 parsing stops at the 'x' and gives 0.
    if (base == 0) {
        base = 10;
        if (i + 1 < n && string->Buffer[i] == u'0') {
            const WCHAR p = string->Buffer[i + 1];
            if (p == u'x') base = 16;
            if (p == u'o') base = 8;
            if (p == u'b') base = 2;
            if (base != 10) i += 2;
        }
    }
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    ULONG v = 0;
    for (; i < n; ++i) {
        const WCHAR c = RtlUpcaseUnicodeChar(string->Buffer[i]);
        ULONG d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        // Parsing ends at the first character that is no digit of this base, without an error:
        // "12ab" in base 10 gives 12, and text with no digits gives 0.
        if (d >= base) break;
        // There is no overflow check; the value wraps modulo 2^32.
        v = v * base + d;
    }
    *value = negative ? static_cast<ULONG>(-static_cast<LONG>(v)) : v;
    return STATUS_SUCCESS;
}

// Returns how many leading bytes match, not an order as memcmp does. The blocks are equal when the
// result is length.
SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T length) {
    const auto* x = static_cast<const UCHAR*>(a);
    const auto* y = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i]) ++i;
    return i;
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    // The caller must set dwOSVersionInfoSize first. A larger structure is accepted, but only the
    // basic fields are filled.
    if (!info || info->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW))
        return STATUS_INVALID_PARAMETER;
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 19045;
    info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
    info->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}

BOOLEAN PsGetVersion(PULONG major, PULONG minor, PULONG build, PUNICODE_STRING csd) {
    // Each output is optional. The numbers repeat those in RtlGetVersion, so a change must be made
    // in both places.
    if (major) *major = 10;
    if (minor) *minor = 0;
    if (build) *build = 19045;
    if (csd) csd->Length = 0;
    return FALSE;  // a free build
}
