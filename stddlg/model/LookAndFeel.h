// The process-wide look-and-feel table that callers fill with ZVLStdDialog_SetGlobalResource:
// skin style, background bitmap, button colour, the seven button captions and the host
// notifications of skinned dialogs. No lock: callers set it before they show dialogs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zv/platform/window.h"

namespace zv::stddlg {

inline constexpr int kCaptionSlots = 7;
inline constexpr int kCaptionSlotSize = 64;
inline constexpr int kHostEntries = 5;
inline constexpr platform::COLORREF kDefaultButtonColour = 0xC8D0D4;
inline constexpr platform::COLORREF kSkinStyle2Colour = 0xDEDAD7;

enum Caption {
    CaptionOk,
    CaptionCancel,
    CaptionYes,
    CaptionNo,
    CaptionIgnore,
    CaptionRetry,
    CaptionClose
};

class LookAndFeel {
  public:
    LookAndFeel();

    // The library's one table.
    static LookAndFeel& instance();

    // Always 4, also for what it does not know (which changes nothing).
    int set(int type, int index, std::intptr_t value);
    // 0 for what it does not know; type 10 answers the address of the caption slot.
    std::intptr_t get(int type, int index) const;

    // The captions of the system language (a Windows primary language id), as at load.
    void applyLanguage(std::uint16_t primaryLanguage);

    bool useBitmap() const { return m_useBitmap == 1; }
    platform::HBITMAP bitmap() const;
    bool colouredButtons() const { return m_colouredButtons == 1; }
    platform::COLORREF buttonColour() const { return static_cast<platform::COLORREF>(m_colour); }
    std::string caption(int index) const;
    std::uint32_t host(int index) const;

  private:
    std::intptr_t m_style = 0;
    std::intptr_t m_useBitmap = 0;
    std::intptr_t m_bitmap = 0;
    std::intptr_t m_colouredButtons = 0;
    std::intptr_t m_stored = 0;
    std::intptr_t m_colour = kDefaultButtonColour;
    std::intptr_t m_string = 0;
    std::intptr_t m_strings[2] = {};
    std::uint32_t m_host[kHostEntries] = {};
    char m_captions[kCaptionSlots][kCaptionSlotSize] = {};
};

// ---- host notifications of skinned dialogs ----------------------------------------------------

struct HostNotice {
    platform::HWND target;
    std::uint32_t message;
};

// What a skinned dialog posts (wParam 0, lParam its own handle) when it opens or closes;
// nothing when the table does not ask for it. The target is entry 4 when bit 8 is set and
// entry 4 is a handle, else the dialog's parent.
std::optional<HostNotice> openNotice(const LookAndFeel& table, platform::HWND parent);
std::optional<HostNotice> closeNotice(const LookAndFeel& table, platform::HWND parent);
// The message that ends a skinned dialog with Cancel: bit 4, WM_USER and above, entry 3.
bool isCloseRequest(const LookAndFeel& table, std::uint32_t message);

// ---- F1 help --------------------------------------------------------------------------------

// The WM_HELP record a dialog sends its parent: the incoming one when it carries a context id,
// else the dialog's own for its help value.
platform::HELPINFO helpRecordFor(const platform::HELPINFO* incoming, platform::HWND dialog,
                                 int helpValue);

// ---- CColorButton --------------------------------------------------------------------------

struct ButtonColours {
    platform::COLORREF face;
    platform::COLORREF outerTopLeft;
    platform::COLORREF innerTopLeft;
    platform::COLORREF shadow;
    platform::COLORREF outerBottomRight;
};

// The border lines of a coloured button. The shadow is the face darkened by 0x28 in each
// channel, clamped at 0 (one subtraction of the whole value borrowed across channels).
ButtonColours buttonColours(platform::COLORREF face);

}  // namespace zv::stddlg
