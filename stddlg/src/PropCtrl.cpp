/*
 * Paints the property list and turns Qt events into calls on the PropList model, which decides
 * what a press, a hover or an ended edit means. A press can make the control open a CPropEdit or a
 * CPropDropList over the hot item. Each of these reports its end once, by a message to the
 * control's own handle. onMessage passes the result to the model and posts the change, if there is
 * one, to the parent window. The model must be told that editing begins before either window is
 * shown, since the handlers for drawing and ending depend on its edited item.
 */
#include "PropCtrl.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>

namespace zv::stddlg {

namespace p = zv::platform;

namespace {

constexpr int kHoverDelayMs = 150;
// Time for the whole opening of a drop-down list, shared out over its rows: 6 rows give a timer
// step of 120 / 6 = 20 ms.
constexpr int kAnimationMs = 120;

// The right and bottom edges are exclusive, so they are computed from the size: left 10 and width
// 20 give 30, while QRect::right() would give 29.
p::Rect rectOf(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}
QColor colour(p::COLORREF c) { return p::toQColor(c); }

const QColor kShadow(128, 128, 128);
const QColor kDarkShadow(64, 64, 64);
const QColor kLight(227, 227, 227);

// The second colour is drawn last, so it also owns the top-right and bottom-left corners that both
// pairs of lines share.
void frame(QPainter& painter, const QRect& r, const QColor& topLeft, const QColor& bottomRight) {
    painter.setPen(topLeft);
    painter.drawLine(r.topLeft(), r.topRight());
    painter.drawLine(r.topLeft(), r.bottomLeft());
    painter.setPen(bottomRight);
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomRight());
}

// The classic edges: a thin raised one, a thin sunken one and the full raised edge.
void raisedInner(QPainter& painter, const QRect& r) {
    frame(painter, r.adjusted(0, 0, -1, -1), Qt::white, kShadow);
}
void sunkenOuter(QPainter& painter, const QRect& r) {
    frame(painter, r.adjusted(0, 0, -1, -1), kShadow, Qt::white);
}
// Two nested one-pixel frames; the second is moved in by one pixel on each side so that it doesn't
// paint over the first.
void raisedEdge(QPainter& painter, const QRect& r) {
    frame(painter, r.adjusted(0, 0, -1, -1), kLight, kDarkShadow);
    frame(painter, r.adjusted(1, 1, -2, -2), Qt::white, kShadow);
}

// The list arrow (size 4) and the on/off arrow (size 3), right-aligned and centred.
void arrow(QPainter& painter, const QRect& r, int size, const QColor& c) {
    // With size 4 and r.right() at 99 the triangle spans x 91 to 99 and its tip is at x 95, four
    // pixels below the top edge.
    const int x = r.right() - 2 * size;
    const int y = r.center().y() - size / 2;
    const QPoint triangle[] = {{x, y}, {x + 2 * size, y}, {x + size, y + size}};
    painter.setPen(Qt::NoPen);
    painter.setBrush(c);
    painter.drawPolygon(triangle, 3);
    painter.setBrush(Qt::NoBrush);
}

// The ring comes first and the filled body covers its lower part: the ring spans rows 5 to 12 of
// the item and the body starts at row 9, so only the upper arc stays visible as the shackle.
void padlock(QPainter& painter, const QRect& row) {
    const int right = row.left() + row.width();
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(
        QRect(QPoint(right - 14, row.top() + 5), QPoint(right - 10, row.top() + 12)));
    painter.fillRect(QRect(right - 15, row.top() + 9, 6, 5), Qt::black);
}

QString utf8(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- in-place edit ---------------------------------------------------------------------------

CPropEdit::CPropEdit(CHotPropCtrl* owner, QWidget* parent) : QLineEdit(parent), m_owner(owner) {}

void CPropEdit::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        // Must be set before the focus moves: setFocus runs focusOutEvent, and through it end(),
        // which reads m_accept to tell the control whether the text counts.
        m_accept = key != Qt::Key_Escape;
        event->accept();
        m_owner->setFocus(Qt::OtherFocusReason);
        end();  // also when the window has no focus to move
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void CPropEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    end();
}

// Return, Escape, a lost focus and closeEditors all arrive here, often two of them for one edit.
// m_ended is set first because both the message and hide() can lead back into this method. The
// message goes out before the widget is dismissed, since the control reads the text from it while
// handling the message. deleteLater keeps the object alive for the event handler that is still
// running on it.
void CPropEdit::end() {
    if (m_ended) return;
    m_ended = true;
    p::sendMessage(m_owner->handle(), kPropEditEnded, m_accept ? 1 : 0, 0);
    hide();
    deleteLater();
}

// ---- drop-down list --------------------------------------------------------------------------

CPropDropList::CPropDropList(CHotPropCtrl* owner, const PropItem& item,
                             const DropPlacement& placement)
    : QWidget(owner, Qt::Popup | Qt::FramelessWindowHint),
      m_owner(owner),
      m_rows(PropList::dropRows(item)),
      m_current(item.value),
      m_upward(placement.upward),
      m_full(p::toQRect(placement.rect)) {
    setFont(owner->font());
    setMouseTracking(true);
    // The roll-out needs at least two rows. The same test keeps the division by m_rows in the
    // timer interval away from zero.
    const bool animate = QApplication::isEffectEnabled(Qt::UI_AnimateCombo) && m_rows >= 2;
    m_shown = animate ? 1 : m_rows;
    grow();
    if (animate) {
        m_timer.setInterval(std::max(1, kAnimationMs / m_rows));
        connect(&m_timer, &QTimer::timeout, this, [this] {
            ++m_shown;
            grow();
        });
        m_timer.start();
    }
}

// Sizes the window for the rows shown so far. An upward list keeps its bottom edge still: with the
// full rectangle at top 100 and height 200, a height of 50 puts the top at 250. The timer stops
// itself here once all rows show.
void CPropDropList::grow() {
    const int height = dropListHeight(std::min(m_shown, m_rows));
    const int top = m_upward ? m_full.top() + m_full.height() - height : m_full.top();
    setGeometry(m_full.left(), top, m_full.width(), height);
    if (complete()) m_timer.stop();
    update();
}

int CPropDropList::rowAt(QPoint at) const {
    // No row can be hit while the list still grows, because the rows are moving then. The three
    // border pixels on each side don't count either: in a list 100 wide, x 3 to 96 hits.
    if (!complete() || at.x() < 3 || at.x() >= width() - 3) return -1;
    return dropRowAt(at.y(), height(), m_rows);
}

void CPropDropList::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setFont(font());
    const QColor base = m_owner->base();
    painter.fillRect(rect(), base);
    raisedInner(painter, rect());
    // A growing list rolls out of its anchor: the rows farthest from it show first.
    const int offset = m_upward ? 0 : height() - dropListHeight(m_rows);
    // Skips rows above the part to repaint. With 18-pixel rows, no offset and a dirty area from y
    // 45, (45 - 3) / 18 = 2, and row 2 does start at y 39. The loop breaks off below the dirty
    // area in the same way.
    const int first = std::max(0, (event->rect().top() - 3 - offset) / kPropDropRowHeight);
    for (int row = first; row < m_rows; ++row) {
        const QRect r(3, 3 + kPropDropRowHeight * row + offset, width() - 6, kPropDropRowHeight);
        if (r.top() > event->rect().bottom()) break;
        const bool lit = complete() && row == m_highlight;
        if (lit) {
            painter.fillRect(r, colour(blend(p::toColorref(base), 0.5)));
            sunkenOuter(painter, r);
        }
        // The control draws the row's text, as it knows the item. The record lives on this stack
        // frame, so the message has to be sent and not posted.
        PropDropDraw record{&painter, r};
        p::sendMessage(m_owner->handle(), kPropDropDraw, static_cast<p::WPARAM>(row),
                       reinterpret_cast<p::LPARAM>(&record));
        if (row == m_current) {
            // The mark of the current value, where the list draws its bullet glyph.
            painter.setPen(Qt::NoPen);
            painter.setBrush(lit ? palette().color(QPalette::Highlight)
                                 : palette().color(QPalette::WindowText));
            painter.drawEllipse(QRect(r.left() + 3, r.center().y() - 2, 5, 5));
            painter.setBrush(Qt::NoBrush);
        }
    }
}

