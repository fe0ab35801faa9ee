// The tagged-value list viewers on the offscreen platform with a scripted user: the tree with
// its labels, value lines, selection states and context menu, and the explorer frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <thread>

#include "ColorButton.h"
#include "FlexDialog.h"
#include "LookAndFeel.h"
#include "TBlobDialogs.h"
#include "ZVLStdDlg.h"
#include "widget_support.h"
#include "zv/testsupport/scripted_user.h"
#include "zvlib/TLongBlob.h"
#include "zvlib/TStringBlob.h"

using namespace zv::stddlg;
using namespace zv::stddlg::testing;
using namespace zvlib;
namespace p = zv::platform;
using zv::testsupport::ScriptedUser;

namespace {

// {name: "Meier", count: 7, raw: FE FF, {nested: 1}}
std::unique_ptr<CTBlobList> sampleList() {
    // Only the count starts out selected, which the selection tests rely on to tell stored flags
    // from untouched ones. The root gets no tag here, yet its label shows 200000FE.
    auto list = std::make_unique<CTBlobList>();
    auto* name = new CTStringBlob("Meier");
    name->setTag(0x1002);
    list->addMember(name);
    auto* count = new CTLongBlob(7);
    count->setTag(0x2006);
    count->setSelected(1);
    list->addMember(count);
    auto* raw = new CTBlobCompData;
    raw->setTag(0x3005);
    const std::uint8_t bytes[] = {0xFE, 0xFF};
    raw->setValue(bytes, 2);
    list->addMember(raw);
    auto* nested = new CTBlobList;
    nested->setTag(0x200400FE);
    auto* one = new CTLongBlob(1);
    one->setTag(0x5006);
    nested->addMember(one);
    list->addMember(nested);
    return list;
}

// The cast is unchecked, so pass only the window of dialog 3015.
CTBlobListTreeDialog* treeOf(QWidget* w) { return static_cast<CTBlobListTreeDialog*>(w); }

// The single top-level item stands for the list itself; its members are the children, in the order
// they were added.
QTreeWidgetItem* rootOf(QWidget* w) { return treeOf(w)->tree()->topLevelItem(0); }

void rightClick(QTreeWidget* tree, QTreeWidgetItem* item) {
    // Scrolling comes first because visualItemRect describes the item's place in the visible area.
    // That rectangle is in viewport coordinates, so the event goes to the viewport and not to the
    // tree.
    tree->scrollToItem(item);
    const QPoint at = tree->visualItemRect(item).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &event);
}

// Each test gets a new fixture, so flags changed in the list and recorded texts don't reach the
// next test.
struct Viewer : ::testing::Test {
    RecordingSeam seam;
    LookAndFeelGuard lookAndFeel;
    std::unique_ptr<CTBlobList> list = sampleList();
};

TEST_F(Viewer, WithoutARegistryTheTreeShowsFallbackLabelsAndValueLines) {
    // The steps are queued before the call because the call returns only once the dialog has
    // closed. Button 1 ends it with result 0 and button 2 with result 1.
    ScriptedUser user;
    user.inDialog(3015)
        .then([](QWidget* w) {
            QTreeWidgetItem* root = rootOf(w);
            ASSERT_TRUE(root);
            EXPECT_EQ(treeOf(w)->windowTitle(), QString()) << "the caption is not used";
            EXPECT_EQ(treeOf(w)->item<QLabel>(3000)->text(), QStringLiteral("Die Liste"));
            EXPECT_EQ(root->text(0), QStringLiteral("TAG 200000FE"));
            ASSERT_EQ(root->childCount(), 4);
            const struct {
                const char* label;
                const char* line;
            } rows[] = {{"TAG 1002", "Meier"}, {"TAG 2006", "7"}, {"TAG 3005", "FE FF "}};
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(root->child(i)->text(0), QString::fromUtf8(rows[i].label));
                ASSERT_EQ(root->child(i)->childCount(), 1);
                EXPECT_EQ(root->child(i)->child(0)->text(0), QString::fromUtf8(rows[i].line));
                // A value line has no value of its own, which sets it apart from the row of a
                // member.
                EXPECT_EQ(CTBlobListTreeDialog::valueOf(root->child(i)->child(0)), nullptr);
            }
            QTreeWidgetItem* nested = root->child(3);
            EXPECT_EQ(nested->text(0), QStringLiteral("TAG 200400FE"));
            // A nested list has its members directly below it, with no value line in between.
            EXPECT_EQ(nested->child(0)->text(0), QStringLiteral("TAG 5006"));
            treeOf(w)->tree()->expandAll();
            screenshot(w, "tblob_tree.png");
        })
        .click(2);
    EXPECT_EQ(ZVLStdDialogShowTBlobList(nullptr, "unused", "Die Liste", list.get(), nullptr,
                                        ZVL_TBLOB_VALUE_LINES, 0),
              1);
    EXPECT_EQ(list->member(0)->isSelected(), 0) << "Cancel changes nothing";
}

