/*
 * Tests how a Blob's type flags steer its text, number and wide views, how its buffer grows, is
 * shared and fails to grow, and how formatting, hex output, the scratch ring and the exception
 * class behave. The table-driven tests give each case a fresh Blob, so no flags carry over. Byte
 * order matters throughout: plain numbers are stored high byte first, while the expected values
 * for host-order numbers and raw wide units are those of a little-endian machine.
 */
#include "zvcrypt/Blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zvcrypt;

namespace {

std::vector<uint8_t> bytes(const Blob& b) { return {b.data(), b.data() + b.length()}; }

Blob typed(std::vector<uint8_t> v, uint32_t type) {
    Blob b(v.data(), static_cast<uint32_t>(v.size()));
    b.setType(type);
    return b;
}

// A Blob whose allocations fail, to show that a failed allocation is never reported as success.
class StarvedBlob : public Blob {
  public:
    uint32_t allocate(uint32_t, uint8_t** out) override {
        if (out) *out = nullptr;
        return 0;
    }
};

}  // namespace

// Flags add up: 4 marks text, 8 narrow, 16 wide and 32 UTF-8. Narrow brings text with it (8 + 4 =
// 12), and so does wide (16 + 4 = 20). A number drops text, narrow and wide but not UTF-8, so
// UTF-8, wide, number ends at 32 + 1 = 33.
TEST(BlobType, SetTypeAddsAndRemovesFlags) {
    struct Case {
        std::vector<uint32_t> steps;
        uint32_t expected;
    } cases[] = {
        {{BLOB_NARROW}, 12},
        {{BLOB_WIDE}, 20},
        {{BLOB_NARROW, BLOB_WIDE}, 20},
        {{BLOB_WIDE, BLOB_NUMBER}, 1},
        {{BLOB_NUMBER, BLOB_HOST_ORDER}, 2},
        {{BLOB_NARROW, BLOB_TEXT}, 12},  // TEXT keeps the narrow flag
        {{BLOB_UTF8, BLOB_NARROW}, 44},  // UTF-8 stays until 0
        {{BLOB_UTF8, BLOB_WIDE, BLOB_NUMBER}, 33},
        {{BLOB_NARROW, 0}, 0},
        {{0x100, BLOB_NUMBER}, 0x101},  // higher bits are never touched
        {{BLOB_NUMBER, 64}, 65},
    };
    for (const auto& c : cases) {
        Blob b;
        for (uint32_t s : c.steps) b.setType(s);
        EXPECT_EQ(b.type(), c.expected) << "after " << c.steps.size() << " steps";
    }
}

TEST(BlobType, TextConstructors) {
    Blob emptyNarrow("");
    // Empty text leaves the Blob null in both forms, but only the narrow constructor still sets
    // the type.
    EXPECT_TRUE(emptyNarrow.isNull());
    EXPECT_EQ(emptyNarrow.type(), 12u);
    EXPECT_STREQ(emptyNarrow.text(), "");
    Blob emptyWide(u"");
    EXPECT_TRUE(emptyWide.isNull());
    EXPECT_EQ(emptyWide.type(), 0u);
    Blob number(256);
    // 256 is 0x00000100, stored high byte first.
    EXPECT_EQ(bytes(number), (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(number.type(), uint32_t(BLOB_NUMBER));
    Blob wide(u"ab");
    EXPECT_EQ(wide.length(), 4u);
    EXPECT_STREQ(wide.text(), "ab");
}

// The bytes 00 00 01 00 read as 256 high byte first and as 65536 in host order. Narrow text of
// exactly four bytes also has a number value, 'abcd' giving 0x61626364, while the texts of three
// and five bytes give 0. A number type on data that is not four bytes long shows the raw bytes as
// text.
TEST(BlobType, TextAndNumbersByType) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t type;
        const char* text;
        int number;
    } cases[] = {
        {{0, 0, 1, 0}, BLOB_NUMBER, "256", 256},
        {{0, 0, 1, 0}, BLOB_HOST_ORDER, "65536", 65536},
        {{0, 0, 0, 7}, BLOB_TEXT, "7", 7},
        {{'a', 'b', 'c'}, BLOB_TEXT, "abc", 0},
        {{'a', 'b', 'c', 'd', 'e'}, BLOB_TEXT, "abcde", 0},
        {{'a', 'b', 'c', 'd'}, BLOB_NARROW, "abcd", 0x61626364},
        {{1, 2, 3, 4, 5, 6, 7, 8}, BLOB_NUMBER, "\x01\x02\x03\x04\x05\x06\x07\x08", 0x04030201},
        {{1, 2}, BLOB_NUMBER, "\x01\x02", 0},
    };
    for (const auto& c : cases) {
        Blob b = typed(c.data, c.type);
        EXPECT_STREQ(b.text(), c.text) << "type " << c.type;
        EXPECT_EQ(b.toInt(), c.number) << "type " << c.type;
    }
}

