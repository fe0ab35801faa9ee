// The program's start and the control-panel entry point it exports.
#pragma once

#include <cstdint>

#include "zv/platform/window.h"

namespace zv::termprobe {

// The whole run: the sheet over the welcome dialog, on the caller's QApplication. 0.
int RunTermProbe();

// What CPlApplet answers; info receives the 244-byte record of CPL_NEWINQUIRE.
std::int32_t ControlPanelAnswer(platform::HWND window, std::uint32_t message, std::intptr_t applet,
                                void* info);

}  // namespace zv::termprobe
