// The exports: each a frame around ServiceControl that lets no exception out.
#include "servprep.h"

#include "ServiceControl.h"
#include "zv/platform/winerror.h"

namespace {

// An exception must not cross into a C caller. The fallback has to suit the export: non-zero for a
// start, where 0 means running, and 0 for a stop, where 0 means refused.
template <class F>
int guarded(F&& f, int onException) {
    try {
        return f();
    } catch (...) {
        return onException;
    }
}

constexpr int kFailed = static_cast<int>(zv::platform::ERROR_GEN_FAILURE);

// The null check comes first because a std::string cannot be made from a null pointer.
int startAuto(const char* name) {
    if (!name) return static_cast<int>(zv::platform::ERROR_INVALID_PARAMETER);
    // Its result does not decide: the start says whether the service runs.
    servprep::SetServiceAutoStart(name, servprep::ServiceDescription(name));
    return servprep::StartAndWait(name, {});
}

}  // namespace

extern "C" {

// Goes straight to the start, leaving the start type and description as they are.
int StartZQTService(void) {
    return guarded([] { return servprep::StartAndWait(servprep::kTokenService, {}); }, kFailed);
}

int StartSCardSvrService(void) {
    return guarded([] { return startAuto(servprep::kSmartCardService); }, kFailed);
}

int StartNTService(const char* serviceName) {
    return guarded([&] { return startAuto(serviceName); }, kFailed);
}

int StartNTServiceWithArgs(const char* serviceName, int argc, const char** argv) {
    return guarded(
        [&] {
            if (!serviceName) return static_cast<int>(zv::platform::ERROR_INVALID_PARAMETER);
            std::vector<std::string> arguments;
            // A null argv or a count of 0 or less passes no arguments. A null entry becomes an
            // empty string, so later arguments keep their positions.
            for (int i = 0; argv && i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
            return servprep::StartAndWait(serviceName, arguments);
        },
        kFailed);
}

int StopZQTService(void) {
    return guarded([] { return servprep::Stop(servprep::kTokenService); }, 0);
}

int StopSCardSvrService(void) {
    return guarded([] { return servprep::Stop(servprep::kSmartCardService); }, 0);
}

int StopService(const char* serviceName) {
    // A null name counts as a stop that was not accepted.
    return guarded([&] { return serviceName ? servprep::Stop(serviceName) : 0; }, 0);
}

}  // extern "C"
