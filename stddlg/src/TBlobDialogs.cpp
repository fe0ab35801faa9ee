/*
 * Shows a caller's blob list as a tree, with optional check boxes and a context menu, or opens a
 * skinned list view instead; the exported function at the end picks one by flag and runs it
 * modally. Tree items carry raw pointers to the caller's values, so the list and its members must
 * stay alive and in place while the dialog is open. Check marks are read from the values on
 * opening and written back only on OK. An item without a pointer is a value line, and its parent
 * holds the value it belongs to.
 */
#include "TBlobDialogs.h"

#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>

#include "ColorButton.h"
#include "Export.h"
#include "Templates.h"

namespace zv::stddlg {

namespace p = zv::platform;

namespace {

// A null text from the caller becomes an empty one.
QString utf8(const char* text) { return QString::fromUtf8(text ? text : ""); }
QString utf8(const std::string& text) { return QString::fromStdString(text); }

// Item data: the value an item stands for.
constexpr int kValueRole = Qt::UserRole + 1;

// A caller's tree deeper than this shows its deeper lists by their labels only.
constexpr int kMaxShownDepth = 256;

constexpr const char* kDelete = "L\xC3\xB6schen";

}  // namespace

// ---- tree viewer -----------------------------------------------------------------------------

CTBlobListTreeDialog::CTBlobListTreeDialog(p::HWND parent, const char* text,
                                           zvlib::CTBlobList& list, zvlib::CTObjFactory* registry,
                                           std::uint32_t flags)
    : StdDialog(kTBlobTreeTemplate, parent), m_list(list), m_flags(flags) {
    build();
    // Taken before any resizing, as the size that resizeEvent compares with.
    m_builtSize = size();
    m_tree = item<QTreeWidget>(kTBlobTree);
    item<QLabel>(kTBlobTreeText)->setText(utf8(text));
    // The caller's registry comes first, then the list's own factory, then a new one that the
    // dialog owns. This must be settled before addListToTree, which takes the labels from it.
    m_registry = registry ? registry : list.getFactory();
    if (!m_registry) {
        m_ownRegistry = std::make_unique<zvlib::CTObjFactory>();
        m_registry = m_ownRegistry.get();
    }
    addListToTree(nullptr, list, 0);
    if (m_tree->topLevelItemCount() > 0) {
        m_tree->topLevelItem(0)->setExpanded(true);
        if (m_flags & ZVL_TBLOB_SELECTION_STATES) applySelectionStates(m_tree->topLevelItem(0));
    }
    if (m_flags & ZVL_TBLOB_CONTEXT_MENU) {
        m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(m_tree, &QWidget::customContextMenuRequested, this,
                [this](QPoint at) { contextMenu(at); });
    }
}

CTBlobListTreeDialog::~CTBlobListTreeDialog() = default;

// Returns null both for a null item and for one without data, so callers can pass hit->parent()
// unchecked.
zvlib::CTBlob* CTBlobListTreeDialog::valueOf(const QTreeWidgetItem* item) {
    const QVariant v = item ? item->data(0, kValueRole) : QVariant();
    return v.isValid() ? reinterpret_cast<zvlib::CTBlob*>(v.value<quintptr>()) : nullptr;
}

void CTBlobListTreeDialog::addListToTree(QTreeWidgetItem* parent, zvlib::CTBlobList& list,
                                         int depth) {
    auto* node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
    node->setText(0, utf8(listLabel(list, *m_registry)));
    node->setData(0, kValueRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(&list)));
    // The node already has its label and pointer here, so a list at depth 256 is shown but its
    // members are not visited. This also ends the recursion when a list contains itself.
    if (depth >= kMaxShownDepth) return;
    // The list is walked without a count: the first null member ends the loop.
    for (std::size_t i = 0; zvlib::CTBlob* m = list.member(i); ++i) {
        if (auto* sub = dynamic_cast<zvlib::CTBlobList*>(m)) {
            addListToTree(node, *sub, depth + 1);
            continue;
        }
        auto* leaf = new QTreeWidgetItem(node);
        leaf->setText(0, utf8(m_registry->getLabel(m->getTag())));
        leaf->setData(0, kValueRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(m)));
        if (m_flags & ZVL_TBLOB_VALUE_LINES) {
            if (const auto line = valueLine(*m))
                (new QTreeWidgetItem(leaf))->setText(0, utf8(*line));
        }
    }
}

// State image 2 (checked) for a selected value, 1 for one that is not; items without a value
// (value lines) have none.
void CTBlobListTreeDialog::applySelectionStates(QTreeWidgetItem* item) {
    if (zvlib::CTBlob* value = valueOf(item)) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, value->isSelected() ? Qt::Checked : Qt::Unchecked);
    }
    for (int i = 0; i < item->childCount(); ++i) applySelectionStates(item->child(i));
}

