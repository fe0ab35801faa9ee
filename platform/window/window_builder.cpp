// The one builder of dialog templates and menus.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>
#include <algorithm>

#include "zv/platform/window_qt.h"

namespace zv::platform {
namespace {

// A null pointer gives a null QString, so templates may leave text out.
QString text(const char* utf8) { return utf8 ? QString::fromUtf8(utf8) : QString(); }

// Makes the widget for one template entry; the parent owns it. Name, position and the hidden and
// disabled styles are left to buildDialog(), which applies them to factory-made widgets as well.
QWidget* makeControl(const ControlTemplate& c, QWidget* parent) {
    const auto has = [&c](std::uint32_t s) { return (c.style & s) != 0; };
    switch (c.kind) {
        case ControlKind::PushButton: {
            auto* b = new QPushButton(text(c.text), parent);
            // The dialog decides what Return presses, as the dialog manager does.
            b->setAutoDefault(false);
            b->setDefault(has(style::Default));
            return b;
        }
        case ControlKind::CheckBox:
            return new QCheckBox(text(c.text), parent);
        case ControlKind::GroupBox:
            return new QGroupBox(text(c.text), parent);
        case ControlKind::Text: {
            auto* l = new QLabel(text(c.text), parent);
            // Without this, QLabel guesses the format and would render text that looks like
            // markup.
            l->setTextFormat(Qt::PlainText);
            l->setWordWrap(c.cy > 10);  // a one-line label keeps its line
            l->setAlignment((has(style::Centre) ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
            return l;
        }
        case ControlKind::Icon:
        case ControlKind::Picture: {
            auto* l = new QLabel(parent);
            if (has(style::Sunken)) l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            return l;
        }
        case ControlKind::Edit: {
            if (has(style::MultiLine)) {
                auto* e = new QPlainTextEdit(text(c.text), parent);
                e->setReadOnly(has(style::ReadOnly));
                // Tab moves on to the next control, as it does in the rest of the dialog, instead
                // of being typed into the text.
                e->setTabChangesFocus(true);
                return e;
            }
            auto* e = new QLineEdit(text(c.text), parent);
            if (has(style::Password)) e->setEchoMode(QLineEdit::Password);
            e->setReadOnly(has(style::ReadOnly));
            return e;
        }
        case ControlKind::ListBox: {
            auto* l = new QListWidget(parent);
            l->setSortingEnabled(has(style::Sort));
            return l;
        }
        case ControlKind::ComboBox:
            return new QComboBox(parent);
        case ControlKind::ListView: {
            // A tree widget serves as a flat list with columns: without root decoration or
            // expanding, its rows look like a plain table. It starts with no columns.
            auto* v = new QTreeWidget(parent);
            v->setRootIsDecorated(false);
            v->setItemsExpandable(false);
            v->setUniformRowHeights(true);
            v->setAllColumnsShowFocus(true);
            v->setColumnCount(0);
            v->header()->setStretchLastSection(false);
            return v;
        }
        case ControlKind::TreeView: {
            auto* v = new QTreeWidget(parent);
            v->setHeaderHidden(true);
            v->setColumnCount(1);
            v->setRootIsDecorated(has(style::LinesAtRoot));
            return v;
        }
        case ControlKind::TabControl:
            return new QTabBar(parent);
        case ControlKind::ProgressBar: {
            auto* p = new QProgressBar(parent);
            p->setRange(0, 100);
            p->setValue(0);
            p->setTextVisible(false);
            return p;
        }
    }
    // A kind that has no case above gets a plain widget, so the result is never null and
    // buildDialog() can use it unchecked.
    return new QWidget(parent);
}

}  // namespace

// Turns a template into named, placed child widgets of the given dialog. Controls are made in
// template order, which is also Qt's default tab order.
void buildDialog(QDialog& dialog, const DialogTemplate& t, const ControlFactory& factory) {
    dialog.setObjectName(QString::number(t.id));
    dialog.setWindowTitle(text(t.caption));
    // CustomizeWindowHint turns off the default title bar buttons, so a close button appears only
    // when the SystemMenu style asks for it.
    Qt::WindowFlags flags = Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint;
    if (t.style & dialog_style::SystemMenu) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    dialog.setWindowFlags(flags);
    const QFont font = templateFont(t.font, t.pointSize);
    // Set before the controls are made, so that they inherit it. The base units come from the same
    // font, which keeps text and positions in proportion.
    dialog.setFont(font);
    const BaseUnits base = baseUnits(font);
    const Rect client = mapDialogRect({0, 0, t.cx, t.cy}, base);
    dialog.resize(client.width(), client.height());
    for (const ControlTemplate& c : t.controls) {
        // The factory is asked first and may be empty; where it returns null, the standard control
        // is made.
        QWidget* w = factory ? factory(c, &dialog) : nullptr;
        if (!w) w = makeControl(c, &dialog);
        w->setObjectName(QString::number(c.id));
        // For a combo box this is the height with its list open. Id 3023 in the tests, 55 units
        // high at y 40, runs from 65 to 154 pixels with a base height of 13, so it is cut to the
        // size hint below.
        QRect r = toQRect(controlRect(c, base));
        // A combo box's height in a template includes its dropped-down list.
        if (qobject_cast<QComboBox*>(w)) r.setHeight(std::min(r.height(), w->sizeHint().height()));
        w->setGeometry(r);
        // An explicit hide lasts: showing the dialog later shows its other children but not this
        // one.
        if (c.style & style::Hidden) w->setVisible(false);
        if (c.style & style::Disabled) w->setEnabled(false);
    }
}

// The parent owns the menu. An empty span gives an empty menu.
QMenu* buildMenu(std::span<const MenuItemTemplate> items, QWidget* parent) {
    auto* menu = new QMenu(parent);
    for (const MenuItemTemplate& item : items) {
        // Both conditions are needed: an entry with text but id 0 is still added as an ordinary
        // action.
        if (item.id == 0 && !item.text) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(text(item.text));
        a->setObjectName(QString::number(item.id));
        a->setData(item.id);
    }
    return menu;
}

}  // namespace zv::platform
