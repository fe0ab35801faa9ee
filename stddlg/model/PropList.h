// CHotPropCtrl apart from its widget: the items of the property list, their values and texts,
// the geometry of a row, scrolling, the hover and press states, and what an ended edit or
// drop-down list does to an item. The widget paints and reports mouse, timer and focus events
// here and sends the messages this answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/platform/window.h"

namespace zv::stddlg {

// Rows and bands, in pixels.
inline constexpr int kPropRowHeight = 44;
inline constexpr int kPropTitleHeight = 20;
inline constexpr int kPropDropRowHeight = 18;

// Private messages of the control.
inline constexpr std::uint32_t kPropChanged = 2725;    // to the parent, posted: id, value
inline constexpr std::uint32_t kPropEditEnded = 2726;  // edit to control: 1 accept, 0 discard
inline constexpr std::uint32_t kPropDropEnded = 2727;  // drop-down to control: row or -1
inline constexpr std::uint32_t kPropDropDraw = 2728;   // drop-down to control: row, PropDropDraw*
inline constexpr std::uint32_t kPropCustomDraw = 2729;

enum class PropKind : int {
    ChoiceList = 0,
    NumberList = 1,
    Button = 2,
    OnOff = 3,
    Text = 4,
    Number = 5,
    Password = 6,
    File = 7,
};

// Item states and attributes.
inline constexpr unsigned kPropHot = 0x1;
inline constexpr unsigned kPropPressedLook = 0x2;
inline constexpr unsigned kPropOverValue = 0x4;
inline constexpr unsigned kPropBeingPressed = 0x8;
inline constexpr unsigned kPropBeingEdited = 0x10;
inline constexpr unsigned kPropDisabled = 0x1;
inline constexpr unsigned kPropLocked = 0x2;
inline constexpr unsigned kPropHidden = 0x4;
inline constexpr unsigned kPropRaisedTitle = 0x8;

// The largest number of rows a number list's drop-down offers: its height must stay a number
// of pixels a window can have.
inline constexpr int kPropMaxDropRows = 10000;

struct PropItem {
    int id = 0;
    int image = -1;
    std::string name;
    PropKind kind = PropKind::ChoiceList;
    int value = -1;
    std::string text;
    bool hasChoices = false;
    std::vector<std::string> choices;
    int minimum = 0;
    int maximum = 0x7FFFFFFF;
    unsigned state = 0;
    unsigned attributes = 0;
    int customDrawId = 0;  // no operation sets it

    bool disabled() const { return attributes & kPropDisabled; }
    bool locked() const { return attributes & kPropLocked; }
    bool hidden() const { return attributes & kPropHidden; }
    // One "*" per character, for password items.
    std::string maskedText() const;
    // Kinds 4 to 7 edit in a box of their own width.
    bool editsInBox() const { return static_cast<int>(kind) >= 4; }
};

// A change the control posts to its parent: message 2725 (id, value).
struct PropChange {
    int id;
    int value;
    friend bool operator==(const PropChange&, const PropChange&) = default;
};

// Colour blend: each channel c + (255 - c) x f, f > 0 toward white, f < 0 toward black. The
// channel is kept within 0..255 (cut to its low byte, a dark channel darkened further would come
// out bright).
platform::COLORREF blend(platform::COLORREF colour, double f);

// ---- geometry of a row R (44 pixels) ----------------------------------------------------------

platform::Rect titleBand(const platform::Rect& row, bool locked);
platform::Rect valueBand(const platform::Rect& row);
// The box of the pressed look.
platform::Rect valueBox(const platform::Rect& row, PropKind kind);
// Where the mouse counts as over the value band (hover), and as still on it while pressing.
platform::Rect hoverArea(const platform::Rect& row, PropKind kind);
platform::Rect pressArea(const platform::Rect& row);
platform::Rect valueTextRect(const platform::Rect& row, PropKind kind, bool arrow, bool pressed);
platform::Rect arrowRect(const platform::Rect& row, bool pressed);
platform::Rect editRect(const platform::Rect& row);
// The drop-down list hangs below (or above) this, in the row's coordinates.
platform::Rect dropAnchor(const platform::Rect& row);

// ---- scrolling ------------------------------------------------------------------------------

struct PropScroll {
    int rangeMax;  // range 0..rangeMax
    int page;      // height + 1
    int pageStep;  // whole rows, at least one
    int largest;   // the largest position
};
PropScroll propScroll(int visibleItems, int height);

// ---- the drop-down list ---------------------------------------------------------------------

struct DropPlacement {
    platform::Rect rect;  // screen coordinates, all rows shown
    bool upward;
};
// Height count x 18 + 6; below the anchor when it fits, else above when there is room, else
// against the bottom edge of the work area when the space below is larger, otherwise against
// its top edge (opening upward).
DropPlacement placeDropList(const platform::Rect& anchor, int rows, const platform::Rect& work);
int dropListHeight(int rows);
// The row under y in the list's client area (3 pixels of frame), -1 for none.
int dropRowAt(int y, int height, int rows);

// ---- the list --------------------------------------------------------------------------------

// What a left button press asks the widget to do.
enum class PropPress { None, OpenDropList, OpenEdit, Press };

class PropList {
  public:
    PropList();

