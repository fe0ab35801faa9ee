// The property list and the property-set dialog on the offscreen platform, through the
// exports, with a scripted user and a host window that records what reaches it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <cstring>
#include <thread>

#include "ColorButton.h"
#include "FlexDialog.h"
#include "LookAndFeel.h"
#include "PropCtrl.h"
#include "ZVLStdDlg.h"
#include "widget_support.h"
#include "zv/testsupport/scripted_user.h"

using namespace zv::stddlg;
using namespace zv::stddlg::testing;
namespace p = zv::platform;
using zv::testsupport::ScriptedUser;

namespace {

// A property set for one test; closed at the end.
struct Flex : ::testing::Test {
    // The members below are initialised before this body runs, so the handle starts as null and
    // the create call fills it. EXPECT is used because a fatal ASSERT cannot return out of a
    // constructor.
    Flex() { EXPECT_EQ(ZVLStdDialogCreateFlexHandle(&handle), 0); }
    // Runs before the members are destroyed, so the page and the seam still exist while the
    // property set is closed. A test may have closed the handle itself; it is null by then, and
    // closing a null handle is accepted.
    ~Flex() override { ZVLStdDialogCloseFlexHandle(&handle); }
    // Blocks until the dialog has ended, so the script must be set up before the call and the
    // results are read after it. The tests expect 0 when the script clicks button 1 and 1 when it
    // clicks button 2. Without a host argument the recording page is the host.
    int show(std::uint32_t flags = 0, p::HWND host = nullptr) {
        return ZVLStdDialogFlexShowDialog(handle, host ? host : page.handle(), "Eigenschaften",
                                          "Bitte einstellen", flags, 7);
    }
    // Passed by address to create and close: create fills it and close sets it back to null.
    ZVLStdDialogHandle* handle = nullptr;
    // Keeps the messages it receives in messages and their first parameters in wParams, at the
    // same index. A test may set onMessage to react while the dialog is still open.
    HostPage page;
    // Answers the file and folder questions with its path and records what was asked, so no real
    // file dialog has to be operated.
    RecordingSeam seam;
    LookAndFeelGuard lookAndFeel;
};

// The cast is not checked at run time. The widget must be the property-set dialog, which is what a
// step scripted under inDialog(3009) receives.
CSimpleFlexDialog* flexOf(QWidget* w) { return static_cast<CSimpleFlexDialog*>(w); }
CHotPropCtrl* listOf(QWidget* w) { return flexOf(w)->propList(); }
int okButtonLeft(QWidget* w) { return flexOf(w)->okButton()->x(); }

// Gives a point in viewport coordinates, half way across and 32 pixels below the top of the row.
// Rows are 44 pixels high, so row 1 of an unscrolled list is hit at y = 44 + 32 = 76. The row
// rectangle moves with scrolling, and so does the point.
QPoint valuePoint(CHotPropCtrl* list, int row) {
    return list->rowRect(row).topLeft() + QPoint(list->viewport()->width() / 2, 32);
}

// The pointer moves to at (QTest moves the system cursor, which the offscreen platform has not).
void pointAt(QWidget* widget, QPoint at) {
    // Carries the local and the global position and no pressed button, so the widget sees plain
    // pointer movement and not a drag.
    QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// The user points at the row's value band and clicks it.
void clickValue(CHotPropCtrl* list, int row) {
    // Computed once, so that the move, the press and the release all meet the same spot. All three
    // go to the viewport because the point is measured there, not in the list's outer frame.
    const QPoint at = valuePoint(list, row);
    pointAt(list->viewport(), at);
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
}

// An on/off item has a number and a text that must agree: 1 reads as "On", and after one click 0
// reads as "Off". Both are checked through the exports once the dialog has ended with OK.
TEST_F(Flex, AnOnOffItemShowsOnAndAClickStoresOff) {
    ZVLStdDialogFlexAddItem(handle, 4, ZVL_FLEX_ON_OFF, "Schalter");
    ZVLStdDialogFlexSetItemdwValue(handle, 4, 1);
    ScriptedUser user;
    // The steps are only queued here. They run while show() below holds the dialog open, and 3009
    // says which dialog they are meant for.
    user.inDialog(3009)
        .then([](QWidget* w) {
            EXPECT_EQ(listOf(w)->model().text(4), "On");
            EXPECT_EQ(flexOf(w)->windowTitle(), QStringLiteral("Eigenschaften"));
            EXPECT_EQ(flexOf(w)->item<QLabel>(3013)->text(), QStringLiteral("Bitte einstellen"));
            EXPECT_EQ(listOf(w)->objectName(), QStringLiteral("4711"));
            clickValue(listOf(w), 0);
            screenshot(w, "flex_on_off.png");
        })
        .then([](QWidget* w) { EXPECT_EQ(listOf(w)->model().text(4), "Off"); })
        .click(1);
    EXPECT_EQ(show(), 0);
    EXPECT_EQ(ZVLStdDialogFlexGetItemdwValue(handle, 4), 0u);
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 4), "Off");
}

