// The selection dialogs on the offscreen platform with a scripted user.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <QTreeWidget>

#include "ColorButton.h"
#include "LookAndFeel.h"
#include "SelectDialogs.h"
#include "ZVLStdDlg.h"
#include "widget_support.h"
#include "zv/testsupport/scripted_user.h"

using namespace zv::stddlg;
using namespace zv::stddlg::testing;
namespace p = zv::platform;
using zv::testsupport::ScriptedUser;

namespace {

// The look and feel is process-wide: each test leaves it as it found it.
struct Select : ::testing::Test {
    LookAndFeelGuard lookAndFeel;
};

// A double click as a user makes one: a click, then the second press as a double click.
void doubleClick(QWidget* widget, Qt::MouseButton button, QPoint at) {
    QTest::mouseClick(widget, button, {}, at);
    QTest::mouseDClick(widget, button, {}, at);
}

// Mouse events of an item view go to its viewport, and visualItemRect uses the viewport's
// coordinates, so the centre of the row can be clicked without conversion.
void clickRow(QTreeWidget* view, int row, Qt::MouseButton button = Qt::LeftButton,
              bool twice = false) {
    const QRect r = view->visualItemRect(view->topLevelItem(row));
    if (twice) {
        doubleClick(view->viewport(), button, r.center());
    } else {
        QTest::mouseClick(view->viewport(), button, {}, r.center());
    }
}

// The last row sets both kind flags: 0x40000 for the list view outranks 0x4000000, so template
// 3012 opens.
TEST_F(Select, TheFlagsChooseTheDialog) {
    ZVLSelItem items[] = {{"eins", 1, 0}, {"zwei", 2, 1}};
    const struct {
        std::uint32_t flags;
        int templateId;
    } cases[] = {{0, 3000}, {0x4000000, 3018}, {0x40000, 3012}, {0x4040000, 3012}};
    for (const auto& c : cases) {
        ScriptedUser user;
        user.inDialog(c.templateId).click(2);
        EXPECT_EQ(ZVLStdDialog_SelectOneOfNItems(nullptr, "Wahl", "Bitte", items, 2, c.flags, -1),
                  1)
            << c.flags;
        EXPECT_TRUE(user.done()) << c.flags;
        // The second item starts with state 1 and must keep it, as Cancel is the way out here.
        EXPECT_EQ(items[1].state, 1) << "Cancel copies nothing back";
    }
}

// Both "alpha" and "gamma" arrive marked. The later one becomes the selection, and OK rewrites all
// states, so the mark on "alpha" is cleared.
TEST_F(Select, TheLaterPreselectionWinsAndOkMarksExactlyOne) {
    const struct {
        std::uint32_t flags;
        int templateId;
    } cases[] = {{0, 3000}, {0x4000000, 3018}, {0x40000, 3012}};
    for (const auto& c : cases) {
        ZVLSelItem items[] = {{"alpha", 10, 1}, {"beta", 20, 0}, {"gamma", 30, 1}};
        ScriptedUser user;
        user.inDialog(c.templateId)
            .then([](QWidget* w) {
                auto* d = static_cast<SelectOneDialog*>(w);
                // With a preselection OK is ready at once, without a click in the list.
                EXPECT_TRUE(d->okButton()->isEnabled());
                screenshot(w, "select_" + w->objectName().toStdString() + ".png");
            })
            .click(1);
        ASSERT_EQ(ZVLStdDialog_SelectOneOfNItems(nullptr, "Auswahl", "Einen w\xC3\xA4hlen", items,
                                                 3, c.flags, -1),
                  0)
            << c.flags;
        EXPECT_EQ(items[0].state, 0) << c.flags;
        EXPECT_EQ(items[1].state, 0);
        EXPECT_EQ(items[2].state, 1);
    }
}

// Neither item is marked, so OK stays disabled until the script sets a current row.
TEST_F(Select, WithoutAPreselectionOkIsDisabledUntilAChoice) {
    ZVLSelItem items[] = {{"b-second", 2, 0}, {"a-first", 1, 0}};
    ScriptedUser user;
    user.inDialog(3000)
        .then([](QWidget* w) {
            auto* d = static_cast<CSelectListDialog*>(w);
            EXPECT_FALSE(d->okButton()->isEnabled());
            EXPECT_EQ(d->list()->item(0)->text(), QStringLiteral("a-first")) << "sorted";
            // Row 0 on the screen is "a-first", which is items[1] in the caller's array. The
            // result must follow the item and not the row number.
            d->list()->setCurrentRow(0);
            EXPECT_TRUE(d->okButton()->isEnabled());
        })
        .click(1);
    ASSERT_EQ(ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 2, 0, -1), 0);
    EXPECT_EQ(items[1].state, 1) << "the entry knows its item, wherever sorting put it";
    EXPECT_EQ(items[0].state, 0);
}

