/*
 * Holds the state of a hex editor without drawing anything: the bytes, the cursor offset, the area
 * the caret is in, the first visible offset and the selection. Mouse, key and character input
 * changes that state, and the painting side reads it back through rows, offsets, caret position
 * and scroll bar values. Setters only mark the layout dirty, so layout() has to run before row
 * counts and column positions are relied on. Edits that change the length end in changed(), which
 * drops the selection and lays out again at once.
 */
#include "HexEditModel.h"

#include <algorithm>
#include <cstdio>

namespace zv::stddlg {

namespace {

// Two upper-case digits and a space, so the text has a trailing space after the last byte; four
// chars hold that and the terminator.
void appendHex(std::string& out, std::uint8_t byte) {
    char two[4];
    std::snprintf(two, sizeof two, "%02X ", byte);
    out += two;
}

}  // namespace

// ---- set up ---------------------------------------------------------------------------------

void HexEditModel::setData(std::span<const std::uint8_t> bytes) {
    // The span must not view m_data itself, because assign() may not read from the vector it
    // overwrites.
    m_data.assign(bytes.begin(), bytes.end());
    m_cursor = m_top = 0;
    m_caretX = m_caretY = 0;
    m_area = HexHigh;
    removeSelection();
    m_layoutDirty = true;
}

// The full size is returned even when less was copied, so a null buffer asks for the size and a
// result above length means the copy was cut.
std::size_t HexEditModel::copyOut(std::uint8_t* buffer, std::size_t length) const {
    if (buffer) std::copy_n(m_data.begin(), std::min(length, m_data.size()), buffer);
    return m_data.size();
}

void HexEditModel::setColumns(bool address, bool text, bool hex, bool longAddresses) {
    m_showAddress = address;
    m_showText = text;
    m_showHex = hex;
    m_longAddresses = longAddresses;
    m_layoutDirty = true;
}

void HexEditModel::setRowWidth(int bytes) {
    // The width is a divisor throughout the model, so zero or less must not get in.
    m_rowWidth = bytes > 0 ? bytes : 8;
    m_layoutDirty = true;
}

void HexEditModel::setMetrics(const Metrics& metrics) {
    m_metrics = metrics;
    // Both measures are divisors in layout() and hitTest(); at least 1 keeps those divisions
    // defined.
    if (m_metrics.charWidth <= 0) m_metrics.charWidth = 1;
    if (m_metrics.lineHeight <= 0) m_metrics.lineHeight = 1;
    m_layoutDirty = true;
}

// ---- state ----------------------------------------------------------------------------------

std::optional<std::pair<int, int>> HexEditModel::selection() const {
    if (m_selStart < 0 || m_selEnd < 0 || m_selStart == m_selEnd) return std::nullopt;
    const int low = std::clamp(std::min(m_selStart, m_selEnd), 0, static_cast<int>(length()));
    const int high = std::clamp(std::max(m_selStart, m_selEnd), 0, static_cast<int>(length()));
    if (low == high) return std::nullopt;
    return std::make_pair(low, high);
}

bool HexEditModel::selected(int offset) const {
    const auto s = selection();
    return s && offset >= s->first && offset < s->second;
}

// ---- layout and painting --------------------------------------------------------------------

void HexEditModel::layout() {
    if (!m_layoutDirty) return;
    m_layoutDirty = false;
    const int cw = m_metrics.charWidth;
    m_addressX = 0;
    m_hexX = m_showAddress ? (m_longAddresses ? 9 : 5) * cw : 0;
    m_textX = m_hexX + (m_showHex ? 3 * m_rowWidth * cw : 0);
    const int fit = m_metrics.clientHeight / m_metrics.lineHeight;
    const int len = static_cast<int>(length());
    const int dataRows = (len + m_rowWidth - 1) / m_rowWidth;
    m_partialRow = false;
    if (dataRows <= fit) {
        m_rows = (len + m_rowWidth / 2) / m_rowWidth;
        if (len % m_rowWidth != 0) {
            ++m_rows;
            m_partialRow = true;
        }
    } else {
        m_rows = fit;
    }
    // The row width or the length may have changed, so the top is brought back to a row start
    // inside the data and the cursor to an existing byte.
    setTop(m_top);
    clampCursor();
}

// Counts a last row that is cut off by the bottom edge too, since a row needs only its top line
// inside the client area.
int HexEditModel::paintedRows() const {
    int n = 0;
    while (offsetAt(n, 0) >= 0 && n * m_metrics.lineHeight < m_metrics.clientHeight) ++n;
    return n;
}

std::string HexEditModel::addressText(int row) const {
    char text[12];
    // The digit count is a minimum: offset 0x12345 still comes out whole as five digits with short
    // addresses.
    std::snprintf(text, sizeof text, m_longAddresses ? "%08X" : "%04X",
                  static_cast<unsigned>(m_top + row * m_rowWidth));
    return text;
}

// Column and row are relative to the view. The answer is -1 for a cell outside the row or past the
// last byte, which is what ends the loop in paintedRows(). The sum is made in 64 bits before it is
// compared with the length.
int HexEditModel::offsetAt(int row, int col) const {
    if (row < 0 || col < 0 || col >= m_rowWidth) return -1;
    const long long offset = static_cast<long long>(m_top) + row * m_rowWidth + col;
    return offset < static_cast<long long>(length()) ? static_cast<int>(offset) : -1;
}

char HexEditModel::textOf(std::uint8_t byte) {
    return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

int HexEditModel::caretChars() const {
    // In the address column the caret spans the whole address instead of one character.
    if (m_area == Address) return m_longAddresses ? 8 : 4;
    return 1;
}

bool HexEditModel::caretVisible() const {
    // A selection hides the caret, and so does a cursor above the view, for which placeCaret()
    // gives a negative row.
    if (!m_focus || !hasData() || selection() || m_cursor < m_top) return false;
    return m_caretX >= 0 && m_caretX < m_metrics.clientWidth && m_caretY >= 0 &&
           m_caretY < m_metrics.clientHeight;
}

// Counted in rows, not bytes: 98 bytes at 8 a row make 13 rows, so with 5 visible rows the maximum
// is 8.
HexEditModel::ScrollBar HexEditModel::verticalBar() const {
    ScrollBar bar;
    const int totalRows = (static_cast<int>(length()) + m_rowWidth - 1) / m_rowWidth;
    bar.page = m_rows;
    bar.maximum = std::max(0, totalRows - m_rows);
    bar.value = m_top / m_rowWidth;
    bar.enabled = bar.maximum > 0;
    return bar;
}

// Counted in pixels: 5 address, 24 hex and 8 text characters of 8 pixels make 296, which leaves a
// maximum of 96 in a client area 200 wide.
HexEditModel::ScrollBar HexEditModel::horizontalBar() const {
    ScrollBar bar;
    const int addressChars = m_showAddress ? (m_longAddresses ? 9 : 5) : 0;
    const int total = (addressChars + 3 * m_rowWidth + m_rowWidth) * m_metrics.charWidth;
    bar.page = m_metrics.clientWidth;
    bar.maximum = std::max(0, total - m_metrics.clientWidth);
    bar.enabled = bar.maximum > 0;
    return bar;
}

// ---- mouse ------------------------------------------------------------------------------------

std::optional<HexEditModel::Hit> HexEditModel::hitTest(int x, int y) const {
    if (y < 0 || x < 0 || !hasData()) return std::nullopt;
    const int cw = m_metrics.charWidth;
    const int row = y / m_metrics.lineHeight;
    // Row m_rows itself is let through, so that a row cut off by the bottom edge can still be
    // clicked.
    if (row > m_rows ||
        static_cast<long long>(row) * m_rowWidth > static_cast<long long>(length())) {
        return std::nullopt;
    }
    int cell = x / cw + 1;
    const int rowStart = m_top + row * m_rowWidth;
    std::optional<Hit> hit;
    if (m_showAddress && cell <= (m_longAddresses ? 8 : 4)) {
        hit = Hit{rowStart, Address, 0, row};
    } else if (m_showHex && cell < m_hexX / cw + 3 * m_rowWidth) {
        if (cell % 3 != 0) cell -= 1;
        hit = Hit{rowStart + (cell - m_hexX / cw) / 3, cell % 3 == 1 ? HexLow : HexHigh, cell, row};
    } else if (m_showText && cell <= m_textX / cw + m_rowWidth) {
        hit = Hit{rowStart + cell - m_textX / cw, Text, cell, row};
    }
    if (!hit) return std::nullopt;
    // The cursor always addresses a byte: a hit past the data lands on the last one.
    hit->cursor = std::clamp(hit->cursor, 0, std::max(0, static_cast<int>(length()) - 1));
    return hit;
}

void HexEditModel::mouseDown(int x, int y, bool shift) {
    if (!hasData()) return;
    m_focus = true;
    // The old cursor becomes the fixed end of the selection, so it has to be taken before the hit
    // moves the cursor.
    if (shift) m_selStart = m_cursor;
    const auto hit = hitTest(x, y);
    if (hit) {
        m_cursor = hit->cursor;
        m_area = hit->area;
        m_caretX = hit->caretCell * m_metrics.charWidth;
        m_caretY = hit->row * m_metrics.lineHeight;
        // The end is exclusive, so in a hex area one is added to take in the byte that was hit.
        // The comparison depends on the order of the area values.
        if (shift) m_selEnd = m_cursor + (m_area >= HexHigh ? 1 : 0);
    }
    if (!shift) removeSelection();
}

void HexEditModel::dragStart() {
    if (!hasData()) return;
    // Equal ends count as no selection, so a press without movement selects nothing.
    m_selStart = m_selEnd = m_cursor;
    m_dragging = true;
}

void HexEditModel::mouseMove(int x, int y) {
    if (!m_dragging || !hasData() || m_selStart < 0) return;
    if (y < 0) {
        // Each move event outside the client area scrolls one line. y is then pulled back to the
        // edge, so the hit test finds a byte in the outermost row and the selection grows with the
        // scrolling.
        scroll(Scroll::LineUp);
        y = 0;
    } else if (y >= m_metrics.clientHeight) {
        scroll(Scroll::LineDown);
        y = std::max(0, m_metrics.clientHeight - 1);
    }
    if (const auto hit = hitTest(x, y)) {
        m_cursor = hit->cursor;
        m_area = hit->area;
        m_selEnd = m_cursor + (m_area >= HexHigh ? 1 : 0);
    }
}

// ---- keys ---------------------------------------------------------------------------------

void HexEditModel::key(Key k, bool shift, bool ctrl) {
    // While locked, scroll() leaves the cursor where it is; the key's own code decides where it
    // goes.
    m_scrollLock = true;
    const bool edits = k == Key::Insert || k == Key::Delete;
    if (!edits) {
        if (!shift) {
            removeSelection();
        } else if (m_selStart < 0 || m_selEnd < 0) {
            // The first shifted key anchors the selection at the cursor before it moves; later
            // ones keep that anchor and change only the end.
            m_selStart = m_selEnd = m_cursor;
        }
    }
    const int len = static_cast<int>(length());
    // Which keys move the selection's end with Shift; Right and Down take the byte under a
    // hex caret in.
    const bool setsEnd = k != Key::Tab && !edits;
    bool endPlusHex = false;
    switch (k) {
        case Key::Tab:
            m_area = (m_area == Address || m_area == Text) ? HexHigh : Text;
            placeCaret();
            break;
        case Key::PageUp:
        case Key::PageDown:
            scroll(k == Key::PageUp ? Scroll::PageUp : Scroll::PageDown);
            move(0, 0);
            break;
        case Key::Home:
            if (ctrl) {
                setTop(0);
                m_cursor = 0;
            } else {
                // m_top is a row start, so the remainder is the column: at 8 a row with top 8,
                // cursor 13 goes back 5 to 8, and End takes it to 15 or the last byte.
                m_cursor -= (m_cursor - m_top) % m_rowWidth;
                if (m_cursor < 0) m_cursor = 0;
            }
            move(0, 0);
            break;
        case Key::End:
            if (ctrl) {
                m_cursor = std::max(0, len - 1);
                // The rounded row count can be one short, and move(0, 0) below makes up for it.
                // With 98 bytes, 8 a row and 5 rows, 102 / 8 - 5 = 7 gives top 56, which shows up
                // to byte 95; the cursor at 97 then scrolls one line on. A partial row is noted
                // only when all data fits, hence top 0.
                const int row = (len + m_rowWidth / 2) / m_rowWidth - m_rows;
                setTop(m_partialRow ? 0 : std::max(0, row) * m_rowWidth);
            } else {
                m_cursor += m_rowWidth - 1 - (m_cursor - m_top) % m_rowWidth;
                m_cursor = std::min(m_cursor, std::max(0, len - 1));
            }
            move(0, 0);
            break;
        case Key::Left:
            move(-1, 0);
            break;
        case Key::Up:
            move(0, -1);
            break;
        case Key::Right:
            move(1, 0);
            endPlusHex = true;
            break;
        case Key::Down:
            move(0, 1);
            endPlusHex = true;
            break;
        case Key::Insert: {
            const auto s = selection();
            // Inserts as many zeros as bytes are selected, or one. The selected bytes are not
            // replaced; they stay in the data and only lose their selection.
            const int count = s ? s->second - s->first : 1;
            if (canChangeLengthBy(count)) {
                const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(count), 0);
                insertAt(std::min(m_cursor, len), zeros);
            }
            break;
        }
        case Key::Delete:
            if (selection()) {
                deleteSelection();
            } else if (hasData() && canChangeLengthBy(-1)) {
                erase(m_cursor, 1);
            }
            break;
    }
    // With the caret on the high digit of byte 4, Shift+Right moves to its low digit, so the
    // cursor stays 4 and the end becomes 5: byte 4 is selected.
    if (shift && setsEnd) m_selEnd = m_cursor + (endPlusHex && m_area >= HexHigh ? 1 : 0);
    m_scrollLock = false;
}

// Moves by columns and rows in the current area. In hex a byte has two stops, so a step right goes
// from high to low digit first and reaches the next byte on the second step. The address area has
// no movement of its own.
void HexEditModel::move(int dx, int dy) {
    if (m_area == Address || !hasData()) {
        placeCaret();
        return;
    }
    const int before = m_cursor;
    if (m_area == Text) {
        m_cursor += dx + dy * m_rowWidth;
    } else {
        if (dx > 0) {
            if (m_area == HexHigh) {
                m_area = HexLow;
            } else {
                m_area = HexHigh;
                m_cursor += 1;
            }
        } else if (dx < 0) {
            if (m_area == HexLow) {
                m_area = HexHigh;
            } else {
                m_area = HexLow;
                m_cursor -= 1;
            }
        }
        m_cursor += dy * m_rowWidth;
    }
    if (m_cursor < 0) m_cursor = 0;
    // A move past the end is taken back whole, while one before the start stops at 0. With 10
    // bytes at 8 a row, Down from 5 would give 13 and stays at 5; Up from 5 gives -3 and ends at
    // 0.
    if (m_cursor >= static_cast<int>(length())) m_cursor -= m_cursor - before;
    clampCursor();
    // One line towards the cursor when it left the view.
    const bool lock = m_scrollLock;
    m_scrollLock = true;
    if (m_cursor < m_top) {
        scroll(Scroll::LineUp);
    } else if (m_rows > 0 && m_cursor >= m_top + m_rows * m_rowWidth) {
        scroll(Scroll::LineDown);
    }
    m_scrollLock = lock;
    placeCaret();
}

// Turns the cursor into pixels. Ten bytes after the top at 8 a row is row 1, column 2; its low
// digit lies 3 * 2 + 1 = 7 characters right of m_hexX.
void HexEditModel::placeCaret() {
    const int cw = m_metrics.charWidth;
    const int offset = m_cursor - m_top;
    const int row = offset >= 0 ? offset / m_rowWidth : -1;
    const int col = offset >= 0 ? offset % m_rowWidth : 0;
    m_caretY = row * m_metrics.lineHeight;
    switch (m_area) {
        case Address:
            m_caretX = 0;
            break;
        case Text:
            m_caretX = m_textX + col * cw;
            break;
        case HexHigh:
            m_caretX = m_hexX + 3 * col * cw;
            break;
        case HexLow:
            m_caretX = m_hexX + (3 * col + 1) * cw;
            break;
    }
}

void HexEditModel::clampCursor() {
    // Empty data gives cursor 0, which addresses no byte, so code that indexes m_data checks
    // hasData() first.
    m_cursor = std::clamp(m_cursor, 0, std::max(0, static_cast<int>(length()) - 1));
}

// ---- characters -------------------------------------------------------------------------------

void HexEditModel::character(std::uint8_t byte) {
    if (!hasData() || byte == '\t') return;
    if (byte == 0x08) {
        if (m_cursor != 0 && canChangeLengthBy(-1)) {
            --m_cursor;
            erase(m_cursor, 1);
            placeCaret();
        }
        return;
    }
    removeSelection();
    switch (m_area) {
        case Address:
            return;
        case Text:
            m_data[m_cursor] = byte;
            break;
        case HexHigh:
        case HexLow: {
            int nibble;
            if (byte >= '0' && byte <= '9') {
                nibble = byte - '0';
            } else if (byte >= 'a' && byte <= 'f') {
                nibble = byte - 'a' + 10;
            } else {
                return;  // only redraws
            }
            std::uint8_t& b = m_data[m_cursor];
            // Replaces one half of the byte and keeps the other: typing a on 0x3C gives 0xAC at
            // the high digit and 0x3A at the low one.
            b = m_area == HexHigh ? static_cast<std::uint8_t>((b & 0x0F) | nibble << 4)
                                  : static_cast<std::uint8_t>((b & 0xF0) | nibble);
            break;
        }
    }
    m_scrollLock = true;
    // After a high digit this goes to the low digit of the same byte, so two keystrokes fill one
    // byte.
    move(1, 0);
    m_scrollLock = false;
}

// ---- scrolling --------------------------------------------------------------------------------

int HexEditModel::maxTop() const {
    return std::max(0, static_cast<int>(length()) - m_rows * m_rowWidth);
}

void HexEditModel::setTop(int top) {
    top = std::clamp(top, 0, std::max(0, static_cast<int>(length()) - 1));
    // Rounding down keeps m_top a multiple of the row width, which the column arithmetic elsewhere
    // relies on; 13 becomes 8 at 8 a row.
    m_top = top - top % m_rowWidth;
}

void HexEditModel::scroll(Scroll code, int position) {
    const int before = m_top;
    const int len = static_cast<int>(length());
    const int page = m_rows * m_rowWidth;
    switch (code) {
        case Scroll::LineUp:
            setTop(m_top - m_rowWidth);
            break;
        case Scroll::LineDown:
            if (m_top < len - page) setTop(m_top + m_rowWidth);
            break;
        case Scroll::PageUp:
            setTop(m_top - page);
            break;
        case Scroll::PageDown:
            // The limit need not be a row start. With 98 bytes and a page of 40 it is 58, so from
            // top 24 the view goes to 56, and one more line down reaches the last two bytes.
            if (m_top < len - page) setTop(std::min(m_top + page, len - page));
            break;
        case Scroll::Thumb:
            setTop(std::min(position * m_rowWidth, maxTop()));
            break;
        case Scroll::Other:
            return;
    }
    if (!m_scrollLock) {
        // Unlocked scrolling carries the cursor along, so it keeps its place on the screen.
        m_cursor += m_top - before;
        clampCursor();
    }
    placeCaret();
}

// ---- commands --------------------------------------------------------------------------------

HexEditModel::Payload HexEditModel::copyPayload() const {
    Payload p;
    const auto s = selection();
    if (!s) return p;
    p.binary.assign(m_data.begin() + s->first, m_data.begin() + s->second);
    for (std::uint8_t b : p.binary) {
        if (m_area == Text) {
            p.text += textOf(b);
        } else {
            appendHex(p.text, b);
        }
    }
    return p;
}

void HexEditModel::cut() {
    if (selection()) deleteSelection();
}

void HexEditModel::deleteSelection() {
    // A copy of the range is needed, because erase() clears the selection through changed().
    const auto s = selection();
    if (!s || !canChangeLengthBy(-(s->second - s->first))) return;
    m_cursor = s->first;
    erase(s->first, s->second - s->first);
    placeCaret();
}

void HexEditModel::paste(std::span<const std::uint8_t> block) {
    if (block.empty()) return;
    const int before = m_cursor;
    const auto s = selection();
    // The length check looks at the net change: 4 bytes pasted over 4 selected ones count as 0.
    const long long removed = s ? s->second - s->first : 0;
    if (!canChangeLengthBy(static_cast<long long>(block.size()) - removed)) return;
    if (s) {
        m_data.erase(m_data.begin() + s->first, m_data.begin() + s->second);
        // The erase above skips changed(); insertAt() does the one layout for both steps. The
        // block must not view m_data, which is being altered.
        insertAt(s->first, block);
    } else {
        const int len = static_cast<int>(length());
        // On a low digit the block goes in after the byte under the cursor, otherwise before it.
        const int at = m_area == HexLow ? std::min(m_cursor + 1, len) : std::min(m_cursor, len);
        insertAt(at, block);
    }
    // Pasting leaves the cursor at its old offset, cut back if a shorter block replaced the
    // selection.
    m_cursor = before;
    clampCursor();
    placeCaret();
}

void HexEditModel::selectAll() {
    m_selStart = 0;
    // The end is exclusive; with no data both ends are 0, which selection() reports as none.
    m_selEnd = static_cast<int>(length());
}

HexEditModel::MenuState HexEditModel::menuState() const {
    const bool any = selection().has_value();
    const bool removable = any && !m_lengthLocked;
    // These values are positional, so they must keep step with the field order of MenuState.
    return {false, removable, any, false, removable, true};
}

void HexEditModel::erase(int from, int count) {
    const int len = static_cast<int>(length());
    from = std::clamp(from, 0, len);
    // Limited by what is left after from, so the range erased lies inside the data whatever was
    // asked for.
    count = std::clamp(count, 0, len - from);
    m_data.erase(m_data.begin() + from, m_data.begin() + from + count);
    changed();
}

void HexEditModel::insertAt(int at, std::span<const std::uint8_t> bytes) {
    // A position equal to the length is allowed and appends.
    at = std::clamp(at, 0, static_cast<int>(length()));
    m_data.insert(m_data.begin() + at, bytes.begin(), bytes.end());
    changed();
}

void HexEditModel::changed() {
    // Old selection offsets no longer fit the changed bytes. The dirty flag has to be set before
    // layout(), which otherwise returns at once.
    removeSelection();
    m_layoutDirty = true;
    layout();
}

// The text form is one unbroken line of digit pairs, each followed by a space, without addresses.
std::string savedBytes(std::span<const std::uint8_t> bytes, SaveFormat format) {
    if (format == SaveFormat::Binary) return std::string(bytes.begin(), bytes.end());
    std::string text;
    for (std::uint8_t b : bytes) appendHex(text, b);
    return text;
}

}  // namespace zv::stddlg