TEST_F(Viewer, SelectionStatesAreShownAndStoredOnOk) {
    ScriptedUser user;
    user.inDialog(3015)
        .then([](QWidget* w) {
            QTreeWidgetItem* root = rootOf(w);
            EXPECT_EQ(root->child(0)->checkState(0), Qt::Unchecked);
            EXPECT_EQ(root->child(1)->checkState(0), Qt::Checked);
            // Swapping the two states proves that OK writes both ways: member 0 goes from 0 to 1
            // and member 1 from 1 to 0, while the untouched member 2 stays 0.
            root->child(0)->setCheckState(0, Qt::Checked);
            root->child(1)->setCheckState(0, Qt::Unchecked);
            w->resize(w->width() + 80, w->height() + 40);
            // Lets pending layout work finish before the geometry is read.
            QApplication::processEvents();
            EXPECT_EQ(root->child(1)->checkState(0), Qt::Unchecked) << "kept over a resize";
            QWidget* cancel = treeOf(w)->cancelButton();
            // QRect::right() is left + width - 1, so the 1 gives the true edge. In a window 400
            // wide, right() must be 394, which leaves a margin of 5.
            EXPECT_EQ(cancel->geometry().right() + 1, w->width() - 5);
            EXPECT_EQ(treeOf(w)->tree()->geometry().bottom() + 1, w->height() - 5);
        })
        .click(1);
    ASSERT_EQ(ZVLStdDialogShowTBlobList(nullptr, nullptr, "", list.get(), nullptr,
                                        ZVL_TBLOB_SELECTION_STATES, 0),
              0);
    EXPECT_EQ(list->member(0)->isSelected(), 1);
    EXPECT_EQ(list->member(1)->isSelected(), 0);
    EXPECT_EQ(list->member(2)->isSelected(), 0);
    EXPECT_EQ(list->isSelected(), 0) << "the root list's own flag is never changed";
}

TEST_F(Viewer, OkWithoutSelectionStatesMarksEveryMemberSelected) {
    ScriptedUser user;
    user.inDialog(3015).click(1);
    ASSERT_EQ(ZVLStdDialogShowTBlobList(nullptr, nullptr, "", list.get(), nullptr, 0, 0), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list->member(i)->isSelected(), 1) << i;
    // The marking goes down into nested lists as well; only the root is left out.
    EXPECT_EQ(static_cast<CTBlobList*>(list->member(3))->member(0)->isSelected(), 1);
    EXPECT_EQ(list->isSelected(), 0);
}

TEST_F(Viewer, TheCallersRegistryComesFirstThenTheLists) {
    // Both registries name the same tag, but differently, so the label tells which one was asked.
    CTObjFactory own, listRegistry;
    own.addEntry(0x1002, 0, "name", "Name", "");
    listRegistry.addEntry(0x1002, 0, "name", "Nachname", "");
    list->setFactory(&listRegistry);
    // The selection entry puts the member into the root's own label. Without one, as in the first
    // test, the label ends after the tag.
    list->addSelection(0x1002, 0);
    // The cast gives both elements the same type, without which the braced list can't be deduced.
    for (CTObjFactory* given : {&own, static_cast<CTObjFactory*>(nullptr)}) {
        const QString expected = given ? QStringLiteral("Name") : QStringLiteral("Nachname");
        ScriptedUser user;
        user.inDialog(3015)
            .then([&](QWidget* w) {
                EXPECT_EQ(rootOf(w)->child(0)->text(0), expected);
                EXPECT_EQ(rootOf(w)->text(0),
                          QStringLiteral("TAG 200000FE: ") + expected + QStringLiteral("=Meier; "));
            })
            .click(2);
        ZVLStdDialogShowTBlobList(nullptr, nullptr, "", list.get(), given, 0, 0);
    }
}

