// A test applet: every message goes, one line each, to the file ZV_TEST_APPLET_LOG names, with
// the user it ran as. ZV_TEST_APPLET_INIT, _COUNT and _OPEN set its answers to CPL_INIT,
// CPL_GETCOUNT and CPL_DBLCLK; applet i carries the data 100 + i.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "zv/platform/cpl.h"

namespace p = zv::platform;

namespace {

// An empty variable counts as unset, while "0" is a real answer and makes the applet refuse.
int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// Opens and closes the file for each line, so what was logged survives a later crash of the host.
// Without the variable nothing is recorded.
void record(const std::string& line) {
    const char* path = std::getenv("ZV_TEST_APPLET_LOG");
    if (!path) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// The message number is the index, so INIT is 1 and NEWINQUIRE is 8; the order of the table must
// not change.
const char* name(std::uint32_t message) {
    static const char* const names[] = {"?",      "INIT", "GETCOUNT", "INQUIRE",   "SELECT",
                                        "DBLCLK", "STOP", "EXIT",     "NEWINQUIRE"};
    return message < 9 ? names[message] : "?";
}

}  // namespace

// C linkage keeps the plain name the host looks up, and default visibility exports it even from a
// build that hides symbols.
extern "C" __attribute__((visibility("default"))) std::int32_t CPlApplet(void*,
                                                                         std::uint32_t message,
                                                                         std::intptr_t lParam1,
                                                                         std::intptr_t lParam2) {
    std::string line = name(message);
    switch (message) {
        case p::CPL_INIT:
            record(line + " uid " + std::to_string(geteuid()));
            return setting("ZV_TEST_APPLET_INIT", 1);
        case p::CPL_GETCOUNT:
            record(line);
            return setting("ZV_TEST_APPLET_COUNT", 2);
        case p::CPL_NEWINQUIRE: {
            record(line + " " + std::to_string(lParam1));
            p::NewCplInfo info;
            // The host returns this number as the second parameter of CPL_DBLCLK and CPL_STOP, so
            // the log shows whether it kept each applet's data apart.
            info.data = static_cast<std::uint32_t>(100 + lParam1);
            info.name = "Test applet";
            p::writeNewCplInfo(
                info, std::span(reinterpret_cast<std::uint8_t*>(lParam2), p::kNewCplInfoSize));
            return 0;
        }
        // Leaves the caller's buffer untouched; the data comes from CPL_NEWINQUIRE alone.
        case p::CPL_INQUIRE:
            record(line + " " + std::to_string(lParam1));
            return 0;
        case p::CPL_DBLCLK:
            record(line + " " + std::to_string(lParam1) + " " + std::to_string(lParam2));
            // 0 means opened; another value makes the host end with OpenFailed.
            return setting("ZV_TEST_APPLET_OPEN", 0);
        case p::CPL_STOP:
            record(line + " " + std::to_string(lParam1) + " " + std::to_string(lParam2));
            return 0;
        default:
            record(line);
            return 0;
    }
}
