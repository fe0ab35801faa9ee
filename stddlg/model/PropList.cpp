/*
 * Keeps the items of a property list and turns mouse, timer and edit events into state changes,
 * rows to redraw and changes to report. Rows are counted over visible items, so geometry,
 * scrolling and hit tests share one numbering. Hovering makes an item hot, buttonDown answers from
 * the hot item's state bits, and beginEditing then freezes hovering until editEnded or dropEnded
 * applies the result. Those two leave the ended row behind for the next buttonDown. relayout has
 * to run before scrollTo can move, since it sets the largest position.
 */
#include "PropList.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zv::stddlg {

namespace p = zv::platform;

namespace {

p::Rect inset(const p::Rect& r, int left, int top, int right, int bottom) {
    return {r.left + left, r.top + top, r.right - right, r.bottom - bottom};
}

p::Rect shifted(const p::Rect& r, bool by) {
    return by ? p::Rect{r.left + 1, r.top + 1, r.right + 1, r.bottom + 1} : r;
}

// Kinds 4 to 7 get the narrower box, 20 pixels in from either side; the others get 8.
int boxInset(PropKind kind) { return static_cast<int>(kind) >= 4 ? 20 : 8; }

// The decimal number at the start of text, within the int range.
long long decimal(const std::string& text) {
    long long n = 0;
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The cap at 2^40 keeps n * 10 from overflowing on a long digit string, yet lies above any
        // int, so editEnded still sees such a number as beyond its limits. "12ab" gives 12; "ab"
        // and "-" give 0.
        n = std::min<long long>(n * 10 + (text[i] - '0'), 1LL << 40);
    }
    return negative ? -n : n;
}

}  // namespace

std::string PropItem::maskedText() const {
    std::size_t characters = 0;
    // Counts the bytes that start a UTF-8 character: continuation bytes have the form 10xxxxxx and
    // are skipped, so a two-byte letter yields one star.
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
    return std::string(characters, '*');
}

p::COLORREF blend(p::COLORREF colour, double f) {
    const auto channel = [f](int c) {
        // With c = 100, f = 0.5 gives 177.5, cut to 177; f = -1 gives -55, which the clamp turns
        // into 0.
        const double v = std::trunc(c + (255 - c) * f);
        return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    };
    return p::rgb(channel(p::redOf(colour)), channel(p::greenOf(colour)),
                  channel(p::blueOf(colour)));
}

p::Rect titleBand(const p::Rect& row, bool locked) {
    // The bottom inset is what remains under the title, so the band is 20 pixels high whatever the
    // row's height: 44 - 20 = 24 pixels come off.
    return inset(row, 24, 0, locked ? 18 : 4, row.height() - kPropTitleHeight);
}
p::Rect valueBand(const p::Rect& row) { return inset(row, 0, kPropTitleHeight, 0, 0); }
p::Rect valueBox(const p::Rect& row, PropKind kind) {
    const int side = boxInset(kind);
    // For a row from (0, 0) to (200, 44) and kind Text this is 20, 22, 180, 42.
    return inset(valueBand(row), side, 2, side, 2);
}
p::Rect hoverArea(const p::Rect& row, PropKind kind) { return valueBox(row, kind); }
// The side inset is 8 for every kind, so for a File item a press stays on over a wider strip than
// the hover area that began it.
p::Rect pressArea(const p::Rect& row) { return inset(valueBand(row), 8, 2, 8, 2); }
p::Rect valueTextRect(const p::Rect& row, PropKind kind, bool arrow, bool pressed) {
    const int right = arrow || static_cast<int>(kind) >= 4 ? 24 : 12;
    return shifted(inset(row, 24, kPropTitleHeight, right, 0), pressed);
}
p::Rect arrowRect(const p::Rect& row, bool pressed) {
    return shifted(inset(row, 20, 22, 11, 2), pressed);
}
p::Rect editRect(const p::Rect& row) { return inset(row, 24, 25, 23, 6); }
p::Rect dropAnchor(const p::Rect& row) { return inset(row, 8, 22, 8, 2); }