TEST_F(Viewer, ThePropertiesOfAValueShowInThePropertySetDialog) {
    ScriptedUser user;
    // The property dialog opens on top of the tree dialog. Closing it with button 1 leaves the
    // tree open, so the script has to return to 3015 and cancel that too before the call can end.
    user.inDialog(3015)
        .then([](QWidget* w) { rightClick(treeOf(w)->tree(), rootOf(w)->child(0)); })
        .inMenu()
        .then([](QWidget* menu) {
            QStringList texts;
            // Separators are written as "-" so that their places are compared along with the
            // texts.
            for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
            EXPECT_EQ(texts, (QStringList{"Eigenschaften", QString::fromUtf8("L\xC3\xB6schen"), "-",
                                          "-"}));
        })
        .choose(1)
        .inDialog(3009)
        .then([](QWidget* w) {
            auto* flex = static_cast<CSimpleFlexDialog*>(w);
            EXPECT_EQ(flex->windowTitle(), QStringLiteral("Properties"));
            EXPECT_EQ(flex->item<QLabel>(3013)->text(), QStringLiteral("Item <TAG 1002>"));
            PropList& rows = flex->propList()->model();
            EXPECT_EQ(rows.text(0), "0x1002 (16)");
            EXPECT_EQ(rows.text(1), "0x10000002");
            EXPECT_EQ(rows.text(2), "String");
            EXPECT_EQ(rows.text(3), "no");
            EXPECT_EQ(rows.text(4), "no");
            EXPECT_EQ(rows.text(5), "6 bytes");
            for (int id = 0; id < 6; ++id) EXPECT_TRUE(rows.item(id)->locked()) << id;
            EXPECT_EQ(flex->flags(), 0xC0000u);
            screenshot(w, "tblob_properties.png");
        })
        .click(1)
        .inDialog(3015)
        .click(2);
    EXPECT_EQ(ZVLStdDialogShowTBlobList(nullptr, nullptr, "", list.get(), nullptr,
                                        ZVL_TBLOB_CONTEXT_MENU, 0),
              1);
}

TEST_F(Viewer, AValueLineShowsItsParentsValueInTheWaysTheMenuOffers) {
    // The member holds FE FF and is read low byte first: 0xFE + 0xFF * 256 = 65534, or FFFE in
    // hex. Command 2 shows the two bytes unchanged; command 3 takes them as the one UTF-16 unit
    // U+FFFE, which is EF BF BE in UTF-8.
    const struct {
        int command;
        std::string shown;
    } cases[] = {{2, "\xFE\xFF"}, {3, "\xEF\xBF\xBE"}, {4, "65534"}, {5, "FFFE"}};
    for (const auto& c : cases) {
        // The seam outlives the loop pass, so without this the check for exactly one text would
        // fail from the second case on.
        seam.texts.clear();
        ScriptedUser user;
        user.inDialog(3015)
            .then([](QWidget* w) {
                // The value line sits below a collapsed member and has to be laid out before it
                // can be clicked.
                treeOf(w)->tree()->expandAll();
                rightClick(treeOf(w)->tree(), rootOf(w)->child(2)->child(0));
            })
            .inMenu()
            .then([](QWidget* menu) {
                // actions() counts the separator too, hence 5 for four commands.
                EXPECT_EQ(menu->actions().size(), 5) << "four ways and a separator";
            })
            .choose(c.command)
            .inDialog(3015)
            .click(2);
        ZVLStdDialogShowTBlobList(nullptr, nullptr, "", list.get(), nullptr,
                                  ZVL_TBLOB_CONTEXT_MENU | ZVL_TBLOB_VALUE_LINES, 0);
        ASSERT_EQ(seam.texts.size(), 1u) << c.command;
        EXPECT_EQ(seam.texts[0], c.shown) << c.command;
    }
}

