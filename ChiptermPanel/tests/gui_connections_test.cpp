// The Connections tab on a scratch registry: the port list, its edits, and scan, test and
// configure through the stand-in utilities library that the tab loads for each action.
#include <QAbstractButton>
#include <QCheckBox>
#include <QTabWidget>
#include <QTreeWidget>

#include "PanelSettings.h"
#include "PanelTabs.h"
#include "PortEnumeration.h"
#include "gui_support.h"
#include "scripted_helper_fixture.h"
#include "zv/testsupport/scripted_user.h"

using namespace panel_test;
using zv::panel::PanelPage;
using zv::panel::PanelSheet;
using zv::panel::Tab;
using zv::testsupport::ScriptedUser;

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Reads both columns of the port list from top to bottom, so comparing the result with a Rows
// literal checks the order of the ports as well as their texts. A list without items gives an
// empty vector.
Rows rows(PanelPage* page) {
    Rows out;
    auto* list = page->ctl<QTreeWidget>(1002);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        out.emplace_back(list->topLevelItem(i)->text(0).toStdString(),
                         list->topLevelItem(i)->text(1).toStdString());
    }
    return out;
}

// The row counts from 0 in the order shown and is not the port index: with the two ports of the
// fixture, row 0 is port 1 and row 1 is port 3.
void select(PanelPage* page, int row) {
    auto* list = page->ctl<QTreeWidget>(1002);
    list->setCurrentItem(list->topLevelItem(row));
}

// The right click on a row, as the list reports it.
void rightClick(PanelPage* page, int row) {
    // The signal carries a position, not a row, so the centre of the item's rectangle is passed
    // and the page has to find the port under it. The page must have been opened and laid out
    // first, or that rectangle points nowhere.
    auto* list = page->ctl<QTreeWidget>(1002);
    emit list->customContextMenuRequested(list->visualItemRect(list->topLevelItem(row)).center());
    p::pumpWindow(page);
}

// Starts each test with two stored ports. A port name has five fields split by semicolons, and the
// list shows the last one as the description: "COM;COM1;1;1;Serial reader" appears as "Serial
// reader".
class PanelConnections : public PanelTest {
  protected:
    void SetUp() override {
        // The base must run first: it points ZV_REGISTRY_DIR at the scratch folder, and a port
        // written before that would land in another registry.
        PanelTest::SetUp();
        // Port 3 is written before port 1, so the expected order 1, 3 is not simply the order of
        // writing.
        ASSERT_EQ(RegistrySetPortName(3, "COM;COM1;1;1;Serial reader"), 1);
        ASSERT_EQ(RegistrySetPortName(1, "PCSC;Fake Reader 00 00;3;1;PC/SC reader"), 1);
    }
};

TEST_F(PanelConnections, TheListShowsEveryReadablePortSortedWithItsDescription) {
    // Stored before the sheet exists, because the page takes the state of check box 1026 from it
    // when it is opened.
    ASSERT_EQ(RegistrySetOption(OptionDoNotAskForNotExistingPorts, 1), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);
    EXPECT_EQ(rows(page),
              (Rows{{"Port Index 1", "PC/SC reader"}, {"Port Index 3", "Serial reader"}}));
    auto* list = page->ctl<QTreeWidget>(1002);
    EXPECT_EQ(list->headerItem()->text(0).toStdString(), "Port");
    EXPECT_EQ(list->headerItem()->text(1).toStdString(), "Description");
    EXPECT_FALSE(list->topLevelItem(0)->icon(0).isNull());
    EXPECT_TRUE(page->ctl<QCheckBox>(1026)->isChecked());
    EXPECT_EQ(page->ctl<QAbstractButton>(1049)->text().toStdString(), "&Alle löschen");

    page->ctl<QCheckBox>(1026)->setChecked(false);
    sheet.reject();
    // Starts at a value the box cannot store, so a read that fails leaves 9 and does not pass for
    // the expected 0.
    std::uint32_t v = 9;
    RegistryGetOption(OptionDoNotAskForNotExistingPorts, &v);
    EXPECT_EQ(v, 0u) << "written on Cancel as on OK";
}

