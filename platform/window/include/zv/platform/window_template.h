// Dialog templates and menus as data: what a resource script says of a dialog (caption, size in
// dialog units, font, controls with ids, texts, positions and styles) and of a pop-up menu.
// The Qt side builds widgets from them (window_qt.h); models read them without a toolkit.
#pragma once

#include <cstdint>
#include <span>

#include "zv/platform/window.h"

namespace zv::platform {

enum class ControlKind : std::uint8_t {
    PushButton,
    CheckBox,
    GroupBox,
    Text,     // static text
    Icon,     // static icon
    Picture,  // static frame for a bitmap
    Edit,
    ListBox,
    ComboBox,  // drop-down list
    ListView,  // report view
    TreeView,
    TabControl,
    ProgressBar,
};

// Control styles the builder and the dialogs read; only what our templates use.
namespace style {
inline constexpr std::uint32_t Hidden = 0x1;
inline constexpr std::uint32_t Disabled = 0x2;
inline constexpr std::uint32_t Centre = 0x4;        // text
inline constexpr std::uint32_t Default = 0x8;       // default push button
inline constexpr std::uint32_t OwnerDraw = 0x10;    // push button drawn by its class
inline constexpr std::uint32_t Password = 0x20;     // edit
inline constexpr std::uint32_t MultiLine = 0x40;    // edit
inline constexpr std::uint32_t AutoHScroll = 0x80;  // edit
inline constexpr std::uint32_t AutoVScroll = 0x100;
inline constexpr std::uint32_t WantReturn = 0x200;
inline constexpr std::uint32_t ReadOnly = 0x400;
inline constexpr std::uint32_t Sort = 0x800;  // list box, combo box
inline constexpr std::uint32_t Notify = 0x1000;
inline constexpr std::uint32_t NoIntegralHeight = 0x2000;
inline constexpr std::uint32_t TabStops = 0x4000;
inline constexpr std::uint32_t ShowSelectionAlways = 0x8000;  // list view, tree view
inline constexpr std::uint32_t HasButtons = 0x10000;          // tree view
inline constexpr std::uint32_t HasLines = 0x20000;
inline constexpr std::uint32_t LinesAtRoot = 0x40000;
inline constexpr std::uint32_t CheckBoxes = 0x80000;
inline constexpr std::uint32_t Buttons = 0x100000;  // tab control drawn as buttons
inline constexpr std::uint32_t FixedWidth = 0x200000;
inline constexpr std::uint32_t MultiSelect = 0x400000;
inline constexpr std::uint32_t Sunken = 0x800000;
}  // namespace style

// Dialog styles.
namespace dialog_style {
inline constexpr std::uint32_t SystemMenu = 0x1;
inline constexpr std::uint32_t SizingBorder = 0x2;
}  // namespace dialog_style

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;  // UTF-8; null: none
    short x, y, cx, cy;
    std::uint32_t style = 0;
};

struct DialogTemplate {
    int id;
    const char* caption;
    short cx, cy;  // client size
    std::uint32_t style;
    const char* font;  // face name of the resource script
    short pointSize;
    std::span<const ControlTemplate> controls;

    // The control with id; null when the template has none.
    const ControlTemplate* control(int controlId) const;
};

// One entry of a pop-up menu; id 0 with no text is a separator.
struct MenuItemTemplate {
    int id;
    const char* text;
};

// Dialog base units: the font's average character width and its height, in pixels.
struct BaseUnits {
    int x = 0;
    int y = 0;
};

// a * b / c rounded to the nearest, as Windows scales dialog units; 0 when c is 0.
int mulDiv(int a, int b, int c);

// A rectangle in dialog units (left, top, right, bottom) in pixels.
Rect mapDialogRect(const Rect& units, BaseUnits base);

// The pixel rectangle of a control of a dialog with these base units.
Rect controlRect(const ControlTemplate& control, BaseUnits base);

}  // namespace zv::platform
