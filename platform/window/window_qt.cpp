/*
 * Gives a QWidget a window handle and runs its messages through a handler on the widget's own
 * thread. attachWindow registers a WidgetTarget and hangs a MessageFilter on the widget. A posted
 * message waits in the target's queue while a Qt event wakes the widget; the filter catches that
 * event and drains the queue into the handler. When the widget is destroyed or detached, the
 * target drops its pointer and the handle is withdrawn. Bitmaps and icons live in the same handle
 * table, and the font helpers yield the base units for dialog layout.
 */
#include "zv/platform/window_qt.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QPointer>
#include <QThread>
#include <QVariant>
#include <deque>

namespace zv::platform {
namespace {

// The handle rides on the widget, so that a widget finds its own in one step.
constexpr const char* kHandleProperty = "zvWindowHandle";

// Wakes a widget to take its posted messages. A plain event: the messages themselves wait in
// the target's own queue, under its own lock, so that every thread sees them in order.
QEvent::Type wakeEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

struct Posted {
    std::uint32_t message;
    WPARAM wParam;
    LPARAM lParam;
};

// Shared by the handle table, the filter and the destroyed connection, so it can outlast its
// widget; m_widget is null from then on.
class WidgetTarget final : public WindowTarget {
  public:
    explicit WidgetTarget(QWidget* widget) : m_widget(widget), m_thread(widget->thread()) {}

    // On the widget's thread the handler runs at once, ahead of messages still queued. From
    // another thread the message is only queued, and the caller gets 0 without waiting for an
    // answer.
    LRESULT send(std::uint32_t message, WPARAM wParam, LPARAM lParam) override {
        if (!onOwnThread()) {
            post(message, wParam, lParam);
            return 0;
        }
        return deliver(message, wParam, lParam);
    }

    bool post(std::uint32_t message, WPARAM wParam, LPARAM lParam) override {
        // Under the lock the widget is alive: it drops itself here before it goes, and Qt
        // discards the wake-up posted to it.
        std::lock_guard guard(m_mutex);
        if (!m_widget) return false;
        m_posted.push_back({message, wParam, lParam});
        // One wake-up serves the whole queue: 100 posts made before the widget gets to run cost a
        // single Qt event.
        if (!m_wakePending) {
            m_wakePending = true;
            QCoreApplication::postEvent(m_widget, new QEvent(wakeEventType()));
        }
        return true;
    }

    // Delivers what was posted, in order, including what its handlers post meanwhile.
    void deliverPosted() {
        for (;;) {
            Posted next;
            {
                std::lock_guard guard(m_mutex);
                // The queue is found empty and the flag cleared under one lock. A post thus lands
                // either before the test, and this loop takes it, or after it, and sends a new
                // wake-up; with the two steps split, a message could be left waiting with no event
                // to fetch it.
                if (m_posted.empty()) {
                    m_wakePending = false;
                    return;
                }
                next = m_posted.front();
                m_posted.pop_front();
            }
            // Called with the lock open, since a handler may post to its own window and m_mutex
            // cannot be locked twice by one thread.
            deliver(next.message, next.wParam, next.lParam);
        }
    }

    bool enabled() const override {
        QWidget* w = ownWidget();
        return w && w->isEnabled();
    }
    void setEnabled(bool enabled) override {
        if (QWidget* w = ownWidget()) w->setEnabled(enabled);
    }
    bool topmost() const override {
        QWidget* w = ownWidget();
        return w && (w->windowFlags() & Qt::WindowStaysOnTopHint);
    }
    void setTopmost(bool topmost) override {
        QWidget* w = ownWidget();
        if (!w) return;
        const bool visible = w->isVisible();
        w->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
        if (visible) w->show();  // changing the flags hides a window
    }
    Rect windowRect() const override {
        QWidget* w = ownWidget();
        if (!w) return {};
        // A top-level window is measured with its frame; a child is placed by where its own corner
        // falls on the screen.
        const QRect r =
            w->isWindow() ? w->frameGeometry() : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
        // Right and bottom lie one past the last pixel, as in a Windows RECT: left 100 and width
        // 50 give 150, where QRect::right() would say 149.
        return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    }
    Rect clientRect() const override {
        QWidget* w = ownWidget();
        return w ? Rect{0, 0, w->width(), w->height()} : Rect{};
    }
    void* widget() const override { return ownWidget(); }

