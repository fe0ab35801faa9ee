// The applet's frame: the tab table, the control panel's description, when the sheet opens and
// when the applet relaunches elevated, and the batch of that relaunch.
#include <gtest/gtest.h>

#include "PanelFrame.h"
#include "PanelTexts.h"
#include "zv/platform/strings.h"

namespace p = zv::platform;
using namespace zv::panel;

namespace {

// The destructor clears the override even when an ASSERT leaves the test early, so the German
// texts can't leak into tests that choose another language.
class German : public ::testing::Test {
  protected:
    German() { p::setLanguageOverride(p::Language::German); }
    ~German() override { p::setLanguageOverride(std::nullopt); }
};

TEST_F(German, TheFiveTabsInTheirOrderWithDialogTitleProcedureAndHelp) {
    const auto tabs = tabTable();
    // This has to stop the test, not just report: the loop below runs over the table's size and
    // would otherwise read past the five expected rows.
    ASSERT_EQ(tabs.size(), 5u);
    struct Row {
        int dialog;
        const char* title;
        const char* procedure;
        std::uint32_t help;
    };
    const Row expected[] = {
        {202, "Verbindungen", "TabsDlgProc_PortList", 10910},
        {201, "Logging", "TabsDlgProc_1", 10920},
        {3001, "PCSC", "TabsDlgProc_PCSCSettings", 10940},
        {200, "Standard Einstellungen", nullptr, 10960},
        {107, "USB", "TabsDlgProc_USBSettings", 10930},
    };
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tabs[i].dialog, expected[i].dialog);
        EXPECT_EQ(tabTitle(tabs[i]), expected[i].title);
        // A tab without a procedure has a null pointer here, which the fourth row expects. Both
        // sides turn null into an empty text before they are compared.
        EXPECT_STREQ(tabs[i].procedure ? tabs[i].procedure : "",
                     expected[i].procedure ? expected[i].procedure : "");
        EXPECT_EQ(tabs[i].helpContext, expected[i].help);
    }
    EXPECT_EQ(tabEntry(Tab::Usb).dialog, 107);
}

// The name's field in the control panel's record has 32 bytes, one of them for the closing zero,
// hence the limit of 31. The name here takes 26.
TEST_F(German, TheDescriptionFitsItsFields) {
    const AppletDescription d = appletDescription();
    EXPECT_EQ(d.name, "CHIPTERM32 (ZORVA Systems)");
    EXPECT_EQ(d.info, "Konfiguriert die Einstellugen der CTAPI (32-Bit)");
    EXPECT_EQ(d.icon, 101);
    EXPECT_LE(d.name.size(), 31u);
    EXPECT_EQ(text(ids::SheetCaption), "CHIPTERM PANEL Control Panel");
}

// No fixture is used here, so the override is set and cleared by hand. An id without a text gives
// an empty string, as 4711 shows.
TEST(Texts, EnglishWhereTheUserReadsEnglish) {
    p::setLanguageOverride(p::Language::English);
    EXPECT_EQ(text(ids::TabConnections), "Connections");
    EXPECT_EQ(text(ids::TabDefaults), "Default behaviour");
    EXPECT_EQ(appletDescription().info, "Settings for CTAPI (32-Bit)");
    EXPECT_EQ(text(ids::TabLogging), "Logging") << "one text for both languages";
    EXPECT_EQ(text(4711), "");
    p::setLanguageOverride(std::nullopt);
}

TEST(Opening, TheSheetShowsOnXpAndLaterOnlyElevatedForAnAdministrator) {
    struct Case {
        std::uint32_t major;
        bool admin;
        const char* host;
        Opening expected;
    };
    // Major version 5 shows the sheet whatever the other two values are. From 6 on both conditions
    // must hold: row three has the right host but no administrator, row four an administrator
    // under the wrong host, and both relaunch. The last two rows show that letter case, kind of
    // separator and a missing .exe make no difference to the host's name.
    const Case cases[] = {
        {5, false, "C:\\WINDOWS\\system32\\rundll32.exe", Opening::ShowSheet},
        {5, true, "", Opening::ShowSheet},
        {10, false, "C:\\Windows\\System32\\RunLegacyCPLElevated.exe", Opening::RelaunchElevated},
        {10, true, "C:\\Windows\\System32\\rundll32.exe", Opening::RelaunchElevated},
        {6, true, "C:\\Windows\\System32\\RunLegacyCPLElevated.exe", Opening::ShowSheet},
        {10, true, "/usr/lib/zorva/runlegacycplelevated", Opening::ShowSheet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " major " + std::to_string(c.major));
        EXPECT_EQ(openingDecision(c.major, c.admin, c.host), c.expected);
    }
}

// The host folder is joined to the program with a backslash, and the batch's own path goes into
// the del line. Lines end in CR LF except the last, which has no line end. The relaunch's runner
// parses this same text, so a change of wording here also concerns planBatch.
TEST(Opening, TheBatchRerunsTheAppletAndDeletesItself) {
    EXPECT_EQ(elevationBatchText("C:\\Windows\\System32", "C:\\Temp\\elevatUS.bat"),
              "@ECHO OFF\r\n"
              "dir  /w > NUL\r\n"
              "dir  /w > NUL\r\n"
              "\"C:\\Windows\\System32\\runlegacycplelevated.exe\" shell32.dll,Control_RunDLL "
              "\"ChiptermPanel.cpl\"\r\n"
              "del \"C:\\Temp\\elevatUS.bat\" > NUL");
}

}  // namespace
