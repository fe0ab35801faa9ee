// The CT-API search, the reader scan through a utilities library, the problem page's countdown
// and the report page, without a GUI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "CtApiPage.h"
#include "ProblemPage.h"
#include "ReaderPage.h"
#include "ReportPage.h"
#include "Texts.h"
#include "test_support.h"
#include "zv/platform/registry.h"
#include "zv/platform/strings.h"
#include "zv/platform/sysinfo.h"

using namespace zv::termprobe;
namespace p = zv::platform;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

namespace {

// ---- CT-API search --------------------------------------------------------------------------

TEST(CtApiNames, WhatTheSearchReportsAndSkips) {
    // The two checks are independent: ctl3d32.dll counts as a CT-API name and is on the skip list
    // as well. The name check ignores case, the skip list does not, so CTL3D32.DLL is reported.
    struct Case {
        const char* name;
        bool ctApi;
        bool skipped;
    };
    // A name has to start with "ct" and end in ".dll", or start with "libct" and end in ".so".
    // Numbers may follow ".so", as in ".so.1.2", but not the letter in ".so.x".
    const Case cases[] = {
        {"ctapi.dll", true, false},
        {"CTAPI.DLL", true, false},
        {"ct.dll", true, false},
        {"ctl3d32.dll", true, true},
        {"CTL3D32.DLL", true, false},
        {"ctapi.dll.bak", false, false},
        {"libctapi.so", true, false},
        {"libctapi-zv.so.1.2", true, false},
        {"libctapi.so.x", false, false},
        {"act.dll", false, false},
        {"libchipterm32.so", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsCtApiFileName(c.name), c.ctApi) << c.name;
        EXPECT_EQ(OnSkipList(c.name), c.skipped) << c.name;
    }
}

// The recommended choice is the same as the one at the start: fixed drives yes, the CD drive no.
// The two other buttons ignore the drive type.
TEST(CtApiDrives, FixedDrivesStartSelectedAndTheButtonsSelect) {
    p::setDrivesForTesting(std::vector<p::LogicalDrive>{{"C:\\", p::DRIVE_FIXED, "/"},
                                                        {"D:\\", p::DRIVE_CDROM, "/mnt"},
                                                        {"E:\\", p::DRIVE_FIXED, "/home"}});
    std::vector<DriveRecord> d = ListDriveRecords();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1].root, "D:\\");
    EXPECT_TRUE(d[0].selected && !d[1].selected && d[2].selected);
    SelectAllDrives(d);
    EXPECT_TRUE(d[0].selected && d[1].selected && d[2].selected);
    SelectNoDrive(d);
    EXPECT_FALSE(d[0].selected || d[1].selected || d[2].selected);
    SelectRecommendedDrives(d);
    EXPECT_TRUE(d[0].selected && !d[1].selected && d[2].selected);
    p::setDrivesForTesting(std::nullopt);
}

// Two drive letters are mapped to folders in a temporary tree, with the system folder beside them,
// so a search stays inside known files. C holds one name to report, one to skip and one in its
// root; D holds nothing to find; the Windows folder is empty.
class CtApiSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        p::setLanguageOverride(p::Language::German);
        root1 = tmp.path() + "/c";
        root2 = tmp.path() + "/d";
        system = tmp.path() + "/sys";
        windows = tmp.path() + "/win";
        writeFile(root1 + "/ctroot.dll", "x");  // a drive's root is never searched
        writeFile(root1 + "/a/ctapi.dll", "x");
        // This name and the next differ in case alone, so the tree needs a file system that keeps
        // them apart.
        writeFile(root1 + "/a/b/ctl3d.dll", "x");
        writeFile(root1 + "/a/b/CTL3D.DLL", "x");
        writeFile(root2 + "/x/readme.txt", "x");
        writeFile(system + "/ctsys.dll", "x");
        std::filesystem::create_directories(windows);
        p::setDrivesForTesting(std::vector<p::LogicalDrive>{{"C:\\", p::DRIVE_FIXED, root1},
                                                            {"D:\\", p::DRIVE_FIXED, root2}});
        p::setSystemDirectoriesForTesting(windows, system);
        // The records are read from the drive list just installed, so this has to come last.
        drives = ListDriveRecords();
    }
    void TearDown() override {
        p::setDrivesForTesting(std::nullopt);
        p::setSystemDirectoriesForTesting("", "");
        p::setLanguageOverride(std::nullopt);
    }
    TempFolder tmp{"ctapi"};
    std::string root1, root2, system, windows;
    std::vector<DriveRecord> drives;
    DiagnosisManager m;
    TreeList tree;
};