// Works on the children, so the state of the item passed in is not stored. Without
// ZVL_TBLOB_SELECTION_STATES no item has a check state, and OK then marks each value below the
// root as selected. Members left out by the depth limit have no item and keep their state.
void CTBlobListTreeDialog::storeSelectionStates(QTreeWidgetItem* item) {
    for (int i = 0; i < item->childCount(); ++i) {
        QTreeWidgetItem* child = item->child(i);
        if (zvlib::CTBlob* value = valueOf(child)) {
            // State image 0 (no check box) counts as selected: only 1 is "not".
            const QVariant state = child->data(0, Qt::CheckStateRole);
            const bool unchecked = state.isValid() && state.toInt() == Qt::Unchecked;
            value->setSelected(unchecked ? 0 : 1);
        }
        storeSelectionStates(child);
    }
}

// The states are stored before done, so the values are up to date when exec returns to the caller.
void CTBlobListTreeDialog::onOk() {
    if (m_tree->topLevelItemCount() > 0) storeSelectionStates(m_tree->topLevelItem(0));
    done(1);
}

void CTBlobListTreeDialog::resizeEvent(QResizeEvent* event) {
    StdDialog::resizeEvent(event);
    // An empty m_builtSize switches this layout off. It is cleared below, so only the first size
    // that differs from the built one moves the controls.
    if (m_builtSize.isEmpty() || size() == m_builtSize) return;
    m_builtSize = QSize();
    const int w = width();
    const int h = height();
    const int b = cancelButton()->width();
    for (QWidget* button :
         {static_cast<QWidget*>(okButton()), static_cast<QWidget*>(cancelButton())}) {
        // Buttons keep their width and sit 5 pixels from the right edge. In a dialog 400 wide with
        // buttons 75 wide they start at 320; a text or tree starting at 10 becomes 400 - 10 - 75 -
        // 10 = 305 wide and ends at 315, 5 pixels before them.
        button->setGeometry(w - 5 - b, button->y(), b, button->height());
    }
    auto* text = item<QLabel>(kTBlobTreeText);
    text->setGeometry(text->x(), text->y(), std::max(1, w - 10 - b - text->x()), text->height());
    text->setText(text->text());
    // The check marks stay as the user set them: applying the values' states again here would
    // undo them before OK.
    m_tree->setGeometry(m_tree->x(), m_tree->y(), std::max(1, w - 10 - b - m_tree->x()),
                        std::max(1, h - 5 - m_tree->y()));
}

void CTBlobListTreeDialog::contextMenu(QPoint at) {
    QTreeWidgetItem* hit = m_tree->itemAt(at);
    if (!hit) return;
    m_tree->setCurrentItem(hit);
    zvlib::CTBlob* value = valueOf(hit);
    std::vector<p::MenuItemTemplate> entries;
    if (value) {
        entries = {{kTBlobProperties, "Eigenschaften"},
                   {kTBlobDelete, kDelete},
                   {0, nullptr},
                   {0, nullptr}};
    } else {
        // A value line was hit, so its parent's value is used and the entries offer ways to read
        // it.
        value = valueOf(hit->parent());
        if (!value) return;
        entries = {{kTBlobAsString, "Anzeigen als String"},
                   {kTBlobAsUnicode, "Anzeigen als UNICODE-String"},
                   {kTBlobAsLong, "Anzeigen als long"},
                   {kTBlobAsDword, "Anzeigen als DWORD"},
                   {0, nullptr}};
    }
    std::unique_ptr<QMenu> menu(p::buildMenu(entries, this));
    QAction* chosen = menu->exec(m_tree->viewport()->mapToGlobal(at));
    // A menu closed without a choice gives a null action and so command 0, which falls to the
    // default case. The command is copied out because the action belongs to the menu, which is
    // destroyed before another dialog opens.
    const int command = chosen ? chosen->data().toInt() : 0;
    menu.reset();
    switch (command) {
        case kTBlobProperties:
            showItemProperties(*value);
            break;
        case kTBlobAsString:
            showValue(valueAsString(*value));
            break;
        case kTBlobAsUnicode:
            showValue(valueAsUnicode(*value));
            break;
        case kTBlobAsLong:
            showValue(valueAsNumber(*value, false));
            break;
        case kTBlobAsDword:
            showValue(valueAsNumber(*value, true));
            break;
        default:
            break;  // Löschen has no action
    }
}

// The chosen reading appears only in a message box; the value line in the tree keeps its text.
void CTBlobListTreeDialog::showValue(const std::string& text) {
    p::dialogSeam().messageBox(this, text, "Wert", p::MB_OK);
}

