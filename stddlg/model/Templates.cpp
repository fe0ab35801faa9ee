/*
 * Holds the dialogs of the library as constant tables and picks the right one for a request. The
 * control arrays come first, kTemplates ties each of them to a template id, and dialogTemplate
 * looks an id up there. The functions ending in For only turn limits, lengths or flags into an id
 * or a kind, so a caller chains them with dialogTemplate. The edit menu and the message strings
 * are tables of the same sort; the strings have to be registered before they can be loaded, which
 * libraryString does itself.
 */
#include "Templates.h"

#include "zv/platform/strings.h"

namespace zv::stddlg {
namespace {

using platform::ControlKind;
using platform::ControlTemplate;
using platform::DialogTemplate;
namespace st = platform::style;
constexpr std::uint32_t kSysMenu = platform::dialog_style::SystemMenu;
// Only dialogs with this border can be resized by dragging it. The three select-one templates have
// it, and selectLayout computes where their controls go at a new size.
constexpr std::uint32_t kSizing = platform::dialog_style::SizingBorder;
constexpr const char* kFont = "MS Sans Serif";

// OK and Cancel are present but hidden, so their place at 0, 0 over the list box does not show.
constexpr ControlTemplate kLog[] = {
    {1, ControlKind::PushButton, "OK", 0, 0, 50, 14, st::Hidden},
    {2, ControlKind::PushButton, "Cancel", 0, 0, 50, 14, st::Hidden},
    {3008, ControlKind::ListBox, nullptr, 5, 5, 310, 100, st::Notify | st::NoIntegralHeight},
    {3009, ControlKind::Edit, nullptr, 5, 110, 310, 14, st::Disabled},
    {3010, ControlKind::TabControl, nullptr, 5, 130, 310, 15,
     st::Buttons | st::FixedWidth | st::MultiSelect},
};

// Control ids need to be unique only within one dialog: 1000 and 1001 are a button and a text
// here, but a text and an edit field in the input templates.
constexpr ControlTemplate kProgress[] = {
    {1000, ControlKind::PushButton, "...", 95, 95, 50, 14},
    {1001, ControlKind::Text, "...", 5, 5, 230, 35},
    {1004, ControlKind::Text, "...", 5, 45, 230, 10},
    {1002, ControlKind::ProgressBar, nullptr, 5, 60, 230, 14},
    {1005, ControlKind::Icon, nullptr, 5, 85, 20, 20},
    {1003, ControlKind::Text, "...", 40, 80, 195, 10},
    {3012, ControlKind::Picture, nullptr, 0, 0, 15, 13},
};

// The ids are those of kSelectText, kSelectCombo and kSelectStatus in Selection.h and have to
// change together with them. Because the entries are sorted, a row's position may differ from the
// index in the caller's array that confirmChoice expects.
constexpr ControlTemplate kSelectCombo[] = {
    {3000, ControlKind::Text, nullptr, 5, 5, 200, 30, st::Centre},
    {3023, ControlKind::ComboBox, nullptr, 5, 40, 200, 55, st::Sort},
    {3002, ControlKind::Text, nullptr, 5, 65, 90, 15},
    {1, ControlKind::PushButton, "OK", 100, 65, 50, 14, st::OwnerDraw},
    {2, ControlKind::PushButton, "Cancel", 155, 65, 50, 14, st::OwnerDraw},
};

// This list box sorts too, so its row numbers are no item indexes either. Gaps of 5 separate the
// list, the status text and the buttons, the same spacing selectLayout uses after a resize.
constexpr ControlTemplate kSelectList[] = {
    {3000, ControlKind::Text, nullptr, 5, 5, 235, 25, st::Centre},
    {3001, ControlKind::ListBox, nullptr, 5, 35, 235, 90,
     st::Notify | st::Sort | st::TabStops | st::NoIntegralHeight},
    {3002, ControlKind::Text, nullptr, 5, 130, 125, 15},
    {1, ControlKind::PushButton, "OK", 135, 130, 50, 14, st::Default},
    {2, ControlKind::PushButton, "Cancel", 190, 130, 50, 14},
};

// The list view takes the id 3001 that the list box has in kSelectList, so code that looks up
// kSelectList's control works with either template.
constexpr ControlTemplate kSelectListView[] = {
    {3000, ControlKind::Text, nullptr, 5, 5, 235, 20, st::Centre},
    {3001, ControlKind::ListView, nullptr, 5, 30, 235, 95, st::ShowSelectionAlways},
    {3002, ControlKind::Text, nullptr, 5, 130, 125, 15},
    {1, ControlKind::PushButton, "OK", 135, 130, 50, 14, st::OwnerDraw},
    {2, ControlKind::PushButton, "Cancel", 190, 130, 50, 14, st::OwnerDraw},
};

// There is no status text 3002 in this dialog, and selectTemplateFor does not lead here: the
// template has to be asked for by its own id.
constexpr ControlTemplate kSelectTree[] = {
    {3000, ControlKind::Text, nullptr, 10, 5, 190, 20},
    {3004, ControlKind::TreeView, nullptr, 10, 30, 190, 110,
     st::HasButtons | st::HasLines | st::LinesAtRoot | st::CheckBoxes},
    {1, ControlKind::PushButton, "OK", 205, 5, 50, 14, st::Default},
    {2, ControlKind::PushButton, "Cancel", 205, 25, 50, 14},
};

// All four input templates use 1000 for the prompt and 1001 for the edit field, so the dialog code
// need not know which one inputTemplateFor chose.
constexpr ControlTemplate kInput[] = {
    {1000, ControlKind::Text, nullptr, 5, 5, 170, 20, st::Centre},
    {1001, ControlKind::Edit, nullptr, 5, 30, 170, 14, st::AutoHScroll},
    {1, ControlKind::PushButton, "OK", 34, 50, 50, 14, st::OwnerDraw},
    {2, ControlKind::PushButton, "Cancel", 94, 50, 50, 14, st::OwnerDraw},
};

// WantReturn makes Enter start a new line in the field instead of pressing a button.
constexpr ControlTemplate kInputMultiLine[] = {
    {1000, ControlKind::Text, nullptr, 5, 5, 170, 20, st::Centre},
    {1001, ControlKind::Edit, nullptr, 5, 30, 170, 35,
     st::MultiLine | st::AutoVScroll | st::WantReturn},
    {1, ControlKind::PushButton, "OK", 32, 70, 50, 14, st::OwnerDraw},
    {2, ControlKind::PushButton, "Cancel", 97, 70, 50, 14, st::OwnerDraw},
};

constexpr ControlTemplate kInputBlock[] = {
    {1000, ControlKind::Text, nullptr, 5, 5, 170, 20, st::Centre},
    {1001, ControlKind::Edit, nullptr, 5, 30, 170, 95,
     st::MultiLine | st::AutoVScroll | st::WantReturn},
    {1, ControlKind::PushButton, "OK", 35, 130, 50, 14, st::OwnerDraw},
    {2, ControlKind::PushButton, "Cancel", 95, 130, 50, 14, st::OwnerDraw},
};

// Cancel stands to the left of OK here, the reverse of the other input templates, so the buttons
// should be found by id and not by place or order.
constexpr ControlTemplate kInputPassword[] = {
    {1000, ControlKind::Text, nullptr, 5, 5, 170, 20, st::Centre},
    {1001, ControlKind::Edit, nullptr, 5, 30, 170, 14, st::AutoHScroll | st::Password},
    {2, ControlKind::PushButton, "Cancel", 35, 50, 50, 14, st::OwnerDraw},
    {1, ControlKind::PushButton, "OK", 95, 50, 50, 14, st::OwnerDraw},
};

// Each label is 8 high and ends level with its field: 37 + 8 and 30 + 15 both give 45. Moving a
// field means moving its label by the same amount.
constexpr ControlTemplate kAccount[] = {
    {1000, ControlKind::Text, nullptr, 5, 5, 172, 20, st::Centre},
    {3015, ControlKind::Text, "Account:", 5, 37, 60, 8},
    {3016, ControlKind::Text, "Password:", 5, 52, 60, 8},
    {3017, ControlKind::Text, "Retype Password:", 5, 67, 60, 8},
    {3018, ControlKind::Edit, nullptr, 75, 30, 100, 15, st::AutoHScroll},
    {3019, ControlKind::Edit, nullptr, 75, 45, 100, 15, st::AutoHScroll | st::Password},
    {3020, ControlKind::Edit, nullptr, 75, 60, 100, 15, st::AutoHScroll | st::Password},
    {2, ControlKind::PushButton, "Cancel", 38, 80, 50, 14},
    {1, ControlKind::PushButton, "OK", 93, 80, 50, 14, st::Default},
};

// Carries the same ids as kHexLarge, so one dialog procedure can serve both sizes; a control added
// to one is needed in the other.
constexpr ControlTemplate kHexSmall[] = {
    {3003, ControlKind::Edit, nullptr, 5, 5, 225, 140},
    {1, ControlKind::PushButton, "OK", 235, 5, 50, 14, st::Default},
    {2, ControlKind::PushButton, "Cancel", 235, 25, 50, 14},
    {3006, ControlKind::PushButton, "&Save", 235, 45, 50, 14},
    {3007, ControlKind::PushButton, "&Load", 235, 65, 50, 14},
    {3005, ControlKind::Text, nullptr, 235, 137, 50, 8},
};

constexpr ControlTemplate kHexLarge[] = {
    {3003, ControlKind::Edit, nullptr, 5, 5, 345, 235},
    {1, ControlKind::PushButton, "OK", 360, 5, 50, 14, st::Default},
    {2, ControlKind::PushButton, "Cancel", 360, 25, 50, 14},
    {3006, ControlKind::PushButton, "&Save", 360, 45, 50, 14},
    {3007, ControlKind::PushButton, "&Load", 360, 65, 50, 14},
    {3005, ControlKind::Text, nullptr, 360, 230, 50, 8},
};

// With a sizing border but no system menu in kTemplates, this dialog offers OK and Cancel as its
// visible ways to close.
constexpr ControlTemplate kFlex[] = {
    {1, ControlKind::PushButton, "OK", 210, 5, 50, 14, st::OwnerDraw},
    {2, ControlKind::PushButton, "Cancel", 210, 25, 50, 14, st::OwnerDraw},
    {3013, ControlKind::Text, nullptr, 5, 5, 195, 25},
    {3014, ControlKind::Text, nullptr, 5, 35, 195, 125},
};

// Laid out like kSelectTree, but without check boxes, since this tree displays values and does not
// collect a selection.
constexpr ControlTemplate kTBlobTree[] = {
    {3000, ControlKind::Text, nullptr, 10, 5, 190, 20},
    {3004, ControlKind::TreeView, nullptr, 10, 30, 190, 110,
     st::HasButtons | st::HasLines | st::LinesAtRoot},
    {1, ControlKind::PushButton, "OK", 205, 5, 50, 14, st::Default},
    {2, ControlKind::PushButton, "Abbrechen", 205, 25, 50, 14},
};

// Ids 3019 to 3022 match the kExplorer constants in TBlobViewer.h. Two of them, 3019 and 3020, are
// password fields in kAccount, so they mean something only together with their dialog.
constexpr ControlTemplate kTBlobExplorer[] = {
    {3019, ControlKind::TreeView, nullptr, 5, 5, 115, 190,
     st::HasButtons | st::HasLines | st::LinesAtRoot},
    {3020, ControlKind::ListView, nullptr, 130, 30, 225, 145},
    {3021, ControlKind::Text, nullptr, 130, 5, 225, 20},
    {3022, ControlKind::PushButton, "^", 130, 180, 15, 14},
    {1, ControlKind::PushButton, "OK", 250, 180, 50, 14, st::Default | st::OwnerDraw},
    {2, ControlKind::PushButton, "Abbrechen", 305, 180, 50, 14, st::OwnerDraw},
};

// Template ids must stay unique, because dialogTemplate returns the first match and a second entry
// would never be found. The title may be null, as for kTBlobTreeTemplate, so code that reads it
// has to allow for that.
constexpr DialogTemplate kTemplates[] = {
    {kLogTemplate, "Functional Log Dialog", 325, 161, 0, kFont, 8, kLog},
    {kProgressTemplate, "...", 242, 116, 0, kFont, 8, kProgress},
    {kSelectComboTemplate, "Please select one of...", 212, 86, kSysMenu | kSizing, kFont, 8,
     kSelectCombo},
    {kSelectListTemplate, "Please select one of...", 244, 150, kSysMenu | kSizing, kFont, 8,
     kSelectList},
    {kSelectListViewTemplate, "Please select one of...", 244, 150, kSysMenu | kSizing, kFont, 8,
     kSelectListView},
    {kSelectTreeTemplate, "Select Items", 263, 151, kSysMenu, kFont, 8, kSelectTree},
    {kInputTemplate, "Input", 179, 71, kSysMenu, kFont, 8, kInput},
    {kInputMultiLineTemplate, "Input", 179, 89, kSysMenu, kFont, 8, kInputMultiLine},
    {kInputBlockTemplate, "Input", 179, 151, kSysMenu, kFont, 8, kInputBlock},
    {kInputPasswordTemplate, "Input", 179, 71, kSysMenu, kFont, 8, kInputPassword},
    {kAccountTemplate, "Password Dialog", 182, 101, kSysMenu, kFont, 8, kAccount},
    {kHexSmallTemplate, "HexDump", 293, 151, kSysMenu, kFont, 8, kHexSmall},
    {kHexLargeTemplate, "HexDump", 417, 247, kSysMenu, kFont, 8, kHexLarge},
    {kFlexTemplate, "SimpleFlexDlg", 268, 166, kSizing, kFont, 8, kFlex},
    {kTBlobTreeTemplate, nullptr, 264, 151, kSysMenu | kSizing, kFont, 8, kTBlobTree},
    {kTBlobExplorerTemplate, "TBlobList Explorer", 362, 201, kSysMenu, kFont, 8, kTBlobExplorer},
};

// The entries with 0 and no text divide undo, the clipboard commands and select all into groups.
// No real command can therefore have the number 0.
constexpr platform::MenuItemTemplate kMenu[] = {
    {kCommandUndo, "&Undo"},
    {0, nullptr},
    {kCommandCut, "Cu&t"},
    {kCommandCopy, "&Copy"},
    {kCommandPaste, "&Paste"},
    {kCommandDelete, "&Delete"},
    {0, nullptr},
    {kCommandSelectAll, "Select &All"},
};

// The texts are German and libraryString asks for Language::German, so the two have to be changed
// together.
constexpr platform::StringEntry kStrings[] = {
    {102, "Passwort und wiederholtes Passwort sind nicht gleich!", nullptr},
    {103, "Acount-Name zu kurz!", nullptr},
    {104, "Account-Name zu lang!", nullptr},
    {105, "Passwort zu kurz!", nullptr},
    {106, "Passwort zu lang!", nullptr},
};

}  // namespace

// The pointer leads into the constant table: it stays valid for the whole run and must not be
// freed. An unknown id gives null, which the caller has to check.
const DialogTemplate* dialogTemplate(int id) {
    for (const DialogTemplate& t : kTemplates) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

std::span<const platform::MenuItemTemplate> hexMenu() { return kMenu; }

// The password flag is tested first and wins over any length, so 0x10 with a maximum of 300 still
// gives the password dialog. Otherwise 64 gives the single line, 65 to 256 the multi-line field
// and 257 the block; a negative maximum counts as short.
int inputTemplateFor(std::int16_t maximum, std::uint32_t flags) {
    if (flags & 0x10) return kInputPasswordTemplate;
    if (maximum <= 64) return kInputTemplate;
    if (maximum <= 256) return kInputMultiLineTemplate;
    return kInputBlockTemplate;
}

// The step lies between 255 and 256 bytes: 255 still opens the small dialog.
int hexTemplateFor(std::uint16_t length) {
    return length <= 255 ? kHexSmallTemplate : kHexLargeTemplate;
}

// The list view is tested first, so flags with both bits, 0x4040000, give a list view. Neither bit
// gives the plain list box.
SelectKind selectKindFor(std::uint32_t flags) {
    if (flags & 0x40000) return SelectKind::ListView;
    if (flags & 0x4000000) return SelectKind::Combo;
    return SelectKind::ListBox;
}

int selectTemplateFor(SelectKind kind) {
    switch (kind) {
        case SelectKind::Combo:
            return kSelectComboTemplate;
        case SelectKind::ListView:
            return kSelectListViewTemplate;
        // The list box leaves the switch for the common return, which also covers a value outside
        // the enumeration.
        case SelectKind::ListBox:
            break;
    }
    return kSelectListTemplate;
}

void registerStrings() { platform::registerStringTable(kStringModule, kStrings); }

// Registering on each call means no start-up step is needed before the first text. An id without a
// text gives an empty string, so callers need no null check for unknown ids.
const char* libraryString(unsigned id) {
    registerStrings();
    const auto text = platform::loadString(kStringModule, id, platform::Language::German);
    return text ? text->data() : "";
}

}  // namespace zv::stddlg
