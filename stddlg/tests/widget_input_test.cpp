// The input and account dialogs on the offscreen platform with a scripted user.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <cstring>

#include "ColorButton.h"
#include "InputDialogs.h"
#include "LookAndFeel.h"
#include "ZVLStdDlg.h"
#include "widget_support.h"
#include "zv/testsupport/scripted_user.h"

using namespace zv::stddlg;
using namespace zv::stddlg::testing;
namespace p = zv::platform;
using zv::testsupport::ScriptedUser;

namespace {

// Calls the exported input and account functions in-process while a scripted user answers the
// dialog they open. The call blocks until the dialog ends, so the script is queued first, the call
// follows, and the return code and the caller's buffer or record are checked last. Widget checks
// sit in then() callbacks because the dialog is there only during the call. The seam collects the
// texts and flags of error boxes, and a HostPage is the parent that records forwarded messages. A
// result of 0 means OK; 1 means cancelled or no room for an answer.
struct Input : ::testing::Test {
    RecordingSeam seam;
    LookAndFeelGuard lookAndFeel;
};

// The rows sit on the limits: 64 is still a single line, 65 becomes a block, and 257 takes another
// block template. Flag 0x10 outranks the length, so a maximum of 300 with it stays a single
// password line.
TEST_F(Input, TheTemplateFollowsTheMaximumAndThePasswordFlag) {
    const struct {
        std::int16_t maximum;
        std::uint32_t flags;
        int templateId;
        bool multiLine;
    } cases[] = {{64, 0, 101, false},
                 {65, 0, 3011, true},
                 {257, 0, 3010, true},
                 {64, 0x10, 3014, false},
                 {300, 0x10, 3014, false}};
    for (const auto& c : cases) {
        // Larger than the highest maximum in the table, 300, so every row fits the same buffer.
        char buffer[400] = "unchanged";
        ScriptedUser user;
        user.inDialog(c.templateId)
            .then([&](QWidget* w) {
                auto* d = static_cast<CInputDialog*>(w);
                // Both kinds of field carry the id 1001, so the typed lookup tells them apart: it
                // yields null when the field is the other kind.
                EXPECT_EQ(d->item<QPlainTextEdit>(1001) != nullptr, c.multiLine);
                if (auto* line = d->item<QLineEdit>(1001)) {
                    EXPECT_EQ(line->echoMode() == QLineEdit::Password, (c.flags & 0x10) != 0);
                    // The maximum counts the closing zero, so 64 lets the user type 63 characters.
                    EXPECT_EQ(line->maxLength(), c.maximum - 1);
                }
                EXPECT_EQ(d->windowTitle(), QStringLiteral("Titel"));
                EXPECT_EQ(d->item<QLabel>(1000)->text(), QStringLiteral("Bitte eingeben"));
                screenshot(w, "input_" + std::to_string(c.templateId) + ".png");
            })
            .type(1001, QStringLiteral(" neu"))
            .click(1);
        ASSERT_EQ(ZVLStdDialog_Input(nullptr, "Titel", "Bitte eingeben", "alt", buffer, c.maximum,
                                     c.flags, 0),
                  0)
            << c.templateId;
        // A line's text starts selected, so typing replaces it; a block's caret is at its end.
        EXPECT_STREQ(buffer, c.multiLine ? "alt neu" : " neu");
    }
}

// A maximum of 10 is nine characters and the zero. The field itself stops the typing, so the last
// three of the twelve characters are gone before Return is pressed.
TEST_F(Input, ATwelveCharacterAnswerStopsAtNineWithTheZeroAtByteNine) {
    char buffer[16];
    // The filler makes a write beyond the maximum visible: byte 10 must still be 'Z' afterwards.
    std::memset(buffer, 'Z', sizeof buffer);
    ScriptedUser user;
    user.inDialog(101)
        .type(1001, QStringLiteral("123456789012"))
        .then([](QWidget* w) {
            EXPECT_EQ(static_cast<CInputDialog*>(w)->text(), QStringLiteral("123456789"));
        })
        .key(1001, Qt::Key_Return);
    ASSERT_EQ(ZVLStdDialog_Input(nullptr, nullptr, nullptr, nullptr, buffer, 10, 0, 0), 0);
    // The explicit length of 10 brings the zero at index 9 into the comparison.
    EXPECT_EQ(std::string(buffer, 10), std::string("123456789") + '\0');
    EXPECT_EQ(buffer[10], 'Z');
}

// A maximum of zero or less returns 1 without opening a dialog, and Escape returns 1 after typing.
// In both cases the old buffer text must survive, which shows that copying waits for OK.
TEST_F(Input, NoRoomOrCancelLeavesTheBufferAsItWas) {
    char buffer[8] = "before";
    {
        // The inner block ends this user before the next script is queued.
        ScriptedUser none(std::chrono::milliseconds(500));  // a dialog would be cancelled
        EXPECT_EQ(ZVLStdDialog_Input(nullptr, "", "", "x", buffer, 0, 0, 0), 1);
        EXPECT_EQ(ZVLStdDialog_Input(nullptr, "", "", "x", buffer, -3, 0, 0), 1);
    }
    EXPECT_STREQ(buffer, "before");
    ScriptedUser user;
    user.inDialog(101).type(1001, QStringLiteral("abc")).key(0, Qt::Key_Escape);
    EXPECT_EQ(ZVLStdDialog_Input(nullptr, "", "", "", buffer, 8, 0, 0), 1);
    EXPECT_STREQ(buffer, "before");
    ScriptedUser ok;
    ok.inDialog(101).click(1);
    EXPECT_EQ(ZVLStdDialog_Input(nullptr, "", "", "nur OK", nullptr, 8, 0, 0), 0)
        << "without a buffer nothing is copied";
}

// Flag 0x4 centres on the screen and 0x8 on the parent's frame. The third row asks for 0x8 without
// a parent and must fall back to the screen.
TEST_F(Input, CentringAndTheTopmostTimer) {
    HostPage page;
    page.widget().setGeometry(100, 100, 300, 200);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const struct {
        p::HWND parent;
        std::uint32_t flags;
        QPoint centre;
    } cases[] = {
        {nullptr, 0x4, screen.center()},
        {page.handle(), 0x8, page.widget().frameGeometry().center()},
        {nullptr, 0x8, screen.center()},  // no parent window: the screen
    };
    for (const auto& c : cases) {
        // Filled inside the callback while the dialog is shown, and compared after the call has
        // returned.
        QPoint centre;
        ScriptedUser user;
        user.inDialog(101).then([&](QWidget* w) { centre = w->frameGeometry().center(); }).click(2);
        ZVLStdDialog_Input(c.parent, "", "", "", nullptr, 10, c.flags, 0);
        // QRect::center() works in whole pixels, so a distance of 2 allows one pixel of rounding
        // in x and one in y.
        EXPECT_LE((centre - c.centre).manhattanLength(), 2) << c.flags;
    }
    ScriptedUser user;
    user.inDialog(101)
        .then([](QWidget* w) {
            EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
            // qWait keeps the event loop running, which the dialog's timer needs in order to fire;
            // a plain sleep would hold it up.
            QTest::qWait(450);
            EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint) << "topmost 300 ms later";
        })
        .click(2);
    ZVLStdDialog_Input(nullptr, "", "", "", nullptr, 10, 0x2, 0);
}

