// The applet's frame without a GUI: the tab table, the control-panel description, what the
// entry answers, whether opening shows the sheet or relaunches elevated, and the batch text of
// that relaunch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zv::panel {

inline constexpr std::string_view kAppletFile = "ChiptermPanel.cpl";
inline constexpr std::string_view kHelpFile = "Chipterm Panel.hlp";
inline constexpr std::string_view kBatchName = "elevatUS.bat";
inline constexpr std::string_view kElevatedHost = "runlegacycplelevated";
inline constexpr int kSheetIcon = 114;
inline constexpr int kAppletIcon = 101;

enum class Tab { Connections, Logging, Pcsc, Defaults, Usb };

struct TabEntry {
    Tab tab;
    int dialog;
    std::uint32_t title;        // string id
    const char* procedure;      // the exported dialog procedure, null when not exported
    std::uint32_t helpContext;  // in kHelpFile
};

// In tab order; the sheet starts on the first.
std::span<const TabEntry> tabTable();
const TabEntry& tabEntry(Tab tab);

// The title of a page record: the string, cut to 63 bytes at a whole character.
std::string tabTitle(const TabEntry& entry);

// The control panel's description: the name cut to 31 bytes, the information to 63.
struct AppletDescription {
    std::string name;
    std::string info;
    int icon = kAppletIcon;
};
AppletDescription appletDescription();

// What opening the settings does.
enum class Opening { ShowSheet, RelaunchElevated };

// On a version above 5 the sheet shows only for an administrator whose applet runs under the
// system's elevated legacy-applet host (its path, compared in lower case).
Opening openingDecision(std::uint32_t majorVersion, bool administrator,
                        std::string_view hostProgramPath);

// The batch that reruns the applet elevated: the host's folder holds the elevated runner; the
// two listings only delay; the last line deletes the batch. Lines joined by "\r\n", none after
// the last.
std::string elevationBatchText(std::string_view hostFolder, std::string_view batchPath);

}  // namespace zv::panel
