// CLogDialog: the modeless log window (template 3007): a list of lines, a status line and a row
// of action buttons from the caller's tab records. Return and Escape do not close it; only its
// delete export does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "LogModel.h"
#include "StdDialog.h"
#include "ZVLStdDlg.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace zv::stddlg {

struct LogWindow;

class CLogDialog final : public StdDialog {
  public:
    CLogDialog(ZVLLogInfo* info, std::weak_ptr<LogWindow> state);
    ~CLogDialog() override;

    // Each pumps the window afterwards unless told not to (a batch pumps once at its end).
    void addLine(const std::string& text, bool pump = true);
    void change(const std::string& caption, const std::string& status, bool pump = true);

    QListWidget* list() const { return m_list; }
    QLineEdit* status() const { return m_status; }
    const std::vector<QPushButton*>& tabButtons() const { return m_tabs; }
    // Inside one of its own handlers, where it must not be deleted at once.
    bool busy() const { return m_busy > 0; }

  protected:
    void onOk() override {}
    void onCancel() override {}
    std::optional<platform::LRESULT> onMessage(std::uint32_t message, platform::WPARAM wParam,
                                               platform::LPARAM lParam) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void act(std::size_t tab);
    void layoutTabs();

    ZVLLogInfo* const m_info;
    const std::weak_ptr<LogWindow> m_state;
    QListWidget* m_list;
    QLineEdit* m_status;
    QWidget* m_row;
    std::vector<QPushButton*> m_tabs;
    LogLines m_lines;
    int m_busy = 0;
};

}  // namespace zv::stddlg
