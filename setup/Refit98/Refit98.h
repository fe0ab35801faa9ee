// Refit98: the one-time repair at setup, with the hardware wizards closed while it runs.
#pragma once

namespace refit98 {

// The program's run: 0, or -1 when not on Windows 98 or ME.
int Run();

}  // namespace refit98
