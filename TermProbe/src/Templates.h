// The dialog templates of the program: the welcome dialog and the seven pages. German only,
// as the program's dialog resources are; their texts come from the string table at run time.
#pragma once

#include "zv/platform/window_template.h"

namespace zv::termprobe {

const platform::DialogTemplate& WelcomeTemplate();
// The page's template by its dialog number (106 to 112); the system page's for another.
const platform::DialogTemplate& PageTemplate(int dialog);

}  // namespace zv::termprobe
