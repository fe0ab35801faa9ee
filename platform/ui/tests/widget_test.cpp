// The helper's windows, driven in-process by the same lines the library sends, on Qt's
// offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>

#include "dialog_session.h"
#include "form_window.h"
#include "reader_pictures.h"
#include "signature_windows.h"
#include "zv/testsupport/qt_environment.h"

namespace {

// The call is made for its effect, during static initialisation and so ahead of the test bodies;
// the pointer is not read again.
const auto* const kQt = zv::testsupport::addQtEnvironment("ui_widget_tests");

// Holds one session and what it reported. GoogleTest builds a new fixture for each test, so window
// ids such as 8 can be used again in another test without meeting an old window.
class HelperSession : public ::testing::Test {
  protected:
    zvdialog::DialogSession session{[this](const std::string& l) { reports.push_back(l); }};
    // In the order the session sent them. Several tests compare the whole vector, so an unexpected
    // extra report fails them as a missing one does.
    std::vector<std::string> reports;

    // Sends the lines in order, then runs the event loop so that shows, paints and queued signals
    // are done before the test looks. ASSERT_TRUE leaves only this helper: after a refused line
    // the remaining ones are not sent, but the test body goes on.
    void feed(std::initializer_list<std::string> lines) {
        for (const auto& l : lines) ASSERT_TRUE(session.handleLine(l)) << l;
        QApplication::processEvents();
    }

    // Null for an id without a window, so callers assert the result before they use it.
    QWidget* widget(std::uint32_t id) {
        zvdialog::HelperWindow* w = session.window(id);
        return w ? w->widget() : nullptr;
    }
};

// Pixels of the image inside box that are dark, as text is.
int darkPixels(const QImage& image, const QRect& box) {
    int dark = 0;
    // QRect's bottom() and right() are the last row and column inside the box, hence <=. The
    // image's size is a second limit, because the box may reach past it.
    for (int y = box.top(); y <= box.bottom() && y < image.height(); ++y) {
        for (int x = box.left(); x <= box.right() && x < image.width(); ++x) {
            // qGray weighs the channels as (11r + 16g + 5b) / 32. The prompt's line colour (223,
            // 223, 13) gives 190 and does not count; pure red gives 87 and does.
            if (qGray(image.pixel(x, y)) < 100) ++dark;
        }
    }
    return dark;
}

// An empty path is noted as a failure but still returned; the callers that read the picture back
// stop at their isNull() check.
std::string savePng(QWidget* w, const char* name) {
    const std::string path = zv::testsupport::saveScreenshot(w, ZV_TEST_OUTPUT_DIR, name);
    EXPECT_FALSE(path.empty()) << name;
    return path;
}

TEST_F(HelperSession, PromptWindowScreenshotWithGermanTexts) {
    // What a PERFORM VERIFICATION with the display notice and a keypad reader sends.
    feed({
        "OPEN 1 prompt",
        "SET 1 title CT-API: Sichere Eingabe der PIN",
        "SET 1 text Bitte geben Sie Ihre PIN am Chipkartenterminal ein und best\xC3\xA4tigen Sie "
        "mit der Eingabetaste.%0D%0A%0D%0ABitte beachten Sie das Display des Lesers!",
        "SET 1 textColoured 0",
        "SET 1 picture 104",
        "SET 1 lineVisible 1",
        "SET 1 lineColoured 1",
        "SET 1 cancelVisible 1",
        "SET 1 line ###",
        "SET 1 layout 0",
    });
    QWidget* w = widget(1);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("CT-API: Sichere Eingabe der PIN"));
    // The cast is unchecked: it is right only because window 1 was opened as a prompt. The same
    // holds for the other casts of session.window(), whose type has to follow the kind in the OPEN
    // line.
    auto* prompt = static_cast<zvdialog::PromptWindow*>(session.window(1));
    EXPECT_EQ(prompt->lineLabel()->text(), QStringLiteral("###"));

    const std::string path = savePng(w, "prompt_window_de.png");
    ASSERT_TRUE(std::filesystem::exists(path));
    const QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    QSet<QRgb> colours;
    // Looks at every second pixel in both directions, a quarter of the image, which is enough to
    // tell drawn text and a picture from an evenly filled window.
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 20) << "not a blank window";
    // These are window coordinates and they are used on the screenshot as they stand, which needs
    // one image pixel per window unit.
    const auto& g = prompt->geometryNow();
    const QRect textBox(g.text.x, g.text.y, g.text.width, g.text.height);
    EXPECT_GT(darkPixels(image, textBox), 50) << "the instruction text is drawn";
    // Two pixels in from the corner, clear of the outermost pixels of the box.
    const QPoint lineCorner(g.line.x + 2, g.line.y + 2);
    EXPECT_EQ(image.pixelColor(lineCorner), QColor(223, 223, 13)) << "the coloured large line";
    EXPECT_EQ(w->height(), g.clientHeight);
}

