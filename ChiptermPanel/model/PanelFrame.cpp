/*
 * Supplies the panel's fixed data and decisions: the tab table, titles and applet texts cut to
 * their field sizes, the choice between sheet and elevated relaunch, and the text of the relaunch
 * batch. The functions keep no state; their results follow from the arguments, the table and the
 * text resources.
 */
#include "PanelFrame.h"

#include <algorithm>
#include <cctype>

#include "PanelTexts.h"
#include "zv/platform/strings.h"

namespace zv::panel {
namespace {

constexpr TabEntry kTabs[] = {
    {Tab::Connections, 202, ids::TabConnections, "TabsDlgProc_PortList", 10910},
    {Tab::Logging, 201, ids::TabLogging, "TabsDlgProc_1", 10920},
    {Tab::Pcsc, 3001, ids::TabPcsc, "TabsDlgProc_PCSCSettings", 10940},
    {Tab::Defaults, 200, ids::TabDefaults, nullptr, 10960},
    {Tab::Usb, 107, ids::TabUsb, "TabsDlgProc_USBSettings", 10930},
};

std::string fitted(std::string text, std::size_t limit) {
    text.resize(platform::utf8FitLength(text, limit));
    return text;
}

}  // namespace

std::span<const TabEntry> tabTable() { return kTabs; }

// The search result is used without a check for the end, so a new Tab value needs its row in
// kTabs.
const TabEntry& tabEntry(Tab tab) {
    return *std::find_if(std::begin(kTabs), std::end(kTabs),
                         [tab](const TabEntry& e) { return e.tab == tab; });
}

std::string tabTitle(const TabEntry& entry) { return fitted(text(entry.title), 63); }

// The limits leave room for a terminating zero in the 32- and 64-character fields of the control
// panel record.
AppletDescription appletDescription() {
    return {fitted(text(ids::AppletName), 31), fitted(text(ids::AppletInfo), 63), kAppletIcon};
}

Opening openingDecision(std::uint32_t majorVersion, bool administrator,
                        std::string_view hostProgramPath) {
    if (majorVersion <= 5) return Opening::ShowSheet;
    if (!administrator) return Opening::RelaunchElevated;
    std::string lower(hostProgramPath);
    // tolower needs a non-negative value, hence unsigned char. kElevatedHost must be lower case to
    // match.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(kElevatedHost) == std::string::npos ? Opening::RelaunchElevated
                                                          : Opening::ShowSheet;
}

// hostFolder comes without a trailing separator. The last line deletes the batch itself, so it
// must stay last.
std::string elevationBatchText(std::string_view hostFolder, std::string_view batchPath) {
    std::string command = "\"";
    command.append(hostFolder);
    command += "\\runlegacycplelevated.exe\" shell32.dll,Control_RunDLL \"";
    command.append(kAppletFile);
    command += "\"";
    std::string text = "@ECHO OFF\r\ndir  /w > NUL\r\ndir  /w > NUL\r\n";
    text += command;
    text += "\r\ndel \"";
    text.append(batchPath);
    text += "\" > NUL";
    return text;
}

}  // namespace zv::panel
