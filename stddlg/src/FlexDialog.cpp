/*
 * Runs a modal dialog that edits a shared property set in place, and exports the C calls that
 * create, fill, read, show and close such sets. The show call builds the dialog on the stack; its
 * constructor copies the items into the list and writes its window handle into the set. An edit
 * comes back as a kPropChanged message and goes through onChange, first to a host that asked for
 * news and then into the item. The dialog's shared_ptr keeps the set alive when its handle is
 * closed meanwhile; the closed flag and a posted command then end the loop.
 */
#include "FlexDialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include "ColorButton.h"
#include "Export.h"
#include "LookAndFeel.h"
#include "Templates.h"

namespace zv::stddlg {

namespace p = zv::platform;

namespace {

// A null text from a C caller becomes an empty string.
QString utf8(const char* text) { return QString::fromUtf8(text ? text : ""); }
QString utf8(const std::string& text) { return QString::fromStdString(text); }

QRect screenArea(const QWidget* w) {
    // With no screen at all, the fixed 1024 by 768 still gives widen() and makeTall() a limit to
    // work with.
    const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return s ? s->geometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

CSimpleFlexDialog::CSimpleFlexDialog(std::shared_ptr<PropertySet> set,
                                     const ZVLFlexShowParams* params)
    : StdDialog(kFlexTemplate, params ? params->parent : nullptr),
      m_set(std::move(set)),
      m_valid(params != nullptr && m_set != nullptr),
      m_host(params ? params->parent : nullptr),
      m_flags(params ? params->flags : 0) {
    build();
    // Taken before the resizing below, so that resizeEvent can tell the template's size from a
    // changed one.
    m_builtSize = size();
    setSkinned(m_flags & ZVL_SKINNED);
    setHelp(HelpRule::Always, params ? params->helpValue : 0);
    applySkin(Background::StretchWhenNarrower);
    // An invalid dialog stops here with m_list still null, which is why other methods test it;
    // opened() then reports the error and ends the loop.
    if (!m_valid) return;
    QWidget* area = item<QWidget>(kFlexArea);
    m_list = new CHotPropCtrl(this, kFlexList);
    m_list->setGeometry(area->geometry());
    if (skinned()) m_list->setCustomColour(LookAndFeel::instance().buttonColour());
    const QFontMetrics metrics(m_list->font());
    // Starting from the area's width means that an empty set or short values ask for no widening.
    int widest = area->width();
    for (const auto& flexItem : m_set->items()) {
        addToPropList(m_list->model(), *flexItem);
        widest = std::max(widest, metrics.horizontalAdvance(utf8(flexItem->stringValue)));
    }
    m_list->relayout();
    m_list->show();
    item<QLabel>(kFlexText)->setText(utf8(params->text));
    setWindowTitle(utf8(params->caption));
    // Widening combines with either rule below, but tall wins over embedded when both flags are
    // set.
    if (m_flags & ZVL_FLEX_WIDEN) widen(widest);
    if (m_flags & ZVL_FLEX_TALL) {
        makeTall();
    } else if (m_flags & ZVL_FLEX_EMBEDDED) {
        embed();
    }
    // Marks the set as on display: the show call refuses a second dialog while this is set, and
    // the close call posts its order here.
    m_set->dialog = handle();
}

CSimpleFlexDialog::~CSimpleFlexDialog() {
    // An invalid dialog may hold no set, and a mark that names another window is left alone.
    if (m_set && m_set->dialog == handle()) m_set->dialog = nullptr;
    postCloseNotice();
}

// Sizes in pixels: the list's rectangle is one already, so it is not converted again.
void CSimpleFlexDialog::widen(int widest) {
    const int listWidth = m_list->width();
    if (listWidth >= widest) return;
    // The window grows by what the list lacks plus 24 pixels. With x 100, width 420, list 300 and
    // widest 400 the right edge comes to 644, so the new width is 544. An edge beyond a 1920-pixel
    // screen is pulled back to 1728.
    int right = x() + width() + widest - listWidth + 24;
    const int screenWidth = screenArea(this).width();
    if (right > screenWidth) right = screenWidth * 9 / 10;
    resize(std::max(1, right - x()), height());
}

void CSimpleFlexDialog::makeTall() {
    // One row per item. An edge past the bottom of a 1080-line screen is pulled up to 864, and
    // max() keeps the height positive if the window starts below that.
    const int needed = static_cast<int>(m_set->items().size()) * kPropRowHeight;
    if (m_list->height() >= needed) return;
    int bottom = y() + height() + needed - m_list->height();
    const int screenHeight = screenArea(this).height();
    if (bottom > screenHeight) bottom = screenHeight * 8 / 10;
    resize(width(), std::max(1, bottom - y()));
}

void CSimpleFlexDialog::embed() {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // Without a host widget the dialog still goes frameless but keeps its own place and size.
    if (QWidget* host = p::windowWidget(m_host)) {
        setGeometry(QRect(host->mapToGlobal(QPoint(0, 0)), host->size()));
    }
}

void CSimpleFlexDialog::showEvent(QShowEvent* event) {
    StdDialog::showEvent(event);
    // Show events come again after the dialog was hidden, but the host must hear of the opening
    // once.
    if (m_opened) return;
    m_opened = true;
    // Once the modal loop runs: a host that ends the dialog on the news ends a running one.
    QTimer::singleShot(0, this, [this] { opened(); });
}

void CSimpleFlexDialog::opened() {
    if (!m_valid) {
        p::dialogSeam().messageBox(this,
                                   "CSimpleFlexDialog::OnInitDialog() called without valid data!",
                                   "ZVLStdDlg", p::MB_OK);
        // Any code but 1 makes the show call return ZVL_CANCELLED.
        done(2);
        return;
    }
    if (m_flags & ZVL_FLEX_NOTIFY_HOST) {
        // wParam tells the host what happened: 0 for opened, with the dialog's handle in lParam; 2
        // for a change about to be applied; 1 for an item whose action is to notify the host.
        p::sendMessage(m_host, ZVL_FLEX_NOTIFY, 0, reinterpret_cast<p::LPARAM>(handle()));
    }
    postOpenNotice();
}

void CSimpleFlexDialog::resizeEvent(QResizeEvent* event) {
    StdDialog::resizeEvent(event);
    if (!m_list || m_builtSize.isEmpty() || size() == m_builtSize) return;
    m_builtSize = QSize();  // from now on every size is laid out
    const int cx = width();
    const int cy = height();
    for (QWidget* b : {static_cast<QWidget*>(okButton()), static_cast<QWidget*>(cancelButton())}) {
        b->move(cx - 5 - b->width(), b->y());
    }
    // With a width of 500 and 75-pixel buttons, these move to x 420 and the text and list end at
    // 410, ten pixels short of them.
    const int edge = cx - 5 - okButton()->width() - 10;
    QWidget* text = item<QWidget>(kFlexText);
    QWidget* area = item<QWidget>(kFlexArea);
    text->setGeometry(text->x(), text->y(), std::max(1, edge - text->x()), text->height());
    area->setGeometry(area->x(), area->y(), std::max(1, edge - area->x()),
                      std::max(1, cy - 5 - area->y()));
    m_list->setGeometry(area->geometry());
    m_list->relayout();
}

std::optional<p::LRESULT> CSimpleFlexDialog::onMessage(std::uint32_t message, p::WPARAM wParam,
                                                       p::LPARAM lParam) {
    if (message == kPropChanged) {
        onChange(static_cast<int>(wParam), static_cast<int>(lParam));
        return 0;
    }
    if (message == ZVL_FLEX_COMMAND) {
        // wParam 1 orders the end with lParam as the code; 0 and -1 are turned into 2, while 1
        // still counts as OK. wParam 2 carries the address of a record, which must stay valid
        // until this message has been handled.
        if (wParam == 1) {
            int code = static_cast<int>(lParam);
            if (code == 0 || code == -1) code = 2;
            done(code);
        } else if (wParam == 2 && lParam && m_list) {
            const auto& record = *reinterpret_cast<const ZVLFlexNotification*>(lParam);
            m_list->setText(record.itemId, notificationText(record).c_str());
        }
        return 0;
    }
    return std::nullopt;
}

void CSimpleFlexDialog::onChange(int id, int value) {
    // A change that names an id the set does not have is dropped.
    FlexItem* flexItem = m_set ? m_set->find(id) : nullptr;
    if (!flexItem || !m_list) return;
    const std::string shown = m_list->model().text(id);
    const auto kind = static_cast<PropKind>(m_list->model().kind(id));
    if (m_flags & ZVL_FLEX_NOTIFY_HOST) {
        fillNotification(*flexItem, handle(), shown, value);
        // Sent rather than posted, so the host has handled the news before applyFlexChange runs.
        // If it closed the handle meanwhile, the dialog ends with 2 and the change is not applied;
        // m_set still keeps the set alive for that test.
        p::sendMessage(m_host, ZVL_FLEX_NOTIFY, 2,
                       reinterpret_cast<p::LPARAM>(&flexItem->notification));
        if (m_set->closed) {
            done(2);
            return;
        }
    }
    switch (applyFlexChange(*flexItem, kind, shown, value)) {
        case FlexAction::None:
            return;
        case FlexAction::NotifyHost:
            fillNotification(*flexItem, handle(), shown, value);
            // Posted, so the host reads the record after this method has returned; it therefore
            // has to live in the item and not on the stack.
            p::postMessage(m_host, ZVL_FLEX_NOTIFY, 1,
                           reinterpret_cast<p::LPARAM>(&flexItem->notification));
            return;
        case FlexAction::ChooseFile: {
            p::FileRequest request;
            request.title = flexItem->name;
            request.fileName = shown;
            // The first choice with index 0 supplies the file filter; without one the request
            // keeps its default.
            for (const FlexChoice& c : flexItem->choices) {
                if (c.index == 0) {
                    request.filter = c.text;
                    break;
                }
            }
            request.hideReadOnly = true;
            request.overwritePrompt = true;
            takePath(*flexItem, p::dialogSeam().chooseFile(this, request));
            return;
        }
        case FlexAction::BrowseFolder:
            takePath(*flexItem, p::dialogSeam().browseFolderAt(this, "", shown));
            return;
        case FlexAction::PostCommand:
            // The item's number is itself the message number, posted with both parameters zero.
            p::postMessage(m_host, static_cast<std::uint32_t>(flexItem->numericValue), 0, 0);
            return;
    }
}

void CSimpleFlexDialog::takePath(FlexItem& flexItem, const std::optional<std::string>& path) {
    // No path leaves row and item as they were. Otherwise both are written, since the list and the
    // set hold separate copies.
    if (!path || !m_list) return;
    m_list->setValue(flexItem.id, -2, path->c_str());
    flexItem.stringValue = *path;
}

void CSimpleFlexDialog::onOk() {
    if (m_list) {
        // Ends an open edit or list; its change is posted, and taken before the end.
        m_list->closeEditors();
        m_list->setFocus();
        p::pumpWindow(this);
    }
    done(1);
}

// Takes a pending edit just as onOk does. Items are edited in place, so cancelling rolls nothing
// back; the caller sees the difference in the code 2.
void CSimpleFlexDialog::onCancel() {
    if (m_list) {
        m_list->closeEditors();
        p::pumpWindow(this);
    }
    done(2);
}

}  // namespace zv::stddlg

using namespace zv::stddlg;
namespace p = zv::platform;

namespace {

std::shared_ptr<PropertySet> propertySet(const ZVLStdDialogHandle* handle) {
    // The returned shared_ptr keeps the set alive for the whole export, even if the handle is
    // released on the way.
    return findHandleAs<PropertySet>(handle, ZVL_KIND_PROPERTY_SET);
}

}  // namespace

ZVL_EXPORT int ZVLStdDialogCreateFlexHandle(ZVLStdDialogHandle** handle) {
    return guarded(ZVL_NO_MEMORY, ZVL_NO_MEMORY, [&] {
        if (!handle) return ZVL_MISSING;
        auto set = std::make_shared<PropertySet>();
        ZVLStdDialogHandle* h = createHandle(ZVL_KIND_PROPERTY_SET, set);
        if (!h) return ZVL_NO_MEMORY;
        // A plain view for the handle; the lifetime hangs on the shared_ptr passed to
        // createHandle.
        h->items = set.get();
        *handle = h;
        return ZVL_OK;
    });
}

ZVL_EXPORT int ZVLStdDialogCloseFlexHandle(ZVLStdDialogHandle** handle) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        // Closing nothing is a success, and as the caller's variable is nulled below, a second
        // close through it is one too.
        if (!handle || !*handle) return ZVL_OK;
        auto set = propertySet(*handle);
        if (!set) return ZVL_NOT_AVAILABLE;
        // Set before anything else because onChange tests it as soon as the host returns from a
        // notification, and the host may have closed the handle in there.
        set->closed = true;
        // A dialog still showing the set keeps its items and ends.
        if (set->dialog) p::postMessage(set->dialog, ZVL_FLEX_COMMAND, 1, 2);
        releaseHandle(*handle, ZVL_KIND_PROPERTY_SET);
        *handle = nullptr;
        return ZVL_OK;
    });
}

