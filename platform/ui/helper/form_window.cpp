/*
 * Builds a form from protocol requests and reports what the user does with it. control creates a
 * widget and files it in m_controls under its id, and item and set look it up there to change it.
 * Changes that come from the library are made with the widget's signals blocked, so that they are
 * not reported back as user input. Key and close events do not close the form; they become reports
 * with control 0, or a click on the default button, and the library decides what follows.
 */
#include "form_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>

namespace zvdialog {
namespace {

// Dialog units of the templates' 8-point font.
int px(int du) { return du * 3 / 2; }
// Multiplies before dividing and drops the fraction: 14 units give 182 / 8 = 22 pixels here, and 7
// units give 10 in px.
int py(int du) { return du * 13 / 8; }

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

// stoi stops at the first character that does not fit, so used must reach the end: "12a" uses 2 of
// 3 and is refused. It throws on empty or overflowing input, which is caught; out is written on
// success alone.
bool parseInt(const std::string& s, int* out) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(s, &used);
        if (used != s.size()) return false;
        *out = v;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

FormWindow::FormWindow(Reporter report) : QWidget(nullptr), m_report(std::move(report)) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

QWidget* FormWindow::controlWidget(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void FormWindow::control(int id, const std::string& kind, int x, int y, int width, int height,
                         const std::string& text) {
    // The first control with an id stays; a second one is ignored, since replacing the entry would
    // leave the old widget on the form without a way to reach it.
    if (m_controls.count(id)) return;
    const QString t = displayText(text);
    QWidget* w = nullptr;
    if (kind == "label") {
        auto* l = new QLabel(t, this);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w = l;
    } else if (kind == "edit") {
        auto* e = new QLineEdit(t, this);
        // textEdited fires for typing but not for setText, so texts from the library cause no
        // report.
        connect(e, &QLineEdit::textEdited, this,
                [this, id](const QString& s) { m_report(id, "change", utf8(s)); });
        w = e;
    } else if (kind == "multiedit") {
        auto* e = new QPlainTextEdit(t, this);
        // textChanged also fires when the program sets the text, so set has to block signals. The
        // initial text is given to the constructor, before this connection exists.
        connect(e, &QPlainTextEdit::textChanged, this,
                [this, id, e] { m_report(id, "change", utf8(e->toPlainText())); });
        w = e;
    } else if (kind == "combo" || kind == "editcombo") {
        auto* c = new QComboBox(this);
        c->setEditable(kind == "editcombo");
        c->setInsertPolicy(QComboBox::NoInsert);
        // activated fires when the user picks an entry, even the current one again, and not when
        // the program changes the index.
        connect(c, &QComboBox::activated, this,
                [this, id](int index) { m_report(id, "select", std::to_string(index)); });
        if (c->isEditable()) {
            c->setEditText(t);
            // An editable combo box has two sources of reports: "select" for a picked entry and
            // "change" for typed text.
            connect(c->lineEdit(), &QLineEdit::textEdited, this,
                    [this, id](const QString& s) { m_report(id, "change", utf8(s)); });
        }
        w = c;
    } else if (kind == "list") {
        auto* l = new QListWidget(this);
        // Fires for changes by the program too, and with row -1 when no row is current, which is
        // reported as "-1".
        connect(l, &QListWidget::currentRowChanged, this,
                [this, id](int row) { m_report(id, "select", std::to_string(row)); });
        connect(l, &QListWidget::itemDoubleClicked, this,
                [this, id](QListWidgetItem*) { m_report(id, "dblclick", ""); });
        w = l;
    } else if (kind == "check" || kind == "radio") {
        QAbstractButton* b = kind == "check" ? static_cast<QAbstractButton*>(new QCheckBox(t, this))
                                             : new QRadioButton(t, this);
        // toggled also reports a radio button that goes off because another in the form was
        // picked.
        connect(b, &QAbstractButton::toggled, this,
                [this, id](bool on) { m_report(id, "check", on ? "1" : "0"); });
        w = b;
    } else if (kind == "button" || kind == "defbutton") {
        auto* b = new QPushButton(t, this);
        b->setAutoDefault(false);
        if (kind == "defbutton") {
            // The form is no QDialog, so Qt does not press this button on Enter; keyPressEvent
            // does that through m_default.
            b->setDefault(true);
            m_default = b;
        }
        connect(b, &QPushButton::clicked, this, [this, id] { m_report(id, "click", ""); });
        w = b;
    } else if (kind == "group") {
        auto* g = new QGroupBox(t, this);
        // The controls inside a group are its siblings, not its children. Without lowering it, a
        // box created after them would cover them and take their clicks.
        g->lower();
        w = g;
    } else {
        return;
    }
    // A combo box's height in a template is that of its open list.
    const bool combo = qobject_cast<QComboBox*>(w) != nullptr;
    w->setGeometry(px(x), py(y), px(width), combo ? w->sizeHint().height() : py(height));
    // A child added to a window that is already visible stays hidden until it is shown.
    w->show();
    m_controls[id] = w;
}

void FormWindow::item(int id, const std::string& text) {
    QWidget* w = controlWidget(id);
    // An unknown id gives a null w, which QSignalBlocker and qobject_cast accept, so the function
    // then does nothing.
    const QSignalBlocker quiet(w);
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        // Adding the first entry to an empty combo box makes it current and puts it in the edit
        // field. The typed text is therefore saved and put back, and a box without an edit field
        // is set to no selection.
        const QString edit = c->isEditable() ? c->currentText() : QString();
        c->addItem(displayText(text));
        if (c->isEditable()) c->setEditText(edit);
        if (!c->isEditable()) c->setCurrentIndex(-1);
    } else if (auto* l = qobject_cast<QListWidget*>(w)) {
        l->addItem(displayText(text));
    }
}

void FormWindow::set(const std::string& field, const std::string& value) {
    if (field == "caption") {
        setWindowTitle(displayText(value));
        return;
    }
    if (field == "size") {
        int w = 0, h = 0;
        // Takes sizes from 1 to 9999 units in both directions; "287 100" gives 430 by 162 pixels.
        if (std::sscanf(value.c_str(), "%d %d", &w, &h) == 2 && w > 0 && h > 0 && w < 10000 &&
            h < 10000) {
            setFixedSize(px(w), py(h));
        }
        return;
    }
    const auto dot = field.find('.');
    int id = 0;
    // "enabled.12" splits into the name enabled and the id 12. A field without a dot or with a
    // malformed id is ignored.
    if (dot == std::string::npos || !parseInt(field.substr(dot + 1), &id)) return;
    const std::string name = field.substr(0, dot);
    QWidget* w = controlWidget(id);
    if (!w) return;
    // Holds until the function returns, so none of the branches below sets off this widget's own
    // reports.
    const QSignalBlocker quiet(w);
    int number = 0;
    const bool isNumber = parseInt(value, &number);
    if (name == "text") {
        const QString t = displayText(value);
        if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(t);
        if (auto* e = qobject_cast<QPlainTextEdit*>(w)) e->setPlainText(t);
        if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
        if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
        if (auto* c = qobject_cast<QComboBox*>(w); c && c->isEditable()) {
            const QSignalBlocker quietEdit(c->lineEdit());
            c->setEditText(t);
        }
    } else if (name == "enabled" && isNumber) {
        w->setEnabled(number != 0);
    } else if (name == "visible" && isNumber) {
        w->setVisible(number != 0);
    } else if (name == "checked" && isNumber) {
        if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setChecked(number != 0);
    } else if (name == "select" && isNumber) {
        if (auto* c = qobject_cast<QComboBox*>(w)) {
            // Setting the index to -1 empties the edit field, so typed text is put back if nothing
            // is selected afterwards.
            const QString edit = c->currentText();
            c->setCurrentIndex(number >= 0 && number < c->count() ? number : -1);
            if (c->isEditable() && c->currentIndex() < 0) c->setEditText(edit);
        }
        if (auto* l = qobject_cast<QListWidget*>(w)) {
            l->setCurrentRow(number >= 0 && number < l->count() ? number : -1);
        }
    } else if (name == "clear") {
        if (auto* c = qobject_cast<QComboBox*>(w)) {
            // clear empties the edit field along with the entries, though the view's clearItems
            // keeps the text; restoring it keeps the two in step.
            const QString edit = c->isEditable() ? c->currentText() : QString();
            c->clear();
            if (c->isEditable()) c->setEditText(edit);
        }
        if (auto* l = qobject_cast<QListWidget*>(w)) l->clear();
    } else if (name == "extent" && isNumber) {
        if (auto* l = qobject_cast<QListWidget*>(w)) {
            // The value is the width the entries need: the horizontal bar is allowed only if that
            // is more than the list's own width.
            l->setHorizontalScrollBarPolicy(number > l->width() ? Qt::ScrollBarAsNeeded
                                                                : Qt::ScrollBarAlwaysOff);
        }
    }
}

void FormWindow::run() {
    setWindowModality(Qt::ApplicationModal);
    show();
    // Named with its class because QWidget has a raise too, and a plain call would be ambiguous.
    HelperWindow::raise();
}

void FormWindow::closeEvent(QCloseEvent* event) {
    // Only the library closes a form; the close box asks it to, as the cancel button does.
    event->ignore();
    // No control is involved, hence id 0; the receiver turns "close" into a click on cancel.
    m_report(0, "close", "");
}

void FormWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        m_report(0, "close", "");
        return;
    }
    // Enter gets here if the focused widget did not use it; a multi-line edit takes it as a new
    // line. A disabled default button is not pressed, and the key goes on to QWidget.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_default &&
        m_default->isEnabled()) {
        m_default->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace zvdialog
