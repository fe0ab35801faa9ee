/*
 * Checks the Windows-style answers on version, processors, system folders, mounts and drives. The
 * table and name-mapping tests feed in fixed text, so their results don't depend on the host;
 * others compare answers with what the running machine reports. Some tests replace process-wide
 * settings (system folders, drive list, sysfs root, an environment variable) and restore them at
 * the end, because later tests in the same process read the same settings.
 */
#include "zv/platform/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace zv::platform;
namespace fs = std::filesystem;

namespace {

TEST(Version, AnswersAsACurrentWindowsWithTheLinuxReleaseAsServiceText) {
    OsVersionInfo extended;
    ASSERT_TRUE(getVersionEx(true, &extended));
    EXPECT_EQ(extended.majorVersion, 10u);
    EXPECT_EQ(extended.platformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(extended.productType, VER_NT_WORKSTATION);
    EXPECT_NE(extended.csdVersion.find("Linux"), std::string::npos) << extended.csdVersion;
    // The Windows record holds this text in 128 characters including the closing zero, so 127 is
    // the longest that fits.
    EXPECT_LE(extended.csdVersion.size(), 127u);
    OsVersionInfo plain;
    ASSERT_TRUE(getVersionEx(false, &plain));
    EXPECT_EQ(plain.productType, 0) << "the plain record has no product type";
    EXPECT_EQ(plain.suiteMask, 0);
}

TEST(Processor, TellsTheProcessorsThisProcessMayRunOn) {
    const SystemInfo s = getSystemInfo();
    EXPECT_GE(s.numberOfProcessors, 1u);
    // The mask has 64 bits. With 96 processors the count says 96 and the mask has 64 bits set; up
    // to 64 processors both must agree.
    EXPECT_EQ(static_cast<std::uint32_t>(__builtin_popcountll(s.activeProcessorMask)),
              std::min<std::uint32_t>(s.numberOfProcessors, 64));
    EXPECT_EQ(s.pageSize, static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_LT(s.minimumApplicationAddress, s.maximumApplicationAddress);
#if defined(__x86_64__)
    EXPECT_EQ(s.processorType, PROCESSOR_AMD_X8664);
#endif
}

TEST(Folders, TheSystemFolderHoldsTheCLibraryAndLiesInTheWindowsFolder) {
    const std::string system = systemDirectory();
    const std::string windows = windowsDirectory();
    EXPECT_TRUE(fs::exists(system + "/libc.so.6")) << system;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(system.rfind(windows, 0), 0u) << windows << " holds " << system;
    setSystemDirectoriesForTesting("/w", "/w/s");
    EXPECT_EQ(systemDirectory(), "/w/s");
    EXPECT_EQ(windowsDirectory(), "/w");
    // Ends the override; the next line expects the folder found before it.
    setSystemDirectoriesForTesting("", "");
    EXPECT_EQ(systemDirectory(), system);
}

TEST(Folders, WindowsNamesOfSystemFilesBecomeOurs) {
    setenv("ZV_DRIVER_STORE", "/opt/store", 1);
    setSystemDirectoriesForTesting("/w", "/s");
    // A listed driver gets a "lib" prefix and ".so"; usbccid.sys keeps its name but still moves to
    // the driver store. The "drivers" prefix matches in either case, and gina.dll, a name with no
    // counterpart, stays in the folder it was asked for.
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"winscard.dll", "/s/libpcsclite.so.1"},
        {"drivers\\zorvdusb.sys", "/opt/store/libzorvdusb.so"},
        {"DRIVERS\\zorq7usb.sys", "/opt/store/libzorq7usb.so"},
        {"drivers\\usbccid.sys", "/opt/store/usbccid.sys"},
        {"gina.dll", "/s/gina.dll"},
    };
    for (const Case& c : cases) EXPECT_EQ(systemFilePath("/s", c.name), c.path) << c.name;
    // The folder passed is not the system folder "/s", so the driver store is left out, while the
    // file name and the backslash are still translated.
    EXPECT_EQ(systemFilePath("/w", "drivers\\zorvdusb.sys"), "/w/drivers/libzorvdusb.so")
        << "drivers are in the system folder only";
    setSystemDirectoriesForTesting("", "");
    unsetenv("ZV_DRIVER_STORE");
}

// Escapes are octal: \040 is 4*8 = 32, a space, and \134 is 64+24+4 = 92, a backslash. Three of
// the six lines are kept; the two-word line, the relative mount point and the blank line are
// dropped. A tab separates fields as well as a space, and the last line needs no newline.
TEST(MountTable, FieldsComeWithTheirEscapesUndone) {
    const auto m = parseMountTable(
        "/dev/sda1 / ext4 rw 0 0\n"
        "//srv/share /mnt/my\\040share cifs rw 0 0\n"
        "short line\n"
        "none relative tmpfs rw 0 0\n"
        "\n"
        "/dev/sdb1\t/media/usb\\134stick vfat rw 0 0");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1].target, "/mnt/my share");
    EXPECT_EQ(m[1].type, "cifs");
    EXPECT_EQ(m[2].target, "/media/usb\\stick");
}

// \04 lacks its third digit and \777 is 511, more than a byte holds, so both stay as text. Three
// fields are enough for an entry.
TEST(MountTable, ABrokenEscapeStaysAsItIs) {
    const auto m = parseMountTable("a /x\\04 ext4\na /y\\777 ext4\n");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].target, "/x\\04");
    EXPECT_EQ(m[1].target, "/y\\777");
}