// Any other type value is or-ed in, so a caller can type a Blob narrow and wide at once: both
// views then show its bytes as they stand (each view converting through the other recursed
// until the stack ran out), and it appends other Blobs as they stand.
TEST(BlobType, ABlobTypedNarrowAndWideShowsItsBytesInBothViews) {
    for (uint32_t value : {uint32_t{BLOB_TEXT | BLOB_WIDE}, uint32_t{BLOB_NARROW | BLOB_WIDE}}) {
        Blob b("ab");
        b.setType(value);  // not a single flag: or-ed into the narrow type
        ASSERT_TRUE((b.type() & BLOB_NARROW) && (b.type() & BLOB_WIDE)) << value;
        EXPECT_STREQ(b.text(), "ab");
        EXPECT_EQ(b.wideText()[0], u'\x6261');
        // It takes other Blobs' bytes as they stand too (it converted them back and forth).
        b.appendBlob(Blob("cd"));
        b.appendBlob(Blob(u"e"));
        // Two bytes each from "ab", "cd" and the wide 'e', whose high byte is the closing zero.
        EXPECT_EQ(b.length(), 6u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 6),
                  std::string("abcde\0", 6));
    }
}

TEST(BlobType, AppendNumberFollowsTheType) {
    Blob narrow("x");
    narrow.appendNumber(-1);
    EXPECT_STREQ(narrow.text(), "x-1");

    Blob wide(u"x");
    wide.appendNumber(-1);
    // The wide form prints the number unsigned, so -1 shows as 4294967295, while the narrow form
    // above keeps the sign.
    EXPECT_EQ(std::u16string(wide.wideText()), u"x4294967295");

    Blob raw;
    raw.appendNumber(-1);
    EXPECT_EQ(bytes(raw), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

    Blob host;
    host.setType(BLOB_HOST_ORDER);
    host.appendNumber(1);
    // Compared with an integer in memory, so that this check holds for either byte order.
    uint32_t one = 1;
    EXPECT_EQ(std::memcmp(host.data(), &one, 4), 0);
}

TEST(BlobType, AppendBlobConvertsBetweenNarrowAndWide) {
    Blob empty("");
    empty.appendBlob(Blob(u"\u00e4"));
    EXPECT_EQ(empty.type(), uint32_t(BLOB_WIDE | BLOB_TEXT));  // takes the other's type unconverted
    EXPECT_EQ(empty.length(), 2u);

    Blob narrow("a");
    narrow.appendBlob(Blob(u"\u00e4\u20ac\U0001F600"));
    EXPECT_EQ(bytes(narrow), (std::vector<uint8_t>{'a', 0xE4, 0x80, '?'}));  // Windows-1252

    Blob wide(u"a");
    const char b[] = {'\x80', '\xE4', 0};
    wide.appendBlob(Blob(b));
    EXPECT_EQ(std::u16string(wide.wideText()), u"a\u20ac\u00e4");
}

TEST(BlobType, ConvertTo) {
    Blob wide(u"\u00e4\U0001F600");
    wide.convertTo(BLOB_UTF8);
    EXPECT_EQ(bytes(wide), (std::vector<uint8_t>{0xC3, 0xA4, 0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(wide.type(), uint32_t(BLOB_UTF8 | BLOB_TEXT));

    Blob narrow("\xE4");
    narrow.convertTo(BLOB_UTF8);
    EXPECT_EQ(bytes(narrow), (std::vector<uint8_t>{0xE4}));  // only the type changes
    EXPECT_EQ(narrow.type(),
              uint32_t(BLOB_UTF8 | BLOB_NARROW | BLOB_TEXT) & ~uint32_t(BLOB_NARROW));

    Blob euro("\x80");
    euro.convertTo(BLOB_WIDE);
    EXPECT_EQ(std::u16string(euro.wideText()), u"\u20ac");
    euro.convertTo(BLOB_NARROW);
    EXPECT_STREQ(euro.text(), "\x80");
}

TEST(BlobGrowth, SetLength) {
    Blob none;
    none.setLength(16);
    // A Blob without data cannot be given a length; the call only makes room.
    EXPECT_EQ(none.length(), 0u);
    EXPECT_EQ(none.capacity(), 16u);
    EXPECT_EQ(bytes(none).size(), 0u);

    Blob abcd("abcd");
    abcd.setLength(abcd.capacity() + 1);
    EXPECT_EQ(abcd.length(), 4u);
    abcd.setLength(2);
    EXPECT_STREQ(abcd.text(), "ab");
    // Shortening clears the bytes that were cut off, so old content does not stay behind the new
    // end.
    EXPECT_EQ(abcd.data()[2], 0);
    EXPECT_EQ(abcd.data()[3], 0);
}

TEST(BlobGrowth, AppendGrowsToTheExactSize) {
    Blob b("abc");
    EXPECT_FALSE(b.append("x", 0));
    EXPECT_TRUE(b.append("defg", 4));
    // 3 + 4 bytes: the buffer grows to what is needed, with nothing to spare.
    EXPECT_EQ(b.capacity(), 7u);
    EXPECT_STREQ(b.text(), "abcdefg");
    EXPECT_EQ(b.type(), 12u);
    EXPECT_TRUE(b.append(nullptr, 2));  // no data appends zeros
    EXPECT_EQ(b.length(), 9u);

    Blob r;
    r.reserve(10);
    EXPECT_TRUE(r.append("12345", 5));
    EXPECT_EQ(r.capacity(), 10u);  // fits: no new buffer
    EXPECT_TRUE(r.append("678901", 6));
    EXPECT_EQ(r.capacity(), 11u);
    EXPECT_EQ(std::string(r.text()), "12345678901");
}

TEST(BlobGrowth, AssignFromItself) {
    Blob b("abcdef");
    EXPECT_TRUE(b.assign(b.data(), 3));
    EXPECT_EQ(b.length(), 3u);
    // The Blob now holds 3 bytes, so 100 from its own start would run past its data and the call
    // is refused.
    EXPECT_FALSE(b.assign(b.data(), 100));
    // From the middle of its own buffer: the bytes survive the zero-fill.
    Blob c("abcdef");
    EXPECT_TRUE(c.assign(c.at(2), 3));
    EXPECT_STREQ(c.text(), "cde");
    Blob d("ab");
    // The Blob is its own source while it grows from 2 to 4 bytes, so the old bytes must still be
    // readable when they are copied.
    d.appendBlob(d);
    EXPECT_STREQ(d.text(), "abab");
}

TEST(BlobGrowth, FailedAllocationIsAFailure) {
    StarvedBlob b;
    EXPECT_FALSE(b.assign("abc", 3));
    EXPECT_TRUE(b.isNull());
    EXPECT_FALSE(b.append("abc", 3));
    EXPECT_FALSE(b.reserve(10));
    EXPECT_EQ(b.length(), 0u);
}

TEST(BlobGrowth, AdoptAndBorrow) {
    Blob b;
    uint8_t* buf = nullptr;
    // Null is refused with -1 and a zero length with -2. Neither takes the buffer, so the one
    // refused for its length can still be adopted afterwards.
    EXPECT_EQ(b.adopt(nullptr, 3), -1);
    ASSERT_EQ(b.allocate(3, &buf), 3u);
    EXPECT_EQ(b.adopt(buf, 0), -2);
    EXPECT_EQ(b.adopt(buf, 3), 1);
    EXPECT_EQ(b.capacity(), 3u);
    EXPECT_EQ(b.allocate(0, &buf), 0u);

    Blob owner("xyz");
    Blob view;
    // The view shares the owner's buffer and must not outlive it; being declared second, it is
    // destroyed first.
    view.borrow(owner);
    view.setExternal(true);
    EXPECT_EQ(view.data(), owner.data());
    EXPECT_EQ(view.type(), 0u);
}

TEST(BlobFormat, VformatDoublesAndAcceptsEmpty) {
    // 512 characters and a terminator need 513 bytes, one more than the first attempt of 512, so
    // the buffer doubles to 1024.
    StrBlob exact("%s", std::string(512, 'x').c_str());
    EXPECT_EQ(exact.length(), 512u);
    EXPECT_GE(exact.capacity(), 1024u);
    StrBlob empty("%s", "");
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.capacity(), 512u);
    StrBlob plain("plain text");
    EXPECT_STREQ(plain.text(), "plain text");
    EXPECT_EQ(plain.type(), 12u);
    Blob small("ab");  // a Blob smaller than the first attempt gets room instead of an overrun
    formatBlob(small, "%d-%s", 7, std::string(600, 'y').c_str());
    EXPECT_EQ(small.length(), 602u);
}

TEST(BlobFormat, IOBlobCutsAt512) {
    IOBlob io("%s", std::string(600, 'z').c_str());
    EXPECT_EQ(io.length(), 512u);
    // The terminator still follows the 512 characters, so the cut text can be read as a C string.
    EXPECT_EQ(std::strlen(io.text()), 512u);
    EXPECT_TRUE(io.isExternal());
}

TEST(BlobFormat, Hex) {
    const uint8_t data[] = {0x0A, 0xFF};
    // Two capital digits per byte, so 0x0A keeps its leading zero.
    EXPECT_STREQ(blobToHex(Blob(data, 2)), "0AFF");
    EXPECT_STREQ(blobToHex(Blob()), "");
}

TEST(ScratchRing, ComesRoundAfter200) {
    Blob* first = &zvScratchBlob(512);
    // The first call and these 199 use up the 200 Blobs, so the next call returns the first one
    // again.
    for (int i = 0; i < 199; ++i) EXPECT_NE(&zvScratchBlob(512), first);
    EXPECT_EQ(&zvScratchBlob(512), first);
    // A larger buffer from an earlier use is kept, and the Blob comes back cleared.
    Blob& b = zvScratchBlob(2000);
    b.assign("abc", 3);
    for (int i = 0; i < 199; ++i) zvScratchBlob(512);
    Blob& again = zvScratchBlob(512);
    EXPECT_EQ(&again, &b);
    EXPECT_EQ(again.capacity(), 2000u);
    EXPECT_EQ(again.length(), 0u);
    EXPECT_EQ(again.data()[0], 0);
}

TEST(Exception, CarriesMessageAndCode) {
    try {
        throw zvCryptException(Blob("boom"), 42);
    } catch (const zvCryptException& e) {
        // Exceptions may be copied on their way to a handler, so a copy has to carry both the
        // message and the code.
        zvCryptException copy(e);
        EXPECT_STREQ(copy.what(), "boom");
        EXPECT_EQ(copy.getCode(), 42);
    }
}
