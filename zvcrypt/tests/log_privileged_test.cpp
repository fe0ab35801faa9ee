// A privileged process writes its log where the defaults say, never into a folder its caller
// names. This program reads its environment as a set-user-id one does (zv::privileged_process).
#include <gtest/gtest.h>

#include <cstdlib>

#include "zvcrypt/zvLog.h"

namespace {

TEST(PrivilegedProcess, LoggerIgnoresTheCallersProfileFolder) {
    setenv("USERPROFILE", "/tmp/caller", 1);
    zvcrypt::zvLogger logger;
    EXPECT_STREQ(logger.path(), "./zv.log");
}

}  // namespace
