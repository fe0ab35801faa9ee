/*
 * Passes the arguments to the tool, connects the notice only when windows are available, and
 * answers 0 on any exception.
 */
#include <string>
#include <vector>

#include "Notice.h"
#include "ShutDown.h"
#include "zv/setup/tool_ui.h"

int main(int argc, char** argv) {
    try {
        zv::setup::ToolUi ui(argc, argv);
        if (ui.hasWindows()) shutdowntool::SetNoticeShower(shutdowntool::ShowShutdownNotice);
        return shutdowntool::Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        return 0;
    }
}
