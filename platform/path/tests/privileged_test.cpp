// A privileged process takes no folder from its caller's environment: it uses the defaults.
// This program reads its environment as a set-user-id one does (zv::privileged_process).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zv/platform/path.h"

namespace {

using namespace zv::platform;

TEST(PrivilegedProcess, FoldersComeFromTheDefaultsNotTheCaller) {
    setenv("USERPROFILE", "/tmp/caller/profile", 1);
    setenv("HOME", "/tmp/caller/home", 1);
    setenv("XDG_CONFIG_HOME", "/tmp/caller/config", 1);
    setenv("XDG_RUNTIME_DIR", "/tmp", 1);
    setenv("TMPDIR", "/tmp/caller", 1);
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;

    for (const char* name :
         {"USERPROFILE", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        EXPECT_FALSE(secureEnv(name).has_value()) << name;
        EXPECT_TRUE(env(name).has_value()) << name << ": variables that pick no file are read";
    }
    EXPECT_EQ(userProfileDir(), home);
    EXPECT_EQ(userConfigDir(), joinPath(home, ".config"));
    const std::string runtime = userRuntimeDir();
    EXPECT_EQ(runtime.rfind("/tmp/zorva-" + std::to_string(geteuid()), 0), 0u) << runtime;
}

}  // namespace