// Group 9 of the look and feel configures the exchange with the host: index 0 is a mask, 1 and 2
// are the messages the host receives, and 3 is the number that asks the dialog to close. Receiving
// 1500 ends the dialog like Cancel, so the result is 1 and the buffer keeps its text.
TEST_F(Input, ASkinnedInputEndsOnTheHostsCloseRequestAndShowsTheCaptions) {
    HostPage page;
    auto& t = LookAndFeel::instance();
    t.set(9, 0, 0x1 | 0x2 | 0x4);
    t.set(9, 1, 3001);
    t.set(9, 2, 3002);
    t.set(9, 3, 1500);
    char buffer[8] = "before";
    ScriptedUser user;
    user.inDialog(101).then([](QWidget* w) {
        auto* d = static_cast<CInputDialog*>(w);
        EXPECT_EQ(d->okButton()->text(),
                  QString::fromStdString(LookAndFeel::instance().caption(0)));
        EXPECT_EQ(d->cancelButton()->text(),
                  QString::fromStdString(LookAndFeel::instance().caption(1)));
        // Posted, so that the request is handled after this callback has returned and not from
        // within it.
        p::postMessage(d->handle(), 1500);
    });
    EXPECT_EQ(ZVLStdDialog_Input(page.handle(), "", "", "", buffer, 8, ZVL_SKINNED, 0), 1);
    // Delivers whatever is still queued for the page before its messages are compared.
    QApplication::processEvents();
    EXPECT_EQ(page.messages, (std::vector<std::uint32_t>{3001, 3002}));
    EXPECT_STREQ(buffer, "before");
}

// Zero is the value that turns help off here; the selection dialogs use -1 for that. With 77 the
// parent gets exactly one WM_HELP.
TEST_F(Input, F1IsForwardedUnlessTheHelpValueIsZero) {
    for (int help : {0, 77}) {
        HostPage page;
        ScriptedUser user;
        user.inDialog(101).key(0, Qt::Key_F1).click(2);
        ZVLStdDialog_Input(page.handle(), "", "", "", nullptr, 8, 0, help);
        EXPECT_EQ(page.messages.size(), help ? 1u : 0u) << help;
        if (help) {
            EXPECT_EQ(page.messages[0], p::WM_HELP);
        }
    }
}

// Looks at the raw bytes, so the limits and any padding must be zero as well, not just the name
// and the password.
bool allZero(const ZVLAccountInfo& r) {
    const auto* b = reinterpret_cast<const unsigned char*>(&r);
    for (std::size_t i = 0; i < sizeof r; ++i) {
        if (b[i]) return false;
    }
    return true;
}

