// Widgets as windows, pumping, the builder and the scripted user, on the offscreen platform.
#include "zv/platform/window_qt.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <thread>

#include "zv/testsupport/qt_environment.h"
#include "zv/testsupport/scripted_user.h"
#include "zv/testsupport/window_recorders.h"

using namespace zv::platform;
using zv::testsupport::ScriptedUser;

namespace {

// Static initialisation makes this call before main() runs, and so ahead of the first test.
const auto* const kQt = zv::testsupport::addQtEnvironment("window_qt_tests");

// A widget window that records what its handler sees.
struct Recorded {
    std::vector<std::uint32_t> messages;
    // The handler keeps a pointer to this object, which must therefore stay in place while
    // messages can still arrive. It answers WM_USER + 5 with 55; an empty result leaves the
    // message to the default handling.
    MessageHandler handler() {
        return [this](std::uint32_t m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            messages.push_back(m);
            return m == WM_USER + 5 ? std::optional<LRESULT>(55) : std::nullopt;
        };
    }
};

// A send from the window's own thread runs the handler before it returns, while a post stays
// queued until events are pumped.
TEST(WidgetWindows, SendRunsAtOncePostWaitsForThePump) {
    QWidget w;
    Recorded r;
    const HWND h = attachWindow(&w, r.handler());
    ASSERT_TRUE(isWindow(h));
    EXPECT_EQ(windowHandle(&w), h);
    EXPECT_EQ(windowWidget(h), &w);
    EXPECT_EQ(attachWindow(&w), h) << "one handle per widget";

    EXPECT_EQ(sendMessage(h, WM_USER + 5), 55);
    EXPECT_EQ(r.messages, (std::vector<std::uint32_t>{WM_USER + 5}));
    EXPECT_TRUE(postMessage(h, WM_USER + 6));
    EXPECT_EQ(r.messages.size(), 1u) << "posted: not yet";
    pumpWindow(&w);
    EXPECT_EQ(r.messages, (std::vector<std::uint32_t>{WM_USER + 5, WM_USER + 6}));
}

// pumpWindow() must deliver only what belongs to its own window, so code that pumps does not set
// off handlers or timers elsewhere.
TEST(WidgetWindows, PumpingOneWindowRunsNothingOfAnother) {
    QWidget mine;
    QWidget other;
    Recorded rm;
    Recorded ro;
    const HWND hm = attachWindow(&mine, rm.handler());
    const HWND ho = attachWindow(&other, ro.handler());
    bool timerRan = false;
    QTimer::singleShot(0, &other, [&] { timerRan = true; });
    postMessage(ho, WM_USER + 1);
    postMessage(hm, WM_USER + 2);
    pumpWindow(&mine);
    EXPECT_EQ(rm.messages, (std::vector<std::uint32_t>{WM_USER + 2}));
    EXPECT_TRUE(ro.messages.empty());
    EXPECT_FALSE(timerRan);
    // A full round of event processing then delivers the other window's post, which shows it was
    // held back and not lost.
    QApplication::processEvents();
    EXPECT_EQ(ro.messages, (std::vector<std::uint32_t>{WM_USER + 1}));
}

TEST(WidgetWindows, ASendFromAnotherThreadIsPostedAndAnswersZero) {
    QWidget w;
    Recorded r;
    const HWND h = attachWindow(&w, r.handler());
    // Starts at -1 so that the 0 checked below must have come from the send.
    LRESULT answer = -1;
    // The join blocks the GUI thread, so a send that waited for the handler would hang here. It
    // returns at once and the message is left for the pump.
    std::thread([&] { answer = sendMessage(h, WM_USER + 5); }).join();
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(r.messages.empty());
    pumpWindow(&w);
    EXPECT_EQ(r.messages, (std::vector<std::uint32_t>{WM_USER + 5}));
}

// A post still queued when the widget dies must not reach the handler, which the later
// processEvents() would reveal.
TEST(WidgetWindows, TheHandleGoesWithTheWidgetAndPendingPostsAreDropped) {
    auto* w = new QWidget;
    Recorded r;
    const HWND h = attachWindow(w, r.handler());
    postMessage(h, WM_USER);
    delete w;
    EXPECT_FALSE(isWindow(h));
    EXPECT_FALSE(postMessage(h, WM_USER));
    QApplication::processEvents();
    EXPECT_TRUE(r.messages.empty());
}

TEST(WidgetWindows, CloseEnableTopmostAndRectangles) {
    QWidget w;
    const HWND h = attachWindow(&w);
    w.resize(120, 80);
    w.show();
    EXPECT_FALSE(enableWindow(h, false));
    EXPECT_FALSE(w.isEnabled());
    EXPECT_TRUE(enableWindow(h, true));
    EXPECT_TRUE(setWindowTopmost(h, true));
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    // Changing window flags hides a widget in Qt, so a visible window has to be shown again after
    // it is made topmost.
    EXPECT_TRUE(w.isVisible());
    Rect client;
    ASSERT_TRUE(getClientRect(h, &client));
    EXPECT_EQ(client, (Rect{0, 0, 120, 80}));
    EXPECT_EQ(sendMessage(h, WM_CLOSE), 0);
    EXPECT_FALSE(w.isVisible()) << "WM_CLOSE without a handler closes";
}

TEST(Resources, BitmapsAndIconsLiveUntilDeleted) {
    QPixmap p(10, 7);
    p.fill(Qt::red);
    const HBITMAP b = createBitmap(p);
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(b), 0xFFFFFFFFu);
    EXPECT_EQ(bitmapPixmap(b).size(), QSize(10, 7));
    // The bitmap's number is valid, but a lookup as an icon finds nothing: the kind counts as well
    // as the value.
    EXPECT_TRUE(iconOf(handleFromValue<HICON>(handleValue(b))).isNull()) << "a bitmap is no icon";
    EXPECT_TRUE(deleteBitmap(b));
    EXPECT_TRUE(bitmapPixmap(b).isNull());
    EXPECT_FALSE(deleteBitmap(b));
    const HICON i = createIcon(QIcon(p));
    EXPECT_FALSE(iconOf(i).isNull());
    EXPECT_TRUE(destroyIcon(i));
    // The round trip must bring back the same number, which it would not if red and blue were
    // swapped in one direction only.
    EXPECT_EQ(toColorref(toQColor(0xDEDAD7)), 0xDEDAD7u);
}

