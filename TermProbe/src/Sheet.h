// The diagnosis program's window: the welcome dialog, the property sheet of seven pages and
// the chain of messages that runs them in turn.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CtApiPage.h"
#include "Diagnosis.h"
#include "DiagnosisManager.h"
#include "ProblemPage.h"
#include "ReaderPage.h"
#include "ReportPage.h"
#include "zv/platform/window_qt.h"

class QTabWidget;
class QTreeWidget;
class QPushButton;

namespace zv::termprobe {

class DiagnosisSheet;

// One page: a dialog of its own template inside the sheet, with a window handle that takes the
// program's messages.
class DiagnosisPage : public QDialog {
  public:
    DiagnosisPage(int index, DiagnosisManager& manager, DiagnosisSheet& sheet);
    ~DiagnosisPage() override;

    int index() const { return m_index; }
    platform::HWND handle() const { return m_handle; }

    // WM_DIAG_RUN_STEP.
    virtual void runStep(std::uint32_t flags) = 0;
    // The page stops being the current one (kill-active).
    virtual void leave() {}

  protected:
    virtual std::optional<platform::LRESULT> message(std::uint32_t, platform::WPARAM,
                                                     platform::LPARAM) {
        return std::nullopt;
    }
    void postStepDone();
    // Tool tips on the controls: the string of the control's id, or the exception's string.
    void setControlTips(std::initializer_list<std::pair<int, std::uint32_t>> exceptions);
    template <class W>
    W* ctl(int id) const {
        return platform::control<W>(this, id);
    }

    DiagnosisManager& m_manager;
    DiagnosisSheet& m_sheet;

  private:
    int m_index;
    platform::HWND m_handle = nullptr;
};

class DiagnosisSheet : public QDialog {
  public:
    DiagnosisSheet(DiagnosisManager& manager, std::string programPath);
    ~DiagnosisSheet() override;

    // The welcome dialog, then the sheet modally: IDOK or IDCANCEL.
    int run();

    platform::HWND handle() const { return m_handle; }
    DiagnosisPage* page(int index) const { return m_pages[index]; }
    QTabWidget* tabs() const { return m_tabs; }
    QPushButton* button(int id) const;
    DiagnosisChain& chain() { return m_chain; }
    // The page's title as the sheet holds it (the section's name).
    const std::string& title(int index) const { return m_titles[index]; }

  private:
    std::optional<platform::LRESULT> message(std::uint32_t m, platform::WPARAM, platform::LPARAM);
    void takeNext();
    void currentChanged(int index);

    DiagnosisManager& m_manager;
    std::string m_programPath;
    std::array<std::string, kPageCount> m_titles;
    std::array<DiagnosisPage*, kPageCount> m_pages{};
    QTabWidget* m_tabs = nullptr;
    platform::HWND m_handle = nullptr;
    DiagnosisChain m_chain;
    int m_current = 0;
};

// The welcome dialog: 100 automatic, 101 manual, IDCANCEL exit; mail box on or off.
struct WelcomeAnswer {
    int result;
    bool mail;
};
WelcomeAnswer ShowWelcome(QWidget* parent);

// Window timers of the problem page run this much faster in tests (1: as set).
void setTimerScaleForTesting(int divisor);

// The pages, for the tests that look inside.
class SystemPageWidget;
class DriverPageWidget;
class ReaderPageWidget;
class CtApiPageWidget;
class ComponentsPageWidget;
class ProblemPageWidget;
class ReportPageWidget;

}  // namespace zv::termprobe