TEST_F(HelperSession, OnlyTheCancelButtonReportsAndNothingClosesThePrompt) {
    feed({"OPEN 4 prompt", "SET 4 line *", "SET 4 cancelVisible 1"});
    QWidget* w = widget(4);
    ASSERT_TRUE(w);
    QTest::keyClick(w, Qt::Key_Return);
    QTest::keyClick(w, Qt::Key_Escape);
    w->close();
    // Lets a queued hide or report take effect first; without it the two checks below could pass
    // too early.
    QApplication::processEvents();
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(reports.empty());

    auto* prompt = static_cast<zvdialog::PromptWindow*>(session.window(4));
    // The click has to give exactly one report, although Return, Escape and close() came before
    // it.
    QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(reports, (std::vector<std::string>{"CANCEL 4"}));
    EXPECT_TRUE(w->isVisible()) << "cancel only tells the library";

    // The prompt goes only on this line. w and prompt are left alone afterwards, as the session no
    // longer has the window.
    feed({"CLOSE 4"});
    EXPECT_EQ(session.window(4), nullptr);
}

TEST_F(HelperSession, ProgressWindowShowsStateAndReportsCancel) {
    // The position 250 lies beyond the end of the range on purpose: it has to show as a full bar.
    feed({"OPEN 2 progress", "SET 2 title Suche nach Chipkartenterminals", "SET 2 device COM1",
          "SET 2 pos 250", "SET 2 cancelVisible 1"});
    QWidget* w = widget(2);
    ASSERT_TRUE(w);
    const std::string path = savePng(w, "progress_window_de.png");
    const QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    int red = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Adds 1 for each pixel that is exactly pure red; blended edge pixels do not count.
        for (int x = 0; x < image.width(); ++x) red += image.pixelColor(x, y) == QColor(255, 0, 0);
    }
    EXPECT_GT(red, 100) << "a full red bar: the position is clamped to 100";
    auto* progress = static_cast<zvdialog::ProgressWindow*>(session.window(2));
    QTest::mouseClick(progress->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(reports, (std::vector<std::string>{"CANCEL 2"}));
    EXPECT_TRUE(w->isVisible());
}