// The script has no step for a button, so the call can return 0 only because the double click
// ended the dialog as OK.
TEST_F(Select, ADoubleClickInTheListBoxIsOk) {
    ZVLSelItem items[] = {{"x", 1, 0}, {"y", 2, 0}};
    ScriptedUser user;
    user.inDialog(3000).then([](QWidget* w) {
        auto* list = static_cast<CSelectListDialog*>(w)->list();
        doubleClick(list->viewport(), Qt::LeftButton, list->visualItemRect(list->item(1)).center());
    });
    ASSERT_EQ(ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 2, 0, -1), 0);
    EXPECT_EQ(items[1].state, 1);
}

// With 0x80000 the first item supplies the column titles and is no row itself: three texts make
// two rows. Without it there is a single column, and what follows a tab is dropped, so
// "zweite\tmehr" shows as "zweite".
TEST_F(Select, TheListViewsColumnsComeFromTheHeaderRowOrAreOneUntitledColumn) {
    const struct {
        std::uint32_t flags;
        std::vector<const char*> texts;
        QStringList titles;
        QStringList lastRow;
    } cases[] = {
        {0x80000,
         {"Leser\tVerbindung", "ZORVA 1\tPCSC", "ZORVA 2\tCOM1"},
         {QStringLiteral("Leser"), QStringLiteral("Verbindung")},
         {QStringLiteral("ZORVA 2"), QStringLiteral("COM1")}},
        {0, {"erste", "zweite\tmehr"}, {QString()}, {QStringLiteral("zweite")}},
    };
    for (const auto& c : cases) {
        // The vector zeroes its items, so they carry no call-back, menu or state beyond the text
        // set below.
        std::vector<ZVLSelItemEx> items(c.texts.size());
        for (std::size_t i = 0; i < items.size(); ++i) items[i].text = c.texts[i];
        ScriptedUser user;
        user.inDialog(3012)
            .then([&c](QWidget* w) {
                auto* view = static_cast<CSelectListViewDialog*>(w)->view();
                // An ASSERT, because the loop below reads the title and cell of each column.
                ASSERT_EQ(view->columnCount(), c.titles.size());
                QStringList titles;
                QStringList last;
                QTreeWidgetItem* row = view->topLevelItem(view->topLevelItemCount() - 1);
                for (int col = 0; col < view->columnCount(); ++col) {
                    titles << view->headerItem()->text(col);
                    last << row->text(col);
                    EXPECT_GT(view->columnWidth(col), 10) << "the rows are shown";
                }
                EXPECT_EQ(titles, c.titles);
                EXPECT_EQ(last, c.lastRow);
                screenshot(w, c.flags ? "select_listview_header.png" : "select_listview.png");
            })
            .click(2);
        EXPECT_EQ(ZVLStdDialog_SelectOneOfNItemsEx(nullptr, "", "", items.data(),
                                                   static_cast<int16_t>(items.size()),
                                                   0x40000 | c.flags, 0),
                  1);
    }
}

