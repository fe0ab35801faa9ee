// CSimpleFlexDialog: the property-set dialog (template 3009). Its property list CHotPropCtrl
// edits the items of a handle of kind 3 in place; every accepted change is written into the
// item at once, and with flag 0x20000 the host window hears of it first (message 2913) and
// may answer with orders of its own (message 2912).
#pragma once

#include <memory>

#include "PropCtrl.h"
#include "PropertySet.h"
#include "StdDialog.h"
#include "ZVLStdDlg.h"

namespace zv::stddlg {

class CSimpleFlexDialog final : public StdDialog {
  public:
    // params: what ZVLStdDialogFlexShowDialog was given; null makes the dialog refuse to run.
    CSimpleFlexDialog(std::shared_ptr<PropertySet> set, const ZVLFlexShowParams* params);
    ~CSimpleFlexDialog() override;

    CHotPropCtrl* propList() const { return m_list; }
    std::uint32_t flags() const { return m_flags; }

  protected:
    void onOk() override;
    void onCancel() override;
    std::optional<platform::LRESULT> onMessage(std::uint32_t message, platform::WPARAM wParam,
                                               platform::LPARAM lParam) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void opened();
    void onChange(int id, int value);
    void takePath(FlexItem& item, const std::optional<std::string>& path);
    void widen(int widest);
    void makeTall();
    void embed();

    const std::shared_ptr<PropertySet> m_set;
    const bool m_valid;
    const platform::HWND m_host;
    const std::uint32_t m_flags;
    CHotPropCtrl* m_list = nullptr;
    QSize m_builtSize;
    bool m_opened = false;
};

}  // namespace zv::stddlg