void CPropDropList::mouseMoveEvent(QMouseEvent* event) {
    const int row = rowAt(event->position().toPoint());
    if (row != m_highlight) {
        m_highlight = row;
        update();
    }
}

void CPropDropList::mousePressEvent(QMouseEvent* event) {
    if (!rect().contains(event->position().toPoint())) {
        QWidget::mousePressEvent(event);  // a pop-up closes on a click outside
        return;
    }
    // A press on the border or during the roll-out gives -1 and leaves the list open.
    m_highlight = rowAt(event->position().toPoint());
    if (m_highlight >= 0) choose(m_highlight);
}

void CPropDropList::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
            // Up wraps to the last row from row 0 and also from -1, when nothing is highlighted
            // yet. Down goes from -1 to row 0, and with 5 rows from row 4 to (4 + 1) % 5 = 0. The
            // tests for m_rows keep an empty list from getting a highlight or dividing by zero.
            if (m_rows > 0) m_highlight = m_highlight <= 0 ? m_rows - 1 : m_highlight - 1;
            update();
            return;
        case Qt::Key_Down:
            if (m_rows > 0) m_highlight = (m_highlight + 1) % m_rows;
            update();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Without a highlight this chooses -1, which reports the same as Escape: no row.
            choose(m_highlight);
            return;
        case Qt::Key_Escape:
            close();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void CPropDropList::choose(int row) {
    // Stored before close(), because closing hides the window and hideEvent sends m_chosen.
    m_chosen = row;
    close();
}