PropScroll propScroll(int visibleItems, int height) {
    const int total = visibleItems * kPropRowHeight;
    // Ten items in 100 pixels give a total of 440, a page of 101, a page step of 88 (two whole
    // rows) and a largest position of 340. A window lower than one row still pages by 44.
    return {total, height + 1, std::max(kPropRowHeight, height / kPropRowHeight * kPropRowHeight),
            std::max(0, total - height)};
}

int dropListHeight(int rows) {
    // The 6 pixels are the frame of 3 above and below that dropRowAt leaves out; 5 rows take 96
    // pixels.
    return std::clamp(rows, 0, kPropMaxDropRows) * kPropDropRowHeight + 6;
}

DropPlacement placeDropList(const p::Rect& anchor, int rows, const p::Rect& work) {
    const int h = dropListHeight(rows);
    const auto at = [&anchor, h](int top) {
        return p::Rect{anchor.left, top, anchor.right, top + h};
    };
    // Five rows (96 pixels) under an anchor from 500 to 520 would end at 616; with a work area
    // from 0 to 600 they go above instead, from 404 to 500.
    if (anchor.bottom + h <= work.bottom) return {at(anchor.bottom), false};
    if (anchor.top - h >= work.top) return {at(anchor.top - h), true};
    // Neither side has room, so the list is set against a work area edge and slides over the
    // anchor. A list taller than the work area runs past the opposite edge.
    if (work.bottom - anchor.bottom > anchor.top - work.top) return {at(work.bottom - h), false};
    return {at(work.top), true};
}

int dropRowAt(int y, int height, int rows) {
    if (y < 3 || y >= height - 3) return -1;
    // y from 3 to 20 is row 0 and 21 starts row 1. The check against rows catches space below the
    // last row when the window is higher than its rows need.
    const int row = (y - 3) / kPropDropRowHeight;
    return row < rows ? row : -1;
}

// ---- the list --------------------------------------------------------------------------------

PropList::PropList() = default;

PropItem* PropList::find(int id) {
    // The first item added wins when ids repeat. The items are held by unique_ptr, so the pointers
    // kept in m_hot and m_edited stay valid while the vector grows.
    for (const auto& i : m_items) {
        if (i->id == id) return i.get();
    }
    return nullptr;
}

const PropItem* PropList::find(int id) const { return const_cast<PropList*>(this)->find(id); }
PropItem* PropList::item(int id) { return find(id); }
const PropItem* PropList::item(int id) const { return find(id); }

void PropList::addItem(int id, PropKind kind, const std::string& name, int image) {
    auto item = std::make_unique<PropItem>();
    item->id = id;
    item->image = image;
    item->name = name;
    item->kind = kind;
    switch (kind) {
        case PropKind::ChoiceList:
            item->hasChoices = true;
            break;
        case PropKind::OnOff:
            item->hasChoices = true;
            // Two entries have to exist from the start, because buttonUp indexes them with 0 or 1
            // without a check.
            item->choices = {"", ""};
            break;
        case PropKind::File:
            item->hasChoices = true;
            item->choices = {"all files|*.*||"};
            break;
        case PropKind::NumberList:
            // Gives ten drop-down rows, 0 to 9, until setRange changes it.
            item->maximum = 10;
            break;
        default:
            break;
    }
    m_items.push_back(std::move(item));
}

void PropList::setValue(int id, int index, const char* text) {
    PropItem* it = find(id);
    if (!it) return;
    // The index is stored even when no choice belongs to it, so value can be 5 while the text is
    // empty.
    it->value = index;
    if (index < 0) {
        it->text = index == -2 && text ? text : "";
    } else if (it->hasChoices) {
        it->text = static_cast<std::size_t>(index) < it->choices.size() ? it->choices[index] : "";
    } else {
        it->text = text ? text : std::to_string(index);
    }
}

