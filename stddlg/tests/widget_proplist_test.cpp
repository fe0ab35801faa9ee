// The property-list control on its own, in a plain window with a handle that records what the
// control posts: the drop-down list's placement, animation and mouse, the hover timer, and
// the messages of an in-place edit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include "PropCtrl.h"
#include "widget_support.h"

using namespace zv::stddlg;
using namespace zv::stddlg::testing;
namespace p = zv::platform;

namespace {

// Puts the property list into a host page's window and drives it with synthetic mouse and key
// events. The fixture adds a row with three choices, id 1, and a text row, id 2; press() opens the
// editor of a row, and the control posts its changes to the page. changes() runs the event loop
// and returns them as pairs of id and value. Mouse moves are sent straight to the widget, so no
// real cursor is involved and a leave event has to be sent by hand.
void pointAt(QWidget* widget, QPoint at) {
    QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

struct Control : ::testing::Test {
    Control() : list(new CHotPropCtrl(&page.widget(), 4711)) {
        list->setGeometry(0, 0, 300, 200);
        list->show();
        list->addItem(1, PropKind::ChoiceList, "Farbe");
        list->model().choices(1)->assign({"rot", "gelb", "blau"});
        list->addItem(2, PropKind::Text, "Name");
        QApplication::processEvents();
    }
    // Moves the pointer to the spot before clicking, as a real mouse would. The point lies 32
    // pixels below the row's top, inside the value band that begins at 22.
    void press(int row) {
        const QPoint at = list->rowRect(row).topLeft() + QPoint(150, 32);
        pointAt(list->viewport(), at);
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
    }
    // The changes posted to the page, as (id, value).
    std::vector<PropChange> changes() {
        // The changes are posted, so they must be delivered before they are read. The page's list
        // is not cleared, so each call returns all changes since the test began.
        QApplication::processEvents();
        std::vector<PropChange> out;
        for (std::size_t i = 0; i < page.messages.size(); ++i) {
            if (page.messages[i] == kPropChanged) {
                out.push_back(
                    {static_cast<int>(page.wParams[i]), static_cast<int>(page.lParams[i])});
            }
        }
        return out;
    }
    // Must stay declared before list: members are built in this order, and the control's
    // constructor already takes the page's widget as its parent.
    HostPage page;
    CHotPropCtrl* list;
};

TEST_F(Control, ADropListNearTheBottomOfTheScreenOpensUpward) {
    const QRect work = QApplication::primaryScreen()->availableGeometry();
    // Puts the window's top about 60 pixels above the end of the work area. The drop list needs 60
    // pixels below the value band, which starts lower still, so it has to open upward.
    page.widget().move(work.left() + 10, work.bottom() - 60);
    QApplication::processEvents();
    press(0);
    CPropDropList* drop = list->dropList();
    ASSERT_TRUE(drop);
    EXPECT_TRUE(drop->upward());
    const QRect anchor = list->rowRect(0).adjusted(8, 22, -8, -2);
    // QRect::bottom() is the last row inside the rectangle, so one more pixel gives the edge that
    // must touch the top of the value band.
    EXPECT_EQ(drop->geometry().bottom() + 1, list->viewport()->mapToGlobal(anchor.topLeft()).y());
    // Three rows of 18 and a border of 3 above and below: 54 + 6 = 60.
    EXPECT_EQ(drop->height(), 60);
    drop->close();
    EXPECT_TRUE(changes().empty()) << "closed without a choice";
    EXPECT_EQ(list->model().text(1), "");
}

TEST_F(Control, AClickOnAHighlightedRowChoosesIt) {
    press(0);
    CPropDropList* drop = list->dropList();
    ASSERT_TRUE(drop);
    EXPECT_FALSE(drop->upward());
    // Past the border of 3 and two rows of 18, then half a row: y = 48 is the middle of the row
    // with index 2.
    const QPoint third(20, 3 + 2 * 18 + 9);
    pointAt(drop, third);
    EXPECT_EQ(drop->highlighted(), 2);
    QTest::mouseClick(drop, Qt::LeftButton, {}, third);
    // The pair is the property's id, 1, and the index of the chosen entry, 2, which is "blau".
    EXPECT_EQ(changes(), (std::vector<PropChange>{{1, 2}}));
    EXPECT_EQ(list->model().text(1), "blau");
    EXPECT_EQ(list->dropList(), nullptr);
    press(0);  // the row whose list just ended: this click only looks again
    EXPECT_EQ(list->dropList(), nullptr);
    press(0);
    ASSERT_TRUE(list->dropList());
    QTest::keyClick(list->dropList(), Qt::Key_Up);  // wraps to the last row
    EXPECT_EQ(list->dropList()->highlighted(), 2);
    QTest::keyClick(list->dropList(), Qt::Key_Escape);
    // Still the one change from the first choice: Escape has added none.
    EXPECT_EQ(changes().size(), 1u);
}

TEST_F(Control, WithComboAnimationTheListGrowsRowByRow) {
    // The effects belong to the whole application, so the general switch is remembered and put
    // back for later tests. The combo effect depends on it and needs both switched on.
    const bool general = QApplication::isEffectEnabled(Qt::UI_General);
    QApplication::setEffectEnabled(Qt::UI_General, true);
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, true);
    ASSERT_TRUE(QApplication::isEffectEnabled(Qt::UI_AnimateCombo));
    press(0);
    CPropDropList* drop = list->dropList();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->height(), 24) << "one row to start with";
    EXPECT_FALSE(drop->complete());
    EXPECT_EQ(drop->rowAt(QPoint(20, 12)), -1) << "no highlight while it grows";
    // Keeps events running while it polls, so the list can grow; a fixed wait would depend on the
    // machine's speed.
    QTRY_COMPARE_WITH_TIMEOUT(drop->height(), 60, 5000);
    EXPECT_TRUE(drop->complete());
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
    QApplication::setEffectEnabled(Qt::UI_General, general);
    drop->close();
}