// The maximum of 50 has two digits, so the edit field takes at most two characters. The range
// itself is applied when the edit is confirmed: 70 can be typed, and Return turns it into 50.
TEST_F(Flex, ANumberEditIsClampedToItsRangeAndTakesTwoDigits) {
    ZVLStdDialogFlexAddItem(handle, 6, ZVL_FLEX_NUMBER, "Zahl");
    ZVLStdDialogFlexSetItemData(handle, 6, 0, ZVL_FLEX_MINIMUM, 5);
    ZVLStdDialogFlexSetItemData(handle, 6, 0, ZVL_FLEX_MAXIMUM, 50);
    ZVLStdDialogFlexSetItemdwValue(handle, 6, 10);
    ScriptedUser user;
    user.inDialog(3009)
        .then([](QWidget* w) {
            CHotPropCtrl* list = listOf(w);
            clickValue(list, 0);
            // A failed ASSERT leaves only this lambda. The steps queued after it still run, so the
            // dialog is closed and show() can return.
            ASSERT_TRUE(list->edit());
            EXPECT_EQ(list->edit()->maxLength(), 2);
            // The field already holds "10" and is full at two characters. Selecting everything
            // lets the first digit replace the old text; without it the typed keys would find no
            // room.
            list->edit()->selectAll();
            // Traced key by key: 7 is taken, x is refused as no digit, 0 is taken, and 3 is
            // refused because two digits are already there.
            QTest::keyClicks(list->edit(), QStringLiteral("7x03"));
            EXPECT_EQ(list->edit()->text(), QStringLiteral("70")) << "digits only, two of them";
            screenshot(w, "flex_number_edit.png");
            QTest::keyClick(list->edit(), Qt::Key_Return);
        })
        .then([](QWidget* w) {
            EXPECT_EQ(listOf(w)->model().text(6), "50");
            // Return closes the edit field but not the dialog, which is still there for this step
            // and for the click on OK.
            EXPECT_EQ(listOf(w)->edit(), nullptr);
        })
        .click(1);
    EXPECT_EQ(show(), 0);
    EXPECT_EQ(ZVLStdDialogFlexGetItemdwValue(handle, 6), 50u);
}

