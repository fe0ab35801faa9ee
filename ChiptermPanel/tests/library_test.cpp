// The built applet as the control panel loads it: exactly its five exports, and the control
// panel's calls that need no window.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "zv/platform/cpl.h"
#include "zv/testsupport/exports.h"

namespace p = zv::platform;

namespace {

using CplApplet = std::int32_t (*)(void*, std::uint32_t, std::intptr_t, std::intptr_t);

TEST(AppletLibrary, ExportsTheEntryAndTheFourTabProcedures) {
    EXPECT_EQ(zv::testsupport::exportedNames(ZV_PANEL_CPL),
              (std::set<std::string>{"CPlApplet", "TabsDlgProc_1", "TabsDlgProc_PCSCSettings",
                                     "TabsDlgProc_PortList", "TabsDlgProc_USBSettings"}));
    EXPECT_NE(std::string(ZV_PANEL_CPL).find("ChiptermPanel.cpl"), std::string::npos);
}

TEST(AppletLibrary, TheControlPanelsQuestionsWithoutAWindow) {
    void* module = dlopen(ZV_PANEL_CPL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<CplApplet>(dlsym(module, "CPlApplet"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(nullptr, p::CPL_INIT, 0, 0), 1);
    EXPECT_EQ(entry(nullptr, p::CPL_GETCOUNT, 0, 0), 1);
    EXPECT_EQ(entry(nullptr, p::CPL_INQUIRE, 0, 0), 0);
    std::array<std::uint8_t, p::kNewCplInfoSize> record{};
    EXPECT_EQ(entry(nullptr, p::CPL_NEWINQUIRE, 0, reinterpret_cast<std::intptr_t>(record.data())),
              0);
    EXPECT_EQ(record[0], p::kNewCplInfoSize);
    EXPECT_EQ(record[16], 0) << "no icon without a GUI thread";
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[20]), "CHIPTERM32 (ZORVA Systems)");
    record.fill(0x5A);
    EXPECT_EQ(entry(nullptr, p::CPL_NEWINQUIRE, 1, reinterpret_cast<std::intptr_t>(record.data())),
              1);
    EXPECT_EQ(record[0], 0x5A);
    EXPECT_EQ(entry(nullptr, p::CPL_STOP, 0, 0), 0);
    EXPECT_EQ(entry(nullptr, p::CPL_EXIT, 0, 0), 0);
    // The module stays loaded to the end of the process, as in the control panel: its string
    // tables live in it.
}

}  // namespace
