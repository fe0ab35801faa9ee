// A form: a dialog the library builds control by control and drives field by field. The
// helper only shows it and reports what the user does; what a click or a choice means is the
// library's to decide, and the form closes only when the library closes it. Lists keep the
// entries in the order the library sent them.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "dialog_windows.h"

class QAbstractButton;

namespace zvdialog {

class FormWindow final : public QWidget, public HelperWindow {
  public:
    // A report: the control, its kind ("click", "dblclick", "select", "change", "check",
    // "close") and its text.
    using Reporter = std::function<void(int control, const char* kind, const std::string& text)>;
    explicit FormWindow(Reporter report);

    QWidget* widget() override { return this; }
    void set(const std::string& field, const std::string& value) override;
    void control(int id, const std::string& kind, int x, int y, int width, int height,
                 const std::string& text) override;
    void item(int id, const std::string& text) override;
    void run() override;

    // The widget of a control id, for tests.
    QWidget* controlWidget(int id) const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    Reporter m_report;
    std::map<int, QWidget*> m_controls;
    QAbstractButton* m_default = nullptr;
};

}  // namespace zvdialog
