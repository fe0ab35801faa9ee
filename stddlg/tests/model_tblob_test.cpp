// The tagged-value viewers' texts without a widget: value lines, selection summaries, the
// context menu's value texts, property rows and the hexadecimal text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "TBlobViewer.h"
#include "zvlib/TLongBlob.h"
#include "zvlib/TStringBlob.h"

using namespace zv::stddlg;
using namespace zvlib;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The tag decides the type made, so the same four bytes read as -2 under 0x1006 and as 4294967294
// under 0x1007. The unique_ptr takes the raw pointer at once and frees the value when the test
// ends.
std::unique_ptr<CTBlob> valueOf(std::uint32_t tag, const Bytes& bytes) {
    std::unique_ptr<CTBlob> v(CreateTaggedValue(tag));
    v->setValue(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return v;
}

Bytes oleBytes(double date) {
    Bytes b(8);
    std::memcpy(b.data(), &date, 8);
    return b;
}

// A byte needs two digits and its separator, the last byte too, and the text needs one end mark: 3
// * 3 + 1 = 10, so 10 fits and 9 does not. A null separator means a blank.
TEST(FormatHexString, EachByteWithItsSeparatorAndTheRoomItNeeds) {
    const std::uint8_t bytes[] = {0x0A, 0x0B, 0xFC};
    char buffer[16];
    // Filling with x makes the clearing visible; a buffer of zeros would look empty anyway.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(FormatHexString(bytes, 3, buffer, 10, nullptr), 0);
    EXPECT_STREQ(buffer, "0A 0B FC ");
    EXPECT_EQ(FormatHexString(bytes, 3, buffer, 9, nullptr), 3);
    EXPECT_STREQ(buffer, "") << "cleared";
    EXPECT_EQ(FormatHexString(bytes, 2, buffer, 16, ":-"), 0);
    EXPECT_STREQ(buffer, "0A:-0B:-");
    EXPECT_EQ(FormatHexString(bytes, 0, buffer, 1, nullptr), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(FormatHexString(bytes, 1, nullptr, 10, nullptr), 3);
}

// Times are shown in local time, so the zone is set to UTC, and tzset() makes the C library take
// it over before the first text is made. The bytes 00 5E D0 B2 are 0xB2D05E00, negative as a
// signed number and so before 1970; read as unsigned, the date would fall in 2065.
TEST(ValueLines, EachTypeHasItsText) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::uint16_t abc16[] = {'a', 0x20AC, 0};
    Bytes wide(6);
    std::memcpy(wide.data(), abc16, 6);
    const struct {
        std::uint32_t tag;
        Bytes bytes;
        std::string line;
    } cases[] = {
        {0x1002, {'a', 'b', 'c', 0}, "abc"},
        {0x1003, wide, "a\xE2\x82\xAC"},
        {0x1004, {0x00, 0x5E, 0xD0, 0xB2}, "18.12.1928, 22:51:44"},  // a signed 32-bit time
        {0x1004, {0x80, 0x3D, 0x5F, 0x5E}, "04.03.2020, 05:32:48"},
        {0x1006, {0xFE, 0xFF, 0xFF, 0xFF}, "-2"},
        {0x1007, {0xFE, 0xFF, 0xFF, 0xFF}, "4294967294"},
        {0x100C, oleBytes(2.5), "Mon 01.01.1900, 12:00:00"},
        {0x1005, {0x0A, 0x0B, 0x0C}, "0A 0B 0C "},
        {0x1099, {}, ""},
    };
    for (const auto& c : cases) {
        auto v = valueOf(c.tag, c.bytes);
        EXPECT_EQ(valueLine(*v), c.line) << std::hex << c.tag;
    }
}

TEST(ValueLines, LongUnicodeValuesAndHugeHexTextsGiveTheirFallbacks) {
    Bytes units;
    for (int i = 0; i < 506; ++i) units.insert(units.end(), {'a', 0});
    auto fits = valueOf(0x1003, units);
    EXPECT_EQ(valueLine(*fits), std::string(506, 'a')) << "1012 bytes show their text";
    units.insert(units.end(), {'a', 0});
    auto tooLong = valueOf(0x1003, units);
    EXPECT_EQ(valueLine(*tooLong), "********************too long...******************************");
    auto lastFit = valueOf(0x1001, Bytes(21844, 1));
    EXPECT_EQ(valueLine(*lastFit)->size(), 21844u * 3);
    // With the end mark, 21845 bytes need 65536 characters, which is 0 in 16 bits, and 65537 bytes
    // need 196612, which would shrink to 4. Both must be refused and not be taken for short texts.
    for (std::uint32_t n : {21845u, 65536u + 1u}) {
        auto big = valueOf(0x1001, Bytes(n, 1));
        EXPECT_EQ(valueLine(*big), std::nullopt) << n << ": the text does not fit 16 bits";
        EXPECT_EQ(formatValueText(*big), "");
    }
}

TEST(ValueLines, OleDatesAfterTheYear4500AreNotSet) {
    // 1 January 4500 and 4501 as days since 30 December 1899.
    const double y4500 = 949633.0, y4501 = 949998.0;
    EXPECT_EQ(oleDateText(y4500), "Fri 01.01.4500, 00:00:00");
    // A quarter of a second before the limit still belongs to 4500; just the date part is
    // compared.
    EXPECT_EQ(oleDateText(y4501 - 1.0 / 86400 / 4).substr(4, 10), "31.12.4500");
    EXPECT_EQ(oleDateText(y4501), "not set");
    // Day -1 is 29 December, and 0.25 is 06:00 of that day; plain addition of -1.25 days would
    // give 28 December, 18:00.
    EXPECT_EQ(oleDateText(-1.25), "Fri 29.12.1899, 06:00:00") << "the fraction counts forward";
    EXPECT_EQ(oleDateText(0.0), "Sat 30.12.1899, 00:00:00");
    EXPECT_EQ(oleDateText(std::nan("")), "not set");
    EXPECT_EQ(oleDateText(-1e300), "not set");
    auto shortDate = valueOf(0x100C, {0x01});
    EXPECT_NE(valueLine(*shortDate), std::nullopt) << "a short value is read within its bytes";
}

// Selections are written in their order as name=value. The missing 0x9999 and the blank 0x3002 add
// nothing, and 0x2006, which the registry does not know, appears as TAG with its hexadecimal
// number.
TEST(ListLabels, SelectionEntriesSummariseTheirFirstMembers) {
    CTObjFactory registry;
    registry.addEntry(0x200100FE, 0, "Kunde", "Kunde", "");
    registry.addEntry(0x1002, 0, "Name", "Name", "");
    CTBlobList list;
    list.setTag(0x200100FE);
    EXPECT_EQ(listLabel(list, registry), "Kunde");
    auto* name = new CTStringBlob("Meier");
    name->setTag(0x1002);
    list.addMember(name);
    auto* n = new CTLongBlob(7);
    n->setTag(0x2006);
    list.addMember(n);
    auto* blank = new CTStringBlob("");
    blank->setTag(0x3002);
    list.addMember(blank);
    list.addSelection(0x9999, 0);
    EXPECT_EQ(listLabel(list, registry), "Kunde: ") << "a missing member leaves the colon alone";
    list.addSelection(0x1002, 3);  // the occurrence is not used: the first member
    list.addSelection(0x2006, 0);
    list.addSelection(0x3002, 0);
    EXPECT_EQ(listLabel(list, registry), "Kunde: Name=Meier; TAG 2006=7; ");
}

// The texts end at the first zero byte or zero 16-bit unit, whatever follows. Numbers are read
// with the low byte first: 1 and 2 bytes unsigned, 4 bytes signed in decimal; 3 bytes or none give
// no text.
TEST(ContextMenuTexts, StringUnicodeAndNumbersByLength) {
    auto text = valueOf(0x1001, {'a', 'b', 0, 'c'});
    EXPECT_EQ(valueAsString(*text), "ab");
    auto wide = valueOf(0x1001, {'h', 0, 'i', 0, 0, 0, 'x', 0});
    EXPECT_EQ(valueAsUnicode(*wide), "hi");
    // Two bytes 'a' make the unit 0x6161, which takes three bytes in UTF-8. The limit counts
    // bytes, so at most 341 whole characters fit.
    auto longWide = valueOf(0x1001, Bytes(4000, 'a'));
    EXPECT_LE(valueAsUnicode(*longWide).size(), 1023u);
    const struct {
        Bytes bytes;
        std::string decimal;
        std::string hex;
    } numbers[] = {{{0xFE}, "254", "FE"},
                   {{0xFE, 0xFF}, "65534", "FFFE"},
                   {{0xFE, 0xFF, 0xFF, 0xFF}, "-2", "FFFFFFFE"},
                   {{1, 2, 3}, "", ""},
                   {{}, "", ""}};
    for (const auto& c : numbers) {
        auto v = valueOf(0x1001, c.bytes);
        EXPECT_EQ(valueAsNumber(*v, false), c.decimal) << c.bytes.size();
        EXPECT_EQ(valueAsNumber(*v, true), c.hex) << c.bytes.size();
    }
}

// The number in brackets is the tag without its low byte: 0x12306 >> 8 = 0x123 = 291. Rows of type
// 5 carry a text, rows of type 4 a state in onOff.
TEST(ItemProperties, SixRowsDescribeTheValue) {
    CTLongBlob n(5);
    n.setTag(0x12306);
    n.setSelected(1);
    const auto rows = itemProperties(n);
    ASSERT_EQ(rows.size(), 6u);
    const struct {
        int type;
        std::string name;
        std::string text;
        int onOff;
    } expected[] = {{5, "Tag", "0x12306 (291)", 0},
                    {5, "BaseTag", "0x10000006", 0},
                    {5, "BaseType", "default: 0x10000006", 0},
                    {4, "Assembled", "", 0},
                    {4, "Selected", "", 1},
                    {5, "Length", "4 bytes", 0}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rows[i].id, i);
        EXPECT_EQ(rows[i].type, expected[i].type);
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].text, expected[i].text);
        EXPECT_EQ(rows[i].onOff, expected[i].onOff);
    }
    const struct {
        std::uint32_t base;
        std::string name;
    } names[] = {{1, "Void"},    {0x10000002, "String"},   {0x10000003, "UniString"},
                 {4, "Date"},    {0x10000005, "CompData"}, {0x200000FE, "List"},
                 {0xFF, "0xFF"}, {0x9, "default: 0x9"}};
    for (const auto& c : names) EXPECT_EQ(baseTypeName(c.base), c.name);
    CTBlobList list;
    // Index 3 is the Assembled row, which was 0 for the number above.
    EXPECT_EQ(itemProperties(list)[3].onOff, 1) << "a list is constructed";
}

}  // namespace
