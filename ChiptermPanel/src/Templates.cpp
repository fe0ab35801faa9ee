/*
 * Holds the layouts of the tab pages as constant tables and finds them by dialog id. Each row
 * gives a control's id, kind, text, position, size and optional style. The text pointers are all
 * null, so the wording has to be set by control id, as PanelPage::setTexts does. Radio buttons are
 * entered as check boxes, and isRadio tells them apart by id alone.
 */
#include "Templates.h"

#include <algorithm>

namespace zv::panel {
namespace {

using platform::ControlKind;
using platform::ControlTemplate;
using platform::DialogTemplate;
namespace st = platform::style;
constexpr const char* kFont = "MS Sans Serif";

// Positions count from the page's corner, not from the group box: the list spans 12 to 238 across,
// inside the group's 5 to 245, and the button row ends at 144 + 14 = 158, above the group's bottom
// at 165.
constexpr ControlTemplate kConnections[] = {
    {1007, ControlKind::GroupBox, nullptr, 5, 5, 240, 160},
    {1002, ControlKind::ListView, nullptr, 12, 18, 226, 120, st::ShowSelectionAlways | st::Sort},
    {1008, ControlKind::PushButton, nullptr, 12, 144, 52, 14},
    {1009, ControlKind::PushButton, nullptr, 68, 144, 52, 14},
    {1010, ControlKind::PushButton, nullptr, 124, 144, 52, 14},
    {1049, ControlKind::PushButton, nullptr, 180, 144, 58, 14},
    {1048, ControlKind::PushButton, nullptr, 5, 170, 70, 14},
    {1026, ControlKind::CheckBox, nullptr, 82, 172, 163, 10},
};

// As in Win32 templates, a combo box's height includes its dropped list: 1000 runs from 54 to 134
// on paper, yet the check box at 76 is not covered while the list is closed.
constexpr ControlTemplate kLogging[] = {
    {1073, ControlKind::Text, nullptr, 5, 8, 60, 10},
    {1069, ControlKind::Edit, nullptr, 5, 20, 180, 12, st::AutoHScroll},
    {1070, ControlKind::PushButton, nullptr, 190, 19, 55, 14},
    {1074, ControlKind::Text, nullptr, 5, 42, 60, 10},
    {1000, ControlKind::ComboBox, nullptr, 5, 54, 120, 80},
    {1071, ControlKind::CheckBox, nullptr, 5, 76, 180, 10},
    {1005, ControlKind::PushButton, nullptr, 190, 52, 24, 18, st::OwnerDraw},
    {1006, ControlKind::PushButton, nullptr, 190, 74, 55, 14},
};

constexpr ControlTemplate kPcsc[] = {
    {1033, ControlKind::Text, nullptr, 5, 5, 240, 20},
    {1028, ControlKind::CheckBox, nullptr, 5, 28, 240, 10},
    {1030, ControlKind::GroupBox, nullptr, 5, 42, 240, 40},
    {1031, ControlKind::CheckBox, nullptr, 12, 54, 226, 10},
    {1032, ControlKind::CheckBox, nullptr, 12, 66, 226, 10},
    {1064, ControlKind::CheckBox, nullptr, 5, 88, 240, 10},
    {1075, ControlKind::CheckBox, nullptr, 5, 100, 240, 10},
    {1034, ControlKind::GroupBox, nullptr, 5, 116, 240, 30},
    {1029, ControlKind::Text, nullptr, 12, 128, 226, 12},
};

// Hidden controls share the place of a visible one: 1051 to 1053 start where 1047 does, and 1067
// has the same rectangle as 1066. Showing one of them without hiding or moving its neighbour would
// make them overlap.
constexpr ControlTemplate kDefaults[] = {
    {1036, ControlKind::GroupBox, nullptr, 5, 5, 240, 30},
    {1041, ControlKind::Text, nullptr, 12, 18, 50, 10},
    {1039, ControlKind::ComboBox, nullptr, 65, 16, 172, 60},
    {1037, ControlKind::GroupBox, nullptr, 5, 38, 240, 30},
    {1042, ControlKind::Text, nullptr, 12, 51, 50, 10},
    {1040, ControlKind::ComboBox, nullptr, 65, 49, 172, 60},
    {1038, ControlKind::GroupBox, nullptr, 5, 71, 240, 56},
    {1044, ControlKind::Text, nullptr, 12, 84, 50, 10},
    {1043, ControlKind::ComboBox, nullptr, 65, 82, 172, 60},
    {1045, ControlKind::Text, nullptr, 12, 98, 50, 10},
    {1046, ControlKind::ComboBox, nullptr, 65, 96, 172, 60},
    {1047, ControlKind::CheckBox, nullptr, 12, 113, 225, 10},
    {1051, ControlKind::CheckBox, nullptr, 12, 113, 10, 10, st::Hidden},
    {1052, ControlKind::CheckBox, nullptr, 12, 113, 10, 10, st::Hidden},
    {1053, ControlKind::CheckBox, nullptr, 12, 113, 10, 10, st::Hidden},
    {1068, ControlKind::GroupBox, nullptr, 5, 130, 240, 42},
    {1065, ControlKind::CheckBox, nullptr, 12, 142, 225, 10},
    {1066, ControlKind::CheckBox, nullptr, 12, 156, 225, 10},
    {1067, ControlKind::CheckBox, nullptr, 12, 156, 225, 10, st::Hidden},
    {1035, ControlKind::PushButton, nullptr, 175, 176, 70, 14},
};

constexpr ControlTemplate kUsb[] = {
    {1025, ControlKind::CheckBox, nullptr, 5, 10, 240, 10},
    {1050, ControlKind::CheckBox, nullptr, 5, 26, 240, 10},
};

// The 200 page is 194 high, not 190, because its last button ends at 176 + 14 = 190 and needs a
// margin below.
const DialogTemplate kTemplates[] = {
    {202, nullptr, 250, 190, 0, kFont, 8, kConnections},
    {201, nullptr, 250, 190, 0, kFont, 8, kLogging},
    {3001, nullptr, 250, 190, 0, kFont, 8, kPcsc},
    {200, nullptr, 250, 194, 0, kFont, 8, kDefaults},
    {107, nullptr, 250, 190, 0, kFont, 8, kUsb},
};

// A new radio button needs its id here as well as its row above, or it counts as a check box.
constexpr int kRadios[] = {1031, 1032, 1065, 1066, 1067};

}  // namespace

// The id must be one of those in kTemplates, as the search has no fallback. The reference stays
// valid for the whole run, since the table is static.
const DialogTemplate& pageTemplate(int dialog) {
    return *std::find_if(std::begin(kTemplates), std::end(kTemplates),
                         [dialog](const DialogTemplate& t) { return t.id == dialog; });
}

// No dialog is passed in, so a radio's id must not be reused for another kind of control on a
// different page. For example, 1031 gives true and 1028 false, though both rows say CheckBox.
bool isRadio(int control) {
    return std::find(std::begin(kRadios), std::end(kRadios), control) != std::end(kRadios);
}

}  // namespace zv::panel
