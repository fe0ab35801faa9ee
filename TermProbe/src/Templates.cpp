/*
 * Holds the layouts of the welcome dialog and the seven pages as constant tables and hands them
 * out by reference. Each control row gives an id, a kind, a fixed text or null, a position, a size
 * and, where needed, style bits. The control tables are gathered into one list of dialogs, which
 * carries the dialog number, size, style and font. The two functions at the end read that list,
 * one by position and one by dialog number, so both its order and its numbers matter. Nothing here
 * changes at run time.
 */
#include "Templates.h"

namespace zv::termprobe {
namespace {

using platform::ControlKind;
using platform::ControlTemplate;
using platform::DialogTemplate;
namespace st = platform::style;
constexpr const char* kFont = "MS Sans Serif";
constexpr std::uint32_t kSysMenu = platform::dialog_style::SystemMenu;

// The ids are what the program and the tests click: 1060 starts the automatic run, 1059 the manual
// one, 1061 is the mail box and 2 is IDCANCEL. The numbers after the text are x, y, width and
// height, so the last button ends at 152 + 14 = 166, inside the dialog's height of 172.
constexpr ControlTemplate kWelcome[] = {
    {131, ControlKind::Picture, nullptr, 0, 0, 300, 40},
    {1064, ControlKind::Text, nullptr, 10, 45, 280, 30},
    {1060, ControlKind::PushButton, nullptr, 10, 82, 100, 14, st::Default},
    {1063, ControlKind::Text, nullptr, 120, 80, 170, 30},
    {1061, ControlKind::CheckBox, nullptr, 12, 100, 106, 10},
    {1059, ControlKind::PushButton, nullptr, 10, 118, 100, 14},
    {1062, ControlKind::Text, nullptr, 120, 116, 170, 30},
    {2, ControlKind::PushButton, nullptr, 10, 152, 100, 14},
    {1058, ControlKind::Text, nullptr, 120, 154, 170, 12},
};

// A null text is filled in from the string table later; 1056 and 1057 carry their German text
// here.
constexpr ControlTemplate kSystem[] = {
    {1005, ControlKind::Text, nullptr, 5, 5, 340, 12, st::Centre},
    {1006, ControlKind::GroupBox, nullptr, 5, 20, 340, 68},
    {1007, ControlKind::Text, nullptr, 12, 31, 326, 54},
    {1041, ControlKind::GroupBox, nullptr, 5, 92, 340, 84},
    {1043, ControlKind::Edit, nullptr, 12, 104, 326, 67,
     st::MultiLine | st::ReadOnly | st::AutoVScroll},
    {1056, ControlKind::CheckBox, "Automatisch alle Tests ausführen", 5, 182, 150, 12},
    {1057, ControlKind::PushButton, "Starten", 295, 180, 50, 14},
};

// Id 1050 is used again on the reader and problem pages. That works because a control is looked up
// inside its own page, so an id has to be unique only within one table.
constexpr ControlTemplate kDriver[] = {
    {1050, ControlKind::Text, nullptr, 5, 5, 340, 12, st::Centre},
    {1002, ControlKind::TreeView, nullptr, 5, 20, 340, 155,
     st::HasButtons | st::HasLines | st::LinesAtRoot},
    {1004, ControlKind::PushButton, nullptr, 285, 180, 60, 14},
};

constexpr ControlTemplate kReader[] = {
    {1050, ControlKind::Text, nullptr, 5, 5, 340, 12, st::Centre},
    {1051, ControlKind::ListView, nullptr, 5, 20, 340, 140, st::ShowSelectionAlways},
    {1068, ControlKind::CheckBox, "Alle (empfohlen)", 5, 166, 70, 10},
    {1065, ControlKind::CheckBox, "PCSC", 80, 166, 40, 10},
    {1066, ControlKind::CheckBox, "Seriell", 125, 166, 40, 10},
    {1067, ControlKind::CheckBox, "pure USB", 170, 166, 50, 10},
    {1001, ControlKind::PushButton, nullptr, 285, 180, 60, 14},
};

constexpr ControlTemplate kCtApi[] = {
    {1008, ControlKind::Text, nullptr, 5, 5, 340, 20, st::Centre},
    {1014, ControlKind::GroupBox, nullptr, 5, 28, 135, 150},
    {1016, ControlKind::ListView, nullptr, 10, 40, 125, 100, st::Sort | st::MultiSelect},
    {1017, ControlKind::PushButton, nullptr, 10, 145, 38, 14},
    {1018, ControlKind::PushButton, nullptr, 52, 145, 38, 14},
    {1021, ControlKind::PushButton, nullptr, 94, 145, 41, 14},
    {1019, ControlKind::GroupBox, nullptr, 145, 28, 200, 150},
    {1020, ControlKind::TreeView, nullptr, 150, 40, 190, 133,
     st::HasButtons | st::HasLines | st::LinesAtRoot},
    {1009, ControlKind::PushButton, nullptr, 285, 182, 60, 14},
};

constexpr ControlTemplate kComponents[] = {
    {1036, ControlKind::Text, nullptr, 5, 5, 340, 12, st::Centre},
    {1039, ControlKind::TreeView, nullptr, 5, 20, 340, 155,
     st::HasButtons | st::HasLines | st::LinesAtRoot},
    {1038, ControlKind::PushButton, nullptr, 285, 180, 60, 14},
};

// WantReturn lets Enter start a new line in the description instead of pressing a button.
constexpr ControlTemplate kProblem[] = {
    {1052, ControlKind::Text, nullptr, 5, 5, 340, 12, st::Centre},
    {1053, ControlKind::Edit, nullptr, 5, 20, 340, 150,
     st::MultiLine | st::WantReturn | st::AutoVScroll},
    {1050, ControlKind::Text, nullptr, 5, 178, 340, 12},
};

// The three hidden buttons appear once 1023 has produced a report, so there is nothing to copy or
// save before that.
constexpr ControlTemplate kReport[] = {
    {1022, ControlKind::Text, nullptr, 5, 5, 340, 12, st::Centre},
    {1024, ControlKind::Edit, nullptr, 5, 20, 340, 155,
     st::MultiLine | st::ReadOnly | st::AutoVScroll | st::AutoHScroll},
    {1023, ControlKind::PushButton, nullptr, 5, 180, 55, 14},
    {1025, ControlKind::PushButton, nullptr, 65, 180, 55, 14, st::Hidden},
    {1054, ControlKind::PushButton, nullptr, 125, 180, 55, 14, st::Hidden},
    {1029, ControlKind::PushButton, nullptr, 290, 180, 55, 14, st::Hidden},
};

// Rows 0 and 1 are fetched by position, as the welcome dialog and as the fallback page, so they
// must stay first. The pages have no system menu because they sit inside the sheet.
const DialogTemplate kTemplates[] = {
    {130, "Willkommen", 300, 172, kSysMenu, kFont, 8, kWelcome},
    {108, nullptr, 350, 200, 0, kFont, 8, kSystem},
    {106, nullptr, 350, 200, 0, kFont, 8, kDriver},
    {107, nullptr, 350, 200, 0, kFont, 8, kReader},
    {109, nullptr, 350, 200, 0, kFont, 8, kCtApi},
    {111, nullptr, 350, 200, 0, kFont, 8, kComponents},
    {112, nullptr, 350, 200, 0, kFont, 8, kProblem},
    {110, nullptr, 350, 200, 0, kFont, 8, kReport},
};

}  // namespace

const DialogTemplate& WelcomeTemplate() { return kTemplates[0]; }

const DialogTemplate& PageTemplate(int dialog) {
    for (const DialogTemplate& t : kTemplates) {
        // The welcome dialog shares the list but is not a page, so asking for 130 falls through to
        // the system page like an unknown number, while 111 finds the components row.
        if (t.id == dialog && t.id != 130) return t;
    }
    return kTemplates[1];
}

}  // namespace zv::termprobe
