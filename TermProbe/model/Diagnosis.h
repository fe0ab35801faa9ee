// The program's window messages, the page table and the chain that runs the pages in turn.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zv/platform/threads.h"

namespace zv::termprobe {

// WM_USER + 2003 to WM_USER + 2007.
inline constexpr std::uint32_t WM_DIAG_REPORT_DONE = platform::WM_USER + 2003;
inline constexpr std::uint32_t WM_DIAG_NEXT_STEP = platform::WM_USER + 2004;
inline constexpr std::uint32_t WM_DIAG_RUN_STEP = platform::WM_USER + 2005;
inline constexpr std::uint32_t WM_DIAG_STEP_DONE = platform::WM_USER + 2006;
inline constexpr std::uint32_t WM_DIAG_CANCEL_SEARCH = platform::WM_USER + 2007;
static_assert(WM_DIAG_REPORT_DONE == 3027 && WM_DIAG_CANCEL_SEARCH == 3031);

// Run flags, the wParam of WM_DIAG_RUN_STEP.
inline constexpr std::uint32_t kRunMailReport = 0x1;  // the report page mails by itself

// Page indexes; each is also its section's index.
enum PageIndex : int {
    kSystemPage = 0,
    kDriverPage = 1,
    kReaderPage = 2,
    kCtApiPage = 3,
    kComponentsPage = 4,
    kProblemPage = 5,
    kReportPage = 6,
};
inline constexpr int kPageCount = 7;

struct PageRow {
    const char* className;
    int dialog;           // template id
    std::uint32_t title;  // tab title string
    std::uint32_t description;
    bool required;
};
extern const std::array<PageRow, kPageCount> kPageTable;

// Ids of the welcome dialog's results and of the program's pictures.
inline constexpr int kWelcomeDialog = 130;
inline constexpr int kWelcomeAutomatic = 100;
inline constexpr int kWelcomeManual = 101;
inline constexpr int kProgramIcon = 128;
inline constexpr int kWelcomeBitmap = 131;

// The sheet's state of the chain: which page it activates next, with which run flags.
class DiagnosisChain {
  public:
    struct Step {
        int page;
        std::uint32_t runFlags;
    };

    void setAutomatic(bool on) { m_automatic = on; }
    bool automatic() const { return m_automatic; }
    void setRunFlags(std::uint32_t flags) { m_runFlags = flags; }
    std::uint32_t runFlags() const { return m_runFlags; }
    int nextPage() const { return m_next; }

    // WM_DIAG_NEXT_STEP: the page to activate and run, or nothing once all were taken.
    std::optional<Step> nextStep();
    // WM_DIAG_STEP_DONE: the next page, or nothing when the sheet closes with OK.
    std::optional<Step> stepDone() { return nextStep(); }

  private:
    bool m_automatic = false;
    std::uint32_t m_runFlags = 0;
    int m_next = 0;
};

}  // namespace zv::termprobe
