// The applet's entry as the control panel calls it, and opening the settings: the sheet, or
// the elevated relaunch through its batch. What the system answers comes through seams, so the
// logic runs in tests as on any Windows version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv::panel {

struct OpeningSeams {
    // The major version number; none when it cannot be read (then the sheet opens).
    std::function<std::optional<std::uint32_t>()> majorVersion;
    std::function<bool()> administrator;
    // The full path of the program that hosts the applet.
    std::function<std::string()> hostProgramPath;
    // The user's temporary folder (TEMP expanded, long form).
    std::function<std::string()> temporaryFolder;
    // Starts the batch hidden, suspended, at idle priority, in its folder, and resumes it;
    // false when it cannot be started.
    std::function<bool(const std::string& batchPath, const std::string& folder)> startBatch;
    // Shows the sheet modally; its result.
    std::function<std::intptr_t()> showSheet;
};

// CPL_DBLCLK: the sheet's result, or 0 after a relaunch (or when it could not be made).
std::intptr_t openSettings(const OpeningSeams& seams);

// Writes the relaunch batch into folder; its path, or none when it cannot be created. The
// folder may be shared, so a file or link already there is removed and the batch made anew,
// never written through a link.
std::optional<std::string> writeElevationBatch(std::string_view folder,
                                               std::string_view hostFolder);

// The folder of a path with either separator; "" when it has none.
std::string folderOf(std::string_view path);

struct EntryHost {
    // Icon 101 of the applet as a handle value (0: none).
    std::function<std::uint32_t()> icon;
    std::function<std::intptr_t()> open;
};

// What CPlApplet answers; info receives the 244-byte record of CPL_NEWINQUIRE.
std::int32_t controlPanelAnswer(std::uint32_t message, std::intptr_t applet, void* info,
                                const EntryHost& host);

}  // namespace zv::panel
