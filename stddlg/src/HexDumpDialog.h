// CHexDumpDialog (templates 3001 and 3005): the caller's bytes in CHexEdit, the owner-painted
// hex editor that takes over edit 3003; Save writes the bytes as passed in, OK copies the edits
// back on request.
#pragma once

#include <QAbstractScrollArea>

#include "HexEditModel.h"
#include "StdDialog.h"

class QMenu;

namespace zv::stddlg {

// The clipboard formats of the editor: the registered "BinaryData" and plain text.
extern const char* const kBinaryDataMime;

class CHexEdit final : public QAbstractScrollArea {
  public:
    explicit CHexEdit(QWidget* parent);

    HexEditModel& model() { return m_model; }
    const HexEditModel& model() const { return m_model; }
    void setData(std::span<const std::uint8_t> bytes);

    // Commands of the context menu and the keyboard.
    void command(int id);

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent*) override {}
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int, int) override {}

  private:
    void refresh();
    void copy();
    void paste();

    HexEditModel m_model;
    QPoint m_pressAt;
    bool m_pressed = false;
    bool m_syncing = false;
};

class CHexDumpDialog final : public StdDialog {
  public:
    CHexDumpDialog(platform::HWND parent, const char* caption, std::uint8_t* data,
                   std::uint16_t length, std::uint32_t flags, int helpValue);

    CHexEdit* editor() const { return m_edit; }

  protected:
    void onOk() override;

  private:
    void save();

    std::uint8_t* const m_data;
    const std::uint16_t m_length;
    const std::uint32_t m_flags;
    CHexEdit* m_edit = nullptr;
};

}  // namespace zv::stddlg
