// The sheet and its five tabs as real widgets on the offscreen platform, on a scratch registry:
// what each tab shows of the settings, what its controls do, and what it writes on OK.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <fstream>
#include <sstream>

#include "PanelSettings.h"
#include "PanelTabs.h"
#include "gui_support.h"
#include "test_files.h"
#include "zv/testsupport/qt_environment.h"
#include "zv/testsupport/scripted_user.h"

using namespace panel_test;
using zv::panel::PanelPage;
using zv::panel::PanelSheet;
using zv::panel::Tab;
using zv::testsupport::ScriptedUser;

namespace {

// Initialised at namespace scope so that the Qt environment is registered before the tests run,
// which is when GoogleTest needs to know it. The variable exists for that call and is not read.
const auto* const kQt = zv::testsupport::addQtEnvironment("panel_gui_tests");

// Reads one option for a comparison. The start value 0xFFFF is none of the small numbers the tests
// expect, so an option that could not be read fails the comparison and does not look like a stored
// 0.
std::uint32_t option(int index) {
    std::uint32_t v = 0xFFFF;
    RegistryGetOption(index, &v);
    return v;
}

using PanelSheetTest = PanelTest;

// Building the sheet initialises the first page alone; the others wait until their tab is shown.
// What a page writes on OK depends on this, as the next test checks.
TEST_F(PanelSheetTest, CaptionFiveTabsNoApplyAndOnlyTheFirstPageStarted) {
    PanelSheet sheet(nullptr);
    EXPECT_EQ(sheet.windowTitle().toStdString(), "CHIPTERM PANEL Control Panel");
    EXPECT_FALSE(sheet.windowIcon().isNull());
    std::vector<std::string> titles;
    for (int i = 0; i < sheet.tabs()->count(); ++i) {
        titles.push_back(sheet.tabs()->tabText(i).toStdString());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Verbindungen", "Logging", "PCSC",
                                                "Standard Einstellungen", "USB"}));
    EXPECT_EQ(sheet.tabs()->currentIndex(), 0);
    EXPECT_EQ(sheet.buttons()->button(QDialogButtonBox::Apply), nullptr);
    EXPECT_NE(sheet.buttons()->button(QDialogButtonBox::Ok), nullptr);
    EXPECT_TRUE(sheet.page(Tab::Connections)->initialised());
    for (Tab t : {Tab::Logging, Tab::Pcsc, Tab::Defaults, Tab::Usb}) {
        EXPECT_FALSE(sheet.page(t)->initialised());
    }
    zv::testsupport::saveScreenshot(&sheet, ZV_TEST_OUTPUT_DIR, "panel_sheet.png");
}

TEST_F(PanelSheetTest, ATabNeverShownWritesNothingOnOk) {
    // These values differ from what untouched controls would write: an unchecked box would store 0
    // for the converter option, and a list without a choice has no level to give.
    ASSERT_EQ(RegistrySetUSBParam(0, 1), 1);
    ASSERT_EQ(RegistrySetLogLevel(3), 1);
    {
        // The sheet accepts while just its first page has been started, and is gone before the
        // registry is read.
        PanelSheet sheet(nullptr);
        sheet.accept();
    }
    std::uint32_t v = 0;
    EXPECT_EQ(RegistryGetUSBParam(0, &v), 1);
    EXPECT_EQ(v, 1u);
    RegistryGetLogLevel(&v);
    EXPECT_EQ(v, 3u);
}