TEST_F(Flex, EscapeKeepsTheOldTextAndTellsTheHostNothing) {
    ZVLStdDialogFlexAddItem(handle, 5, ZVL_FLEX_TEXT, "Name");
    ZVLStdDialogFlexSetItemStrValue(handle, 5, ZVL_FLEX_STRING_VALUE, "alt");
    ScriptedUser user;
    user.inDialog(3009)
        .then([](QWidget* w) {
            CHotPropCtrl* list = listOf(w);
            clickValue(list, 0);
            ASSERT_TRUE(list->edit());
            // Puts a different text in the field without confirming it, so that Escape has
            // something to throw away.
            list->edit()->setText(QStringLiteral("neu"));
            QTest::keyClick(list->edit(), Qt::Key_Escape);
            EXPECT_TRUE(w->isVisible()) << "Escape ends the edit, not the dialog";
        })
        .then([](QWidget* w) { EXPECT_EQ(listOf(w)->model().text(5), "alt"); })
        .click(1);
    // Notifying is switched on, so a change wrongly reported after Escape would show up among the
    // page's messages.
    EXPECT_EQ(show(ZVL_FLEX_NOTIFY_HOST), 0);
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 5), "alt");
    // The two lists run in parallel, so index i gives the parameter of message i. Parameter 0 is
    // the opening news; a change would arrive with 2, before being stored.
    for (std::size_t i = 0; i < page.messages.size(); ++i) {
        if (page.messages[i] == ZVL_FLEX_NOTIFY) {
            EXPECT_EQ(page.wParams[i], 0u) << "only opened";
        }
    }
}

// No Return is sent here, so the field is still open when OK is clicked, and OK itself has to take
// its text over. The password mode hides only the display: the stored value reads back as the
// plain "1234".
TEST_F(Flex, OkTakesTheTextOfAnEditStillOpen) {
    ZVLStdDialogFlexAddItem(handle, 5, ZVL_FLEX_PASSWORD, "PIN");
    ScriptedUser user;
    user.inDialog(3009)
        .then([](QWidget* w) {
            clickValue(listOf(w), 0);
            ASSERT_TRUE(listOf(w)->edit());
            EXPECT_EQ(listOf(w)->edit()->echoMode(), QLineEdit::Password);
            QTest::keyClicks(listOf(w)->edit(), QStringLiteral("1234"));
        })
        .click(1);
    EXPECT_EQ(show(), 0);
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 5), "1234");
}