// Progress is reported before a drive is searched, as its index times 100 over the number of
// drives: 0 * 100 / 2 = 0 and 1 * 100 / 2 = 50. The value 100 is not sent; the finished hook marks
// the end.
TEST_F(CtApiSearch, FindsBelowTheRootsAndInTheSystemFolderButSkipsTheListedNames) {
    std::vector<std::pair<std::string, int>> progress;
    int started = 0, finished = 0;
    CtApiSearchHooks hooks;
    hooks.started = [&] { ++started; };
    hooks.finished = [&] { ++finished; };
    hooks.progress = [&](const std::string& root, int percent) {
        progress.emplace_back(root, percent);
    };
    ASSERT_TRUE(RunCtApiSearch(m, drives, tree, hooks));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(progress, (std::vector<std::pair<std::string, int>>{{"C:\\", 0}, {"D:\\", 50}}));
    const std::vector<std::string> lines = m.sectionLines(kCtApiPage);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Gescannte Laufwerke=C:\\, D:\\\r\n" + root1 + "/a/ctapi.dll")
        << "the first line is completed by the first path";
    EXPECT_EQ(lines[1], root1 + "/a/b/CTL3D.DLL") << "upper case is not on the skip list";
    EXPECT_EQ(lines[2], system + "/ctsys.dll") << "the system folder rides on the last drive";
    ASSERT_EQ(tree.items.size(), 3u);
    EXPECT_EQ(tree.items[2].parent, -1);
}

// With C switched off and the system file removed, no name is left to find. Running twice and
// getting one result shows that the section is cleared at the start. Hooks may be left unset.
TEST_F(CtApiSearch, NothingFoundSaysSoAndASecondSearchClearsTheFirst) {
    drives[0].selected = false;
    std::filesystem::remove(system + "/ctsys.dll");
    ASSERT_TRUE(RunCtApiSearch(m, drives, tree, {}));
    ASSERT_TRUE(RunCtApiSearch(m, drives, tree, {}));
    EXPECT_EQ(m.sectionLines(kCtApiPage),
              std::vector<std::string>{"Gescannte Laufwerke=D:\\\r\nkeine CTAPI gefunden"});
}

// The refusal comes before the started hook and before the section is cleared, so the result of an
// earlier search survives.
TEST_F(CtApiSearch, NoDriveSelectedDoesNothingAtAll) {
    m.AppendLine(kCtApiPage, "earlier");
    SelectNoDrive(drives);
    int started = 0;
    CtApiSearchHooks hooks;
    hooks.started = [&] { ++started; };
    EXPECT_FALSE(RunCtApiSearch(m, drives, tree, hooks));
    EXPECT_EQ(started, 0);
    EXPECT_EQ(m.sectionLines(kCtApiPage), std::vector<std::string>{"earlier"});
}

// Cancelling still returns true and keeps the drives line, but the system folder is not searched
// and no "nothing found" text is added: that message needs a search that ran to its end.
TEST_F(CtApiSearch, CancelledBeforeTheFirstDriveLeavesOnlyTheDrivesLine) {
    CtApiSearchHooks hooks;
    hooks.cancelled = [] { return true; };
    ASSERT_TRUE(RunCtApiSearch(m, drives, tree, hooks));
    EXPECT_EQ(m.sectionLines(kCtApiPage),
              std::vector<std::string>{"Gescannte Laufwerke=C:\\, D:\\\r\n"});
    hooks.cancelled = [] { return false; };
    ASSERT_TRUE(RunCtApiSearch(m, drives, tree, hooks));
    EXPECT_EQ(m.sectionLines(kCtApiPage).size(), 3u) << "a second search searches normally";
}

// The link is neither entered nor listed. The root is missing from the result too, which is why
// files lying directly in it are not found.
TEST_F(CtApiSearch, ASymbolicLinkLoopDoesNotHoldTheCollection) {
    std::filesystem::create_directory_symlink(root1, root1 + "/a/loop");
    const std::vector<std::string> dirs = CollectDirectories(root1);
    EXPECT_EQ(dirs, (std::vector<std::string>{root1 + "/a", root1 + "/a/b"}));
}

