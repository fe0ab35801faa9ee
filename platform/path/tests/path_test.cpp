#include "zv/platform/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

using zv::platform::joinPath;

TEST(JoinPath, OneSeparatorWhateverTheInputsCarry) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    };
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
    setenv("XDG_DATA_HOME", "relative/x", 1);
    EXPECT_EQ(zv::platform::userDataDir(), "/home/someone/.local/share");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(zv::platform::userDataDir(), "/home/someone/.local/share");
}
