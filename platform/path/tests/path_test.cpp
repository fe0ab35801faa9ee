/*
 * Checks path joining, the order in which folder variables are preferred, and the refusals of
 * openOwnFile() against real files. The folder tests change the process environment and do not
 * restore it, so each sets or clears the variables it is about before calling. The file test works
 * in a temporary folder of its own and removes it at the end.
 */
#include "zv/platform/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using zv::platform::joinPath;

TEST(JoinPath, OneSeparatorWhateverTheInputsCarry) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    };
    // The cases cover separators missing, doubled or Windows-style at the joint, the root folder,
    // which must keep its only '/', and an empty part on either side, which adds none.
    const Case cases[] = {
        {"/home/u", "chipterm32.log", "/home/u/chipterm32.log"},
        {"/home/u/", "chipterm32.log", "/home/u/chipterm32.log"},
        {"/home/u", "\\chipterm32.log", "/home/u/chipterm32.log"},
        {"/home/u//", "//a", "/home/u/a"},
        {"/", "a", "/a"},
        {"", "a", "a"},
        {"/x", "", "/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.folder, c.name), c.joined) << c.folder;
}

TEST(UserProfileDir, PrefersUserProfileOverHome) {
    setenv("HOME", "/home/someone", 1);
    setenv("USERPROFILE", "/profiles/p", 1);
    EXPECT_EQ(zv::platform::userProfileDir(), "/profiles/p");
    unsetenv("USERPROFILE");
    EXPECT_EQ(zv::platform::userProfileDir(), "/home/someone");
}

TEST(UserRuntimeDir, IsPrivateToTheUser) {
    unsetenv("XDG_RUNTIME_DIR");
    const std::string dir = zv::platform::userRuntimeDir();
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(UserDataDir, XdgDataHomeWhenAbsoluteElseHome) {
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_DATA_HOME", "/data/x", 1);
    EXPECT_EQ(zv::platform::userDataDir(), "/data/x");
    // A relative value counts as unset, so the result falls back to HOME.
    setenv("XDG_DATA_HOME", "relative/x", 1);
    EXPECT_EQ(zv::platform::userDataDir(), "/home/someone/.local/share");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(zv::platform::userDataDir(), "/home/someone/.local/share");
}

TEST(OpenOwnFile, OpensOnlyTheUsersOwnRegularFiles) {
    char tmpl[] = "/tmp/zvpath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string target = dir + "/target";
    {
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Four known bytes, so that any truncation through the link shows in the size.
        ASSERT_EQ(write(fd, "keep", 4), 4);
        close(fd);
    }
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
    // Nobody reads this FIFO, so a blocking open for writing would hang the test; openOwnFile()
    // opens without blocking and fails.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    for (const char* name : {"/link", "/fifo", "/folder"}) {
        EXPECT_EQ(zv::platform::openOwnFile(dir + name, O_WRONLY | O_CREAT | O_TRUNC), -1) << name;
    }
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4) << "nothing was emptied through the link";

    const int fd = zv::platform::openOwnFile(target, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // The non-blocking flag serves the open only and must not reach the caller.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    const int made = zv::platform::openOwnFile(dir + "/new", O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(made, 0);
    close(made);
    // rmdir removes only empty folders, so the entries go first.
    for (const char* name : {"/link", "/fifo", "/target", "/new"}) unlink((dir + name).c_str());
    rmdir((dir + "/folder").c_str());
    rmdir(dir.c_str());
}