    // ---- items, by id; an unknown id changes nothing and reads -1 or "" ----
    void addItem(int id, PropKind kind, const std::string& name, int image = -1);
    // Value = index; below 0 the text empties (-2 then takes text); otherwise the choice of
    // that index, else text, else the index as "%d". An index beyond the choices empties it.
    void setValue(int id, int index, const char* text);
    void setText(int id, const char* text);
    int value(int id) const;
    std::string text(int id) const;
    int kind(int id) const;
    // The item's choices to fill; null when it has none.
    std::vector<std::string>* choices(int id);
    void setOnOffTexts(int id, const char* off, const char* on);
    void setRange(int id, int minimum, int maximum);
    void setLocked(int id, bool locked);
    void setRaisedTitle(int id, bool raised);
    // For tests and callers that need it: the item record, null for an unknown id.
    PropItem* item(int id);
    const PropItem* item(int id) const;

    // ---- rows ----
    int visibleCount() const;
    // The visible item shown in row, null when none.
    PropItem* itemAtRow(int row);
    int rowOf(const PropItem* item) const;
    platform::Rect rowRect(int row, int width) const;
    std::vector<PropItem*> visibleItems();

    // ---- scrolling: relayout keeps the position within the new range ----
    void relayout(int width, int height);
    int scrollPosition() const { return m_scroll; }
    // Moves to position (clamped); the pixels the contents move by.
    int scrollTo(int position);
    const PropScroll& scroll() const { return m_scrollInfo; }

    // ---- mouse and focus; each returns the rows to redraw ----
    std::vector<int> hover(platform::Point at, const platform::Rect& client);
    // Timer 1 (150 ms after the mouse came over a value band).
    std::vector<int> timerFired();
    // True once after a hover that wants timer 1 (re)started.
    bool takeTimerRequest();
    std::vector<int> captureLost();
    // What the press opens; nothing right after an ended edit or drop-down of that row (the
    // widget has taken the focus, which ends an open one, before it calls this).
    PropPress buttonDown(platform::Point at, const platform::Rect& client);
    // The change to post, if any.
    std::optional<PropChange> buttonUp(platform::Point at, const platform::Rect& client);

    // ---- editing ----
    // The hot item opens its edit or drop-down: state 0x10 or 8, editing on, hover off.
    PropItem* beginEditing();
    // Message 2726 with the edit's text; the change to post when accepted.
    std::optional<PropChange> editEnded(bool accept, const std::string& text);
    // Message 2727; the change to post for a chosen row.
    std::optional<PropChange> dropEnded(int row);
    bool editing() const { return m_editing; }
    PropItem* editedItem() const { return m_edited; }
    // Rows of the edited item's drop-down list, and the digits its number edit takes.
    static int dropRows(const PropItem& item);
    static int editLimit(const PropItem& item);

    int hotRow() const { return m_hotRow; }
    PropItem* hotItem() const { return m_hot; }
    bool tracking() const { return m_tracking; }
    bool pressing() const { return m_pressing; }
    int endedRow() const { return m_endedRow; }

  private:
    PropItem* find(int id);
    const PropItem* find(int id) const;
    void clearHot(std::vector<int>& redraw);

    std::vector<std::unique_ptr<PropItem>> m_items;
    PropItem* m_hot = nullptr;
    int m_hotRow = -1;
    bool m_tracking = false;
    bool m_pressing = false;
    bool m_editing = false;
    PropItem* m_edited = nullptr;
    int m_endedRow = -1;
    int m_scroll = 0;
    PropScroll m_scrollInfo{0, 1, kPropRowHeight, 0};
    bool m_timerWanted = false;
};

}  // namespace zv::stddlg
