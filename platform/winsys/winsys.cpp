/*
 * Answers questions about version, administrator rights and system folders. The first two ask an
 * installed source if there is one and otherwise use built-in defaults; the folders come from
 * environment settings, with fixed paths as fallback. One mutex guards both sources.
 */
#include "zv/platform/winsys.h"

#include <unistd.h>

#include <mutex>

#include "zv/platform/path.h"

namespace zv::platform {
namespace {

std::mutex g_mutex;
VersionSource g_version;
std::function<bool()> g_administrator;

std::string settingFolder(const char* name, const char* fallback) {
    if (auto v = secureEnv(name); v && isAbsolutePath(*v)) return *v;
    return fallback;
}

}  // namespace

bool getVersionEx(OsVersionInfo* info) {
    if (!info) return false;
    VersionSource source;
    {
        // The source is copied under the lock and called after it opens, so that it may itself
        // call setVersionSource without deadlock.
        std::lock_guard guard(g_mutex);
        source = g_version;
    }
    if (!source) {
        *info = OsVersionInfo{};
        return true;
    }
    const auto v = source();
    if (!v) return false;
    *info = *v;
    return true;
}

void setVersionSource(VersionSource source) {
    std::lock_guard guard(g_mutex);
    g_version = std::move(source);
}

std::string windowsFolder() { return settingFolder("ZV_WINDOWS_DIR", "/var/lib/zorva/windows"); }

std::string driveRootFolder() { return settingFolder("ZV_DRIVE_ROOT", "/var/lib/zorva/drive"); }

bool isAdministrator() {
    std::function<bool()> source;
    {
        std::lock_guard guard(g_mutex);
        source = g_administrator;
    }
    return source ? source() : geteuid() == 0;
}

void setAdministratorSource(std::function<bool()> source) {
    std::lock_guard guard(g_mutex);
    g_administrator = std::move(source);
}

}  // namespace zv::platform
