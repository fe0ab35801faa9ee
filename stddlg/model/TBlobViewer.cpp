/*
 * Turns tagged values into the texts that the viewers show. valueLine picks the form by the type
 * byte of a value's tag, hands dates to oleDateText or timeText, and falls back to hexText, which
 * wraps FormatHexString. formatValueText turns its missing result into an empty string, and
 * listLabel builds a list's summary from those texts. The valueAs functions leave the choice of
 * form to the caller instead. No state is kept between calls.
 */
#include "TBlobViewer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zv/platform/strings.h"
#include "zvlib/TLongBlob.h"

namespace zv::stddlg {

using zvlib::CTBlob;

namespace {

constexpr std::uint32_t kTooLongUnicode = 1014;
constexpr const char* kTooLong = "********************too long...******************************";
constexpr std::size_t kShownUnicodeBytes = 1024;

// Results longer than 127 characters are cut by snprintf. The arguments must match the format's
// types exactly, which is why callers cast to long or unsigned long first.
template <class... Args>
std::string format(const char* f, Args... args) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, f, args...);
    return buffer;
}

// The first n bytes of the value, zeros behind a shorter one.
template <std::size_t N>
std::array<std::uint8_t, N> leadingBytes(CTBlob& value) {
    // Starting from zeros gives the fixed-width readers defined bytes even when the value is null
    // or shorter than N.
    std::array<std::uint8_t, N> out{};
    if (const std::uint8_t* bytes = value.getValue()) {
        std::memcpy(out.data(), bytes, std::min<std::size_t>(value.getValueLength(), N));
    }
    return out;
}

std::string hexText(CTBlob& value) {
    const std::uint32_t length = value.getValueLength();
    // The product is formed in 64 bits so that a huge length cannot wrap. The largest length that
    // passes is 21844, which needs 65533 bytes; beyond this check both casts to 16 bits lose
    // nothing.
    const std::uint64_t needed = std::uint64_t{length} * 3 + 1;
    if (needed > 0xFFFF) return {};
    std::string buffer(static_cast<std::size_t>(needed), '\0');
    if (FormatHexString(value.getValue(), static_cast<std::uint16_t>(length), buffer.data(),
                        static_cast<std::uint16_t>(needed), nullptr) != 0) {
        return {};
    }
    // The string was sized with room for the terminating zero, which is cut off here. Two bytes
    // need 7 and leave 6 characters, the last one a blank.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// Days since 1 January 1970 to year, month, day (the proleptic Gregorian calendar).
void civil(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, so
    // it does not disturb the month arithmetic.
    z += 719468;
    // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
    // down, which keeps doe within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0. For 1 January 1970 doy is 306 and mp is 10, which gives
    // day 1 and month 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March-based year before, so the calendar year is
    // one higher: 1969 becomes 1970 in that example.
    y += m <= 2;
}

}  // namespace

int FormatHexString(const std::uint8_t* bytes, std::uint16_t count, char* buffer,
                    std::uint16_t size, const char* separator) {
    if (!separator) separator = " ";
    if (!buffer) return 3;
    // Clearing comes before the size check, so a caller that ignores the result 3 still finds an
    // empty text, provided size is not 0.
    std::memset(buffer, 0, size);
    const std::size_t step = 2 + std::strlen(separator);
    // The separator also follows the last byte and is part of the sum: three bytes with one blank
    // need 3 * 3 + 1 = 10. Null bytes are accepted only for a count of 0.
    if (std::size_t{count} * step + 1 > size || (count && !bytes)) return 3;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char* out = buffer;
    for (std::uint16_t i = 0; i < count; ++i) {
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0xF];
        std::memcpy(out, separator, step - 2);
        out += step - 2;
    }
    *out = 0;
    return 0;
}

