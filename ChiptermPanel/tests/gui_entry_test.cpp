// The control panel's double click through the applet's entry, in-process: the sheet on a
// version that needs no elevation, the relaunch (and no sheet) on a current one.
#include <QDialogButtonBox>
#include <filesystem>

#include "gui_support.h"
#include "zv/platform/cpl.h"
#include "zv/platform/winsys.h"
#include "zv/testsupport/scripted_user.h"

extern "C" std::int32_t CPlApplet(zv::platform::HWND window, std::uint32_t message,
                                  std::intptr_t lParam1, std::intptr_t lParam2);

using namespace panel_test;
using zv::testsupport::ScriptedUser;

namespace {

class PanelEntryWindow : public PanelTest {
  protected:
    void TearDown() override {
        p::setAdministratorSource({});
        unsetenv("TEMP");
        PanelTest::TearDown();
    }
};

TEST_F(PanelEntryWindow, OnXpTheDoubleClickShowsTheSheetAtOnce) {
    p::ScopedVersion xp(p::OsVersionInfo{p::VER_PLATFORM_WIN32_NT, 5, 1, 2600});
    p::setAdministratorSource([] { return false; });
    ASSERT_EQ(RegistrySetUSBParam(0, 1), 1);
    ScriptedUser user;
    user.inDialog(5001).click(p::IDCANCEL);
    EXPECT_EQ(CPlApplet(nullptr, p::CPL_DBLCLK, 0, 0), 0);
    EXPECT_TRUE(user.done());
    EXPECT_FALSE(user.cancelled());
}

TEST_F(PanelEntryWindow, OnACurrentVersionAPlainUserGetsTheRelaunchAndNoSheet) {
    p::setAdministratorSource([] { return false; });
    const std::string temp = m_dir + "/temp";
    std::filesystem::create_directories(temp);
    setenv("TEMP", temp.c_str(), 1);
    // No step: a sheet that came up would be left open and fail the run.
    ScriptedUser user(std::chrono::seconds(5), std::chrono::seconds(10));
    EXPECT_EQ(CPlApplet(nullptr, p::CPL_DBLCLK, 0, 0), 0);
    EXPECT_FALSE(user.cancelled());
    EXPECT_FALSE(std::filesystem::exists(temp + "/elevatUS.bat"))
        << "the runner deletes the batch after starting it";
}

}  // namespace
