// The applet's property sheet: caption and icon of the applet, the five pages of the tab table,
// OK and Cancel (no Apply). A page gets its initialisation when it is first shown, and only
// pages that were shown get the apply (OK) or reset (Cancel) notification.
#pragma once

#include <QDialog>
#include <array>
#include <memory>

#include "Pages.h"

class QTabWidget;
class QDialogButtonBox;

namespace zv::panel {

class PanelSheet : public QDialog {
  public:
    explicit PanelSheet(QWidget* owner);
    ~PanelSheet() override;

    PanelPage* page(Tab tab) const;
    QTabWidget* tabs() const { return m_tabs; }
    QDialogButtonBox* buttons() const { return m_buttons; }

    void accept() override;
    void reject() override;

  private:
    void showPage(int index);
    void notify(int code);

    QTabWidget* m_tabs = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
    std::array<std::unique_ptr<PanelPage>, 5> m_pages;
};

// Shows the sheet modally over owner: IDOK or IDCANCEL as PropertySheet answers, -1 when no
// window can be shown (no GUI thread in this process).
std::intptr_t showSettingsSheet(platform::HWND owner);

// Icon 114 of the applet (the sheet) and icon 101 (the control panel's entry).
QIcon sheetIcon();
QIcon appletIcon();

}  // namespace zv::panel
