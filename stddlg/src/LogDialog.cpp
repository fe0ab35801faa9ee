/*
 * Runs a modeless log window that its own thread and others can write to through an opaque handle.
 * The handle stands for a shared LogWindow, which points to the dialog for as long as that exists.
 * Calls on the window's thread act at once; calls from elsewhere queue a function and post a
 * message, whose handler drains the queue in order. One recursive mutex guards this state, and
 * code that has pumped messages must check again whether the window is still there.
 */
#include "LogDialog.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <deque>
#include <functional>
#include <mutex>

#include "Export.h"
#include "Handles.h"
#include "Templates.h"
#include "zv/platform/threads.h"

namespace zv::stddlg {

namespace p = zv::platform;

// What a log handle stands for. Calls hold it while they run, so it outlives a delete that
// happens meanwhile; lines from other threads are queued to the window's thread.
struct LogWindow final : HandleObject {
    // Runs on the window's thread; pumps when told to.
    using Action = std::function<void(CLogDialog*, bool pump)>;
    // Recursive because actions run and pump with it held, and a handler reached by that pumping
    // can enter onMessage() or an export again on the same thread.
    p::RecursiveMutex mutex;
    bool gone = false;             // deleted, or the window went with its parent
    CLogDialog* dialog = nullptr;  // valid while !gone
    std::deque<Action> pending;    // from other threads, for the window's thread
    // All under the mutex.
};

// Tells the window that other threads queued work for it.
constexpr std::uint32_t kLogPendingMessage = p::WM_USER + 0x7E0;

// Keeps the info pointer, not a copy: addLine() reads its flags and act() its tabs later, so the
// caller's record must outlive the window.
CLogDialog::CLogDialog(ZVLLogInfo* info, std::weak_ptr<LogWindow> state)
    : StdDialog(kLogTemplate, info->parent), m_info(info), m_state(std::move(state)), m_lines(0) {
    // Puts a plain widget in place of the tab control, as the parent of the buttons made below.
    build([](const p::ControlTemplate& c, QWidget* parent) -> QWidget* {
        return c.id == kLogTabs ? new QWidget(parent) : nullptr;
    });
    m_list = item<QListWidget>(kLogList);
    m_status = item<QLineEdit>(kLogStatus);
    m_row = item<QWidget>(kLogTabs);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    m_list->setUniformItemSizes(true);  // one line height, as a list box has
    m_list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The list exists only after build(), hence the 0 in the initializer list. The width is what
    // lies inside the frame: 400 wide with a frame of 1 gives 398.
    m_lines = LogLines(m_list->width() - 2 * m_list->frameWidth());
    if (info->tabCount > 0 && info->tabs) {
        for (std::size_t i = 0; i < info->tabCount; ++i) {
            const char* text = info->tabs[i].text;
            auto* b = new QPushButton(QString::fromUtf8(text ? text : ""), m_row);
            // Without this, Return in the dialog could press one of the action buttons.
            b->setAutoDefault(false);
            b->setFocusPolicy(Qt::TabFocus);
            connect(b, &QPushButton::clicked, this, [this, i] { act(i); });
            m_tabs.push_back(b);
        }
        layoutTabs();
    } else {
        m_row->setVisible(false);
    }
}

CLogDialog::~CLogDialog() {
    // Covers a window that is destroyed along with its parent while the handle is still held:
    // later calls see gone and fail instead of using a dead pointer. Work still queued is dropped.
    if (auto state = m_state.lock()) {
        std::lock_guard guard(state->mutex);
        state->gone = true;
        state->dialog = nullptr;
        state->pending.clear();
    }
}

namespace {

// Runs what other threads queued, in order. Under the mutex, on the window's thread.
void runPending(LogWindow& state) {
    bool ran = false;
    while (!state.gone && !state.pending.empty()) {
        // Taken out of the queue before it runs, so a nested call cannot run it a second time.
        LogWindow::Action action = std::move(state.pending.front());
        state.pending.pop_front();
        action(state.dialog, false);
        ran = true;
    }
    // One pump for the whole batch: three queued lines mean three additions without pumping, then
    // a single pump. An empty queue causes none.
    if (ran && !state.gone) p::pumpWindow(state.dialog);
}

}  // namespace

std::optional<p::LRESULT> CLogDialog::onMessage(std::uint32_t message, p::WPARAM, p::LPARAM) {
    if (message != kLogPendingMessage) return std::nullopt;
    // The local shared_ptr is declared before the guard, so the mutex outlives its unlocking even
    // if the pumping inside deletes the window and releases the handle. A message whose work was
    // already drained finds the queue empty and does nothing.
    if (auto state = m_state.lock()) {
        std::lock_guard guard(state->mutex);
        runPending(*state);
    }
    return 0;
}

void CLogDialog::layoutTabs() {
    const int width = logTabWidth(m_row->width(), static_cast<int>(m_tabs.size()));
    for (std::size_t i = 0; i < m_tabs.size(); ++i) {
        // Leaves a gap of 3 pixels between buttons: with a width of 80 they start at 0, 83 and
        // 166.
        m_tabs[i]->setGeometry(static_cast<int>(i) * (width + 3), 0, width, m_row->height());
    }
}

void CLogDialog::resizeEvent(QResizeEvent* event) {
    StdDialog::resizeEvent(event);
    layoutTabs();
}

void CLogDialog::addLine(const std::string& text, bool pump) {
    const QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    m_list->addItem(line);
    m_lines.add(m_list->fontMetrics().horizontalAdvance(line));
    // Without an index the list keeps its scroll position.
    if (auto top = logTopIndex(m_list->count(), m_info->flags)) {
        if (QListWidgetItem* first = m_list->item(*top)) {
            m_list->scrollToItem(first, QAbstractItemView::PositionAtTop);
        }
    }
    // Comes last because pumping can run a handler that deletes this window; no member may be
    // touched afterwards.
    if (pump) p::pumpWindow(this);
}

void CLogDialog::change(const std::string& caption, const std::string& status, bool pump) {
    setWindowTitle(QString::fromStdString(caption));
    m_status->setText(QString::fromStdString(status));
    if (pump) p::pumpWindow(this);
}

void CLogDialog::act(std::size_t tab) {
    // The action is the caller's code and may destroy the window. The busy count makes the delete
    // export put off the deletion while this call is on the stack, and the QPointer catches a
    // window destroyed some other way. It is a count, not a flag, because actions can nest.
    QPointer<CLogDialog> self = this;
    ++m_busy;
    performLogTab(m_info->tabs[tab]);
    if (!self) return;
    --m_busy;
    if (QWidget* focus = focusWidget()) focus->clearFocus();
    p::pumpWindow(this);
}

namespace {

// A result only means that the handle is valid. The window may have gone with its parent, so
// callers still check gone under the mutex.
std::shared_ptr<LogWindow> liveLog(const ZVLStdDialogHandle* handle) {
    return findHandleAs<LogWindow>(handle, ZVL_KIND_LOG);
}

// Runs action on the window: at once on its thread, else queued to it.
template <class Action>
int onLogWindow(const ZVLStdDialogHandle* handle, Action action) {
    auto log = liveLog(handle);
    if (!log) return ZVL_NOT_AVAILABLE;
    std::lock_guard guard(log->mutex);
    if (log->gone || !log->dialog) return ZVL_NOT_AVAILABLE;
    if (p::onGuiThread()) {
        runPending(*log);  // what other threads logged before comes first
        // Checked again because the pump in runPending() may have let a handler delete the window.
        if (!log->gone) action(log->dialog, true);
    } else {
        // Here ZVL_OK means queued, not yet shown. Posting under the mutex keeps the dialog valid
        // for handle(), since its destructor needs the same mutex.
        log->pending.push_back(std::move(action));
        p::postMessage(log->dialog->handle(), kLogPendingMessage);
    }
    return ZVL_OK;
}

}  // namespace

}  // namespace zv::stddlg

