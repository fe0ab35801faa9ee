/*
 * Describes the restart notice as a table of controls and shows it for a limited time.
 * ShowShutdownNotice builds the dialog from the table, gets its position from PlacedRect and then
 * handles Qt events itself, so its caller is blocked until the time is up or the dialog is closed.
 */
#include "Notice.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>

#include "zv/platform/clock.h"
#include "zv/platform/window_qt.h"

namespace p = zv::platform;

namespace shutdowntool {
namespace {

constexpr p::ControlTemplate kControls[] = {
    {104, p::ControlKind::Picture, nullptr, 7, 7, 21, 20},
    {1001, p::ControlKind::Text,
     "Windows wird nun neu gestartet, um die Treiberinstallation f\u00fcr das "
     "Chipkartenterminal abzuschliessen.",
     35, 18, 124, 28},
    {1002, p::ControlKind::Text,
     "In order to complete the installation of smart card terminal drivers , the system will be "
     "rebooted  now. ",
     35, 54, 132, 23},
};

}  // namespace

const p::DialogTemplate kShutdownDialog{101, "System shut down", 186, 95,
                                        0,   "MS Sans Serif",    8,   kControls};

p::Rect PlacedRect(const p::Rect& window, const p::Rect& reference) {
    // A window of 300 by 150 in a reference of 1200 by 900 gets x = 900 / 2 = 450 and y = 750 / 3
    // = 250.
    const int x = (reference.width() - window.width()) / 2;
    const int y = (reference.height() - window.height()) / 3;
    return {x, y, x + window.width(), y + window.height()};
}

void ShowShutdownNotice() {
    if (!p::onGuiThread()) return;
    QDialog dialog;
    p::buildDialog(dialog, kShutdownDialog);
    QRect screen;
    if (QScreen* s = QGuiApplication::primaryScreen()) screen = s->geometry();
    const p::Rect placed = PlacedRect({0, 0, dialog.width(), dialog.height()},
                                      {0, 0, screen.width(), screen.height()});
    // PlacedRect was given a screen starting at zero, so the screen's real offset is added here.
    dialog.move(screen.left() + placed.left, screen.top() + placed.top);
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    const auto end = p::currentClock().now() + std::chrono::milliseconds(13000);
    while (p::currentClock().now() < end && dialog.isVisible()) {
        // No event loop runs meanwhile; without this call the dialog would neither paint nor react
        // to being closed.
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        p::currentClock().sleepFor(std::chrono::milliseconds(50));
    }
}

}  // namespace shutdowntool