// The minimum name length is 4 and "abc" has 3 characters, so OK is refused with one message and
// the dialog stays. Cancel then clears the whole record, limits included.
TEST_F(Input, AShortAccountNameIsRefusedAndCancelZeroesTheRecord) {
    ZVLAccountInfo r = accountLimits(4, 0, 0, 0);
    ScriptedUser user;
    user.inDialog(3013)
        .then([](QWidget* w) {
            // Field 3020 takes the repeated password and stays hidden unless ZVL_ACCOUNT_RETYPE is
            // given.
            EXPECT_FALSE(w->findChild<QWidget*>(QStringLiteral("3020"))->isVisible());
            screenshot(w, "account.png");
        })
        .type(3018, QStringLiteral("abc"))
        .click(1)
        .then([this](QWidget* w) {
            EXPECT_TRUE(w->isVisible()) << "the dialog stays open";
            // The ASSERT leaves the callback if no message was recorded, so flags[0] below is not
            // read from an empty list.
            ASSERT_EQ(seam.texts, (std::vector<std::string>{"Acount-Name zu kurz!"}));
            EXPECT_EQ(seam.flags[0], p::MB_OK | p::MB_ICONERROR);
        })
        .click(2);
    EXPECT_EQ(ZVLStdDialogGetAccount(nullptr, "Konto", "Anmeldung", &r, 0, 0), 1);
    EXPECT_TRUE(allZero(r));
}

// The name "vorgabe" has 7 characters where 10 are required, yet the first OK reports just the
// differing passwords: that check comes before the length checks and ends the attempt.
TEST_F(Input, ADifferentRetypeIsReportedBeforeAnyLengthAndGoodAnswersFillTheRecord) {
    ZVLAccountInfo r = accountLimits(10, 0, 10, 0);
    std::strcpy(r.name, "vorgabe");
    ScriptedUser user;
    user.inDialog(3013)
        .then([](QWidget* w) {
            EXPECT_TRUE(w->findChild<QWidget*>(QStringLiteral("3020"))->isVisible());
            EXPECT_EQ(w->findChild<QLineEdit*>(QStringLiteral("3018"))->text(),
                      QStringLiteral("vorgabe"));
            screenshot(w, "account_retype.png");
        })
        .type(3019, QStringLiteral("geheim"))
        .type(3020, QStringLiteral("anders"))
        .click(1)
        .then([this](QWidget*) {
            EXPECT_EQ(seam.texts, (std::vector<std::string>{
                                      "Passwort und wiederholtes Passwort sind nicht gleich!"}));
        })
        .then([](QWidget* w) {
            // "kontoname1" has exactly 10 characters, so it just meets the minimum.
            w->findChild<QLineEdit*>(QStringLiteral("3018"))->setText(QStringLiteral("kontoname1"));
            w->findChild<QLineEdit*>(QStringLiteral("3019"))->setText(QStringLiteral("sehrgeheim"));
            w->findChild<QLineEdit*>(QStringLiteral("3020"))->setText(QStringLiteral("sehrgeheim"));
        })
        .click(1);
    ASSERT_EQ(ZVLStdDialogGetAccount(nullptr, "", "", &r, ZVL_ACCOUNT_RETYPE, 0), 0);
    EXPECT_STREQ(r.name, "kontoname1");
    EXPECT_STREQ(r.password, "sehrgeheim");
    EXPECT_EQ(r.minName, 10) << "the limits stay";
    EXPECT_EQ(r.name[255], '\0');
}

// Both text fields are filled to the last byte without a zero. The dialog must stop reading at the
// field's end, so 255 characters appear.
TEST_F(Input, FieldsWithoutAZeroAndANullRecordAreSafe) {
    ZVLAccountInfo r{};
    std::memset(r.name, 'n', sizeof r.name);
    std::memset(r.password, 'p', sizeof r.password);
    ScriptedUser user;
    user.inDialog(3013)
        .then([](QWidget* w) {
            auto* name = w->findChild<QLineEdit*>(QStringLiteral("3018"));
            EXPECT_EQ(name->text(), QString(255, QLatin1Char('n'))) << "read within the field";
            // The field limits bytes, not characters: 127 characters of two bytes make 254, and a
            // 128th would need 256. The cut falls between characters, leaving byte 255 unused.
            name->setText(QString(300, QChar(0xE4)));  // 600 bytes of UTF-8
            EXPECT_LE(name->text().toUtf8().size(), 255);
        })
        .click(1);
    ASSERT_EQ(ZVLStdDialogGetAccount(nullptr, "", "", &r, 0, 0), 0);
    EXPECT_EQ(std::strlen(r.name), 254u) << "127 whole characters of two bytes";
    ScriptedUser cancel;
    cancel.inDialog(3013).click(2);
    // A null record still opens the dialog: Cancel gives 1, and OK below gives 0 with nowhere to
    // store the answer.
    EXPECT_EQ(ZVLStdDialogGetAccount(nullptr, "", "", nullptr, 0, 0), 1);
    ScriptedUser ok;
    ok.inDialog(3013).type(3018, QStringLiteral("x")).click(1);
    EXPECT_EQ(ZVLStdDialogGetAccount(nullptr, "", "", nullptr, ZVL_ACCOUNT_RETYPE, 0), 0);
}

}  // namespace
