// The selection dialogs without a QApplication: item arrays, conversion, choice, list-view
// content, call-backs, the tree walk and the geometry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Selection.h"
#include "Templates.h"

using namespace zv::stddlg;
namespace p = zv::platform;

namespace {

// A null array and a count of 0 are the start; addSelItem() puts the item at the end and updates
// both. getSelItemData() counts from 1 and passes over unselected items, so number 1 is "zwei".
TEST(SelItems, ThreeAddedOneByOneKeepTheirOrderAndTheNthSelectedIsFound) {
    ZVLSelItem* items = nullptr;
    std::int16_t count = 0;
    EXPECT_EQ(addSelItem("eins", 10, 0, &items, &count), 0);
    EXPECT_EQ(addSelItem("zwei", 20, 1, &items, &count), 0);
    EXPECT_EQ(addSelItem(nullptr, 30, 5, &items, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(items[0].text, "eins");
    EXPECT_STREQ(items[1].text, "zwei");
    EXPECT_STREQ(items[2].text, "") << "a null text is an empty one";
    EXPECT_EQ(items[2].data, 30);
    std::int32_t data = 0;
    EXPECT_EQ(getSelItemData(items, count, 1, &data), 0);
    EXPECT_EQ(data, 20);
    EXPECT_EQ(getSelItemData(items, count, 2, &data), 0);
    EXPECT_EQ(data, 30);
    EXPECT_EQ(getSelItemData(items, count, 3, &data), 13);
    EXPECT_EQ(getSelItemData(items, count, 0, &data), 13);
    EXPECT_EQ(getSelItemData(items, 0, 1, &data), 13);
    EXPECT_EQ(getSelItemData(items, count, 1, nullptr), 13);
    EXPECT_EQ(getSelItemData(nullptr, count, 1, &data), 13);
    EXPECT_EQ(freeSelItems(&items, count), 1);
    EXPECT_EQ(items, nullptr);
    // The count was passed by value and is still 3, so this call meets a null array with a count
    // left over; the first call cleared the pointer, which leaves nothing to free twice.
    EXPECT_EQ(freeSelItems(&items, count), 1);
    EXPECT_EQ(freeSelItems(nullptr, 3), 1);
}

// 32767 is the largest 16-bit count: one more would wrap to -32768. A refused call must leave the
// count and the array pointer as they were, since the caller goes on using both.
TEST(SelItems, AFullOrNegativeCountAnswersOneAndChangesNothing) {
    ZVLSelItem* items = nullptr;
    std::int16_t count = 0;
    ASSERT_EQ(addSelItem("a", 1, 0, &items, &count), 0);
    ZVLSelItem* const before = items;
    for (std::int16_t bad : {std::int16_t(32767), std::int16_t(-1), std::int16_t(-32768)}) {
        std::int16_t c = bad;
        EXPECT_EQ(addSelItem("b", 2, 0, &items, &c), 1) << bad;
        EXPECT_EQ(c, bad);
        EXPECT_EQ(items, before);
    }
    EXPECT_EQ(addSelItem("b", 2, 0, nullptr, &count), 1);
    EXPECT_EQ(count, 1);
    freeSelItems(&items, count);
}

// Here the answer 1 does not mean that nothing happened: the item is allocated, and the caller
// still has to free it.
TEST(SelItems, WithoutACountPointerTheItemIsAddedAndTheAnswerIsOne) {
    ZVLSelItem* items = nullptr;
    EXPECT_EQ(addSelItem("allein", 7, 1, &items, nullptr), 1);
    ASSERT_TRUE(items);
    EXPECT_STREQ(items[0].text, "allein");
    freeSelItems(&items, 1);
}

// An extended item points back to its plain one, and copyStatesBack() writes through that pointer,
// so the plain array must stay where it is until then.
TEST(Selection, PlainItemsBecomeExtendedOnesAndTheirStatesComeBack) {
    ZVLSelItem plain[] = {{"a", 1, 0}, {"b", 2, 1}};
    std::vector<ZVLSelItemEx> ex = extendedItems(plain, 2);
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(ex[1].source, &plain[1]);
    EXPECT_EQ(ex[1].state, 1);
    EXPECT_EQ(ex[0].callback, nullptr);
    // The added top bit is the one that switches the call-backs off in selectionRecord(), which
    // suits items whose callback is null. With a second argument of 0 the flags stay unchanged.
    EXPECT_EQ(extendedFlags(0x40000, 2), 0x80040000u);
    EXPECT_EQ(extendedFlags(0x40000, 0), 0x40000u);
    EXPECT_TRUE(extendedItems(plain, 0).empty());
    EXPECT_TRUE(extendedItems(nullptr, 2).empty());
    ex[0].state = 1;
    ex[1].state = 0;
    copyStatesBack(ex);
    EXPECT_EQ(plain[0].state, 1);
    EXPECT_EQ(plain[1].state, 0);
}

// A state other than 0 marks an item, -2 too, and of the marked items 1 and 3 the last one counts.
// confirmChoice() works on the caller's own items through the record: it clears the other states
// and sets the chosen one to 1.
TEST(Selection, TheLaterPreselectionWinsAndOkLeavesExactlyOne) {
    ZVLSelItemEx items[4] = {};
    const char* texts[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) items[i].text = texts[i];
    items[1].state = 1;
    items[3].state = -2;
    const SelectionRecord r = selectionRecord(nullptr, nullptr, items, 4, 0, -1);
    EXPECT_EQ(r.caption, "");
    EXPECT_TRUE(r.callbacks);
    EXPECT_EQ(preselectedItem(r), 3);
    confirmChoice(r, 2);
    EXPECT_EQ(items[0].state + items[1].state + items[3].state, 0);
    EXPECT_EQ(items[2].state, 1);
    EXPECT_FALSE(selectionRecord("", "", items, 4, 0x80000000, 0).callbacks);
    EXPECT_EQ(selectionRecord("", "", nullptr, 4, 0, 0).count, 0);
    EXPECT_EQ(selectionRecord("", "", items, -3, 0, 0).count, 0);
}

// The first item becomes the column titles and no row, so row 0 carries item 1. The number of
// titles fixes the number of texts in a row.
TEST(ListView, HeaderRowColumnsAndRowsWithTheirParts) {
    ZVLSelItemEx items[4] = {};
    items[0].text = "Leser\tTyp";
    items[1].text = "Leser 1\tPCSC";
    items[2].text = "Leser 2";                 // a missing part is empty
    items[3].text = "Leser 3\tUSB\textra\tx";  // parts beyond the columns are not shown
    items[2].state = 1;
    const ListViewContent c =
        listViewContent(selectionRecord("", "", items, 4, ZVL_SELECT_HEADER_ROW, 0));
    EXPECT_EQ(c.columns, (std::vector<std::string>{"Leser", "Typ"}));
    ASSERT_EQ(c.rows.size(), 3u);
    EXPECT_EQ(c.rows[0].item, 1);
    EXPECT_EQ(c.rows[0].texts, (std::vector<std::string>{"Leser 1", "PCSC"}));
    EXPECT_EQ(c.rows[1].texts, (std::vector<std::string>{"Leser 2", ""}));
    EXPECT_EQ(c.rows[2].texts, (std::vector<std::string>{"Leser 3", "USB"}));
    // This is the index into the items, not into the rows: item 2 is row 1.
    EXPECT_EQ(c.markedItem, 2);
}

TEST(ListView, WithoutAHeaderRowOneUntitledColumnShowsTheRows) {
    ZVLSelItemEx items[2] = {};
    items[0].text = "erste\tZeile";
    items[1].text = "zweite";
    const ListViewContent c = listViewContent(selectionRecord("", "", items, 2, 0, 0));
    EXPECT_EQ(c.columns, (std::vector<std::string>{""}));
    ASSERT_EQ(c.rows.size(), 2u);
    EXPECT_EQ(c.rows[0].texts, (std::vector<std::string>{"erste"}));
    EXPECT_FALSE(c.markedItem);
    ZVLSelItemEx header[1] = {};
    header[0].text = "\tnach leer";  // the first part is empty: no titled column
    EXPECT_EQ(listViewContent(selectionRecord("", "", header, 1, ZVL_SELECT_HEADER_ROW, 0)).columns,
              (std::vector<std::string>{""}));
    // Three tabs make four parts. Empty ones are kept, since dropping them would move later texts
    // into the wrong column.
    EXPECT_EQ(splitTabs("a\t\tb\t"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(splitTabs(nullptr), (std::vector<std::string>{""}));
}

// A call-back is a plain function pointer and cannot carry an object, so the recorded codes and
// the answer to give are static. They outlive a test, which has to set them afresh first.
struct Calls {
    static inline std::vector<int> codes;
    static inline int answer = 0;
    static int callback(int code, HWND, ZVLSelItemEx* item, int* reserved) {
        codes.push_back(code);
        EXPECT_EQ(*reserved, 0);
        item->data += 1;
        return answer;
    }
};

TEST(ListView, CallBacksAndTheirAnswers) {
    ZVLSelItemEx item{};
    item.callback = &Calls::callback;
    Calls::codes.clear();
    Calls::answer = 14;
    const SelectionRecord on = selectionRecord("", "", &item, 1, 0, 0);
    EXPECT_EQ(callItemBack(on, item, callbackCode(ListEvent::RightClick), nullptr), 14);
    // The call-back's answer decides whether the list stays open: 14 ends it as OK, 9 as cancel,
    // while 2 and 0 leave it open.
    EXPECT_EQ(endFor(14), ListEnd::Ok);
    EXPECT_EQ(endFor(9), ListEnd::Cancel);
    EXPECT_EQ(endFor(2), ListEnd::None);
    EXPECT_EQ(endFor(0), ListEnd::None);
    const SelectionRecord off = selectionRecord("", "", &item, 1, ZVL_SELECT_NO_CALLBACKS, 0);
    EXPECT_EQ(callItemBack(off, item, -1002, nullptr), 0);
    ZVLSelItemEx none{};
    EXPECT_EQ(callItemBack(on, none, -1002, nullptr), 0);
    // One entry: neither the record without call-backs nor the item without one led to a call.
    EXPECT_EQ(Calls::codes, (std::vector<int>{-1004}));
    const struct {
        ListEvent event;
        int code;
    } codes[] = {{ListEvent::Key, -1000},
                 {ListEvent::Click, -1002},
                 {ListEvent::DoubleClick, -1003},
                 {ListEvent::RightClick, -1004},
                 {ListEvent::RightDoubleClick, -1005},
                 {ListEvent::Return, -1006}};
    for (const auto& c : codes) EXPECT_EQ(callbackCode(c.event), c.code);
    const ListViewStyle s = listViewStyle(ZVL_SELECT_SORT_DESCENDING | ZVL_SELECT_MULTI_STYLE);
    EXPECT_TRUE(s.sortDescending);
    EXPECT_FALSE(s.sortAscending);
    EXPECT_FALSE(s.singleSelection);
    EXPECT_TRUE(listViewStyle(0).singleSelection);
}

ZVLTreeText label(const char* text) { return {0, text}; }

// The walk goes down first, then along the siblings, then climbs by the parent pointers: after a2
// it returns to a and goes on to b, then climbs to root and goes on to c.
TEST(Tree, DepthFirstFromTheRootWithTheRootsSiblings) {
    // root(a(a1, a2), b), sibling c of the root
    ZVLTreeText t[6] = {label("root"), label("a"), label("a1"),
                        label("a2"),   label("b"), label("c")};
    ZVLTreeNode n[6] = {};
    for (int i = 0; i < 6; ++i) n[i].textHolder = &t[i];
    n[0].firstChild = &n[1];
    n[0].nextSibling = &n[5];
    n[1].parent = &n[0];
    n[1].firstChild = &n[2];
    n[1].nextSibling = &n[4];
    n[2].parent = &n[1];
    n[2].nextSibling = &n[3];
    n[3].parent = &n[1];
    n[4].parent = &n[0];
    const auto order = treeWalk(&n[0]);
    std::vector<std::string> texts;
    for (const auto& e : order) texts.push_back(e.node->textHolder->text);
    EXPECT_EQ(texts, (std::vector<std::string>{"root", "a", "a1", "a2", "b", "c"}));
    EXPECT_EQ(order[0].parent, nullptr);
    EXPECT_EQ(order[2].parent, &n[1]);
    EXPECT_EQ(order[4].parent, &n[0]);
    EXPECT_EQ(order[5].parent, nullptr);
    EXPECT_TRUE(treeWalk(nullptr).empty());
}

TEST(Tree, CyclesAndForeignParentsEndOrFlattenTheWalk) {
    ZVLTreeNode outside{};
    ZVLTreeNode n[3] = {};
    n[0].parent = &outside;  // above the walk: never climbed to
    n[0].firstChild = &n[1];
    n[1].parent = &n[0];
    n[1].nextSibling = &n[2];
    n[2].parent = &n[0];
    // Without a memory of the nodes met, the sibling pointers between n[1] and n[2] would keep the
    // walk going round.
    n[2].nextSibling = &n[1];  // back to a node met before
    outside.nextSibling = &outside;
    const auto order = treeWalk(&n[0]);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].parent, nullptr) << "a parent outside the walk: top level";
    ZVLTreeNode self{};
    self.firstChild = &self;
    EXPECT_EQ(treeWalk(&self).size(), 1u);
    // Parents that point at each other, with no sibling to go on to: the climb ends.
    ZVLTreeNode a{};
    ZVLTreeNode b{};
    a.firstChild = &b;
    b.parent = &a;
    a.parent = &b;
    EXPECT_EQ(treeWalk(&a).size(), 2u);
}

// The window grows by what the contents lack, while its left and top edges stay. The height needed
// is the item height times the count: 5 * 16 = 80 fits into 130, but 10 * 16 = 160 lacks 30.
TEST(Geometry, TheListBoxGrowsToItsTextAndItemsWithinTheScreen) {
    const p::Rect window{100, 100, 400, 300};
    const p::Rect list{8, 50, 300, 180};  // 292 x 130
    EXPECT_EQ(growListBox(window, list, 250, 16, 5, 2, 1920, 1080), window) << "it fits";
    EXPECT_EQ(growListBox(window, list, 392, 16, 5, 2, 1920, 1080),
              (p::Rect{100, 100, 504, 300}));  // 2*2 + 8 + 392 - 300
    EXPECT_EQ(growListBox(window, list, 100, 16, 10, 2, 1920, 1080),
              (p::Rect{100, 100, 400, 330}));  // 160 - 130
    // The right and bottom edges stop at 90 percent of the screen's width and 80 percent of its
    // height: 1920 * 0.9 = 1728 and 1080 * 0.8 = 864.
    EXPECT_EQ(growListBox(window, list, 3000, 16, 500, 2, 1920, 1080),
              (p::Rect{100, 100, 1728, 864}));
    EXPECT_EQ(growListView({0, 0, 300, 200}, 350, 280), (p::Rect{0, 0, 370, 200}));
    EXPECT_EQ(growListView({0, 0, 300, 200}, 250, 280), (p::Rect{0, 0, 300, 200}));
}

// A margin of 5 pixels runs along the right and bottom and between the controls. The buttons keep
// their size of 75 x 23 and are placed from the right: cancel ends at 495, ok at 415. The status
// line takes what is left up to 335, and the list ends 5 pixels above the buttons.
TEST(Geometry, ResizingKeepsTheControlsAtTheEdges) {
    const SelectLayout now{{8, 8, 300, 40},
                           {8, 50, 300, 180},
                           {8, 200, 180, 220},
                           {200, 200, 275, 223},
                           {280, 200, 355, 223}};
    const SelectLayout next = selectLayout(500, 400, now);
    EXPECT_EQ(next.text, (p::Rect{8, 8, 495, 40}));
    EXPECT_EQ(next.list, (p::Rect{8, 50, 495, 367}));  // 400 - 23 - 10
    EXPECT_EQ(next.cancel, (p::Rect{420, 372, 495, 395}));
    EXPECT_EQ(next.ok, (p::Rect{340, 372, 415, 395}));
    EXPECT_EQ(next.status, (p::Rect{5, 372, 335, 392}));
}

}  // namespace