    LRESULT deliver(std::uint32_t message, WPARAM wParam, LPARAM lParam) {
        if (!ownWidget()) return 0;          // gone, or going: its handler is no more
        MessageHandler handler = m_handler;  // the handler may replace itself
        if (handler) {
            // A handler that returns a value has settled the message. An empty answer hands it to
            // the default below, which acts on WM_CLOSE alone.
            if (auto answer = handler(message, wParam, lParam)) return *answer;
        }
        if (message == WM_CLOSE) {
            // Asked for again, because the handler may have destroyed the widget.
            if (QWidget* w = ownWidget()) w->close();
        }
        return 0;
    }

    void setHandler(MessageHandler handler) { m_handler = std::move(handler); }

    // Cuts the target off: post then returns false, deliver returns 0, and messages still queued
    // are dropped undelivered.
    void widgetGone() {
        std::lock_guard guard(m_mutex);
        m_widget = nullptr;
        m_posted.clear();
        m_handler = nullptr;
    }

  private:
    bool onOwnThread() const { return QThread::currentThread() == m_thread; }
    // The widget, on its own thread only: widgets are not touched from others.
    QWidget* ownWidget() const {
        // The pointer is used after the lock opens, which works because the widget is destroyed on
        // this same thread and so cannot go in between.
        if (!onOwnThread()) return nullptr;
        std::lock_guard guard(m_mutex);
        return m_widget;
    }

    mutable std::mutex m_mutex;
    QWidget* m_widget;
    std::deque<Posted> m_posted;  // under m_mutex
    bool m_wakePending = false;   // under m_mutex
    QThread* const m_thread;
    MessageHandler m_handler;  // widget thread only
};

// Hands the posted messages of one widget to its target.
class MessageFilter final : public QObject {
  public:
    MessageFilter(QWidget* widget, std::shared_ptr<WidgetTarget> target)
        : QObject(widget), m_target(std::move(target)) {}

    // Swallows the wake-up alone; other events pass on to the widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != wakeEventType() || watched != parent()) return false;
        auto target = m_target;  // the widget may go while its messages run
        target->deliverPosted();
        return true;
    }

    const std::shared_ptr<WidgetTarget>& target() const { return m_target; }

  private:
    std::shared_ptr<WidgetTarget> m_target;
};

// Searches direct children, where the filter's constructor puts it. dynamic_cast is used because
// MessageFilter declares no Q_OBJECT, which qobject_cast would need.
MessageFilter* filterOf(const QWidget* widget) {
    for (QObject* child : widget->children()) {
        if (auto* f = dynamic_cast<MessageFilter*>(child)) return f;
    }
    return nullptr;
}

}  // namespace

