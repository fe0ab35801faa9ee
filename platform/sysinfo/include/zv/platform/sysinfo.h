// What Windows tells a program of the machine, answered as a current Windows does with what
// Linux has: the version record (Windows 10 numbers, with the Linux distribution and kernel as
// the service text), the processor data, the Windows and system folders, and the logical
// drives (the mounted file systems under drive letters, "C:\" the root).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// ---- version --------------------------------------------------------------------------------

inline constexpr std::uint32_t VER_PLATFORM_WIN32s = 0;
inline constexpr std::uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr std::uint32_t VER_PLATFORM_WIN32_NT = 2;
inline constexpr std::uint8_t VER_NT_WORKSTATION = 1;
inline constexpr std::uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr std::uint8_t VER_NT_SERVER = 3;
inline constexpr std::uint16_t VER_SUITE_SINGLEUSERTS = 0x100;

// OSVERSIONINFOEX; the fields past csdVersion only in the extended record.
struct OsVersionInfo {
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
    std::uint32_t platformId = 0;
    std::string csdVersion;  // at most 127 bytes
    std::uint16_t servicePackMajor = 0;
    std::uint16_t servicePackMinor = 0;
    std::uint16_t suiteMask = 0;
    std::uint8_t productType = 0;
};

// GetVersionEx: Windows 10.0.19045 of the NT family, a workstation with one interactive
// session; the service text names the distribution and the kernel ("Debian GNU/Linux 12
// (bookworm), Linux 6.1.0-18-amd64"). Always true.
bool getVersionEx(bool extended, OsVersionInfo* info);

// The Linux text of the service field, from os-release and uname.
std::string linuxReleaseText();

// ---- processor ------------------------------------------------------------------------------

inline constexpr std::uint32_t PROCESSOR_INTEL_386 = 386;
inline constexpr std::uint32_t PROCESSOR_INTEL_PENTIUM = 586;
inline constexpr std::uint32_t PROCESSOR_AMD_X8664 = 8664;

// SYSTEM_INFO.
struct SystemInfo {
    std::uint16_t oemId = 0;
    std::uint32_t pageSize = 0;
    std::uintptr_t minimumApplicationAddress = 0;
    std::uintptr_t maximumApplicationAddress = 0;
    std::uint64_t activeProcessorMask = 0;
    std::uint32_t numberOfProcessors = 0;
    std::uint32_t processorType = 0;
};

// GetSystemInfo: the processors this process may run on, the page size and the user address
// range of the machine's architecture.
SystemInfo getSystemInfo();

// ---- folders --------------------------------------------------------------------------------

// The system folder: where the system's own libraries lie (the C library's folder, as
// System32 holds the system's DLLs), e.g. /usr/lib/x86_64-linux-gnu.
std::string systemDirectory();
// The Windows folder, which holds the system folder: its parent, e.g. /usr/lib.
std::string windowsDirectory();
// The driver modules' folder: ZV_DRIVER_STORE, else /usr/lib/zorva/driverstore.
std::string driverDirectory();

// The file a Windows name relative to a system folder stands for: "drivers\<name>" in the
// system folder names a driver module in the driver folder; a name our file table knows
// ("winscard.dll") becomes ours ("libpcsclite.so.1"); any other stays as it is. Separators '\'
// become '/'.
std::string systemFilePath(const std::string& folder, std::string_view windowsName);

// ---- drives ---------------------------------------------------------------------------------

inline constexpr std::uint32_t DRIVE_UNKNOWN = 0;
inline constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr std::uint32_t DRIVE_REMOVABLE = 2;
inline constexpr std::uint32_t DRIVE_FIXED = 3;
inline constexpr std::uint32_t DRIVE_REMOTE = 4;
inline constexpr std::uint32_t DRIVE_CDROM = 5;
inline constexpr std::uint32_t DRIVE_RAMDISK = 6;

struct LogicalDrive {
    std::string root;  // "C:\"
    std::uint32_t type = DRIVE_UNKNOWN;
    std::string mountPoint;  // the Linux folder the drive stands for
};

// One line of a mount table: the fields with their escapes (\040 and the like) undone.
struct MountEntry {
    std::string source;
    std::string target;
    std::string type;
};
// Lines of at most 64 KiB, at most 4096 entries; malformed lines are passed over.
std::vector<MountEntry> parseMountTable(std::string_view text);

// What a drive needs of the file system beyond the table.
struct DriveProbe {
    std::function<bool(const std::string& path)> isDirectory;
    // The block device under the folder is a removable one.
    std::function<bool(const std::string& path)> isRemovable;
};

// The drives of a mount table: "/" is C:, the other real file systems follow from D: in table
// order (a later mount on a folder replaces an earlier one); kernel and runtime file systems,
// files mounted on files, and folders under /proc, /sys, /dev and /run (but /run/media) are no
// drives.
std::vector<LogicalDrive> drivesFromMountTable(const std::vector<MountEntry>& mounts,
                                               const DriveProbe& probe);

// The probe of this machine: stat, and the sysfs "removable" of the folder's disk.
DriveProbe machineDriveProbe();

// The drives of this machine (/proc/self/mounts and sysfs).
std::vector<LogicalDrive> logicalDrives();

// GetLogicalDriveStrings: the roots, each zero-ended, ended by an empty one; cut to whole
// roots that fit size. The length written without the final zero.
std::size_t logicalDriveStrings(char* buffer, std::size_t size);

// GetDriveType of a root ("C:\"), DRIVE_NO_ROOT_DIR for a root that is no drive.
std::uint32_t driveType(std::string_view root);

// The folder a root stands for; nothing for a root that is no drive.
std::optional<std::string> driveFolder(std::string_view root);

// Tests put the machine's data elsewhere: the drives (nothing restores the machine's), the
// Windows and system folders (empty restores them) and the sysfs folder (empty: /sys).
void setDrivesForTesting(std::optional<std::vector<LogicalDrive>> drives);
void setSystemDirectoriesForTesting(const std::string& windows, const std::string& system);
void setSysfsRootForTesting(const std::string& path);
std::string sysfsRoot();

}  // namespace zv::platform
