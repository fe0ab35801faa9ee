// A stand-in for the utilities library with the functions the applet's Connections tab binds:
// the readers it "finds" and what the examination and configuration answer are set by the test
// through FakeUtilities_Set, which also starts a new record of the calls. A test keeps the library
// loaded itself, so that its state outlives the applet's load and free of each action.
#include <cstdio>
#include <cstring>
#include <string>

#include "termkit.h"

namespace {

std::string g_found;  // port names joined by '\n'
int g_result = TMKIT_OK;
std::string g_calls;

}  // namespace

extern "C" {

TMKIT_EXPORT void FakeUtilities_Set(const char* found, int result) {
    g_found = found ? found : "";
    g_result = result;
    g_calls.clear();
}

TMKIT_EXPORT const char* FakeUtilities_Calls() { return g_calls.c_str(); }

TMKIT_EXPORT int TmKit_SetDllParam(const char* name, const char* value) {
    g_calls += std::string("SetDllParam ") + (name ? name : "") + "=" + (value ? value : "") + "\n";
    return TMKIT_OK;
}

TMKIT_EXPORT int TmKit_EnumerateReader(int portClass, char* buffer, int size, int* sizeInOut,
                                       int flags) {
    g_calls += "EnumerateReader " + std::to_string(portClass) + " " + std::to_string(size) + " " +
               (sizeInOut ? "length" : "null") + " " + std::to_string(flags) + "\n";
    if (!buffer || size < 2) return TMKIT_BUFFER_TOO_SMALL;
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    std::size_t at = 0;
    std::size_t start = 0;
    while (start < g_found.size()) {
        std::size_t end = g_found.find('\n', start);
        if (end == std::string::npos) end = g_found.size();
        const std::string name = g_found.substr(start, end - start);
        if (at + name.size() + 2 > static_cast<std::size_t>(size)) break;
        std::memcpy(buffer + at, name.data(), name.size());
        at += name.size() + 1;
        start = end + 1;
    }
    return g_result;
}

TMKIT_EXPORT int TmKit_ExamineReaderOnPortEx(int portIndex, char* name, int nameSize, char* version,
                                             int versionSize, int* type, char* info, int infoSize) {
    g_calls += "ExamineReaderOnPortEx " + std::to_string(portIndex) + "\n";
    if (g_result != TMKIT_OK) return g_result;
    std::snprintf(name, static_cast<std::size_t>(nameSize), "%s", "Fake Terminal");
    std::snprintf(version, static_cast<std::size_t>(versionSize), "%s", "1.02");
    if (type) *type = 7;
    std::snprintf(info, static_cast<std::size_t>(infoSize), "%s", "HW 3");
    return TMKIT_OK;
}

TMKIT_EXPORT int TmKit_ConfigureReaderOnPort(int portIndex, void* parent, void* ignored) {
    g_calls += "ConfigureReaderOnPort " + std::to_string(portIndex) + " " +
               (parent ? "window" : "none") + " " + (ignored ? "set" : "null") + "\n";
    return g_result;
}

}  // extern "C"