TEST_F(Flex, TheHostHearsOfEveryChangeBeforeItIsStoredAndOfNotifyButtons) {
    ZVLStdDialogFlexAddItem(handle, 1, ZVL_FLEX_CHOICE_LIST, "Farbe");
    // Each call with index 0 adds one choice, which gives the drop list its three rows. Index -1
    // in the next statement sets the current value instead.
    for (const char* c : {"rot", "gelb", "blau"}) ZVLStdDialogFlexSetItemStrValue(handle, 1, 0, c);
    ZVLStdDialogFlexSetItemStrValue(handle, 1, -1, "rot");
    // Only its address matters. It is a value the test can recognise when it comes back in the
    // notification record and from the item data.
    int marker = 0;
    ZVLStdDialogFlexSetItemData(handle, 1, 0, ZVL_FLEX_POINTER,
                                reinterpret_cast<std::intptr_t>(&marker));
    ZVLStdDialogFlexAddItem(handle, 11, ZVL_FLEX_NOTIFY_BUTTON, "Melden");
    std::vector<std::string> seenBefore;
    std::vector<ZVLFlexNotification> records;
    p::HWND dialog = nullptr;
    // The first parameter tells how to read the second: with 0 it is the dialog's window handle,
    // with 1 or 2 it points to a notification record. Casting before looking at it would misread a
    // handle as a record.
    page.onMessage = [&](std::uint32_t m, p::WPARAM w, p::LPARAM l) {
        if (m != ZVL_FLEX_NOTIFY) return;
        if (w == 0) dialog = reinterpret_cast<p::HWND>(l);
        // The record is copied because the checks come after show() has returned, when the pointer
        // from the message need no longer be valid.
        if (w == 1 || w == 2) records.push_back(*reinterpret_cast<ZVLFlexNotification*>(l));
        // The record was pushed just above, so back() is the current one. Reading the item through
        // its handle at this moment shows what is stored while the host is being told of the
        // change; the button's own change is left out by its id.
        if (w == 2 && records.back().itemId == 1) {
            seenBefore.push_back(ZVLStdDialogFlexGetItemStrValue(handle, 1));
        }
    };
    ScriptedUser user;
    user.inDialog(3009)
        .then([&](QWidget* w) {
            EXPECT_EQ(dialog, flexOf(w)->handle()) << "the opening news names the dialog";
            CHotPropCtrl* list = listOf(w);
            clickValue(list, 0);
            CPropDropList* drop = list->dropList();
            ASSERT_TRUE(drop);
            EXPECT_EQ(drop->rows(), 3);
            // Three rows of 18 pixels and 6 pixels in addition make 60.
            EXPECT_EQ(drop->height(), 3 * 18 + 6);
            screenshot(drop, "flex_drop_list.png");
            // Two steps down end on "gelb", which is index 1, so the first step only reaches the
            // first row. Return then confirms the choice.
            QTest::keyClick(drop, Qt::Key_Down);
            QTest::keyClick(drop, Qt::Key_Down);
            QTest::keyClick(drop, Qt::Key_Return);
        })
        .then([](QWidget* w) { clickValue(listOf(w), 1); })
        .click(1);
    EXPECT_EQ(show(ZVL_FLEX_NOTIFY_HOST), 0);
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 1), "gelb");
    EXPECT_EQ(seenBefore, std::vector<std::string>{"rot"}) << "sent before the change is stored";
    // Record 0 is the sent change of the choice, record 1 the sent change of the button and record
    // 2 the button's posted notice. The last one is queued, so it comes after the two sent ones.
    ASSERT_EQ(records.size(), 3u) << "the choice, the button's change and its posted notice";
    EXPECT_EQ(records[0].itemId, 1);
    EXPECT_STREQ(records[0].text, "gelb");
    EXPECT_EQ(records[0].value, 1);
    EXPECT_EQ(records[0].dialog, dialog);
    EXPECT_EQ(records[0].pointer, &marker) << "rot, the stored value, is a choice";
    EXPECT_EQ(records[2].itemId, 11);
    const auto posted = std::find(page.wParams.begin(), page.wParams.end(), 1u);
    EXPECT_NE(posted, page.wParams.end());
    EXPECT_EQ(ZVLStdDialogFlexGetItemData(handle, 1, 0, ZVL_FLEX_POINTER),
              reinterpret_cast<std::intptr_t>(&marker));
}

// The command's first parameter selects the action: 2 shows the text of a record in its item, 1
// ends the dialog with the code in the second parameter. The same property set is shown four
// times, and its stored text must survive each round.
TEST_F(Flex, TheHostEndsTheDialogAndShowsTextsThroughMessage2912) {
    ZVLStdDialogFlexAddItem(handle, 3, ZVL_FLEX_TEXT, "Status");
    ZVLStdDialogFlexSetItemStrValue(handle, 3, -1, "gespeichert");
    // Only code 1 makes show() return 0. The codes 0, -1 and 5 all give 1, so any other number
    // counts as not confirmed here.
    const struct {
        p::LPARAM code;
        int result;
    } cases[] = {{0, 1}, {-1, 1}, {1, 0}, {5, 1}};
    for (const auto& c : cases) {
        // A new script for each round, as each call of show() opens the dialog once more.
        ScriptedUser user;
        user.inDialog(3009).then([&](QWidget* w) {
            ZVLFlexNotification shown{};
            shown.itemId = 3;
            std::strcpy(shown.text, "vom Host");
            // Sent and not posted: the record lives on this lambda's stack and has to be read
            // before the lambda returns.
            p::sendMessage(flexOf(w)->handle(), ZVL_FLEX_COMMAND, 2,
                           reinterpret_cast<p::LPARAM>(&shown));
            EXPECT_EQ(listOf(w)->model().text(3), "vom Host");
            p::sendMessage(flexOf(w)->handle(), ZVL_FLEX_COMMAND, 2, 0);  // no record: nothing
            // Posted, so the dialog ends only after this step has returned and not underneath it.
            // The code is a plain number, so nothing has to outlive the step.
            p::postMessage(flexOf(w)->handle(), ZVL_FLEX_COMMAND, 1, c.code);
        });
        EXPECT_EQ(show(), c.result) << c.code;
        EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 3), "gespeichert")
            << "a shown text does not change the item";
    }
}

