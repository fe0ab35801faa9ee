// The input and account dialogs apart from their widgets: what the flags ask for, how the
// answers reach the caller's buffer and record, and the account checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ZVLStdDlg.h"
#include "zv/platform/window.h"

namespace zv::stddlg {

// Control ids.
inline constexpr int kInputPrompt = 1000;
inline constexpr int kInputEdit = 1001;
inline constexpr int kAccountText = 1000;
inline constexpr int kAccountRetypeLabel = 3017;
inline constexpr int kAccountName = 3018;
inline constexpr int kAccountPassword = 3019;
inline constexpr int kAccountRetype = 3020;

// ---- input --------------------------------------------------------------------------------

// Centring over the parent needs a parent window; without one the dialog centres on the
// screen.
std::uint32_t inputFlags(std::uint32_t flags, bool parentIsWindow);
// The window moved so that its centre is the area's centre.
platform::Rect centredOn(platform::Rect window, platform::Rect area);
// Characters the edit takes.
int inputEditLimit(std::int16_t maximum);
// The answer into the caller's buffer of maximum bytes: whole characters within maximum - 1
// bytes, then zeros up to byte maximum - 1.
void copyInputAnswer(std::string_view answer, char* buffer, std::int16_t maximum);

// ---- account ------------------------------------------------------------------------------

// What the edits may hold, in bytes.
inline constexpr std::size_t kAccountFieldLimit = 255;

struct AccountTexts {
    std::string name;
    std::string password;
    std::string retype;
};

// The record's texts, read within their fields (a field without a zero ends with the field).
AccountTexts accountPreset(const ZVLAccountInfo* record);
// The string id of the first check that fails, in order (102 retype, 103 name too short, 104
// too long, 105 password too short, 106 too long); 0 when all pass. Lengths in bytes.
unsigned accountCheck(const ZVLAccountInfo* record, std::uint32_t flags, const AccountTexts& t);
// Name and password into their fields, at most 255 bytes each and the rest zero.
void accountWriteBack(ZVLAccountInfo& record, const AccountTexts& t);

// The longest start of text of at most max bytes, whole characters.
std::string cutToBytes(std::string_view text, std::size_t max);

}  // namespace zv::stddlg