// Resting on the band sets the hot and over-value bits at once, and the pressed look follows from
// a timer. Leaving must clear every bit and the hot row.
TEST_F(Control, RestingOnAValueBandGivesThePressedLookAfterATime) {
    const QPoint at = list->rowRect(1).topLeft() + QPoint(150, 32);
    pointAt(list->viewport(), at);
    EXPECT_EQ(list->model().item(2)->state, kPropHot | kPropOverValue);
    QTRY_VERIFY_WITH_TIMEOUT(list->model().item(2)->state & kPropPressedLook, 5000);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list->viewport(), &leave);
    EXPECT_EQ(list->model().item(2)->state, 0u);
    EXPECT_EQ(list->model().hotRow(), -1);
}

TEST_F(Control, AnEditPostsItsTextWhenItLosesTheFocus) {
    list->setText(2, "alt");
    press(1);
    ASSERT_TRUE(list->edit());
    EXPECT_EQ(list->edit()->text(), QStringLiteral("alt"));
    list->edit()->setText(QStringLiteral("neu"));
    list->closeEditors();
    // For a text property the posted value is 0; the new text is read from the model by id.
    EXPECT_EQ(changes(), (std::vector<PropChange>{{2, 0}}));
    EXPECT_EQ(list->model().text(2), "neu");
    EXPECT_EQ(list->model().item(2)->state, 0u);
}

// The page outlives the control, so it could still receive a late message from the closing edit;
// none may arrive. Qt takes a deleted child off its parent, so the page does not delete it again.
TEST_F(Control, DeletingTheControlWithAnOpenEditTellsNoOne) {
    press(1);
    ASSERT_TRUE(list->edit());
    delete list;
    QApplication::processEvents();
    EXPECT_TRUE(changes().empty());
}

}  // namespace