TEST_F(Flex, CommandButtonsPostTheirNumberAndFileAndFolderItemsAskForAPath) {
    ZVLStdDialogFlexAddItem(handle, 3, ZVL_FLEX_COMMAND_BUTTON, "Los");
    // For a command button the number value is the message posted to the host, so a click must
    // make the page count one message 0x1234.
    ZVLStdDialogFlexSetItemdwValue(handle, 3, 0x1234);
    ZVLStdDialogFlexAddItem(handle, 7, ZVL_FLEX_FILE, "Protokolldatei");
    // Index 0 of a file item holds the filter and index -1 the path. Both must turn up in the
    // recorded question, together with the item's label as title.
    ZVLStdDialogFlexSetItemStrValue(handle, 7, 0, "Logs|*.log||");
    ZVLStdDialogFlexSetItemStrValue(handle, 7, -1, "/tmp/alt.log");
    ZVLStdDialogFlexAddItem(handle, 8, ZVL_FLEX_FOLDER, "Ordner");
    ZVLStdDialogFlexSetItemStrValue(handle, 8, -1, "/tmp");
    // One answer serves both questions, so the file item and the folder item end up with the same
    // path.
    seam.path = "/var/neu";
    ScriptedUser user;
    user.inDialog(3009)
        .then([](QWidget* w) {
            // Rows follow the order in which the items were added: row 0 is the button, row 1 the
            // file and row 2 the folder.
            for (int row = 0; row < 3; ++row) clickValue(listOf(w), row);
        })
        .then([](QWidget* w) {
            EXPECT_EQ(listOf(w)->model().text(7), "/var/neu");
            EXPECT_EQ(listOf(w)->model().text(8), "/var/neu");
        })
        .click(1);
    EXPECT_EQ(show(), 0);
    EXPECT_EQ(page.count(0x1234), 1);
    // Only the file item goes through the file question. The folder item is recorded separately in
    // folderStarts, with its old value as the starting folder.
    ASSERT_EQ(seam.asked.size(), 1u);
    EXPECT_EQ(seam.asked[0].title, "Protokolldatei");
    EXPECT_EQ(seam.asked[0].filter, "Logs|*.log||");
    EXPECT_EQ(seam.asked[0].fileName, "/tmp/alt.log");
    EXPECT_FALSE(seam.asked[0].save);
    EXPECT_TRUE(seam.asked[0].hideReadOnly && seam.asked[0].overwritePrompt);
    EXPECT_EQ(seam.folderStarts, std::vector<std::string>{"/tmp"});
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 7), "/var/neu");
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 8), "/var/neu");
}

// Covers two ways of changing a value: a text item that would open an edit field and an on/off
// item that would switch on a click. Item 5 was added first and is row 0, item 4 is row 1,
// whatever their ids.
TEST_F(Flex, ReadOnlyItemsAreLockedAndCannotBeEdited) {
    ZVLStdDialogFlexAddItem(handle, 5, ZVL_FLEX_TEXT, "Fest");
    ZVLStdDialogFlexSetItemStrValue(handle, 5, -1, "bleibt");
    ZVLStdDialogFlexSetItemData(handle, 5, 0, ZVL_FLEX_READ_ONLY, 1);
    ZVLStdDialogFlexAddItem(handle, 4, ZVL_FLEX_ON_OFF, "Auch fest");
    ZVLStdDialogFlexSetItemData(handle, 4, 0, ZVL_FLEX_READ_ONLY, 1);
    ScriptedUser user;
    user.inDialog(3009)
        .then([](QWidget* w) {
            CHotPropCtrl* list = listOf(w);
            EXPECT_TRUE(list->model().item(5)->locked());
            clickValue(list, 0);
            clickValue(list, 1);
            EXPECT_EQ(list->edit(), nullptr);
            EXPECT_EQ(list->model().item(4)->state & kPropPressedLook, 0u);
            const QImage image = list->grab().toImage();
            // An area of 8 by 6 pixels, 16 from the right edge of the viewport in row 0. More than
            // 20 of its 48 pixels must be black, which leaves room for differences in drawing.
            const QRect padlock(list->viewport()->width() - 16, 9, 8, 6);
            EXPECT_GT(pixelsOf(image, padlock, Qt::black), 20) << "the padlock's block";
            screenshot(w, "flex_locked.png");
        })
        .click(2);
    EXPECT_EQ(show(), 1);
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 5), "bleibt");
}