// The call-back is a plain function pointer without room for a test object, so its record and its
// answers are static. They outlast a test, and each test that uses them has to set both first.
struct Answers {
    static inline std::vector<int> codes;
    static inline std::vector<int> answers;  // consumed in order, then 0
    static int callback(int code, HWND, ZVLSelItemEx* item, int*) {
        // Packs the code and the item's data into one number: code -1004 on the item with data 2
        // becomes -100400 + 2 = -100398.
        codes.push_back(code * 100 + item->data);
        // Calls beyond the prepared answers get 0, so a test lists answers only as far as they
        // matter.
        if (answers.empty()) return 0;
        const int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
};

// The right-clicked row was not selected before, yet it is the one marked: answer 14 makes the
// clicked item the result and ends the dialog with 0.
TEST_F(Select, ARightClickAnsweredWith14EndsAsOkAndMarksTheClickedRow) {
    ZVLSelItemEx items[3] = {};
    const char* texts[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        items[i].text = texts[i];
        // The data equals the index, so the recorded number shows which item was called back.
        items[i].data = i;
        items[i].callback = &Answers::callback;
    }
    Answers::codes.clear();
    Answers::answers = {14};
    ScriptedUser user;
    user.inDialog(3012).then([](QWidget* w) {
        clickRow(static_cast<CSelectListViewDialog*>(w)->view(), 2, Qt::RightButton);
    });
    ASSERT_EQ(ZVLStdDialog_SelectOneOfNItemsEx(nullptr, "", "", items, 3, 0x40000, 0), 0);
    EXPECT_EQ(items[2].state, 1);
    EXPECT_EQ(items[0].state + items[1].state, 0);
    // Exactly one call-back: the right click with code -1004 on the third item. Ending as OK adds
    // no further call.
    EXPECT_EQ(Answers::codes, (std::vector<int>{-1004 * 100 + 2}));
}

// A menu entry's number comes back as the code of a second call-back, and an entry with -1 becomes
// a separator. The item starts marked, so the unchanged state proves that answer 9 ended the
// dialog as Cancel.
TEST_F(Select, TheItemMenuPassesItsCommandAndNineCancels) {
    ZVLSelItem menu[] = {{"Anzeigen", 501, 0}, {"", -1, 0}, {"L\xC3\xB6schen", 502, 0}};
    ZVLSelItemEx items[2] = {};
    items[0].text = "a";
    items[1].text = "b";
    items[1].data = 1;
    items[1].callback = &Answers::callback;
    items[1].menu = menu;
    items[1].menuCount = 3;
    items[1].state = 1;
    Answers::codes.clear();
    Answers::answers = {0, 9};  // the right click goes on to the menu; the command cancels
    ScriptedUser user;
    user.inDialog(3012).then([](QWidget* w) {
        clickRow(static_cast<CSelectListViewDialog*>(w)->view(), 1, Qt::RightButton);
    });
    user.inMenu()
        .then([](QWidget* m) {
            const auto actions = m->actions();
            // Three actions, as the separator counts too; the ASSERT guards the indexing below.
            ASSERT_EQ(actions.size(), 3);
            EXPECT_TRUE(actions[1]->isSeparator());
            EXPECT_EQ(actions[2]->text(), QString::fromUtf8("L\xC3\xB6schen"));
        })
        .choose(502);
    ASSERT_EQ(ZVLStdDialog_SelectOneOfNItemsEx(nullptr, "", "", items, 2, 0x40000, 0), 1);
    // First the right click, then the menu command: 502 * 100 + 1 = 50201 is command 502 on the
    // item with data 1.
    EXPECT_EQ(Answers::codes, (std::vector<int>{-1004 * 100 + 1, 502 * 100 + 1}));
    EXPECT_EQ(items[1].state, 1) << "Cancel changes no state";
}

// The recorded codes give the order: -1002 for each single click, -1003 for the double click,
// -1000 when Up moves to the first row, and -1006 for Return. Return is the fifth call and gets
// the default answer, 0.
TEST_F(Select, ClicksKeysAndDoubleClicksCallBackAndTwoKeepsTheDialogOpen) {
    ZVLSelItemEx items[2] = {};
    items[0].text = "a";
    items[1].text = "b";
    items[1].data = 1;
    for (auto& i : items) i.callback = &Answers::callback;
    Answers::codes.clear();
    Answers::answers = {0, 0, 2, 0};  // click, click of the double click, double click: 2
    ScriptedUser user;
    user.inDialog(3012).then([](QWidget* w) {
        auto* d = static_cast<CSelectListViewDialog*>(w);
        EXPECT_FALSE(d->okButton()->isEnabled());
        clickRow(d->view(), 1);
        EXPECT_TRUE(d->okButton()->isEnabled());
        // This makes two call-backs, a click answered 0 and the double click answered 2. The 2
        // suppresses the OK that a double click otherwise means.
        clickRow(d->view(), 1, Qt::LeftButton, true);
        EXPECT_TRUE(d->isVisible()) << "answer 2: no OK";
        QTest::keyClick(d->view(), Qt::Key_Up);
        QTest::keyClick(d->view(), Qt::Key_Return);
        EXPECT_TRUE(d->isVisible()) << "Return answered 0";
    });
    // A second set of steps for the same dialog, since it is still open after the first; OK ends
    // it.
    user.inDialog(3012).click(1);
    ASSERT_EQ(ZVLStdDialog_SelectOneOfNItemsEx(nullptr, "", "", items, 2, 0x40000, 0), 0);
    EXPECT_EQ(Answers::codes,
              (std::vector<int>{-100200 + 1, -100200 + 1, -100300 + 1, -100000 + 0, -100600 + 0}));
    // Up had moved the selection to the first row, so OK marks that one and not the row that was
    // clicked.
    EXPECT_EQ(items[0].state, 1);
}

TEST_F(Select, SelectOneOfNItemsNeverCallsBack) {
    // The plain call has no call-backs; the extended items it builds carry none either, but
    // the flag must also hold when a list view would call: count them through a menu-less
    // right click that would end the dialog if called.
    ZVLSelItem items[] = {{"a", 1, 0}, {"b", 2, 0}};
    ScriptedUser user;
    user.inDialog(3012).then([](QWidget* w) {
        auto* d = static_cast<CSelectListViewDialog*>(w);
        EXPECT_FALSE(d->record().callbacks);
        // Nothing is to happen here: with call-backs off and no menu, the right click has no
        // effect and the dialog goes on to the double click.
        clickRow(d->view(), 0, Qt::RightButton);
        // No call-back can answer 2, so the double click ends the dialog as OK and the first item
        // is marked.
        clickRow(d->view(), 0, Qt::LeftButton, true);
    });
    ASSERT_EQ(ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 2, 0x40000, 0), 0);
    EXPECT_EQ(items[0].state, 1);
}

