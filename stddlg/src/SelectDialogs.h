// The selection dialogs: pick one of n items in a combo box (CSelectComboDialog, template
// 3018), a list box (CSelectListDialog, 3000) or a list view with call-backs and item menus
// (CSelectListViewDialog, 3012, with CSelectListCtrl), and the check-box tree
// (CSelectTreeDialog, 3004).
#pragma once

#include <QTreeWidget>

#include "Selection.h"
#include "StdDialog.h"

class QComboBox;
class QListWidget;
class QTreeWidgetItem;

namespace zv::stddlg {

// What the three select-one dialogs share: the opening steps, the choice on OK and the layout
// on resizing.
class SelectOneDialog : public StdDialog {
  public:
    const SelectionRecord& record() const { return m_record; }

  protected:
    SelectOneDialog(int templateId, platform::HWND parent, SelectionRecord record, Background fit);
    // Opening steps 1 to 3; noticeEarly posts the open notification right after them.
    void openCommon(bool noticeEarly);
    // Steps 5 and 6.
    void finishOpening(bool hasSelection, bool noticeEarly);
    // OK with the item chosen (or none): the choice and the end.
    void choose(std::optional<int> item);
    QWidget* listControl() const;
    // With the skin's bitmap the list lets it show through, its entries on the skin's text
    // background.
    void skinList();
    void resizeEvent(QResizeEvent* event) override;

    SelectionRecord m_record;

  private:
    const Background m_fit;
    QSize m_builtSize;
};

class CSelectComboDialog final : public SelectOneDialog {
  public:
    CSelectComboDialog(platform::HWND parent, SelectionRecord record);
    QComboBox* combo() const { return m_combo; }

  protected:
    void onOk() override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QComboBox* m_combo;
};

class CSelectListDialog final : public SelectOneDialog {
  public:
    CSelectListDialog(platform::HWND parent, SelectionRecord record);
    ~CSelectListDialog() override;
    QListWidget* list() const { return m_list; }

  protected:
    void onOk() override;

  private:
    void grow();
    QListWidget* m_list;
};

// The list view of the list-view dialog; reports its key presses and mouse clicks, the right
// button's too, to the dialog.
class CSelectListCtrl final : public QTreeWidget {
  public:
    using QTreeWidget::QTreeWidget;
    std::function<void(ListEvent, QPoint)> onEvent;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class CSelectListViewDialog final : public SelectOneDialog {
  public:
    CSelectListViewDialog(platform::HWND parent, SelectionRecord record);
    ~CSelectListViewDialog() override;
    CSelectListCtrl* view() const { return m_view; }

  protected:
    void onOk() override;

  private:
    void onListEvent(ListEvent event, QPoint at);
    // Ends the dialog when the answer says so; true when it did.
    bool endOn(int answer);
    std::optional<int> markedItem() const;

    CSelectListCtrl* m_view;
};

class CSelectTreeDialog final : public StdDialog {
  public:
    CSelectTreeDialog(platform::HWND parent, const char* caption, const char* text,
                      ZVLTreeNode* root);
    QTreeWidget* tree() const { return m_tree; }

  private:
    QTreeWidget* m_tree;
};

}  // namespace zv::stddlg