// ---- reader scan ------------------------------------------------------------------------------

using SetPorts = void(const char*, int);
using Calls = const char*();

// Both helper functions come from the library loaded into the binding, so they steer and record
// the same fake that the scan calls. The language has to be set before the title is read, since
// the title is a translated text.
class ReaderScan : public ::testing::Test {
  protected:
    void SetUp() override {
        p::setLanguageOverride(p::Language::German);
        ASSERT_TRUE(BindTermKit(binding, ZV_FAKE_TERMKIT, {}));
        setPorts = binding.library.function<SetPorts*>("FakeTermKit_SetPorts");
        calls = binding.library.function<Calls*>("FakeTermKit_Calls");
        ASSERT_TRUE(setPorts && calls);
        context.title = text(ids::ScanTitle);
        context.logPath = tmp.path() + "/ReaderDiagnosis.log";
    }
    void TearDown() override { p::setLanguageOverride(std::nullopt); }
    TempFolder tmp{"reader"};
    TermKitBinding binding;
    SetPorts* setPorts = nullptr;
    Calls* calls = nullptr;
    ReaderScanContext context;
    ReaderBoxes boxes;
    DiagnosisManager m;
    std::vector<ReaderListItem> list;
};

// The fake gets two ports, separated by a bar. The one marked "mute" fails its examination: the
// section notes this below its port line, and the list keeps a row with type and connection but no
// reader name.
TEST_F(ReaderScan, ExaminesEveryPortFoundAndAddsTheCleanedScanLog) {
    setPorts("PCSC;Fake Reader 0;;;desk|COM;COM1;;;mute", 0);
    RunReaderScan(m, binding, boxes, context, list);
    const std::vector<std::string> expected = {
        "PCSC;Fake Reader 0;;;desk",
        "\tTerminal=CardMan Fake",
        "\tSoftwareVersion=2.04",
        "\tUpdateKey=7",
        "\tHWInfo=HW-9",
        "COM;COM1;;;mute",
        "\tTerminal= could not be examined",
        "\r\n" + std::string(56, '/') + "\r\n// scan log\t\n",
        "scan.. done\x03",
    };
    EXPECT_EQ(m.sectionLines(kReaderPage), expected);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].reader, "CardMan Fake");
    EXPECT_EQ(list[0].type, "PCSC");
    EXPECT_EQ(list[0].connection, "Fake Reader 0");
    EXPECT_EQ(list[1].reader, "");
    EXPECT_EQ(list[1].type, "COM");
    EXPECT_FALSE(std::filesystem::exists(context.logPath)) << "the scan log is deleted";
    const std::string log = calls();
    EXPECT_NE(log.find("SetDllParam LogFileName=" + context.logPath), std::string::npos);
    EXPECT_NE(log.find("SetDllParam PortScanTimeoutMSec=25000"), std::string::npos);
    EXPECT_NE(
        log.find("EnumerateReaderEx class=4 flags=11 title=Suche nach angeschlossenen Lesern..."),
        std::string::npos);
    // The order of the calls for one port matters: set its parameter, examine it, delete its
    // index, with the same index in all three.
    EXPECT_NE(log.find("SetStrParam 4 1111\nExamineReaderOnPortEx 1111\nDeletePortIndex 1111"),
              std::string::npos);
}

TEST_F(ReaderScan, NoReaderFoundAndOnlyTheAllBoxClearsFirst) {
    setPorts("", 0);
    boxes.setAll(false);  // PCSC alone
    m.AppendLine(kReaderPage, "first scan");
    RunReaderScan(m, binding, boxes, context, list);
    EXPECT_NE(std::string(calls()).find("class=2"), std::string::npos);
    const auto lines = m.sectionLines(kReaderPage);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "first scan");
    EXPECT_EQ(lines[1], "kein Leser gefunden");
    boxes.setAll(true);
    RunReaderScan(m, binding, boxes, context, list);
    EXPECT_EQ(m.sectionLines(kReaderPage)[0], "kein Leser gefunden");
    EXPECT_EQ(list.size(), 1u);
}

