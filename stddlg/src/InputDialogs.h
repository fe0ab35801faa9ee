// CInputDialog (templates 101, 3011, 3010, 3014): one line, a block of text or a password into
// the caller's buffer; CAccountDialog (3013): account name and password, checked against the
// caller's limits.
#pragma once

#include "InputModel.h"
#include "StdDialog.h"

class QLineEdit;
class QPlainTextEdit;

namespace zv::stddlg {

class CInputDialog final : public StdDialog {
  public:
    CInputDialog(platform::HWND parent, const char* caption, const char* prompt,
                 const char* defaultText, char* buffer, std::int16_t maximum, std::uint32_t flags,
                 int helpValue);
    ~CInputDialog() override;

    std::uint32_t flags() const { return m_flags; }
    QString text() const;

  protected:
    void onOk() override;
    void showEvent(QShowEvent* event) override;

  private:
    char* const m_buffer;
    const std::int16_t m_maximum;
    const std::uint32_t m_flags;
    QLineEdit* m_line = nullptr;
    QPlainTextEdit* m_block = nullptr;
    bool m_placed = false;
};

class CAccountDialog final : public StdDialog {
  public:
    CAccountDialog(platform::HWND parent, const char* caption, const char* text,
                   ZVLAccountInfo* account, std::uint32_t flags, int helpValue);

  protected:
    void onOk() override;
    void onCancel() override;

  private:
    AccountTexts texts() const;

    ZVLAccountInfo* const m_account;
    const std::uint32_t m_flags;
};

}  // namespace zv::stddlg
