/*
 * Implements the prompt and progress windows of the helper, which are driven by named fields with
 * string values. set parses the value as a number once, and a field that needs a number matches
 * only if that worked, so a malformed value falls through without effect. The cancel buttons call
 * back to the owner and leave the window open, and close events are ignored, so a window lives
 * until its owner destroys it. The prompt keeps its layout in m_geometry, which must agree with
 * what its labels and button show.
 */
#include "dialog_windows.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <charconv>
#include <optional>

#include "reader_pictures.h"

namespace zvdialog {
namespace {

const QColor kHighlight(223, 223, 13);
constexpr int kFirstPicture = 102;

// The whole string must be a number: an empty value, "12x" and an overflow give nothing, while
// "-5" is accepted.
std::optional<long> number(const std::string& value) {
    long n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return n;
}

// A label paints no background unless autofill is on. Switching off also puts back the parent's
// window colour, so the label must have a parent.
void colour(QLabel* label, bool on) {
    label->setAutoFillBackground(on);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window,
                     on ? kHighlight : label->parentWidget()->palette().color(QPalette::Window));
    label->setPalette(palette);
}

void place(QWidget* w, const Box& b) { w->setGeometry(b.x, b.y, b.width, b.height); }

// Uses the size the window has now, so the size must be set first. With an area 1920 wide starting
// at 0 and a window 400 wide, x becomes 760. Without a screen the window is not moved.
void centreOnScreen(QWidget* w) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        w->move(area.x() + (area.width() - w->width()) / 2,
                area.y() + (area.height() - w->height()) / 2);
    }
}

// Texts of callers are shown as they are: never read as markup.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

QString displayText(const std::string& text) {
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // Pairs go first; replacing single '\r' characters first would turn "\r\n" into two line
    // breaks.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

// w is a plain QWidget pointer, so w->raise() is Qt's function and not a call back into this one.
// show comes first because a hidden window cannot be activated.
void HelperWindow::raise() {
    QWidget* w = widget();
    w->show();
    w->raise();
    w->activateWindow();
}

// CustomizeWindowHint switches off the default title bar hints, so the wanted ones are listed one
// by one. m_geometry starts from the initial layout and is applied once the child widgets exist.
PromptWindow::PromptWindow(Cancelled onCancel)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint),
      m_onCancel(std::move(onCancel)),
      m_geometry(initialPromptGeometry()) {
    QFont base = font();
    base.setPointSize(8);
    setFont(base);
    setWindowTitle(QStringLiteral("VEDA CT-API"));

    m_text = plainLabel(this);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_text->setWordWrap(true);

    m_line = plainLabel(this);
    m_line->setAlignment(Qt::AlignCenter);
    QFont large = base;
    large.setWeight(QFont::DemiBold);
    large.setPointSize(base.pointSize() * 2);
    m_line->setFont(large);

    m_picture = new QLabel(this);
    m_picture->setAlignment(Qt::AlignCenter);
    m_picture->setPixmap(readerPicture(kFirstPicture));

    m_cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    m_cancel->setAutoDefault(false);
    m_cancel->hide();
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_onCancel) m_onCancel();
    });

    applyGeometry();
    // Comes after applyGeometry, which fixes the size that centring relies on.
    centreOnScreen(this);
}

// Brings the widgets in line with m_geometry, visibility included. A flag changed on a widget but
// not in m_geometry would be undone by the next layout.
void PromptWindow::applyGeometry() {
    place(m_text, m_geometry.text);
    place(m_line, m_geometry.line);
    place(m_picture, m_geometry.picture);
    place(m_cancel, m_geometry.cancel);
    m_line->setVisible(m_geometry.lineVisible);
    m_cancel->setVisible(m_geometry.cancelVisible);
    // Position and width stay; the height follows the layout.
    setFixedSize(horizontalPixels(287), m_geometry.clientHeight);
}

// Sets both labels from their flags, so it can be called after a change to either.
void PromptWindow::paintColours() {
    colour(m_text, m_textColoured);
    colour(m_line, m_lineColoured);
}