// A port is set, but the error code outweighs it: no port line is written. The two lines left are
// the heading of the log and the log itself.
TEST_F(ReaderScan, AFailedEnumerationEndsTheStepButKeepsTheLog) {
    setPorts("PCSC;R;;;", TMKIT_CANCELLED);
    RunReaderScan(m, binding, boxes, context, list);
    const auto lines = m.sectionLines(kReaderPage);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "scan.. done\x03");
}

// The examination function is optional: binding succeeds without it, and the scan then records the
// port text as it came and fills the list from its columns.
TEST(ReaderBinding, AMissingExaminationRecordsThePortsWithTheirColumns) {
    TermKitBinding binding;
    ASSERT_TRUE(BindTermKit(binding, ZV_FAKE_TERMKIT_NO_EXAMINE, {}));
    EXPECT_EQ(binding.examine, nullptr);
    EXPECT_NE(binding.enumerate, nullptr);
    binding.library.function<SetPorts*>("FakeTermKit_SetPorts")("USB;usb-1;;;", 0);
    DiagnosisManager m;
    std::vector<ReaderListItem> list;
    ReaderScanContext context;
    TempFolder tmp("noexamine");
    context.logPath = tmp.path() + "/log";
    RunReaderScan(m, binding, ReaderBoxes{}, context, list);
    EXPECT_EQ(m.sectionLines(kReaderPage)[0], "USB;usb-1;;;");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].connection, "usb-1");
}

// The first library is tried before the chooser is asked. No answer ends the loop with false; a
// wrong path leads to another question, so the second part asks twice: once for the missing file,
// once for the fake.
TEST(ReaderBinding, TheChooserIsAskedUntilALibraryLoadsOrTheUserCancels) {
    TermKitBinding binding;
    int asked = 0;
    EXPECT_FALSE(
        BindTermKit(binding, "/no/such/libtermkit.so", [&]() -> std::optional<std::string> {
            ++asked;
            return std::nullopt;
        }));
    EXPECT_EQ(asked, 1);
    asked = 0;
    EXPECT_TRUE(BindTermKit(binding, "/no/such/libtermkit.so", [&]() -> std::optional<std::string> {
        return ++asked == 1 ? "/still/not/there.so" : ZV_FAKE_TERMKIT;
    }));
    EXPECT_EQ(asked, 2);
    EXPECT_NE(binding.setDllParam, nullptr);
}

// Below All, the boxes act like radio buttons: clicking USB switches PCSC off. The port class
// follows the choice: 4 for all, 2 for PCSC, 1 for USB, 0 for serial.
TEST(ReaderBoxesModel, AllAndTheOthers) {
    ReaderBoxes b;
    EXPECT_EQ(b.portClass(), 4);
    b.setAll(false);
    EXPECT_TRUE(b.pcsc && !b.serial && !b.usb);
    EXPECT_EQ(b.portClass(), 2);
    b.click(ReaderBoxes::Usb);
    EXPECT_TRUE(!b.pcsc && !b.serial && b.usb);
    EXPECT_EQ(b.portClass(), 1);
    b.click(ReaderBoxes::Serial);
    EXPECT_EQ(b.portClass(), 0);
    b.setAll(true);
    EXPECT_TRUE(b.pcsc && b.serial && b.usb);
}

// An empty text, here the second of two zeros, ends the list before "ignored". In the other array
// "bc" has no zero within the given size and is dropped, so nothing is read past the end.
TEST(PortStringList, BoundedByTheBufferAndEndedByAnEmptyText) {
    const char full[] = "a;b\0c\0\0ignored\0";
    EXPECT_EQ(PortStrings(full, sizeof full), (std::vector<std::string>{"a;b", "c"}));
    const char cut[] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(PortStrings(cut, sizeof cut), std::vector<std::string>{"a"});
    EXPECT_TRUE(PortStrings(cut, 0).empty());
}

// Zero and \x07 become dots, while the last two bytes, \x08 and \x01, stay as they are. The
// explicit length of 6 is needed because a plain literal would end at the embedded zero.
TEST(ScanLog, ControlBytesButTheLastBecomeDots) {
    EXPECT_EQ(CleanScanLog(std::string("a\0b\x07\x08\x01", 6)), std::string("a.b.\x08\x01", 6));
    EXPECT_EQ(CleanScanLog(""), "");
}

