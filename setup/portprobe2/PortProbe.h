// Probing reader ports through a CT-API library that the first probing call binds for the life
// of the process.
#pragma once

namespace portprobe2 {

// 0 when a CT-API library is bound (now or earlier), -3 when file cannot be loaded or lacks one
// of the three functions.
int BindCtApi(const char* file);
int TryPort(int port);
// The port byte of a port text (0 for none).
int PortOfText(const char* portText);
// function (countTerminalOnly) and funktion.
int ProbePorts(const char* portText, const char* file, bool countTerminalOnly);

}  // namespace portprobe2
