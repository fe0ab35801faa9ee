// The applet's exports: the control panel's entry and the exported tab procedures. Nothing
// thrown inside leaves them.
#include <cstdint>

#include "PanelEntry.h"
#include "PanelRelaunch.h"
#include "PortEnumeration.h"
#include "Sheet.h"
#include "zv/platform/pcsc.h"
#include "zv/platform/window_qt.h"

namespace p = zv::platform;
namespace panel = zv::panel;

namespace {

// The port lists of the dialogs compiled in take the first PC/SC scope that establishes.
__attribute__((constructor)) void attach() { SetEnumeratePortsScopes({p::pcsc::kScopeUser, 1, 2}); }

// Qt icons belong to the GUI thread, so a call from another thread gets 0. The test stands before
// the static, so such a call cannot trigger the one creation; the handle is then kept for later
// calls.
std::uint32_t appletIconHandle() {
    if (!p::onGuiThread()) return 0;
    static const p::HICON icon = p::createIcon(panel::appletIcon());
    return p::handleValue(icon);
}

template <class F>
p::LRESULT guarded(F&& f) noexcept {
    // The callers come in through a C interface, where an exception must not pass. 0 is also what
    // pageProcedure returns for a message it does not handle.
    try {
        return f();
    } catch (...) {
        return 0;
    }
}

p::LRESULT procedure(panel::Tab tab, p::HWND w, std::uint32_t m, p::WPARAM a, p::LPARAM b) {
    // The tab is fixed by the export that was called; pageProcedure compares it with the window's
    // own page and answers 0 on a mismatch.
    return guarded([&] { return panel::pageProcedure(tab, w, m, a, b); });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t CPlApplet(p::HWND window, std::uint32_t message,
                                                              std::intptr_t lParam1,
                                                              std::intptr_t lParam2) {
    // Does not use guarded, because a failure is answered with 1 here and not with 0.
    try {
        panel::EntryHost host;
        host.icon = appletIconHandle;
        // Only stored at this point: the sheet opens if controlPanelAnswer calls it for the
        // message at hand. The window is captured by value.
        host.open = [window] {
            return panel::openSettings(
                panel::systemOpeningSeams([window] { return panel::showSettingsSheet(window); }));
        };
        return panel::controlPanelAnswer(message, lParam1, reinterpret_cast<void*>(lParam2), host);
    } catch (...) {
        return 1;
    }
}

__attribute__((visibility("default"))) p::LRESULT TabsDlgProc_PortList(p::HWND w, std::uint32_t m,
                                                                       p::WPARAM a, p::LPARAM b) {
    return procedure(panel::Tab::Connections, w, m, a, b);
}
__attribute__((visibility("default"))) p::LRESULT TabsDlgProc_1(p::HWND w, std::uint32_t m,
                                                                p::WPARAM a, p::LPARAM b) {
    return procedure(panel::Tab::Logging, w, m, a, b);
}
__attribute__((visibility("default"))) p::LRESULT TabsDlgProc_PCSCSettings(p::HWND w,
                                                                           std::uint32_t m,
                                                                           p::WPARAM a,
                                                                           p::LPARAM b) {
    return procedure(panel::Tab::Pcsc, w, m, a, b);
}
__attribute__((visibility("default"))) p::LRESULT TabsDlgProc_USBSettings(p::HWND w,
                                                                          std::uint32_t m,
                                                                          p::WPARAM a,
                                                                          p::LPARAM b) {
    return procedure(panel::Tab::Usb, w, m, a, b);
}

}  // extern "C"

namespace zv::panel {

namespace {
// The Defaults tab has no exported procedure; this one has the same signature, so tabProcedure can
// treat all tabs alike.
p::LRESULT defaultsProcedure(p::HWND w, std::uint32_t m, p::WPARAM a, p::LPARAM b) {
    return procedure(Tab::Defaults, w, m, a, b);
}
}  // namespace

// PanelPage's constructor takes its procedure from here, so a page's own messages go through the
// same functions that are exported.
DialogProcedure tabProcedure(Tab tab) {
    switch (tab) {
        case Tab::Connections:
            return TabsDlgProc_PortList;
        case Tab::Logging:
            return TabsDlgProc_1;
        case Tab::Pcsc:
            return TabsDlgProc_PCSCSettings;
        case Tab::Usb:
            return TabsDlgProc_USBSettings;
        case Tab::Defaults:
            return defaultsProcedure;
    }
    // Reached only by a value outside the enum; the caller still gets a pointer it can call.
    return defaultsProcedure;
}

}  // namespace zv::panel
