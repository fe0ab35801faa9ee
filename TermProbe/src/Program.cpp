#include "Program.h"

#include <QApplication>
#include <QStyle>
#include <span>

#include "DiagnosisManager.h"
#include "Sheet.h"
#include "Texts.h"
#include "zv/platform/cpl.h"
#include "zv/platform/module.h"
#include "zv/platform/window_qt.h"

namespace zv::termprobe {

namespace p = zv::platform;

int RunTermProbe() {
    // Sockets, ActiveX hosting, COM and its security, and the 3-D controls have nothing to
    // start here: each of those steps succeeds as it would on a current Windows.
    DiagnosisManager manager;
    manager.setProgramPath(p::programPath());
    DiagnosisSheet sheet(manager, p::programPath());
    sheet.run();
    return 0;
}

std::int32_t ControlPanelAnswer(p::HWND window, std::uint32_t message, std::intptr_t applet,
                                void* info) {
    QWidget* parent = p::windowWidget(window);
    switch (message) {
        case p::CPL_INIT:
            p::dialogSeam().messageBox(parent, "CPL_INIT", "", p::MB_OK);
            return 1;
        case p::CPL_INQUIRE:
        case p::CPL_STOP:
        case p::CPL_EXIT:
            return 0;
        case p::CPL_DBLCLK:
            p::dialogSeam().messageBox(parent, "", "", p::MB_OK);
            return 0;
        case p::CPL_NEWINQUIRE: {
            if (applet != 0) return 1;
            if (!info) return 0;
            p::NewCplInfo record;
            // Icon 128 of the program, as a handle of this process.
            if (p::onGuiThread()) {
                static const p::HICON icon =
                    p::createIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
                record.icon = p::handleValue(icon);
            }
            record.name = "TermProbe.DLL";
            record.info = "Untersucht die installierten ZORVA Komponenten";
            p::writeNewCplInfo(record,
                               std::span(static_cast<std::uint8_t*>(info), p::kNewCplInfoSize));
            return 0;
        }
        default:  // CPL_GETCOUNT, CPL_SELECT and every other message
            return 1;
    }
}

}  // namespace zv::termprobe
