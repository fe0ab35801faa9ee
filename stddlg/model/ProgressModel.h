// What a progress window shows, apart from its widgets: the order in which an update record is
// applied and what the create record's flags ask for.
#pragma once

#include <cstdint>

#include "ZVLStdDlg.h"
#include "zv/platform/window.h"

namespace zv::stddlg {

inline constexpr std::uint32_t kProgressUpdateMessage = 1781;  // WM_USER + 757

// Control ids of template 129.
inline constexpr int kProgressButton = 1000;
inline constexpr int kProgressText = 1001;
inline constexpr int kProgressBar = 1002;
inline constexpr int kProgressIconLine = 1003;
inline constexpr int kProgressSecondLine = 1004;
inline constexpr int kProgressIcon = 1005;

class ProgressView {
  public:
    virtual ~ProgressView() = default;
    virtual void setCaption(const char* text) = 0;
    // Texts 1001, 1004, 1003 and the button 1000.
    virtual void setText(int id, const char* text) = 0;
    virtual void setIcon(platform::HICON icon) = 0;
    virtual void setPosition(int position) = 0;  // 0 to 100
    virtual void setPicture(platform::HBITMAP bitmap) = 0;
};

// Applies the fields of the mask in the record's order: caption, 1001, 1004, 1003, button (each
// only with a text), icon, position, picture (only with a bitmap). Positions outside 0 to 100
// are put at the nearer end, as a progress bar keeps its range.
void applyProgressUpdate(const ZVLProgressUpdateInfo& update, ProgressView& view);

}  // namespace zv::stddlg
