// The program's sheet and pages as real widgets on the offscreen platform: the welcome dialog,
// the automatic run end to end, the manual steps, with a scripted user and a watchdog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <deque>
#include <filesystem>

#include "Pages.h"
#include "Program.h"
#include "Sheet.h"
#include "Texts.h"
#include "fake_wmi.h"
#include "test_support.h"
#include "zv/platform/cpl.h"
#include "zv/platform/strings.h"
#include "zv/platform/sysinfo.h"
#include "zv/testsupport/qt_environment.h"
#include "zv/testsupport/scripted_user.h"

using namespace zv::termprobe;
namespace p = zv::platform;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;
using zv::testsupport::ScriptedUser;

namespace {

// The initialiser runs before main, which is in time for googletest, as environments must be
// registered before the tests start.
const auto* const kQt = zv::testsupport::addQtEnvironment("termprobe_gui_tests");

// Message boxes and file choosers answered from the test's lists, and recorded.
class AnsweringSeam : public p::DialogSeam {
  public:
    int messageBox(QWidget*, const std::string& text, const std::string& caption,
                   unsigned flags) override {
        // Text and caption are joined with "|", so a box without a caption is recorded with the
        // bar at its end.
        boxes.push_back(text + "|" + caption);
        if (!answers.empty()) {
            const int a = answers.front();
            answers.pop_front();
            return a;
        }
        // With no answer left the user agrees: Yes to a yes-no question, OK to the rest. A test
        // needs to fill the list only when the answer matters or should be spelled out.
        return (flags & p::MB_YESNO) ? p::IDYES : p::IDOK;
    }
    std::optional<std::string> chooseFile(QWidget*, const p::FileRequest& request) override {
        requests.push_back(request);
        // An empty list acts like a cancelled chooser, and a nullopt placed in the list scripts a
        // cancel at that point.
        if (files.empty()) return std::nullopt;
        std::optional<std::string> f = files.front();
        files.pop_front();
        return f;
    }
    std::vector<std::string> boxes;
    std::deque<int> answers;
    std::deque<std::optional<std::string>> files;
    std::vector<p::FileRequest> requests;
};

// Claims that a mail program is present and takes each message, so the run follows its success
// path and nothing leaves the test.
class RecordingMail : public MailSeam {
  public:
    bool present() override { return true; }
    Result send(const MailMessage& m) override {
        sent.push_back(m);
        return Result::HandedOver;
    }
    std::vector<MailMessage> sent;
};

using SetPorts = void(const char*, int);

// Surrounds the sheet with a made-up machine: a temporary folder for drive, system folders,
// registry and working directory, a fake WMI, a fake reader library and recorded dialogs and mail.
// The members are built before SetUp runs, so a sheet must be created in the test body. Its system
// page collects data as soon as it is made and would otherwise read the real machine.
class Sheet : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        char cwd[4096] = {};
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        m_oldCwd = cwd;
        // The tests look for zorreport.txt in the temporary folder under a bare name, so the
        // working directory has to be moved there before a run.
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        p::setLanguageOverride(p::Language::German);
        setenv("ZV_REGISTRY_DIR", (tmp.path() + "/registry").c_str(), 1);
        setenv("USERPROFILE", tmp.path().c_str(), 1);
        setenv("ZV_DRVHOST_DIR", (tmp.path() + "/drvhost").c_str(), 1);
        // The file has the name the CT-API search looks for but is plain text, so it can be found
        // and listed but not loaded.
        writeFile(tmp.path() + "/c/lib/ctapi.dll", "not a library");
        // Exactly one drive, C:, of the fixed kind, backed by a folder. The CT-API test relies on
        // both the count and the kind.
        p::setDrivesForTesting(
            std::vector<p::LogicalDrive>{{"C:\\", p::DRIVE_FIXED, tmp.path() + "/c"}});
        std::filesystem::create_directories(tmp.path() + "/win");
        std::filesystem::create_directories(tmp.path() + "/sys");
        p::setSystemDirectoriesForTesting(tmp.path() + "/win", tmp.path() + "/sys");
        p::setSysfsRootForTesting(tmp.path() + "/sysfs");
        setTermKitFileNameForTesting(ZV_FAKE_TERMKIT);
        // The test opens the same file the reader page is pointed at, so the ports it sets are the
        // ones the page's calls see.
        fake = p::Library::open(ZV_FAKE_TERMKIT);
        ASSERT_TRUE(fake.isOpen());
        // Clears the ports and calls that an earlier test in the same process may have left, and
        // starts with no reader.
        fake.function<SetPorts*>("FakeTermKit_SetPorts")("", 0);
        // The problem page's timers run 100 times faster, so a wait of 10 seconds would take a
        // tenth of a second.
        setTimerScaleForTesting(100);
        p::setDialogSeam(&seam);
        setMailSeam(&mail);
    }
    // Each override is global, so it has to be undone here. The seams go first because they point
    // at members of this fixture, which are destroyed after TearDown.
    void TearDown() override {
        setMailSeam(nullptr);
        p::setDialogSeam(nullptr);
        setTimerScaleForTesting(1);
        setTermKitFileNameForTesting("");
        p::setSysfsRootForTesting("");
        p::setSystemDirectoriesForTesting("", "");
        p::setDrivesForTesting(std::nullopt);
        unsetenv("ZV_DRVHOST_DIR");
        unsetenv("USERPROFILE");
        unsetenv("ZV_REGISTRY_DIR");
        p::setLanguageOverride(std::nullopt);
        // Leaves the temporary folder before its owner is destroyed, so the process does not stay
        // in a folder that is being removed.
        EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
    }
    void shoot(QWidget* w, const std::string& name) {
        zv::testsupport::saveScreenshot(w, ZV_TEST_OUTPUT_DIR, name);
    }

    TempFolder tmp{"gui"};
    std::string m_oldCwd;
    // Without prepared objects each query succeeds with nothing, which is why the automatic run
    // reports that no PnP device was found.
    testsupport::FakeWmi wmi;
    p::Library fake;
    AnsweringSeam seam;
    RecordingMail mail;
    DiagnosisManager manager;
};