ZVL_EXPORT int ZVLStdDialogFlexAddItem(ZVLStdDialogHandle* handle, int32_t id, int32_t type,
                                       const char* name) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NO_MEMORY, [&] {
        auto set = propertySet(handle);
        if (!set) return ZVL_NOT_AVAILABLE;
        set->addItem(id, type, name);
        return ZVL_OK;
    });
}

ZVL_EXPORT int ZVLStdDialogFlexSetItemStrValue(ZVLStdDialogHandle* handle, int32_t id,
                                               int32_t index, const char* text) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NO_MEMORY, [&] {
        auto set = propertySet(handle);
        if (!set) return ZVL_NOT_AVAILABLE;
        // Success speaks for the handle alone; whether the set knows this id is not reported.
        set->setStrValue(id, index, text);
        return ZVL_OK;
    });
}

ZVL_EXPORT int ZVLStdDialogFlexSetItemdwValue(ZVLStdDialogHandle* handle, int32_t id,
                                              uint32_t value) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        auto set = propertySet(handle);
        if (!set) return ZVL_NOT_AVAILABLE;
        set->setDwValue(id, value);
        return ZVL_OK;
    });
}

// The unnamed third parameter is accepted and ignored.
ZVL_EXPORT int ZVLStdDialogFlexSetItemData(ZVLStdDialogHandle* handle, int32_t id, int32_t,
                                           int32_t selector, intptr_t value) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        auto set = propertySet(handle);
        if (!set) return ZVL_NOT_AVAILABLE;
        set->setData(id, selector, value);
        return ZVL_OK;
    });
}

