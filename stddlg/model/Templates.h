// The library's dialog templates and its one menu, as the resource script gives them, and the
// rules that choose among them.
#pragma once

#include <cstdint>
#include <span>

#include "zv/platform/window_template.h"

namespace zv::stddlg {

// Template ids.
inline constexpr int kInputTemplate = 101;
inline constexpr int kInputMultiLineTemplate = 3011;
inline constexpr int kInputBlockTemplate = 3010;
inline constexpr int kInputPasswordTemplate = 3014;
inline constexpr int kAccountTemplate = 3013;
inline constexpr int kHexSmallTemplate = 3001;
inline constexpr int kHexLargeTemplate = 3005;
inline constexpr int kSelectComboTemplate = 3018;
inline constexpr int kSelectListTemplate = 3000;
inline constexpr int kSelectListViewTemplate = 3012;
inline constexpr int kSelectTreeTemplate = 3004;
inline constexpr int kLogTemplate = 3007;
inline constexpr int kProgressTemplate = 129;
inline constexpr int kFlexTemplate = 3009;
inline constexpr int kTBlobTreeTemplate = 3015;
inline constexpr int kTBlobExplorerTemplate = 3017;
inline constexpr int kHexMenu = 3003;

// Null for an id the library has no template for.
const platform::DialogTemplate* dialogTemplate(int id);
std::span<const platform::MenuItemTemplate> hexMenu();

// Menu commands of the hex editor.
inline constexpr int kCommandUndo = 57643;
inline constexpr int kCommandCut = 57635;
inline constexpr int kCommandCopy = 57634;
inline constexpr int kCommandPaste = 57637;
inline constexpr int kCommandDelete = 57632;
inline constexpr int kCommandSelectAll = 57642;

// ZVLStdDialog_Input: 3014 for a password, else by the maximum length.
int inputTemplateFor(std::int16_t maximum, std::uint32_t flags);
// ZVLStdDialog_HexDump: 3001 up to 255 bytes, 3005 from 256.
int hexTemplateFor(std::uint16_t length);

enum class SelectKind { ListBox, Combo, ListView };
// The list view wins over the combo box, which wins over the list box.
SelectKind selectKindFor(std::uint32_t flags);
int selectTemplateFor(SelectKind kind);

// The library's string table (account messages).
inline constexpr const char* kStringModule = "ZVLStdDlg";
void registerStrings();
// The text of string id; empty when the table has none.
const char* libraryString(unsigned id);

}  // namespace zv::stddlg