TEST_F(PanelConnections, DeleteTakesTheSelectedPortAtOnce) {
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);
    // Drops whatever row may be current, so that the first click on Delete meets an empty
    // selection and must leave both ports alone.
    page->ctl<QTreeWidget>(1002)->setCurrentItem(nullptr);
    click(page, 1010);
    EXPECT_EQ(rows(page).size(), 2u) << "nothing selected";
    select(page, 0);
    click(page, 1010);
    EXPECT_EQ(portName(1), "");
    EXPECT_EQ(rows(page), (Rows{{"Port Index 3", "Serial reader"}}));
    // Deleting a single port asks no question, unlike Delete all.
    EXPECT_TRUE(seam.boxes.empty());
}

TEST_F(PanelConnections, DeleteAllAsksAndRemovesEveryPort) {
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);
    // Answers are taken from the front, one for each box: the first click gets No and keeps both
    // rows, the second gets Yes and removes them. Two recorded boxes show that the question comes
    // back at every click.
    seam.answers = {p::IDNO, p::IDYES};
    click(page, 1049);
    EXPECT_EQ(rows(page).size(), 2u);
    click(page, 1049);
    EXPECT_TRUE(rows(page).empty());
    EXPECT_EQ(portName(1), "");
    EXPECT_EQ(portName(3), "");
    ASSERT_EQ(seam.boxes.size(), 2u);
    EXPECT_EQ(seam.boxes[0].text, "Möchten Sie wirklich alle Verbindungen löschen?");
    EXPECT_EQ(seam.boxes[0].flags, p::MB_YESNO | p::MB_ICONQUESTION);
}

TEST_F(PanelConnections, AddAndPropertiesEditThroughThePortEditorAndRefresh) {
    std::vector<int> edited;
    // Stands in for the editor dialog. Add passes -1 for a port that does not exist yet, which is
    // stored here as port 7; Properties and a double click pass the index of their port. The
    // return value is that of the store, 1 on success. PanelTest::TearDown takes the editor out
    // again.
    zv::panel::setPortEditor([&](QWidget*, int port) {
        edited.push_back(port);
        return RegistrySetPortName(port < 0 ? 7 : port, "USB;\\\\.\\USBSER000;2;1;Edited");
    });
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);
    click(page, 1008);
    select(page, 0);
    click(page, 1009);
    auto* list = page->ctl<QTreeWidget>(1002);
    // Row 2 exists because the list was refreshed after Add: it now holds ports 1, 3 and 7, so the
    // double click edits port 7. Without that refresh the item would be null.
    emit list->itemDoubleClicked(list->topLevelItem(2), 0);
    EXPECT_EQ(edited, (std::vector<int>{-1, 1, 7}));
    EXPECT_EQ(rows(page), (Rows{{"Port Index 1", "Edited"},
                                {"Port Index 3", "Serial reader"},
                                {"Port Index 7", "Edited"}}));
}

TEST_F(PanelConnections, WithoutAnEditorAddRunsTheUtilitiesPortPropertiesDialog) {
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);
    {
        // The steps enter port 21, pick an entry of list 1012, set COM4, pick an entry of 1016 and
        // press button 1. The environment must stand before the click that opens the dialog, and
        // its block ends before the second script is set up.
        zvtest::DialogEnvironment env(
            {"RUN events 1023 change 21|1012 select 0|1014 change COM4|1016 select 1|1 click"});
        click(page, 1008);
    }
    EXPECT_EQ(portName(21), "COM;COM4;1;1;serial reader at COM4: Q7/Veda Pro");
    // The texts are compared character by character, so "Port Index 21" comes before "Port Index
    // 3": '2' is less than '3', and the length does not matter.
    EXPECT_EQ(rows(page), (Rows{{"Port Index 1", "PC/SC reader"},
                                {"Port Index 21", "serial reader at COM4: Q7/Veda Pro"},
                                {"Port Index 3", "Serial reader"}}))
        << "sorted by text";
    {
        zvtest::DialogEnvironment env({"RUN events 2 click"});
        select(page, 0);
        click(page, 1009);
    }
    EXPECT_EQ(portName(1), "PCSC;Fake Reader 00 00;3;1;PC/SC reader") << "cancelled";
}