TEST_F(PanelSheetTest, TheHelpRequestNamesTheHelpFileAndTheTabsContext) {
    std::vector<std::pair<std::string, std::uint32_t>> asked;
    // Records each request, with the file name copied into a string because a string_view does not
    // own its text. The handler stays set until PanelTest::TearDown.
    zv::panel::setHelpHandler([&](std::string_view file, std::uint32_t context) {
        asked.emplace_back(std::string(file), context);
    });
    PanelSheet sheet(nullptr);
    // The contexts do not follow the order of the tabs: USB is the last tab but has 10930, ahead
    // of PCSC with 10940. They cannot be worked out from the tab's index.
    const std::pair<Tab, std::uint32_t> cases[] = {{Tab::Connections, 10910},
                                                   {Tab::Logging, 10920},
                                                   {Tab::Pcsc, 10940},
                                                   {Tab::Defaults, 10960},
                                                   {Tab::Usb, 10930}};
    for (const auto& [tab, context] : cases) {
        PanelPage* page = open(sheet, tab);
        QTest::keyClick(page, Qt::Key_F1);
        // back() on an empty vector is undefined, so the test stops here if F1 asked for nothing.
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back(),
                  (std::pair<std::string, std::uint32_t>{"Chipterm Panel.hlp", context}));
    }
    // Looking at the last entry alone would miss a key press that asks twice; five tabs must give
    // five requests.
    EXPECT_EQ(asked.size(), 5u);
}

TEST_F(PanelSheetTest, EscapeOnAPageCancelsTheSheetAndLeavesThePageInIt) {
    ASSERT_EQ(RegistrySetUSBParam(0, 1), 1);
    PanelSheet sheet(nullptr);
    // The sheet is shown first so that the later isHidden() means something: a window that was
    // never shown reports itself hidden anyway.
    sheet.show();
    PanelPage* page = open(sheet, Tab::Usb);
    page->ctl<QCheckBox>(1025)->setFocus();
    page->ctl<QCheckBox>(1025)->setChecked(false);
    // The key goes to a control on the page, not to the sheet. It must close the sheet as a whole,
    // and the page must not be the one that hides, which would leave an empty tab behind.
    QTest::keyClick(page->ctl<QCheckBox>(1025), Qt::Key_Escape);
    EXPECT_FALSE(page->isHidden());
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
    EXPECT_TRUE(sheet.isHidden());
    std::uint32_t v = 0;
    RegistryGetUSBParam(0, &v);
    // The box was unchecked before Escape, so a write on Cancel would show as 0 here.
    EXPECT_EQ(v, 1u) << "Cancel writes nothing of this tab";
}

// Calls the procedures directly, without showing a tab. The USB page is still uninitialised at
// this point, so its state tells which call did the work: the Logging procedure returns 0 and
// leaves it alone, its own procedure returns 1 and starts it, and a null window gives 0.
TEST_F(PanelSheetTest, ATabProcedureAnswersOnlyItsOwnTab) {
    PanelSheet sheet(nullptr);
    PanelPage* usb = sheet.page(Tab::Usb);
    EXPECT_EQ(zv::panel::tabProcedure(Tab::Logging)(usb->handle(), zv::panel::WM_INITDIALOG, 0, 0),
              0);
    EXPECT_FALSE(usb->initialised());
    EXPECT_EQ(zv::panel::tabProcedure(Tab::Usb)(usb->handle(), zv::panel::WM_INITDIALOG, 0, 0), 1);
    EXPECT_TRUE(usb->initialised());
    EXPECT_EQ(zv::panel::tabProcedure(Tab::Usb)(nullptr, zv::panel::WM_INITDIALOG, 0, 0), 0);
}

// ---- Logging ----------------------------------------------------------------------------------

using PanelLogging = PanelTest;

TEST_F(PanelLogging, ShowsTheTraceSettingsAndWritesThemOnOk) {
    const std::string log = m_dir + "/trace.log";
    ASSERT_EQ(RegistrySetLogfileName(log.c_str(), 256), 1);
    ASSERT_EQ(RegistrySetLogLevel(3), 1);
    ASSERT_EQ(RegistrySetClearLogOnStart(1), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Logging);
    EXPECT_EQ(page->ctl<QLineEdit>(1069)->text().toStdString(), log);
    auto* levels = page->ctl<QComboBox>(1000);
    // Stops the test on a different count, because row 6 is chosen by number further down.
    ASSERT_EQ(levels->count(), 7);
    EXPECT_EQ(levels->currentText().toStdString(), "Level 3 - RAWPROTO");
    EXPECT_TRUE(page->ctl<QCheckBox>(1071)->isChecked());
    EXPECT_EQ(page->ctl<QPushButton>(1006)->text().toStdString(), "Ö&ffnen");

    // The row is not the level: row 6, the last of the seven, is stored as 7. The list therefore
    // has to translate in both directions, here from level 3 to its text and from the last row to
    // 7.
    levels->setCurrentIndex(6);
    page->ctl<QCheckBox>(1071)->setChecked(false);
    page->ctl<QLineEdit>(1069)->setText(QString::fromStdString(m_dir + "/other.log"));
    sheet.accept();
    std::uint32_t v = 0;
    RegistryGetLogLevel(&v);
    EXPECT_EQ(v, 7u) << "F - ALL";
    RegistryGetClearLogOnStart(&v);
    EXPECT_EQ(v, 0u);
    char name[256] = {};
    RegistryGetLogfileName(nullptr, name, sizeof name, 0);
    EXPECT_EQ(std::string(name), m_dir + "/other.log");
}

