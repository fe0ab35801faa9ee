// The built applet hosted by the runner's own code, in a program whose name carries the runner's
// ("panel_runlegacycplelevated_tests"): as root the applet shows its sheet there and starts no
// relaunch. The sheet is answered by a scripted user on the offscreen platform.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zv/platform/cplhost.h"
#include "zv/platform/process.h"
#include "zv/platform/window_qt.h"
#include "zv/sim/fake_winscard.h"
#include "zv/testsupport/fork.h"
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

namespace {

// A plain user opens the applet through the host: the applet relaunches through the runner once,
// the runner refuses with its message, and the batch is gone. As root the run is made by a child
// that gave up root first.
TEST(PanelElevated, APlainUsersRelaunchEndsOnceWithTheRunnersRefusal) {
    char folder[] = "/tmp/zvpanel-plain-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    fs::permissions(dir, fs::perms::all);  // the plain user's own scratch folder
    const auto plainUser = [&]() -> int {
        setenv("ZV_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", dir.c_str(), 1);
        setenv("TEMP", dir.c_str(), 1);
        setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        zv::platform::StartOptions options;
        options.searchPath = false;
        options.errorToOutput = true;
        std::string output;
        std::uint32_t error = 0;
        const auto code = zv::platform::runProcessOutput(
            {ZV_CONTROL, "shell32.dll,Control_RunDLL", ZV_PANEL_CPL}, options, &output, &error);
        if (!code) return error != 0 ? 31 : 30;
        if (*code != 0) return 20 + (*code & 0x3f);
        const std::string refusal = "runlegacycplelevated: this applet needs administrator rights";
        const std::size_t at = output.find(refusal);
        if (at == std::string::npos) return 11;
        if (output.find(refusal, at + 1) != std::string::npos) return 12;
        if (fs::exists(dir + "/elevatUS.bat")) return 13;
        return 0;
    };
    const int result = zv::testsupport::runAsPlainUser(plainUser);
    if (result == 30 && geteuid() == 0)
        GTEST_SKIP() << "the user nobody cannot run the build's programs";
    EXPECT_EQ(result, 0)
        << "11: no refusal, 12: more than one, 13: batch left, 255: root kept, "
           "20+n: the host's exit code n, 30: the host crashed, 31: it did not start";
    fs::remove_all(dir);
}

}  // namespace