// Every way of closing ends in a hide, so the result is reported from here, and m_ended keeps it
// to one report. The row goes through intptr_t so that -1 keeps its sign in the unsigned wParam;
// onMessage undoes the cast the same way.
void CPropDropList::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (m_ended) return;
    m_ended = true;
    m_timer.stop();
    p::sendMessage(m_owner->handle(), kPropDropEnded,
                   static_cast<p::WPARAM>(static_cast<std::intptr_t>(m_chosen)), 0);
    deleteLater();
}

// ---- the control -----------------------------------------------------------------------------

CHotPropCtrl::CHotPropCtrl(QWidget* parent, int id) : QAbstractScrollArea(parent) {
    setObjectName(QString::number(id));
    setFont(p::templateFont("MS Sans Serif", 8));
    setFrameStyle(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    viewport()->setMouseTracking(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(kPropRowHeight);
    m_parent = p::windowHandle(parent);
    // The handler captures this, so the destructor has to detach the window before the members go.
    m_handle = p::attachWindow(
        this, [this](std::uint32_t m, p::WPARAM w, p::LPARAM l) { return onMessage(m, w, l); });
    m_hoverTimer.setSingleShot(true);
    connect(&m_hoverTimer, &QTimer::timeout, this, [this] { redraw(m_model.timerFired()); });
}

CHotPropCtrl::~CHotPropCtrl() {
    p::detachWindow(this);
    // The edit and the list hold a plain pointer to this control. abandon() marks them as ended,
    // so the focus loss or hide that comes with their deletion sends nothing to a control being
    // destroyed.
    if (m_edit) {
        m_edit->abandon();
        delete m_edit;
    }
    if (m_drop) {
        m_drop->abandon();
        delete m_drop;
    }
}

void CHotPropCtrl::addItem(int id, PropKind kind, const std::string& name, int image) {
    m_model.addItem(id, kind, name, image);
    // One more item changes the scroll range, so a repaint alone would not do here.
    relayout();
}

// Values set by the program are repainted but not posted; the parent hears only of changes that
// come from the user's mouse, edit or list.
void CHotPropCtrl::setValue(int id, int index, const char* text) {
    m_model.setValue(id, index, text);
    viewport()->update();
}

void CHotPropCtrl::setText(int id, const char* text) {
    m_model.setText(id, text);
    viewport()->update();
}

void CHotPropCtrl::setLocked(int id, bool locked) {
    m_model.setLocked(id, locked);
    viewport()->update();
}

void CHotPropCtrl::setCustomColour(p::COLORREF c) {
    m_custom = c;
    viewport()->update();
}

QColor CHotPropCtrl::base() const {
    return m_custom ? colour(*m_custom) : palette().color(QPalette::Button);
}

p::Rect CHotPropCtrl::client() const { return {0, 0, viewport()->width(), viewport()->height()}; }

QRect CHotPropCtrl::rowRect(int row) const {
    return p::toQRect(m_model.rowRect(row, viewport()->width()));
}

// The range is set before the value because a scroll bar clamps its value to its range. A new
// range can show or hide the bar, which resizes the viewport and brings resizeEvent back here.
// Rows may have moved under a resting mouse, so the hover is worked out again from the real cursor
// position.
void CHotPropCtrl::relayout() {
    m_model.relayout(viewport()->width(), viewport()->height());
    const PropScroll& s = m_model.scroll();
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, s.largest);
    bar->setPageStep(s.pageStep);
    bar->setValue(m_model.scrollPosition());
    if (m_model.tracking()) hoverAt(viewport()->mapFromGlobal(QCursor::pos()));
    viewport()->update();
}

void CHotPropCtrl::closeEditors() {
    if (m_edit) {
        // Moving the focus normally ends the edit through focusOutEvent. The explicit end() is for
        // an edit that did not have the focus, and does nothing the second time. The pointer is
        // tested again because the focus change runs other code in between.
        setFocus(Qt::OtherFocusReason);
        if (m_edit) m_edit->end();
    }
    if (m_drop) m_drop->close();
}

void CHotPropCtrl::redraw(const std::vector<int>& rows) {
    for (int row : rows) viewport()->update(rowRect(row));
}

void CHotPropCtrl::hoverAt(QPoint at) {
    redraw(m_model.hover({at.x(), at.y()}, client()));
    // The model asks for the timer through a flag that is fetched after each hover. Starting a
    // timer that already runs begins its delay anew.
    if (m_model.takeTimerRequest()) m_hoverTimer.start(kHoverDelayMs);
}

void CHotPropCtrl::post(const std::optional<PropChange>& change) {
    // Posted rather than sent, so the parent handles the change after the current event here is
    // finished. An empty change means there is nothing to report.
    if (change)
        p::postMessage(m_parent, kPropChanged, static_cast<p::WPARAM>(change->id), change->value);
}

void CHotPropCtrl::mouseMoveEvent(QMouseEvent* event) { hoverAt(event->position().toPoint()); }

bool CHotPropCtrl::viewportEvent(QEvent* event) {
    // The mouse leaves the viewport, not the control itself, so the event is caught here. The
    // model drops its tracking and returns the rows whose look has changed.
    if (event->type() == QEvent::Leave) redraw(m_model.captureLost());
    return QAbstractScrollArea::viewportEvent(event);
}

void CHotPropCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    // Must come before buttonDown: the model has to receive the result of the open edit or list
    // while that item is still the edited one, before the press is judged.
    closeEditors();  // taking the focus ends an open edit or list
    setFocus(Qt::MouseFocusReason);
    switch (m_model.buttonDown({at.x(), at.y()}, client())) {
        case PropPress::OpenDropList:
            openDropList();
            break;
        case PropPress::OpenEdit:
            openEdit(at);
            break;
        case PropPress::Press:
        case PropPress::None:
            break;
    }
    viewport()->update();
}

