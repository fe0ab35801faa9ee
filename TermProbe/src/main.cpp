// TermProbe: examines the PC for what the chip-card terminals need and writes the diagnosis
// report.
#include <QApplication>

#include "Program.h"

// Exported under its plain C name, so that a host can look it up even when other symbols are
// hidden. The last parameter arrives as an integer and is passed on as a pointer.
extern "C" __attribute__((visibility("default"))) std::int32_t CPlApplet(zv::platform::HWND window,
                                                                         std::uint32_t message,
                                                                         std::intptr_t parameter1,
                                                                         std::intptr_t parameter2) {
    try {
        return zv::termprobe::ControlPanelAnswer(window, message, parameter1,
                                                 reinterpret_cast<void*>(parameter2));
    } catch (...) {
        // An exception must not cross into a C caller, so it ends here as 0.
        return 0;
    }
}

// QApplication has to exist before the first widget and outlive the whole run.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return zv::termprobe::RunTermProbe();
}
