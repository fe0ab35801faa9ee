/*
 * Carries out one verb of the command line: it waits, prepares work for the next start through a
 * batch file and RunOnce entries, and asks the system to shut down or restart. Run chooses the
 * steps; the batch functions share writeBatch, and sysreboot and sysshutdown share exitWith. The
 * program's own path and the notice callback are shared state behind g_mutex, to be set before Run
 * needs them. Waiting goes through the platform clock, so a test can replace it.
 */
#include "ShutDown.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "zv/platform/clock.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"
#include "zv/platform/registry.h"
#include "zv/platform/shutdown.h"
#include "zv/platform/winsys.h"
#include "zv/setup/tool_ui.h"

namespace p = zv::platform;
using std::chrono::milliseconds;

namespace shutdowntool {
namespace {

constexpr const char* kRunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce\\";
constexpr const char* kZorvaKey = "SOFTWARE\\ZORVA Systems\\";
constexpr const char* kBatchValue = "\\DelUS.bat";
constexpr std::uint32_t kMaxRunCTSetup = 4096;

constexpr const char* kNotConnected =
    "Es scheint, dass Sie ihr ZORVA Chipkartenterminal nicht\n(oder nicht richtig) an Ihren PC "
    "angeschlossen haben.\nBitte schliessen Sie umgehend ihr ZORVA Chipkartenterminal an\nund "
    "starten dann Ihren PC neu.\n \nIt seems that your ZORVA smartcard terminal is not\n(or not "
    "properly) connected to your computer. \nPlease connect your ZORVA smartcard terminal to "
    "your\ncomputer and restart your computer afterwards.";

std::mutex g_mutex;
std::string g_ownPath;
std::function<void()> g_notice;

void wait(int ms) { p::currentClock().sleepFor(milliseconds(ms)); }

// Only 4, the NT family, is excluded: an unreadable or unknown version, 0, is treated like Windows
// 9x.
bool windows9x() { return GetOS() <= 3; }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Created anew each time (create always), never through a link someone left in the drive root.
bool writeBatch(const std::vector<std::string>& lines) {
    std::string text;
    // CR LF goes between the lines and not after the last one.
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\r\n" : "") + lines[i];
    const std::string path = BatchPath();
    // O_EXCL below refuses an existing name, so an old batch has to go first. The result is
    // ignored, since there may be none.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that the descriptor is released even after a failed or short write; an
    // error from close counts as a failure too.
    return close(fd) == 0 && ok;
}

std::vector<std::string> selfDeleteBatch() {
    const std::string P = quoted(OwnPath());
    const std::string B = quoted(kBatchValue);
    // Windows does not delete a program file while it runs, so the batch repeats the deletion
    // until the file is gone and only then deletes itself.
    return {"@ECHO OFF",           ":Repeat",     "if not exist " + P + " goto weiter",
            "del " + P + " > NUL", "goto Repeat", ":weiter",
            "del " + B + " > NUL"};
}

bool setText(p::HKEY root, const char* key, const char* name, const std::string& text) {
    p::HKEY k{};
    if (p::regCreateKey(root, key, p::KEY_SET_VALUE, &k) != 0) return false;
    const std::uint32_t e =
        p::regSetValue(k, name, p::REG_SZ, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                       static_cast<std::uint32_t>(text.size() + 1));
    p::regCloseKey(k);
    return e == 0;
}

void showNotice() {
    // The callback is copied under the lock and called after its release: a notice that stays up
    // for seconds must not hold the mutex, and a callback that sets a new one would otherwise
    // deadlock.
    std::function<void()> shower;
    {
        std::lock_guard guard(g_mutex);
        shower = g_notice;
    }
    if (shower) shower();
}

void notConnected() { zv::setup::ShowMessage(kNotConnected, "ZORVA Chipkartenterminal"); }

// The privilege, then the request; then the fall-backs in order.
int exitWith(std::uint32_t first, const std::vector<std::uint32_t>& fallbacks) {
    // The result is 0 once a request is accepted, -1 without the process token, -2 without the
    // privilege and -3 when all requests are refused. The token and the privilege matter only
    // outside Windows 9x.
    if (windows9x()) {
        if (p::exitWindowsEx(first)) return 0;
    } else {
        if (!p::openProcessTokenForShutdown()) return -1;
        std::uint32_t e = 0;
        // Success of the call is not enough; the error it reports in e must be 0 as well.
        if (!p::enableShutdownPrivilege(&e) || e != 0) return -2;
        if (p::exitWindowsEx(first)) return 0;
    }
    for (std::uint32_t flags : fallbacks) {
        if (p::exitWindowsEx(flags)) return 0;
    }
    return -3;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int GetOS() {
    p::OsVersionInfo v;
    if (!p::getVersionEx(&v)) return 0;
    switch (v.platformId) {
        case p::VER_PLATFORM_WIN32s:
            return 1;
        case p::VER_PLATFORM_WIN32_WINDOWS:
            // Minor version 0 gives 2; others, such as 10 or 90, give 3.
            return v.minor == 0 ? 2 : 3;
        case p::VER_PLATFORM_WIN32_NT:
            return 4;
        default:
            return 0;
    }
}

std::string BatchPath() { return p::joinPath(p::driveRootFolder(), "DelUS.bat"); }

void SetOwnPath(std::string path) {
    std::lock_guard guard(g_mutex);
    g_ownPath = std::move(path);
}

std::string OwnPath() {
    std::lock_guard guard(g_mutex);
    // An empty path means "not set", so SetOwnPath with an empty string goes back to the real
    // program file.
    return g_ownPath.empty() ? p::programPath() : g_ownPath;
}

void SetNoticeShower(std::function<void()> shower) {
    std::lock_guard guard(g_mutex);
    g_notice = std::move(shower);
}

void WaitFor_DRVBIN_Bat() {
    // The batch starts this program again with RESTORE, a verb that Run handles. When it cannot be
    // written, no RunOnce entry is made that would point to nothing.
    if (!writeBatch({"@ECHO OFF", quoted(OwnPath()) + " RESTORE"})) return;
    setText(p::HKEY_CURRENT_USER, kRunOnce, "delusbat", kBatchValue);
}

void DelUS_BAT() {
    // This replaces the batch of WaitFor_DRVBIN_Bat, as both use the same file, and registers it
    // for the machine instead of the user.
    if (!writeBatch(selfDeleteBatch())) return;
    setText(p::HKEY_LOCAL_MACHINE, kRunOnce, "delusbat", kBatchValue);
}

// The batch is written as always; its work is done here at once, since this system lets a
// running program's file be deleted: the program file, then the batch.
void DeleteExecutableBF() {
    // If the batch cannot be written, the program file stays.
    if (!writeBatch(selfDeleteBatch())) return;
    unlink(OwnPath().c_str());
    unlink(BatchPath().c_str());
}

int RestoreRunCTSetup_Reg() {
    p::HKEY k{};
    if (p::regOpenKey(p::HKEY_LOCAL_MACHINE, kZorvaKey, p::KEY_QUERY_VALUE | p::KEY_SET_VALUE, &k))
        return -1;
    std::string text(kMaxRunCTSetup, '\0');
    std::uint32_t size = kMaxRunCTSetup, type = 0;
    std::uint32_t e = p::regQueryValue(k, "RunCTSetup", &type,
                                       reinterpret_cast<std::uint8_t*>(text.data()), &size);
    // Only text types are taken over; anything else counts as no continuation.
    if (e != 0 || (type != p::REG_SZ && type != p::REG_EXPAND_SZ)) {
        p::regCloseKey(k);
        return -1;
    }
    text.resize(std::char_traits<char>::length(text.c_str()));
    // Into the user's RunOnce first: the continuation is never lost between the two writes.
    if (!setText(p::HKEY_CURRENT_USER, kRunOnce, "RunCTSetup", text)) {
        // The machine's value is still there, so a later run can try again.
        p::regCloseKey(k);
        return -1;
    }
    e = p::regDeleteValue(k, "RunCTSetup");
    p::regCloseKey(k);
    // With -1 from this line the text is already in RunOnce, but the old value could not be
    // removed.
    return e == 0 ? 0 : -1;
}

int CheckForW98DriverDB() {
    const std::string db = p::joinPath(p::joinPath(p::windowsFolder(), "INF"), "drvidx.bin");
    // Without the file this takes 13 times 3 s, 39 s in all, before the user is told. The wait
    // comes before the answer, so even a file found at the first look costs 3 s.
    for (int attempt = 0; attempt < 13; ++attempt) {
        const bool found = access(db.c_str(), F_OK) == 0;
        wait(3000);
        if (found) return 0;
    }
    notConnected();
    return -1;
}

int sysreboot() {
    return exitWith(p::EWX_REBOOT,
                    {p::EWX_REBOOT, p::EWX_SHUTDOWN, p::EWX_SHUTDOWN | p::EWX_FORCE});
}

int sysshutdown() { return exitWith(p::EWX_SHUTDOWN, {p::EWX_SHUTDOWN | p::EWX_FORCE}); }

int Run(const std::vector<std::string>& args) {
    std::string line;
    // The arguments are joined with blanks, so a verb counts only when it is the whole line:
    // "drvbin x" ends in the last branch.
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
    const std::string verb = lower(line);
    if (verb == "norebootdrvbin") {
        wait(5000);
        WaitFor_DRVBIN_Bat();
    } else if (verb == "drvbin") {
        wait(5000);
        WaitFor_DRVBIN_Bat();
        wait(2);
        sysshutdown();
    } else if (verb == "rebootonly") {
        wait(5000);
        sysreboot();
    } else if (verb == "restore") {
        wait(3000);
        // The result is not checked: the steps below also run when there is no continuation to
        // move.
        RestoreRunCTSetup_Reg();
        DelUS_BAT();
        if (CheckForW98DriverDB() == 0) {
            wait(1000);
            showNotice();
            sysreboot();
        }
    } else if (verb == "test") {
        notConnected();
        wait(1000);
        showNotice();
    } else {
        // Reached by an empty line or an unknown one. Windows 9x leaves the deletion to the next
        // start and asks for shutdown after 9 s; NT deletes at once and asks after 6 s.
        if (windows9x()) {
            wait(8000);
            DelUS_BAT();
        } else {
            wait(5000);
            DeleteExecutableBF();
        }
        wait(1000);
        sysshutdown();
    }
    return 0;
}

}  // namespace shutdowntool
