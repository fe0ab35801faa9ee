/*
 * Keeps the caller's selectable items, turns them into what the selection dialogs show, and
 * carries the choice back. Plain items are widened by extendedItems, gathered with their flags by
 * selectionRecord, and read from that record by the list functions. confirmChoice changes only the
 * extended items' states, so copyStatesBack has to follow before the caller's own array shows the
 * outcome. The record holds a bare pointer to the items, which must therefore outlive it. The tree
 * walk and the geometry functions stand apart and keep no state between calls.
 */
#include "Selection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace zv::stddlg {

// ---- item arrays ----------------------------------------------------------------------------

int addSelItem(const char* text, std::int32_t data, std::int16_t state, ZVLSelItem** items,
               std::int16_t* count) {
    if (!items) return 1;
    const int n = count ? *count : 0;
    // A count that cannot grow (full, or nonsense) changes nothing.
    if (n < 0 || n >= 32767) return 1;
    // The old array is freed only after its items are copied, so a failed allocation leaves the
    // caller's array as it was. The copy takes over the text pointers without duplicating the
    // texts.
    auto* grown =
        static_cast<ZVLSelItem*>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(ZVLSelItem)));
    if (!grown) return 1;
    if (n > 0 && *items)
        std::memcpy(grown, *items, static_cast<std::size_t>(n) * sizeof(ZVLSelItem));
    std::free(*items);
    grown[n].data = data;
    grown[n].state = state;
    grown[n].text = strdup(text ? text : "");  // null when it cannot be copied
    *items = grown;
    if (!count) return 1;
    *count = static_cast<std::int16_t>(n + 1);
    return 0;
}

int freeSelItems(ZVLSelItem** items, std::int16_t count) {
    if (items && *items) {
        // Each text is freed as a heap string, the kind strdup makes in addSelItem, and before the
        // array that holds its pointer. An array with literal texts must not be passed here.
        for (int i = 0; i < count; ++i) std::free(const_cast<char*>((*items)[i].text));
        std::free(*items);
        *items = nullptr;
    }
    return 1;
}

// n counts from 1 and counts only items with a non-zero state. With states 0, 1, 0, 1 and n = 2
// the data comes from items[3]; n = 0, or an n beyond the selected items, gives 13 and leaves
// *data untouched.
int getSelItemData(const ZVLSelItem* items, std::int16_t count, std::int16_t n,
                   std::int32_t* data) {
    if (!items || count <= 0 || !data) return 13;
    int selected = 0;
    for (int i = 0; i < count; ++i) {
        if (items[i].state != 0 && ++selected == n) {
            *data = items[i].data;
            return 0;
        }
    }
    return 13;
}

// ---- the select-one call --------------------------------------------------------------------

std::vector<ZVLSelItemEx> extendedItems(ZVLSelItem* items, std::int16_t count) {
    std::vector<ZVLSelItemEx> out;
    if (!items || count <= 0) return out;
    out.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out[i].text = items[i].text;
        out[i].data = items[i].data;
        out[i].state = items[i].state;
        // The source pointer is what copyStatesBack writes through, so the caller's array must
        // neither move nor be freed until the states are back. Growing it with addSelItem would
        // replace it.
        out[i].source = &items[i];
    }
    return out;
}

std::uint32_t extendedFlags(std::uint32_t flags, std::int16_t count) {
    return count > 0 ? flags | ZVL_SELECT_NO_CALLBACKS : flags;
}

void copyStatesBack(const std::vector<ZVLSelItemEx>& items) {
    for (const ZVLSelItemEx& item : items) {
        if (item.source) item.source->state = item.state;
    }
}

SelectionRecord selectionRecord(const char* caption, const char* text, ZVLSelItemEx* items,
                                std::int16_t count, std::uint32_t flags, int helpValue) {
    SelectionRecord r;
    r.callbacks = !(flags & ZVL_SELECT_NO_CALLBACKS);
    r.caption = caption ? caption : "";
    r.text = text ? text : "";
    r.flags = flags;
    r.items = items;
    // Null items or a negative count become 0 here, which lets the loops over the record run
    // without checks of their own.
    r.count = items ? std::max<int>(count, 0) : 0;
    r.helpValue = helpValue;
    return r;
}

std::optional<int> preselectedItem(const SelectionRecord& r) {
    std::optional<int> chosen;
    for (int i = 0; i < r.count; ++i) {
        // The loop does not stop at a hit, so a later item wins: states 1, 0, 1 give index 2.
        if (r.items[i].state != 0) chosen = i;
    }
    return chosen;
}

void confirmChoice(const SelectionRecord& r, int item) {
    for (int i = 0; i < r.count; ++i) r.items[i].state = 0;
    // An index outside the array, such as -1, leaves every state cleared and nothing chosen.
    if (item >= 0 && item < r.count) r.items[item].state = 1;
}

// ---- the list view --------------------------------------------------------------------------

