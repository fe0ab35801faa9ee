// The report page: the report file written from all sections and read back, the listing of
// the maker's program folder, the product logs, and the mail that hands them to support.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Diagnosis.h"
#include "DiagnosisManager.h"

namespace zv::termprobe {

inline constexpr const char* kReportFileName = "zorreport.txt";
inline constexpr const char* kListingFileName = "zordir.txt";
inline constexpr const char* kListingBatchName = "DoZorDir.bat";
// What the report edit takes.
inline constexpr std::size_t kReportTextLimit = 64000;

// The report file read back as it is (no line-end translation), at most limit bytes; empty
// when it cannot be opened.
std::string ReadReportBack(const std::string& path, std::size_t limit = kReportTextLimit);

struct MailAttachment {
    std::string path;
    std::string name;
};

struct MailMessage {
    std::string subject;
    std::string note;
    std::string dateReceived;
    std::string originator;
    std::string recipientName;
    std::string recipientAddress;
    std::vector<MailAttachment> attachments;
};

// The PC's mail program. The default hands the message to the user's mail program with
// xdg-email, which shows it for the user to send; it never sends by itself.
class MailSeam {
  public:
    enum class Result { HandedOver, Cancelled, Failed };
    virtual ~MailSeam() = default;
    // Whether the PC has a mail program to hand a message to.
    virtual bool present();
    virtual Result send(const MailMessage& message);
};
MailSeam& mailSeam();
void setMailSeam(MailSeam* seam);  // null restores the default

// The support address: the setting "SupportMail" of HKLM "SOFTWARE\ZORVA Systems\TermProbe".
std::string SupportMailAddress();
inline constexpr const char* kDefaultSupportMail = "support@zorva-systems.de";

// The product logs: registry key, attachment name.
struct ProductLog {
    const char* key;
    const char* name;
};
extern const ProductLog kProductLogs[4];

// "dir /S" of a folder as text: each folder's heading and its entries, then its subfolders.
std::string DirectoryListing(const std::string& folder);

class ReportPage {
  public:
    struct Window {
        std::function<void(const std::string& text, const std::string& caption)> messageBox;
        std::function<void()> reportDone;  // sends WM_DIAG_REPORT_DONE to the sheet
        std::function<void()> stepDone;    // posts WM_DIAG_STEP_DONE to the sheet
    };

    // folder: where the report, the listing and the batch go (the current directory).
    ReportPage(DiagnosisManager& manager, Window window, std::string folder);

    void generate();                    // button 1023
    void runStep(std::uint32_t flags);  // WM_DIAG_RUN_STEP
    void mail();                        // button 1029
    // Copies the report file to target, replacing it; false when that fails.
    bool save(const std::string& target) const;

    const std::string& reportText() const { return m_reportText; }
    bool generated() const { return m_generated; }  // buttons 1025 and 1054 shown
    bool mailShown() const { return m_mailShown; }  // button 1029 shown
    bool automatic() const { return m_automatic; }
    bool listingMade() const { return m_listingMade; }
    const std::string& reportPath() const { return m_reportPath; }
    const std::string& listingPath() const { return m_listingPath; }
    // The message as the mail would send it now.
    MailMessage message() const;

  private:
    void makeListing();

    DiagnosisManager& m_manager;
    Window m_window;
    std::string m_folder;
    std::string m_reportText;
    std::string m_reportPath;
    std::string m_listingPath;
    std::string m_logPaths[4];
    bool m_generated = false;
    bool m_mailShown = false;
    bool m_bound = false;
    bool m_automatic = false;
    bool m_listingMade = false;
};

}  // namespace zv::termprobe