void PromptWindow::set(const std::string& field, const std::string& value) {
    const auto n = number(value);
    if (field == "title") {
        setWindowTitle(displayText(value));
    } else if (field == "text") {
        m_text->setText(displayText(value));
    } else if (field == "line") {
        // The unconverted text is kept because arrangePrompt takes it for the layout. A new line
        // therefore affects the geometry only when a layout field follows it.
        m_lineText = value;
        m_line->setText(displayText(value));
        // Paints at once, without waiting for the event loop to get to it.
        m_line->repaint();
    } else if (field == "lineVisible" && n) {
        m_geometry.lineVisible = *n != 0;
        m_line->setVisible(m_geometry.lineVisible);
    } else if (field == "lineColoured" && n) {
        m_lineColoured = *n != 0;
        paintColours();
    } else if (field == "textColoured" && n) {
        m_textColoured = *n != 0;
        paintColours();
    } else if (field == "picture" && n && isReaderPicture(static_cast<int>(*n))) {
        m_picture->setPixmap(readerPicture(static_cast<int>(*n)));
    } else if (field == "cancelVisible" && n) {
        m_geometry.cancelVisible = *n != 0;
        m_cancel->setVisible(m_geometry.cancelVisible);
    } else if (field == "layout" && n) {
        // The new geometry is worked out from the present one, so visibility set by earlier fields
        // goes into the calculation.
        m_geometry = arrangePrompt(m_geometry, static_cast<int>(*n), m_lineText);
        applyGeometry();
        m_text->repaint();
    }
}

void PromptWindow::closeEvent(QCloseEvent* event) {
    // The close box works as Escape: the window stays until the library closes it.
    event->ignore();
}

// Accepting Enter and Escape without acting on them ends their handling here, so they do not
// travel on to a parent or close the window.
void PromptWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

// Has no frame and a fixed size, so the widgets are placed once here and set changes just their
// content and visibility.
ProgressWindow::ProgressWindow(Cancelled onCancel)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_onCancel(std::move(onCancel)) {
    QFont base = font();
    base.setPointSize(8);
    setFont(base);
    setFixedSize(horizontalPixels(212), verticalPixels(73));

    m_title = plainLabel(this);
    m_title->setGeometry(horizontalPixels(7), verticalPixels(7), horizontalPixels(198),
                         verticalPixels(10));
    m_device = plainLabel(this);
    m_device->setGeometry(horizontalPixels(7), verticalPixels(20), horizontalPixels(198),
                          verticalPixels(10));
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
    m_bar->setStyleSheet(
        QStringLiteral("QProgressBar::chunk { background-color: rgb(255, 0, 0); }"));
    // The margins are even: 7 + 198 + 7 makes the window's width of 212 units.
    m_bar->setGeometry(horizontalPixels(7), verticalPixels(34), horizontalPixels(198),
                       verticalPixels(12));
    m_cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    // Centred in the same way, as 81 + 50 + 81 is 212. The button stays hidden until cancelVisible
    // arrives with a value other than 0.
    m_cancel->setGeometry(horizontalPixels(81), verticalPixels(52), horizontalPixels(50),
                          verticalPixels(14));
    m_cancel->hide();
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_onCancel) m_onCancel();
    });
    centreOnScreen(this);
}

void ProgressWindow::set(const std::string& field, const std::string& value) {
    const auto n = number(value);
    if (field == "title") {
        m_title->setText(displayText(value));
    } else if (field == "device") {
        m_device->setText(displayText(value));
    } else if (field == "pos" && n) {
        // QProgressBar ignores values outside its range, so 250 is shown as 100 and -5 as 0.
        // Clamping first also keeps the cast to int in range.
        m_bar->setValue(static_cast<int>(std::clamp<long>(*n, 0, 100)));
    } else if (field == "cancelVisible" && n) {
        m_cancel->setVisible(*n != 0);
    }
}

void ProgressWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

}  // namespace zvdialog
