/*
 * Finds systemctl, runs it without password prompts and maps the outcome to a Windows code. A
 * failed start is kept apart from the exit code, and errorOf looks at it first.
 */
#include "systemctl.h"

#include <unistd.h>

#include "zv/platform/path.h"
#include "zv/platform/process.h"
#include "zv/platform/services.h"
#include "zv/platform/winerror.h"

namespace zv::platform {

std::string systemctlPath() {
    // A relative path is passed over for the system's program, but an absolute one is not checked
    // here, so a wrong one fails at the start.
    if (auto v = secureEnv("ZV_SYSTEMCTL"); v && isAbsolutePath(*v)) return *v;
    for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return {};
}

namespace systemctl {

Result run(const std::vector<std::string>& arguments) {
    Result r;
    const std::string program = systemctlPath();
    if (program.empty()) {
        r.startError = ERROR_FILE_NOT_FOUND;
        return r;
    }
    std::vector<std::string> argv{program, "--no-ask-password"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    StartOptions options;
    options.searchPath = false;
    const auto code = runProcessOutput(argv, options, &r.output, &r.startError);
    // No exit code becomes -1, which errorOf answers with ERROR_GEN_FAILURE.
    r.exitCode = code.value_or(-1);
    return r;
}

std::uint32_t errorOf(const Result& r) {
    if (r.startError != ERROR_SUCCESS) return r.startError;
    switch (r.exitCode) {
        case 0:
            return ERROR_SUCCESS;
        case 4:
            return ERROR_ACCESS_DENIED;
        case 5:
            return ERROR_SERVICE_DOES_NOT_EXIST;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace systemctl
}  // namespace zv::platform
