/*
 * Shows a progress window, either modal, run to its end inside the create call, or modeless,
 * driven through a handle. Starting state and later changes take the same path: an update record
 * goes to applyProgressUpdate() together with the dialog, whose setters write to the controls. The
 * update export sends the record as a message and then pumps, so the window can repaint while the
 * caller works. The destroy export also enables the parent again if creation was asked to disable
 * it.
 */
#include "ProgressDialog.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "Export.h"
#include "Handles.h"
#include "Templates.h"

namespace zv::stddlg {

namespace p = zv::platform;

CProgressDialog::CProgressDialog(const ZVLProgressCreateInfo& info)
    : StdDialog(kProgressTemplate, info.parent), m_info(info) {
    build();
    m_button = item<QPushButton>(kProgressButton);
    m_bar = item<QProgressBar>(kProgressBar);
    m_icon = item<QLabel>(kProgressIcon);
    m_button->setVisible(info.flags & ZVL_PROGRESS_BUTTON);
    m_icon->setVisible(info.flags & ZVL_PROGRESS_ICON);
    if (info.flags & ZVL_PROGRESS_PICTURE) {
        QLabel* picture = text(kProgressText);
        picture->setAlignment(Qt::AlignCenter);
        picture->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    }
    // Blanks whatever the template put into the controls. This has to precede the initial update
    // below, which would otherwise be wiped.
    for (int id : {kProgressText, kProgressSecondLine, kProgressIconLine}) text(id)->clear();
    m_button->setText(QString());
    setWindowTitle(QString());
    // A press only posts the caller's message to the parent, with a zero wParam; it does not close
    // the window.
    connect(m_button, &QPushButton::clicked, this,
            [this] { p::postMessage(m_info.parent, m_info.message, 0, m_info.lParam); });
    if (info.update) applyProgressUpdate(*info.update, *this);
}

QLabel* CProgressDialog::text(int id) const { return item<QLabel>(id); }

void CProgressDialog::onCancel() {
    // Only a modal run ends on Escape; the modeless window goes with its handle.
    if (m_info.flags & ZVL_PROGRESS_MODAL) done(2);
}

std::optional<p::LRESULT> CProgressDialog::onMessage(std::uint32_t message, p::WPARAM,
                                                     p::LPARAM lParam) {
    // lParam carries the address of an update record, read before this returns, so the sender must
    // keep it valid until then. Zero is accepted and changes nothing.
    if (message != kProgressUpdateMessage) return std::nullopt;
    if (lParam) applyProgressUpdate(*reinterpret_cast<const ZVLProgressUpdateInfo*>(lParam), *this);
    return 0;
}

void CProgressDialog::setCaption(const char* t) { setWindowTitle(QString::fromUtf8(t)); }

void CProgressDialog::setText(int id, const char* t) {
    // The button is no QLabel, so it cannot go through text(). An id without a label is ignored.
    if (id == kProgressButton) {
        m_button->setText(QString::fromUtf8(t));
    } else if (QLabel* label = text(id)) {
        label->setText(QString::fromUtf8(t));
    }
}

void CProgressDialog::setIcon(p::HICON icon) {
    const QIcon i = p::iconOf(icon);
    // A null icon clears the label, so the previous picture does not linger.
    m_icon->setPixmap(i.isNull() ? QPixmap() : i.pixmap(m_icon->size()));
}

// QProgressBar ignores a value outside its range, and the bar then stays where it was.
void CProgressDialog::setPosition(int position) { m_bar->setValue(position); }

void CProgressDialog::setPicture(p::HBITMAP bitmap) {
    m_picture = bitmap;
    // A QLabel shows either text or a pixmap, so this replaces the main text, and a later
    // setText() on that id replaces the picture.
    text(kProgressText)->setPixmap(p::bitmapPixmap(bitmap));
}

namespace {

// What a progress handle stands for. The QPointer turns null if the window is destroyed along with
// its parent; flags and parent are kept here so that the destroy export can still enable the
// parent without the dialog.
struct ProgressWindow final : HandleObject {
    QPointer<CProgressDialog> dialog;
    std::uint32_t flags = 0;
    p::HWND parent = nullptr;
};

}  // namespace

}  // namespace zv::stddlg

using namespace zv::stddlg;
namespace p = zv::platform;

ZVL_EXPORT int ZVLStdDialogCreateProgressDialog(ZVLStdDialogHandle** handle,
                                                const ZVLProgressCreateInfo* info) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        if (!handle || !info) return ZVL_MISSING;
        *handle = nullptr;
        if (!p::onGuiThread()) return ZVL_NOT_AVAILABLE;
        if (info->flags & ZVL_PROGRESS_MODAL) {
            // Blocks until the dialog ends. The caller's handle stays null, as the window is gone
            // by the time this returns, and the result of exec() is not reported.
            CProgressDialog dialog(*info);
            dialog.exec();
            return ZVL_OK;
        }
        auto window = std::make_shared<ProgressWindow>();
        auto* dialog = new CProgressDialog(*info);
        window->dialog = dialog;
        window->flags = info->flags;
        window->parent = info->parent;
        ZVLStdDialogHandle* h = createHandle(ZVL_KIND_PROGRESS, window);
        if (!h) {
            delete dialog;
            return ZVL_NOT_AVAILABLE;
        }
        dialog->show();
        if (info->flags & ZVL_PROGRESS_DISABLE_PARENT) {
            p::enableWindow(info->parent, false);
            dialog->setEnabled(true);  // a child window of the parent stays usable
        }
        *handle = h;
        return ZVL_OK;
    });
}

ZVL_EXPORT int ZVLStdDialogUpdateProgressInfo(ZVLStdDialogHandle* handle,
                                              const ZVLProgressUpdateInfo* info) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        auto window = findHandleAs<ProgressWindow>(handle, ZVL_KIND_PROGRESS);
        if (!window || !window->dialog || !info || !p::onGuiThread()) return ZVL_NOT_AVAILABLE;
        // A handler run by the message may destroy the window, so the pointer is tested again
        // before pumping.
        QPointer<CProgressDialog> dialog = window->dialog;
        // Sent, not posted: the call returns after the record has been applied, so the caller need
        // not keep it any longer.
        p::sendMessage(dialog->handle(), kProgressUpdateMessage, 0,
                       reinterpret_cast<p::LPARAM>(info));
        if (dialog) p::pumpWindow(dialog);
        return ZVL_OK;
    });
}

ZVL_EXPORT int ZVLStdDialogDestroyProgressDialog(ZVLStdDialogHandle** handle) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        if (!handle || !*handle) return ZVL_MISSING;
        auto window = findHandleAs<ProgressWindow>(*handle, ZVL_KIND_PROGRESS);
        if (!window || !p::onGuiThread()) return ZVL_NOT_AVAILABLE;
        // Null when the window has already gone; the parent and the handle are still dealt with
        // below.
        if (CProgressDialog* dialog = window->dialog) {
            dialog->hide();
            delete dialog;
        }
        if (window->flags & ZVL_PROGRESS_DISABLE_PARENT) p::enableWindow(window->parent, true);
        releaseHandle(*handle, ZVL_KIND_PROGRESS);
        *handle = nullptr;
        return ZVL_OK;
    });
}
