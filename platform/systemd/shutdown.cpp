/*
 * Passes power-off and restart requests to systemd under the Windows rule that the shutdown
 * privilege is enabled first. enableShutdownPrivilege sets a process-wide flag if the back end
 * holds the privilege, and exitWindowsEx checks that flag before it calls the back end.
 */
#include "zv/platform/shutdown.h"

#include <atomic>

#include "systemctl.h"
#include "zv/platform/path.h"
#include "zv/platform/winerror.h"
#include "zv/platform/winsys.h"

namespace zv::platform {
namespace {

class SystemdShutdown final : public ShutdownBackend {
  public:
    bool privilegeHeld() override {
        const auto v = secureEnv("ZV_SHUTDOWN_PRIVILEGE");
        // Only the exact value "0" denies the privilege; an unset variable grants it.
        return !(v && *v == "0");
    }
    std::uint32_t request(std::uint32_t flags) override {
        // systemd asks no program whether it may end, so a forced request is the same request.
        const char* verb = (flags & EWX_REBOOT) ? "reboot" : "poweroff";
        // EWX_LOGOFF is 0 and has no bit to test, so it ends here, as does EWX_FORCE alone.
        if (!(flags & (EWX_REBOOT | EWX_SHUTDOWN | EWX_POWEROFF))) return ERROR_NOT_SUPPORTED;
        return systemctl::errorOf(systemctl::run({verb}));
    }
};

std::mutex g_mutex;
ShutdownBackend* g_backend = nullptr;
std::atomic<bool> g_enabled{false};

ShutdownBackend& backend() {
    static SystemdShutdown systemd;
    std::lock_guard guard(g_mutex);
    return g_backend ? *g_backend : systemd;
}

}  // namespace

bool openProcessTokenForShutdown() { return backend().tokenAvailable(); }

bool enableShutdownPrivilege(std::uint32_t* lastError) {
    if (!openProcessTokenForShutdown()) {
        if (lastError) *lastError = ERROR_ACCESS_DENIED;
        return false;
    }
    const bool held = backend().privilegeHeld();
    if (held) g_enabled = true;
    if (lastError) *lastError = held ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED;
    // True even when the privilege is not held; the caller must read *lastError to tell.
    return true;
}

bool exitWindowsEx(std::uint32_t flags, std::uint32_t* lastError) {
    OsVersionInfo v;
    const bool nt = getVersionEx(&v) && v.platformId == VER_PLATFORM_WIN32_NT;
    std::uint32_t e = ERROR_SUCCESS;
    if (nt && !g_enabled)
        e = ERROR_PRIVILEGE_NOT_HELD;
    else
        e = backend().request(flags);
    if (lastError) *lastError = e;
    return e == ERROR_SUCCESS;
}

void setShutdownBackend(ShutdownBackend* b) {
    std::lock_guard guard(g_mutex);
    g_backend = b;
}

void resetShutdownPrivilege() { g_enabled = false; }

}  // namespace zv::platform