// Builds a dialog through the library's own exported flex functions, one row for each property.
// The handle must stay open until the dialog has been shown and is closed at the end.
void CTBlobListTreeDialog::showItemProperties(zvlib::CTBlob& value) {
    ZVLStdDialogHandle* flex = nullptr;
    if (ZVLStdDialogCreateFlexHandle(&flex) != ZVL_OK || !flex) return;
    for (const ItemProperty& row : itemProperties(value)) {
        ZVLStdDialogFlexAddItem(flex, row.id, row.type, row.name);
        if (row.type == ZVL_FLEX_ON_OFF) {
            ZVLStdDialogFlexSetItemStrValue(flex, row.id, ZVL_FLEX_RENAME_FIRST_CHOICE, "no");
            ZVLStdDialogFlexSetItemStrValue(flex, row.id, ZVL_FLEX_RENAME_SECOND_CHOICE, "yes");
            ZVLStdDialogFlexSetItemdwValue(flex, row.id, static_cast<std::uint32_t>(row.onOff));
        } else {
            ZVLStdDialogFlexSetItemStrValue(flex, row.id, ZVL_FLEX_STRING_VALUE, row.text.c_str());
        }
        // Each row is read-only, and nothing is read back from the dialog, so the value itself is
        // not changed here.
        ZVLStdDialogFlexSetItemData(flex, row.id, 0, ZVL_FLEX_READ_ONLY, 1);
    }
    const std::string text = std::string("Item <") + m_registry->getLabel(value.getTag()) + ">";
    ZVLStdDialogFlexShowDialog(flex, handle(), "Properties", text.c_str(),
                               ZVL_FLEX_WIDEN | ZVL_FLEX_TALL, 0);
    ZVLStdDialogCloseFlexHandle(&flex);
}

// ---- explorer --------------------------------------------------------------------------------

CTBlobListExplorerDialog::CTBlobListExplorerDialog(p::HWND parent, const char* text,
                                                   std::uint32_t flags, int helpValue)
    : StdDialog(kTBlobExplorerTemplate, parent) {
    build();
    setSkinned(flags & ZVL_SKINNED);
    // A help value of 0 keeps F1 from being forwarded. The tree dialog does not call setHelp, so
    // its rule stays at Never.
    setHelp(HelpRule::UnlessZero, helpValue);
    // Has to follow build, because it colours the OK and Cancel buttons that build creates.
    applySkin(Background::StretchWhenNarrower);
    if (auto* view = item<QTreeWidget>(kExplorerList)) {
        // Grid lines, full-row select and underline-cold: a list view's look; it stays empty.
        view->setAllColumnsShowFocus(true);
        view->setMouseTracking(true);
    }
    item<QLabel>(kExplorerText)->setText(utf8(text));
}

// The notice carries the window handle, so it is posted here, before the base destructor detaches
// that handle.
CTBlobListExplorerDialog::~CTBlobListExplorerDialog() { postCloseNotice(); }

void CTBlobListExplorerDialog::showEvent(QShowEvent* event) {
    StdDialog::showEvent(event);
    // A dialog that is hidden and shown again gets another show event; the flag keeps the open
    // notice to one.
    if (m_opened) return;
    m_opened = true;
    postOpenNotice();
}

}  // namespace zv::stddlg

using namespace zv::stddlg;
namespace p = zv::platform;

ZVL_EXPORT int ZVLStdDialogShowTBlobList(HWND parent, const char*, const char* text,
                                         ZVLTBlobList* list, ZVLTagRegistry* registry,
                                         uint32_t flags, int32_t helpValue) {
    return guarded(ZVL_NOT_AVAILABLE, ZVL_NOT_AVAILABLE, [&] {
        // Qt widgets may only be used on the GUI thread, so a call from another thread is refused
        // before a dialog is built.
        if (!p::onGuiThread()) return ZVL_NOT_AVAILABLE;
        int result = 0;
        // This branch comes before the null check because it uses neither list nor registry. The
        // tree, in turn, takes no help value.
        if (flags & ZVL_TBLOB_EXPLORER) {
            CTBlobListExplorerDialog dialog(parent, text, flags, helpValue);
            result = dialog.exec();
        } else {
            if (!list) return ZVL_NOT_AVAILABLE;  // no tree without a list
            CTBlobListTreeDialog dialog(parent, text, *list, registry, flags);
            result = dialog.exec();
        }
        // The dialog has already been destroyed here, so its close notice is posted before the
        // caller gets the answer. Results other than 1 and 2, such as 0 from a plain reject, count
        // as not available.
        return result == 1 ? ZVL_OK : result == 2 ? ZVL_CANCELLED : ZVL_NOT_AVAILABLE;
    });
}