TEST_F(Sheet, WelcomeExitAndItsCloseBoxEndTheProgramWithoutTheSheet) {
    for (bool closeBox : {false, true}) {
        DiagnosisSheet sheet(manager, "");
        // The script must be in place before run(), because that call blocks in the modal dialog
        // until someone answers it.
        ScriptedUser user;
        if (closeBox)
            user.inDialog(kWelcomeDialog).key(0, Qt::Key_Escape);
        else
            user.inDialog(kWelcomeDialog).click(p::IDCANCEL);
        // Both ways out must look the same to the caller, and the sheet must not have been shown.
        EXPECT_EQ(sheet.run(), p::IDCANCEL);
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_TRUE(user.done());
    }
}

TEST_F(Sheet, TheAutomaticRunWithoutMailStopsOnTheReportPageWithOkShown) {
    DiagnosisSheet sheet(manager, ZV_VERSIONED_FILE);
    ScriptedUser user(std::chrono::seconds(20), std::chrono::seconds(60));
    // The mail box starts switched on, so the click on 1061 turns mail off before 1060 starts the
    // automatic run.
    user.inDialog(kWelcomeDialog)
        .then([this](QWidget* w) { shoot(w, "termprobe_welcome.png"); })
        .click(1061)
        .click(1060);
    user.inDialog(ids::SheetCaption).then([&](QWidget*) {
        // The wait keeps the event loop turning, which the chain of page messages needs to move
        // on. OK becomes visible only at the end, so it serves as the sign that the run is over. A
        // failed ASSERT leaves only this lambda, not the test.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.button(p::IDOK)->isVisible(); }, 20000));
        EXPECT_FALSE(sheet.button(p::IDCANCEL)->isVisible());
        EXPECT_EQ(sheet.tabs()->currentIndex(), kReportPage);
        // Changing pages is harmless to the result by now: the report has been written, and this
        // loop only takes a picture of each page.
        for (int i = 0; i < kPageCount; ++i) {
            sheet.tabs()->setCurrentIndex(i);
            shoot(&sheet, "termprobe_page_" + std::to_string(i) + ".png");
        }
        // Without mail the sheet stays open, so the user has to end the modal loop.
        QTest::mouseClick(sheet.button(p::IDOK), Qt::LeftButton);
    });
    EXPECT_EQ(sheet.run(), p::IDOK);
    EXPECT_TRUE(user.done());
    EXPECT_TRUE(mail.sent.empty());
    // The version part appears because the sheet was given a file with version information;
    // compare the mail test, which gives an empty path.
    EXPECT_NE(sheet.windowTitle().toStdString().find(" (V "), std::string::npos);
    EXPECT_NE(sheet.windowTitle().toStdString().find(" - Automatische Diagnose"),
              std::string::npos);

    // The headings are compared with their CR LF ends, so the file must keep Windows line ends on
    // this platform too.
    const std::string report = readFile(tmp.path() + "/zorreport.txt");
    for (const char* heading :
         {"// System\r\n", "// Treiber/Geräte\r\n", "// Leser\r\n", "// CTAPI\r\n",
          "// Komponenten\r\n", "// Problembeschreibung\r\n"}) {
        EXPECT_NE(report.find(heading), std::string::npos) << heading;
    }
    EXPECT_NE(report.find("kein PnP-Gerät gefunden\r\n"), std::string::npos);
    EXPECT_NE(report.find("kein Leser gefunden\r\n"), std::string::npos);
    EXPECT_NE(report.find(tmp.path() + "/c/lib/ctapi.dll\r\n"), std::string::npos);
    // Nobody types a description here, so the problem page's step ends by its timer and says so in
    // the report.
    EXPECT_NE(report.find("auto mode timeout...\r\n"), std::string::npos);
    EXPECT_EQ(report.find("Skipped"), std::string::npos) << "every step ran";
    EXPECT_TRUE(seam.boxes.empty()) << ::testing::PrintToString(seam.boxes);
}

