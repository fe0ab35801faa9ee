// The "Strong Encryption" notice: dialog 101 with its text and colours, and the placing rule.
#pragma once

#include <string>

#include "zv/platform/window.h"
#include "zv/platform/window_template.h"

namespace portprobe2 {

extern const zv::platform::DialogTemplate kStrongEncryptionDialog;
inline constexpr int kNoticeTextId = 1001;
inline constexpr zv::platform::COLORREF kNoticeBackground = 0xC0C0C0;

// The English paragraph, then the German one.
const std::string& NoticeText();

// CentreWindow: where a window of this rectangle goes, keeping its size, centred in the
// reference (the parent's rectangle for a child window, else the screen).
zv::platform::Rect CentredRect(const zv::platform::Rect& window,
                               const zv::platform::Rect& reference);

// Runs the notice modally over owner; false when no window could be shown (no Qt application
// on this thread).
bool ShowStrongEncryptionNotice(zv::platform::HWND owner);

}  // namespace portprobe2