TEST_F(HelperSession, AFormReportsWhatTheUserDoesAndNothingTheLibrarySet) {
    // The order matters: a control comes before its items, and the items before the selection that
    // names one by index. Controls 77, of an unknown kind, and 78, with a width of 99999, are
    // passed over without ending the session, so feed still succeeds and controlWidget gives null
    // for both.
    feed({"OPEN 8 form", "SET 8 caption Port Eigenschaften", "SET 8 size 292 175",
          "CONTROL 8 1 defbutton 180 155 50 14 OK", "CONTROL 8 2 button 235 155 50 14 Abbrechen",
          "CONTROL 8 1014 editcombo 80 30 150 60 ", "CONTROL 8 3001 list 10 60 150 60 ",
          "CONTROL 8 1017 check 10 130 60 10 Popup", "CONTROL 8 77 unknown 0 0 1 1 x",
          "CONTROL 8 78 label 0 0 99999 1 too large", "ITEM 8 1014 COM1", "ITEM 8 1014 COM3",
          "ITEM 8 3001 Reader A", "ITEM 8 3001 Reader B%0AC", "SET 8 select.3001 0",
          "SET 8 text.1014 COM9", "SET 8 checked.1017 1", "SET 8 enabled.2 0", "RUN 8"});
    auto* f = static_cast<zvdialog::FormWindow*>(session.window(8));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->isVisible());
    EXPECT_EQ(f->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(f->windowTitle(), QStringLiteral("Port Eigenschaften"));
    EXPECT_EQ(f->controlWidget(77), nullptr);
    EXPECT_EQ(f->controlWidget(78), nullptr);
    // controlWidget returns a plain widget; the casts here rest on the kinds sent above: list,
    // editcombo and check.
    auto* list = static_cast<QListWidget*>(f->controlWidget(3001));
    ASSERT_EQ(list->count(), 2) << "an entry with a line break stays one entry";
    EXPECT_EQ(list->currentRow(), 0);
    auto* combo = static_cast<QComboBox*>(f->controlWidget(1014));
    EXPECT_EQ(combo->currentText(), QStringLiteral("COM9"));
    EXPECT_TRUE(static_cast<QCheckBox*>(f->controlWidget(1017))->isChecked());
    EXPECT_FALSE(f->controlWidget(2)->isEnabled());
    // Selecting, setting text and checking change the same widgets a user would, so the form has
    // to tell its own changes from the user's. An echo here would reach the library as input
    // nobody made.
    EXPECT_TRUE(reports.empty()) << "what the library set is not reported back";
    savePng(f, "form_window.png");

    // Called on the widget itself and not through a SET line, so this change does count as the
    // user's. It comes first, which is why reports[0] below is the selection of row 1.
    list->setCurrentRow(1);  // as the user's click does
    // visualItemRect answers in the viewport's coordinates, so the clicks go to the viewport and
    // not to the list widget around it.
    const QPoint second = list->visualItemRect(list->item(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, second);
    // The key is added behind the text the library set: COM9 becomes COM90.
    QTest::keyClicks(combo->lineEdit(), "0");
    // Clicks near the left edge, where the box and its caption are, instead of the middle of a
    // possibly wider widget. The box was checked by the library, so the click reports 0.
    QTest::mouseClick(f->controlWidget(1017), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(f->controlWidget(1), Qt::LeftButton);
    // Escape and close() each report a close under control number 0, the form itself, which makes
    // the two counted below.
    QTest::keyClick(f, Qt::Key_Escape);
    f->close();
    QApplication::processEvents();
    EXPECT_TRUE(f->isVisible()) << "only the library closes a form";
    // Stops the test before reports[0] is read from too short a list. Apart from that first entry
    // the events are searched for at any place, so further reports between them do no harm.
    ASSERT_GE(reports.size(), 6u);
    EXPECT_EQ(reports[0], "EVENT 8 3001 select 1");
    EXPECT_NE(std::find(reports.begin(), reports.end(), "EVENT 8 3001 dblclick"), reports.end());
    EXPECT_NE(std::find(reports.begin(), reports.end(), "EVENT 8 1014 change COM90"),
              reports.end());
    EXPECT_NE(std::find(reports.begin(), reports.end(), "EVENT 8 1017 check 0"), reports.end());
    EXPECT_NE(std::find(reports.begin(), reports.end(), "EVENT 8 1 click"), reports.end());
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "EVENT 8 0 close"), 2);
    feed({"CLOSE 8"});
    EXPECT_EQ(session.window(8), nullptr);
}

TEST_F(HelperSession, AnswersTheLibraryAndIgnoresWhatItCannotUse) {
    // Window 3 has a kind the session does not open: it reports GONE, and the later ASK is
    // answered with cancel at once instead of after 20000. Lines for the unknown window 77, the
    // garbage and the OPEN with id 0 bring no report. The bad values for window 5 leave it open,
    // and as a prompt takes no question its ASK also ends in cancel.
    feed({"HELLO 1", "PING 9", "OPEN 3 question", "ASK 3 20000", "SET 77 title nobody",
          "KEY 77 mark", "garbage", "OPEN 0 prompt", "OPEN 5 prompt", "SET 5 picture 999",
          "SET 5 layout x", "SET 5 lineVisible maybe", "ASK 5 0"});
    EXPECT_EQ(reports, (std::vector<std::string>{"READY 1", "PONG 9", "GONE 3", "RESULT 3 cancel",
                                                 "RESULT 5 cancel"}));
    EXPECT_EQ(session.window(3), nullptr);
    EXPECT_NE(session.window(5), nullptr);
    // Sent directly because false is the expected answer here, which feed would count as a
    // failure.
    EXPECT_FALSE(session.handleLine("QUIT"));
}