TEST_F(Sheet, TheAutomaticRunWithMailHandsTheReportOverAndCloses) {
    DiagnosisSheet sheet(manager, "");
    ScriptedUser user(std::chrono::seconds(20), std::chrono::seconds(60));
    // The mail box is left as it starts, switched on, and the script never touches the sheet. If
    // the sheet did not close itself, run() would not return in the normal way.
    user.inDialog(kWelcomeDialog).click(1060);
    EXPECT_EQ(sheet.run(), p::IDOK) << "the sheet closed by itself after the mail";
    ASSERT_EQ(mail.sent.size(), 1u);
    EXPECT_EQ(mail.sent[0].attachments.front().path, tmp.path() + "/zorreport.txt");
    // The notice of the handed-over mail is the only box of the whole run, and the seam answers it
    // at once.
    EXPECT_EQ(seam.boxes, std::vector<std::string>{text(ids::MailHandedOver) + "|Term Probe"});
    EXPECT_EQ(sheet.windowTitle(), QStringLiteral("ZORVA Systems, Diagnosis"))
        << "a program without version information keeps the caption";
}

TEST_F(Sheet, ManualStepsPromptForWhatWasNotRunAndShowTheReport) {
    // One port with five fields. The class and the reader's name come back in columns 1 and 2,
    // while column 0 shows the name given by the examination.
    fake.function<SetPorts*>("FakeTermKit_SetPorts")("PCSC;Fake Reader 0;3;1;desk", 0);
    DiagnosisSheet sheet(manager, "");
    ScriptedUser user(std::chrono::seconds(20), std::chrono::seconds(60));
    user.inDialog(kWelcomeDialog).click(1059);
    user.inDialog(ids::SheetCaption).then([&](QWidget*) {
        // The reader page's own button: the fake's reader in the list, with its columns.
        sheet.tabs()->setCurrentIndex(kReaderPage);
        auto* reader = sheet.page(kReaderPage);
        QTest::mouseClick(p::control<QPushButton>(reader, 1001), Qt::LeftButton);
        auto* list = p::control<QTreeWidget>(reader, 1051);
        // Must stop here when the list is empty, because topLevelItem(0) would then be null and
        // the next lines use it.
        ASSERT_EQ(list->topLevelItemCount(), 1);
        EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("CardMan Fake"));
        EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("PCSC"));
        EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("Fake Reader 0"));
        shoot(&sheet, "termprobe_reader_found.png");
        // The All box off: PCSC alone, the others enabled.
        QTest::mouseClick(p::control<QCheckBox>(reader, 1068), Qt::LeftButton);
        EXPECT_TRUE(p::control<QCheckBox>(reader, 1065)->isChecked());
        EXPECT_FALSE(p::control<QCheckBox>(reader, 1066)->isChecked());
        EXPECT_TRUE(p::control<QCheckBox>(reader, 1066)->isEnabled());

        // The problem page typed in by hand, then left.
        sheet.tabs()->setCurrentIndex(kProblemPage);
        QTest::keyClicks(p::control<QPlainTextEdit>(sheet.page(kProblemPage), 1053), "kaputt");
        sheet.tabs()->setCurrentIndex(kReportPage);
        auto* report = sheet.page(kReportPage);
        EXPECT_FALSE(p::control<QPushButton>(report, 1025)->isVisible());
        EXPECT_EQ(p::control<QPushButton>(report, 1025)->toolTip().toStdString(),
                  text(ids::CopyReportTip));
        // The answers must be ready before the click, since the prompts come up while it is being
        // handled. There are three because the system page collected its data when it was made,
        // the reader page was run by its button and the description was typed. Yes means skip,
        // which puts the Skipped lines into the report.
        seam.answers = {p::IDYES, p::IDYES, p::IDYES};
        QTest::mouseClick(p::control<QPushButton>(report, 1023), Qt::LeftButton);
        EXPECT_TRUE(p::control<QPushButton>(report, 1025)->isVisible());
        EXPECT_TRUE(p::control<QPushButton>(report, 1054)->isVisible());
        EXPECT_TRUE(p::control<QPushButton>(report, 1029)->isVisible());
        EXPECT_TRUE(sheet.button(p::IDOK)->isVisible());
        const QString shown = p::control<QPlainTextEdit>(report, 1024)->toPlainText();
        EXPECT_TRUE(shown.contains(QStringLiteral("\tSkipped")));
        EXPECT_TRUE(shown.contains(QStringLiteral("kaputt")));
        QTest::mouseClick(p::control<QPushButton>(report, 1025), Qt::LeftButton);
        // The clipboard is compared with the text on the page, so copying must neither shorten nor
        // reformat it.
        EXPECT_EQ(QApplication::clipboard()->text(), shown);
        // The path is queued before the save button asks for it; with an empty list the chooser
        // would count as cancelled and no file would appear.
        seam.files = {tmp.path() + "/saved.txt"};
        QTest::mouseClick(p::control<QPushButton>(report, 1054), Qt::LeftButton);
        shoot(&sheet, "termprobe_report_manual.png");
        QTest::mouseClick(sheet.button(p::IDOK), Qt::LeftButton);
    });
    EXPECT_EQ(sheet.run(), p::IDOK);
    // Driver, CT-API and components were never run: one prompt each.
    ASSERT_EQ(seam.boxes.size(), 3u) << ::testing::PrintToString(seam.boxes);
    // The bar directly after the last line end shows that the prompt has no caption.
    EXPECT_EQ(seam.boxes[0],
              "Testschritt <Treiber/Geräte> wurde nicht ausgeführt!\r\n"
              "Möchten Sie diesen Test überspringen?\r\n\r\n|");
    // The saved copy must match the working report byte for byte, line ends included.
    EXPECT_EQ(readFile(tmp.path() + "/saved.txt"), readFile(tmp.path() + "/zorreport.txt"));
    ASSERT_EQ(seam.requests.size(), 1u);
    EXPECT_TRUE(seam.requests[0].save && seam.requests[0].overwritePrompt);
    EXPECT_TRUE(mail.sent.empty()) << "a manual run mails only on the button";
}

