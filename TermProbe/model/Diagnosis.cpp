/*
 * Holds the table of the seven pages and the counter that hands them out in order.
 */
#include "Diagnosis.h"

namespace zv::termprobe {

// Rows follow PageIndex, so a new page needs its row at the same place.
const std::array<PageRow, kPageCount> kPageTable = {{
    {"CSystemDiagnosisDlg", 108, 108, 1005, true},
    {"CDriverDiagnosisDlg", 106, 106, 1050, true},
    {"CReaderDiagnosisDlg", 107, 107, 1000, true},
    {"CCTAPIDiagnosisDlg", 109, 109, 1008, true},
    {"CInstalledKomponentsDlg", 111, 111, 1036, true},
    {"CProblemDescriptionDlg", 112, 112, 1053, true},
    {"CReportDlg", 110, 110, 1003, false},
}};

// The counter only goes up, so after page 6 each call gives nothing.
std::optional<DiagnosisChain::Step> DiagnosisChain::nextStep() {
    if (m_next >= kPageCount) return std::nullopt;
    return Step{m_next++, m_runFlags};
}

}  // namespace zv::termprobe
