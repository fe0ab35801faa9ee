// What the installation tools ask of the Windows system itself: its version, its folders and
// whether the caller is an administrator, answered as a current Windows would on this machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zv::platform {

inline constexpr std::uint32_t VER_PLATFORM_WIN32s = 0;
inline constexpr std::uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr std::uint32_t VER_PLATFORM_WIN32_NT = 2;

struct OsVersionInfo {
    std::uint32_t platformId = VER_PLATFORM_WIN32_NT;
    std::uint32_t major = 10;
    std::uint32_t minor = 0;
    std::uint32_t build = 19045;
};

// The system's version: Windows 10 of the NT family, unless a test installed a source. False
// when the source answers nothing (the version cannot be read).
bool getVersionEx(OsVersionInfo* info);

using VersionSource = std::function<std::optional<OsVersionInfo>()>;
void setVersionSource(VersionSource source);  // empty: the default

// Installs a version source for the life of the guard.
class ScopedVersion {
  public:
    explicit ScopedVersion(std::optional<OsVersionInfo> version) {
        setVersionSource([version] { return version; });
    }
    ~ScopedVersion() { setVersionSource({}); }
    ScopedVersion(const ScopedVersion&) = delete;
    ScopedVersion& operator=(const ScopedVersion&) = delete;
};

// The Windows folder: the setting ZV_WINDOWS_DIR (an absolute path; ignored in a privileged
// process), else /var/lib/zorva/windows. INI files named without a folder live here.
std::string windowsFolder();

// The root of the current drive, where installers leave files such as "\DelUS.bat": the setting
// ZV_DRIVE_ROOT (an absolute path; ignored in a privileged process), else /var/lib/zorva/drive.
std::string driveRootFolder();

// Whether the process token holds the administrators' group: the effective user is root, unless
// a test installed a source.
bool isAdministrator();
void setAdministratorSource(std::function<bool()> source);  // empty: the default

}  // namespace zv::platform
