/*
 * Checks the default answers, the version guard and the folder settings. The sources and
 * environment variables are shared by the whole process, so each test puts back what it changed
 * for the next one.
 */
#include "zv/platform/winsys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace p = zv::platform;

TEST(WinSys, AnswersAsACurrentWindows) {
    p::OsVersionInfo v;
    ASSERT_TRUE(p::getVersionEx(&v));
    EXPECT_EQ(v.platformId, p::VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.major, 10u);
    EXPECT_EQ(p::isAdministrator(), geteuid() == 0);
}

TEST(WinSys, TheVersionSeamAnswersForTheGuardsLife) {
    {
        p::ScopedVersion win98(p::OsVersionInfo{p::VER_PLATFORM_WIN32_WINDOWS, 4, 10, 1998});
        p::OsVersionInfo v;
        ASSERT_TRUE(p::getVersionEx(&v));
        EXPECT_EQ(v.minor, 10u);
    }
    {
        // An empty version stands for one that cannot be read, which differs from having no
        // source.
        p::ScopedVersion unreadable(std::nullopt);
        p::OsVersionInfo v;
        EXPECT_FALSE(p::getVersionEx(&v));
    }
    // Both guards are gone here, so the default must be back.
    p::OsVersionInfo v;
    ASSERT_TRUE(p::getVersionEx(&v));
    EXPECT_EQ(v.platformId, p::VER_PLATFORM_WIN32_NT);
}

TEST(WinSys, FoldersComeFromAbsoluteSettingsOnly) {
    setenv("ZV_WINDOWS_DIR", "/tmp/win", 1);
    setenv("ZV_DRIVE_ROOT", "relative/drive", 1);
    EXPECT_EQ(p::windowsFolder(), "/tmp/win");
    // The relative path is passed over in favour of the fallback.
    EXPECT_EQ(p::driveRootFolder(), "/var/lib/zorva/drive");
    unsetenv("ZV_WINDOWS_DIR");
    unsetenv("ZV_DRIVE_ROOT");
    EXPECT_EQ(p::windowsFolder(), "/var/lib/zorva/windows");
}
