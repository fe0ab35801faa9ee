// What the five tabs decide, without a GUI: the level list, the PC/SC and who-may-change
// controls, the defaults, the scan's class and title, the texts of the utilities library's
// answers and of the open-file errors, and the found-reader list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::panel {

// ---- controls the logic names ------------------------------------------------------------------

namespace ctl {
inline constexpr int PortList = 1002;
inline constexpr int DoNotAsk = 1026;
inline constexpr int LogLevel = 1000;
inline constexpr int LogFile = 1069;
inline constexpr int ClearLogOnStart = 1071;
inline constexpr int NoZorvaCommands = 1028;
inline constexpr int AdaptAttributes = 1031;
inline constexpr int TransparentChannel = 1032;
inline constexpr int NoPowerCycle = 1064;
inline constexpr int ReaderInputOutput = 1075;
inline constexpr int OnlyAdministrators = 1065;
inline constexpr int UsersOwnSettings = 1066;
inline constexpr int UsersChangeMachine = 1067;
}  // namespace ctl

// ---- Logging
// -------------------------------------------------------------------------------------

struct LogLevelEntry {
    std::uint32_t value;
    const char* text;
};
std::span<const LogLevelEntry> logLevels();
// The row of the list that shows level; none for a level the list does not offer.
std::optional<std::size_t> logLevelRow(std::uint32_t level);

// The text for a result of 32 or less of the system's open call; none for a result the table
// lacks (then no box is shown).
std::optional<std::string_view> openErrorText(std::intptr_t result);

// ---- PC/SC
// ---------------------------------------------------------------------------------------

inline constexpr std::uint32_t SCARD_E_NO_SERVICE = 0x8010001D;
inline constexpr std::uint32_t SCARD_E_SERVICE_STOPPED = 0x8010001E;

// The string that tells the service state: no establish function (none), else by its result.
std::uint32_t pcscServiceText(std::optional<std::uint32_t> establishResult);

struct PcscControls {
    bool noZorvaCommands = false;  // 1028
    bool adaptAttributes = false;  // radio 1031
    bool transparent = false;      // radio 1032
    bool radiosEnabled = true;
    bool noPowerCycle = false;       // 1064
    bool readerInputOutput = false;  // 1075
};
struct PcscParams {
    std::uint32_t param0 = 0, param1 = 0, param2 = 0, param4 = 0;
};
// The controls as the tab shows the values, after the posted click of 1028.
PcscControls pcscShow(const PcscParams& params);
// Check box 1028 clicked (or its posted command): on forces the first radio and disables both.
void pcscNoZorvaCommandsChanged(PcscControls& controls);
PcscParams pcscApply(const PcscControls& controls);

// ---- Defaults
// ------------------------------------------------------------------------------------

struct Choice {
    std::uint32_t value;
    std::uint32_t text;  // string id
};
std::span<const Choice> getPortTypeChoices();
std::span<const Choice> setPortTypeChoices();

struct DefaultsValues {
    std::uint32_t getPortType = 0;          // option 1
    std::uint32_t setPortType = 0;          // option 2
    std::uint32_t defaultPortType = 0;      // option 3
    std::uint32_t defaultProtocol = 0;      // option 4
    std::uint32_t onlyDefaultProtocol = 0;  // option 5
    std::uint32_t useCurrentUser = 0;       // option 11
    std::uint32_t lmForAll = 0;             // option 12
};
// What Set Defaults shows (nothing is written until the apply).
DefaultsValues defaultsOfSetDefaults();

// The who-may-change radio checked for options 11 and 12; the radios show only with full
// access to the machine-wide key.
int whoMayChangeRadio(std::uint32_t useCurrentUser, std::uint32_t lmForAll);
// Options 11 and 12 from the checked radio.
void whoMayChangeApply(int checkedRadio, DefaultsValues& values);

// ---- Connections
// ---------------------------------------------------------------------------------

struct MenuEntry {
    int command;  // 0: a separator
    std::uint32_t text;
};
std::span<const MenuEntry> scanMenu();
// The port item's context menu; command 5 only while the found-reader list is not empty.
std::vector<MenuEntry> portMenu(bool readersFound);

// Class of TmKit_EnumerateReader and the title string (0: none) for the scan flags.
struct ScanChoice {
    int readerClass;
    std::uint32_t title;
};
ScanChoice scanChoice(int flags);

inline constexpr std::size_t kFoundListSize = 16000;
// The zero-ended port names of a found-reader list, up to the empty one or the end of bytes.
std::vector<std::string> foundPortNames(std::span<const char> list);

// The question that offers the found readers as ports 1, 2, ...
std::string enterFoundQuestion(const std::vector<std::string>& portNames);

// "Port Index %d".
std::string portItemText(int port);

// The examination's box text.
struct Examination {
    std::string terminal;
    std::string softwareVersion;
    long updateKey = -1;
    std::string hardwareInfo;
    std::string serialNumber;  // empty: none came back
};
std::string examinationText(const Examination& e);

// The warning string for a result of the test (-9, -6) or the configuration (-9, -6, -3);
// none: no box.
std::optional<std::uint32_t> testWarning(int result);
std::optional<std::uint32_t> configureWarning(int result);

}  // namespace zv::panel
