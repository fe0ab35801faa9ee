// CProgressDialog: the progress window (template 129) with texts, an icon, a picture, a bar and
// one button that posts the caller's message to the caller's window.
#pragma once

#include "ProgressModel.h"
#include "StdDialog.h"
#include "ZVLStdDlg.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zv::stddlg {

class CProgressDialog final : public StdDialog, private ProgressView {
  public:
    explicit CProgressDialog(const ZVLProgressCreateInfo& info);

    const ZVLProgressCreateInfo& createInfo() const { return m_info; }
    QPushButton* button() const { return m_button; }
    QProgressBar* bar() const { return m_bar; }
    QLabel* text(int id) const;

  protected:
    void onOk() override {}
    void onCancel() override;
    std::optional<platform::LRESULT> onMessage(std::uint32_t message, platform::WPARAM wParam,
                                               platform::LPARAM lParam) override;

  private:
    void setCaption(const char* text) override;
    void setText(int id, const char* text) override;
    void setIcon(platform::HICON icon) override;
    void setPosition(int position) override;
    void setPicture(platform::HBITMAP bitmap) override;

    const ZVLProgressCreateInfo m_info;
    QPushButton* m_button;
    QProgressBar* m_bar;
    QLabel* m_icon;
    platform::HBITMAP m_picture = nullptr;
};

}  // namespace zv::stddlg