TEST_F(Viewer, TheExplorerShowsItsTextAndTakesTheSkin) {
    ZVLStdDialog_SetGlobalResource(1, 0, 2);
    ZVLStdDialog_SetGlobalResource(9, 0, 0x4 | 0x1 | 0x2);
    // Entries 1 to 3 are message numbers: the page receives 1501 and 1502, and the dialog is sent
    // 1500.
    ZVLStdDialog_SetGlobalResource(9, 1, 1501);
    ZVLStdDialog_SetGlobalResource(9, 2, 1502);
    ZVLStdDialog_SetGlobalResource(9, 3, 1500);
    // One flat colour survives stretching unchanged, so the exact comparison of pixels below still
    // works.
    lookAndFeel.useBitmap(QSize(30, 30), QColor(200, 20, 20));
    HostPage page;
    ScriptedUser user;
    user.inDialog(3017)
        .then([&](QWidget* w) {
            auto* d = static_cast<StdDialog*>(w);
            EXPECT_EQ(d->windowTitle(), QStringLiteral("TBlobList Explorer"));
            EXPECT_EQ(d->item<QLabel>(3021)->text(), QStringLiteral("Nur der Text"));
            // Both trees are empty because this run passes no list.
            EXPECT_EQ(d->item<QTreeWidget>(3019)->topLevelItemCount(), 0);
            EXPECT_EQ(d->item<QTreeWidget>(3020)->topLevelItemCount(), 0);
            EXPECT_TRUE(d->okButton()->colouring());
            const QImage image = d->grab().toImage();
            // The box has 8 * 8 = 64 pixels, so more than 40 leaves room for a few drawn in other
            // colours.
            EXPECT_GT(pixelsOf(image, QRect(0, 0, 8, 8), QColor(200, 20, 20)), 40)
                << "the background, stretched over the narrow bitmap's end";
            screenshot(w, "tblob_explorer.png");
            QTest::mouseClick(d->item<QWidget>(3022), Qt::LeftButton);  // "^" does nothing
            EXPECT_TRUE(w->isVisible());
        })
        .key(0, Qt::Key_F1)
        .then([](QWidget* w) { p::postMessage(static_cast<StdDialog*>(w)->handle(), 1500); });
    EXPECT_EQ(ZVLStdDialogShowTBlobList(page.handle(), nullptr, "Nur der Text", nullptr, nullptr,
                                        ZVL_TBLOB_EXPLORER | ZVL_SKINNED, 5),
              1);
    EXPECT_EQ(page.count(1501), 1);
    EXPECT_EQ(page.count(p::WM_HELP), 1) << "help value 5";
    // 1502 is counted only after pending events have run, unlike 1501, which is already there when
    // the call returns.
    QApplication::processEvents();
    EXPECT_EQ(page.count(1502), 1);
    ScriptedUser again;
    again.inDialog(3017).key(0, Qt::Key_F1).click(1);
    EXPECT_EQ(ZVLStdDialogShowTBlobList(page.handle(), nullptr, "", list.get(), nullptr,
                                        ZVL_TBLOB_EXPLORER, 0),
              0);
    // The page still holds the WM_HELP from the first run, so an unchanged total of 1 means that
    // the second F1 added none.
    EXPECT_EQ(page.count(p::WM_HELP), 1) << "help value 0: nothing forwarded";
}

TEST_F(Viewer, NoListOrNoGuiThreadAnswersSeven) {
    // No user is scripted here, so the call has to return without waiting for a dialog.
    EXPECT_EQ(ZVLStdDialogShowTBlobList(nullptr, nullptr, "", nullptr, nullptr, 0, 0), 7);
    std::thread other([this] {
        // The list is valid this time, which leaves the calling thread as the only reason for the
        // 7.
        EXPECT_EQ(ZVLStdDialogShowTBlobList(nullptr, nullptr, "", list.get(), nullptr, 0, 0), 7);
    });
    // Joined before the test ends, because the thread uses the fixture's list.
    other.join();
}

}  // namespace