// Flag 0x2000000 leaves the dialog with one button. Although an item is preselected, the result is
// therefore 1.
TEST_F(Select, CloseOnlyHidesOkAndCancelShowsCaptionSix) {
    ZVLSelItem items[] = {{"a", 1, 1}};
    ScriptedUser user;
    user.inDialog(3018)
        .then([](QWidget* w) {
            auto* d = static_cast<SelectOneDialog*>(w);
            EXPECT_FALSE(d->okButton()->isVisible());
            EXPECT_EQ(d->cancelButton()->text(), QStringLiteral("Beenden"));
        })
        .click(2);
    EXPECT_EQ(ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 1, 0x4000000 | 0x2000000, 0),
              1);
}

// Bit 0x4 of the mask lets the host's request end the dialog; without it 1500 is ignored. Bit 0x8
// sends the notices to the window in slot 4 and not to the parent. A request number of 500 has no
// effect even though it is configured and sent.
TEST_F(Select, SkinnedDialogsTellTheHostAndEndOnItsCloseRequest) {
    HostPage page;
    HostPage host;
    auto& t = LookAndFeel::instance();
    ZVLSelItem items[] = {{"a", 1, 1}};
    const struct {
        std::uint32_t mask;
        bool toHost;
        std::uint32_t request;
        std::uint32_t sent;
        bool ends;
    } cases[] = {
        {0x1 | 0x2 | 0x4, false, 1500, 1500, true},
        {0x1 | 0x2 | 0x4 | 0x8, true, 1500, 1500, true},
        {0x1 | 0x2 | 0x4, false, 500, 500, false},
        {0x1 | 0x2, false, 1500, 1500, false},
    };
    for (const auto& c : cases) {
        // Both pages serve all four rows, so what the previous row left is cleared; otherwise the
        // comparison below would see old messages.
        for (HostPage* h : {&page, &host}) {
            h->messages.clear();
            h->lParams.clear();
        }
        t.set(9, 0, c.mask);
        t.set(9, 1, 2001);
        t.set(9, 2, 2002);
        t.set(9, 3, c.request);
        // Set in every row, also where bit 0x8 is missing, so it is the mask and not the handle
        // that decides where the notices go.
        t.set(9, 4, static_cast<std::intptr_t>(p::handleValue(host.handle())));
        p::HWND dialog = nullptr;
        ScriptedUser user;
        user.inDialog(3000).then([&](QWidget* w) {
            // Kept because the window has gone by the time the notice's lParam is compared with
            // it.
            dialog = p::windowHandle(w);
            p::postMessage(dialog, c.sent);
        });
        // Where the request is ignored the dialog stays open, so a second set of steps ends it
        // with OK. This is why those rows expect 0 and the others 1.
        if (!c.ends) user.inDialog(3000).click(1);
        const int result =
            ZVLStdDialog_SelectOneOfNItems(page.handle(), "", "", items, 1, ZVL_SKINNED, -1);
        EXPECT_EQ(result, c.ends ? 1 : 0) << c.mask << " " << c.sent;
        QApplication::processEvents();
        const auto& got = c.toHost ? host.messages : page.messages;
        EXPECT_EQ(got, (std::vector<std::uint32_t>{2001, 2002})) << c.mask;
        const auto& lParams = c.toHost ? host.lParams : page.lParams;
        ASSERT_EQ(lParams.size(), 2u);
        // The first notice carries the dialog's handle, which tells the host where to post its
        // close request.
        EXPECT_EQ(lParams[0], reinterpret_cast<p::LPARAM>(dialog));
        // The window that was not chosen must have received nothing at all.
        EXPECT_TRUE((c.toHost ? page.messages : host.messages).empty());
    }
}