TEST_F(PanelConnections, ThePortListOfTheDialogsTriesTheUserTerminalAndSystemScopes) {
    zv::sim::FakeWinscard fake;
    const long noService = static_cast<long>(0x8010001D);
    // One failure is queued, so the first attempt fails and the next one succeeds. The recorded
    // scopes are then 0 (user) and 1 (terminal); scope 2 (system) is missing because the search
    // stops at the first context it gets.
    fake.push("SCardEstablishContext", {.result = noService});
    std::vector<char> list(4096);
    EnumeratePorts(2, "", list.data(), list.size(), nullptr, 0, 0);
    EXPECT_NE(std::string(list.data()).find("PCSC;Fake Reader 00 00;3;1;"), std::string::npos)
        << list.data();
    std::vector<unsigned long> scopes;
    for (const auto& call : fake.calls()) {
        if (call.name == "SCardEstablishContext") scopes.push_back(call.num("dwScope"));
    }
    EXPECT_EQ(scopes, (std::vector<unsigned long>{0, 1}));

    // Three failures use up all three scopes. The buffer still holds the list of the first call,
    // so a zero in front proves that the second call wrote an empty list and did not just leave
    // the buffer as it was.
    for (int i = 0; i < 3; ++i) fake.push("SCardEstablishContext", {.result = noService});
    EnumeratePorts(2, "", list.data(), list.size(), nullptr, 0, 0);
    EXPECT_EQ(list[0], '\0') << "none establishes: an empty list";
}

TEST_F(PanelConnections, AScanOffersTheFoundReadersAsTheFirstPorts) {
    // The test's own handle keeps the library mapped while the page loads and unloads it. Both
    // share one copy, so the results set here reach the page and the record of calls can still be
    // read afterwards.
    FakeUtilities fake;
    ASSERT_TRUE(fake.loaded());
    // A line break separates two found readers. They go to ports 1 and 2 in this order.
    fake.set("PCSC;Reader A;3;1;First\nCOM;COM2;1;1;Second", 0);
    ASSERT_EQ(zv::panel::setStringOption(OptionTKitPath, ZV_FAKE_UTILITIES), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);
    seam.answers = {p::IDYES};
    {
        // The user must be ready before the click, since the click opens a menu that waits for a
        // choice.
        ScriptedUser user;
        user.inMenu().choose(2);
        click(page, 1048);
        EXPECT_TRUE(user.done());
    }
    EXPECT_EQ(fake.calls(),
              "SetDllParam TitleEnumReaders=Suche nach allen angeschlossenen Lesern...\n"
              "EnumerateReader 4 16000 null 7\n");
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].text,
              zv::panel::enterFoundQuestion({"PCSC;Reader A;3;1;First", "COM;COM2;1;1;Second"}));
    // The port 1 of the fixture is overwritten by the first find, while port 3 stays because just
    // two readers were found.
    EXPECT_EQ(portName(1), "PCSC;Reader A;3;1;First");
    EXPECT_EQ(portName(2), "COM;COM2;1;1;Second");
    EXPECT_EQ(rows(page), (Rows{{"Port Index 1", "First"},
                                {"Port Index 2", "Second"},
                                {"Port Index 3", "Serial reader"}}));
}