std::vector<std::string> splitTabs(const char* text) {
    // Empty parts are kept, so positions still match columns: "a<tab><tab>b" gives "a", "" and
    // "b". Null or empty text gives one empty part, so the result always has a first element.
    std::vector<std::string> parts;
    const std::string all = text ? text : "";
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = all.find('\t', start);
        parts.push_back(
            all.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return parts;
}

ListViewContent listViewContent(const SelectionRecord& r) {
    ListViewContent c;
    int first = 0;
    if ((r.flags & ZVL_SELECT_HEADER_ROW) && r.count > 0) {
        for (const std::string& title : splitTabs(r.items[0].text)) {
            // The first empty title ends the header, even when more titles follow it: "Name",
            // "Size", "", "Date" make two columns.
            if (title.empty()) break;
            c.columns.push_back(title);
        }
        first = 1;
    }
    // A list view without columns shows nothing: it gets one untitled column.
    if (c.columns.empty()) c.columns.push_back("");
    for (int i = first; i < r.count; ++i) {
        std::vector<std::string> parts = splitTabs(r.items[i].text);
        // Every row is brought to the number of columns: surplus parts are dropped and missing
        // ones become empty texts.
        parts.resize(c.columns.size());
        c.rows.push_back({i, std::move(parts)});
        // The index is that of the caller's array, not of the row; after a header row, row 0 is
        // item 1. The header's own state is not looked at, whereas preselectedItem does count it.
        if (r.items[i].state != 0) c.markedItem = i;
    }
    return c;
}

int callbackCode(ListEvent event) {
    switch (event) {
        case ListEvent::Key:
            return -1000;
        case ListEvent::Click:
            return -1002;
        case ListEvent::DoubleClick:
            return -1003;
        case ListEvent::RightClick:
            return -1004;
        case ListEvent::RightDoubleClick:
            return -1005;
        case ListEvent::Return:
            return -1006;
    }
    return 0;
}

int callItemBack(const SelectionRecord& r, ZVLSelItemEx& item, int code, platform::HWND dialog) {
    if (!r.callbacks || !item.callback) return 0;
    int reserved = 0;
    return item.callback(code, dialog, &item, &reserved);
}

ListEnd endFor(int answer) {
    if (answer == 9) return ListEnd::Cancel;
    if (answer == 14) return ListEnd::Ok;
    return ListEnd::None;
}

ListViewStyle listViewStyle(std::uint32_t flags) {
    ListViewStyle s;
    s.sortAscending = flags & ZVL_SELECT_SORT_ASCENDING;
    s.sortDescending = flags & ZVL_SELECT_SORT_DESCENDING;
    s.singleSelection = !(flags & ZVL_SELECT_MULTI_STYLE);
    return s;
}

// ---- the tree -------------------------------------------------------------------------------

std::vector<TreeEntry> treeWalk(ZVLTreeNode* root) {
    std::vector<TreeEntry> order;
    std::unordered_set<const ZVLTreeNode*> seen;
    ZVLTreeNode* node = root;
    // The insert both records the node and detects a repeat, so a circle in the child or sibling
    // links ends the walk instead of looping.
    while (node && seen.insert(node).second) {
        order.push_back({node, seen.count(node->parent) ? node->parent : nullptr});
        if (node->firstChild) {
            node = node->firstChild;
            continue;
        }
        // Up through the parents met so far; parents that link in a circle end the climb
        // after as many steps as there are nodes.
        ZVLTreeNode* climb = node;
        node = nullptr;
        // A node without children hands over to its own next sibling or to that of its nearest
        // ancestor having one. For A with child B and sibling C the order is A, B, C, so siblings
        // of the root belong to the walk too.
        for (std::size_t steps = 0; climb && steps <= seen.size(); ++steps) {
            if (climb->nextSibling) {
                node = climb->nextSibling;
                break;
            }
            climb = seen.count(climb->parent) ? climb->parent : nullptr;
        }
    }
    return order;
}

// ---- geometry ------------------------------------------------------------------------------

platform::Rect growListBox(platform::Rect window, platform::Rect list, int widestText,
                           int itemHeight, int itemCount, int edge, int screenWidth,
                           int screenHeight) {
    if (list.width() < widestText) {
        // The window grows by the missing width plus both edges. A list from 10 to 110, a widest
        // text of 150 and an edge of 2 add 4 + 10 + 150 - 110 = 54.
        window.right += 2 * edge + list.left + widestText - list.right;
        // The limit is tested on the window's right coordinate, not on its width: past a screen
        // width of 1000 it is set to 900.
        if (window.right > screenWidth) window.right = screenWidth * 9 / 10;
    }
    const int needed = itemCount * itemHeight;
    if (list.height() < needed) {
        window.bottom += needed - list.height();
        if (window.bottom > screenHeight) window.bottom = screenHeight * 8 / 10;
    }
    return window;
}

platform::Rect growListView(platform::Rect window, int columnsWidth, int clientWidth) {
    if (columnsWidth > clientWidth) window.right += columnsWidth - clientWidth;
    return window;
}

SelectLayout selectLayout(int cx, int cy, const SelectLayout& now) {
    // Whatever is not assigned below keeps its present value, such as the left and top of the text
    // and list. The sizes of both buttons come from the present OK button. For a client area of
    // 300 x 200 and a 50 x 14 button, Cancel becomes 245, 181 to 295, 195, OK starts at 190 and
    // the list ends at 176, which leaves gaps of 5.
    SelectLayout next = now;
    next.text.right = cx - 5;
    next.list.right = cx - 5;
    next.list.bottom = cy - now.ok.height() - 10;
    const int w = now.ok.width();
    const int h = now.ok.height();
    next.cancel = {cx - 5 - w, cy - 5 - h, cx - 5, cy - 5};
    next.ok = {next.cancel.left - 5 - w, next.cancel.top, next.cancel.left - 5, next.cancel.bottom};
    next.status = {5, next.ok.top, next.ok.left - 5, next.ok.top + now.status.height()};
    return next;
}

}  // namespace zv::stddlg