void PropList::setText(int id, const char* text) {
    if (PropItem* it = find(id)) {
        // The same value an accepted text edit leaves in editEnded.
        it->value = 0;
        it->text = text ? text : "";
    }
}

int PropList::value(int id) const {
    const PropItem* it = find(id);
    return it ? it->value : -1;
}

std::string PropList::text(int id) const {
    const PropItem* it = find(id);
    return it ? it->text : std::string();
}

int PropList::kind(int id) const {
    const PropItem* it = find(id);
    return it ? static_cast<int>(it->kind) : -1;
}

std::vector<std::string>* PropList::choices(int id) {
    PropItem* it = find(id);
    return it && it->hasChoices ? &it->choices : nullptr;
}

void PropList::setOnOffTexts(int id, const char* off, const char* on) {
    PropItem* it = find(id);
    if (!it || it->kind != PropKind::OnOff) return;
    // The text on show is not touched; it follows at the next setValue or click. Set the texts
    // before the value.
    it->choices = {off ? off : "", on ? on : ""};
}

void PropList::setRange(int id, int minimum, int maximum) {
    if (PropItem* it = find(id)) {
        // The current value is not brought into the new range. Numbers are limited when an edit is
        // accepted, and the maximum also sets dropRows and editLimit.
        it->minimum = minimum;
        it->maximum = maximum;
    }
}

void PropList::setLocked(int id, bool locked) {
    if (PropItem* it = find(id)) {
        // A lock takes effect at the next hover, which withholds kPropOverValue, and without that
        // bit buttonDown refuses the press.
        it->attributes = locked ? it->attributes | kPropLocked : it->attributes & ~kPropLocked;
    }
}

void PropList::setRaisedTitle(int id, bool raised) {
    if (PropItem* it = find(id)) {
        it->attributes =
            raised ? it->attributes | kPropRaisedTitle : it->attributes & ~kPropRaisedTitle;
    }
}

// ---- rows ------------------------------------------------------------------------------------

std::vector<PropItem*> PropList::visibleItems() {
    std::vector<PropItem*> shown;
    for (const auto& i : m_items) {
        if (!i->hidden()) shown.push_back(i.get());
    }
    return shown;
}

int PropList::visibleCount() const {
    return static_cast<int>(
        std::count_if(m_items.begin(), m_items.end(), [](const auto& i) { return !i->hidden(); }));
}

PropItem* PropList::itemAtRow(int row) {
    if (row < 0) return nullptr;
    for (const auto& i : m_items) {
        if (i->hidden()) continue;
        // Hidden items use up no row: with A, hidden B and C, row 1 is C. rowOf is the inverse and
        // gives -1 for a hidden item.
        if (row-- == 0) return i.get();
    }
    return nullptr;
}

int PropList::rowOf(const PropItem* item) const {
    int row = 0;
    for (const auto& i : m_items) {
        if (i->hidden()) continue;
        if (i.get() == item) return row;
        ++row;
    }
    return -1;
}

p::Rect PropList::rowRect(int row, int width) const {
    // In client coordinates: scrolled by 50, row 2 starts at 88 - 50 = 38.
    const int top = row * kPropRowHeight - m_scroll;
    return {0, top, width, top + kPropRowHeight};
}

// ---- scrolling -------------------------------------------------------------------------------

void PropList::relayout(int, int height) {
    m_scrollInfo = propScroll(visibleCount(), height);
    // Fewer visible items or a higher window can shrink the range below the current position.
    m_scroll = std::clamp(m_scroll, 0, m_scrollInfo.largest);
}

int PropList::scrollTo(int position) {
    const int next = std::clamp(position, 0, m_scrollInfo.largest);
    // Old minus new, so scrolling from 100 to 144 gives -44: the contents move up. At either end
    // the result is 0.
    const int moved = m_scroll - next;
    m_scroll = next;
    return moved;
}

// ---- mouse -----------------------------------------------------------------------------------

