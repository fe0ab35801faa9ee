// Answers from inside a loaded library what the module code sees there.
#include <string>

#include "zv/platform/module.h"

extern "C" __attribute__((visibility("default"))) const char* zvTestOwnPath() {
    static const std::string path = zv::platform::ownModulePath();
    return path.c_str();
}

extern "C" __attribute__((visibility("default"))) const char* zvTestOwnDescription() {
    static const std::string text = [] {
        auto v = zv::platform::ownVersion();
        return v ? v->description + " " + v->fileVersion() + " " + v->originalFilename : "";
    }();
    return text.c_str();
}