TEST_F(PanelConnections, AScanWhoseLibraryDoesNotLoadAsksForItAndGoesOnWithThePick) {
    FakeUtilities fake;
    fake.set("PCSC;Reader B;3;1;Picked", 0);
    const std::string missing = m_dir + "/missing-termkit.so";
    ASSERT_EQ(zv::panel::setStringOption(OptionTKitPath, missing.c_str()), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);

    // Refused: the load error, the question, the failure.
    seam.answers = {p::IDOK, p::IDNO};
    {
        ScriptedUser user;
        user.inMenu().choose(16);
        click(page, 1048);
    }
    ASSERT_EQ(seam.boxes.size(), 3u);
    EXPECT_EQ(seam.boxes[0].caption, missing);
    EXPECT_EQ(seam.boxes[0].flags, p::MB_ICONINFORMATION);
    EXPECT_EQ(seam.boxes[1].text, "Möchten Sie nach der erforderlichen Datei suchen?");
    EXPECT_EQ(seam.boxes[1].caption, "TermKitLib.dll nicht gefunden.");
    EXPECT_EQ(seam.boxes[2].text, "Die gewünschte Funktion kann nicht ausgeführt werden.");
    EXPECT_EQ(seam.boxes[2].caption, "Ein Fehler ist aufgetreten");

    // Picked: stored as TKitPath, the scan runs, the earlier error is still reported.
    seam.boxes.clear();
    fake.set("PCSC;Reader B;3;1;Picked", 0);
    // In the order of the boxes: OK for the load error, Yes to the search, OK for the failure
    // message, No to entering the reader that was found. The last answer is why port 1 keeps its
    // name although the scan ran.
    seam.answers = {p::IDOK, p::IDYES, p::IDOK, p::IDNO};
    seam.files = {std::string(ZV_FAKE_UTILITIES)};
    {
        ScriptedUser user;
        user.inMenu().choose(16);
        click(page, 1048);
    }
    ASSERT_EQ(seam.requests.size(), 1u);
    EXPECT_EQ(seam.requests[0].title, "Suchen nach Datei");
    EXPECT_EQ(seam.requests[0].fileName, "termkit.dll");
    EXPECT_EQ(seam.requests[0].filter, "dll-files (*.dll)|*.dll||");
    char path[260];
    ASSERT_EQ(zv::panel::getStringOption(OptionTKitPath, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), ZV_FAKE_UTILITIES);
    EXPECT_EQ(fake.calls(),
              "SetDllParam TitleEnumReaders=Suche nach PCSC-Lesern...\n"
              "EnumerateReader 2 16000 null 7\n");
    ASSERT_EQ(seam.boxes.size(), 4u);
    EXPECT_EQ(seam.boxes[2].text, "Die gewünschte Funktion kann nicht ausgeführt werden.");
    EXPECT_EQ(seam.boxes[3].text, zv::panel::enterFoundQuestion({"PCSC;Reader B;3;1;Picked"}));
    EXPECT_EQ(portName(1), "PCSC;Fake Reader 00 00;3;1;PC/SC reader") << "answered no";
}

TEST_F(PanelConnections, TestAndConfigureFromTheContextMenu) {
    FakeUtilities fake;
    ASSERT_EQ(zv::panel::setStringOption(OptionTKitPath, ZV_FAKE_UTILITIES), 1);
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);
    fake.set("", 0);
    {
        ScriptedUser user;
        user.inMenu().choose(3);
        // Row 1 is port 3, and 3 is the number the library must receive. Passing the row on would
        // examine port 1.
        rightClick(page, 1);
    }
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].text,
              "Terminal:\t\tFake Terminal\r\nSWVersion:\t1.02\r\nUpdateKey:\t7\r\n"
              "add. HWInfo:\tHW 3\r\n");
    EXPECT_EQ(seam.boxes[0].caption, "Überprüfter Leser");
    EXPECT_EQ(fake.calls(), "ExamineReaderOnPortEx 3\n") << "the clicked port";

    const std::pair<int, const char*> warnings[] = {
        {-9, "Es wurde kein Leser gefunden."},
        {-6, "Kein gültiger Port."},
        {-3, "Die gewünschte Funktion wird nicht unterstützt"}};
    // Three results, three warnings. The boxes are cleared in each pass because exactly one is
    // expected. The record holds a single call in each pass too, so setting the next result also
    // starts a new record.
    for (const auto& [result, warning] : warnings) {
        SCOPED_TRACE(result);
        seam.boxes.clear();
        fake.set("", result);
        {
            ScriptedUser user;
            user.inMenu().choose(6);
            rightClick(page, 0);
        }
        ASSERT_EQ(seam.boxes.size(), 1u);
        EXPECT_EQ(seam.boxes[0].text, warning);
        EXPECT_EQ(seam.boxes[0].caption, "Warnung");
        EXPECT_EQ(seam.boxes[0].flags, p::MB_ICONWARNING);
        EXPECT_EQ(fake.calls(), "ConfigureReaderOnPort 1 window null\n");
    }
}

TEST_F(PanelConnections, TheContextMenusDeleteActsOnTheClickedPort) {
    PanelSheet sheet(nullptr);
    PanelPage* page = open(sheet, Tab::Connections);
    {
        ScriptedUser user;
        user.inMenu().choose(2);
        // No row is selected beforehand, so the port can come only from the clicked position: row
        // 1, which is port 3. Port 1 must survive.
        rightClick(page, 1);
    }
    p::pumpWindow(page);
    EXPECT_EQ(portName(3), "");
    EXPECT_EQ(rows(page), (Rows{{"Port Index 1", "PC/SC reader"}}));
}

}  // namespace
