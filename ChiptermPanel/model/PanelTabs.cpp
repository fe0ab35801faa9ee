/*
 * Maps between stored values, control states, menu commands and display texts for the tabs, mostly
 * by small constant tables. The functions keep no state, and some work as pairs: pcscShow with
 * pcscApply, whoMayChangeRadio with whoMayChangeApply. Unknown input falls to a default or to an
 * empty optional, not to an error. The returned spans point at constant tables, so callers may
 * keep them.
 */
#include "PanelTabs.h"

#include <cstdio>
#include <cstring>

#include "PanelTexts.h"
#include "PortTypes.h"

namespace zv::panel {
namespace {

// Row and value part at the end: value 7 is in row 6 and there is no level 6, so a level must go
// through logLevelRow to find its row.
constexpr LogLevelEntry kLogLevels[] = {
    {0, "Level 0 - NONE"},     {1, "Level 1 - CTAPI"},   {2, "Level 2 - PROTOKOLL"},
    {3, "Level 3 - RAWPROTO"}, {4, "Level 4 - TIMELOG"}, {5, "Level 5 - TIMEDIV"},
    {7, "Level F - ALL"},
};

struct OpenError {
    int result;
    const char* text;
};
constexpr OpenError kOpenErrors[] = {
    {2, "The specified file was not found."},
    {3, "The specified path was not found."},
    {11, "The file is invalid (non-Win32® .exe or error in .exe image)."},
    {5, "The operating system denied access to the specified file."},
    {27, "The file name association is incomplete or invalid."},
    {30,
     "The DDE transaction could not be completed because other DDE transactions were being "
     "processed."},
    {29, "The DDE transaction failed."},
    {28, "The DDE transaction could not be completed because the request timed out."},
    {32, "The specified dynamic-link library was not found."},
    {31, "There is no application associated with the given file name extension."},
    {8, "There was not enough memory to complete the operation."},
    {26, "A sharing violation occurred."},
};

constexpr Choice kGetPortTypes[] = {
    {0, ids::GetPortDefault}, {1, ids::GetPortAsk}, {2, ids::GetPortOnlyDefault}};
constexpr Choice kSetPortTypes[] = {
    {0, ids::SetPortAlways}, {1, ids::SetPortOnOk}, {2, ids::SetPortNever}};

constexpr MenuEntry kScanMenu[] = {
    {16, ids::ScanPcsc}, {4, ids::ScanSerial}, {8, ids::ScanUsb}, {0, 0}, {2, ids::ScanAll}};

// Command 5 has to stay last, since portMenu removes it with pop_back.
constexpr MenuEntry kPortMenu[] = {{1, ids::MenuProperties}, {2, ids::MenuDelete},
                                   {3, ids::MenuValidate},   {4, ids::MenuScan},
                                   {6, ids::MenuConfigure},  {5, ids::MenuConnectFound}};

// Scan flags in the order they are tested, with the class and title they choose.
struct ScanRow {
    int flag;
    ScanChoice choice;
};
// The first matching row wins: flags 12 hold both 4 and 8 and give class 0. The flags are the
// command numbers of kScanMenu.
constexpr ScanRow kScanRows[] = {
    {2, {4, ids::TitleScanAll}},
    {4, {0, ids::TitleScanSerial}},
    {8, {1, ids::TitleScanUsb}},
    {16, {2, ids::TitleScanPcsc}},
};

// Measures first, then prints. For "Port Index %d" with 12, n is 13, the buffer gets 14 bytes to
// hold the zero and is cut back to 13. Strings must be passed as c_str(), because the arguments go
// to a C variadic function.
std::string formatted(const char* format, auto... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, args...);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::span<const LogLevelEntry> logLevels() { return kLogLevels; }

std::optional<std::size_t> logLevelRow(std::uint32_t level) {
    for (std::size_t i = 0; i < std::size(kLogLevels); ++i) {
        if (kLogLevels[i].value == level) return i;
    }
    return std::nullopt;
}

std::optional<std::string_view> openErrorText(std::intptr_t result) {
    for (const OpenError& e : kOpenErrors) {
        if (e.result == result) return e.text;
    }
    return std::nullopt;
}

std::uint32_t pcscServiceText(std::optional<std::uint32_t> establishResult) {
    if (!establishResult) return ids::NoPcsc;
    switch (*establishResult) {
        case 0:
            return ids::ServiceRunning;
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED:
            return ids::ServiceStopped;
        // Another failure tells nothing certain about the service state, only that the establish
        // function exists.
        default:
            return ids::ServicePresent;
    }
}

PcscControls pcscShow(const PcscParams& params) {
    PcscControls c;
    c.noZorvaCommands = params.param0 != 0;
    c.adaptAttributes = params.param1 == 0;
    c.transparent = params.param1 == 1;
    c.radiosEnabled = true;
    c.noPowerCycle = params.param2 != 0;
    c.readerInputOutput = params.param4 != 0;
    // Runs last so that it overrides the radios set from param1: params {1, 1, 0, 0} show the
    // first radio checked and both disabled, and pcscApply then gives {1, 0, 0, 0}.
    pcscNoZorvaCommandsChanged(c);
    return c;
}

void pcscNoZorvaCommandsChanged(PcscControls& c) {
    if (c.noZorvaCommands) {
        c.adaptAttributes = true;
        c.transparent = false;
        c.radiosEnabled = false;
    } else {
        // Only enables the radios again; the first stays checked, as the earlier choice is not
        // remembered.
        c.radiosEnabled = true;
    }
}

// Filled by position: the fourth value is param4, there is no param3. param1 depends on the first
// radio alone, so it is 1 when neither is checked.
PcscParams pcscApply(const PcscControls& c) {
    return {c.noZorvaCommands ? 1u : 0u, c.adaptAttributes ? 0u : 1u, c.noPowerCycle ? 1u : 0u,
            c.readerInputOutput ? 1u : 0u};
}

std::span<const Choice> getPortTypeChoices() { return kGetPortTypes; }
std::span<const Choice> setPortTypeChoices() { return kSetPortTypes; }

// Port type 2 and protocol 3, the rest 0; the two zeros at the end make whoMayChangeRadio choose
// OnlyAdministrators.
DefaultsValues defaultsOfSetDefaults() { return {0, 0, 2, 3, 0, 0, 0}; }

int whoMayChangeRadio(std::uint32_t useCurrentUser, std::uint32_t lmForAll) {
    if (useCurrentUser == 1 && lmForAll == 0) return ctl::UsersOwnSettings;
    if (useCurrentUser == 0 && lmForAll == 1) return ctl::UsersChangeMachine;
    // Also the answer for 1 and 1 or other values; with this radio checked, whoMayChangeApply
    // writes 0 and 0.
    return ctl::OnlyAdministrators;
}

void whoMayChangeApply(int checkedRadio, DefaultsValues& values) {
    values.useCurrentUser = checkedRadio == ctl::UsersOwnSettings ? 1 : 0;
    values.lmForAll = checkedRadio == ctl::UsersChangeMachine ? 1 : 0;
}

std::span<const MenuEntry> scanMenu() { return kScanMenu; }

std::vector<MenuEntry> portMenu(bool readersFound) {
    std::vector<MenuEntry> menu(std::begin(kPortMenu), std::end(kPortMenu));
    if (!readersFound) menu.pop_back();
    return menu;
}

ScanChoice scanChoice(int flags) {
    for (const ScanRow& row : kScanRows) {
        if (flags & row.flag) return row.choice;
    }
    // No known flag: class 4 as for flag 2, but without a title.
    return {4, 0};
}

// The bytes "A", zero, "B", zero, zero give the names A and B. The search is bounded by the bytes
// that are left, so the list needs no final zero.
std::vector<std::string> foundPortNames(std::span<const char> list) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < list.size()) {
        const void* end = std::memchr(list.data() + at, 0, list.size() - at);
        // A name without its zero at the end of the bytes is cut there: the list is over.
        const std::size_t length =
            end ? static_cast<std::size_t>(static_cast<const char*>(end) - (list.data() + at))
                : list.size() - at;
        if (length == 0) break;
        names.emplace_back(list.data() + at, length);
        at += length + 1;
    }
    return names;
}

