/*
 * Asks the user for a text or for an account name and password, and hands the answer over in
 * memory the caller owns. Each exported function builds a dialog on the stack, runs it with exec()
 * and turns the done() result into its own return code. The constructors fill the controls from
 * the caller's strings, and the onOk() handlers write the answer back. Cancelling leaves the input
 * buffer alone but clears the account record.
 */
#include "InputDialogs.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <cstring>

#include "ColorButton.h"
#include "Export.h"
#include "LookAndFeel.h"
#include "Templates.h"

namespace zv::stddlg {

namespace p = zv::platform;

namespace {

QString utf8(const char* text) { return QString::fromUtf8(text ? text : ""); }
// Right and bottom are exclusive edges here, unlike QRect::right() and bottom(): left 10 and width
// 100 give 110, where QRect::right() gives 109.
p::Rect rectOf(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

// Keeps an edit's text within max bytes of UTF-8.
void limitBytes(QLineEdit* edit, std::size_t max) {
    // Each UTF-16 unit takes at least one byte in UTF-8, so this cap never refuses text that would
    // fit. It is not enough alone: with max 4, four letters of two bytes each pass here but need 8
    // bytes, and the handler below cuts them.
    edit->setMaxLength(static_cast<int>(max));
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, max](const QString& text) {
        const QByteArray bytes = text.toUtf8();
        if (static_cast<std::size_t>(bytes.size()) <= max) return;
        const std::string cut = cutToBytes(bytes.toStdString(), max);
        // Emits textChanged again; the nested call finds the text within max and returns, which
        // ends the recursion.
        edit->setText(QString::fromStdString(cut));
    });
}

}  // namespace

// ---- input ----------------------------------------------------------------------------------

CInputDialog::CInputDialog(p::HWND parent, const char* caption, const char* prompt,
                           const char* defaultText, char* buffer, std::int16_t maximum,
                           std::uint32_t flags, int helpValue)
    : StdDialog(inputTemplateFor(maximum, flags), parent),
      m_buffer(buffer),
      m_maximum(maximum),
      m_flags(inputFlags(flags, p::isWindow(parent))) {
    build();
    setSkinned(m_flags & ZVL_SKINNED);
    setHelp(HelpRule::UnlessZero, helpValue);
    applySkin(Background::StretchWhenNarrower);
    setWindowTitle(utf8(caption));
    // Both lookups use the same id. Which pointer is set depends on the control in the chosen
    // template, and the rest of the class branches on it.
    m_line = item<QLineEdit>(kInputEdit);
    m_block = item<QPlainTextEdit>(kInputEdit);
    const int limit = inputEditLimit(maximum);
    // The edit starts with the focus, as a dialog's first control: a line with its text
    // selected, a block with the caret at its end.
    if (m_line) {
        m_line->setText(utf8(defaultText));
        // Cuts a default text that is too long and drops any selection, so selectAll() has to come
        // after it.
        m_line->setMaxLength(limit);
        m_line->setFocus();
        m_line->selectAll();
    } else if (m_block) {
        m_block->setPlainText(utf8(defaultText).left(limit));
        m_block->moveCursor(QTextCursor::End);
        m_block->setFocus();
        // QPlainTextEdit has no length cap of its own, so an overlong text is replaced by its
        // first limit UTF-16 units. That emits textChanged once more, and the nested call changes
        // nothing. The caret lands at the end, wherever the typing took place.
        connect(m_block, &QPlainTextEdit::textChanged, this, [this, limit] {
            const QString now = m_block->toPlainText();
            if (now.size() > limit) {
                m_block->setPlainText(now.left(limit));
                m_block->moveCursor(QTextCursor::End);
            }
        });
    }
    item<QLabel>(kInputPrompt)->setText(utf8(prompt));
    if (skinned()) {
        const LookAndFeel& table = LookAndFeel::instance();
        okButton()->setText(QString::fromStdString(table.caption(CaptionOk)));
        cancelButton()->setText(QString::fromStdString(table.caption(CaptionCancel)));
    }
}

// Counterpart of postOpenNotice() in showEvent(). In the destructor it runs whether the answer was
// accepted or cancelled.
CInputDialog::~CInputDialog() { postCloseNotice(); }