// ---- problem page ------------------------------------------------------------------------------

class ProblemCountdown : public ::testing::Test {
  protected:
    // The map stands for the window's timers: an entry means that the timer runs, and its value is
    // the interval. No time passes in these tests; tick() delivers the timer events by hand.
    ProblemCountdown() {
        p::setLanguageOverride(p::Language::German);
        ProblemPage::Window w;
        w.setTimer = [this](int id, int ms) { timers[id] = ms; };
        w.killTimer = [this](int id) { timers.erase(id); };
        w.setStatus = [this](const std::string& s) { status = s; };
        w.stepDone = [this] { ++stepsDone; };
        page.emplace(m, w);
    }
    ~ProblemCountdown() override { p::setLanguageOverride(std::nullopt); }
    void tick(int n) {
        for (int i = 0; i < n; ++i) page->timer(ProblemPage::kCountdownTimer);
    }
    DiagnosisManager m;
    std::map<int, int> timers;
    std::string status;
    int stepsDone = 0;
    // Declared last, so the page is destroyed before the manager and the members that its hooks
    // write to.
    std::optional<ProblemPage> page;
};

// The count starts at 20: one tick shows 19, and 19 more reach 0. Reaching 0 does not end the step
// yet; the 21st tick does, and it also stops the timer, clears the status and leaves the automatic
// run.
TEST_F(ProblemCountdown, RunningOutWithAnEmptyTextRecordsTheTimeout) {
    page->runStep();
    EXPECT_EQ(timers, (std::map<int, int>{{1, 999}}));
    tick(1);
    EXPECT_EQ(status, "Ende dieses Dialoges in 19 Sekunden");
    tick(19);
    EXPECT_EQ(page->secondsLeft(), 0);
    EXPECT_EQ(stepsDone, 0);
    tick(1);
    EXPECT_EQ(status, "");
    EXPECT_EQ(stepsDone, 1);
    EXPECT_TRUE(timers.empty());
    EXPECT_FALSE(page->automatic());
    EXPECT_EQ(m.sectionLines(kProblemPage), std::vector<std::string>{"auto mode timeout...\r\n"});
}

// Typing swaps the countdown timer for the idle timer of 5000 ms. When that fires, the count does
// not go on from 15 but starts again at 20, so it takes 21 more ticks to end the step.
TEST_F(ProblemCountdown, TypingPausesAndIdleSecondsRestartAtTwenty) {
    page->runStep();
    tick(5);
    page->textChanged("reader not found");
    EXPECT_FALSE(page->countdownRunning());
    EXPECT_EQ(timers, (std::map<int, int>{{2, 5000}}));
    EXPECT_NE(status.find("zur Seite <Report>"), std::string::npos);
    page->timer(ProblemPage::kIdleTimer);
    EXPECT_EQ(page->secondsLeft(), 20);
    EXPECT_EQ(timers, (std::map<int, int>{{1, 999}}));
    tick(21);
    EXPECT_EQ(stepsDone, 1);
    EXPECT_TRUE(m.sectionLines(kProblemPage).empty()) << "a typed text goes in when leaving";
}

// Leaving does not end the automatic run, so the second leave() counts as a step again and appends
// the same text once more.
TEST_F(ProblemCountdown, EachLeavingAppendsTheTextAndGoesOnInTheAutomaticRun) {
    page->leave();
    EXPECT_EQ(stepsDone, 0) << "a manual visit with no text leaves nothing";
    page->runStep();
    page->textChanged("it hangs");
    page->leave();
    page->leave();
    EXPECT_EQ(stepsDone, 2);
    EXPECT_TRUE(timers.empty());
    EXPECT_EQ(m.sectionLines(kProblemPage), (std::vector<std::string>{"it hangs", "it hangs"}));
}

TEST_F(ProblemCountdown, TypingOutsideTheAutomaticRunStartsNoTimer) {
    page->textChanged("x");
    EXPECT_TRUE(timers.empty());
}

// ---- report page -----------------------------------------------------------------------------

class RecordingMail : public MailSeam {
  public:
    bool present() override { return isPresent; }
    // The message is kept before the answer is given, so a cancelled mail is counted too.
    Result send(const MailMessage& m) override {
        sent.push_back(m);
        return answer;
    }
    bool isPresent = true;
    Result answer = Result::HandedOver;
    std::vector<MailMessage> sent;
};