// Level 9 has no entry, so nothing is selected (index -1). OK then has no level to write and must
// leave the 9 in place, so opening and accepting the sheet does not change a setting it cannot
// show.
TEST_F(PanelLogging, ALevelTheListLacksSelectsNothingAndIsNotWritten) {
    ASSERT_EQ(RegistrySetLogLevel(9), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Logging);
    EXPECT_EQ(page->ctl<QComboBox>(1000)->currentIndex(), -1);
    sheet.accept();
    std::uint32_t v = 0;
    RegistryGetLogLevel(&v);
    EXPECT_EQ(v, 9u);
}

TEST_F(PanelLogging, ClearAsksFirstAndEmptiesOnlyTheUsersOwnFile) {
    const std::string log = m_dir + "/trace.log";
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the page touches it.
    std::ofstream(log) << "old entries";
    ASSERT_EQ(RegistrySetLogfileName(log.c_str(), 256), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Logging);
    // No for the first click, which must keep the text, and Yes for the second, which empties the
    // file. Both clicks ask, hence two boxes.
    seam.answers = {p::IDNO, p::IDYES};
    click(page, 1005);
    EXPECT_EQ(fileText(log), "old entries");
    click(page, 1005);
    EXPECT_EQ(fileText(log), "");
    ASSERT_EQ(seam.boxes.size(), 2u);
    EXPECT_EQ(seam.boxes[0].text, "Möchten Sie diese Datei wirklich löschen:\r\n" + log + "?");
    EXPECT_EQ(seam.boxes[0].flags, p::MB_YESNO | p::MB_ICONQUESTION);

    // A link planted under the name is not written through.
    const std::string target = m_dir + "/target.txt";
    std::ofstream(target) << "keep";
    // The log has to go first, since a link cannot be created under a name that exists.
    std::filesystem::remove(log);
    std::filesystem::create_symlink(target, log);
    // Yes is queued so that the question is not what stops the clearing: the target keeps its text
    // because the page refuses the link.
    seam.answers = {p::IDYES};
    click(page, 1005);
    EXPECT_EQ(fileText(target), "keep");
}

TEST_F(PanelLogging, OpenShowsTheTextOfAnOpenErrorTheTableKnows) {
    std::vector<std::string> opened;
    // The handler captures this variable by reference, so each case below changes what the next
    // open returns without setting a new handler.
    std::intptr_t result = 0;
    // The comma records the file name first and then returns the current result.
    zv::panel::setOpenHandler([&](const std::string& f) { return opened.push_back(f), result; });
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Logging);
    auto* edit = page->ctl<QLineEdit>(1069);
    // With an empty edit the button must not reach the handler at all.
    edit->clear();
    click(page, 1006);
    EXPECT_TRUE(opened.empty()) << "nothing to open";

    edit->setText("/nowhere/x.log");
    struct Case {
        std::intptr_t result;
        const char* text;  // null: no box
    };
    // 2 and 31 have a text and bring up one error box. 33 and 7 bring up none, so a result without
    // a known text passes silently.
    const Case cases[] = {{2, "The specified file was not found."},
                          {31,
                           "There is no application associated with the given file name "
                           "extension."},
                          {33, nullptr},
                          {7, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // Cleared in each pass, otherwise a box from the case before would be counted for one that
        // must stay silent.
        seam.boxes.clear();
        result = c.result;
        click(page, 1006);
        if (!c.text) {
            EXPECT_TRUE(seam.boxes.empty());
            continue;
        }
        ASSERT_EQ(seam.boxes.size(), 1u);
        EXPECT_EQ(seam.boxes[0].text, c.text);
        EXPECT_EQ(seam.boxes[0].caption, "Ein Fehler ist aufgetreten");
        EXPECT_EQ(seam.boxes[0].flags, p::MB_ICONERROR);
    }
    // One open for each of the four cases; the click on the empty edit added nothing.
    EXPECT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened[0], "/nowhere/x.log");
}

