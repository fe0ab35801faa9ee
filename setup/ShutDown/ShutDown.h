// The reboot tool: shut down or restart at the end of setup, remove itself, and the second run
// of the Windows 98 driver installation.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shutdowntool {

// 1 Win32s, 2 Windows 95, 3 Windows 98/ME, 4 NT family, 0 other or unreadable.
int GetOS();

// The batch in the root of the current drive.
std::string BatchPath();

// The program's own file, which the batches delete (tests point it at a copy).
void SetOwnPath(std::string path);
std::string OwnPath();

// Shows the "System shut down" notice for 13 s when the program has windows; the seam lets tests
// see it without a display.
void SetNoticeShower(std::function<void()> shower);

void WaitFor_DRVBIN_Bat();
void DelUS_BAT();
void DeleteExecutableBF();
int RestoreRunCTSetup_Reg();
int CheckForW98DriverDB();
int sysreboot();
int sysshutdown();

// The run on the program's arguments: always 0.
int Run(const std::vector<std::string>& args);

}  // namespace shutdowntool