using namespace zv::stddlg;
namespace p = zv::platform;

ZVL_EXPORT int ZVLStdDialog_CreateLogDialog(ZVLLogInfo* info, ZVLStdDialogHandle** handle) {
    return guarded(ZVL_NO_MEMORY, ZVL_NO_MEMORY, [&] {
        if (!info || !handle) return ZVL_MISSING;
        if (!p::onGuiThread()) return ZVL_NO_MEMORY;
        auto log = std::make_shared<LogWindow>();
        auto* dialog = new CLogDialog(info, log);
        // Needs no lock: nobody else can reach the state before the handle exists.
        log->dialog = dialog;
        ZVLStdDialogHandle* h = createHandle(ZVL_KIND_LOG, log);
        if (!h) {
            // The destructor marks the state as gone, and the caller's handle variable is left
            // unwritten.
            delete dialog;
            return ZVL_NO_MEMORY;
        }
        dialog->show();
        dialog->raise();
        *handle = h;
        return ZVL_OK;
    });
}

ZVL_EXPORT int ZVLStdDialog_AddLogEntry(ZVLStdDialogHandle* handle, const char* text) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        // Copied because the action may run later on another thread, when the caller's text may no
        // longer exist.
        std::string line = text ? text : "";
        return onLogWindow(
            handle, [line = std::move(line)](CLogDialog* d, bool pump) { d->addLine(line, pump); });
    });
}