// Each page but the report page gets a line and is required, so generate() asks nothing unless a
// test clears a section. The registry folder starts without keys, which means no listing, no
// product logs and the default mail address.
class ReportPageSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        p::setLanguageOverride(p::Language::German);
        setenv("ZV_REGISTRY_DIR", (tmp.path() + "/registry").c_str(), 1);
        setMailSeam(&mail);
        ReportPage::Window w;
        w.messageBox = [this](const std::string& t, const std::string& c) {
            boxes.push_back(t + "|" + c);
        };
        w.reportDone = [this] { ++reportsDone; };
        w.stepDone = [this] { ++stepsDone; };
        page.emplace(m, w, tmp.path());
        for (int i = 0; i < kPageCount; ++i) {
            m.SetSectionName(i, "S" + std::to_string(i));
            m.SetRequired(i, i != kReportPage);
            if (i != kReportPage) m.AppendLine(i, "line " + std::to_string(i));
        }
        m.SetPromptFormat("Testschritt <%s> wurde nicht ausgeführt!");
    }
    void TearDown() override {
        // The seam points to a member of the fixture and has to be taken back before that member
        // is destroyed.
        setMailSeam(nullptr);
        unsetenv("ZV_REGISTRY_DIR");
        p::setLanguageOverride(std::nullopt);
    }
    void setString(const char* key, const char* name, const std::string& value) {
        p::HKEY k{};
        ASSERT_EQ(p::regCreateKey(p::HKEY_LOCAL_MACHINE, key, p::KEY_ALL_ACCESS, &k), 0u);
        // The size includes the ending zero, hence the + 1.
        p::regSetValue(k, name, p::REG_SZ, reinterpret_cast<const std::uint8_t*>(value.c_str()),
                       static_cast<std::uint32_t>(value.size() + 1));
        p::regCloseKey(k);
    }
    TempFolder tmp{"report"};
    DiagnosisManager m;
    RecordingMail mail;
    std::vector<std::string> boxes;
    int reportsDone = 0;
    int stepsDone = 0;
    std::optional<ReportPage> page;
};

// The text shown is the file read back, so both must be equal. The note speaks of one "file" here
// and of "files" when there are more attachments.
TEST_F(ReportPageSteps, GenerateWritesReadsBackAndOnlyTheReportIsAttached) {
    page->generate();
    EXPECT_EQ(reportsDone, 1);
    EXPECT_TRUE(page->generated());
    EXPECT_TRUE(page->mailShown());
    EXPECT_EQ(page->reportText(), readFile(tmp.path() + "/zorreport.txt"));
    EXPECT_NE(page->reportText().find("// S4\r\n"), std::string::npos);
    EXPECT_FALSE(page->listingMade()) << "no ProgramFilesDir, no listing";
    const MailMessage msg = page->message();
    EXPECT_EQ(msg.subject, "zorreport.txt");
    EXPECT_EQ(msg.note, "Please check attached diagnose file...\r\n");
    EXPECT_EQ(msg.recipientName, "ZORVA Systems, Diagnose");
    EXPECT_EQ(msg.recipientAddress, kDefaultSupportMail);
    ASSERT_EQ(msg.attachments.size(), 1u);
    EXPECT_EQ(msg.attachments[0].path, tmp.path() + "/zorreport.txt");
}

