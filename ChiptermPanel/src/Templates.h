// The dialog templates of the five tabs (the property-page dialogs 202, 201, 3001, 200, 107).
#pragma once

#include "zv/platform/window_template.h"

namespace zv::panel {

const platform::DialogTemplate& pageTemplate(int dialog);
// Whether a control of the templates is a radio button (the templates have no kind for it).
bool isRadio(int control);

}  // namespace zv::panel
