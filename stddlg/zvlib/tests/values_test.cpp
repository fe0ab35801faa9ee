// The byte buffer and the tagged values: records, tags, typed values and their comparisons.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zvlib/TBlob.h"
#include "zvlib/TLongBlob.h"
#include "zvlib/TStringBlob.h"

using namespace zvlib;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins down the byte buffer and the tagged values that use it: growth, record layout, tag rules,
// conversions and comparisons. A record is a four-byte tag and a four-byte value length, both
// lowest byte first, followed by the value's bytes. Values are written out with assemble or
// writeRecord and read back with the parse methods, which answer 0 on success. The helpers here
// copy raw memory into vectors, so results compare by content and a null pointer counts as no
// bytes.
Bytes bytesOf(const std::uint8_t* p, std::size_t n) { return p ? Bytes(p, p + n) : Bytes(); }

// The two arguments may be evaluated in either order, so getRecordSize has to be right with or
// without an earlier assemble.
Bytes recordOf(CTBlob& value) { return bytesOf(value.assemble(), value.getRecordSize()); }

TEST(Blob, AppendFillsTheRoomOfANullSetBeforeItGrows) {
    Blob b;
    ASSERT_TRUE(b.set(nullptr, 100));
    EXPECT_EQ(b.written(), 0u);
    const Bytes ten(10, 0xAA), more(200, 0xBB);
    ASSERT_TRUE(b.append(ten.data(), 10));
    EXPECT_EQ(b.getLength(), 100u) << "the declared length stays while the bytes fit";
    // Growth counts from the 10 bytes written, not from the 100 declared: 10 + 200 gives 210, not
    // 300.
    ASSERT_TRUE(b.append(more.data(), 200));
    EXPECT_EQ(b.getSize(), 210u);
    EXPECT_EQ(b.written(), 210u);
    Bytes expected(ten);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(bytesOf(b.bytes(), 210), expected) << "the zero room behind the ten is not kept";
}

TEST(Blob, SetClearAndRefusedAppends) {
    Blob b;
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_FALSE(b.append(nullptr, 3));
    EXPECT_FALSE(b.append(abc, 0));
    EXPECT_TRUE(b.append(abc, 3)) << "an empty Blob takes the bytes as set";
    EXPECT_EQ(b.getLength(), 3u);
    // The source lies inside the buffer that may have to grow, so its bytes must be copied before
    // the old buffer goes.
    EXPECT_TRUE(b.append(b.bytes(), 3)) << "its own bytes";
    EXPECT_EQ(bytesOf(b.bytes(), 6), (Bytes{'a', 'b', 'c', 'a', 'b', 'c'}));
    EXPECT_EQ(b.bytes()[6], 0) << "zero guard behind the bytes";
    // A length of 0 empties the Blob even when the pointer is not null.
    EXPECT_TRUE(b.set(abc, 0));
    EXPECT_EQ(b.bytes(), nullptr);
    EXPECT_TRUE(b.set(abc, 2));
    EXPECT_TRUE(b.clear());
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_EQ(b.bytes(), nullptr);
}

TEST(TaggedValue, ANullStringHoldsOneZeroAndAssemblesItsRecord) {
    CTStringBlob s(nullptr);
    EXPECT_EQ(s.getValueLength(), 1u);
    EXPECT_EQ(s.getRecordSize(), 9u);
    // Tag 0x10000002, length 1, then the single zero: 8 + 1 = 9 bytes.
    EXPECT_EQ(recordOf(s), (Bytes{0x02, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00}));
    Blob sink;
    EXPECT_EQ(s.writeRecord(sink), 0);
    EXPECT_EQ(bytesOf(sink.bytes(), sink.getLength()), recordOf(s));
    // Success is 1 here but 0 for writeRecord. The value also replaces the nine bytes already in
    // the sink instead of following them.
    EXPECT_EQ(s.writeValue(sink), 1);
    EXPECT_EQ(sink.getLength(), 1u);
}

