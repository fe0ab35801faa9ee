/*
 * Answers the control panel's messages and opens the settings, either as a sheet or through a
 * batch that restarts the applet elevated. A double click runs the host's open function.
 * openSettings asks its seams for the system's state, lets openingDecision choose, and for a
 * relaunch writes the batch and hands it to startBatch.
 */
#include "PanelEntry.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>

#include "PanelFrame.h"
#include "zv/platform/cpl.h"
#include "zv/platform/path.h"

namespace zv::panel {
namespace {

namespace p = zv::platform;

// write may accept just part of the text, so the rest is sent until nothing is left.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string folderOf(std::string_view path) {
    const std::size_t at = path.find_last_of("/\\");
    return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at));
}

std::optional<std::string> writeElevationBatch(std::string_view folder,
                                               std::string_view hostFolder) {
    const std::string path = p::joinPath(folder, kBatchName);
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if something has taken the name again since the unlink; mode 0600
    // keeps the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    const bool written = writeAll(fd, elevationBatchText(hostFolder, path));
    // Closed even after a failed write, so the descriptor is not leaked; close itself can still
    // report a write error.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(path.c_str());
        // A half-written batch is removed and not reported, so it cannot be started.
        return std::nullopt;
    }
    return path;
}

std::intptr_t openSettings(const OpeningSeams& seams) {
    const std::optional<std::uint32_t> major = seams.majorVersion();
    const Opening opening =
        major ? openingDecision(*major, seams.administrator(), seams.hostProgramPath())
              : Opening::ShowSheet;
    if (opening == Opening::ShowSheet) return seams.showSheet();
    const std::string folder = seams.temporaryFolder();
    if (const auto batch = writeElevationBatch(folder, folderOf(seams.hostProgramPath()))) {
        seams.startBatch(*batch, folder);
    }
    return 0;
}

std::int32_t controlPanelAnswer(std::uint32_t message, std::intptr_t applet, void* info,
                                const EntryHost& host) {
    switch (message) {
        case p::CPL_DBLCLK:
            host.open();
            return 0;
        case p::CPL_INQUIRE:
        case p::CPL_STOP:
        case p::CPL_EXIT:
            return 0;
        case p::CPL_NEWINQUIRE: {
            // There is one applet, index 0; another index gets 1, the answer for messages not
            // handled.
            if (applet != 0) return 1;
            if (!info) return 0;
            const AppletDescription d = appletDescription();
            p::NewCplInfo record;
            record.icon = host.icon ? host.icon() : 0;
            record.name = d.name;
            record.info = d.info;
            p::writeNewCplInfo(record,
                               std::span(static_cast<std::uint8_t*>(info), p::kNewCplInfoSize));
            return 0;
        }
        default:  // CPL_INIT, CPL_GETCOUNT, CPL_SELECT and every other message
            return 1;
    }
}

}  // namespace zv::panel