// The attachments are the report, then the listing, then the logs; the log that is registered but
// not on disk is left out. Each generation appends to the listing, as the ">>" in the batch text
// does, so the heading is found twice. The registry value replaces the default address.
TEST_F(ReportPageSteps, ListingAndExistingProductLogsAreAttachedInOrder) {
    const std::string programs = tmp.path() + "/Programs";
    writeFile(programs + "/ZORVA SYSTEMS/TermProbe/readme.txt", "hello");
    setString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", programs);
    writeFile(tmp.path() + "/logs/csp.log", "c");
    setString("SOFTWARE\\ZORVA Systems\\ZORVA Quick Key", "LogPath", tmp.path() + "/logs/csp.log");
    setString("SOFTWARE\\ZORVA Systems\\ZORVA Portakey", "LogPath",
              tmp.path() + "/logs/missing.log");
    setString("SOFTWARE\\ZORVA Systems\\TermProbe", "SupportMail", "help@example.org");
    page->generate();
    page->generate();
    EXPECT_TRUE(page->listingMade());
    const std::string listing = readFile(tmp.path() + "/zordir.txt");
    const std::string heading = " Directory of " + programs + "/ZORVA SYSTEMS/TermProbe\r\n";
    const auto first = listing.find(heading);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(listing.find(heading, first + 1), std::string::npos)
        << "two generations, two listings";
    EXPECT_NE(listing.find("readme.txt"), std::string::npos);
    EXPECT_EQ(readFile(tmp.path() + "/DoZorDir.bat"),
              "dir \"" + programs + "/ZORVA SYSTEMS\" /S >> \"" + tmp.path() + "/zordir.txt\"");
    const MailMessage msg = page->message();
    EXPECT_EQ(msg.note, "Please check attached diagnose files...\r\n");
    EXPECT_EQ(msg.recipientAddress, "help@example.org");
    ASSERT_EQ(msg.attachments.size(), 3u);
    EXPECT_EQ(msg.attachments[1].name, "zordir.txt");
    EXPECT_EQ(msg.attachments[2].name, "csp.log");
}

// A no ends the generation before the file is written, yet reportDone is still called once. The
// box shows the prompt without its question, and its caption is empty.
TEST_F(ReportPageSteps, AnswerNoWritesNothingAndShowsTheLastPrompt) {
    m.Clear(kCtApiPage);
    boxes.clear();
    m.setPrompter([](const std::string&) { return false; });
    page->generate();
    EXPECT_EQ(reportsDone, 1);
    EXPECT_FALSE(page->generated());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/zorreport.txt"));
    EXPECT_EQ(boxes, std::vector<std::string>{"Testschritt <S3> wurde nicht ausgeführt!|"});
}

// Mail needs the flag 1. Only a mail that was handed over brings the message box and moves the run
// on; a cancelled one is sent to the seam but leaves both out.
TEST_F(ReportPageSteps, TheAutomaticRunMailsOnlyWithTheFlagAndGoesOnWhenHandedOver) {
    page->runStep(0);
    EXPECT_TRUE(mail.sent.empty());
    EXPECT_EQ(stepsDone, 0);
    mail.answer = MailSeam::Result::Cancelled;
    page->runStep(1);
    EXPECT_EQ(mail.sent.size(), 1u);
    EXPECT_EQ(stepsDone, 0) << "the user cancelled: the run stays on the report page";
    EXPECT_TRUE(boxes.empty());
    mail.answer = MailSeam::Result::HandedOver;
    page->runStep(1);
    EXPECT_EQ(stepsDone, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], text(ids::MailHandedOver) + "|Term Probe");
}

// The flag alone does not send: without a mail program the automatic step skips the mail.
TEST_F(ReportPageSteps, NoMailProgramNoMailButton) {
    mail.isPresent = false;
    page->runStep(1);
    EXPECT_FALSE(page->mailShown());
    EXPECT_TRUE(mail.sent.empty());
}

TEST_F(ReportPageSteps, SaveReplacesAnExistingFile) {
    page->generate();
    const std::string target = tmp.path() + "/copy.txt";
    writeFile(target, "old");
    EXPECT_TRUE(page->save(target));
    EXPECT_EQ(readFile(target), page->reportText());
    EXPECT_FALSE(page->save(tmp.path() + "/no/such/folder/copy.txt"));
}

// 70002 bytes are on disk, and the text is cut at kReportTextLimit. A missing file gives an empty
// text instead of an error, and line ends come back unchanged, both "\r\n" and a lone "\n".
TEST(ReportReadBack, BoundedByTheEditsLimit) {
    TempFolder tmp("readback");
    writeFile(tmp.path() + "/big.txt", std::string(70000, 'x') + "\r\n");
    EXPECT_EQ(ReadReportBack(tmp.path() + "/big.txt").size(), kReportTextLimit);
    EXPECT_EQ(ReadReportBack(tmp.path() + "/none.txt"), "");
    writeFile(tmp.path() + "/crlf.txt", "a\r\nb\n");
    EXPECT_EQ(ReadReportBack(tmp.path() + "/crlf.txt"), "a\r\nb\n");
}

}  // namespace