// Checks the skin by its pixels: the dialog is saved as a picture, loaded again and searched for
// the configured colours.
TEST_F(Select, SkinnedButtonsShowCaptionsColourAndTheBackgroundBitmap) {
    lookAndFeel.useBitmap(QSize(120, 90), QColor(10, 120, 200));
    auto& t = LookAndFeel::instance();
    t.set(4, 0, 1);
    // Blue is in the high byte and red in the low one, so the same colour is QColor(0xC0, 0x80,
    // 0x40) in the checks below.
    t.set(6, 0, 0x4080C0);  // red 0xC0, green 0x80, blue 0x40
    char ok[] = "Nehmen";
    // The table takes the text's address as a number, and the array stays in scope until the
    // dialog call has returned.
    t.set(10, 0, reinterpret_cast<std::intptr_t>(ok));
    ZVLSelItem items[] = {{"a", 1, 1}};
    ScriptedUser user;
    user.inDialog(3018)
        .then([](QWidget* w) {
            auto* d = static_cast<SelectOneDialog*>(w);
            EXPECT_EQ(d->okButton()->text(), QStringLiteral("Nehmen"));
            EXPECT_TRUE(d->okButton()->colouring());
            const std::string path = screenshot(w, "select_combo_skinned.png");
            const QImage image(QString::fromStdString(path));
            // The pixel checks mean nothing without a picture, so a failed load ends the callback
            // here.
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.pixelColor(2, 2), QColor(10, 120, 200)) << "the bitmap, top left";
            const QRect okRect = d->okButton()->geometry();
            // At least five full rows' worth of the button's width must have the colour, which
            // leaves room for the caption and the edges.
            EXPECT_GT(pixelsOf(image, okRect, QColor(0xC0, 0x80, 0x40)), okRect.width() * 5)
                << "the button colour";
            // The shadow is the button colour less 0x28 in each channel: 0xC0 becomes 0x98, 0x80
            // becomes 0x58 and 0x40 becomes 0x18.
            EXPECT_GT(pixelsOf(image, okRect, QColor(0x98, 0x58, 0x18)), 10) << "its shadow";
        })
        .click(1);
    EXPECT_EQ(ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 1, 0x4000000 | ZVL_SKINNED, 0),
              0);
}

