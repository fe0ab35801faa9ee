/*
 * Two text values share one scheme here: setText stores the characters with their terminating zero
 * in CTBlob's buffer, and every text comparison ends in compareText, which hands both texts to
 * sameText. Whether case counts is not passed down but read from the value's own compare flags, so
 * compareWith sets them for the length of one call and puts the old ones back. Text in the other
 * encoding is first converted into a temporary value of this class. equals goes by the type byte
 * of the other value's base type, compareWith by the other object's class.
 */
#include "zvlib/TStringBlob.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "zv/platform/strings.h"

namespace zvlib {
namespace {

// Q (0x51) becomes q (0x71). Anything outside A-Z comes back unchanged, accented letters too, so
// the result depends on no locale.
char32_t foldAscii(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

// The C runtime's comparison in the "C" locale: exact, or with A-Z folded.
template <class Char>
bool sameText(std::basic_string_view<Char> a, std::basic_string_view<Char> b, bool ignoreCase) {
    // Folding never changes the number of units, so texts of unequal length cannot match. The loop
    // relies on this check when it indexes b with a's bound.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Where char is signed, byte 0xC3 would otherwise widen to 0xFFFFFFC3 instead of 0xC3.
        const char32_t x = static_cast<std::make_unsigned_t<Char>>(a[i]);
        const char32_t y = static_cast<std::make_unsigned_t<Char>>(b[i]);
        if (ignoreCase ? foldAscii(x) != foldAscii(y) : x != y) return false;
    }
    return true;
}

// A string_view must not be built from a null pointer, so null becomes the empty view here.
std::u16string_view wideView(const char16_t* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace

// ---- ANSI ------------------------------------------------------------------------------------

CTStringBlob::CTStringBlob(const char* text) : CTBlob(kTypedBit | kTypeString) { setText(text); }
CTStringBlob::~CTStringBlob() = default;

bool CTStringBlob::setConvertedText(const char16_t* text) {
    const auto converted = zv::platform::utf16ToUtf8(wideView(text));
    // The result stays in a temporary until it is known to be good, which is why a failure leaves
    // the old value in place.
    if (!converted) return false;
    setText(converted->c_str());
    return true;
}

void CTStringBlob::setText(const char* text) {
    // The + 1 below counts the terminator: "ab" is stored as 3 bytes and null as a single zero
    // byte. The length is therefore never 0, which set takes as a request to empty the buffer.
    if (!text) text = "";
    set(text, static_cast<std::uint32_t>(std::strlen(text) + 1));
}

int CTStringBlob::compareConverted(CTBlob& other) {
    // equals calls back into this method for UTF-16 values only, and those pass this line, so the
    // two cannot call each other without end.
    if (typeByte(other.getBaseType()) != kTypeUnicodeString) return equals(other) != 0;
    CTStringBlob converted;
    const std::u16string theirs = wideTextOf(other);
    if (!converted.setConvertedText(theirs.c_str())) return 0;
    // The flags that count are those of this value; the temporary only supplies the text.
    return compareText(converted.getText());
}

// Never converts: a UTF-16 base type gives 0 at once. compareWith has checked only the class of
// other, and setBaseType can change the base type independently of it, so the type byte is looked
// at here.
int CTStringBlob::compareSameKind(CTBlob& other) {
    switch (typeByte(other.getBaseType())) {
        case kTypeString:
            // textOf stops at the value's length and its view need not be followed by a zero, so a
            // terminated copy is made for compareText.
            return compareText(std::string(textOf(other)).c_str());
        case kTypeUnicodeString:
            return 0;
        default:
            return equals(other) != 0;
    }
}

int CTStringBlob::compareText(const char* text) {
    const std::string_view theirs = text ? std::string_view(text) : std::string_view();
    return sameText(textOf(*this), theirs, getCompareFlags() & kCompareIgnoreCase) ? 1 : 0;
}

const char* CTStringBlob::getText() {
    const std::uint8_t* value = getValue();
    // A value without bytes reads as the empty text, so callers never get null.
    return value ? reinterpret_cast<const char*>(value) : "";
}

int CTStringBlob::equals(CTBlob& other) {
    switch (typeByte(other.getBaseType())) {
        case kTypeString:
            return compareText(std::string(textOf(other)).c_str());
        case kTypeUnicodeString:
            return compareConverted(other);
        default:
            return 0;
    }
}

int CTStringBlob::compareWith(CTBlob& other, int flags) {
    if (!dynamic_cast<CTStringBlob*>(&other)) return CTBlob::compareWith(other, flags);
    // compareText takes its flags from this field, not from a parameter. Without the restore
    // below, a later equals would still run under the flags of this call.
    const int saved = getCompareFlags();
    setCompareFlags(flags);
    const int result = compareSameKind(other) != 0;
    setCompareFlags(saved);
    return result;
}

// ---- UTF-16 ----------------------------------------------------------------------------------

CTUNICODEStringBlob::CTUNICODEStringBlob(const char16_t* text)
    : CTBlob(kTypedBit | kTypeUnicodeString) {
    setText(text);
}
CTUNICODEStringBlob::~CTUNICODEStringBlob() = default;

bool CTUNICODEStringBlob::setConvertedText(const char* text) {
    const auto converted = zv::platform::utf8ToUtf16(text ? text : "");
    if (!converted) return false;
    setText(converted->c_str());
    return true;
}

void CTUNICODEStringBlob::setText(const char16_t* text) {
    const std::u16string_view view = wideView(text);
    std::string bytes;
    // Two bytes per unit plus two for the terminator: "A" needs 2 * (1 + 1) = 4 and is stored as
    // 41 00 00 00, low byte first.
    bytes.reserve(2 * (view.size() + 1));
    for (char16_t unit : view) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    // One 16-bit zero. Null or empty text thus still gives a value of 2 bytes.
    bytes.append(2, '\0');
    set(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

int CTUNICODEStringBlob::compareConverted(CTBlob& other) {
    if (typeByte(other.getBaseType()) != kTypeString) return equals(other) != 0;
    CTUNICODEStringBlob converted;
    // Text that does not convert counts as unequal, not as an error.
    if (!converted.setConvertedText(std::string(textOf(other)).c_str())) return 0;
    return compareText(converted.getText());
}

int CTUNICODEStringBlob::compareSameKind(CTBlob& other) {
    if (typeByte(other.getBaseType()) == kTypeUnicodeString) {
        return compareText(wideTextOf(other).c_str());
    }
    return equals(other) != 0;
}

int CTUNICODEStringBlob::compareText(const char16_t* text) {
    // wideTextOf cuts the text at the value's length and returns it by value; the copy needs a
    // name because the view below points into it.
    const std::u16string mine = wideTextOf(*this);
    return sameText(std::u16string_view(mine), wideView(text),
                    getCompareFlags() & kCompareIgnoreCase)
               ? 1
               : 0;
}

const char16_t* CTUNICODEStringBlob::getText() {
    // The buffer ends in zero guard bytes, and new[] aligns it for any type.
    const std::uint8_t* value = getValue();
    return value ? reinterpret_cast<const char16_t*>(value) : u"";
}

int CTUNICODEStringBlob::equals(CTBlob& other) {
    if (typeByte(other.getBaseType()) == kTypeUnicodeString) {
        return compareText(wideTextOf(other).c_str());
    }
    // No conversion here: an ANSI value is unequal whatever its text, whereas CTStringBlob::equals
    // does convert a UTF-16 one. Use compareWith or compareConverted to compare across encodings
    // from this side.
    return 0;
}

int CTUNICODEStringBlob::compareWith(CTBlob& other, int flags) {
    const bool wide = dynamic_cast<CTUNICODEStringBlob*>(&other) != nullptr;
    const bool ansi = !wide && dynamic_cast<CTStringBlob*>(&other) != nullptr;
    if (!wide && !ansi) return CTBlob::compareWith(other, flags);
    const int saved = getCompareFlags();
    setCompareFlags(flags);
    // The same encoding compares directly and ANSI text is converted first, both under the flags
    // set above.
    const int result = (wide ? compareSameKind(other) : compareConverted(other)) != 0;
    setCompareFlags(saved);
    return result;
}

}  // namespace zvlib