TEST_F(Flex, ManyItemsScrollAndTheTallFlagGrowsTheDialog) {
    for (int id = 1; id <= 12; ++id) ZVLStdDialogFlexAddItem(handle, id, ZVL_FLEX_TEXT, "Zeile");
    // Declared outside the block because the second showing compares its height with the one
    // measured in the first.
    int plainHeight = 0;
    {
        ScriptedUser user;
        user.inDialog(3009)
            .then([&](QWidget* w) {
                CHotPropCtrl* list = listOf(w);
                plainHeight = w->height();
                QScrollBar* bar = list->verticalScrollBar();
                // Twelve rows of 44 pixels make 528. The scroll range is what does not fit into
                // the viewport, so at the maximum the last row ends at the bottom edge.
                EXPECT_EQ(bar->maximum(), 12 * 44 - list->viewport()->height());
                EXPECT_EQ(bar->singleStep(), 44);
                // Two rows of 44. Row 2, which is item 3 as rows count from 0 and ids from 1, must
                // then start at the top of the viewport.
                bar->setValue(88);
                EXPECT_EQ(list->model().scrollPosition(), 88);
                EXPECT_EQ(list->model().itemAtRow(2)->id, 3);
                EXPECT_EQ(list->rowRect(2).top(), 0);
            })
            .click(2);
        EXPECT_EQ(show(), 1);
    }
    // The first script ended with its block, so only this one drives the second showing.
    ScriptedUser user;
    user.inDialog(3009)
        .then([&](QWidget* w) {
            const QRect screen = QApplication::primaryScreen()->geometry();
            EXPECT_GT(w->height(), plainHeight);
            EXPECT_LE(w->height(), screen.height());
            screenshot(w, "flex_tall.png");
        })
        .click(2);
    EXPECT_EQ(show(ZVL_FLEX_TALL), 1);
}

// Shows the same item twice, first without and then with the widening flag, and compares the
// widths. The 120 wide letters need far more room than a short value, yet the dialog must still
// fit on the screen.
TEST_F(Flex, TheWidenFlagMakesRoomForTheWidestValue) {
    ZVLStdDialogFlexAddItem(handle, 5, ZVL_FLEX_TEXT, "Lang");
    ZVLStdDialogFlexSetItemStrValue(handle, 5, -1, std::string(120, 'W').c_str());
    int widths[2] = {};
    for (int i = 0; i < 2; ++i) {
        ScriptedUser user;
        user.inDialog(3009)
            .then([&, i](QWidget* w) {
                widths[i] = w->width();
                if (i == 1) {
                    // QRect::right() is the last pixel inside the rectangle, one less than left
                    // plus width. Being 11 below the button's left edge therefore means 10 free
                    // pixels in between.
                    EXPECT_EQ(listOf(w)->geometry().right(), okButtonLeft(w) - 11)
                        << "the list ends 10 pixels before the buttons";
                    EXPECT_EQ(okButtonLeft(w) + flexOf(w)->okButton()->width(), w->width() - 5);
                }
            })
            .click(2);
        show(i == 0 ? 0 : ZVL_FLEX_WIDEN);
    }
    EXPECT_GT(widths[1], widths[0]);
    EXPECT_LE(widths[1], QApplication::primaryScreen()->geometry().width());
}