void CHotPropCtrl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    post(m_model.buttonUp({at.x(), at.y()}, client()));
    viewport()->update();
}

void CHotPropCtrl::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void CHotPropCtrl::scrollContentsBy(int, int) {
    // Takes the bar's absolute value instead of the deltas, so model and bar can't drift apart,
    // and repaints everything instead of shifting pixels.
    m_model.scrollTo(verticalScrollBar()->value());
    viewport()->update();
}

void CHotPropCtrl::openEdit(QPoint click) {
    PropItem* item = m_model.hotItem();
    if (!item) return;
    auto* edit = new CPropEdit(this, viewport());
    edit->setFont(font());
    edit->setFrame(false);
    edit->setGeometry(p::toQRect(editRect(rectOf(rowRect(m_model.hotRow())))));
    edit->setText(utf8(item->text));
    if (item->kind == PropKind::Password) edit->setEchoMode(QLineEdit::Password);
    if (item->kind == PropKind::Number) {
        // Admits digits and the empty text, but no sign or decimal point. The validator is a child
        // of the edit and goes with it.
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    }
    edit->setMaxLength(PropList::editLimit(*item));
    // The model must know the edited item and m_edit must be set before the edit gets the focus,
    // because losing it again at once would already run the handler that uses both.
    m_model.beginEditing();
    m_edit = edit;
    edit->show();
    edit->setFocus(Qt::MouseFocusReason);
    // Puts the caret at the clicked character; the click is in viewport coordinates and has to be
    // mapped into the edit first.
    edit->setCursorPosition(edit->cursorPositionAt(edit->mapFrom(viewport(), click)));
}

