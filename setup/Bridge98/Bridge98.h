// Bridge98: a hidden window that repairs the Windows 98/ME smart-card base whenever the device
// tree changes, at most once per 8-second hold.
#pragma once

#include <cstdint>
#include <string>

#include "SmartCardBase.h"
#include "zv/platform/threads.h"

namespace bridge98 {

inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_PAINT = 0x000F;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr std::uintptr_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr int IDM_ABOUT = 104;
inline constexpr int IDM_EXIT = 105;

// String resources.
inline constexpr const char* kTitle = "Bridge98";                                // 103
inline constexpr const char* kPaintedText = "Hallo Welt!";                       // 106
inline constexpr const char* kWindowClass = "INSTINPROGESS";                     // 109
inline constexpr const char* kInfoText = "Bridge98 Version 1.0\nZORVA Systems";  // dialog 103

struct Window {
    smartcardbase::BusyFlag busy;
    zv::platform::Thread hold;
    bool registered = false;  // the device notification registration exists
    zv::platform::ThreadId loop = 0;
};

// What the window procedure asks of the message loop.
enum class Next { Continue, Quit, EndProcess };

// -1 off Windows 98/ME, 0 otherwise (also when a repair was held off by the busy flag).
int Repair(Window& window);

Next MainWndProc(Window& window, std::uint32_t message, std::uintptr_t wParam);

// The program: the hidden window, the notifications of the device tree and the loop.
int Run();

}  // namespace bridge98
