/*
 * Turns the text of the relaunch batch into program starts without a command interpreter, and
 * supplies the system-backed callbacks for opening the settings. A batch is read whole under a
 * size limit, planBatch sorts its lines into commands and deletes, and runElevationBatch starts
 * the commands in order before it looks at the deletes. The process start is passed in as a
 * function, so the runner does not depend on a real one; systemOpeningSeams passes
 * startIdleProgram.
 */
#include "PanelRelaunch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "zv/platform/module.h"
#include "zv/platform/path.h"
#include "zv/platform/process.h"
#include "zv/platform/winerror.h"
#include "zv/platform/winsys.h"

namespace zv::panel {
namespace {

namespace p = zv::platform;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The word must be given in lower case, since only the line is lowered. The end or a blank has to
// follow it, so "dir" matches "DIR /s" but not "directory.exe".
bool startsWithWord(std::string_view line, std::string_view word) {
    return line.size() >= word.size() && lower(line.substr(0, word.size())) == word &&
           (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t');
}

// The line without a trailing "> NUL" and blanks.
std::string_view withoutNulRedirection(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Five characters leave room for at least one before ">nul", as in "x>nul". A line that ends
    // in "nul" without ">" before it comes back whole, apart from trailing blanks.
    if (line.size() >= 5 && lower(line.substr(line.size() - 3)) == "nul") {
        std::string_view rest = line.substr(0, line.size() - 3);
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        if (!rest.empty() && rest.back() == '>') {
            rest.remove_suffix(1);
            while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
            return rest;
        }
    }
    return line;
}

std::optional<std::string> readOwnFile(const std::string& path, std::size_t limit) {
    const int fd = p::openOwnFile(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        // Tested after each chunk, so at most limit plus 1024 bytes are held. A file of exactly
        // limit bytes passes; one byte more fails the whole read, because a cut text would run as
        // a shorter batch.
        if (text.size() > limit) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

// As far as an unprivileged process may: a raise is refused and nothing changes.
void raiseOwnPriority() { ::setpriority(PRIO_PROCESS, 0, -10); }

}  // namespace

BatchPlan planBatch(std::string_view text) {
    BatchPlan plan;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // Has to come before the tests below, or a "del" line would list ">" and "NUL" among the
        // files to delete.
        line = withoutNulRedirection(line);
        if (line.empty() || lower(line) == "@echo off" || startsWithWord(line, "dir")) continue;
        if (startsWithWord(line, "del")) {
            std::string_view files = line.substr(3);
            while (!files.empty() && (files.front() == ' ' || files.front() == '\t')) {
                files.remove_prefix(1);
            }
            for (std::string& file : p::splitCommandLine(files)) {
                if (!file.empty()) plan.deletes.push_back(std::move(file));
            }
            continue;
        }
        std::vector<std::string> argv = p::splitCommandLine(line);
        if (!argv.empty() && !argv[0].empty()) plan.commands.push_back(std::move(argv));
    }
    return plan;
}

std::string batchProgramPath(std::string_view windowsPath) {
    std::string path(windowsPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Strictly more than four characters, so a bare ".exe" does not become an empty path.
    // "C:\Host\run.EXE" gives "C:/Host/run"; the rest keeps its case.
    if (path.size() > 4 && lower(std::string_view(path).substr(path.size() - 4)) == ".exe") {
        path.resize(path.size() - 4);
    }
    return path;
}

bool runElevationBatch(const std::string& batchPath, const std::string& folder,
                       const ProgramStarter& start) {
    const std::optional<std::string> text = readOwnFile(batchPath, kMaxBatchSize);
    if (!text) return false;
    const BatchPlan plan = planBatch(*text);
    bool started = true;
    // Copied because the program path is rewritten. argv[0] exists, as planBatch stores no command
    // without a non-empty first argument. A failed start is remembered but stops neither the later
    // commands nor the delete.
    for (std::vector<std::string> argv : plan.commands) {
        argv[0] = batchProgramPath(argv[0]);
        if (!start(argv, folder)) started = false;
    }
    // A batch deletes itself; any other file it might name stays.
    for (const std::string& file : plan.deletes) {
        // An exact text comparison: the path in the batch must be spelled as batchPath is,
        // otherwise the batch stays too.
        if (file == batchPath) ::unlink(batchPath.c_str());
    }
    return started;
}

bool startIdleProgram(const std::vector<std::string>& argv, const std::string& folder,
                      pid_t* started) {
    p::StartOptions options;
    options.workingDir = folder;
    options.searchPath = false;
    options.idlePriority = true;
    pid_t pid = 0;
    const bool ok = p::startProcess(argv, options, &pid) == p::ERROR_SUCCESS;
    if (ok && started) *started = pid;
    return ok;
}

std::string temporaryFolder() {
    std::string folder = p::secureEnv("TEMP").value_or("");
    if (folder.empty()) folder = p::secureEnv("TMPDIR").value_or("");
    if (folder.empty()) folder = "/tmp";
    // realpath allocates its result, which is copied before it is freed. When it fails, for
    // instance on a folder that does not exist, the name stays as given.
    if (char* full = ::realpath(folder.c_str(), nullptr)) {
        folder = full;
        ::free(full);
    }
    return folder;
}

OpeningSeams systemOpeningSeams(std::function<std::intptr_t()> showSheet) {
    OpeningSeams seams;
    seams.majorVersion = []() -> std::optional<std::uint32_t> {
        p::OsVersionInfo info;
        if (!p::getVersionEx(&info)) return std::nullopt;
        return info.major;
    };
    seams.administrator = [] { return p::isAdministrator(); };
    seams.hostProgramPath = [] { return p::programPath(); };
    seams.temporaryFolder = [] { return temporaryFolder(); };
    seams.startBatch = [](const std::string& batch, const std::string& folder) {
        raiseOwnPriority();
        return runElevationBatch(batch, folder, [](const auto& argv, const std::string& in) {
            return startIdleProgram(argv, in);
        });
    };
    seams.showSheet = std::move(showSheet);
    return seams;
}

}  // namespace zv::panel