std::string oleDateText(double date) {
    // The range of an OLE date: the years 100 to 9999.
    if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return "not set";
    const double whole = std::trunc(date);
    // The fraction counts forward within the day even for negative dates, hence the absolute
    // value: -1.25 is 29 December 1899, 06:00, not 18:00 of the day before.
    auto seconds = static_cast<std::int64_t>(std::llround(std::fabs(date - whole) * 86400.0));
    // Rounding can reach 86400 just before midnight; holding it at 86399 shows 23:59:59 rather
    // than an hour of 24.
    if (seconds >= 86400) seconds = 86399;
    const std::int64_t days = static_cast<std::int64_t>(whole) - 25569;  // 30.12.1899 to 1.1.1970
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil(days, year, month, day);
    if (year > 4500) return "not set";
    static constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    // Day 0, 1 January 1970, was a Thursday, so the table starts there. Adding 7 keeps the index
    // positive for earlier days: -1 gives 6, a Wednesday.
    const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
    char text[64];
    std::snprintf(text, sizeof text, "%s %02u.%02u.%04lld, %02lld:%02lld:%02lld",
                  kWeekdays[weekday], day, month, static_cast<long long>(year),
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

std::string timeText(std::int32_t seconds) {
    const std::time_t t = seconds;
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    char text[64];
    return std::strftime(text, sizeof text, "%d.%m.%Y, %H:%M:%S", &local) ? text : "";
}

std::optional<std::string> valueLine(CTBlob& value) {
    switch (zvlib::typeByte(value.getTag())) {
        case zvlib::kTypeString:
            return std::string(zvlib::textOf(value));
        case zvlib::kTypeUnicodeString:
            // The test comes before the conversion, so a value of length 1014 or more is never
            // converted and shows the fixed line instead.
            if (value.getValueLength() >= kTooLongUnicode) return std::string(kTooLong);
            return platform::utf16ToUtf8Lossy(zvlib::wideTextOf(value));
        case zvlib::kTypeDate:
            return timeText(static_cast<std::int32_t>(zvlib::numberOf(value)));
        case zvlib::kTypeLong:
            return format("%ld",
                          static_cast<long>(static_cast<std::int32_t>(zvlib::numberOf(value))));
        case zvlib::kTypeULong:
            return format("%lu", static_cast<unsigned long>(zvlib::numberOf(value)));
        case zvlib::kTypeOleDate: {
            const auto bytes = leadingBytes<8>(value);
            double date = 0;
            // Copying the bytes avoids reading a double through a pointer that may not be aligned
            // for one.
            std::memcpy(&date, bytes.data(), sizeof date);
            return oleDateText(date);
        }
        default: {
            // Tested here although hexText has the same limit, because hexText answers with an
            // empty string, which could not be told from the text of an empty value.
            if (std::uint64_t{value.getValueLength()} * 3 + 1 > 0xFFFF) return std::nullopt;
            return hexText(value);
        }
    }
}

std::string formatValueText(CTBlob& value) { return valueLine(value).value_or(std::string()); }

std::string listLabel(zvlib::CTBlobList& list, zvlib::CTObjFactory& registry) {
    std::string label = registry.getLabel(list.getTag());
    if (list.selection().empty()) return label;
    label += ": ";
    for (const zvlib::SelectionEntry& entry : list.selection()) {
        // The position starts afresh for each entry, so each one looks up its first member.
        // Entries without a member or text are skipped, but the ": " stays even when all of them
        // are.
        std::size_t position = 0;
        CTBlob* member = list.firstMember(position, entry.tag);
        if (!member) continue;
        const std::string text = formatValueText(*member);
        if (text.empty()) continue;
        label += registry.getLabel(member->getTag());
        label += "=" + text + "; ";
    }
    return label;
}

std::string valueAsString(CTBlob& value) { return std::string(zvlib::textOf(value)); }

std::string valueAsUnicode(CTBlob& value) {
    const std::string text = platform::utf16ToUtf8Lossy(zvlib::wideTextOf(value));
    return text.substr(0, platform::utf8FitLength(text, kShownUnicodeBytes - 1));
}

std::string valueAsNumber(CTBlob& value, bool hexadecimal) {
    const auto b = leadingBytes<4>(value);
    switch (value.getValueLength()) {
        case 1:
            return format(hexadecimal ? "%X" : "%ld", hexadecimal ? b[0] : static_cast<long>(b[0]));
        case 2: {
            // The low byte comes first and the result is unsigned: bytes 34 12 give 1234 in
            // hexadecimal and 4660 in decimal, and FF FF gives 65535.
            const unsigned word = b[0] | b[1] << 8;
            return hexadecimal ? format("%X", word) : format("%ld", static_cast<long>(word));
        }
        case 4: {
            const std::uint32_t n = zvlib::numberOf(value);
            // Unlike the shorter lengths, four bytes show as signed in decimal: 0xFFFFFFFF from
            // numberOf prints as -1.
            return hexadecimal ? format("%lX", static_cast<unsigned long>(n))
                               : format("%ld", static_cast<long>(static_cast<std::int32_t>(n)));
        }
        default:
            return {};
    }
}

std::string baseTypeName(std::uint32_t baseType) {
    const unsigned long b = baseType;
    // Only the low byte selects the name, so 0x102 is a "String" as well. The numeric forms print
    // the whole value, so the upper bits stay visible there.
    switch (baseType & 0xFF) {
        case 1:
            return "Void";
        case 2:
            return "String";
        case 3:
            return "UniString";
        case 4:
            return "Date";
        case 5:
            return "CompData";
        case 0xFE:
            return "List";
        case 0xFF:
            return format("0x%lX", b);
        default:
            return format("default: 0x%lX", b);
    }
}

std::vector<ItemProperty> itemProperties(CTBlob& value) {
    const unsigned long tag = value.getTag();
    // The rows are a snapshot: later changes to the value do not reach them. The names are string
    // literals and need no owner.
    return {
        {0, 5, "Tag",
         format("0x%lX (%ld)", tag, static_cast<long>(zvlib::tagNumber(value.getTag()))), 0},
        {1, 5, "BaseTag", format("0x%lX", static_cast<unsigned long>(value.getBaseType())), 0},
        {2, 5, "BaseType", baseTypeName(value.getBaseType()), 0},
        {3, 4, "Assembled", {}, value.isConstructed() ? 1 : 0},
        {4, 4, "Selected", {}, value.isSelected() ? 1 : 0},
        {5, 5, "Length", format("%ld bytes", static_cast<long>(value.getValueLength())), 0},
    };
}

}  // namespace zv::stddlg