TEST_F(Sheet, TheCtApiPageSearchesItsSelectedDrives) {
    DiagnosisSheet sheet(manager, "");
    // The sheet's constructor makes its pages, so this one can be used without run() or the
    // welcome dialog.
    auto* page = static_cast<CtApiPageWidget*>(sheet.page(kCtApiPage));
    auto* drives = p::control<QTreeWidget>(page, 1016);
    ASSERT_EQ(drives->topLevelItemCount(), 1);
    EXPECT_TRUE(drives->topLevelItem(0)->isSelected()) << "a fixed drive starts selected";
    QTest::mouseClick(p::control<QPushButton>(page, 1018), Qt::LeftButton);
    EXPECT_FALSE(drives->topLevelItem(0)->isSelected());
    // With the only drive deselected by 1018 the button must do nothing at all. An empty search
    // result stored here would make the page count as run, and the report would no longer ask
    // about it.
    QTest::mouseClick(p::control<QPushButton>(page, 1009), Qt::LeftButton);
    EXPECT_FALSE(manager.HasData(kCtApiPage)) << "no drive: no search";
    // This button selects the fixed drive again, so the same search button now has something to
    // work on.
    QTest::mouseClick(p::control<QPushButton>(page, 1021), Qt::LeftButton);
    QTest::mouseClick(p::control<QPushButton>(page, 1009), Qt::LeftButton);
    auto* found = p::control<QTreeWidget>(page, 1020);
    ASSERT_EQ(found->topLevelItemCount(), 1);
    EXPECT_EQ(found->topLevelItem(0)->text(0).toStdString(), tmp.path() + "/c/lib/ctapi.dll");
    // The page is disabled while the search shows its progress; were it to stay so, its buttons
    // would be dead afterwards.
    EXPECT_TRUE(page->isEnabled()) << "the progress window gave the page back";
    EXPECT_EQ(p::control<QPushButton>(page, 1017)->toolTip().toStdString(),
              text(ids::SelectAllDrives));
}

