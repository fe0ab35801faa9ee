/*
 * Builds the signature library's windows from dialog units and fills them by field name; a field a
 * window does not know is ignored. The notification and PIN-entry windows only display, and refuse
 * to close on the user's request. The two questions share QuestionWindow: ask stores a callback,
 * and the buttons, keys, close box, timer and destructor all end in finish, which hands over one
 * answer per ask. A derived question supplies its text through answerText.
 */
#include "signature_windows.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace zvdialog {
namespace {

// CustomizeWindowHint switches off the default decorations, so the window gets just the title,
// system menu and close box named here, with no minimise or maximise button.
constexpr Qt::WindowFlags kFlags = Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                   Qt::WindowCloseButtonHint;

// A rectangle of the dialog template, in dialog units.
void place(QWidget* w, int x, int y, int width, int height) {
    w->setGeometry(horizontalPixels(x), verticalPixels(y), horizontalPixels(width),
                   verticalPixels(height));
}

void setUp(QWidget* w, const char* caption, int width, int height) {
    QFont base = w->font();
    base.setPointSize(8);
    w->setFont(base);
    w->setWindowTitle(QString::fromUtf8(caption));
    // The size must be fixed before the move below, which centres the window using its width and
    // height. Without a screen the window stays where it is.
    w->setFixedSize(horizontalPixels(width), verticalPixels(height));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        w->move(area.x() + (area.width() - w->width()) / 2,
                area.y() + (area.height() - w->height()) / 2);
    }
}

QLabel* label(QWidget* parent, const char* text, int x, int y, int width, int height) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setTextFormat(Qt::PlainText);  // callers' texts are never markup
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setWordWrap(true);
    place(l, x, y, width, height);
    return l;
}

void groupBox(QWidget* parent, int x, int y, int width, int height) {
    auto* g = new QGroupBox(parent);
    place(g, x, y, width, height);
    // Sent behind its siblings, so that the frame does not cover labels or buttons created before
    // it.
    g->lower();
}

}  // namespace

NotificationWindow::NotificationWindow() : QWidget(nullptr, kFlags) {
    setUp(this, "Benachrichtigung", 186, 65);
    groupBox(this, 7, 13, 172, 33);
    m_text = label(this, "", 13, 21, 160, 23);
}

void NotificationWindow::set(const std::string& field, const std::string& value) {
    if (field == "text") m_text->setText(displayText(value));
}

// The close box is shown but has no effect: the event is refused and nothing is reported.
void NotificationWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

PinEntryWindow::PinEntryWindow() : QWidget(nullptr, kFlags) {
    setUp(this, "PIN Eingabe", 186, 82);
    m_message = label(this, "Message", 7, 12, 171, 32);
    groupBox(this, 9, 47, 125, 23);
    // One line each; the label may run on to the key marks, since our font is wider than the
    // template's.
    m_label = label(this, "", 12, 56, 47, 10);
    m_label->setWordWrap(false);
    m_keys = label(this, "", 59, 56, 61, 8);
    m_keys->setWordWrap(false);
    m_timer = label(this, "", 148, 56, 20, 12);
    m_timer->setAlignment(Qt::AlignCenter);
}

// For "keys" the value is the whole echo, not an addition: "**" shows two marks, "*1*" also shows
// two, and an empty value clears the label.
void PinEntryWindow::set(const std::string& field, const std::string& value) {
    const QString text = displayText(value);
    if (field == "text") {
        m_message->setText(text);
    } else if (field == "label") {
        m_label->setText(text);
    } else if (field == "keys") {
        // Marks only: anything else the library might send is not shown.
        m_keys->setText(QString(text.count(QLatin1Char('*')), QLatin1Char('*')));
    } else if (field == "timer") {
        m_timer->setText(text);
    }
}

void PinEntryWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

QuestionWindow::QuestionWindow(int width, int height, int buttonsY, int okX, int cancelX)
    : QWidget(nullptr, kFlags) {
    setFixedSize(horizontalPixels(width), verticalPixels(height));
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    place(m_ok, okX, buttonsY, 50, 14);
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    place(m_cancel, cancelX, buttonsY, 50, 14);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    // answerText is virtual and is called at the click, so a derived window's override supplies
    // the text as it stands then. Cancel and time-out pass no text.
    connect(m_ok, &QPushButton::clicked, this, [this] { finish("ok", answerText()); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish("cancel"); });
    connect(m_timer, &QTimer::timeout, this, [this] { finish("timeout"); });
}

// The timer is a child widget object that QWidget deletes later, so finish can still stop it here.
// After an answered question this reports nothing.
QuestionWindow::~QuestionWindow() { finish("cancel"); }

// A time-out of 0 or less starts no timer, and the question then waits for the user. The return
// value comes at once; the answer arrives later through done.
bool QuestionWindow::ask(int timeoutMs, Answer done) {
    if (m_done) finish("cancel");  // a question still open is over when the next one comes
    m_done = std::move(done);
    // QWidget has a raise() too, so the base must be named.
    HelperWindow::raise();
    if (timeoutMs > 0) m_timer->start(timeoutMs);
    return true;
}

void QuestionWindow::finish(const char* answer, const std::string& text) {
    m_timer->stop();
    if (!m_done) return;
    // The callback is taken out of the member before it runs. A second finish during the call then
    // finds nothing to answer, and a new ask made from inside the callback keeps its own callback
    // instead of having it erased afterwards.
    Answer done = std::move(m_done);
    m_done = nullptr;
    done(answer, text);
}

void QuestionWindow::closeEvent(QCloseEvent* event) {
    event->ignore();  // the library closes the window; the close box answers cancel
    finish("cancel");
}

// Handles the keys that the focused child leaves unhandled. A plain QWidget, unlike QDialog, gives
// Enter and Escape no meaning of its own, so both are mapped to answers here.
void QuestionWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            finish("ok", answerText());
            return;
        case Qt::Key_Escape:
            finish("cancel");
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

// The base places the buttons from its arguments before this body runs. setUp then sets the size
// again and its values win, so the two pairs of 185 and 78 have to agree.
ConfirmWindow::ConfirmWindow() : QuestionWindow(185, 78, 57, 37, 96) {
    setUp(this, "Benachrichtigung", 185, 78);
    groupBox(this, 7, 13, 171, 33);
    m_text = label(this, "", 18, 21, 160, 23);
}

void ConfirmWindow::set(const std::string& field, const std::string& value) {
    if (field == "text") m_text->setText(displayText(value));
}

// As in ConfirmWindow, the size is given to the base and again to setUp, and both must match.
PasswordWindow::PasswordWindow() : QuestionWindow(186, 74, 53, 39, 95) {
    setUp(this, "PIN Eingabe", 186, 74);
    m_prompt = label(this, "", 7, 12, 172, 8);
    m_edit = new QLineEdit(this);
    m_edit->setEchoMode(QLineEdit::Password);
    place(m_edit, 7, 29, 172, 12);
    m_edit->setFocus();
}

void PasswordWindow::set(const std::string& field, const std::string& value) {
    if (field == "title") {
        setWindowTitle(displayText(value));
    } else if (field == "prompt") {
        m_prompt->setText(displayText(value));
    }
}

// Returns the typed text itself as UTF-8, since the echo mode masks only the display. It is read
// for an OK only, so a cancelled or timed-out question does not pass it on.
std::string PasswordWindow::answerText() const { return m_edit->text().toStdString(); }

}  // namespace zvdialog