TEST(Resources, TemplateFacesMapToOurFonts) {
    const QFont mono = templateFont("Courier New", 10);
    EXPECT_EQ(mono.family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(mono.pixelSize(), 12);
    // QFontInfo describes the font actually found, whereas QFont only repeats what was asked for.
    EXPECT_TRUE(QFontInfo(mono).fixedPitch());
    EXPECT_EQ(templateFont("MS Sans Serif", 8), QApplication::font());
    const BaseUnits b = baseUnits(QApplication::font());
    EXPECT_GT(b.x, 2);
    EXPECT_GT(b.y, b.x);
}

// Shared by the builder and script tests below. The buttons 1 and 2 are the ones clicked and the
// edit 1002 the one typed into; the others cover further kinds and styles.
constexpr ControlTemplate kControls[] = {
    {1, ControlKind::PushButton, "OK", 100, 65, 50, 14, style::Default},
    {2, ControlKind::PushButton, "Cancel", 155, 65, 50, 14},
    {3000, ControlKind::Text, "centred", 5, 5, 200, 30, style::Centre},
    {3023, ControlKind::ComboBox, nullptr, 5, 40, 200, 55},
    {1001, ControlKind::Edit, "multi", 5, 30, 170, 35, style::MultiLine},
    {1002, ControlKind::Edit, nullptr, 5, 70, 170, 14, style::Password},
    {3004, ControlKind::TreeView, nullptr, 10, 30, 190, 110, style::CheckBoxes},
    {3009, ControlKind::Edit, nullptr, 5, 110, 100, 14, style::Hidden | style::Disabled},
};
// The size of 212 by 86 is in dialog units, so the pixel size depends on the font.
constexpr DialogTemplate kDialog{
    3018,     "Please select one of...", 212, 86, dialog_style::SystemMenu, "MS Sans Serif", 8,
    kControls};

TEST(Templates, TheBuilderNamesControlsByIdAndPlacesThemInDialogUnits) {
    QDialog d;
    // The factory supplies control 2 and returns null for the rest, which leaves those to the
    // builder. Control 2 must still be found by its id, so the builder names supplied widgets too.
    buildDialog(d, kDialog, [](const ControlTemplate& c, QWidget* parent) -> QWidget* {
        return c.id == 2 ? new QPushButton(QStringLiteral("mine"), parent) : nullptr;
    });
    EXPECT_EQ(d.objectName(), QStringLiteral("3018"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Please select one of..."));
    const BaseUnits b = baseUnits(d.font());
    EXPECT_EQ(d.size(), QSize(mulDiv(212, b.x, 4), mulDiv(86, b.y, 8)));
    auto* ok = control<QPushButton>(&d, 1);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(ok->geometry(), toQRect(controlRect(kControls[0], b)));
    EXPECT_EQ(control<QPushButton>(&d, 2)->text(), QStringLiteral("mine"));
    EXPECT_TRUE(control<QLabel>(&d, 3000)->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(control<QComboBox>(&d, 3023));
    EXPECT_TRUE(control<QPlainTextEdit>(&d, 1001));
    EXPECT_EQ(control<QLineEdit>(&d, 1002)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(control<QTreeWidget>(&d, 3004));
    // control() checks the class as well as the id, and gives null when the class differs.
    EXPECT_EQ(control<QLabel>(&d, 3004), nullptr) << "of another class";
    // Children of a window that is not shown count as invisible, so the check on the hidden
    // control means something only after this.
    d.show();
    EXPECT_FALSE(control<QWidget>(&d, 3009)->isVisible());
    EXPECT_FALSE(control<QWidget>(&d, 3009)->isEnabled());
    EXPECT_TRUE(ok->isVisible());
}

// An entry with id 0 and no text is a separator. The ampersand marks the letter used as mnemonic.
constexpr MenuItemTemplate kMenu[] = {
    {57643, "&Undo"},
    {0, nullptr},
    {57635, "Cu&t"},
    {57634, "&Copy"},
};

// The id is stored twice: as object name, where ScriptedUser::choose() looks for it, and as data,
// which code reads from the chosen action.
TEST(Templates, MenusCarryTheirIdsAndSeparators) {
    QWidget owner;
    QMenu* m = buildMenu(kMenu, &owner);
    const auto actions = m->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[3]->objectName(), QStringLiteral("57634"));
    EXPECT_EQ(actions[3]->data().toInt(), 57634);
}

// The source format is name|patterns pairs ended by an extra bar. "*.*" becomes "*", semicolons
// become spaces and pairs are joined by ";;". Patterns already shown in brackets in the name are
// replaced, not repeated; "Texts" has none and gains them.
TEST(Seam, CallersFiltersAndDefaultExtensionsBecomeQtOnes) {
    EXPECT_EQ(qtFileFilter("all Files (*.*)|*.*||"), QStringLiteral("all Files (*)"));
    EXPECT_EQ(qtFileFilter("DLLs (*.dll)|*.dll|alle Dateien (*.*)|*.*||"),
              QStringLiteral("DLLs (*.dll);;alle Dateien (*)"));
    EXPECT_EQ(qtFileFilter("Texts|*.txt;*.log||"), QStringLiteral("Texts (*.txt *.log)"));
    EXPECT_EQ(qtFileFilter(""), QString());
    for (const char* e : {"*.log", ".log", "log"})
        EXPECT_EQ(qtDefaultSuffix(e), QStringLiteral("log")) << e;
    EXPECT_EQ(qtDefaultSuffix(""), QString());
}

// The click on 2 does not return until the message box is answered, so the "No" step has to run
// while the click step is still in progress.
TEST(ScriptedUsers, AnswerNestedModalsInTurn) {
    QDialog outer;
    buildDialog(outer, kDialog);
    int boxAnswer = 0;
    QObject::connect(control<QPushButton>(&outer, 2), &QPushButton::clicked, [&] {
        boxAnswer =
            dialogSeam().messageBox(&outer, "Sure?", "Question", MB_YESNO | MB_ICONQUESTION);
    });
    QObject::connect(control<QPushButton>(&outer, 1), &QPushButton::clicked, &outer,
                     &QDialog::accept);
    // The script must be complete before exec(), which blocks this function until the dialog ends.
    ScriptedUser user;
    user.inDialog(3018).type(1002, QStringLiteral("abc")).click(2);
    user.inMessageBox().press(QStringLiteral("No"));
    user.inDialog(3018).click(1);
    EXPECT_EQ(outer.exec(), QDialog::Accepted);
    EXPECT_TRUE(user.done());
    EXPECT_EQ(boxAnswer, IDNO);
    EXPECT_EQ(control<QLineEdit>(&outer, 1002)->text(), QStringLiteral("abc"));
}

// The menu opens inside the click handler, so the choice must be made while the click is still
// blocked in QMenu::exec().
TEST(ScriptedUsers, ChooseFromAPopupMenu) {
    QDialog d;
    buildDialog(d, kDialog);
    QMenu* menu = buildMenu(kMenu, &d);
    // The first entry is disabled to show that the command is found by its id and not by its
    // position.
    menu->actions()[0]->setEnabled(false);
    QAction* chosen = nullptr;
    QObject::connect(control<QPushButton>(&d, 1), &QPushButton::clicked, [&] {
        chosen = menu->exec(d.mapToGlobal(QPoint(5, 5)));
        d.accept();
    });
    ScriptedUser user;
    user.inDialog(3018).click(1);
    user.inMenu().choose(57634);
    d.exec();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->data().toInt(), 57634);
}

// The only step types a letter and nothing closes the dialog. After 100 ms idle the dialog is
// rejected, and exec() returns Rejected.
TEST(ScriptedUsers, TheWatchdogCancelsAModalTheScriptLeavesOpen) {
    QDialog d;
    buildDialog(d, kDialog);
    int result = -1;
    // The macro wants exactly one failure from the block. The user is destroyed inside it, so a
    // second report from the destructor would count as well.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedUser user(std::chrono::milliseconds(100));
            user.inDialog(3018).type(1002, QStringLiteral("x"));
            result = d.exec();
        },
        "left open");
    EXPECT_EQ(result, QDialog::Rejected);
}

// The open dialog is no message box, so the step never matches. The idle timer starts only after
// the last step is handed out, so the 300 ms total is what ends this run.
TEST(ScriptedUsers, AWindowThatNeverComesFailsAndNothingHangs) {
    QDialog d;
    buildDialog(d, kDialog);
    int result = -1;
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedUser user(std::chrono::milliseconds(100), std::chrono::milliseconds(300));
            user.inMessageBox().press(QStringLiteral("OK"));
            result = d.exec();
        },
        "took too long");
    EXPECT_EQ(result, QDialog::Rejected);
}

}  // namespace