TEST_F(Sheet, TheSystemPagesStartButtonFollowsItsBox) {
    DiagnosisSheet sheet(manager, "");
    // Shown directly, without run(), so neither the welcome dialog nor the chain starts. It must
    // be shown, because isVisible() is false for a control whose window is hidden.
    sheet.show();
    auto* page = sheet.page(kSystemPage);
    auto* box = p::control<QCheckBox>(page, 1056);
    auto* start = p::control<QPushButton>(page, 1057);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(start->isVisible());
    // The box starts checked, so one click clears it and must take the start button away.
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(start->isVisible());
    EXPECT_NE(p::control<QLabel>(page, 1007)->text().indexOf(QStringLiteral("WindowsVersion=")),
              -1);
    EXPECT_TRUE(manager.HasData(kSystemPage)) << "collected when the page was made";
    sheet.hide();
}

// Uses no fixture, since the entry needs no machine around it, only a seam to catch its message
// boxes.
TEST(ControlPanelEntry, EveryMessageAnswersAsTheAppletShapeSays) {
    AnsweringSeam seam;
    p::setDialogSeam(&seam);
    struct Case {
        std::uint32_t message;
        std::intptr_t applet;
        std::int32_t result;
    };
    // The count is 1, so applet 0 is the only valid index and asking CPL_NEWINQUIRE about applet 1
    // must answer 1, even with no record to fill. Messages 0 and 9 stand for numbers the entry
    // does not know, which answer 1 as well.
    const Case cases[] = {{p::CPL_INIT, 0, 1},
                          {p::CPL_GETCOUNT, 0, 1},
                          {p::CPL_INQUIRE, 0, 0},
                          {p::CPL_SELECT, 0, 1},
                          {p::CPL_DBLCLK, 0, 0},
                          {p::CPL_STOP, 0, 0},
                          {p::CPL_EXIT, 0, 0},
                          {p::CPL_NEWINQUIRE, 1, 1},
                          {0, 0, 1},
                          {9, 0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ControlPanelAnswer(nullptr, c.message, c.applet, nullptr), c.result) << c.message;
    }
    // Ten messages but only two boxes, in the order they were sent; the rest must stay silent.
    EXPECT_EQ(seam.boxes, (std::vector<std::string>{"CPL_INIT|", "|"}));
    // Four spare bytes follow the record, and everything is filled with 0xEE, so a byte that was
    // not written can be told from one set to 0.
    std::uint8_t record[p::kNewCplInfoSize + 4];
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(ControlPanelAnswer(nullptr, p::CPL_NEWINQUIRE, 0, record), 0);
    // The record starts with its own size. Five 4-byte fields take 20 bytes, then come a name of
    // 32, a description of 64 and a help file of 128: 20 + 32 + 64 + 128 = 244. The same sums give
    // the offsets 20, 52 and 116 used below.
    EXPECT_EQ(record[0], 244);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 20), "TermProbe.DLL");
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 52),
                 "Untersucht die installierten ZORVA Komponenten");
    EXPECT_EQ(record[116], 0) << "no help file";
    EXPECT_EQ(record[p::kNewCplInfoSize], 0xEE) << "nothing written past the record";
    // The seam is a local object, so the global pointer to it must be cleared before the test
    // returns.
    p::setDialogSeam(nullptr);
}

}  // namespace
