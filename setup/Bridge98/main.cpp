/*
 * Runs the bridge; an escaping exception still gives exit code 0.
 */
#include "Bridge98.h"
#include "zv/setup/tool_ui.h"

int main(int argc, char** argv) {
    try {
        zv::setup::ToolUi ui(argc, argv);
        return bridge98::Run();
    } catch (...) {
        return 0;
    }
}