void CHotPropCtrl::openDropList() {
    PropItem* item = m_model.hotItem();
    if (!item) return;
    const QRect anchor = p::toQRect(dropAnchor(rectOf(rowRect(m_model.hotRow()))));
    // The list is a top-level pop-up, so its anchor is converted to screen coordinates and fitted
    // into the work area of the control's screen.
    const QRect onScreen(viewport()->mapToGlobal(anchor.topLeft()), anchor.size());
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect work = s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
    const DropPlacement placement =
        placeDropList(rectOf(onScreen), PropList::dropRows(*item), rectOf(work));
    // The first paint of the list already asks for its rows through kPropDropDraw, and that
    // handler draws nothing until the model has an edited item.
    m_model.beginEditing();
    m_drop = new CPropDropList(this, *item, placement);
    m_drop->show();
    m_drop->setFocus(Qt::PopupFocusReason);
}

std::optional<p::LRESULT> CHotPropCtrl::onMessage(std::uint32_t message, p::WPARAM wParam,
                                                  p::LPARAM lParam) {
    switch (message) {
        case kPropEditEnded: {
            const std::string text = m_edit ? m_edit->text().toStdString() : std::string();
            post(m_model.editEnded(wParam == 1, text));
            viewport()->update();
            return 0;
        }
        case kPropDropEnded:
            post(m_model.dropEnded(static_cast<int>(static_cast<std::intptr_t>(wParam))));
            viewport()->update();
            return 0;
        case kPropDropDraw: {
            const auto* record = reinterpret_cast<const PropDropDraw*>(lParam);
            const PropItem* item = m_model.editedItem();
            if (record && record->painter && item) {
                drawDropRow(*record->painter, record->rect, *item, static_cast<int>(wParam));
            }
            return 0;
        }
        default:
            return std::nullopt;
    }
}

