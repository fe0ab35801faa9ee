#include "reader/Tlv.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "reader/tests/TestSupport.h"

namespace zv::bnkseal {
namespace {

using testing::hex;

TEST(TlvCursor, ReadsElementsAndRefusesWhatItCannotCarry) {
    struct Case {
        const char* data;
        bool ok;
        const char* tag;          // of a good element
        const char* value;        // of a good element
        std::size_t offsetAfter;  // where a failing read leaves the cursor
    };
    const Case cases[] = {
        {"5F2F021234", true, "5F2F", "1234", 5},
        {"8400", true, "84", "", 2},
        {"04810201", false, "", "", 3},  // 81 02 announces two bytes, one is there
        {"0481020102", true, "04", "0102", 5},
        {"0482000201 02", true, "04", "0102", 6},
        {"9F8101 00", false, "", "", 0},      // third tag byte announced
        {"9F", false, "", "", 0},             // second tag byte missing
        {"308000", false, "", "", 1},         // indefinite length
        {"3083000001 00", false, "", "", 1},  // three length bytes
        {"0481", false, "", "", 1},           // 81 at the very end
        {"048200", false, "", "", 1},         // 82 with one byte left
        {"0405010 2", false, "", "", 2},      // length runs past the data
        {"", false, "", "", 0},
    };
    for (const Case& c : cases) {
        std::string d = c.data;
        std::erase(d, ' ');
        C_TlvCursor cursor(hex(d));
        C_TlvItem item;
        ASSERT_EQ(cursor.next(item), c.ok) << c.data;
        if (c.ok) {
            EXPECT_EQ(item.tag, hex(c.tag)) << c.data;
            EXPECT_EQ(item.value, hex(c.value)) << c.data;
            EXPECT_EQ(item.raw, hex(d)) << c.data;
            EXPECT_EQ(item.index, 1);
            EXPECT_TRUE(cursor.atEnd());
        } else {
            EXPECT_EQ(cursor.offset(), c.offsetAfter) << c.data;
        }
    }
}

TEST(TlvCursor, ReadsFlatAndDescendsThroughItems) {
    // A4 06 [85 02 2F 01] [86 00], then 90 01 07
    C_TlvCursor cursor(hex("A406 85022F01 8600 900107"));
    C_TlvItem first, second;
    ASSERT_TRUE(cursor.next(first));
    EXPECT_EQ(first.tag, hex("A4"));
    EXPECT_EQ(first.valueOffset, 2u);
    ASSERT_TRUE(cursor.next(second));
    EXPECT_EQ(second.tag, hex("90"));  // the constructed element was read whole
    EXPECT_EQ(second.index, 2);
    EXPECT_TRUE(cursor.atEnd());

    C_TlvCursor inner(first);
    C_TlvItem entry;
    ASSERT_TRUE(inner.find(hex("86"), entry, false));
    EXPECT_TRUE(entry.value.empty());

    // find with inside continues in the item's value and on past its end.
    C_TlvCursor whole(hex("A406 85022F01 8600 900107"));
    C_TlvItem found = first;
    ASSERT_TRUE(whole.find(hex("90"), found, true));
    EXPECT_EQ(found.value, hex("07"));
    C_TlvItem missing = first;
    EXPECT_FALSE(whole.find(hex("77"), missing, true));
    // An inside offset beyond the data just finds nothing.
    C_TlvItem far;
    far.valueOffset = 1000;
    EXPECT_FALSE(whole.find(hex("90"), far, true));
}

TEST(TlvBuild, LengthFormsAndRefusal) {
    struct Case {
        std::size_t length;
        const char* header;
    };
    const Case cases[] = {
        {0, "5300"},       {127, "537F"},     {128, "538180"},     {255, "5381FF"},
        {256, "53820100"}, {300, "5382012C"}, {65535, "5382FFFF"},
    };
    for (const Case& c : cases) {
        const C_Bytelist value(c.length, 0xAB);
        const C_Bytelist tlv = buildTlvByte(value, 0x53);
        const C_Bytelist header = hex(c.header);
        EXPECT_EQ(tlv.substr(0, header.size()), header) << c.length;
        EXPECT_EQ(tlv.size(), header.size() + c.length);
        // What we build, we read back.
        C_TlvCursor cursor(tlv);
        C_TlvItem item;
        ASSERT_TRUE(cursor.next(item)) << c.length;
        EXPECT_EQ(item.value, value);
    }
    EXPECT_EQ(buildTlv(hex("5F20"), hex("4142")), hex("5F20024142"));
    EXPECT_THROW(buildTlvByte(C_Bytelist(65536, 0), 0x53), std::length_error);
}

TEST(TlvSearch, FindValueContinuesIntoTheFoundElement) {
    // A0 [5F 2F 02 00 12] [83 01 AA], then 5F 2F 02 00 34
    const C_TlvCursor cursor(hex("A008 5F2F020012 8301AA 5F2F020034"));
    std::size_t position = 77;
    EXPECT_EQ(findTlvValue(cursor, 0xA0, position, false), hex("5F2F0200128301AA"));
    EXPECT_EQ(position, 77u);  // unchanged without continue

    position = 0;
    EXPECT_EQ(findTlvValue(cursor, 0xA0, position, true), hex("5F2F0200128301AA"));
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(findTlvValue(cursor, 0x83, position, true), hex("AA"));

    position = 5;
    EXPECT_TRUE(findTlvValue(cursor, 0x99, position, true).empty());
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(findTlvValueFromStart(cursor, 0x83), C_Bytelist{});  // not at top level
    EXPECT_EQ(cursor.offset(), 0u);  // the caller's cursor never moves
}

TEST(TlvSearch, NestedValueInsideTemplate7F21) {
    const std::uint8_t tag5F20[] = {0x5F, 0x20};
    const std::uint8_t tag42[] = {0x42};
    struct Case {
        const char* data;
        const std::uint8_t* tag;
        std::size_t tagLength;
        const char* raw;
    };
    const Case cases[] = {
        {"7F2105 5F20024142", tag5F20, 2, "5F20024142"},
        {"7F2108 420100 5F20024142", tag5F20, 2, "5F20024142"},
        {"7F2105 5F20024142", tag42, 1, ""},
        {"5F20024142", tag5F20, 2, ""},         // no template
        {"7F2109 5F20024142", tag5F20, 2, ""},  // template runs past the data
    };
    for (const Case& c : cases) {
        std::string d = c.data;
        std::erase(d, ' ');
        EXPECT_EQ(findNestedTlvValue(C_TlvCursor(hex(d)), c.tag, c.tagLength), hex(c.raw))
            << c.data;
    }
}

TEST(TlvSearch, FileIdByTypeFromEfSsd) {
    const C_Bytelist ssd = hex("A406 85022F01 8600 A104 86020B0C AA04 87025556");
    struct Case {
        unsigned type;
        bool use87;
        const char* id;
    };
    const Case cases[] = {
        {0, false, "2F01"}, {240, false, "2F01"}, {1, false, ""},  // 86 has an empty value
        {3, false, "0B0C"}, {243, false, "0B0C"}, {2, false, ""}, {4, false, ""},
        {4, true, "5556"},  {5, true, "5556"},    {0, true, ""},  {6, false, ""},
        {239, false, ""},   {246, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findFileIdByType(ssd, c.type, c.use87), hex(c.id))
            << c.type << (c.use87 ? " with 87" : "");
    }
    // Only the first template with the outer tag counts.
    EXPECT_TRUE(findFileIdByType(hex("A400 A404 85022F01"), 0, false).empty());
    // A file id of another length is no file id.
    EXPECT_TRUE(findFileIdByType(hex("A405 8503010203"), 0, false).empty());
    EXPECT_TRUE(findFileIdByType({}, 0, false).empty());
}

}  // namespace
}  // namespace zv::bnkseal
