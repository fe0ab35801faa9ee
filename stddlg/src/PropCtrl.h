// CHotPropCtrl: the owner-painted property list (44-pixel rows of a title band and a value
// band) with its in-place edit CPropEdit and its drop-down list CPropDropList. Every change is
// posted to the parent window as message 2725 (item id, value). The logic is PropList's; this
// paints it and feeds it the mouse, the timer and the focus.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <optional>

#include "PropList.h"
#include "zv/platform/window_qt.h"

namespace zv::stddlg {

class CHotPropCtrl;

// The record of message 2728: where the control draws a row of its drop-down list.
struct PropDropDraw {
    QPainter* painter;
    QRect rect;
};

// The in-place edit of text, number and password items. Return accepts and Escape discards;
// either moves the focus back to the control, and losing the focus ends the edit (2726).
class CPropEdit final : public QLineEdit {
  public:
    CPropEdit(CHotPropCtrl* owner, QWidget* parent);
    // Ends the edit now (2726, accepted unless Escape was pressed); once.
    void end();
    // The control goes: end without telling it.
    void abandon() { m_ended = true; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    CHotPropCtrl* const m_owner;
    bool m_accept = true;
    bool m_ended = false;
};

// The drop-down list of choice and number lists: a borderless pop-up of 18-pixel rows. Losing
// the focus (a click elsewhere, Return, Escape) ends it with the chosen row (2727).
class CPropDropList final : public QWidget {
  public:
    CPropDropList(CHotPropCtrl* owner, const PropItem& item, const DropPlacement& placement);

    int rows() const { return m_rows; }
    int highlighted() const { return m_highlight; }
    // All rows show (at once, or once the opening animation has grown the list).
    bool complete() const { return m_shown >= m_rows; }
    bool upward() const { return m_upward; }
    // The row under a point of the list, -1 for none.
    int rowAt(QPoint at) const;
    void abandon() { m_ended = true; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void grow();
    void choose(int row);

    CHotPropCtrl* const m_owner;
    const int m_rows;
    const int m_current;
    const bool m_upward;
    const QRect m_full;
    int m_shown;
    int m_highlight = -1;
    int m_chosen = -1;
    bool m_ended = false;
    QTimer m_timer;
};

class CHotPropCtrl final : public QAbstractScrollArea {
  public:
    CHotPropCtrl(QWidget* parent, int id);
    ~CHotPropCtrl() override;

    PropList& model() { return m_model; }
    platform::HWND handle() const { return m_handle; }

    void addItem(int id, PropKind kind, const std::string& name, int image = -1);
    void setValue(int id, int index, const char* text);
    void setText(int id, const char* text);
    void setLocked(int id, bool locked);
    void setCustomColour(platform::COLORREF colour);
    // Scroll range from the client size, position kept, hover looked at again.
    void relayout();
    // Ends an open edit or drop-down list, as taking the focus does.
    void closeEditors();

    CPropEdit* edit() const { return m_edit; }
    CPropDropList* dropList() const { return m_drop; }
    // The background of rows and lists: the button face, or the custom colour.
    QColor base() const;
    // The row's rectangle in the viewport.
    QRect rowRect(int row) const;
    // Draws a drop-down row's content (message 2728).
    void drawDropRow(QPainter& painter, const QRect& rect, const PropItem& item, int row) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    std::optional<platform::LRESULT> onMessage(std::uint32_t message, platform::WPARAM wParam,
                                               platform::LPARAM lParam);
    platform::Rect client() const;
    void redraw(const std::vector<int>& rows);
    void hoverAt(QPoint at);
    void post(const std::optional<PropChange>& change);
    void openEdit(QPoint click);
    void openDropList();
    void drawItem(QPainter& painter, const PropItem& item, const QRect& row) const;

    PropList m_model;
    platform::HWND m_handle = nullptr;
    platform::HWND m_parent = nullptr;
    std::optional<platform::COLORREF> m_custom;
    QTimer m_hoverTimer;
    QPointer<CPropEdit> m_edit;
    QPointer<CPropDropList> m_drop;
};

}  // namespace zv::stddlg