void CInputDialog::showEvent(QShowEvent* event) {
    StdDialog::showEvent(event);
    // Placement and the open notice belong to the first show only; a later show leaves the window
    // where it is.
    if (m_placed) return;
    m_placed = true;
    const p::Rect window = rectOf(frameGeometry());
    if (m_flags & ZVL_INPUT_CENTRE_SCREEN) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            move(p::toQRect(centredOn(window, rectOf(screen->geometry()))).topLeft());
        }
    }
    p::Rect parentRect;
    // Runs after the centring on the screen, so with both flags set the parent wins. If the
    // parent's rectangle cannot be had, the earlier position stays.
    if ((m_flags & ZVL_INPUT_CENTRE_PARENT) && p::getWindowRect(parentHandle(), &parentRect)) {
        move(p::toQRect(centredOn(rectOf(frameGeometry()), parentRect)).topLeft());
    }
    if (m_flags & ZVL_INPUT_FOREGROUND) {
        raise();
        activateWindow();
        // With this as the context object, the timer does nothing if the dialog is destroyed
        // within the 300 ms.
        QTimer::singleShot(300, this, [this] { p::setWindowTopmost(handle(), true); });
    }
    postOpenNotice();
}

QString CInputDialog::text() const {
    if (m_line) return m_line->text();
    return m_block ? m_block->toPlainText() : QString();
}

void CInputDialog::onOk() {
    // A null buffer discards the answer, and the dialog still ends with 1.
    if (m_buffer) copyInputAnswer(text().toStdString(), m_buffer, m_maximum);
    done(1);
}

// ---- account --------------------------------------------------------------------------------

CAccountDialog::CAccountDialog(p::HWND parent, const char* caption, const char* text,
                               ZVLAccountInfo* account, std::uint32_t flags, int helpValue)
    : StdDialog(kAccountTemplate, parent), m_account(account), m_flags(flags) {
    build();
    setHelp(HelpRule::UnlessZero, helpValue);
    const bool retype = flags & ZVL_ACCOUNT_RETYPE;
    item<QWidget>(kAccountRetypeLabel)->setVisible(retype);
    item<QWidget>(kAccountRetype)->setVisible(retype);
    for (int id : {kAccountName, kAccountPassword, kAccountRetype}) {
        // Set up before the presets are filled in, so that they are held to the limit too.
        limitBytes(item<QLineEdit>(id), kAccountFieldLimit);
    }
    const AccountTexts preset = accountPreset(account);
    if (!preset.name.empty())
        item<QLineEdit>(kAccountName)->setText(QString::fromStdString(preset.name));
    if (!preset.password.empty()) {
        item<QLineEdit>(kAccountPassword)->setText(QString::fromStdString(preset.password));
    }
    setWindowTitle(utf8(caption));
    item<QLabel>(kAccountText)->setText(utf8(text));
}

AccountTexts CAccountDialog::texts() const {
    return {item<QLineEdit>(kAccountName)->text().toStdString(),
            item<QLineEdit>(kAccountPassword)->text().toStdString(),
            item<QLineEdit>(kAccountRetype)->text().toStdString()};
}

void CAccountDialog::onOk() {
    const AccountTexts t = texts();
    // A nonzero value is the string id of the complaint. The dialog then stays open with nothing
    // written back, so the user can correct the entry.
    if (const unsigned message = accountCheck(m_account, m_flags, t)) {
        p::dialogSeam().messageBox(this, libraryString(message), kStringModule,
                                   p::MB_OK | p::MB_ICONERROR);
        return;
    }
    if (m_account) accountWriteBack(*m_account, t);
    done(1);
}

void CAccountDialog::onCancel() {
    // Zeroes the whole record, including a name and password the caller passed in as presets.
    if (m_account) std::memset(m_account, 0, sizeof *m_account);
    done(2);
}

}  // namespace zv::stddlg

using namespace zv::stddlg;
namespace p = zv::platform;

ZVL_EXPORT int ZVLStdDialog_Input(HWND parent, const char* caption, const char* prompt,
                                  const char* defaultText, char* buffer, int16_t maximum,
                                  uint32_t flags, int32_t helpValue) {
    return guarded(1, 1, [&] {
        // Below 1 there is no room even for the zero: nothing to ask, the buffer untouched.
        if (maximum < 1 || !p::onGuiThread()) return 1;
        CInputDialog dialog(parent, caption, prompt, defaultText, buffer, maximum, flags,
                            helpValue);
        return dialog.exec() == 1 ? 0 : 1;
    });
}

ZVL_EXPORT int ZVLStdDialogGetAccount(HWND parent, const char* caption, const char* text,
                                      ZVLAccountInfo* account, uint32_t flags, int32_t helpValue) {
    return guarded(7, 7, [&] {
        if (!p::onGuiThread()) return 7;
        CAccountDialog dialog(parent, caption, text, account, flags, helpValue);
        const int result = dialog.exec();
        // onOk() ends with 1 and onCancel() with 2, reported as 0 and 1. Anything else becomes 7,
        // the value a call from the wrong thread gets.
        return result == 1 ? 0 : result == 2 ? 1 : 7;
    });
}