TEST_F(PanelLogging, SearchPutsTheChosenFileIntoTheEdit) {
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Logging);
    page->ctl<QLineEdit>(1069)->setText("/old/name.log");
    // The empty optional is a cancelled chooser, and the old name must survive it. The second
    // click gets the new name.
    seam.files = {std::nullopt, std::string("/new/name.log")};
    click(page, 1070);
    EXPECT_EQ(page->ctl<QLineEdit>(1069)->text().toStdString(), "/old/name.log") << "cancelled";
    click(page, 1070);
    EXPECT_EQ(page->ctl<QLineEdit>(1069)->text().toStdString(), "/new/name.log");
    ASSERT_EQ(seam.requests.size(), 2u);
    // The chooser is a save dialog and starts from the name now in the edit. The cancelled request
    // was made with the old name.
    EXPECT_TRUE(seam.requests[0].save);
    EXPECT_EQ(seam.requests[0].fileName, "/old/name.log");
    EXPECT_EQ(seam.requests[0].filter, "Log-Dateien (*.log)|*.log||");
    EXPECT_EQ(seam.requests[0].defaultExtension, "*.log");
}

// ---- PC/SC ------------------------------------------------------------------------------------

using PanelPcsc = PanelTest;

TEST_F(PanelPcsc, TheOptionsAndTheirLinkedRadios) {
    // Parameter 0 is box 1028, parameter 1 the choice between the radios (0 checks 1031, 1 checks
    // 1032), parameter 2 box 1064 and parameter 4 box 1075. Starting with 0 off and 1 set to 1
    // leaves the radios free and the second one checked.
    ASSERT_EQ(RegistrySetPCSCParam(0, 0), 1);
    ASSERT_EQ(RegistrySetPCSCParam(1, 1), 1);
    ASSERT_EQ(RegistrySetPCSCParam(2, 1), 1);
    ASSERT_EQ(RegistrySetPCSCParam(4, 0), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Pcsc);
    auto* adapt = page->ctl<QRadioButton>(1031);
    auto* transparent = page->ctl<QRadioButton>(1032);
    EXPECT_FALSE(page->ctl<QCheckBox>(1028)->isChecked());
    EXPECT_FALSE(adapt->isChecked());
    EXPECT_TRUE(transparent->isChecked());
    EXPECT_TRUE(adapt->isEnabled() && transparent->isEnabled());
    EXPECT_TRUE(page->ctl<QCheckBox>(1064)->isChecked());
    EXPECT_FALSE(page->ctl<QCheckBox>(1075)->isChecked());

    // Turning the box on moves the check to 1031 and locks both radios. Turning it off again
    // unlocks them but does not bring the earlier choice back.
    click(page, 1028);
    EXPECT_TRUE(adapt->isChecked());
    EXPECT_FALSE(transparent->isChecked());
    EXPECT_FALSE(adapt->isEnabled() || transparent->isEnabled());
    click(page, 1028);
    EXPECT_TRUE(adapt->isEnabled() && transparent->isEnabled());
    EXPECT_TRUE(adapt->isChecked()) << "the checks stay";
    // On for the last time, so that OK has to write 1 for parameter 0 and, through the forced
    // radio, 0 for parameter 1, which started as 1.
    click(page, 1028);
    page->ctl<QCheckBox>(1075)->setChecked(true);
    sheet.accept();
    // Indexed by parameter number, hence five slots for four values; slot 3 is not filled.
    std::uint32_t v[5] = {};
    for (long n : {0, 1, 2, 4}) RegistryGetPCSCParam(n, &v[n]);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 0u);
    EXPECT_EQ(v[2], 1u);
    EXPECT_EQ(v[4], 1u);
}

