// The seven pages of the diagnosis sheet: each runs its step on the model of its own and
// shows what it found.
#pragma once

#include <QTimer>
#include <map>

#include "ComponentsPage.h"
#include "Sheet.h"

// Declared by name only, as the page keeps just a pointer; Pages.cpp includes the library's
// header.
struct ZVLStdDialogHandle;

namespace zv::termprobe {

class SystemPageWidget : public DiagnosisPage {
  public:
    SystemPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet);
    void runStep(std::uint32_t flags) override;
};

class DriverPageWidget : public DiagnosisPage {
  public:
    DriverPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet);
    void runStep(std::uint32_t flags) override;
    void examine();  // button 1004
};

class ReaderPageWidget : public DiagnosisPage {
  public:
    ReaderPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet);
    void runStep(std::uint32_t flags) override;
    void scan();  // button 1001
    const ReaderBoxes& boxes() const { return m_boxes; }

  private:
    bool bind();
    void showBoxes();
    // Renewed by each scan; emptied when binding fails.
    TermKitBinding m_binding;
    ReaderBoxes m_boxes;
    std::vector<ReaderListItem> m_list;
};

class CtApiPageWidget : public DiagnosisPage {
  public:
    CtApiPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet);
    void runStep(std::uint32_t flags) override;
    void search();  // button 1009
    // After changing the records call showSelection(), because search() first reads the rows back
    // and would undo the change.
    std::vector<DriveRecord>& drives() { return m_drives; }
    void showSelection();

  protected:
    std::optional<platform::LRESULT> message(std::uint32_t m, platform::WPARAM,
                                             platform::LPARAM) override;

  private:
    void takeSelection();
    std::vector<DriveRecord> m_drives;
    // Set by message() while search() is still running, on the same thread, and reset at the start
    // of each search.
    bool m_cancel = false;
    // Null while no progress dialog is open; the hooks test it before use.
    ZVLStdDialogHandle* m_progress = nullptr;
};

class ComponentsPageWidget : public DiagnosisPage {
  public:
    ComponentsPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet);
    void runStep(std::uint32_t flags) override;
    void examine();  // button 1038
};

class ProblemPageWidget : public DiagnosisPage {
  public:
    ProblemPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet);
    void runStep(std::uint32_t flags) override;
    // Called by the sheet when another tab becomes current.
    void leave() override;
    ProblemPage& model() { return m_model; }
    // A window timer's tick, as the timer gives it.
    void fire(int timer) { m_model.timer(timer); }

  private:
    ProblemPage m_model;
    // Built after m_model and destroyed before it, so the model's constructor and destructor must
    // not use the timer callbacks. The page owns the timers as their Qt parent.
    std::map<int, QTimer*> m_timers;
};

class ReportPageWidget : public DiagnosisPage {
  public:
    ReportPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet);
    void runStep(std::uint32_t flags) override;
    void generate();  // button 1023
    void copy();      // button 1025
    void mail();      // button 1029
    void save();      // button 1054
    ReportPage& model() { return m_model; }

  private:
    // Hides QWidget::show(), which is not virtual: inside this class show() fills in the report,
    // while Qt still shows the widget in its own way.
    void show();
    ReportPage m_model;
};

}  // namespace zv::termprobe
