// The viewers of ZVLStdDialogShowTBlobList: the tree viewer CTBlobListTreeDialog (template
// 3015), which shows a list as a tree of labelled items with optional value lines, a context
// menu and selection states written back on OK; and the explorer frame
// CTBlobListExplorerDialog (template 3017), which shows only the text.
#pragma once

#include <QTreeWidget>
#include <memory>

#include "StdDialog.h"
#include "TBlobViewer.h"

namespace zv::stddlg {

class CTBlobListTreeDialog final : public StdDialog {
  public:
    CTBlobListTreeDialog(platform::HWND parent, const char* text, zvlib::CTBlobList& list,
                         zvlib::CTObjFactory* registry, std::uint32_t flags);
    ~CTBlobListTreeDialog() override;

    QTreeWidget* tree() const { return m_tree; }
    zvlib::CTObjFactory& registry() const { return *m_registry; }
    // The value an item stands for; null for a value line.
    static zvlib::CTBlob* valueOf(const QTreeWidgetItem* item);

  protected:
    void onOk() override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void addListToTree(QTreeWidgetItem* parent, zvlib::CTBlobList& list, int depth);
    void applySelectionStates(QTreeWidgetItem* item);
    void storeSelectionStates(QTreeWidgetItem* item);
    void contextMenu(QPoint at);
    void showItemProperties(zvlib::CTBlob& value);
    void showValue(const std::string& text);

    zvlib::CTBlobList& m_list;
    const std::uint32_t m_flags;
    std::unique_ptr<zvlib::CTObjFactory> m_ownRegistry;
    zvlib::CTObjFactory* m_registry;
    QTreeWidget* m_tree = nullptr;
    QSize m_builtSize;
};

class CTBlobListExplorerDialog final : public StdDialog {
  public:
    CTBlobListExplorerDialog(platform::HWND parent, const char* text, std::uint32_t flags,
                             int helpValue);
    ~CTBlobListExplorerDialog() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool m_opened = false;
};

}  // namespace zv::stddlg