void PropList::clearHot(std::vector<int>& redraw) {
    if (m_hot) {
        m_hot->state = 0;
        redraw.push_back(m_hotRow);
    }
    m_hot = nullptr;
    m_hotRow = -1;
}

std::vector<int> PropList::hover(p::Point at, const p::Rect& client) {
    std::vector<int> redraw;
    // The hot item must not change under an open edit or drop-down.
    if (m_editing) return redraw;
    // Leaving the client area ends the hover and also cancels a press in progress.
    if (!client.contains(at)) return m_tracking ? captureLost() : redraw;
    m_tracking = true;
    if (m_pressing) {
        // A press follows the pressed item only, as a push button does.
        if (m_hot) {
            const unsigned before = m_hot->state;
            const bool on = pressArea(rowRect(m_hotRow, client.width())).contains(at);
            // The being-pressed bit follows the pointer on and off the press area; buttonUp reads
            // it to decide whether the release counts.
            m_hot->state = (m_hot->state & kPropPressedLook) | kPropHot | kPropOverValue |
                           (on ? kPropBeingPressed : 0);
            if (m_hot->state != before) redraw.push_back(m_hotRow);
        }
        return redraw;
    }
    const int row = (at.y + m_scroll) / kPropRowHeight;
    // Done before the item lookup, so that moving into the empty space below the last row also
    // drops the old highlight.
    if (row != m_hotRow) clearHot(redraw);
    PropItem* item = itemAtRow(row);
    if (!item) return redraw;
    m_hot = item;
    m_hotRow = row;
    const unsigned before = item->state;
    // The pressed look survives moves within the row, otherwise each move would undo what the
    // timer set. The other bits are worked out afresh.
    item->state = (item->state & kPropPressedLook) | kPropHot;
    if (hoverArea(rowRect(row, client.width()), item->kind).contains(at) && !item->disabled() &&
        !item->locked()) {
        item->state |= kPropOverValue;
        m_timerWanted = true;
    }
    if (item->state != before) redraw.push_back(row);
    return redraw;
}

bool PropList::takeTimerRequest() { return std::exchange(m_timerWanted, false); }

std::vector<int> PropList::timerFired() {
    // A timer that fires after the mouse has left the value area, or once the look is on, changes
    // nothing.
    if (!m_hot || !(m_hot->state & kPropOverValue) || (m_hot->state & kPropPressedLook)) return {};
    m_hot->state |= kPropPressedLook;
    return {m_hotRow};
}

std::vector<int> PropList::captureLost() {
    std::vector<int> redraw;
    m_tracking = false;
    m_pressing = false;
    if (!m_editing) clearHot(redraw);
    return redraw;
}

PropPress PropList::buttonDown(p::Point at, const p::Rect& client) {
    if (m_editing) return PropPress::None;
    if (m_endedRow != -1) {
        const int ended = std::exchange(m_endedRow, -1);
        // Ending an edit cleared the hot item, so hovering again finds the row under the mouse. If
        // it is the ended row, this one press is swallowed; otherwise the click that closed a list
        // would open it again. The exchange lets the next press through.
        hover(at, client);
        if (m_hotRow == ended) return PropPress::None;
    }
    if (!m_hot || !(m_hot->state & kPropOverValue)) return PropPress::None;
    m_hot->state |= kPropPressedLook;
    switch (m_hot->kind) {
        case PropKind::ChoiceList:
        case PropKind::NumberList:
            return PropPress::OpenDropList;
        case PropKind::Text:
        case PropKind::Number:
        case PropKind::Password:
            return PropPress::OpenEdit;
        case PropKind::Button:
        case PropKind::OnOff:
        case PropKind::File:
            m_pressing = true;
            m_hot->state |= kPropBeingPressed;
            return PropPress::Press;
    }
    return PropPress::None;
}

