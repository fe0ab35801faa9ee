/*
 * Ties process-wide setup and teardown to one function-local static. The constructor leaves a
 * starred block in the trace with build time, version, program path and mutex state, and the
 * destructor clears the sessions before it writes its closing line.
 */
#include "api/BnkSealApiApp.h"

#include <string>

#include "reader/SessionServices.h"
#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/SessionLocks.h"
#include "zv/platform/module.h"

namespace zv::bnkseal::api {
namespace {

constexpr const char* kClass = "BNKSEALAPI";
// The program path as a buffer of that many characters holds it.
constexpr std::size_t kPathSize = 259;
constexpr std::size_t kTraceSize = 1024;

void trace(const std::string& text) { g_traceLog().logAPI(kClass, text); }

}  // namespace

C_BnkSealApiApp::C_BnkSealApiApp() {
    g_traceLog().writeSeparator();
    const std::string program = zv::platform::programPath().substr(0, kPathSize);
    const std::string stars(60, '*');
    trace(stars);
    trace(formatTrace(kTraceSize, "%s, %s Version:%s", __DATE__, __TIME__, kLibraryVersion));
    trace(program);
    // Each state only picks a trace line; a missing mutex does not stop the load.
    switch (openApiMutex()) {
        case ApiMutexState::Opened:
            trace("Global mutex was opened successfully");
            break;
        case ApiMutexState::Created:
            trace("Global mutex was created successfully");
            break;
        case ApiMutexState::Missing:
            trace("** serious - no global mutex");
            break;
    }
    trace(stars);
}

C_BnkSealApiApp::~C_BnkSealApiApp() {
    try {
        // If this throws, the detach line is skipped; an exception leaving a destructor would end
        // the process.
        C_BnkSeal::clear();
        trace("DLL_PROCESS_DETACH");
    } catch (...) {
        // Unloading goes on whatever the trace does.
    }
}

void startLibrary() {
    initSessionStatics();
    // Built once, even when several threads call at the same time.
    static C_BnkSealApiApp theApp;
}

}  // namespace zv::bnkseal::api