// Root gets C: although it is third in the table. The tmpfs on /tmp becomes a RAM disk, while
// those on /run and /dev/shm get no letter, and the second mount on /data adds no second drive.
TEST(Drives, RootIsCAndRealFileSystemsFollowInTableOrder) {
    const auto mounts = parseMountTable(
        "sysfs /sys sysfs rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/sda2 / ext4 rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "tmpfs /dev/shm tmpfs rw 0 0\n"
        "/dev/sda3 /home ext4 rw 0 0\n"
        "server:/export /net/data nfs4 rw 0 0\n"
        "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
        "/dev/sdc1 /run/media/me/STICK vfat rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
        "/dev/sda1 /etc/hosts ext4 rw 0 0\n"
        "/dev/sdd1 /data xfs rw 0 0\n"
        "/dev/sde1 /data btrfs rw 0 0\n");
    // /etc/hosts is reported as no directory, as when a single file is mounted, and so gets no
    // letter. Only /data is reported as removable, so the removable type of G: has to come from
    // the mount entry itself.
    DriveProbe probe{[](const std::string& p) { return p != "/etc/hosts"; },
                     [](const std::string& p) { return p == "/data"; }};
    const auto drives = drivesFromMountTable(mounts, probe);
    struct Want {
        const char* root;
        std::uint32_t type;
        const char* folder;
    } want[] = {
        {"C:\\", DRIVE_FIXED, "/"},
        {"D:\\", DRIVE_FIXED, "/home"},
        {"E:\\", DRIVE_REMOTE, "/net/data"},
        {"F:\\", DRIVE_CDROM, "/media/cdrom"},
        {"G:\\", DRIVE_REMOVABLE, "/run/media/me/STICK"},
        {"H:\\", DRIVE_RAMDISK, "/tmp"},
        {"I:\\", DRIVE_REMOVABLE, "/data"},
    };
    // Must stop the test on a mismatch, since the loop below indexes want by the size of drives.
    ASSERT_EQ(drives.size(), std::size(want));
    for (std::size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(drives[i].root, want[i].root);
        EXPECT_EQ(drives[i].type, want[i].type) << drives[i].mountPoint;
        EXPECT_EQ(drives[i].mountPoint, want[i].folder);
    }
}

// Root takes C: and 23 of the 40 other mounts take D: to Z:, which makes 24; the remaining 17 get
// no letter.
TEST(Drives, NoMoreThanTheLettersUpToZ) {
    std::vector<MountEntry> mounts{{"/dev/a", "/", "ext4"}};
    for (int i = 0; i < 40; ++i) mounts.push_back({"/dev/b", "/d" + std::to_string(i), "ext4"});
    const auto drives = drivesFromMountTable(mounts, {});
    ASSERT_EQ(drives.size(), 24u);
    EXPECT_EQ(drives.back().root, "Z:\\");
}

TEST(Drives, TheDriveFunctionsAnswerFromOneList) {
    setDrivesForTesting(
        std::vector<LogicalDrive>{{"C:\\", DRIVE_FIXED, "/c"}, {"D:\\", DRIVE_CDROM, "/d"}});
    char buffer[105];
    // Each root takes three characters and a zero, so two take 8. The zero that closes the list is
    // written but not counted, which is why 9 bytes are compared.
    EXPECT_EQ(logicalDriveStrings(buffer, sizeof buffer), 8u);
    EXPECT_EQ(std::string(buffer, 9), std::string("C:\\\0D:\\\0\0", 9));
    // The first root and the closing zero need 5 bytes and fit in 6; both roots would need 9.
    EXPECT_EQ(logicalDriveStrings(buffer, 6), 4u) << "only whole roots that fit";
    EXPECT_EQ(driveType("D:\\"), DRIVE_CDROM);
    EXPECT_EQ(driveType("Q:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(driveFolder("C:\\").value_or(""), "/c");
    setDrivesForTesting(std::nullopt);
    EXPECT_EQ(driveType("C:\\"), DRIVE_FIXED) << "this machine's root";
}

TEST(Drives, ThisMachineHasItsRootAsC) {
    const auto drives = logicalDrives();
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives[0].root, "C:\\");
    EXPECT_EQ(drives[0].mountPoint, "/");
}

TEST(Drives, ARemovableDiskIsFoundThroughSysfs) {
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path sys = fs::temp_directory_path() / ("sysinfo_sysfs_" + std::to_string(getpid()));
    const fs::path folder = fs::temp_directory_path();
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Sysfs lists block devices as dev/block/major:minor, so the fake entry carries the numbers of
    // the device that holds the temporary folder.
    const fs::path dev =
        sys / "dev/block" /
        (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
    fs::create_directories(dev);
    setSysfsRootForTesting(sys);
    const DriveProbe probe = machineDriveProbe();
    EXPECT_FALSE(probe.isRemovable(folder)) << "no attribute: a fixed disk";
    std::ofstream(dev / "removable") << "0\n";
    // The parent of the device's entry stands for the whole disk. The stream is a temporary,
    // closed at the end of the statement, so the text is in the file before the probe reads it.
    std::ofstream(sys / "dev/block/removable") << "1\n";  // a partition asks its disk
    fs::remove(dev / "removable");
    EXPECT_TRUE(probe.isRemovable(folder));
    std::ofstream(dev / "removable") << "0\n";
    EXPECT_FALSE(probe.isRemovable(folder)) << "the device's own attribute first";
    EXPECT_TRUE(probe.isDirectory(folder));
    EXPECT_FALSE(probe.isDirectory(folder / "no such folder"));
    setSysfsRootForTesting("");
    fs::remove_all(sys);
}

}  // namespace
