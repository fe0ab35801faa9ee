/*
 * Writes the diagnosis report, makes a folder listing next to it and hands both to the mail
 * program, along with the product logs that can be opened. generate does the file work and sets
 * the paths and flags that message, mail and save rely on, so it has to run first. runStep is the
 * automatic way through: generate, then mail if the flags ask for it. Mail goes through
 * mailSeam(), which is the xdg-email sender unless setMailSeam put another in its place.
 */
#include "ReportPage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "CtApiPage.h"
#include "Texts.h"
#include "zv/platform/path.h"
#include "zv/platform/registry.h"

extern char** environ;

namespace zv::termprobe {

namespace p = zv::platform;

std::string ReadReportBack(const std::string& path, std::size_t limit) {
    std::string out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::array<char, 2048> piece{};
    // Each read is cut to what the limit still allows: a limit of 5000 is read as 2048, 2048 and
    // 904 bytes. A short last read ends the loop, and gcount() keeps just the bytes it got.
    while (out.size() < limit && in) {
        in.read(piece.data(),
                static_cast<std::streamsize>(std::min(piece.size(), limit - out.size())));
        out.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    return out;
}

// ---- mail -------------------------------------------------------------------------------------

namespace {

std::optional<std::string> findInPath(const char* program) {
    const std::optional<std::string> path = p::env("PATH");
    if (!path) return std::nullopt;
    std::size_t at = 0;
    while (at <= path->size()) {
        std::size_t end = path->find(':', at);
        if (end == std::string::npos) end = path->size();
        const std::string folder = path->substr(at, end - at);
        // An empty PATH entry traditionally means the working folder; it is skipped, so it cannot
        // supply the program.
        if (!folder.empty()) {
            const std::string file = p::joinPath(folder, program);
            if (access(file.c_str(), X_OK) == 0) return file;
        }
        at = end + 1;
    }
    return std::nullopt;
}

MailSeam g_defaultMail;
MailSeam* g_mail = nullptr;

std::optional<std::string> regString(p::HKEY root, const char* key, const char* value,
                                     std::uint32_t limit) {
    p::HKEY k{};
    if (p::regOpenKey(root, key, p::KEY_READ, &k) != 0) return std::nullopt;
    std::vector<std::uint8_t> data(limit + 1, 0);
    std::uint32_t size = limit;
    std::uint32_t type = 0;
    const std::uint32_t rc = p::regQueryValue(k, value, &type, data.data(), &size);
    // Closed before the result is looked at, so that no return below leaks the key.
    p::regCloseKey(k);
    // A REG_EXPAND_SZ text comes back as stored, with its variables not expanded.
    if (rc != 0 || (type != p::REG_SZ && type != p::REG_EXPAND_SZ)) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(data.data()), std::min(size, limit));
    // The stored size may count the ending zero and bytes after it, so the text is cut at the
    // first zero.
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

bool MailSeam::present() { return findInPath("xdg-email").has_value(); }

MailSeam::Result MailSeam::send(const MailMessage& message) {
    const std::optional<std::string> program = findInPath("xdg-email");
    if (!program) return Result::Failed;
    // Each part its own argument: no shell ever reads the paths or texts.
    std::vector<std::string> args = {*program,        "--utf8", "--subject",
                                     message.subject, "--body", message.note};
    for (const MailAttachment& a : message.attachments) {
        args.push_back("--attach");
        args.push_back(a.path);
    }
    args.push_back(message.recipientAddress);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are taken only once args is complete; a
    // later push_back could move the strings and leave them dangling.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program->c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return Result::Failed;
    int status = 0;
    // A signal can interrupt the wait with EINTR; it is then repeated, so the child is still
    // reaped and its exit code read. The caller is blocked until the mail program ends.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Result::HandedOver : Result::Failed;
}

MailSeam& mailSeam() { return g_mail ? *g_mail : g_defaultMail; }
// The pointer is kept but not owned: the object must live until another is set. Null brings the
// default back.
void setMailSeam(MailSeam* seam) { g_mail = seam; }

std::string SupportMailAddress() {
    return regString(p::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems\\TermProbe", "SupportMail",
                     259)
        .value_or(kDefaultSupportMail);
}

// The position here is also the index into m_logPaths, so the order ties generate and message
// together. The second text is the attachment's name, whatever the file at LogPath is called.
const ProductLog kProductLogs[4] = {
    {"SOFTWARE\\ZORVA Systems\\ZORVA Portakey\\tpdisrv", "service.log"},
    {"SOFTWARE\\ZORVA Systems\\ZORVA Portakey", "Portakey.log"},
    {"SOFTWARE\\ZORVA Systems\\ZORVA Quick Key", "csp.log"},
    {"SOFTWARE\\ZORVA Systems\\ZORVA Passgate", "zorpwdapi.log"},
};

// ---- listing ------------------------------------------------------------------------------

namespace {

void listFolder(const std::string& folder, std::string& out) {
    out += " Directory of " + folder + "\r\n\r\n";
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> items;
    // The iterator gives entries in no fixed order, so they are collected and sorted first. A
    // folder that cannot be opened gives just its heading.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) items.push_back(e);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    for (const auto& e : items) {
        struct stat st {};
        // lstat describes a symbolic link itself, not its target, so a link to a folder is not
        // shown as <DIR>.
        if (lstat(e.path().c_str(), &st) != 0) continue;
        char when[32] = {};
        std::tm tm{};
        const std::time_t t = st.st_mtime;
        localtime_r(&t, &tm);
        std::strftime(when, sizeof when, "%d.%m.%Y  %H:%M", &tm);
        char size[32] = {};
        // Both forms are 14 wide, so the names line up: 1234 is written as ten spaces and the
        // digits.
        if (S_ISDIR(st.st_mode))
            std::snprintf(size, sizeof size, "%-14s", "<DIR>");
        else
            std::snprintf(size, sizeof size, "%14lld", static_cast<long long>(st.st_size));
        out += std::string(when) + "    " + size + " " + e.path().filename().string() + "\r\n";
    }
    out += "\r\n";
}

}  // namespace

std::string DirectoryListing(const std::string& folder) {
    std::string out;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "File Not Found\r\n";
    }
    listFolder(folder, out);
    for (const std::string& sub : CollectDirectories(folder)) listFolder(sub, out);
    return out;
}

// ---- the page -----------------------------------------------------------------------------

ReportPage::ReportPage(DiagnosisManager& manager, Window window, std::string folder)
    : m_manager(manager), m_window(std::move(window)), m_folder(std::move(folder)) {}

void ReportPage::makeListing() {
    const std::optional<std::string> programFiles =
        regString(p::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                  "ProgramFilesDir", 259);
    // Returning here leaves m_listingMade as it is, and message attaches the listing only when
    // that is set.
    if (!programFiles) return;
    const std::string maker = p::joinPath(*programFiles, "ZORVA SYSTEMS");
    // The batch is kept as the record of what was listed; the listing is made here, so that no
    // command is ever built from the registry's text.
    const std::string batch = p::joinPath(m_folder, kListingBatchName);
    {
        std::ofstream out(batch, std::ios::binary | std::ios::trunc);
        out << "dir \"" << maker << "\" /S >> \"" << m_listingPath << "\"";
    }
    // Opened to append, like the >> in the batch text, so a listing already in the file stays in
    // front of the new one. The batch itself is replaced each time.
    std::ofstream listing(m_listingPath, std::ios::binary | std::ios::app);
    listing << DirectoryListing(maker);
    m_listingMade = true;
}

void ReportPage::generate() {
    // A stop answer shows the prompt again as a message and writes no files. reportDone follows in
    // both cases. On the other path the report must be written before it is read back, and
    // m_listingPath set before makeListing uses it.
    if (m_manager.AskSkipMissing() == 0) {
        m_window.messageBox(m_manager.TakeLastPrompt(), "");
    } else {
        const std::string report = p::joinPath(m_folder, kReportFileName);
        m_manager.WriteReport(report);
        m_reportText = ReadReportBack(report);
        m_generated = true;
        m_reportPath = report;
        m_listingPath = p::joinPath(m_folder, kListingFileName);
        makeListing();
        for (int i = 0; i < 4; ++i) {
            if (std::optional<std::string> path =
                    regString(p::HKEY_LOCAL_MACHINE, kProductLogs[i].key, "LogPath", 259))
                m_logPaths[i] = *path;
        }
        m_bound = true;
        if (mailSeam().present()) m_mailShown = true;
    }
    m_window.reportDone();
}

void ReportPage::runStep(std::uint32_t flags) {
    // Set before mail() runs, because that reports the step as done only in the automatic run.
    m_automatic = true;
    generate();
    if ((flags & 0x1) && mailSeam().present()) mail();
}

MailMessage ReportPage::message() const {
    MailMessage m;
    m.subject = kReportFileName;
    m.dateReceived = "2004/03/23 12:00";
    m.originator = "ONE";
    m.recipientName = "ZORVA Systems, Diagnose";
    m.recipientAddress = SupportMailAddress();
    m.attachments.push_back({m_reportPath, kReportFileName});
    if (m_listingMade) m.attachments.push_back({m_listingPath, kListingFileName});
    for (int i = 0; i < 4; ++i) {
        if (m_logPaths[i].empty()) continue;
        // Opening the file is the test: a log that is gone or may not be read is left out of the
        // mail.
        const int fd = open(m_logPaths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        close(fd);
        m.attachments.push_back({m_logPaths[i], kProductLogs[i].name});
    }
    // One attachment means the report alone; with the listing and two logs there are four, and the
    // note uses the plural.
    m.note = m.attachments.size() == 1 ? "Please check attached diagnose file...\r\n"
                                       : "Please check attached diagnose files...\r\n";
    return m;
}

void ReportPage::mail() {
    // Both flags are set by generate once the report path and the log paths are in place, so
    // nothing is sent before that.
    if (!m_bound || !m_generated) return;
    const MailSeam::Result result = mailSeam().send(message());
    if (result != MailSeam::Result::HandedOver || !m_automatic) return;
    // We know the mail program has it, not that the user sent it.
    m_window.messageBox(text(ids::MailHandedOver), text(ids::MailCaption));
    m_window.stepDone();
}

bool ReportPage::save(const std::string& target) const {
    // With an error code passed in, a failed copy returns false instead of throwing.
    std::error_code ec;
    return std::filesystem::copy_file(m_reportPath, target,
                                      std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace zv::termprobe
