/*
 * Gives the library's dialogs their common behaviour, with the OK and Cancel buttons, the keys,
 * the close box and window messages all leading to the virtual onOk and onCancel. The constructor
 * only attaches the window handle; a subclass calls build, and the buttons do not exist before
 * that. Skinning is off until setSkinned, and while it is off applySkin and both notices do
 * nothing, so it has to be set first. The background that applySkin stores is what paintEvent
 * later draws.
 */
#include "StdDialog.h"

#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QPainter>

#include "ColorButton.h"
#include "LookAndFeel.h"
#include "Templates.h"

namespace zv::stddlg {

namespace p = zv::platform;

StdDialog::StdDialog(int templateId, p::HWND parent)
    : QDialog(qtParentOf(parent)), m_templateId(templateId), m_parent(parent) {
    // The handler captures a raw this, so the attachment must not outlive the dialog; the
    // destructor detaches it.
    m_handle = p::attachWindow(
        this, [this](std::uint32_t m, p::WPARAM w, p::LPARAM l) { return handleMessage(m, w, l); });
}

StdDialog::~StdDialog() { p::detachWindow(this); }

QWidget* StdDialog::qtParentOf(p::HWND parent) { return p::windowWidget(parent); }

void StdDialog::build(const p::ControlFactory& factory) {
    const p::DialogTemplate* t = dialogTemplate(m_templateId);
    if (!t) return;
    // The subclass's factory is asked first and may return null to pass a control on. Null from
    // this lambda as well leaves the control to buildDialog.
    p::buildDialog(*this, *t, [&factory](const p::ControlTemplate& c, QWidget* parent) -> QWidget* {
        if (factory) {
            if (QWidget* w = factory(c, parent)) return w;
        }
        if (c.kind == p::ControlKind::PushButton && (c.id == p::IDOK || c.id == p::IDCANCEL)) {
            auto* b =
                new CColorButton(QString::fromUtf8(c.text), c.style & p::style::OwnerDraw, parent);
            // With auto-default on, a focused Cancel would take Return as a click. Off, the key
            // reaches keyPressEvent, which calls onOk.
            b->setAutoDefault(false);
            b->setDefault(c.style & p::style::Default);
            return b;
        }
        return nullptr;
    });
    if (auto* ok = okButton()) connect(ok, &QPushButton::clicked, this, [this] { onOk(); });
    if (auto* cancel = cancelButton()) {
        connect(cancel, &QPushButton::clicked, this, [this] { onCancel(); });
    }
}

CColorButton* StdDialog::okButton() const { return item<CColorButton>(p::IDOK); }
CColorButton* StdDialog::cancelButton() const { return item<CColorButton>(p::IDCANCEL); }

void StdDialog::setHelp(HelpRule rule, int helpValue) {
    m_helpRule = rule;
    m_helpValue = helpValue;
}

void StdDialog::applySkin(Background fit) {
    if (!m_skinned) return;
    const LookAndFeel& table = LookAndFeel::instance();
    m_fit = fit;
    if (table.useBitmap()) m_background = p::bitmapPixmap(table.bitmap());
    if (table.colouredButtons()) {
        for (CColorButton* b : {okButton(), cancelButton()}) {
            if (b) b->setColour(table.buttonColour());
        }
    }
    update();
}

void StdDialog::postOpenNotice() {
    if (!m_skinned) return;
    if (auto n = openNotice(LookAndFeel::instance(), m_parent)) {
        p::postMessage(n->target, n->message, 0, reinterpret_cast<p::LPARAM>(m_handle));
    }
}

void StdDialog::postCloseNotice() {
    if (!m_skinned) return;
    if (auto n = closeNotice(LookAndFeel::instance(), m_parent)) {
        p::postMessage(n->target, n->message, 0, reinterpret_cast<p::LPARAM>(m_handle));
    }
}

std::optional<p::LRESULT> StdDialog::onMessage(std::uint32_t, p::WPARAM, p::LPARAM) {
    return std::nullopt;
}

// The order decides who sees a message: the host's close request (skinned dialogs only), then help
// and WM_CLOSE, and onMessage gets just the rest. Help counts as handled even when the help rule
// stops it from being forwarded.
std::optional<p::LRESULT> StdDialog::handleMessage(std::uint32_t message, p::WPARAM wParam,
                                                   p::LPARAM lParam) {
    if (m_skinned && isCloseRequest(LookAndFeel::instance(), message)) {
        onCancel();
        return 0;
    }
    if (message == p::WM_HELP) {
        forwardHelp(reinterpret_cast<const p::HELPINFO*>(lParam));
        return 1;
    }
    if (message == p::WM_CLOSE) {
        close();  // as the close box: closeEvent decides
        return 0;
    }
    return onMessage(message, wParam, lParam);
}

void StdDialog::forwardHelp(const p::HELPINFO* incoming) {
    const bool forward = m_helpRule == HelpRule::UnlessMinusOne ? m_helpValue != -1
                         : m_helpRule == HelpRule::UnlessZero   ? m_helpValue != 0
                                                                : m_helpRule == HelpRule::Always;
    if (!forward) return;
    // The record lives on this stack frame, so it has to be sent and not posted: the parent must
    // have read it before the function returns.
    p::HELPINFO record = helpRecordFor(incoming, m_handle, m_helpValue);
    p::sendMessage(m_parent, p::WM_HELP, 0, reinterpret_cast<p::LPARAM>(&record));
}

void StdDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_F1: {
            // What the system hands a dialog for F1: the focused control, no context id.
            p::HELPINFO incoming;
            QWidget* focus = focusWidget();
            // Object names are read as control ids: "12" gives 12, and a name that is no number
            // gives 0.
            incoming.iCtrlId = focus ? focus->objectName().toInt() : 0;
            incoming.hItemHandle = m_handle;
            const QPoint at = QCursor::pos();
            incoming.MousePos = {at.x(), at.y()};
            forwardHelp(&incoming);
            return;
        }
        case Qt::Key_Return:
        case Qt::Key_Enter:
            onOk();
            return;
        // QDialog's own Escape handling would reject with result 0, while onCancel ends with 2 by
        // default.
        case Qt::Key_Escape:
            onCancel();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void StdDialog::closeEvent(QCloseEvent* event) {
    // The close box is Cancel; the dialog decides whether it ends.
    event->ignore();
    onCancel();
}

void StdDialog::paintEvent(QPaintEvent* event) {
    if (m_background.isNull()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // Only the widths are compared. A bitmap 200 wide in a dialog 300 wide is stretched over the
    // whole area, height included; in one 150 wide it is drawn unscaled from the top left and cut
    // off.
    if (m_fit == Background::StretchWhenNarrower && m_background.width() < width()) {
        painter.drawPixmap(rect(), m_background);
    } else {
        painter.drawPixmap(0, 0, m_background);
    }
}

}  // namespace zv::stddlg
