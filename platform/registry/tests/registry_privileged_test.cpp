// A set-user-id program that uses the registry reads the machine's hive, never one its caller
// names: ZV_REGISTRY_DIR is not honoured in a privileged process. This program reads its
// environment as such a process does (zv::privileged_process).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "zv/platform/path.h"
#include "zv/platform/registry.h"

namespace {

using namespace zv::platform;

TEST(PrivilegedProcess, HivesAreTheSystemsWhateverTheCallerSets) {
    setenv("ZV_REGISTRY_DIR", "/tmp/caller-hives", 1);
    setenv("XDG_CONFIG_HOME", "/tmp/caller-config", 1);
    setenv("HOME", "/tmp/caller-home", 1);
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(regHivePath(HKEY_LOCAL_MACHINE), "/var/lib/zorva/registry/machine.reg");
    EXPECT_EQ(regHivePath(HKEY_CURRENT_USER), joinPath(pw->pw_dir, ".config/zorva/user.reg"));
}

}  // namespace