TEST_F(HelperSession, NotificationAndPinEntryScreenshots) {
    // No title is sent, so the titles checked below are the windows' own. The literals are split
    // after \xBC and \x9F because a hex escape takes in all hex digits that follow: without the
    // break, \xBC would swallow the b and e of "ber".
    feed({"OPEN 6 notification", "SET 6 text PIN falsch.%0ABitte Vorgang wiederholen.",
          "OPEN 7 pinentry",
          "SET 7 text Bitte geben Sie Ihre Signatur-PIN \xC3\xBC"
          "ber die Tastatur Ihres "
          "Kartenlesers ein und dr\xC3\xBC"
          "cken Sie anschlie\xC3\x9F"
          "end die "
          "Best\xC3\xA4tigungstaste.",
          "SET 7 label PIN Eingabe:", "SET 7 keys ****", "SET 7 timer 27"});
    QWidget* note = widget(6);
    QWidget* pin = widget(7);
    ASSERT_TRUE(note && pin);
    EXPECT_EQ(note->windowTitle(), QStringLiteral("Benachrichtigung"));
    EXPECT_EQ(pin->windowTitle(), QStringLiteral("PIN Eingabe"));
    EXPECT_TRUE(pin->windowFlags() & Qt::WindowStaysOnTopHint);
    auto* entry = static_cast<zvdialog::PinEntryWindow*>(session.window(7));
    EXPECT_EQ(entry->keysLabel()->text(), QStringLiteral("****"));
    EXPECT_EQ(entry->timerLabel()->text(), QStringLiteral("27"));
    // Of 12*4 only the one mark is left; the digits are dropped, not turned into marks.
    feed({"SET 7 keys 12*4"});
    EXPECT_EQ(entry->keysLabel()->text(), QStringLiteral("*")) << "marks only, never digits";
    feed({"SET 7 keys ****"});
    for (auto [w, name] :
         {std::pair{note, "notification_de.png"}, std::pair{pin, "pin_entry_de.png"}}) {
        const QImage image(QString::fromStdString(savePng(w, name)));
        ASSERT_FALSE(image.isNull());
        EXPECT_GT(darkPixels(image, image.rect()), 100) << name << ": the texts are drawn";
    }
    feed({"CLOSE 6", "CLOSE 7"});
    EXPECT_EQ(session.window(6), nullptr);
}

TEST_F(HelperSession, QuestionsAnswerOkCancelOrTimeout) {
    // One window is asked three times and has to answer each question once: by the OK button, by
    // Escape and by running out of time.
    feed({"OPEN 8 confirm", "SET 8 text Signatur soll erzeugt werden?%0ABitte best\xC3\xA4tigen.",
          "ASK 8 20000"});
    auto* confirm = static_cast<zvdialog::ConfirmWindow*>(session.window(8));
    ASSERT_TRUE(confirm);
    savePng(confirm, "confirm_de.png");
    QTest::mouseClick(confirm->okButton(), Qt::LeftButton);
    // A limit of 0 sets no time-out: the question stays open until the key arrives.
    feed({"ASK 8 0"});
    QTest::keyClick(confirm, Qt::Key_Escape);
    feed({"ASK 8 30"});
    // Waits with the event loop running, so the 30 ms timer can fire; a plain sleep would hold it
    // back.
    QTest::qWait(200);
    feed({"OPEN 9 password", "SET 9 title PIN Eingabe",
          "SET 9 prompt Bitte geben Sie die alte CSA-PIN ein", "ASK 9 0"});
    auto* password = static_cast<zvdialog::PasswordWindow*>(session.window(9));
    ASSERT_TRUE(password);
    EXPECT_EQ(password->edit()->echoMode(), QLineEdit::Password);
    // The percent sign comes back as %25 in the report, while the space stays, since the answer's
    // text is the last part of the line.
    QTest::keyClicks(password->edit(), "ab 1%");
    // The old CSA password's dialog as the alphanumeric change shows it, the text masked.
    const QImage shot(QString::fromStdString(savePng(password, "old_csa_password_de.png")));
    ASSERT_FALSE(shot.isNull());
    EXPECT_GT(darkPixels(shot, shot.rect()), 100) << "the prompt is drawn";
    QTest::mouseClick(password->okButton(), Qt::LeftButton);
    feed({"ASK 9 0"});
    QTest::mouseClick(password->cancelButton(), Qt::LeftButton);
    // A question the library closes while it is open still gets its answer.
    feed({"ASK 9 0", "CLOSE 9"});
    // Six questions, six results, in the order asked.
    EXPECT_EQ(reports, (std::vector<std::string>{"RESULT 8 ok", "RESULT 8 cancel",
                                                 "RESULT 8 timeout", "RESULT 9 ok ab 1%25",
                                                 "RESULT 9 cancel", "RESULT 9 cancel"}));
}

TEST(ReaderPictures, EveryPictureIsDrawnInItsSize) {
    const struct {
        int number;
        int width;
        int height;
    } cases[] = {
        {102, 135, 115}, {103, 135, 115}, {104, 135, 115}, {105, 135, 115}, {107, 117, 111}};
    // QPixmap needs a running QGuiApplication, so this test depends on the Qt environment too,
    // though it opens no window.
    for (const auto& c : cases) {
        const QPixmap p = zvdialog::readerPicture(c.number);
        EXPECT_EQ(p.size(), QSize(c.width, c.height)) << c.number;
    }
    // A number without a picture gives a null pixmap, which callers can test for.
    EXPECT_TRUE(zvdialog::readerPicture(106).isNull());
}

}  // namespace
