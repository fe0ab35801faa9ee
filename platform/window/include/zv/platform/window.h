// Window handles, messages and event handles for code written against the Windows window
// model: the GUI programs and the standard dialogs library. No GUI toolkit here; the Qt side
// (window_qt.h) maps handles to widgets.
//
// A handle is a small number in a pointer type, as on 64-bit Windows, so a 32-bit field of a
// caller's record carries it whole. One process-wide table (this library is shared) maps it to
// what it stands for: a window (a widget or a plain receiver), an event, a bitmap or an icon.
// A handle that was never made, was closed or is of another kind finds nothing, and every call
// on it fails cleanly. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zv/platform/threads.h"

struct HWND__;
struct HANDLE__;
struct HBITMAP__;
struct HICON__;

namespace zv::platform {

using HWND = ::HWND__*;
using HANDLE = ::HANDLE__*;
using HBITMAP = ::HBITMAP__*;
using HICON = ::HICON__*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using COLORREF = std::uint32_t;

// WM_USER comes with the thread messages (threads.h).
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_HELP = 0x0053;

// ---- handle values ------------------------------------------------------------------------

// The 32 bits that carry a handle of this layer.
inline std::uint32_t handleValue(const void* handle) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}
template <class Handle>
Handle handleFromValue(std::uint32_t value) {
    return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(value));
}

enum class HandleKind : std::uint8_t { Window, Event, Bitmap, Icon };

// The generic table under the typed calls: objects of the Qt side (bitmaps, icons) are kept
// here too, so that every module of the process sees them. A new value is never 0 and is not
// given again while the process lives (short of four billion handles).
std::uint32_t addObject(HandleKind kind, std::shared_ptr<void> object);
std::shared_ptr<void> findObject(std::uint32_t value, HandleKind kind);
bool removeObject(std::uint32_t value, HandleKind kind);

// ---- colours and geometry -----------------------------------------------------------------

constexpr COLORREF rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return red | green << 8 | static_cast<COLORREF>(blue) << 16;
}
constexpr std::uint8_t redOf(COLORREF c) { return c & 0xFF; }
constexpr std::uint8_t greenOf(COLORREF c) { return c >> 8 & 0xFF; }
constexpr std::uint8_t blueOf(COLORREF c) { return c >> 16 & 0xFF; }

struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool contains(Point p) const {
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// ---- WM_HELP ------------------------------------------------------------------------------

inline constexpr int HELPINFO_WINDOW = 1;

// The record WM_HELP carries in lParam; cbSize is sizeof(HELPINFO).
struct HELPINFO {
    std::uint32_t cbSize = sizeof(HELPINFO);
    int iContextType = HELPINFO_WINDOW;
    int iCtrlId = 0;
    HWND hItemHandle = nullptr;
    std::uintptr_t dwContextId = 0;
    Point MousePos;
};

// ---- windows ------------------------------------------------------------------------------

// What a window handle stands for. The Qt side makes one per widget; a plain receiver (a test
// recorder, a program's hidden window) derives from it. The defaults keep the enabled and
// topmost states and the rectangles as plain values.
class WindowTarget {
  public:
    virtual ~WindowTarget();

    // Handles the message now. Called on the sending thread; a widget posts messages from other
    // threads to its own and answers 0, so no thread waits for another's loop.
    virtual LRESULT send(std::uint32_t message, WPARAM wParam, LPARAM lParam) = 0;
    // Queues the message for the window's own thread; false when it cannot.
    virtual bool post(std::uint32_t message, WPARAM wParam, LPARAM lParam) = 0;

    virtual bool enabled() const;
    virtual void setEnabled(bool enabled);
    virtual bool topmost() const;
    virtual void setTopmost(bool topmost);
    // Screen coordinates of the whole window, and the client area from (0, 0).
    virtual Rect windowRect() const;
    virtual Rect clientRect() const;
    void setRects(Rect window, Rect client);

    // The QWidget behind the handle (the Qt side casts it); null for a plain receiver.
    virtual void* widget() const { return nullptr; }

  private:
    mutable std::mutex m_mutex;
    bool m_enabled = true;
    bool m_topmost = false;
    Rect m_window;
    Rect m_client;
};

// The handle stays valid until unregistered (a widget's when the widget goes).
HWND registerWindow(std::shared_ptr<WindowTarget> target);
bool unregisterWindow(HWND window);
std::shared_ptr<WindowTarget> windowTarget(HWND window);

bool isWindow(HWND window);
// 0 when window is none.
LRESULT sendMessage(HWND window, std::uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
bool postMessage(HWND window, std::uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
// Windows' answer: true when the window was disabled before; false also for no window.
bool enableWindow(HWND window, bool enable);
bool isWindowEnabled(HWND window);
bool setWindowTopmost(HWND window, bool topmost);
bool getWindowRect(HWND window, Rect* rect);
bool getClientRect(HWND window, Rect* rect);

// ---- event handles ------------------------------------------------------------------------

HANDLE createEvent(bool manualReset, bool initiallySet);
bool setEvent(HANDLE event);
bool resetEvent(HANDLE event);
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for a handle that is no event.
std::uint32_t waitForSingleObject(HANDLE event, std::chrono::milliseconds timeout);
// The event lives on while a wait or a set still holds it.
std::shared_ptr<Event> eventOf(HANDLE event);
bool closeHandle(HANDLE event);

}  // namespace zv::platform