std::optional<PropChange> PropList::buttonUp(p::Point at, const p::Rect& client) {
    if (!m_pressing) return std::nullopt;
    std::optional<PropChange> change;
    if (m_hot && (m_hot->state & kPropBeingPressed)) {
        if (m_hot->kind == PropKind::OnOff) {
            // Anything but 1 turns to 1, so a new item with value -1 goes on at the first click.
            m_hot->value = m_hot->value == 1 ? 0 : 1;
            m_hot->text = m_hot->choices[static_cast<std::size_t>(m_hot->value)];
        }
        change = PropChange{m_hot->id, m_hot->value};
    }
    // Cleared before hover, which would otherwise take its press branch and not move on to the
    // item now under the mouse. The change is already recorded, as hover may drop m_hot.
    m_pressing = false;
    if (m_hot) m_hot->state &= ~kPropBeingPressed;
    hover(at, client);
    return change;
}

// ---- editing ---------------------------------------------------------------------------------

PropItem* PropList::beginEditing() {
    if (!m_hot) return nullptr;
    const bool list = m_hot->kind == PropKind::ChoiceList || m_hot->kind == PropKind::NumberList;
    // The hot item stays hot here; the bit tells an open drop-down from an open edit.
    m_hot->state |= list ? kPropBeingPressed : kPropBeingEdited;
    m_editing = true;
    m_edited = m_hot;
    m_tracking = false;
    return m_edited;
}

std::optional<PropChange> PropList::editEnded(bool accept, const std::string& text) {
    if (!m_editing || !m_edited) return std::nullopt;
    // Taking the item out first makes a second end report find nothing and return no change.
    PropItem* it = std::exchange(m_edited, nullptr);
    m_editing = false;
    std::optional<PropChange> change;
    if (accept) {
        it->text = text;
        if (it->kind == PropKind::Number) {
            long long n = decimal(text);
            if (n > it->maximum) n = it->maximum;
            // Checked last, so the minimum wins if the limits cross. With a range of 0 to 100,
            // "250x" reads as 250 and is stored as 100, text "100".
            if (n < it->minimum) n = it->minimum;
            it->value = static_cast<int>(n);
            it->text = std::to_string(it->value);
        } else {
            it->value = 0;
        }
        change = PropChange{it->id, it->value};
    }
    it->state = 0;
    // Remembered for buttonDown; the hot item goes too, so the next hover starts from nothing.
    m_endedRow = rowOf(it);
    m_hot = nullptr;
    m_hotRow = -1;
    return change;
}

std::optional<PropChange> PropList::dropEnded(int row) {
    if (!m_editing || !m_edited) return std::nullopt;
    PropItem* it = std::exchange(m_edited, nullptr);
    m_editing = false;
    std::optional<PropChange> change;
    // -1 or a row past the end leaves value and text alone. The bound also keeps the index inside
    // choices, since dropRows does not exceed their number.
    if (row >= 0 && row < dropRows(*it)) {
        it->value = row;
        it->text = it->kind == PropKind::ChoiceList ? it->choices[static_cast<std::size_t>(row)]
                                                    : std::to_string(row);
        change = PropChange{it->id, row};
    }
    it->state = 0;
    m_endedRow = rowOf(it);
    m_hot = nullptr;
    m_hotRow = -1;
    return change;
}

int PropList::dropRows(const PropItem& item) {
    if (item.kind == PropKind::ChoiceList) {
        return static_cast<int>(std::min<std::size_t>(item.choices.size(), kPropMaxDropRows));
    }
    // Rows run from 0 to maximum - 1; a negative maximum gives an empty list.
    if (item.kind == PropKind::NumberList) return std::clamp(item.maximum, 0, kPropMaxDropRows);
    return 0;
}

int PropList::editLimit(const PropItem& item) {
    // A maximum of 100 allows 3 characters, the default one 10. For other kinds the maximum itself
    // is the limit.
    if (item.kind == PropKind::Number) return static_cast<int>(std::to_string(item.maximum).size());
    return std::max(0, item.maximum);
}

}  // namespace zv::stddlg
