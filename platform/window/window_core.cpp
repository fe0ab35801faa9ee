/*
 * Keeps a table from 32-bit values to shared objects and builds Win32-style window and event calls
 * on it. A call looks its handle up with the expected kind under the table's lock and gets back a
 * shared_ptr, so the object outlives a removal by another thread while the call runs. The work on
 * the object starts after that lock is released. A handle that is null, unknown or of another kind
 * yields false, 0, null or WAIT_FAILED. The template helpers at the end stand apart from the
 * table: they find controls and turn dialog units into pixels.
 */
#include <unordered_map>

#include "zv/platform/window.h"
#include "zv/platform/window_template.h"

namespace zv::platform {
namespace {

struct Entry {
    HandleKind kind;
    std::shared_ptr<void> object;
};

// One table for every kind, so that a value names one object at most.
std::mutex g_tableMutex;
// Guarded by g_tableMutex, as the map is. Counting starts above 0, which addObject returns for a
// null object.
std::uint32_t g_nextValue = 0x00010000;
std::unordered_map<std::uint32_t, Entry>& table() {
    static auto* map = new std::unordered_map<std::uint32_t, Entry>;  // outlives static users
    return *map;
}

}  // namespace

// The kind must tell the object's real type: the lookups cast back from void on the strength of
// the kind alone.
std::uint32_t addObject(HandleKind kind, std::shared_ptr<void> object) {
    if (!object) return 0;
    std::lock_guard guard(g_tableMutex);
    // Steps of 4 as Windows hands out its handles; a wrapped counter skips live values.
    std::uint32_t value;
    // The counter moves on with each try, so 0x00010000 is followed by 0x00010004, and a removed
    // value does not come back until the counter has wrapped.
    do {
        value = g_nextValue;
        g_nextValue += 4;
    } while (value == 0 || table().count(value));
    table().emplace(value, Entry{kind, std::move(object)});
    return value;
}

std::shared_ptr<void> findObject(std::uint32_t value, HandleKind kind) {
    std::lock_guard guard(g_tableMutex);
    auto it = table().find(value);
    if (it == table().end() || it->second.kind != kind) return nullptr;
    return it->second.object;
}

bool removeObject(std::uint32_t value, HandleKind kind) {
    std::shared_ptr<void> gone;  // released outside the lock: its destructor may call back in
    // Declared after gone and therefore destroyed before it: the lock opens first, then the share
    // is dropped.
    std::lock_guard guard(g_tableMutex);
    auto it = table().find(value);
    if (it == table().end() || it->second.kind != kind) return false;
    gone = std::move(it->second.object);
    table().erase(it);
    return true;
}

// ---- windows ------------------------------------------------------------------------------

WindowTarget::~WindowTarget() = default;

bool WindowTarget::enabled() const {
    std::lock_guard guard(m_mutex);
    return m_enabled;
}
void WindowTarget::setEnabled(bool enabled) {
    std::lock_guard guard(m_mutex);
    m_enabled = enabled;
}
bool WindowTarget::topmost() const {
    std::lock_guard guard(m_mutex);
    return m_topmost;
}
void WindowTarget::setTopmost(bool topmost) {
    std::lock_guard guard(m_mutex);
    m_topmost = topmost;
}
Rect WindowTarget::windowRect() const {
    std::lock_guard guard(m_mutex);
    return m_window;
}
Rect WindowTarget::clientRect() const {
    std::lock_guard guard(m_mutex);
    return m_client;
}
void WindowTarget::setRects(Rect window, Rect client) {
    std::lock_guard guard(m_mutex);
    m_window = window;
    m_client = client;
}

HWND registerWindow(std::shared_ptr<WindowTarget> target) {
    // The pointer becomes void from WindowTarget, the very type windowTarget casts back to.
    // Storing a derived pointer directly would break that round trip.
    return handleFromValue<HWND>(addObject(HandleKind::Window, std::move(target)));
}

bool unregisterWindow(HWND window) {
    return window && removeObject(handleValue(window), HandleKind::Window);
}

std::shared_ptr<WindowTarget> windowTarget(HWND window) {
    if (!window) return nullptr;
    return std::static_pointer_cast<WindowTarget>(
        findObject(handleValue(window), HandleKind::Window));
}

bool isWindow(HWND window) { return windowTarget(window) != nullptr; }

LRESULT sendMessage(HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    auto target = windowTarget(window);
    // A missing window answers 0, which the caller cannot tell from a handler that answered 0.
    return target ? target->send(message, wParam, lParam) : 0;
}

bool postMessage(HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
    auto target = windowTarget(window);
    return target && target->post(message, wParam, lParam);
}

// The result is the earlier state, true for a window that was disabled, and not a sign of success.
bool enableWindow(HWND window, bool enable) {
    auto target = windowTarget(window);
    if (!target) return false;
    const bool wasDisabled = !target->enabled();
    target->setEnabled(enable);
    return wasDisabled;
}

bool isWindowEnabled(HWND window) {
    auto target = windowTarget(window);
    return target && target->enabled();
}

bool setWindowTopmost(HWND window, bool topmost) {
    auto target = windowTarget(window);
    if (!target) return false;
    target->setTopmost(topmost);
    return true;
}

bool getWindowRect(HWND window, Rect* rect) {
    auto target = windowTarget(window);
    if (!target || !rect) return false;
    *rect = target->windowRect();
    return true;
}

bool getClientRect(HWND window, Rect* rect) {
    auto target = windowTarget(window);
    if (!target || !rect) return false;
    *rect = target->clientRect();
    return true;
}

// ---- event handles ------------------------------------------------------------------------

HANDLE createEvent(bool manualReset, bool initiallySet) {
    auto event = std::make_shared<Event>(manualReset ? Event::Reset::Manual : Event::Reset::Auto,
                                         initiallySet);
    return handleFromValue<HANDLE>(addObject(HandleKind::Event, std::move(event)));
}

std::shared_ptr<Event> eventOf(HANDLE event) {
    if (!event) return nullptr;
    return std::static_pointer_cast<Event>(findObject(handleValue(event), HandleKind::Event));
}

bool setEvent(HANDLE event) {
    auto e = eventOf(event);
    if (!e) return false;
    e->set();
    return true;
}

bool resetEvent(HANDLE event) {
    auto e = eventOf(event);
    if (!e) return false;
    e->reset();
    return true;
}

// The local share keeps the event alive if closeHandle runs during the wait, and with the table
// unlocked another thread can still reach the event through setEvent.
std::uint32_t waitForSingleObject(HANDLE event, std::chrono::milliseconds timeout) {
    auto e = eventOf(event);
    return e ? e->wait(timeout) : WAIT_FAILED;
}

bool closeHandle(HANDLE event) {
    return event && removeObject(handleValue(event), HandleKind::Event);
}

// ---- templates ----------------------------------------------------------------------------

const ControlTemplate* DialogTemplate::control(int controlId) const {
    // Of equal ids the first wins. The pointer leads into controls and is good only as long as
    // that element stays in place.
    for (const ControlTemplate& c : controls) {
        if (c.id == controlId) return &c;
    }
    return nullptr;
}

// Rounds to the nearest, halves away from zero, by pushing the product half a divisor outward
// before the truncating division: 7 * 6 / 4 gives (42 + 2) / 4 = 11, and -7 * 6 / 4 gives (-42 -
// 2) / 4 = -11.
int mulDiv(int a, int b, int c) {
    if (c == 0) return 0;
    const long long product = static_cast<long long>(a) * b;
    const long long half = (c < 0 ? -c : c) / 2;
    const long long rounded = (product >= 0) == (c > 0) ? product + (c > 0 ? half : -half)
                                                        : product - (c > 0 ? half : -half);
    return static_cast<int>(rounded / c);
}

// Horizontal units are quarters of base.x and vertical ones eighths of base.y: with a base of 6 by
// 13, the point 7, 7 lands on 11, 11.
Rect mapDialogRect(const Rect& units, BaseUnits base) {
    return {mulDiv(units.left, base.x, 4), mulDiv(units.top, base.y, 8),
            mulDiv(units.right, base.x, 4), mulDiv(units.bottom, base.y, 8)};
}

// Converts edges, not sizes, so that controls that touch in units also touch in pixels. With
// base.x 6, x = 1 and cx = 1 give left 2 and right 3, a width of 1, where the width converted by
// itself would be 2.
Rect controlRect(const ControlTemplate& control, BaseUnits base) {
    return mapDialogRect({control.x, control.y, control.x + control.cx, control.y + control.cy},
                         base);
}

}  // namespace zv::platform
