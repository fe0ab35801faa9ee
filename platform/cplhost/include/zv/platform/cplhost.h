// The control panel's side of the applet protocol: the host that loads a ".cpl", asks it for its
// applets, opens the first and lets it go again, as Control_RunDLL does for the arguments
// `shell32.dll,Control_RunDLL "<applet>.cpl"`. Shared by the control-panel host program and the
// runner for legacy applets that need administrator rights.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zv::platform::cplhost {

// CPlApplet(window, message, parameter 1, parameter 2). The window is a handle of
// platform/window; the host has no window of its own and passes none.
using CplEntry = std::int32_t (*)(void* window, std::uint32_t message, std::intptr_t lParam1,
                                  std::intptr_t lParam2);

// Exit codes of the host programs.
enum class HostResult : int {
    Done = 0,
    NotElevated = 1,  // the runner was started without administrator rights
    BadArguments = 2,
    NotLoaded = 3,   // the applet file is missing or is no loadable library
    NoEntry = 4,     // the library has no CPlApplet
    InitFailed = 5,  // CPL_INIT answered 0
    NoApplet = 6,    // CPL_GETCOUNT answered 0
    OpenFailed = 7,  // CPL_DBLCLK answered non-zero
};

struct Parsed {
    bool ok = false;
    std::string applet;  // the applet file as given, its quotes removed
    std::string error;   // why the arguments were refused
};

// The arguments after the program name: "shell32.dll,Control_RunDLL" (any case) and the applet
// file, or the applet file alone. The file must end in ".cpl"; quotes around it are removed.
Parsed parseArguments(std::span<const std::string> args);

// The applet's file: a name with a folder stands as it is; a bare name is looked for in the
// program's own folder, then left to the dynamic linker's search. The working folder is never
// searched, since the runner loads it with administrator rights.
std::string resolveApplet(const std::string& name, const std::string& programFolder);

struct Hosted {
    HostResult result = HostResult::Done;
    std::string message;  // empty when done
};

// Loads file, sends CPL_INIT, CPL_GETCOUNT, CPL_INQUIRE and CPL_NEWINQUIRE for every applet,
// CPL_DBLCLK for the first (with its data), CPL_STOP for every applet and CPL_EXIT, then
// releases it (its code stays mapped until the process ends). An applet whose CPL_INIT fails
// gets no further message.
Hosted hostApplet(const std::string& file);

// The runner's check: only an administrator (root) is hosted. Elevating is not the runner's
// job: no elevation tool is among the system's parts, and a runner that restarted itself as
// the same user would be relaunched by the applet again and again.
Hosted elevationCheck(uid_t effectiveUser);

// What a host program does with its command line: parse, check (elevated only), resolve in the
// folder of programPath, host.
Hosted runHostProgram(std::span<const std::string> args, const std::string& programPath,
                      bool elevatedOnly, uid_t effectiveUser);

}  // namespace zv::platform::cplhost
