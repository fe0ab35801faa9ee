// The built applet hosted by the runner's own code, in a program whose name carries the runner's
// ("panel_runlegacycplelevated_tests"): as root the applet shows its sheet there and starts no
// relaunch. The sheet is answered by a scripted user on the offscreen platform.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zv/platform/cplhost.h"
#include "zv/platform/window_qt.h"
#include "zv/sim/fake_winscard.h"
#include "zv/testsupport/qt_environment.h"
#include "zv/testsupport/scripted_user.h"

namespace fs = std::filesystem;
namespace h = zv::platform::cplhost;

namespace {

const auto* const kQt = zv::testsupport::addQtEnvironment("panel_runlegacycplelevated_tests");

TEST(PanelElevated, AsRootTheRunnerShowsTheSheetAndStartsNoRelaunch) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the applet shows its sheet only to root; this test runs as a user";
    char folder[] = "/tmp/zvpanel-elevated-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    fs::create_directories(dir + "/temp");
    setenv("ZV_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
    setenv("USERPROFILE", dir.c_str(), 1);
    setenv("TEMP", (dir + "/temp").c_str(), 1);
    setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);

    zv::testsupport::ScriptedUser user;
    user.inDialog(5001).click(zv::platform::IDCANCEL);
    const h::Hosted hosted = h::hostApplet(ZV_PANEL_CPL);
    EXPECT_EQ(hosted.result, h::HostResult::Done) << hosted.message;
    EXPECT_TRUE(user.done()) << "the sheet did not open";
    EXPECT_FALSE(user.cancelled());
    EXPECT_FALSE(fs::exists(dir + "/temp/elevatUS.bat")) << "no relaunch under the runner";
    fs::remove_all(dir);
}

}  // namespace
