// The applet's entry: what CPlApplet answers, the control panel's record, and opening the
// settings as the sheet or as the elevated relaunch with its batch in the temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PanelEntry.h"
#include "test_files.h"
#include "zv/platform/cpl.h"
#include "zv/platform/strings.h"

namespace fs = std::filesystem;
namespace p = zv::platform;
using namespace zv::panel;
using panel_test::fileText;
using panel_test::ScratchFolder;

namespace {

// The eight messages share one host, so the count of 1 after the loop means a single message of
// the table opened the settings, and did so once. The host's opening function returns 1 while
// CPL_DBLCLK expects 0, so the result of opening is not passed on as the answer.
TEST(Entry, OneAppletAlwaysReadyAndDoubleClickOpens) {
    int opened = 0;
    // The comma operator counts the call first and then yields the 1 that the function returns.
    // The first function supplies the icon number, here none.
    const EntryHost host{[] { return 0u; }, [&] { return ++opened, std::intptr_t{1}; }};
    struct Case {
        std::uint32_t message;
        std::int32_t answer;
    };
    // The last row, 1234, stands for a message with no case of its own: it is answered 1, not 0.
    const Case cases[] = {
        {p::CPL_INIT, 1}, {p::CPL_GETCOUNT, 1}, {p::CPL_SELECT, 1}, {p::CPL_INQUIRE, 0},
        {p::CPL_STOP, 0}, {p::CPL_EXIT, 0},     {p::CPL_DBLCLK, 0}, {1234, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(controlPanelAnswer(c.message, 0, nullptr, host), c.answer);
    }
    EXPECT_EQ(opened, 1);
}

// The 0xAA filling makes each written byte visible, zeros included. Applet 1 must therefore leave
// the whole record as filled, and applet 0 must replace the filling in the fields read below.
TEST(Entry, TheRecordForAppletZeroAndNoneForAnother) {
    p::setLanguageOverride(p::Language::German);
    const EntryHost host{[] { return 0x4711u; }, [] { return std::intptr_t{0}; }};
    std::array<std::uint8_t, p::kNewCplInfoSize> record;
    record.fill(0xAA);
    EXPECT_EQ(controlPanelAnswer(p::CPL_NEWINQUIRE, 1, record.data(), host), 1);
    EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](auto b) { return b == 0xAA; }))
        << "another applet's record stays untouched";
    EXPECT_EQ(controlPanelAnswer(p::CPL_NEWINQUIRE, 0, record.data(), host), 0);
    // The size is the sum of the fields: 20 bytes up to the name, 32 for the name, 64 for the info
    // and 128 for the help file make 244. That gives the offsets 20, 52 and 116 used below.
    EXPECT_EQ(record[0], 244);
    // The icon number lies low byte first: 0x11 at 16 and 0x47 at 17 give 0x4711.
    EXPECT_EQ(record[16] | record[17] << 8, 0x4711);
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[20]), "CHIPTERM32 (ZORVA Systems)");
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[52]),
                 "Konfiguriert die Einstellugen der CTAPI (32-Bit)");
    EXPECT_EQ(record[116], 0) << "no help file";
    // The language override outlives the test, so it is cleared here for the tests that follow in
    // the same process.
    p::setLanguageOverride(std::nullopt);
}

struct Opened {
    int sheets = 0;
    std::vector<std::pair<std::string, std::string>> started;
};

// The functions are given by position, so their order must match the members of OpeningSeams. The
// plain values are copied into the lambdas, but the record is held by reference and must outlive
// the returned seams.
OpeningSeams seams(Opened& o, std::optional<std::uint32_t> major, bool admin, std::string host,
                   std::string temp) {
    return {[major] { return major; },
            [admin] { return admin; },
            [host] { return host; },
            [temp] { return temp; },
            [&o](const std::string& batch, const std::string& folder) {
                o.started.emplace_back(batch, folder);
                return true;
            },
            [&o] { return ++o.sheets, std::intptr_t{1}; }};
}

// A missing version counts like version 5: the sheet's own result, 1, comes back and no batch is
// written to the folder.
TEST(Entry, OnXpOrAnUnreadableVersionTheSheetOpensAtOnce) {
    ScratchFolder temp;
    for (const auto major : {std::optional<std::uint32_t>(5), std::optional<std::uint32_t>()}) {
        Opened o;
        EXPECT_EQ(openSettings(seams(o, major, false, "/usr/bin/control", temp.path())), 1);
        EXPECT_EQ(o.sheets, 1);
        EXPECT_TRUE(o.started.empty());
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(Entry, LaterVersionsRelaunchUnlessAnAdministratorRunsUnderTheElevatedHost) {
    ScratchFolder temp;
    Opened o;
    // Being an administrator is not enough here, because the host is a program called control. The
    // relaunch answers 0 instead of a sheet result.
    EXPECT_EQ(openSettings(seams(o, 10, true, "/opt/zorva/bin/control", temp.path())), 0);
    EXPECT_EQ(o.sheets, 0);
    ASSERT_EQ(o.started.size(), 1u);
    const std::string batch = temp.path() + "/elevatUS.bat";
    EXPECT_EQ(o.started[0], std::make_pair(batch, temp.path()));
    EXPECT_EQ(fileText(batch),
              "@ECHO OFF\r\ndir  /w > NUL\r\ndir  /w > NUL\r\n"
              "\"/opt/zorva/bin\\runlegacycplelevated.exe\" shell32.dll,Control_RunDLL "
              "\"ChiptermPanel.cpl\"\r\ndel \"" +
                  batch + "\" > NUL");
    // The mask keeps the nine permission bits, which must be exactly 0600: nobody but the owner
    // may read or change the batch.
    EXPECT_EQ(fs::status(batch).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The same version and administrator now run under the elevated host. Its name is recognised
    // in mixed case and without an extension.
    Opened elevated;
    EXPECT_EQ(
        openSettings(seams(elevated, 10, true, "/opt/zorva/bin/RunLegacyCPLElevated", temp.path())),
        1);
    EXPECT_EQ(elevated.sheets, 1);
    EXPECT_TRUE(elevated.started.empty());
}

TEST(Entry, ABatchThatCannotBeCreatedStartsNothing) {
    Opened o;
    EXPECT_EQ(openSettings(seams(o, 6, false, "/usr/bin/control", "/nonexistent/folder")), 0);
    EXPECT_TRUE(o.started.empty());
    EXPECT_EQ(o.sheets, 0);
}

// The link already has the batch's name and points to a file with content. Afterwards the name
// must belong to a file of its own, and the link's target must still hold its old text.
TEST(Entry, ALinkInTheTemporaryFolderIsReplacedNotWrittenThrough) {
    ScratchFolder temp;
    const fs::path target = fs::path(temp.path()) / "victim";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, fs::path(temp.path()) / "elevatUS.bat");
    const auto batch = writeElevationBatch(temp.path(), "/usr/bin");
    ASSERT_TRUE(batch);
    EXPECT_FALSE(fs::is_symlink(*batch));
    EXPECT_EQ(fileText(target), "keep");
    EXPECT_EQ(fileText(*batch).substr(0, 9), "@ECHO OFF");
}

// Both kinds of separator end the folder, and the last separator is not part of it. A bare name
// has no folder and gives an empty text.
TEST(Entry, TheHostsFolder) {
    EXPECT_EQ(folderOf("C:\\Windows\\System32\\control.exe"), "C:\\Windows\\System32");
    EXPECT_EQ(folderOf("/usr/bin/control"), "/usr/bin");
    EXPECT_EQ(folderOf("control"), "");
}

}  // namespace
