/*
 * Checks the conversions between UTF-8 and UTF-16, their multi-string variants and the
 * Windows-1252 table. Decode and encode are run from tables, once with a null buffer to measure
 * and once with a real one, and both runs must return the same count. The option given to the
 * converter decides what happens to invalid input: strict mode fails, bytes mode maps each bad
 * byte to one unit, and octal mode writes it as a backslash and three digits. Further tests cover
 * buffers that are too small, where output must stop between characters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zvcrypt/zvMBConv.h"

using namespace zvcrypt;
using namespace std::string_literals;

namespace {

struct DecodeCase {
    const char* name;
    // Where a hex escape is followed by a hex digit, the literals in the table are split: "\x82A"
    // would be read as a single escape, not as byte 0x82 and the letter A.
    std::string in;
    uint32_t options;
    // Counts UTF-16 units without the terminator. A code point above U+FFFF counts 2, and a byte
    // in octal form counts 4, so the five-byte form gives 5 * 4 = 20.
    int count;  // -1: the conversion fails
    std::u16string out;
};

// Strict, bytes and octal modes over valid, overlong, truncated, too long and out-of-range input.
const DecodeCase kDecodeCases[] = {
    {"ascii", "Az", 0, 2, u"Az"},
    {"two bytes", "\xC3\xA4", 0, 1, u"\u00e4"},
    {"three bytes", "\xE2\x82\xAC", 0, 1, u"\u20ac"},
    {"four bytes become a pair", "\xF0\x9F\x98\x80", 0, 2, u"\U0001F600"},
    {"largest code point", "\xF4\x8F\xBF\xBF", 0, 2, u"\U0010FFFF"},
    {"overlong strict", "\xC0\x80", 0, -1, u""},
    {"overlong bytes", "\xC0\x80", UTF8_INVALID_AS_BYTES, 2, u"\u00c0\u0080"},
    {"overlong octal", "\xC0\x80", UTF8_INVALID_AS_OCTAL, 8, u"\\300\\200"},
    {"overlong three", "\xE0\x80\xAF", 0, -1, u""},
    {"truncated strict",
     "\xE2\x82"
     "A",
     0, -1, u""},
    {"truncated bytes",
     "\xE2\x82"
     "A",
     UTF8_INVALID_AS_BYTES, 3, u"\u00e2\u0082A"},
    {"truncated at end", "a\xE2\x82", UTF8_INVALID_AS_BYTES, 3, u"a\u00e2\u0082"},
    {"lone continuation", "\x80", UTF8_INVALID_AS_BYTES, 1, u"\u0080"},
    {"past U+10FFFF strict", "\xF4\x90\x80\x80", 0, -1, u""},
    {"past U+10FFFF bytes", "\xF4\x90\x80\x80", UTF8_INVALID_AS_BYTES, 4,
     u"\u00f4\u0090\u0080\u0080"},
    {"five-byte form strict", "\xF8\x88\x80\x80\x80", 0, -1, u""},
    {"five-byte form octal", "\xF8\x88\x80\x80\x80", UTF8_INVALID_AS_OCTAL, 20,
     u"\\370\\210\\200\\200\\200"},
    {"encoded surrogate", "\xED\xA0\x80", 0, -1, u""},
    {"bytes mode excludes U+100000..U+1000FF", "\xF4\x80\x80\x80", UTF8_INVALID_AS_BYTES, 4,
     u"\u00f4\u0080\u0080\u0080"},
    {"U+100000 otherwise valid", "\xF4\x80\x80\x80", 0, 2, u"\U00100000"},
    {"backslash doubled in octal mode", "a\\b", UTF8_INVALID_AS_OCTAL, 4, u"a\\\\b"},
    {"backslash kept otherwise", "a\\b", UTF8_INVALID_AS_BYTES, 3, u"a\\b"},
};

}  // namespace

TEST(Utf8Decode, Table) {
    for (const auto& c : kDecodeCases) {
        zvMBConvUTF8 conv(c.options);
        EXPECT_EQ(conv.decode(nullptr, c.in.c_str(), 0), c.count) << c.name << " (measure)";
        // The '#' filling means the string below ends correctly only if decode wrote its own
        // terminator.
        std::vector<char16_t> out(64, u'#');
        EXPECT_EQ(conv.decode(out.data(), c.in.c_str(), 64), c.count) << c.name;
        // After a failure there is no defined output to compare.
        if (c.count >= 0) {
            EXPECT_EQ(std::u16string(out.data()), c.out) << c.name;
        }
    }
}

TEST(Utf8Decode, OutSizeNeverSplitsAGroup) {
    zvMBConvUTF8 strict(0);
    std::vector<char16_t> out(8, u'#');
    // A real buffer of size 0 is not a measuring call: nothing is written, not even a terminator,
    // and the count is 0.
    EXPECT_EQ(strict.decode(out.data(), "abc", 0), 0);
    EXPECT_EQ(out[0], u'#');
    // A pair that does not fit is left out whole, and the count is what was written.
    EXPECT_EQ(strict.decode(out.data(), "a\xF0\x9F\x98\x80", 2), 1);
    EXPECT_EQ(out[0], u'a');
    // The pair needs two units but one is left of the two, so that place takes the terminator.
    EXPECT_EQ(out[1], 0);
    zvMBConvUTF8 octal(UTF8_INVALID_AS_OCTAL);
    std::fill(out.begin(), out.end(), u'#');
    // The letter takes one unit and "\300" needs four more, 5 in all against a size of 4, so the
    // octal group is dropped whole.
    EXPECT_EQ(octal.decode(out.data(), "a\xC0", 4), 1);
    EXPECT_EQ(std::u16string(out.data()), u"a");
}

TEST(Utf8Encode, Table) {
    struct Case {
        std::u16string in;
        uint32_t options;
        std::string out;
    } cases[] = {
        {u"A", 0, "A"},
        {u"\u00e4", 0, "\xC3\xA4"},
        {u"\u20ac", 0, "\xE2\x82\xAC"},
        {u"\U0001F600", 0, "\xF0\x9F\x98\x80"},
        {u"\xD83D", 0, "\xEF\xBF\xBD"},          // lone high surrogate
        {u"\xDE00x", 0, "\xEF\xBF\xBDx"},        // lone low surrogate
        {u"\\\\", UTF8_INVALID_AS_OCTAL, "\\"},  // doubled backslash
        {u"\\300\\200", UTF8_INVALID_AS_OCTAL, "\xC0\x80"},
        {u"\\777", UTF8_INVALID_AS_OCTAL, "\xFF"},  // modulo 256
        {u"\\9", UTF8_INVALID_AS_OCTAL, "\\9"},
        {u"\\\\", 0, "\\\\"},
    };
    // Lone surrogates become EF BF BD, the UTF-8 form of U+FFFD. In octal mode "\777" is 511, and
    // 511 - 256 = 255 gives the byte FF, while "\9" is no octal group and stays as it is.
    for (const auto& c : cases) {
        zvMBConvUTF8 conv(c.options);
        char out[32];
        const int n = conv.encode(out, c.in.c_str(), sizeof out);
        EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.out);
        // Measuring leaves the terminator out, so a caller who wants one has to add a byte.
        EXPECT_EQ(conv.encode(nullptr, c.in.c_str(), 0), static_cast<int>(c.out.size()));
    }
}

// Octal mode loses nothing: C0 80 travels as "\300\200", and the real backslash is doubled so that
// encoding cannot mistake it for the start of an octal group.
TEST(Utf8Encode, RoundTripsThroughOctalMode) {
    zvMBConvUTF8 octal(UTF8_INVALID_AS_OCTAL);
    const char in[] = "x\xC0\x80\\y\xE2\x82\xAC";
    char16_t wide[64];
    ASSERT_GT(octal.decode(wide, in, 64), 0);
    char back[64];
    const int n = octal.encode(back, wide, sizeof back);
    EXPECT_EQ(std::string(back, n), std::string(in));
}

TEST(Utf8Encode, OutSize) {
    zvMBConvUTF8 conv(0);
    char out[8];
    std::memset(out, '#', sizeof out);
    // Each character takes two bytes. With size 3 the second does not fit, so 2 is returned and
    // the third byte holds the terminator.
    EXPECT_EQ(conv.encode(out, u"\u00e4\u00e4", 3), 2);
    EXPECT_EQ(std::string(out, 3), "\xC3\xA4\0"s);
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(conv.encode(out, u"\u00e4\u00e4", 4), 4);
    EXPECT_EQ(out[4], '#');  // full: no terminator
}

TEST(MultiString, MultiToWideAndBack) {
    zvMBConvUTF8 conv(0);
    char16_t out[16];
    // With an explicit length, embedded zeros are converted like other characters and counted, so
    // all 4 units come back.
    EXPECT_EQ(conv.multiToWide(out, 16, "a\0b\0", 4), 4);
    EXPECT_EQ(std::u16string(out, 4), u"a\0b\0"s);
    EXPECT_EQ(conv.multiToWide(out, 16, "ab", 2), 3);  // not terminated: a terminator is added
    EXPECT_EQ(std::u16string(out, 3), u"ab\0"s);
    // Length -1 means up to the terminator, which is included in the count: one unit for the
    // character and one for the zero.
    EXPECT_EQ(conv.multiToWide(nullptr, 0, "\xC3\xA4", -1), 2);
    // "ab" needs 3 units with its terminator. Unlike decode, this call fails instead of returning
    // a shortened text.
    EXPECT_EQ(conv.multiToWide(out, 1, "ab", -1), -1);  // too small
    EXPECT_EQ(conv.multiToWide(out, 16, "\xC0\x80", -1), -1);
    char multi[16];
    // Two bytes, a zero, the letter and an added terminator make 2 + 1 + 1 + 1 = 5.
    EXPECT_EQ(conv.wideToMulti(multi, 16, u"\u00e4\0b", 3), 5);
    EXPECT_EQ(std::string(multi, 5), "\xC3\xA4\0b\0"s);
    EXPECT_EQ(conv.wideToMulti(multi, 2, u"\u00e4", -1), -1);
}

TEST(MultiString, CloneKeepsOptions) {
    zvMBConvUTF8 conv(UTF8_INVALID_AS_BYTES);
    // The caller owns the clone, hence the unique_ptr.
    std::unique_ptr<zvMBConv> copy(conv.clone());
    ASSERT_TRUE(copy);
    char16_t out[4];
    // A single C0 is invalid and would give -1 in strict mode, so a count of 1 shows that the
    // option was carried over.
    EXPECT_EQ(copy->decode(out, "\xC0", 4), 1);
    EXPECT_EQ(out[0], u'\u00c0');
}

TEST(Cp1252, TableBothWays) {
    struct Case {
        unsigned char byte;
        char16_t unit;
    } cases[] = {{0x41, u'A'},      {0x80, u'\u20ac'}, {0x81, u'\u0081'}, {0x9F, u'\u0178'},
                 {0xA0, u'\u00a0'}, {0xE4, u'\u00e4'}, {0xFF, u'\u00ff'}, {0x8A, u'\u0160'}};
    for (const auto& c : cases) {
        EXPECT_EQ(cp1252ToUnicode(c.byte), c.unit);
        // The cast is needed where char is signed: 0x80 would otherwise compare as a negative
        // number.
        EXPECT_EQ(static_cast<unsigned char>(unicodeToCp1252(c.unit)), c.byte);
    }
    // Code points with no place in the table come back as '?', including those beyond 16 bits.
    EXPECT_EQ(unicodeToCp1252(U'\u0100'), '?');
    EXPECT_EQ(unicodeToCp1252(U'\U0001F600'), '?');
}