ZVL_EXPORT int ZVLStdDialog_ChangeLogInfo(ZVLStdDialogHandle* handle, const ZVLLogInfo* info) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        if (!info) return ZVL_NOT_AVAILABLE;
        // A null string becomes an empty one, so it blanks the caption or status instead of
        // keeping the old text.
        std::string caption = info->caption ? info->caption : "";
        std::string status = info->statusText ? info->statusText : "";
        return onLogWindow(handle,
                           [caption = std::move(caption), status = std::move(status)](
                               CLogDialog* d, bool pump) { d->change(caption, status, pump); });
    });
}

ZVL_EXPORT int ZVLStdDialog_ServeLog(ZVLStdDialogHandle* handle) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        if (!p::onGuiThread()) return ZVL_NOT_AVAILABLE;
        // Ignores the pump flag and always pumps. The thread check above keeps this action out of
        // the queue.
        return onLogWindow(handle, [](CLogDialog* d, bool) { p::pumpWindow(d); });
    });
}

ZVL_EXPORT int ZVLStdDialog_GetLogInfo(ZVLStdDialogHandle* handle, int selector, int32_t* value,
                                       int32_t* size) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        // size is the room available on entry and the bytes written on return: 8 comes back as 4,
        // and 3 is refused.
        if (selector != 0 || !value || !size || *size < 4) return ZVL_NOT_AVAILABLE;
        auto log = liveLog(handle);
        if (!log) return ZVL_NOT_AVAILABLE;
        std::lock_guard guard(log->mutex);
        if (log->gone || !log->dialog) return ZVL_NOT_AVAILABLE;
        *value = static_cast<int32_t>(p::handleValue(log->dialog->handle()));
        *size = 4;
        return ZVL_OK;
    });
}

ZVL_EXPORT int ZVLStdDialog_DeleteLogDialog(ZVLStdDialogHandle** handle) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        if (!handle) return ZVL_NOT_AVAILABLE;
        auto log = liveLog(*handle);
        if (!log || !p::onGuiThread()) return ZVL_NOT_AVAILABLE;
        CLogDialog* dialog = nullptr;
        {
            // Waits for the calls inside; after this every call finds the window gone.
            std::lock_guard guard(log->mutex);
            log->gone = true;
            dialog = log->dialog;
            log->dialog = nullptr;
        }
        // The local shared_ptr keeps the state alive past this point, for the dialog's destructor
        // to lock.
        releaseHandle(*handle, ZVL_KIND_LOG);
        *handle = nullptr;
        if (dialog) {
            dialog->hide();
            p::unregisterWindow(dialog->handle());
            // Busy means act() is still on the stack below this call, so the object must last
            // until control returns to the event loop. It is already hidden and unregistered by
            // then.
            if (dialog->busy()) {
                dialog->deleteLater();
            } else {
                delete dialog;
            }
        }
        return ZVL_OK;
    });
}