// Runs once for the list box and once for the list view. Both use the id 3001 for the list, so the
// same checks serve the two of them.
TEST_F(Select, ASkinnedListShowsTheBitmapThroughAndItsEntriesOnTheTextColour) {
    lookAndFeel.useBitmap(QSize(600, 400), QColor(10, 120, 200));
    ZVLSelItem items[] = {{"eins", 1, 1}, {"zwei", 2, 0}};
    for (std::uint32_t kind : {0u, unsigned(ZVL_SELECT_LIST_VIEW)}) {
        const int id = kind ? 3012 : 3000;
        ScriptedUser user;
        user.inDialog(id)
            .then([id](QWidget* w) {
                const std::string path =
                    screenshot(w, "select_" + std::to_string(id) + "_skinned.png");
                const QImage image(QString::fromStdString(path));
                auto* list = w->findChild<QAbstractItemView*>(QStringLiteral("3001"));
                ASSERT_TRUE(list);
                // Drawn in by 4 pixels on each side, to keep the list's frame out of the count.
                const QRect area = list->geometry().adjusted(4, 4, -4, -4);
                // A strip 16 pixels high near the lower end of the list, which the two entries do
                // not reach, so what shows there is background.
                const QRect below(area.left(), area.bottom() - 20, area.width(), 16);
                EXPECT_GT(pixelsOf(image, below, QColor(10, 120, 200)), 100)
                    << "the bitmap shows through below the entries";
                // The second entry, because the first is preselected and may be drawn as a
                // selection.
                const QModelIndex second = list->model()->index(1, 0);
                // visualRect counts from the viewport, but the picture from the dialog's corner,
                // so the rectangle is shifted before it is searched.
                const QRect entry =
                    list->visualRect(second).translated(list->viewport()->mapTo(w, QPoint(0, 0)));
                EXPECT_GT(pixelsOf(image, entry, QColor(0xD7, 0xDA, 0xDE)), 20)
                    << "an entry on the text colour";
            })
            .click(2);
        ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 2, kind | ZVL_SKINNED, -1);
    }
}

// A help value of -1 turns forwarding off here, where the input dialogs use 0. Any other value
// reaches the parent as the context id of the help record.
TEST_F(Select, F1IsForwardedToTheParentUnlessTheHelpValueIsMinusOne) {
    struct HelpPage {
        QWidget widget;
        std::vector<p::HELPINFO> records;
        // The record is copied while the message is handled, because lParam merely points to it.
        // The widget is declared first, as this initialiser already needs its address.
        p::HWND handle = p::attachWindow(&widget, [this](std::uint32_t m, p::WPARAM, p::LPARAM l) {
            if (m == p::WM_HELP) records.push_back(*reinterpret_cast<const p::HELPINFO*>(l));
            return std::optional<p::LRESULT>(0);
        });
    } page;
    ZVLSelItem items[] = {{"a", 1, 1}};
    for (int help : {4711, -1}) {
        page.records.clear();
        p::HWND dialog = nullptr;
        ScriptedUser user;
        user.inDialog(3018)
            .then([&](QWidget* w) { dialog = p::windowHandle(w); })
            .key(0, Qt::Key_F1)
            .click(2);
        ZVLStdDialog_SelectOneOfNItems(page.handle, "", "", items, 1, 0x4000000, help);
        if (help == -1) {
            EXPECT_TRUE(page.records.empty());
            continue;
        }
        // The ASSERT guards records[0] below and shows that a single F1 is forwarded once.
        ASSERT_EQ(page.records.size(), 1u);
        EXPECT_EQ(page.records[0].cbSize, sizeof(p::HELPINFO));
        EXPECT_EQ(page.records[0].iContextType, p::HELPINFO_WINDOW);
        EXPECT_EQ(page.records[0].hItemHandle, dialog);
        EXPECT_EQ(page.records[0].dwContextId, 4711u);
    }
}

