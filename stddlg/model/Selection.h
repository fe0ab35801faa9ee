// The selection dialogs apart from their widgets: the caller's item arrays, the conversion
// of plain items, preselection and the choice, the list view's columns and rows, what its
// events call back and what the answers do, the tree walk, and the geometry of growing and
// resizing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZVLStdDlg.h"
#include "zv/platform/window.h"

namespace zv::stddlg {

// Control ids of the select-one templates.
inline constexpr int kSelectText = 3000;
inline constexpr int kSelectList = 3001;
inline constexpr int kSelectStatus = 3002;
inline constexpr int kSelectCombo = 3023;
inline constexpr int kSelectTree = 3004;

// ---- item arrays (ZVLStdDialog_AddSelItem, FreeSelItems, GetSelItemData) -------------------

int addSelItem(const char* text, std::int32_t data, std::int16_t state, ZVLSelItem** items,
               std::int16_t* count);
int freeSelItems(ZVLSelItem** items, std::int16_t count);
int getSelItemData(const ZVLSelItem* items, std::int16_t count, std::int16_t n, std::int32_t* data);

// ---- the select-one call --------------------------------------------------------------------

// ZVLStdDialog_SelectOneOfNItems' items as extended ones, each pointing back at its source.
std::vector<ZVLSelItemEx> extendedItems(ZVLSelItem* items, std::int16_t count);
// Its flags: call-backs off for a positive count.
std::uint32_t extendedFlags(std::uint32_t flags, std::int16_t count);
void copyStatesBack(const std::vector<ZVLSelItemEx>& items);

// What the export fills into the dialog.
struct SelectionRecord {
    int kind = 4;
    std::string caption;
    std::string text;
    ZVLSelItemEx* items = nullptr;
    int count = 0;
    int helpValue = 0;
    std::uint32_t flags = 0;
    bool callbacks = true;
};
SelectionRecord selectionRecord(const char* caption, const char* text, ZVLSelItemEx* items,
                                std::int16_t count, std::uint32_t flags, int helpValue);

// The last item with a non-zero state; nothing when there is none.
std::optional<int> preselectedItem(const SelectionRecord& record);
// OK on item: every state 0, that one 1.
void confirmChoice(const SelectionRecord& record, int item);

// ---- the list view --------------------------------------------------------------------------

std::vector<std::string> splitTabs(const char* text);

struct ListViewContent {
    std::vector<std::string> columns;  // one untitled column without a header row
    struct Row {
        int item;                        // index into the caller's array
        std::vector<std::string> texts;  // one per column, missing ones empty
    };
    std::vector<Row> rows;
    std::optional<int> markedItem;  // the preselected item
};
ListViewContent listViewContent(const SelectionRecord& record);

enum class ListEvent { Key, Click, DoubleClick, RightClick, RightDoubleClick, Return };
int callbackCode(ListEvent event);

// The answer of the item's call-back (0 without one or with call-backs off).
int callItemBack(const SelectionRecord& record, ZVLSelItemEx& item, int code,
                 platform::HWND dialog);

enum class ListEnd { None, Ok, Cancel };
// 9 ends with Cancel, 14 with OK.
ListEnd endFor(int answer);

// List-view styles from the flags: sort ascending, descending, single selection.
struct ListViewStyle {
    bool sortAscending = false;
    bool sortDescending = false;
    bool singleSelection = true;
};
ListViewStyle listViewStyle(std::uint32_t flags);

// ---- the tree -------------------------------------------------------------------------------

struct TreeEntry {
    ZVLTreeNode* node;
    ZVLTreeNode* parent;  // a node inserted before, or null for the top level
};
// The nodes reachable from root, depth first, each after its parent. A node met twice (a
// cycle in the caller's links) ends the walk; a parent outside the walk puts a node at the
// top level; the walk never climbs above the nodes it inserted.
std::vector<TreeEntry> treeWalk(ZVLTreeNode* root);

// ---- geometry ------------------------------------------------------------------------------

// The list box dialog grown to its content (flag 0x1), all in pixels: the window rectangle
// widened when the list is narrower than the widest text and made taller when it is lower than
// its items, each edge kept on the screen (9/10 of its width, 8/10 of its height).
platform::Rect growListBox(platform::Rect window, platform::Rect list, int widestText,
                           int itemHeight, int itemCount, int edge, int screenWidth,
                           int screenHeight);

// The list view dialog widened by what its columns need beyond the list's client width.
platform::Rect growListView(platform::Rect window, int columnsWidth, int clientWidth);

// Where the controls go when a select-one dialog's client area becomes cx x cy.
struct SelectLayout {
    platform::Rect text;
    platform::Rect list;
    platform::Rect status;
    platform::Rect ok;
    platform::Rect cancel;
};
SelectLayout selectLayout(int cx, int cy, const SelectLayout& now);

}  // namespace zv::stddlg