ZVL_EXPORT intptr_t ZVLStdDialogFlexGetItemData(ZVLStdDialogHandle* handle, int32_t id, int32_t,
                                                int32_t selector) {
    // guarded() returns int, too narrow for a 64-bit intptr_t, so this getter catches for itself.
    // An unknown handle and a stored zero look the same to the caller.
    try {
        auto set = propertySet(handle);
        return set ? set->data(id, selector) : 0;
    } catch (...) {
        return 0;
    }
}

ZVL_EXPORT const char* ZVLStdDialogFlexGetItemStrValue(ZVLStdDialogHandle* handle, int32_t id) {
    try {
        auto set = propertySet(handle);
        return set ? set->strValue(id) : "";
    } catch (...) {
        return "";
    }
}

ZVL_EXPORT uint32_t ZVLStdDialogFlexGetItemdwValue(ZVLStdDialogHandle* handle, int32_t id) {
    try {
        auto set = propertySet(handle);
        return set ? set->dwValue(id) : 0;
    } catch (...) {
        return 0;
    }
}

ZVL_EXPORT int ZVLStdDialogFlexShowDialog(ZVLStdDialogHandle* handle, HWND host,
                                          const char* caption, const char* text, uint32_t flags,
                                          int32_t helpValue) {
    return guarded(ZVL_CANCELLED, ZVL_CANCELLED, [&] {
        auto set = propertySet(handle);
        if (!set) return ZVL_CANCELLED;
        handle->flexParams = ZVLFlexShowParams{handle, host, caption, text, flags, helpValue};
        // One dialog per set at a time: a second would show items the first one changes.
        if (!p::onGuiThread() || set->dialog) return ZVL_CANCELLED;
        // The constructor takes what it needs out of flexParams and keeps no pointer to it, so
        // nothing here reads the handle again once exec() runs.
        CSimpleFlexDialog dialog(set, &handle->flexParams);
        return dialog.exec() == 1 ? ZVL_OK : ZVL_CANCELLED;
    });
}