void CHotPropCtrl::drawDropRow(QPainter& painter, const QRect& rect, const PropItem& item,
                               int row) const {
    // A choice list shows its texts; the other kind shows the row number itself, so row 3 reads
    // "3". A row beyond the choices gives an empty text, and so does a negative one, which turns
    // into a huge unsigned index.
    const std::string text = item.kind == PropKind::ChoiceList
                                 ? (static_cast<std::size_t>(row) < item.choices.size()
                                        ? item.choices[static_cast<std::size_t>(row)]
                                        : std::string())
                                 : std::to_string(row);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(
        rect.adjusted(14, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
        painter.fontMetrics().elidedText(utf8(text), Qt::ElideRight, rect.width() - 16));
}

void CHotPropCtrl::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.setFont(font());
    const p::COLORREF base = p::toColorref(this->base());
    const int width = viewport()->width();
    QLinearGradient title(0, 0, width, 0);
    title.setColorAt(0, colour(blend(base, 0.1)));
    title.setColorAt(1, colour(blend(base, -0.5)));
    const QColor valueBack = colour(blend(base, 0.5));
    // Rows start above the viewport by the scroll position. At position 100 with 44-pixel rows,
    // row 2 starts at 88 - 100 = -12 and is the first one partly visible. y advances for skipped
    // rows too, so what is left below the last row can be filled afterwards.
    int y = -m_model.scrollPosition();
    for (PropItem* item : m_model.visibleItems()) {
        const QRect row(0, y, width, kPropRowHeight);
        if (row.intersects(event->rect())) {
            painter.fillRect(QRect(0, y, width, kPropTitleHeight), title);
            painter.fillRect(
                QRect(0, y + kPropTitleHeight, width, kPropRowHeight - kPropTitleHeight),
                valueBack);
            drawItem(painter, *item, row);
        }
        y += kPropRowHeight;
    }
    if (y < viewport()->height())
        painter.fillRect(QRect(0, y, width, viewport()->height() - y), title);
}

void CHotPropCtrl::drawItem(QPainter& painter, const PropItem& item, const QRect& rowRect) const {
    const p::Rect row = rectOf(rowRect);
    const bool disabled = item.disabled();
    const unsigned state = item.state;
    // The tests below compare this number, so they depend on the order of PropKind. Kinds up to 3
    // get a box that is raised and sinks while pressed; higher kinds get a sunken box, white while
    // edited. Kinds 0, 1 and 3 can show an arrow, a smaller one for 3.
    const int kind = static_cast<int>(item.kind);
    const QRect title = p::toQRect(titleBand(row, item.locked()));
    if (item.locked() && !disabled) padlock(painter, rowRect);
    painter.setPen(disabled ? palette().color(QPalette::Disabled, QPalette::Text)
                            : QColor(Qt::black));
    // A little inside the band, clear of its edge.
    const QRect name = title.adjusted(3, 0, -3, 0);
    painter.drawText(
        name, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
        painter.fontMetrics().elidedText(utf8(item.name), Qt::ElideRight, name.width()));
    if (item.attributes & kPropRaisedTitle) {
        raisedEdge(painter, title);
    } else if ((state & kPropHot) && !disabled) {
        raisedInner(painter, title);
    }
    const bool pressed = state & kPropBeingPressed;
    if (state & kPropPressedLook) {
        const QRect box = p::toQRect(valueBox(row, item.kind));
        if (kind <= 3) {
            pressed ? sunkenOuter(painter, box) : raisedInner(painter, box);
        } else {
            if (state & kPropBeingEdited) painter.fillRect(box, Qt::white);
            sunkenOuter(painter, box);
        }
    }
    const bool arrowShown = (kind <= 1 || kind == 3) && (state & (kPropHot | kPropOverValue));
    // A disabled item shows no value, and an item being edited leaves its painted text out so that
    // it doesn't appear along with the editor.
    if (!disabled && !(state & kPropBeingEdited)) {
        const QRect r = p::toQRect(valueTextRect(row, item.kind, arrowShown, pressed));
        const std::string& text = item.kind == PropKind::Password ? item.maskedText() : item.text;
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         painter.fontMetrics().elidedText(utf8(text), Qt::ElideRight, r.width()));
    }
    if (arrowShown) {
        const QColor c = (state & kPropPressedLook) ? palette().color(QPalette::Highlight)
                                                    : palette().color(QPalette::WindowText);
        arrow(painter, p::toQRect(arrowRect(row, pressed)), kind == 3 ? 3 : 4, c);
    }
}

}  // namespace zv::stddlg
