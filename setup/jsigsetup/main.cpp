/*
 * Runs the installer on the arguments after the program name, turning an escaping exception into
 * exit code -1.
 */
#include <string>
#include <vector>

#include "JavaSetup.h"
#include "zv/setup/tool_ui.h"

int main(int argc, char** argv) {
    try {
        zv::setup::ToolUi ui(argc, argv);
        return jsigsetup::Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        return -1;
    }
}