TEST_F(PanelPcsc, AnOnBoxAtStartDisablesTheRadiosAndAnUnknownChannelChecksNeither) {
    // 5 is neither of the two channels, so no radio is checked. Parameter 0 has not been stored
    // yet, and the radios stay enabled.
    ASSERT_EQ(RegistrySetPCSCParam(1, 5), 1);
    {
        PanelSheet sheet(nullptr);
        PanelPage* page = open(sheet, Tab::Pcsc);
        EXPECT_FALSE(page->ctl<QRadioButton>(1031)->isChecked());
        EXPECT_FALSE(page->ctl<QRadioButton>(1032)->isChecked());
        EXPECT_TRUE(page->ctl<QRadioButton>(1031)->isEnabled());
    }
    // The channel is still 5. A checked 1031 can therefore not come from the stored value: it
    // comes from the same handling as a click on box 1028, which has to run on opening as well.
    ASSERT_EQ(RegistrySetPCSCParam(0, 1), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Pcsc);
    EXPECT_TRUE(page->ctl<QRadioButton>(1031)->isChecked()) << "the posted command";
    EXPECT_FALSE(page->ctl<QRadioButton>(1031)->isEnabled());
}

TEST_F(PanelPcsc, TheServiceStateByTheEstablishResult) {
    zv::sim::FakeWinscard fake;
    struct Case {
        long result;
        const char* text;
    };
    // Success means active. The two PC/SC codes for a service that is not running or was stopped
    // both read as deactivated. The remaining failure, 0x80100001, says nothing about the service,
    // and the label reports just the installation.
    const Case cases[] = {{0, "Der SmartCard-Dienst ist aktiv"},
                          {static_cast<long>(0x8010001D), "Der SmartCard-Dienst ist deaktiviert"},
                          {static_cast<long>(0x8010001E), "Der SmartCard-Dienst ist deaktiviert"},
                          {static_cast<long>(0x80100001), "PCSC ist installiert"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Queued before the sheet is built, because the page asks for the state when it is opened.
        // A new sheet for each case makes it ask again and use up exactly one result.
        fake.push("SCardEstablishContext", {.result = c.result});
        PanelSheet sheet(nullptr);
        PanelPage* page = open(sheet, Tab::Pcsc);
        EXPECT_EQ(page->ctl<QLabel>(1029)->text().toStdString(), c.text);
    }
}

// ---- Defaults ---------------------------------------------------------------------------------

using PanelDefaults = PanelTest;

TEST_F(PanelDefaults, ShowsTheOptionsSetsTheDefaultsAndWritesOnOk) {
    // All values but the last differ from the defaults the button sets later, so the change of
    // those six can be seen both in the controls and in the registry.
    const std::pair<int, std::uint32_t> stored[] = {{OptionGetPortType, 2},
                                                    {OptionSetPortType, 1},
                                                    {OptionDefaultPortType, 1},
                                                    {OptionDefaultProtocollType, 2},
                                                    {OptionUseOnlyDefaultProtocoll, 1},
                                                    {OptionUseCurrentUserSettings, 1},
                                                    {OptionLMForAll, 0}};
    for (const auto& [index, value] : stored) ASSERT_EQ(RegistrySetOption(index, value), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Defaults);
    // Compares by text and not by row, so the test does not depend on how rows and stored numbers
    // relate. Port type 1 reads "USB", for example, and 2 reads "PCSC".
    const auto combo = [&](int id) {
        return page->ctl<QComboBox>(id)->currentText().toStdString();
    };
    EXPECT_EQ(combo(1039), "Nur Stardard Port");
    EXPECT_EQ(combo(1040), "Einstellung speichern, wenn OK");
    EXPECT_EQ(combo(1043), "USB");
    EXPECT_EQ(combo(1046), "Veda/LumiVEX/DYAD");
    EXPECT_TRUE(page->ctl<QCheckBox>(1047)->isChecked());
    EXPECT_TRUE(page->ctl<QRadioButton>(1066)->isChecked());
    EXPECT_FALSE(page->ctl<QRadioButton>(1066)->isHidden());
    // isHidden() looks at the control itself and, unlike isVisible(), does not count a parent that
    // is not on the screen.
    EXPECT_TRUE(page->ctl<QRadioButton>(1067)->isHidden());
    EXPECT_TRUE(page->ctl<QCheckBox>(1051)->isHidden());
    EXPECT_EQ(page->windowTitle().toStdString(), "Standard Einstellungen");

    // The button changes the controls and nothing else: the port type option is still 2 in the
    // registry while its list already shows the default.
    click(page, 1035);
    EXPECT_EQ(combo(1039), "Einstellungen oder Stardard Port");
    EXPECT_EQ(combo(1043), "PCSC");
    EXPECT_EQ(combo(1046), "Transparent");
    EXPECT_TRUE(page->ctl<QRadioButton>(1065)->isChecked());
    EXPECT_EQ(option(OptionGetPortType), 2u) << "nothing written before OK";

    sheet.accept();
    // The defaults as stored on OK. The port type goes from 1 to 2, the protocol from 2 to 3, and
    // the current user setting from 1 to 0, which matches the move from radio 1066 to 1065.
    const std::pair<int, std::uint32_t> written[] = {{OptionGetPortType, 0},
                                                     {OptionSetPortType, 0},
                                                     {OptionDefaultPortType, 2},
                                                     {OptionDefaultProtocollType, 3},
                                                     {OptionUseOnlyDefaultProtocoll, 0},
                                                     {OptionUseCurrentUserSettings, 0},
                                                     {OptionLMForAll, 0}};
    for (const auto& [index, value] : written) {
        SCOPED_TRACE(index);
        EXPECT_EQ(option(index), value);
    }
}

TEST_F(PanelDefaults, WithoutFullAccessToTheMachineKeyTheRadiosAreHidden) {
    // With full access a stored 1 checks radio 1066, as in the test before. Finding it unchecked
    // here shows that the choice is not loaded at all, rather than loaded and then hidden.
    ASSERT_EQ(RegistrySetOption(OptionUseCurrentUserSettings, 1), 1);
    // Set after the option is stored and before the page is opened, which is when the access is
    // tested. TearDown removes the variable, so later tests get full access again.
    setenv("ZV_REGISTRY_HKLM_READONLY", "1", 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Defaults);
    for (int id : {1065, 1066, 1067}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(page->ctl<QRadioButton>(id)->isHidden());
        EXPECT_FALSE(page->ctl<QRadioButton>(id)->isChecked());
    }
}

// ---- USB --------------------------------------------------------------------------------------

using PanelUsb = PanelTest;

TEST_F(PanelUsb, TheTwoConverterOptions) {
    // Box 1025 stands for parameter 0 and box 1050 for parameter 2. The second is never stored
    // here, so its unchecked state is the default for a missing value.
    ASSERT_EQ(RegistrySetUSBParam(0, 1), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Usb);
    EXPECT_TRUE(page->ctl<QCheckBox>(1025)->isChecked());
    EXPECT_FALSE(page->ctl<QCheckBox>(1050)->isChecked());
    EXPECT_EQ(page->ctl<QCheckBox>(1025)->text().toStdString(), "kein gepuffertes Lesen");
    // Both boxes are flipped, so OK has to write each of them to pass.
    page->ctl<QCheckBox>(1025)->setChecked(false);
    page->ctl<QCheckBox>(1050)->setChecked(true);
    sheet.accept();
    // 9 is neither state, so a failed first read is noticed. The second read starts from the 0 of
    // the first and must bring a 1, so its failure would show too.
    std::uint32_t v = 9;
    RegistryGetUSBParam(0, &v);
    EXPECT_EQ(v, 0u);
    RegistryGetUSBParam(2, &v);
    EXPECT_EQ(v, 1u);
}

}  // namespace