TEST(TaggedValue, TheFirstTagGivesAPlainValueItsBaseTypeAndTypedClassesKeepTheirs) {
    CTBlob plain;
    EXPECT_EQ(plain.getTag(), 0u);
    EXPECT_EQ(plain.getBaseType(), 0u);
    // Only the low byte 06 reaches the base type. The next tag ends in 07 and changes nothing
    // there, because the base type is already set.
    plain.setTag(0x00012306);
    EXPECT_EQ(plain.getBaseType(), 0x00000006u);
    plain.setTag(0x00012307);
    EXPECT_EQ(plain.getBaseType(), 0x00000006u);
    EXPECT_EQ(plain.getTag(), 0x00012307u);

    CTLongBlob n(5);
    EXPECT_EQ(n.getTag(), 0x10000006u);
    n.setTag(0x00555507);
    EXPECT_EQ(n.getBaseType(), 0x10000006u);
    EXPECT_EQ(CTULongBlob(1).getBaseType(), 0x10000007u);
    EXPECT_EQ(CTBlobCompData().getBaseType(), 0x10000005u);
    EXPECT_EQ(CTUNICODEStringBlob(nullptr).getValueLength(), 2u);
}

TEST(TaggedValue, ParsingTakesTheRecordUnderItsOwnTagOnly) {
    const std::uint8_t record[] = {0x01, 0x02, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
    CTBlob other;
    other.setTag(0x301);
    // The record's tag is 0x201. A value that already has another tag refuses it, whereas one
    // whose tag is still 0 takes the tag over.
    EXPECT_EQ(other.parseRecord(record), kTagMismatch);
    EXPECT_EQ(other.getTag(), 0x301u);
    EXPECT_EQ(other.getValueLength(), 0u) << "unchanged";

    CTBlob fresh;
    EXPECT_EQ(fresh.parseRecord(record), 0);
    EXPECT_EQ(fresh.getTag(), 0x201u);
    EXPECT_EQ(fresh.getBaseType(), 0u) << "the base type stays as it was";
    EXPECT_EQ(bytesOf(fresh.getValue(), 4), (Bytes{1, 2, 3, 4}));

    CTBlob checked;
    // The second argument is the expected value length without the 8 header bytes. The refused
    // call must leave the value able to parse the same record next.
    EXPECT_EQ(checked.parseRecordChecked(record, 5), kLengthMismatch);
    EXPECT_EQ(checked.parseRecordChecked(record, 4), 0);
}

TEST(TaggedValue, ABlobRecordThatClaimsMoreThanTheBlobHoldsIsRefused) {
    const struct {
        // The cases are an exact fit, one byte too few, a huge length, half a header and nothing
        // at all. For the huge one, 8 + 0xFFFFFFFF wraps to 7 in 32 bits, so a check on that sum
        // would let it through.
        Bytes bytes;
        int result;
    } cases[] = {
        {{0x01, 0x02, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}, 0},
        {{0x01, 0x02, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4}, kLengthMismatch},
        {{0x01, 0x02, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, kLengthMismatch},
        {{0x01, 0x02, 0, 0}, kLengthMismatch},
        {{}, kLengthMismatch},
    };
    for (const auto& c : cases) {
        Blob blob;
        blob.set(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
        CTBlob value;
        EXPECT_EQ(value.parseBlob(blob), c.result) << c.bytes.size();
    }
}

TEST(TaggedValue, LongValuesKeepFourBytes) {
    CTLongBlob n(0);
    // Setters cut the number to their width and clear the bytes above it: 0x1234 leaves 0x34, and
    // setWord later leaves 0x5678.
    n.setByte(0x1234);
    EXPECT_EQ(bytesOf(n.getValue(), n.getValueLength()), (Bytes{0x34, 0, 0, 0}));
    EXPECT_EQ(n.getWord(), 0x34);
    n.setWord(0x12345678);
    EXPECT_EQ(n.getLong(), 0x5678);
    n.setLong(-2);
    EXPECT_EQ(n.getLong(), -2);
    // -2 is stored as FE FF FF FF, and the narrower getters return its low part without a sign.
    EXPECT_EQ(n.getWord(), 0xFFFE);
    EXPECT_EQ(n.getByte(), 0xFE);
    CTULongBlob u(0xFFFFFFFFu);
    EXPECT_EQ(u.getLong(), 0xFFFFFFFFu);
}

TEST(TaggedValue, ANumberFromAShortRecordReadsOnlyItsOwnBytes) {
    const std::uint8_t record[] = {0x06, 0x20, 0, 0, 2, 0, 0, 0, 0x34, 0x12};
    CTLongBlob n(0);
    // Without this the value would still have its initial tag 0x10000006, and parseRecord would
    // refuse the record.
    n.setTag(0x2006);
    ASSERT_EQ(n.parseRecord(record), 0);
    EXPECT_EQ(n.getValueLength(), 2u) << "the record's bytes as they came";
    // The bytes 34 12 give 0x1234, with the two absent high bytes counted as zero.
    EXPECT_EQ(n.getLong(), 0x1234);
    n.setValue(nullptr, 0);
    EXPECT_EQ(n.getLong(), 0);
}

TEST(TaggedValue, AssembledRecordsBelongToTheirValue) {
    CTLongBlob n(7);
    std::uint8_t* first = n.assemble();
    std::uint8_t* second = n.assemble();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[8], 7);
    std::uint8_t foreign[8] = {};
    // This array is on the stack, so releasing it would be undefined behaviour. The result is 0 in
    // both calls and does not tell whether anything was freed.
    EXPECT_EQ(n.freeAssembled(foreign), 0) << "a pointer that is not its record is left alone";
    EXPECT_EQ(n.freeAssembled(second), 0);
    (void)first;
}

TEST(TaggedValue, PlainEqualsWantsTagBaseTypeAndLengthUnlessCompareFlags) {
    const std::uint8_t three[] = {1, 2, 3};
    const std::uint8_t four[] = {1, 2, 3, 4};
    CTBlob shorter, longer;
    shorter.setTag(0x105);
    longer.setTag(0x105);
    shorter.setValue(three, 3);
    longer.setValue(four, 4);
    EXPECT_EQ(shorter.equals(longer), 0);
    // The flag belongs to the left-hand value, whose length sets how many bytes are compared. It
    // lets a shorter value match the start of a longer one, but not the reverse.
    shorter.setCompareFlags(1);
    EXPECT_EQ(shorter.equals(longer), 1) << "its three bytes are the longer one's first three";
    EXPECT_EQ(longer.equals(shorter), 0);
    longer.setCompareFlags(1);
    EXPECT_EQ(longer.equals(shorter), 0) << "never reads past the shorter value";

    CTBlob otherTag;
    otherTag.setTag(0x205);
    otherTag.setValue(three, 3);
    // Bytes, length and base type agree here, so the differing tag alone decides, even with the
    // compare flag set.
    EXPECT_EQ(shorter.equals(otherTag), 0);
    EXPECT_EQ(shorter.compareWith(longer, 0), 0) << "compareWith uses the flags it is given";
    EXPECT_EQ(shorter.getCompareFlags(), 1) << "and restores the value's own";
    EXPECT_EQ(shorter.compareWith(longer, 8), 1);
}

TEST(TaggedValue, StringEqualsComparesTextsOnlyAndOneWay) {
    CTStringBlob ansi("abc");
    CTUNICODEStringBlob wide(u"abc");
    ansi.setTag(0x1002);
    wide.setTag(0x7703);
    EXPECT_EQ(ansi.equals(wide), 1) << "whatever their tags";
    // equals converts in one direction only: an ANSI text accepts a UTF-16 one, but not the other
    // way round. compareWith below works both ways.
    EXPECT_EQ(wide.equals(ansi), 0);
    EXPECT_EQ(ansi.compareText("ABC"), 0);
    ansi.setCompareFlags(kCompareIgnoreCase);
    EXPECT_EQ(ansi.compareText("ABC"), 1);
    EXPECT_EQ(ansi.compareText(nullptr), 0);
    // Back to exact case, so that the comparisons below depend on the flags handed to compareWith.
    ansi.setCompareFlags(0);

    CTLongBlob number(1);
    EXPECT_EQ(ansi.equals(number), 0);
    EXPECT_EQ(wide.compareWith(ansi, 0), 1) << "compareWith converts the ANSI text";
    EXPECT_EQ(ansi.compareWith(wide, 0), 1);
    CTStringBlob upper("ABC");
    EXPECT_EQ(ansi.compareWith(upper, 0), 0);
    EXPECT_EQ(ansi.compareWith(upper, kCompareIgnoreCase), 1);
    EXPECT_EQ(ansi.compareSameKind(wide), 0) << "an ANSI text's own kind is ANSI";
}

TEST(TaggedValue, TextsConvertBetweenTheEncodingsOrStayAsTheyWere) {
    CTStringBlob ansi("alt");
    EXPECT_TRUE(ansi.setConvertedText(u"gr\u00FC\u00DF"));
    // The 8-bit text is UTF-8: U+00FC becomes C3 BC and U+00DF becomes C3 9F.
    EXPECT_STREQ(ansi.getText(), "gr\xC3\xBC\xC3\x9F");
    // A high surrogate without its partner is no character and has no UTF-8 form, so the whole
    // conversion fails, including the valid x.
    const char16_t unpaired[] = {u'x', char16_t(0xD800), 0};
    EXPECT_FALSE(ansi.setConvertedText(unpaired));
    EXPECT_STREQ(ansi.getText(), "gr\xC3\xBC\xC3\x9F") << "unchanged";

    CTUNICODEStringBlob wide(u"alt");
    EXPECT_TRUE(wide.setConvertedText("\xE2\x82\xAC"));
    EXPECT_EQ(std::u16string(wide.getText()), u"\u20AC");
    // One UTF-16 unit and the terminating zero, two bytes each.
    EXPECT_EQ(wide.getValueLength(), 4u);
    // C3 opens a two-byte sequence that ends too early.
    EXPECT_FALSE(wide.setConvertedText("\xC3"));
    EXPECT_EQ(std::u16string(wide.getText()), u"\u20AC");
}

TEST(TaggedValue, ATextWithoutItsZeroStillEndsInsideTheValue) {
    // A record from outside: three letters and no terminating zero.
    const std::uint8_t record[] = {0x02, 0x10, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    CTStringBlob s("");
    s.setTag(0x1002);
    ASSERT_EQ(s.parseRecord(record), 0);
    EXPECT_STREQ(s.getText(), "abc");
    EXPECT_EQ(s.compareText("abc"), 1);
    const std::uint8_t wideRecord[] = {0x03, 0x10, 0, 0, 3, 0, 0, 0, 'a', 0, 'b'};
    CTUNICODEStringBlob w(u"");
    w.setTag(0x1003);
    ASSERT_EQ(w.parseRecord(wideRecord), 0);
    // Three bytes hold one whole unit, 'a', and half of another.
    EXPECT_EQ(w.compareText(u"a"), 1) << "an odd last byte is no character";
    EXPECT_LE(std::u16string(w.getText()).size(), 2u) << "and its text ends at the guard";
}

TEST(TaggedValue, CopyValueTakesTagBaseTypeAndBytes) {
    CTLongBlob source(42);
    source.setTag(0x4406);
    CTBlob copy;
    EXPECT_EQ(copy.copyValue(source), 1);
    EXPECT_EQ(copy.getTag(), 0x4406u);
    // The copy remains a plain CTBlob object but carries the base type of a long, so the base type
    // does not prove the C++ class.
    EXPECT_EQ(copy.getBaseType(), 0x10000006u);
    EXPECT_EQ(copy.equals(source), 1);
    EXPECT_NE(std::string(copy.getVersionText(1)), copy.getVersionText(2));
}

}  // namespace