TEST_F(Flex, EmbeddedItCoversTheHostWithoutCaption) {
    ZVLStdDialogFlexAddItem(handle, 5, ZVL_FLEX_TEXT, "Name");
    // Moved and resized first, so that a dialog that kept its own place and size would not match
    // the host by accident.
    page.widget().move(40, 30);
    page.widget().resize(420, 310);
    ScriptedUser user;
    user.inDialog(3009)
        .then([&](QWidget* w) {
            EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
            EXPECT_EQ(w->size(), page.widget().size());
            // The dialog is a window of its own and its position is in screen coordinates, so the
            // host's corner has to be mapped to the screen before comparing.
            EXPECT_EQ(w->pos(), page.widget().mapToGlobal(QPoint(0, 0)));
        })
        .click(1);
    EXPECT_EQ(show(ZVL_FLEX_EMBEDDED), 0);
}

TEST_F(Flex, SkinnedItTakesTheButtonColourAndEndsOnTheCloseRequest) {
    // These settings must be in place before show(). The test then uses three of the numbers: 1500
    // is posted to the dialog as the close request, and the page must receive 1501 and 1502 once
    // each.
    ZVLStdDialog_SetGlobalResource(1, 0, 2);
    ZVLStdDialog_SetGlobalResource(9, 0, 0x4 | 0x1 | 0x2);
    ZVLStdDialog_SetGlobalResource(9, 1, 1501);
    ZVLStdDialog_SetGlobalResource(9, 2, 1502);
    ZVLStdDialog_SetGlobalResource(9, 3, 1500);
    lookAndFeel.useBitmap(QSize(40, 40), QColor(10, 120, 10));
    ZVLStdDialogFlexAddItem(handle, 5, ZVL_FLEX_TEXT, "Name");
    ScriptedUser user;
    user.inDialog(3009).then([](QWidget* w) {
        EXPECT_EQ(listOf(w)->base(), p::toQColor(0xDEDAD7));
        EXPECT_TRUE(flexOf(w)->okButton()->colouring());
        screenshot(w, "flex_skinned.png");
        // No button is clicked in this script. The posted request alone has to end the dialog, and
        // show() then returns 1 as for Cancel.
        p::postMessage(flexOf(w)->handle(), 1500);
    });
    EXPECT_EQ(show(ZVL_SKINNED), 1);
    EXPECT_EQ(page.count(1501), 1);
    // The close notice can still be waiting in the queue when show() returns, so the queue is
    // worked off before counting it. The message 1501 has already arrived by then.
    QApplication::processEvents();
    EXPECT_EQ(page.count(1502), 1) << "the close notice";
}

// Shown without the notify flag, so the help message must not depend on it.
TEST_F(Flex, F1AlwaysReachesTheHost) {
    ScriptedUser user;
    user.inDialog(3009).key(0, Qt::Key_F1).click(2);
    EXPECT_EQ(show(), 1);
    ASSERT_EQ(page.count(p::WM_HELP), 1);
}

