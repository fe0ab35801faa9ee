// CHexEdit's model for given character metrics: layout, hit test, keys, characters, selection,
// Insert, Delete, clipboard payloads, paste, scrolling, the empty buffer, the locked length and
// the save formats.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "HexEditModel.h"

using namespace zv::stddlg;
using Model = HexEditModel;
using K = HexEditModel::Key;

namespace {

// Byte i holds first + i modulo 256, because iota counts in a std::uint8_t, so a byte's value
// tells where it stood before an edit. Buffers over 256 bytes repeat the values.
std::vector<std::uint8_t> bytes(int n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    std::iota(b.begin(), b.end(), first);
    return b;
}

// 7 x 14 pixel characters, a client of 400 x 140: ten whole rows of eight bytes.
struct Hex : ::testing::Test {
    Model m;
    // Can be called again within a test: the same model gets new data, and the tests rely on the
    // cursor being back at byte 0 in the high nibble. layout() comes last because it works from
    // the columns, row width, metrics and data set before it.
    void load(int n, int rowWidth = 8, std::uint8_t first = 0) {
        m.setColumns(true, true, true, false);
        m.setRowWidth(rowWidth);
        m.setMetrics({7, 14, 400, 140});
        m.setData(bytes(n, first));
        m.setFocus(true);
        m.layout();
    }
};

TEST_F(Hex, SetDataAndCopyOut) {
    load(20);
    EXPECT_EQ(m.cursor(), 0);
    EXPECT_EQ(m.area(), Model::HexHigh);
    EXPECT_FALSE(m.selection());
    std::uint8_t small[5] = {};
    EXPECT_EQ(m.copyOut(small, 5), 20u);
    EXPECT_EQ(small[4], 4);
    std::vector<std::uint8_t> big(30, 0xEE);
    EXPECT_EQ(m.copyOut(big.data(), big.size()), 20u);
    EXPECT_EQ(big[19], 19);
    EXPECT_EQ(big[20], 0xEE);
}

TEST_F(Hex, ColumnsAndRowsAreLaidOutFromTheMetrics) {
    load(64);
    EXPECT_EQ(m.hexX(), 35);
    EXPECT_EQ(m.textX(), 35 + 24 * 7);
    EXPECT_EQ(m.rows(), 8);
    EXPECT_FALSE(m.partialRow());
    load(20);
    EXPECT_EQ(m.rows(), 4) << "(20 + 4) / 8 and one for the partial row";
    EXPECT_TRUE(m.partialRow());
    load(400);
    EXPECT_EQ(m.rows(), 10) << "what fits the client";
    EXPECT_TRUE(m.verticalBar().enabled);
    // The bar counts rows, not bytes: 400 / 8 = 50 rows less the 10 in view leave 40 as the last
    // top row.
    EXPECT_EQ(m.verticalBar().maximum, 40);
    m.setColumns(true, true, true, true);
    m.layout();
    EXPECT_EQ(m.hexX(), 63) << "eight-digit addresses";
    EXPECT_EQ(m.addressText(1), "00000008");
    load(300, 16);
    EXPECT_EQ(m.textX(), 35 + 48 * 7);
    EXPECT_EQ(m.addressText(2), "0020");
}

// In these rows caretCell follows the byte's place c in its row: 6 + 3c for the high nibble, 7 +
// 3c for the low one, 29 + c for text. Pixel 182 is char 26, so c = 7 and the cell is 27. The
// cursor is pulled from byte 16 + 7 = 23 back to 19, while the cell stays where the click was.
TEST_F(Hex, HitTestByColumnAndCell) {
    load(20);
    const struct {
        int x, y;
        bool hit;
        int cursor;
        Model::Area area;
        int cell;
    } cases[] = {
        {0, 0, true, 0, Model::Address, 0},
        {27, 14, true, 8, Model::Address, 0},       // cell 4: still the address
        {35, 0, true, 0, Model::HexHigh, 6},        // char 5
        {42, 0, true, 0, Model::HexHigh, 6},        // char 6
        {49, 0, true, 0, Model::HexLow, 7},         // char 7
        {56, 14, true, 9, Model::HexHigh, 9},       // char 8, second row
        {196, 0, true, 0, Model::Text, 29},         // char 28
        {203, 0, true, 1, Model::Text, 30},         // char 29
        {182, 28, true, 19, Model::HexHigh, 27},    // byte 23 is past the data: the last one
        {259, 0, false, 0, Model::Address, 0},      // right of the text
        {35, 14 * 5, false, 0, Model::Address, 0},  // row 5 > rows 4
        {-1, 0, false, 0, Model::Address, 0},
    };
    for (const auto& c : cases) {
        const auto hit = m.hitTest(c.x, c.y);
        ASSERT_EQ(hit.has_value(), c.hit) << c.x << "," << c.y;
        if (!hit) continue;
        EXPECT_EQ(hit->cursor, c.cursor) << c.x << "," << c.y;
        EXPECT_EQ(hit->area, c.area) << c.x << "," << c.y;
        EXPECT_EQ(hit->caretCell, c.cell) << c.x << "," << c.y;
    }
}

// The start is where Shift began and the end follows the caret, so selecting backwards gives start
// 5 and end 4. copyPayload() has to put the two in order and take byte 4 alone: 0x40 + 4 = 0x44,
// written as two digits and a blank from the hex column and as the character D from the text
// column.
TEST_F(Hex, ShiftLeftFromByteFiveSelectsByteFourAndCopyTakesOneByte) {
    for (Model::Area area : {Model::HexHigh, Model::Text}) {
        load(20, 8, 0x40);
        if (area == Model::Text) m.key(K::Tab, false, false);
        ASSERT_EQ(m.area(), area);
        for (int i = 0; i < 5; ++i) m.key(K::Right, false, false);
        // Right moves by one nibble in the hex column but by one byte in the text column, so byte
        // 5 takes ten presses here instead of five.
        if (area == Model::HexHigh) {
            for (int i = 0; i < 5; ++i) m.key(K::Right, false, false);
        }
        ASSERT_EQ(m.cursor(), 5);
        m.key(K::Left, true, false);
        EXPECT_EQ(m.selectionStart(), 5);
        EXPECT_EQ(m.selectionEnd(), 4);
        const Model::Payload p = m.copyPayload();
        EXPECT_EQ(p.binary, (std::vector<std::uint8_t>{0x44}));
        EXPECT_EQ(p.text, area == Model::Text ? "D" : "44 ") << "no terminating zero";
    }
}

// The steps run on one model, each from where the one before ended, so a row can't be moved or
// dropped alone. At the buffer's ends the cursor stays but the nibble still flips: Right on 19 low
// gives 19 high, Left on 0 high gives 0 low. Down from 19 would reach 27, past the 20 bytes, so
// the step is taken back.
TEST_F(Hex, CaretMovesThroughNibblesBytesAndRows) {
    load(20);
    const struct {
        K key;
        bool shift;
        bool ctrl;
        int cursor;
        Model::Area area;
    } steps[] = {
        {K::Right, false, false, 0, Model::HexLow},  {K::Right, false, false, 1, Model::HexHigh},
        {K::Down, false, false, 9, Model::HexHigh},  {K::Left, false, false, 8, Model::HexLow},
        {K::Left, false, false, 8, Model::HexHigh},  {K::End, false, false, 15, Model::HexHigh},
        {K::Home, false, false, 8, Model::HexHigh},  {K::End, false, true, 19, Model::HexHigh},
        {K::Down, false, false, 19, Model::HexHigh},  // past the data: back by the step
        {K::Right, false, false, 19, Model::HexLow}, {K::Right, false, false, 19, Model::HexHigh},
        {K::Home, false, true, 0, Model::HexHigh},   {K::Up, false, false, 0, Model::HexHigh},
        {K::Left, false, false, 0, Model::HexLow},   {K::Tab, false, false, 0, Model::Text},
        {K::Right, false, false, 1, Model::Text},    {K::Tab, false, false, 1, Model::HexHigh},
    };
    int i = 0;
    for (const auto& s : steps) {
        m.key(s.key, s.shift, s.ctrl);
        EXPECT_EQ(m.cursor(), s.cursor) << "step " << i;
        EXPECT_EQ(m.area(), s.area) << "step " << i;
        ++i;
    }
    EXPECT_EQ(m.caret(), (zv::platform::Point{35 + 3 * 7, 0})) << "byte 1, high nibble";
}

// Shift+Right still walks by nibbles, but the selection's end is one past the byte under the
// caret. From byte 5 high the first press reaches 5 low with end 6, the second 6 high with end 7,
// which makes two bytes.
TEST_F(Hex, ShiftRightInTheHexColumnTakesTheByteUnderTheCaret) {
    load(20);
    for (int i = 0; i < 10; ++i) m.key(K::Right, false, false);  // byte 5, high nibble
    m.key(K::Right, true, false);
    EXPECT_EQ(m.selectionStart(), 5);
    EXPECT_EQ(m.selectionEnd(), 6);
    m.key(K::Right, true, false);
    EXPECT_EQ(m.selectionEnd(), 7);
    EXPECT_EQ(m.copyPayload().binary.size(), 2u);
    m.key(K::Left, false, false);
    EXPECT_FALSE(m.selection()) << "a key without Shift removes the selection";
}

// A hex digit replaces one nibble and keeps the other: f turns 0x00 into 0xF0, then 3 makes 0xF3
// and moves on to the next byte. In the text column a character replaces the whole byte.
TEST_F(Hex, TypedCharactersInTheHexAndTextColumns) {
    load(4);
    m.character('F');
    EXPECT_EQ(m.data()[0], 0x00) << "upper-case digits are not taken";
    EXPECT_EQ(m.area(), Model::HexHigh);
    m.character('f');
    EXPECT_EQ(m.data()[0], 0xF0);
    EXPECT_EQ(m.area(), Model::HexLow);
    m.character('3');
    EXPECT_EQ(m.data()[0], 0xF3);
    EXPECT_EQ(m.cursor(), 1);
    EXPECT_EQ(m.area(), Model::HexHigh);
    m.key(K::Tab, false, false);
    m.character(0xE4);  // ä in Windows-1252
    EXPECT_EQ(m.data()[1], 0xE4);
    EXPECT_EQ(m.cursor(), 2);
    m.character('\t');
    EXPECT_EQ(m.cursor(), 2);
    m.character(0x08);  // Backspace deletes the byte before the cursor
    EXPECT_EQ(m.length(), 3u);
    EXPECT_EQ(m.cursor(), 1);
    EXPECT_EQ(m.data()[1], 0x02);
    m.key(K::Home, false, true);
    m.character(0x08);
    EXPECT_EQ(m.length(), 3u) << "nothing before byte 0";
    m.key(K::Tab, false, false);
    m.key(K::Tab, false, false);
    EXPECT_EQ(m.area(), Model::Text);
    EXPECT_EQ(Model::textOf(0x1F), '.');
    EXPECT_EQ(Model::textOf(0x7F), '.');
    EXPECT_EQ(Model::textOf(0x7E), '~');
}

TEST_F(Hex, InsertTakesTheSelectionsSizeAndDeleteTheSelectionOrTheByte) {
    load(10);
    for (int i = 0; i < 4; ++i) m.key(K::Right, false, false);  // byte 2
    // Five nibble steps from byte 2 high end on byte 4 low, so three bytes are selected and the
    // end is 5.
    for (int i = 0; i < 5; ++i) m.key(K::Right, true, false);   // bytes 2 to 4 selected
    ASSERT_EQ(m.selection(), std::make_pair(2, 5));
    const int cursor = m.cursor();
    // Insert doesn't overwrite the selection: it takes just the size from it and puts that many
    // zeros before the byte at the cursor. The old byte's value equals its former index, so
    // finding it at cursor + 3 proves the shift.
    m.key(K::Insert, false, false);
    EXPECT_EQ(m.length(), 13u);
    EXPECT_EQ(m.data()[cursor], 0);
    EXPECT_EQ(m.data()[cursor + 2], 0);
    EXPECT_EQ(m.data()[cursor + 3], cursor);
    EXPECT_FALSE(m.selection());
    m.key(K::Insert, false, false);
    EXPECT_EQ(m.length(), 14u) << "without a selection one byte";
    m.key(K::Home, false, true);
    m.key(K::Delete, false, false);
    EXPECT_EQ(m.length(), 13u);
    EXPECT_EQ(m.data()[0], 1);
    m.selectAll();
    m.key(K::Delete, false, false);
    EXPECT_EQ(m.length(), 0u);
}

// Without a selection the nibble decides the side: on the high one the block goes before the byte,
// on the low one after it, which is why 0xCC lands at index 1.
TEST_F(Hex, PasteReplacesTheSelectionOrInsertsAtTheCaret) {
    load(6);
    const std::vector<std::uint8_t> block{0xAA, 0xBB};
    m.paste(block);
    EXPECT_EQ(m.data(), (std::vector<std::uint8_t>{0xAA, 0xBB, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(m.cursor(), 0) << "the cursor returns";
    m.key(K::Right, false, false);  // low nibble of byte 0: after it
    m.paste(std::vector<std::uint8_t>{0xCC});
    EXPECT_EQ(m.data()[1], 0xCC);
    m.key(K::End, false, true);
    m.key(K::Left, true, false);
    m.key(K::Left, true, false);
    ASSERT_TRUE(m.selection());
    m.paste(std::vector<std::uint8_t>{0xDD, 0xEE, 0xFF});
    EXPECT_FALSE(m.selection());
    EXPECT_EQ(m.length(), 11u) << "one byte selected, three pasted";
    EXPECT_EQ(m.data()[7], 0xDD);
    EXPECT_EQ(m.data().back(), 5) << "the byte after the selection stays";
    m.paste({});
    EXPECT_EQ(m.length(), 11u);
}

// With no bytes, 0 is the one cursor position left and it points at nothing, so the handlers have
// to stop before they index the data. The drag goes to y 200, below the 140 pixel client.
TEST_F(Hex, AnEmptyBufferTakesOnlyInsertAndPaste) {
    load(3);
    m.selectAll();
    m.deleteSelection();
    ASSERT_EQ(m.length(), 0u);
    for (K k : {K::Tab, K::PageUp, K::PageDown, K::Home, K::End, K::Left, K::Up, K::Right, K::Down,
                K::Delete}) {
        m.key(k, false, false);
        m.key(k, true, true);
    }
    for (std::uint8_t c : {std::uint8_t('a'), std::uint8_t(0x08), std::uint8_t('x')})
        m.character(c);
    m.mouseDown(40, 0, false);
    m.dragStart();
    m.mouseMove(60, 200);
    for (auto s : {Model::Scroll::LineDown, Model::Scroll::PageDown, Model::Scroll::Thumb}) {
        m.scroll(s, 5);
    }
    m.layout();
    EXPECT_EQ(m.length(), 0u);
    EXPECT_EQ(m.cursor(), 0);
    EXPECT_EQ(m.paintedRows(), 0);
    EXPECT_FALSE(m.hitTest(40, 0));
    EXPECT_FALSE(m.caretVisible());
    EXPECT_TRUE(m.copyPayload().binary.empty());
    m.key(K::Insert, false, false);
    EXPECT_EQ(m.data(), (std::vector<std::uint8_t>{0}));
    m.selectAll();
    m.deleteSelection();
    m.paste(std::vector<std::uint8_t>{7, 8});
    EXPECT_EQ(m.data(), (std::vector<std::uint8_t>{7, 8}));
}

TEST_F(Hex, ALockedLengthRefusesEditsThatChangeIt) {
    load(6);
    m.setLengthLocked(true);
    m.key(K::Insert, false, false);
    m.key(K::Delete, false, false);
    // These two steps put the cursor on byte 1, so Backspace has a byte before it and is refused
    // because of the lock, not because of its place.
    m.key(K::Right, false, false);
    m.key(K::Right, false, false);
    m.character(0x08);
    m.paste(std::vector<std::uint8_t>{1, 2});
    EXPECT_EQ(m.length(), 6u);
    m.key(K::Right, true, false);
    ASSERT_EQ(m.selection(), std::make_pair(1, 2));
    EXPECT_FALSE(m.menuState().cut);
    EXPECT_FALSE(m.menuState().del);
    EXPECT_TRUE(m.menuState().copy);
    m.cut();
    m.deleteSelection();
    EXPECT_EQ(m.length(), 6u);
    m.paste(std::vector<std::uint8_t>{0x99});  // same size: a replacement
    EXPECT_EQ(m.data()[1], 0x99);
    EXPECT_EQ(m.length(), 6u);
    // Shift+Right left the caret on the low nibble of byte 1, so a turns 0x99 into 0x9A.
    m.character('a');
    EXPECT_EQ(m.data()[1], 0x9A) << "typing over bytes stays allowed";
}

// An edit that would pass kMaxLength is refused whole, not cut to fit. The block is one byte too
// long and leaves the length at 40001; without its last byte it fills the buffer exactly.
TEST_F(Hex, EditsStopAtTheEditorsLimit) {
    load(40000);
    m.selectAll();
    m.key(K::Insert, false, false);  // would make 80000 bytes
    EXPECT_EQ(m.length(), 40000u);
    // Left drops the selection; with it in place, Insert would ask for 40000 bytes again.
    m.key(K::Left, false, false);  // no selection: one byte
    m.key(K::Insert, false, false);
    EXPECT_EQ(m.length(), 40001u) << "one more byte still fits";
    const std::vector<std::uint8_t> block(Model::kMaxLength - 40001 + 1, 0x11);
    m.paste(block);
    EXPECT_EQ(m.length(), 40001u);
    m.paste(std::span<const std::uint8_t>(block).first(block.size() - 1));
    EXPECT_EQ(m.length(), Model::kMaxLength);
    m.key(K::Delete, false, false);
    EXPECT_EQ(m.length(), Model::kMaxLength - 1) << "deleting always works";
}

// 400 bytes are 50 rows with 10 in view, so a page is 80 bytes and the last top is 400 - 80 = 320.
// The thumb position is a row number: 40 * 8 = 320.
TEST_F(Hex, ScrollingMovesTheCursorWithTheTopUnlessAKeyScrolls) {
    load(400);
    m.scroll(Model::Scroll::LineDown);
    EXPECT_EQ(m.top(), 8);
    EXPECT_EQ(m.cursor(), 8);
    m.scroll(Model::Scroll::PageDown);
    EXPECT_EQ(m.top(), 88);
    m.scroll(Model::Scroll::Thumb, 40);
    EXPECT_EQ(m.top(), 320) << "the last page";
    m.scroll(Model::Scroll::LineDown);
    EXPECT_EQ(m.top(), 320) << "down only while there is more";
    m.scroll(Model::Scroll::PageUp);
    EXPECT_EQ(m.top(), 240);
    m.scroll(Model::Scroll::Thumb, 0);
    EXPECT_EQ(m.top(), 0);
    EXPECT_EQ(m.cursor(), 0);
    m.key(K::PageDown, false, false);
    EXPECT_EQ(m.cursor(), 0) << "the cursor stays on its byte";
    EXPECT_EQ(m.top(), 72) << "a page, then one line back towards the cursor";
    m.key(K::End, false, true);
    EXPECT_EQ(m.cursor(), 399);
    EXPECT_EQ(m.top(), 320);
    m.key(K::Home, false, true);
    EXPECT_EQ(m.top(), 0);
}

TEST_F(Hex, MouseSelectsByShiftClickAndDrag) {
    load(20);
    m.mouseDown(35 + 9 * 7, 0, false);  // byte 3, high
    EXPECT_EQ(m.cursor(), 3);
    EXPECT_TRUE(m.caretVisible());
    // Cell 18 / 3 = 6 in row 1 is byte 8 + 6 = 14. Selecting forwards includes the clicked byte,
    // so the end is 15.
    m.mouseDown(35 + 18 * 7, 14, true);  // shift: to byte 14
    EXPECT_EQ(m.selectionStart(), 3);
    EXPECT_EQ(m.selectionEnd(), 15);
    EXPECT_FALSE(m.caretVisible());
    m.mouseDown(0, 0, false);
    EXPECT_FALSE(m.selection());
    EXPECT_EQ(m.caret(), (zv::platform::Point{0, 0}));
    EXPECT_EQ(m.caretChars(), 4);
    m.mouseDown(35, 0, false);
    m.dragStart();
    // Cell 6 / 3 = 2 in row 1 is byte 10, so the end is 11. mouseDown() has fixed the start and
    // dragStart() has begun the drag, so both come before the move.
    m.mouseMove(35 + 6 * 7, 14);
    EXPECT_EQ(m.selection(), std::make_pair(0, 11));
    m.mouseUp();
    EXPECT_FALSE(m.dragging());
}

TEST(HexSave, FormatsOfTheBytesAsPassedIn) {
    const std::vector<std::uint8_t> data{0x00, 0x4F, 0xFF, 0x0A};
    // The length 4 is passed because the first byte is zero, which would otherwise end the literal
    // at once.
    EXPECT_EQ(savedBytes(data, SaveFormat::Binary), std::string("\x00\x4F\xFF\x0A", 4));
    EXPECT_EQ(savedBytes(data, SaveFormat::HexText), "00 4F FF 0A ");
    EXPECT_EQ(savedBytes({}, SaveFormat::HexText), "");
}

}  // namespace
