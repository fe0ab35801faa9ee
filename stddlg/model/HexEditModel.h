// CHexEdit apart from its widget: the bytes, cursor, caret area and selection of the hex
// editor, laid out for given character metrics; its keys, characters, mouse hits, scrolling and
// commands, and the clipboard payloads. The widget paints what this says and passes its input.
//
// Two guards stand beyond the editor's own rules: with the length locked (the dialog copies
// the edits back into a buffer of fixed size) no edit changes the length; and nothing reads or
// writes a byte past the data, so an empty buffer takes Insert and Paste and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zv/platform/window.h"

namespace zv::stddlg {

class HexEditModel {
  public:
    // The most bytes the editor holds, the dialog's own limit: an insert or paste beyond it is
    // refused, so that repeated edits cannot grow the buffer without end.
    static constexpr std::size_t kMaxLength = 0xFFFF;

    enum Area { Address = 0, Text = 1, HexHigh = 2, HexLow = 3 };
    enum class Key { Tab, PageUp, PageDown, Home, End, Left, Up, Right, Down, Insert, Delete };
    enum class Scroll { LineUp, LineDown, PageUp, PageDown, Thumb, Other };

    struct Metrics {
        int charWidth = 7;
        int lineHeight = 14;
        int clientWidth = 0;
        int clientHeight = 0;
    };
    struct Hit {
        int cursor;
        Area area;
        int caretCell;
        int row;
    };
    struct ScrollBar {
        int maximum = 0;
        int page = 0;
        int value = 0;
        bool enabled = false;
    };
    struct Payload {
        std::vector<std::uint8_t> binary;  // "BinaryData"
        std::string text;                  // CF_TEXT, without a terminating zero
    };
    struct MenuState {
        bool undo, cut, copy, paste, del, selectAll;
    };

    // ---- set up (the dialog) ----
    void setData(std::span<const std::uint8_t> bytes);
    // The smaller of both lengths into buffer; answers the control's own length.
    std::size_t copyOut(std::uint8_t* buffer, std::size_t length) const;
    void setColumns(bool address, bool text, bool hex, bool longAddresses);
    void setRowWidth(int bytes);
    void setMetrics(const Metrics& metrics);
    void setLengthLocked(bool locked) { m_lengthLocked = locked; }
    void setFocus(bool focus) { m_focus = focus; }

    // ---- state ----
    const std::vector<std::uint8_t>& data() const { return m_data; }
    std::size_t length() const { return m_data.size(); }
    int top() const { return m_top; }
    int cursor() const { return m_cursor; }
    Area area() const { return m_area; }
    int selectionStart() const { return m_selStart; }
    int selectionEnd() const { return m_selEnd; }
    // The selected range, lower end first, higher end excluded; nothing when empty.
    std::optional<std::pair<int, int>> selection() const;
    bool selected(int offset) const;
    int rowWidth() const { return m_rowWidth; }
    int rows() const { return m_rows; }
    bool partialRow() const { return m_partialRow; }
    int addressX() const { return m_addressX; }
    int hexX() const { return m_hexX; }
    int textX() const { return m_textX; }
    const Metrics& metrics() const { return m_metrics; }
    bool showAddress() const { return m_showAddress; }
    bool showText() const { return m_showText; }
    bool showHex() const { return m_showHex; }

    // ---- layout and painting ----
    void layout();  // when the data or columns changed
    int paintedRows() const;
    std::string addressText(int row) const;
    // The byte offset of column col of painted row, or -1 past the data.
    int offsetAt(int row, int col) const;
    static char textOf(std::uint8_t byte);  // 0x20-0x7E as itself, else '.'
    platform::Point caret() const { return {m_caretX, m_caretY}; }
    // Width of the caret in characters: the address's for the address column.
    int caretChars() const;
    bool caretVisible() const;
    ScrollBar verticalBar() const;
    ScrollBar horizontalBar() const;

    // ---- input ----
    std::optional<Hit> hitTest(int x, int y) const;
    void mouseDown(int x, int y, bool shift);
    // The press turned into a drag: the selection starts at the pressed byte.
    void dragStart();
    void mouseMove(int x, int y);
    void mouseUp() { m_dragging = false; }
    bool dragging() const { return m_dragging; }
    void key(Key key, bool shift, bool ctrl);
    // A typed character as its byte (8 is Backspace). Tab is ignored.
    void character(std::uint8_t byte);
    void scroll(Scroll code, int position = 0);

    // ---- commands ----
    Payload copyPayload() const;  // empty without a selection
    void cut();                   // after the caller took copyPayload()
    void deleteSelection();
    void paste(std::span<const std::uint8_t> block);
    void selectAll();
    MenuState menuState() const;

  private:
    bool hasData() const { return !m_data.empty(); }
    void removeSelection() { m_selStart = m_selEnd = -1; }
    bool canChangeLengthBy(long long delta) const {
        if (delta == 0) return true;
        if (m_lengthLocked) return false;
        return delta < 0 ||
               static_cast<long long>(m_data.size()) + delta <= static_cast<long long>(kMaxLength);
    }
    void move(int dx, int dy);
    void placeCaret();
    void clampCursor();
    void erase(int from, int count);
    void insertAt(int at, std::span<const std::uint8_t> bytes);
    void changed();
    int maxTop() const;
    void setTop(int top);

    std::vector<std::uint8_t> m_data;
    int m_top = 0;
    int m_cursor = 0;
    Area m_area = HexHigh;
    int m_selStart = -1;
    int m_selEnd = -1;
    int m_rowWidth = 8;
    int m_rows = 0;
    bool m_showAddress = true;
    bool m_showText = true;
    bool m_showHex = true;
    bool m_longAddresses = false;
    bool m_scrollLock = false;
    bool m_partialRow = false;
    bool m_layoutDirty = true;
    bool m_lengthLocked = false;
    bool m_focus = false;
    bool m_dragging = false;
    Metrics m_metrics;
    int m_addressX = 0;
    int m_hexX = 0;
    int m_textX = 0;
    int m_caretX = 0;
    int m_caretY = 0;
};

// The file the hex dialog saves: the bytes as they are, or each as two upper-case hex digits
// and a blank.
enum class SaveFormat { Binary = 0, HexText = 1 };
std::string savedBytes(std::span<const std::uint8_t> bytes, SaveFormat format);

}  // namespace zv::stddlg
