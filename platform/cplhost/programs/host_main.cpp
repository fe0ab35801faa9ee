// The control-panel host (zvcontrol) and the runner for legacy applets that need administrator
// rights (runlegacycplelevated): one program, built twice. The runner hosts only as root.
#include <limits.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "zv/platform/cplhost.h"

#ifndef ZV_ELEVATED_ONLY
#define ZV_ELEVATED_ONLY 0
#endif

namespace {

std::string ownProgram(const char* fallback) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(fallback);
}

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

int main(int argc, char** argv) {
    namespace h = zv::platform::cplhost;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Without a display the applet runs without a GUI thread and shows no window, as when a
    // window cannot be created; Qt would otherwise end the program.
    std::unique_ptr<QApplication> app;
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM"))
        app = std::make_unique<QApplication>(argc, argv);
    const h::Hosted hosted =
        h::runHostProgram(args, ownProgram(argv[0]), ZV_ELEVATED_ONLY != 0, geteuid());
    if (hosted.result != h::HostResult::Done)
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "cplhost", hosted.message.c_str());
    return static_cast<int>(hosted.result);
}