bool onGuiThread() {
    // A plain QCoreApplication, or no application yet, counts as having no GUI thread.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

HWND attachWindow(QWidget* widget, MessageHandler handler) {
    if (!widget) return nullptr;
    // A further call on an attached widget keeps its handle and swaps the handler only if a new
    // one is given.
    if (MessageFilter* existing = filterOf(widget)) {
        if (handler) existing->target()->setHandler(std::move(handler));
        return windowHandle(widget);
    }
    auto target = std::make_shared<WidgetTarget>(widget);
    target->setHandler(std::move(handler));
    const HWND hwnd = registerWindow(target);
    auto* filter = new MessageFilter(widget, target);
    widget->installEventFilter(filter);
    widget->setProperty(kHandleProperty, QVariant::fromValue<quint32>(handleValue(hwnd)));
    // The lambda holds its own share of the target, because the filter is a child of the widget
    // and is deleted with it.
    QObject::connect(widget, &QObject::destroyed, [target, hwnd] {
        target->widgetGone();
        unregisterWindow(hwnd);
    });
    return hwnd;
}

void detachWindow(QWidget* widget) {
    MessageFilter* filter = widget ? filterOf(widget) : nullptr;
    if (!filter) return;
    // Done before the handle is withdrawn, so that a thread already holding the target has its
    // posts refused too.
    filter->target()->widgetGone();
    unregisterWindow(windowHandle(widget));
}

HWND windowHandle(const QWidget* widget) {
    if (!widget) return nullptr;
    const QVariant v = widget->property(kHandleProperty);
    return v.isValid() ? handleFromValue<HWND>(v.value<quint32>()) : nullptr;
}

QWidget* windowWidget(HWND window) {
    auto target = windowTarget(window);
    return target ? static_cast<QWidget*>(target->widget()) : nullptr;
}

void pumpWindow(QWidget* widget) {
    if (!widget) return;
    // Held by QPointer because a delivered event may delete objects further down the list; those
    // turn null and are passed over. Objects created during the loop are not visited.
    QList<QPointer<QObject>> objects{widget};
    for (QObject* child : widget->findChildren<QObject*>()) objects.append(child);
    for (const QPointer<QObject>& o : objects) {
        // Type 0 stands for every event type. Only events already posted to this widget's tree are
        // delivered; the event loop does not run, so no new user input is read.
        if (o) QCoreApplication::sendPostedEvents(o, 0);
    }
    if (QPointer<QWidget> alive = widget; alive && alive->isVisible()) alive->repaint();
}

// ---- bitmaps, icons, fonts ----------------------------------------------------------------

HBITMAP createBitmap(const QPixmap& pixmap) {
    return handleFromValue<HBITMAP>(
        addObject(HandleKind::Bitmap, std::make_shared<QPixmap>(pixmap)));
}

// The caller gets a copy, which stays usable after deleteBitmap. An unknown handle gives a null
// pixmap.
QPixmap bitmapPixmap(HBITMAP bitmap) {
    auto p = std::static_pointer_cast<QPixmap>(findObject(handleValue(bitmap), HandleKind::Bitmap));
    return p ? *p : QPixmap();
}

bool deleteBitmap(HBITMAP bitmap) {
    return bitmap && removeObject(handleValue(bitmap), HandleKind::Bitmap);
}

HICON createIcon(const QIcon& icon) {
    return handleFromValue<HICON>(addObject(HandleKind::Icon, std::make_shared<QIcon>(icon)));
}

QIcon iconOf(HICON icon) {
    auto i = std::static_pointer_cast<QIcon>(findObject(handleValue(icon), HandleKind::Icon));
    return i ? *i : QIcon();
}

bool destroyIcon(HICON icon) { return icon && removeObject(handleValue(icon), HandleKind::Icon); }

QFont templateFont(const char* face, int pointSize) {
    (void)pointSize;  // both faces stand for fonts of their own size
    if (face && QString::fromUtf8(face) == QStringLiteral("Courier New")) {
        QFont mono(QStringLiteral("DejaVu Sans Mono"));
        mono.setStyleHint(QFont::Monospace);
        mono.setFixedPitch(true);
        mono.setPixelSize(12);
        return mono;
    }
    // The application's font can be asked for only once an application exists; before that a
    // default QFont stands in.
    return QCoreApplication::instance() ? QApplication::font() : QFont();
}

// The width is the mean over 52 letters, rounded to the nearest: an advance of 338 gives 338 / 26
// = 13, then (13 + 1) / 2 = 7 for a mean of 6.5. Dividing by 52 outright would give 6.
BaseUnits baseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}

}  // namespace zv::platform
