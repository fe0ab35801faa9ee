// The property-list control without a widget: items, values, geometry, scrolling, hover and
// press, and the ends of in-place edits and drop-down lists.
#include <gtest/gtest.h>

#include "PropList.h"

using namespace zv::stddlg;
namespace p = zv::platform;

namespace {

constexpr p::Rect kClient{0, 0, 200, 300};

// The middle of an item's value band in row (the list not scrolled).
p::Point valueOf(int row) { return {100, row * kPropRowHeight + 32}; }
// The title band takes the first 20 pixels of a row and the value band the other 24, so 10 lies in
// the title, and the 32 of valueOf() lies in the value box, which runs from 22 to 42.
p::Point titleOf(int row) { return {100, row * kPropRowHeight + 10}; }

TEST(PropList, ItemsStartAsTheirKindSays) {
    PropList list;
    list.addItem(1, PropKind::ChoiceList, "Wahl");
    list.addItem(2, PropKind::NumberList, "Zahl");
    list.addItem(3, PropKind::OnOff, "Schalter");
    list.addItem(7, PropKind::File, "Datei");
    list.addItem(4, PropKind::Text, "Text");
    // -1 means that nothing is chosen and is also the answer for an unknown id, so the value alone
    // cannot tell the two apart.
    EXPECT_EQ(list.value(1), -1);
    ASSERT_NE(list.choices(1), nullptr);
    EXPECT_TRUE(list.choices(1)->empty());
    EXPECT_EQ(list.choices(2), nullptr);
    EXPECT_EQ(list.item(2)->maximum, 10);
    EXPECT_EQ(*list.choices(3), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(*list.choices(7), (std::vector<std::string>{"all files|*.*||"}));
    EXPECT_EQ(list.item(4)->maximum, 0x7FFFFFFF);
    EXPECT_EQ(list.item(4)->minimum, 0);
    EXPECT_EQ(list.value(99), -1);
    EXPECT_EQ(list.kind(99), -1);
    EXPECT_EQ(list.text(99), "");
    list.setValue(99, 1, "x");  // nothing to change
    list.setText(99, "x");
}

// The index is stored as given, in range or not; the shown text depends on the kind. A choice list
// shows the choice at the index, the given text at -2 and nothing at 5 or -1. A number shows the
// given text if there is one, otherwise the number, but nothing at -2.
TEST(PropList, SetValueTakesTheChoiceTheTextOrTheNumber) {
    PropList list;
    list.addItem(1, PropKind::ChoiceList, "a");
    list.choices(1)->assign({"rot", "gr\xC3\xBCn"});
    list.addItem(2, PropKind::Number, "b");
    const struct {
        int id;
        int index;
        const char* text;
        std::string shown;
    } cases[] = {
        {1, 1, "ignored", "gr\xC3\xBCn"},
        {1, 5, "x", ""},
        {1, -1, "x", ""},
        {1, -2, "eigen", "eigen"},
        {2, 42, nullptr, "42"},
        {2, 42, "text", "text"},
        {2, -2, nullptr, ""},
    };
    for (const auto& c : cases) {
        list.setValue(c.id, c.index, c.text);
        EXPECT_EQ(list.value(c.id), c.index);
        EXPECT_EQ(list.text(c.id), c.shown) << c.id << "/" << c.index;
    }
    list.setText(2, "frei");
    EXPECT_EQ(list.value(2), 0);
    EXPECT_EQ(list.text(2), "frei");
    list.addItem(6, PropKind::Password, "pw");
    // The é takes two bytes in UTF-8: 7 bytes, but 6 characters and so 6 stars.
    list.setText(6, "g\xC3\xA9heim");
    EXPECT_EQ(list.item(6)->maskedText(), "******") << "one star per character";
}

// A channel moves by its distance to 255 times the factor, for darkening too, and the fraction is
// cut off: 212 + 43 * 0.5 = 233.5 gives 233, and 212 - 21.5 = 190.5 gives 190.
TEST(PropList, BlendLightensAndDarkensWithinTheChannel) {
    EXPECT_EQ(blend(p::rgb(212, 208, 200), 0.5), p::rgb(233, 231, 227));
    EXPECT_EQ(blend(p::rgb(212, 208, 200), -0.5), p::rgb(190, 184, 172));
    EXPECT_EQ(blend(p::rgb(0, 0, 0), 0.1), p::rgb(25, 25, 25));
    EXPECT_EQ(blend(p::rgb(40, 0, 255), -0.5), p::rgb(0, 0, 255)) << "no wrap to bright";
}

TEST(PropList, RowGeometry) {
    const p::Rect row{0, 44, 200, 88};
    EXPECT_EQ(titleBand(row, false), (p::Rect{24, 44, 196, 64}));
    EXPECT_EQ(titleBand(row, true), (p::Rect{24, 44, 182, 64}));
    EXPECT_EQ(valueBand(row), (p::Rect{0, 64, 200, 88}));
    EXPECT_EQ(valueBox(row, PropKind::OnOff), (p::Rect{8, 66, 192, 86}));
    EXPECT_EQ(valueBox(row, PropKind::Text), (p::Rect{20, 66, 180, 86}));
    EXPECT_EQ(valueTextRect(row, PropKind::ChoiceList, true, false), (p::Rect{24, 64, 176, 88}));
    EXPECT_EQ(valueTextRect(row, PropKind::Button, false, true), (p::Rect{25, 65, 189, 89}));
    EXPECT_EQ(arrowRect(row, false), (p::Rect{20, 66, 189, 86}));
    EXPECT_EQ(editRect(row), (p::Rect{24, 69, 177, 82}));
    EXPECT_EQ(dropAnchor(row), (p::Rect{8, 66, 192, 86}));
}

TEST(PropList, AHiddenItemTakesNoRowAndNoScrollRange) {
    PropList list;
    for (int id = 1; id <= 3; ++id) list.addItem(id, PropKind::Text, "t");
    list.item(2)->attributes |= kPropHidden;
    EXPECT_EQ(list.itemAtRow(0)->id, 1);
    EXPECT_EQ(list.itemAtRow(1)->id, 3);
    EXPECT_EQ(list.itemAtRow(2), nullptr);
    list.relayout(200, 50);
    EXPECT_EQ(list.scroll().rangeMax, 88);
    // The page is the window height plus one, so the usual scroll bar rule, range - page + 1,
    // gives 88 - 51 + 1 = 38: the 88 pixels of content less the 50 of the window.
    EXPECT_EQ(list.scroll().page, 51);
    EXPECT_EQ(list.scroll().pageStep, 44);
    EXPECT_EQ(list.scroll().largest, 38);
}

TEST(PropList, ScrollingStaysWithinTheLargestPosition) {
    PropList list;
    for (int id = 1; id <= 10; ++id) list.addItem(id, PropKind::Text, "t");
    list.relayout(200, 100);
    EXPECT_EQ(list.scroll().pageStep, 88);
    EXPECT_EQ(list.scroll().largest, 340);
    EXPECT_EQ(list.scrollTo(44), -44) << "the contents move up";
    // The request is held at the largest position of 340, so from 44 the contents move by just
    // 296.
    EXPECT_EQ(list.scrollTo(1000), -296);
    EXPECT_EQ(list.scrollPosition(), 340);
    EXPECT_EQ(list.rowRect(9, 200).top, 56);
    list.relayout(200, 500);
    EXPECT_EQ(list.scrollPosition(), 0) << "a taller window needs no scrolling";
    EXPECT_EQ(list.scrollTo(-5), 0);
}

// hover() returns the rows to redraw and keeps the wish for a timer apart, to be fetched with
// takeTimerRequest(). No real timer runs here: the test calls timerFired() itself, which gives the
// row the pressed look.
TEST(PropList, HoverMakesTheRowHotAndTheValueBandStartsTheTimer) {
    PropList list;
    list.addItem(1, PropKind::OnOff, "a");
    list.addItem(2, PropKind::Text, "b");
    auto redraw = list.hover(titleOf(0), kClient);
    EXPECT_TRUE(list.tracking());
    EXPECT_EQ(list.hotRow(), 0);
    EXPECT_EQ(list.item(1)->state, kPropHot);
    EXPECT_EQ(redraw, std::vector<int>{0});
    EXPECT_FALSE(list.takeTimerRequest());
    list.hover(valueOf(0), kClient);
    EXPECT_EQ(list.item(1)->state, kPropHot | kPropOverValue);
    EXPECT_TRUE(list.takeTimerRequest());
    EXPECT_EQ(list.timerFired(), std::vector<int>{0});
    EXPECT_EQ(list.item(1)->state, kPropHot | kPropOverValue | kPropPressedLook);
    EXPECT_TRUE(list.timerFired().empty()) << "once";
    redraw = list.hover(valueOf(1), kClient);
    EXPECT_EQ(list.item(1)->state, 0u) << "the old row is cleared";
    EXPECT_EQ(redraw, (std::vector<int>{0, 1}));
    EXPECT_EQ(list.hotItem()->id, 2);
    // In an on/off item, whose box starts at 8, the same x of 10 would lie inside.
    list.hover({10, 1 * kPropRowHeight + 32}, kClient);
    EXPECT_EQ(list.item(2)->state & kPropOverValue, 0u) << "a text box starts 20 pixels in";
    list.captureLost();
    EXPECT_EQ(list.hotRow(), -1);
    EXPECT_FALSE(list.tracking());
    EXPECT_EQ(list.item(2)->state, 0u);
}

TEST(PropList, LockedAndDisabledItemsNeverGetThePressedLook) {
    PropList list;
    list.addItem(1, PropKind::OnOff, "a");
    list.setLocked(1, true);
    list.addItem(2, PropKind::OnOff, "b");
    list.item(2)->attributes |= kPropDisabled;
    for (int row : {0, 1}) {
        list.hover(valueOf(row), kClient);
        EXPECT_FALSE(list.takeTimerRequest());
        EXPECT_TRUE(list.timerFired().empty());
        EXPECT_EQ(list.buttonDown(valueOf(row), kClient), PropPress::None);
        // Exactly hot: the row follows the pointer, but kPropOverValue is missing although the
        // point lies in the value box.
        EXPECT_EQ(list.hotItem()->state, kPropHot);
    }
    list.setLocked(1, false);
    EXPECT_EQ(list.item(1)->attributes & kPropLocked, 0u);
}

// hover() has to come before buttonDown(), since a press needs a hot row. The value changes on
// release and not on press, and the change reports the new value: 0 becomes 1.
TEST(PropList, AClickOnAnOnOffItemFlipsItAndReportsTheValue) {
    PropList list;
    list.addItem(3, PropKind::OnOff, "Schalter");
    list.setOnOffTexts(3, "Off", "On");
    list.setValue(3, 0, nullptr);
    EXPECT_EQ(list.text(3), "Off");
    list.hover(valueOf(0), kClient);
    ASSERT_EQ(list.buttonDown(valueOf(0), kClient), PropPress::Press);
    EXPECT_TRUE(list.pressing());
    EXPECT_EQ(list.buttonUp(valueOf(0), kClient), (PropChange{3, 1}));
    EXPECT_EQ(list.text(3), "On");
    EXPECT_FALSE(list.pressing());
    list.buttonDown(valueOf(0), kClient);
    list.hover(titleOf(0), kClient);  // dragged off the value band
    EXPECT_EQ(list.buttonUp(titleOf(0), kClient), std::nullopt) << "released elsewhere";
    EXPECT_EQ(list.text(3), "On");
}

TEST(PropList, ButtonsReportAClickAndListsAndEditsOpen) {
    PropList list;
    list.addItem(1, PropKind::Button, "Knopf");
    list.addItem(2, PropKind::ChoiceList, "Wahl");
    list.addItem(3, PropKind::Number, "Zahl");
    list.addItem(4, PropKind::File, "Datei");
    const struct {
        int row;
        PropPress press;
    } cases[] = {{0, PropPress::Press},
                 {1, PropPress::OpenDropList},
                 {2, PropPress::OpenEdit},
                 {3, PropPress::Press}};
    for (const auto& c : cases) {
        list.hover(valueOf(c.row), kClient);
        EXPECT_EQ(list.buttonDown(valueOf(c.row), kClient), c.press) << c.row;
        if (c.press == PropPress::Press) {
            // hotItem() and buttonUp() stand in one expression whose order C++ leaves open, so the
            // row must still be hot after the release.
            EXPECT_EQ(list.buttonUp(valueOf(c.row), kClient), (PropChange{list.hotItem()->id, -1}));
        }
        list.captureLost();
    }
    EXPECT_EQ(list.buttonDown(titleOf(0), kClient), PropPress::None) << "no hot row";
}

// The typed number is held within the range before it is stored: 70 falls to 50, 3 rises to 5, an
// empty text gives the minimum 5, and a number beyond 32 bits gives the maximum 50.
TEST(PropList, ANumberEditIsClampedAndShownAgain) {
    PropList list;
    list.addItem(5, PropKind::Number, "Zahl");
    list.setRange(5, 5, 50);
    // The limit is the number of digits in the maximum: 50 has two.
    EXPECT_EQ(PropList::editLimit(*list.item(5)), 2);
    const struct {
        std::string typed;
        int value;
    } cases[] = {{"70", 50}, {"3", 5}, {"", 5}, {"17", 17}, {"99999999999999", 50}};
    for (const auto& c : cases) {
        // editEnded() clears the hot row, so a new round needs this hover before buttonDown() can
        // open the edit again.
        list.hover(valueOf(0), kClient);
        ASSERT_EQ(list.buttonDown(valueOf(0), kClient), PropPress::OpenEdit);
        ASSERT_NE(list.beginEditing(), nullptr);
        EXPECT_EQ(list.item(5)->state & kPropBeingEdited, kPropBeingEdited);
        EXPECT_TRUE(list.hover(valueOf(0), kClient).empty()) << "no hover while editing";
        EXPECT_EQ(list.editEnded(true, c.typed), (PropChange{5, c.value})) << c.typed;
        EXPECT_EQ(list.text(5), std::to_string(c.value));
        EXPECT_EQ(list.item(5)->state, 0u);
        EXPECT_EQ(list.hotRow(), -1);
        EXPECT_EQ(list.endedRow(), 0);
        EXPECT_EQ(list.buttonDown(valueOf(0), kClient), PropPress::None)
            << "the click that ended the edit does not reopen it";
    }
}

TEST(PropList, EscapeKeepsTheTextAndReportsNothing) {
    PropList list;
    list.addItem(4, PropKind::Text, "Text");
    list.setText(4, "alt");
    list.hover(valueOf(0), kClient);
    list.buttonDown(valueOf(0), kClient);
    list.beginEditing();
    // The edit closes even though its text is dropped, so the later call with true finds none open
    // and is ignored.
    EXPECT_EQ(list.editEnded(false, "neu"), std::nullopt);
    EXPECT_EQ(list.text(4), "alt");
    EXPECT_EQ(list.editEnded(true, "neu"), std::nullopt) << "no edit open";
    list.addItem(6, PropKind::Text, "t");
    EXPECT_EQ(PropList::editLimit(*list.item(6)), 0x7FFFFFFF);
}

TEST(PropList, ADropDownChoiceBecomesValueAndText) {
    PropList list;
    list.addItem(1, PropKind::ChoiceList, "Wahl");
    list.choices(1)->assign({"a", "b", "c"});
    list.addItem(2, PropKind::NumberList, "Zahl");
    EXPECT_EQ(PropList::dropRows(*list.item(1)), 3);
    EXPECT_EQ(PropList::dropRows(*list.item(2)), 10);
    // The row picked in a number list is its value: row 7 stands for 7, so the numbers start at 0.
    for (const auto& [row, id, pick, text] : {std::tuple{0, 1, 2, "c"}, std::tuple{1, 2, 7, "7"}}) {
        list.hover(valueOf(row), kClient);
        ASSERT_EQ(list.buttonDown(valueOf(row), kClient), PropPress::OpenDropList);
        list.beginEditing();
        EXPECT_EQ(list.item(id)->state & kPropBeingPressed, kPropBeingPressed);
        EXPECT_EQ(list.dropEnded(pick), (PropChange{id, pick}));
        EXPECT_EQ(list.value(id), pick);
        EXPECT_EQ(list.text(id), text);
    }
    list.hover(valueOf(0), kClient);
    list.buttonDown(valueOf(1), kClient);  // another row than the one just ended
    list.hover(valueOf(0), kClient);
    list.buttonDown(valueOf(0), kClient);
    list.beginEditing();
    EXPECT_EQ(list.dropEnded(-1), std::nullopt);
    EXPECT_EQ(list.text(1), "c");
    list.item(2)->maximum = 0x7FFFFFFF;
    EXPECT_EQ(PropList::dropRows(*list.item(2)), kPropMaxDropRows);
}

// A list is 18 pixels a row plus 6 for its frame: 3 rows make 60, 30 rows 546. It opens below if
// it fits there, else above. If neither side has the room, it takes the larger side and is pushed
// against that edge of the work area, over the anchor: 700 - 546 = 154 in the third case.
TEST(PropList, DropListsOpenBelowAboveOrAgainstAnEdge) {
    const p::Rect work{0, 0, 1000, 700};
    const struct {
        p::Rect anchor;
        int rows;
        p::Rect placed;
        bool upward;
    } cases[] = {
        {{100, 100, 300, 120}, 3, {100, 120, 300, 180}, false},
        {{100, 660, 300, 680}, 3, {100, 600, 300, 660}, true},
        {{100, 300, 300, 320}, 30, {100, 154, 300, 700}, false},
        {{100, 500, 300, 520}, 30, {100, 0, 300, 546}, true},
    };
    for (const auto& c : cases) {
        const DropPlacement d = placeDropList(c.anchor, c.rows, work);
        EXPECT_EQ(d.rect, c.placed) << c.anchor.top;
        EXPECT_EQ(d.upward, c.upward) << c.anchor.top;
    }
    EXPECT_EQ(dropListHeight(3), 60);
    // The frame takes 3 pixels at the top and at the bottom, so the rows cover 3 to 56, and row 2
    // starts at 3 + 2 * 18 = 39. A point on the frame belongs to no row.
    EXPECT_EQ(dropRowAt(2, 60, 3), -1);
    EXPECT_EQ(dropRowAt(3, 60, 3), 0);
    EXPECT_EQ(dropRowAt(56, 60, 3), 2);
    EXPECT_EQ(dropRowAt(57, 60, 3), -1);
}

}  // namespace
