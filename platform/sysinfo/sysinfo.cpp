/*
 * Builds Windows-style answers from uname, os-release, sysconf, the affinity mask, /proc and
 * sysfs. For drives, the mount table is read, parsed into entries and turned into lettered drives;
 * logicalDrives does this anew on each call, and the string list, type and folder queries all go
 * through it. Test overrides sit in one mutex-guarded record that is consulted before the
 * machine's data. That mutex is not recursive, so functions release it before calling others that
 * take it.
 */
#include "zv/platform/sysinfo.h"

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "zv/driverstore/store.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"
#include "zv/platform/strings.h"

namespace zv::platform {
namespace {

// An empty string or an unset optional means no override; the mutex guards all the other fields.
struct TestData {
    std::mutex mutex;
    std::optional<std::vector<LogicalDrive>> drives;
    std::string windows;
    std::string system;
    std::string sysfs;
};
TestData& testData() {
    static TestData d;
    return d;
}

// Reads at most max bytes and returns what arrived, so longer files are cut. It does not ask for
// the file size, which /proc files report as 0. A file that cannot be opened and an empty one both
// give an empty string.
std::string readSmallFile(const std::string& path, std::size_t max = 64 * 1024) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(max, '\0');
    in.read(text.data(), static_cast<std::streamsize>(max));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string unquote(std::string v) {
    // Strips one pair of equal quotes; the size check keeps a lone quote from counting as both
    // ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return v;
}

std::string osReleaseName() {
    // The second path is tried when the first is missing or has no PRETTY_NAME line.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::istringstream in(readSmallFile(path));
        std::string line;
        while (std::getline(in, line)) {
            // 12 is the length of "PRETTY_NAME=".
            if (line.rfind("PRETTY_NAME=", 0) == 0) return unquote(line.substr(12));
        }
    }
    return {};
}

// Undoes the octal escapes of a mount table field (\040 for a blank and the like).
std::string unescapeField(std::string_view f) {
    std::string out;
    out.reserve(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        // The first digit stops at 3 so the value fits a byte: \377 is 255. For \040 the sum is 0
        // * 64 + 4 * 8 + 0 = 32, a blank. An incomplete or different escape is copied unchanged.
        if (f[i] == '\\' && f.size() - i >= 4 && f[i + 1] >= '0' && f[i + 1] <= '3' &&
            f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
            out.push_back(
                static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
            // The loop's own step skips the fourth character.
            i += 3;
        } else {
            out.push_back(f[i]);
        }
    }
    return out;
}

// Matches whole path components: "/mnt" and "/mnt/usb" are under "/mnt", "/mnt2" is not.
bool under(const std::string& path, std::string_view folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

// File systems of the kernel and the runtime, never a drive.
constexpr std::string_view kPseudoTypes[] = {
    "proc",       "sysfs",  "devtmpfs",  "devpts",   "cgroup",      "cgroup2",
    "securityfs", "pstore", "bpf",       "debugfs",  "tracefs",     "configfs",
    "fusectl",    "mqueue", "hugetlbfs", "autofs",   "binfmt_misc", "efivarfs",
    "rpc_pipefs", "nsfs",   "selinuxfs", "squashfs", "fuse.portal", "fuse.gvfsd-fuse",
};
constexpr std::string_view kRemoteTypes[] = {
    "nfs",  "nfs4",      "cifs",       "smb3",  "smbfs",       "9p",    "afs",
    "ceph", "glusterfs", "fuse.sshfs", "sshfs", "fuse.davfs2", "davfs", "fuse.rclone",
};
constexpr std::string_view kCdromTypes[] = {"iso9660", "udf"};
constexpr std::string_view kRamTypes[] = {"tmpfs", "ramfs"};

template <std::size_t N>
bool oneOf(const std::string& type, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

bool isDirectoryDefault(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The block device under a folder: its sysfs "removable", or its disk's for a partition.
bool isRemovableDefault(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // sysfs lists block devices as major:minor, so st_dev leads to the device without knowing its
    // name.
    const std::string dev = joinPath(sysfsRoot(), "dev/block/" + std::to_string(major(st.st_dev)) +
                                                      ":" + std::to_string(minor(st.st_dev)));
    // A disk has the file in its own folder; a partition does not, and its disk is the folder
    // above. If neither can be read, as for file systems without a block device, the answer is not
    // removable.
    for (const char* rel : {"removable", "../removable"}) {
        const std::string v = readSmallFile(joinPath(dev, rel), 16);
        if (!v.empty()) return v[0] == '1';
    }
    return false;
}

}  // namespace

// ---- version --------------------------------------------------------------------------------

std::string linuxReleaseText() {
    struct utsname u {};
    std::string kernel;
    if (::uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
    std::string name = osReleaseName();
    // Joins both parts with a comma, or uses the one that is there; if both are missing the text
    // is empty.
    std::string text = name.empty() ? kernel : kernel.empty() ? name : name + ", " + kernel;
    // Keeps to the 127 bytes of csdVersion without splitting a UTF-8 character of the
    // distribution's name.
    return text.substr(0, utf8FitLength(text, 127));
}

bool getVersionEx(bool extended, OsVersionInfo* info) {
    // A null record is refused with false; otherwise the whole record is reset first, so suiteMask
    // and productType read 0 when the extended form is not asked for.
    if (!info) return false;
    *info = OsVersionInfo{};
    info->majorVersion = 10;
    info->minorVersion = 0;
    info->buildNumber = 19045;
    info->platformId = VER_PLATFORM_WIN32_NT;
    info->csdVersion = linuxReleaseText();
    if (extended) {
        info->suiteMask = VER_SUITE_SINGLEUSERTS;
        info->productType = VER_NT_WORKSTATION;
    }
    return true;
}

// ---- processor ------------------------------------------------------------------------------

SystemInfo getSystemInfo() {
    SystemInfo s;
    const long page = ::sysconf(_SC_PAGESIZE);
    s.pageSize = page > 0 ? static_cast<std::uint32_t>(page) : 4096;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        // Counts all processors in the affinity set, while the mask below has room for the first
        // 64. With processors 0 to 79 allowed, the count is 80 and all 64 mask bits are set.
        s.numberOfProcessors = static_cast<std::uint32_t>(CPU_COUNT(&set));
        for (int i = 0; i < 64; ++i) {
            if (CPU_ISSET(i, &set)) s.activeProcessorMask |= std::uint64_t{1} << i;
        }
    } else {
        // Without the affinity set, the online processors are taken as numbers 0 to n - 1.
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        s.numberOfProcessors = n > 0 ? static_cast<std::uint32_t>(n) : 1;
        // Shifting a 64-bit value by 64 is undefined, so 64 and more get the full mask directly; 4
        // processors give (1 << 4) - 1 = 0xF.
        s.activeProcessorMask = s.numberOfProcessors >= 64
                                    ? ~std::uint64_t{0}
                                    : (std::uint64_t{1} << s.numberOfProcessors) - 1;
    }
    // The file holds a decimal number and a newline, at which strtoull stops; if it cannot be
    // read, 0x10000 is used.
    const std::string minAddress = readSmallFile("/proc/sys/vm/mmap_min_addr", 32);
    s.minimumApplicationAddress =
        minAddress.empty() ? 0x10000 : std::strtoull(minAddress.c_str(), nullptr, 10);
    struct utsname u {};
    const std::string machine = ::uname(&u) == 0 ? u.machine : "";
    if (machine == "x86_64") {
        s.processorType = PROCESSOR_AMD_X8664;
    } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
        // Decides by the second character: "i686" gives the Pentium value, "i486" the 386 one.
        // Other machine names leave the type at 0.
        s.processorType = machine[1] >= '5' ? PROCESSOR_INTEL_PENTIUM : PROCESSOR_INTEL_386;
    }
    // The top of the user address space, below the last page (47 bits on x86_64).
    s.maximumApplicationAddress =
        (sizeof(void*) == 8 ? (std::uintptr_t{1} << 47) : (std::uintptr_t{3} << 30)) - s.pageSize -
        1;
    return s;
}

// ---- folders --------------------------------------------------------------------------------

std::string systemDirectory() {
    {
        // The inner block ends the lock before the path lookups, which do not need it.
        std::lock_guard guard(testData().mutex);
        if (!testData().system.empty()) return testData().system;
    }
    // Finds the C library through the address of one of its functions instead of assuming a path,
    // as the folder differs between distributions.
    const std::string libc = modulePathOf(reinterpret_cast<const void*>(&::fopen));
    std::string folder = libc.empty() ? "/usr/lib" : libc.substr(0, libc.rfind('/'));
    char resolved[PATH_MAX];
    // Resolves symbolic links, so that a /lib linked to /usr/lib gives the /usr path; on failure
    // the folder stays as found.
    if (::realpath(folder.c_str(), resolved)) folder = resolved;
    return folder.empty() ? "/" : folder;
}

std::string windowsDirectory() {
    {
        // The lock must end with this block, because systemDirectory locks the same mutex and
        // would deadlock.
        std::lock_guard guard(testData().mutex);
        if (!testData().windows.empty()) return testData().windows;
    }
    const std::string system = systemDirectory();
    const auto slash = system.rfind('/');
    // "/usr/lib/x86_64-linux-gnu" gives "/usr/lib"; a folder directly below the root, such as
    // "/lib", gives "/" instead of an empty string.
    return slash == 0 || slash == std::string::npos ? "/" : system.substr(0, slash);
}

std::string driverDirectory() { return zv::driverstore::defaultStore(); }

std::string systemFilePath(const std::string& folder, std::string_view windowsName) {
    std::string name(windowsName);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string base = folder;
    constexpr std::string_view kDrivers = "drivers/";
    // Strictly greater, so "drivers\" with no name behind it is not redirected.
    if (name.size() > kDrivers.size()) {
        std::string head = name.substr(0, kDrivers.size());
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        // The prefix matches in any letter case, but the folder must equal systemDirectory()
        // character for character; otherwise "drivers" stays an ordinary subfolder.
        if (head == kDrivers && folder == systemDirectory()) {
            base = driverDirectory();
            name = name.substr(kDrivers.size());
        }
    }
    const auto slash = name.rfind('/');
    const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    // Looks up the last component alone and puts the folders in front back: "sub\winscard.dll"
    // becomes "sub/libpcsclite.so.1". This also applies to a name already moved to the driver
    // folder.
    if (auto ours = linuxFileName(file)) {
        name = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) +
               std::string(*ours);
    }
    return joinPath(base, name);
}

// ---- drives ---------------------------------------------------------------------------------

std::vector<MountEntry> parseMountTable(std::string_view text) {
    constexpr std::size_t kMaxLine = 64 * 1024;
    constexpr std::size_t kMaxEntries = 4096;
    std::vector<MountEntry> out;
    std::size_t at = 0;
    // The entry limit counts accepted entries, so skipped lines do not use it up.
    while (at < text.size() && out.size() < kMaxEntries) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        // Moves on before any check, so each continue below already has the next line in place.
        at = end + 1;
        if (line.size() > kMaxLine) continue;
        std::string_view fields[3];
        std::size_t n = 0, i = 0;
        // Splits off the first three fields; mount options and the numbers behind them are
        // ignored.
        while (n < 3 && i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) fields[n++] = line.substr(start, i - start);
        }
        if (n < 3) continue;
        // Escapes are undone after the split, since a decoded blank would otherwise end the field:
        // "/media/My\040Disk" must stay one target.
        MountEntry e{unescapeField(fields[0]), unescapeField(fields[1]), unescapeField(fields[2])};
        // Drops entries whose target is not an absolute path.
        if (e.target.empty() || e.target[0] != '/') continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<LogicalDrive> drivesFromMountTable(const std::vector<MountEntry>& mounts,
                                               const DriveProbe& probe) {
    // The last mount on a folder is the one that shows; it keeps the place of the first.
    std::vector<MountEntry> shown;
    // Replacing in place matters for the letters, which follow this order: remounting the first
    // folder does not move it behind the others.
    for (const MountEntry& m : mounts) {
        auto it = std::find_if(shown.begin(), shown.end(),
                               [&](const MountEntry& s) { return s.target == m.target; });
        if (it != shown.end()) {
            *it = m;
        } else {
            shown.push_back(m);
        }
    }
    const auto typeOf = [&](const MountEntry& m) -> std::uint32_t {
        // The order of these tests decides. Network types come before the /dev/ check because
        // their sources look like "host:/path", and disc types before the /media check, so a disc
        // in /media is a CD-ROM and not just removable.
        if (oneOf(m.type, kPseudoTypes)) return DRIVE_UNKNOWN;
        if (oneOf(m.type, kRemoteTypes)) return DRIVE_REMOTE;
        if (oneOf(m.type, kCdromTypes)) return DRIVE_CDROM;
        if (oneOf(m.type, kRamTypes)) {
            // Only a scratch folder or a mounted one of the user's is a RAM disk drive; the
            // runtime's many tmpfs mounts are not.
            return m.target == "/" || m.target == "/tmp" || under(m.target, "/media") ||
                           under(m.target, "/mnt")
                       ? DRIVE_RAMDISK
                       : DRIVE_UNKNOWN;
        }
        // Anything else needs a device as its source. The root is exempt, as it may be an overlay
        // whose source is just a name.
        if (m.target != "/" && m.source.rfind("/dev/", 0) != 0) return DRIVE_UNKNOWN;
        if (under(m.target, "/media") || under(m.target, "/run/media")) return DRIVE_REMOVABLE;
        // Without an isRemovable function the drive counts as fixed.
        if (probe.isRemovable && probe.isRemovable(m.target)) return DRIVE_REMOVABLE;
        return DRIVE_FIXED;
    };
    std::vector<LogicalDrive> drives;
    for (const MountEntry& m : shown) {
        if (m.target != "/") continue;
        const std::uint32_t t = typeOf(m);
        // The root is a drive whatever its type, so an unknown type becomes fixed. A table without
        // "/" yields no C:, and the others still start at D:.
        drives.push_back({"C:\\", t == DRIVE_UNKNOWN ? DRIVE_FIXED : t, "/"});
    }
    char letter = 'D';
    for (const MountEntry& m : shown) {
        // D to Z gives 23 letters; further mounts are left out.
        if (letter > 'Z') break;
        if (m.target == "/") continue;
        if (under(m.target, "/proc") || under(m.target, "/sys") || under(m.target, "/dev") ||
            (under(m.target, "/run") && !under(m.target, "/run/media"))) {
            continue;
        }
        const std::uint32_t t = typeOf(m);
        if (t == DRIVE_UNKNOWN) continue;
        // Leaves out single files that are bind-mounted, and folders that stat cannot reach.
        if (probe.isDirectory && !probe.isDirectory(m.target)) continue;
        drives.push_back({std::string(1, letter) + ":\\", t, m.target});
        // Advances after an accepted drive, so skipped mounts leave no gaps in the letters.
        ++letter;
    }
    return drives;
}

std::vector<LogicalDrive> logicalDrives() {
    {
        // Released before the table is evaluated, because the removable probe takes the same mutex
        // in sysfsRoot.
        std::lock_guard guard(testData().mutex);
        if (testData().drives) return *testData().drives;
    }
    const std::string table = readSmallFile("/proc/self/mounts", 4 * 1024 * 1024);
    return drivesFromMountTable(parseMountTable(table), machineDriveProbe());
}

DriveProbe machineDriveProbe() { return {isDirectoryDefault, isRemovableDefault}; }

std::size_t logicalDriveStrings(char* buffer, std::size_t size) {
    std::string all;
    for (const LogicalDrive& d : logicalDrives()) {
        // The 2 stands for this root's zero and the final one. Two drives need 4 + 4 + 1 = 9
        // bytes; with size 8 just the first fits and the result is 4.
        if (all.size() + d.root.size() + 2 > size) break;
        all += d.root;
        all.push_back('\0');
    }
    if (buffer && size) {
        // Zeroing the whole buffer also supplies the final zero. With a null buffer nothing is
        // written, but the result is still what fits in size, not the size needed for all drives.
        std::fill(buffer, buffer + size, '\0');
        std::copy(all.begin(), all.end(), buffer);
    }
    return all.size();
}

std::uint32_t driveType(std::string_view root) {
    for (const LogicalDrive& d : logicalDrives()) {
        // The root must match exactly, so "C:" or "c:\" is reported as no drive.
        if (d.root == root) return d.type;
    }
    return DRIVE_NO_ROOT_DIR;
}

std::optional<std::string> driveFolder(std::string_view root) {
    for (const LogicalDrive& d : logicalDrives()) {
        // Letters come from the current mount table, so a root kept from earlier may name another
        // folder after mounts change.
        if (d.root == root) return d.mountPoint;
    }
    return std::nullopt;
}

// An unset value brings back the machine's drives; an empty list means a machine with no drives.
void setDrivesForTesting(std::optional<std::vector<LogicalDrive>> drives) {
    std::lock_guard guard(testData().mutex);
    testData().drives = std::move(drives);
}

// If just the system folder is given, windowsDirectory answers with its parent.
void setSystemDirectoriesForTesting(const std::string& windows, const std::string& system) {
    std::lock_guard guard(testData().mutex);
    testData().windows = windows;
    testData().system = system;
}

void setSysfsRootForTesting(const std::string& path) {
    std::lock_guard guard(testData().mutex);
    testData().sysfs = path;
}

std::string sysfsRoot() {
    std::lock_guard guard(testData().mutex);
    return testData().sysfs.empty() ? "/sys" : testData().sysfs;
}

}  // namespace zv::platform