std::string enterFoundQuestion(const std::vector<std::string>& portNames) {
    std::string q = text(ids::AskEnterFound) + "\r\n\r\n" + text(ids::EntriesReplaced) + "\r\n\r\n";
    int n = 0;
    for (const std::string& name : portNames) {
        char description[512] = {};
        PortNameGetField(4, name.c_str(), description, sizeof description);
        q += formatted("Port Index %d <--> %s\r\n", ++n, description);
    }
    return q;
}

std::string portItemText(int port) { return formatted("Port Index %d", port); }

// An update key of -1 stands for none and its line is left out, while 0 is shown.
std::string examinationText(const Examination& e) {
    std::string t =
        e.updateKey == -1
            ? formatted("Terminal:\t\t%s\r\nSWVersion:\t%s\r\nadd. HWInfo:\t%s\r\n",
                        e.terminal.c_str(), e.softwareVersion.c_str(), e.hardwareInfo.c_str())
            : formatted(
                  "Terminal:\t\t%s\r\nSWVersion:\t%s\r\nUpdateKey:\t%ld\r\nadd. HWInfo:\t%s\r\n",
                  e.terminal.c_str(), e.softwareVersion.c_str(), e.updateKey,
                  e.hardwareInfo.c_str());
    if (!e.serialNumber.empty()) t += "SNumber:\t\t" + e.serialNumber + "\r\n";
    return t;
}

std::optional<std::uint32_t> testWarning(int result) {
    switch (result) {
        case -9:
            return ids::NoReaderFound;
        case -6:
            return ids::NoValidPort;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint32_t> configureWarning(int result) {
    // -3 has a warning only here; testWarning answers none for it.
    if (result == -3) return ids::NotSupported;
    return testWarning(result);
}

}  // namespace zv::panel
