// The "System shut down" notice: dialog 101 and where it is placed.
#pragma once

#include "zv/platform/window.h"
#include "zv/platform/window_template.h"

namespace shutdowntool {

extern const zv::platform::DialogTemplate kShutdownDialog;

// PlaceShutdownDialog: centred across, a third of the way down the reference.
zv::platform::Rect PlacedRect(const zv::platform::Rect& window,
                              const zv::platform::Rect& reference);

// Shows the notice modeless for 13 s on the clock, then destroys it. Needs the Qt application.
void ShowShutdownNotice();

}  // namespace shutdowntool