// The handle is closed from inside the notification that is sent before a change is stored, so the
// dialog is still in the middle of handling the click. Its items must therefore outlive the handle
// until that work is done.
TEST_F(Flex, ClosingTheHandleWhileShownEndsTheDialogAndKeepsItsItemsAlive) {
    ZVLStdDialogFlexAddItem(handle, 1, ZVL_FLEX_ON_OFF, "Schalter");
    page.onMessage = [&](std::uint32_t m, p::WPARAM w, p::LPARAM) {
        if (m == ZVL_FLEX_NOTIFY && w == 2) ZVLStdDialogCloseFlexHandle(&handle);
    };
    ScriptedUser user;
    // No click on a button follows, because closing the handle has to end the dialog by itself. If
    // it did not, show() would keep waiting.
    user.inDialog(3009).then([](QWidget* w) { clickValue(listOf(w), 0); });
    EXPECT_EQ(show(ZVL_FLEX_NOTIFY_HOST), 1);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(Flex, BadHandlesAndCallsOffTheGuiThreadChangeNothing) {
    ZVLStdDialogHandle* none = nullptr;
    EXPECT_EQ(ZVLStdDialogCreateFlexHandle(nullptr), ZVL_MISSING);
    EXPECT_EQ(ZVLStdDialogCloseFlexHandle(nullptr), 0);
    EXPECT_EQ(ZVLStdDialogCloseFlexHandle(&none), 0);
    ZVLStdDialogHandle* progress = nullptr;
    ZVLProgressCreateInfo info{sizeof info, page.handle(), 0, 1, 0, 0, nullptr};
    ASSERT_EQ(ZVLStdDialogCreateProgressDialog(&progress, &info), 0);
    ZVLStdDialogHandle* stale = nullptr;
    ASSERT_EQ(ZVLStdDialogCreateFlexHandle(&stale), 0);
    // Closing sets the variable it is given to null, so a copy is needed to keep the old value of
    // a closed handle.
    ZVLStdDialogHandle* staleCopy = stale;
    ASSERT_EQ(ZVLStdDialogCloseFlexHandle(&stale), 0);
    // Three kinds of bad handle: a live one of another kind, one already closed, and null. Each
    // setter must refuse them, each getter must return its empty result, and showing must give 1.
    for (ZVLStdDialogHandle* bad :
         {progress, staleCopy, static_cast<ZVLStdDialogHandle*>(nullptr)}) {
        EXPECT_EQ(ZVLStdDialogFlexAddItem(bad, 1, ZVL_FLEX_TEXT, "x"), ZVL_NOT_AVAILABLE);
        EXPECT_EQ(ZVLStdDialogFlexSetItemStrValue(bad, 1, -1, "x"), ZVL_NOT_AVAILABLE);
        EXPECT_EQ(ZVLStdDialogFlexSetItemdwValue(bad, 1, 1), ZVL_NOT_AVAILABLE);
        EXPECT_EQ(ZVLStdDialogFlexSetItemData(bad, 1, 0, 1, 1), ZVL_NOT_AVAILABLE);
        EXPECT_EQ(ZVLStdDialogFlexGetItemData(bad, 1, 0, ZVL_FLEX_TYPE), 0);
        EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(bad, 1), "");
        EXPECT_EQ(ZVLStdDialogFlexGetItemdwValue(bad, 1), 0u);
        EXPECT_EQ(ZVLStdDialogFlexShowDialog(bad, nullptr, "", "", 0, 0), 1);
    }
    // Closing takes the address of a variable and may set it to null. A second variable keeps
    // progress intact for the comparison and for the proper destroy call that follows.
    ZVLStdDialogHandle* wrongKind = progress;
    EXPECT_EQ(ZVLStdDialogCloseFlexHandle(&wrongKind), ZVL_NOT_AVAILABLE);
    EXPECT_EQ(wrongKind, progress) << "nothing freed";
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&progress), 0);

    ZVLStdDialogFlexAddItem(handle, 1, ZVL_FLEX_TEXT, "x");
    // Only showing is refused away from the GUI thread, and it returns 1 without a script to end
    // it. Setting a value from there works, and the text is read after the join, so the two
    // threads do not overlap.
    std::thread other([this] {
        EXPECT_EQ(show(), 1);
        EXPECT_EQ(ZVLStdDialogFlexSetItemStrValue(handle, 1, -1, "von dort"), 0);
    });
    other.join();
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(handle, 1), "von dort");
    EXPECT_EQ(ZVLStdDialogFlexGetItemData(handle, 99, 0, ZVL_FLEX_TYPE), 0) << "unknown id";
}

}  // namespace