// The same items are shown without and with flag 1. The flag must make the list at least as wide
// as forty letters M in its own font, and the dialog must widen with it.
TEST_F(Select, TheListBoxGrowsToItsLongestText) {
    const std::string wide(40, 'M');
    ZVLSelItem items[] = {{wide.c_str(), 1, 1}, {"kurz", 2, 0}};
    QSize plain;
    QSize grown;
    for (std::uint32_t flags : {0u, 1u}) {
        ScriptedUser user;
        user.inDialog(3000)
            .then([&](QWidget* w) {
                (flags ? grown : plain) = w->size();
                auto* list = static_cast<CSelectListDialog*>(w)->list();
                if (flags) {
                    EXPECT_GE(list->width(),
                              list->fontMetrics().horizontalAdvance(QString::fromStdString(wide)));
                }
            })
            .click(2);
        ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 2, flags, -1);
    }
    EXPECT_GT(grown.width(), plain.width());
}

// The caller's nodes are linked by pointers: the root leads to its first child, and the next child
// is reached as a sibling. The dialog must show one root with two children.
TEST_F(Select, TheTreeShowsTheNodesWithTheirChecks) {
    ZVLTreeText t[3] = {{0, "Laufwerke"}, {0, "C:"}, {0, "D:"}};
    ZVLTreeNode n[3] = {};
    // Each node refers to its text through a separate holder, so both arrays must live until the
    // call has returned.
    for (int i = 0; i < 3; ++i) n[i].textHolder = &t[i];
    n[0].firstChild = &n[1];
    n[1].parent = &n[0];
    n[1].nextSibling = &n[2];
    n[1].checked = 1;
    n[2].parent = &n[0];
    ScriptedUser user;
    user.inDialog(3004)
        .then([](QWidget* w) {
            auto* tree = static_cast<CSelectTreeDialog*>(w)->tree();
            ASSERT_EQ(tree->topLevelItemCount(), 1);
            QTreeWidgetItem* root = tree->topLevelItem(0);
            EXPECT_EQ(root->text(0), QStringLiteral("Laufwerke"));
            ASSERT_EQ(root->childCount(), 2);
            EXPECT_EQ(root->child(0)->checkState(0), Qt::Checked);
            EXPECT_EQ(root->child(1)->checkState(0), Qt::Unchecked);
            // The call passes null for the title and the text: the title falls back to "Select
            // Items", and the label stays empty.
            EXPECT_EQ(w->windowTitle(), QStringLiteral("Select Items"));
            EXPECT_EQ(static_cast<CSelectTreeDialog*>(w)->item<QLabel>(3000)->text(), QString());
            screenshot(w, "select_tree.png");
        })
        .click(1);
    EXPECT_EQ(ZVLStdDialog_SelectTreeItems(nullptr, nullptr, nullptr, &n[0], 1, 2, 0, 0), 0);
    // The call writes into the caller's nodes. The third one is reached just through the sibling
    // link, so a filled treeItem shows that the link was followed.
    EXPECT_NE(n[2].treeItem, nullptr);
    EXPECT_EQ(n[1].checked, 1) << "the checks are not reported back";
    ScriptedUser cancel;
    cancel.inDialog(3004).click(2);
    // A null root is accepted: the dialog still opens, and Cancel gives 1.
    EXPECT_EQ(ZVLStdDialog_SelectTreeItems(nullptr, "Titel", "Text", nullptr, 0, 0, 0, 0), 1);
}

}  // namespace
