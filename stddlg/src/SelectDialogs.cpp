/*
 * Runs the modal dialogs in which the user picks one of the caller's items, from a combo box, a
 * list box or a list view, and a dialog with a tree of check boxes. The exported functions pack
 * the arguments into a SelectionRecord, choose the dialog class from the flags and turn the
 * dialog's result into a return code. Each select-one constructor calls build, openCommon, its own
 * filling code and finishOpening, in that order. Entries carry the index of the caller's item,
 * because sorting separates row numbers from item numbers. The chosen index reaches the record
 * through choose(), which then ends the dialog.
 */
#include "SelectDialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <unordered_map>

#include "ColorButton.h"
#include "Export.h"
#include "LookAndFeel.h"
#include "Templates.h"

namespace zv::stddlg {

namespace p = zv::platform;

namespace {

// A null text from the caller becomes an empty string, so labels and entries need no test of their
// own.
QString utf8(const char* text) { return QString::fromUtf8(text ? text : ""); }
QString utf8(const std::string& text) { return QString::fromStdString(text); }

p::Rect rectOf(const QRect& r) {
    // Exclusive right and bottom edges, taken from the size because QRect::right() is one less
    // than left plus width.
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

// The caller's item an entry stands for.
constexpr int kItemRole = Qt::UserRole + 1;

// The system's edge width, as the grow step counts it.
constexpr int kEdge = 2;

}  // namespace

// ---- common to the select-one dialogs -------------------------------------------------------

SelectOneDialog::SelectOneDialog(int templateId, p::HWND parent, SelectionRecord record,
                                 Background fit)
    : StdDialog(templateId, parent), m_record(std::move(record)), m_fit(fit) {
    setSkinned(m_record.flags & ZVL_SKINNED);
}

// Needs the controls, so the derived constructor must have called build(). noticeEarly must have
// the same value here and in finishOpening: the two tests are opposites, and differing values
// would post the open notice twice or not at all.
void SelectOneDialog::openCommon(bool noticeEarly) {
    const LookAndFeel& table = LookAndFeel::instance();
    applySkin(m_fit);
    if (skinned()) {
        okButton()->setText(utf8(table.caption(CaptionOk)));
        cancelButton()->setText(utf8(table.caption(CaptionCancel)));
    }
    // Comes after the skin captions so that the Close caption replaces Cancel on the one button
    // that stays.
    if (m_record.flags & ZVL_CLOSE_ONLY) {
        okButton()->setVisible(false);
        cancelButton()->setText(utf8(table.caption(CaptionClose)));
    }
    if (noticeEarly) postOpenNotice();
    setWindowTitle(utf8(m_record.caption));
    item<QLabel>(kSelectText)->setText(utf8(m_record.text));
    item<QLabel>(kSelectStatus)->clear();
    // resizeEvent compares against this size to tell the template's own size from a later change.
    m_builtSize = size();
}

// Colours the entries that exist when it runs, so it has to follow the filling. A combo box gets
// one solid colour. The views get a transparent base instead, so the dialog's background shows
// wherever there is no entry, while each entry has its own backing.
void SelectOneDialog::skinList() {
    if (!skinned() || background().isNull()) return;
    const QColor entries = p::toQColor(kSkinStyle2Colour);
    QWidget* list = listControl();
    if (auto* combo = qobject_cast<QComboBox*>(list)) {
        QPalette palette = combo->palette();
        palette.setColor(QPalette::Base, entries);
        palette.setColor(QPalette::Button, entries);
        combo->setPalette(palette);
        return;
    }
    auto* view = qobject_cast<QAbstractItemView*>(list);
    if (!view) return;
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    view->setPalette(palette);
    view->viewport()->setAutoFillBackground(false);
    if (auto* box = qobject_cast<QListWidget*>(view)) {
        for (int row = 0; row < box->count(); ++row) box->item(row)->setBackground(entries);
    } else if (auto* tree = qobject_cast<QTreeWidget*>(view)) {
        // Top-level rows are enough, since the list view is filled with a flat list; each column
        // needs its own background.
        for (int row = 0; row < tree->topLevelItemCount(); ++row) {
            for (int col = 0; col < tree->columnCount(); ++col) {
                tree->topLevelItem(row)->setBackground(col, entries);
            }
        }
    }
}

void SelectOneDialog::finishOpening(bool hasSelection, bool noticeEarly) {
    skinList();
    // OK starts disabled without a preselected item. The dialogs enable it again when a row is
    // chosen or, in the list view, on a key or click.
    if (!hasSelection) okButton()->setEnabled(false);
    if (!noticeEarly) postOpenNotice();
}

void SelectOneDialog::choose(std::optional<int> chosen) {
    if (!chosen || m_record.count == 0) return;  // OK without a choice leaves the dialog open
    // The choice is written to the record before done(1). The exported function returns 0 only for
    // that result, so a caller that sees 0 finds the choice in place.
    confirmChoice(m_record, *chosen);
    done(1);
}

QWidget* SelectOneDialog::listControl() const {
    // A template holds either a list or a combo box; the list is looked up first.
    if (QWidget* w = item<QWidget>(kSelectList)) return w;
    return item<QWidget>(kSelectCombo);
}

void SelectOneDialog::resizeEvent(QResizeEvent* event) {
    StdDialog::resizeEvent(event);
    // An empty m_builtSize means that openCommon has not finished yet or that the layout has
    // already been done.
    if (m_builtSize.isEmpty() || size() == m_builtSize) return;  // as built from the template
    // Clearing the size makes this a one-time layout: the next resize returns at the test above.
    // It serves the dialogs that grow in their constructor, whose new size arrives here as a
    // resize event.
    m_builtSize = QSize();
    QWidget* text = item<QWidget>(kSelectText);
    QWidget* list = listControl();
    QWidget* status = item<QWidget>(kSelectStatus);
    const SelectLayout now{rectOf(text->geometry()), rectOf(list->geometry()),
                           rectOf(status->geometry()), rectOf(okButton()->geometry()),
                           rectOf(cancelButton()->geometry())};
    const SelectLayout next = selectLayout(width(), height(), now);
    text->setGeometry(p::toQRect(next.text));
    if (auto* label = qobject_cast<QLabel*>(text)) label->setText(label->text());
    QRect listRect = p::toQRect(next.list);
    // A combo box keeps its own height and takes only position and width from the layout.
    if (qobject_cast<QComboBox*>(list)) listRect.setHeight(list->height());
    list->setGeometry(listRect);
    status->setGeometry(p::toQRect(next.status));
    okButton()->setGeometry(p::toQRect(next.ok));
    cancelButton()->setGeometry(p::toQRect(next.cancel));
    update();
}

// ---- combo box ------------------------------------------------------------------------------

CSelectComboDialog::CSelectComboDialog(p::HWND parent, SelectionRecord record)
    : SelectOneDialog(kSelectComboTemplate, parent, std::move(record), Background::OwnSize) {
    build();
    setHelp(HelpRule::UnlessMinusOne, m_record.helpValue);
    m_combo = item<QComboBox>(kSelectCombo);
    openCommon(true);
    // The item index travels as the entry's data, since the sort below changes the rows.
    for (int i = 0; i < m_record.count; ++i) m_combo->addItem(utf8(m_record.items[i].text), i);
    m_combo->model()->sort(0);  // the template's sort style; flag 0x400000 asks for it too
    const auto chosen = preselectedItem(m_record);
    // Looks up the row after sorting. With items Pear and Apple and item 0 preselected, Pear has
    // moved to row 1 and findData(0) returns 1. Without a preselection -1 is set explicitly,
    // because a combo box makes its first added entry current by itself.
    m_combo->setCurrentIndex(chosen ? m_combo->findData(*chosen) : -1);
    // Connected after the filling, so the index changes made above don't touch the OK button.
    connect(m_combo, &QComboBox::currentIndexChanged, this,
            [this](int index) { okButton()->setEnabled(index >= 0); });
    finishOpening(chosen.has_value(), true);
}

void CSelectComboDialog::onOk() {
    const int index = m_combo->currentIndex();
    choose(index >= 0 ? std::optional<int>(m_combo->itemData(index).toInt()) : std::nullopt);
}

void CSelectComboDialog::closeEvent(QCloseEvent* event) {
    postCloseNotice();  // this one tells the host when the title bar closes it
    StdDialog::closeEvent(event);
}

// ---- list box -------------------------------------------------------------------------------

CSelectListDialog::CSelectListDialog(p::HWND parent, SelectionRecord record)
    : SelectOneDialog(kSelectListTemplate, parent, std::move(record), Background::OwnSize) {
    build();
    setHelp(HelpRule::UnlessMinusOne, m_record.helpValue);
    m_list = item<QListWidget>(kSelectList);
    openCommon(false);
    // Flags 0x400000, 0x800000 and 0x20000 name list-view styles; a list box has no such
    // styles, so they leave it as it is.
    for (int i = 0; i < m_record.count; ++i) {
        auto* entry = new QListWidgetItem(utf8(m_record.items[i].text));
        entry->setData(kItemRole, i);
        m_list->addItem(entry);
    }
    const auto chosen = preselectedItem(m_record);
    // No current entry until one is chosen: focus alone must not choose the first one.
    m_list->setCurrentIndex(QModelIndex());
    if (chosen) {
        // Finds the row by the stored item index and not by position, so it holds for whatever
        // order the rows are in.
        for (int row = 0; row < m_list->count(); ++row) {
            if (m_list->item(row)->data(kItemRole).toInt() == *chosen) m_list->setCurrentRow(row);
        }
    }
    // Needs all entries, as it measures their texts.
    if (m_record.flags & ZVL_SELECT_GROW) grow();
    connect(m_list, &QListWidget::currentRowChanged, this,
            [this](int row) { okButton()->setEnabled(row >= 0); });
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this] { onOk(); });
    finishOpening(chosen.has_value(), false);
}

// Sent from the destructor, so the notice goes out however the dialog was ended, and after the
// choice has been confirmed.
CSelectListDialog::~CSelectListDialog() { postCloseNotice(); }

void CSelectListDialog::grow() {
    const QFontMetrics metrics(m_list->font());
    int widest = 0;
    for (int row = 0; row < m_list->count(); ++row) {
        widest = std::max(widest, metrics.horizontalAdvance(m_list->item(row)->text()));
    }
    // An empty list has no row to ask for its height, so the font's height stands in.
    const int itemHeight = m_list->count() ? m_list->sizeHintForRow(0) : metrics.height();
    const QRect screen = QApplication::primaryScreen()->geometry();
    // The window is passed with its origin at 0, 0 because only the resulting width and height are
    // used. The resize then makes resizeEvent place the controls for the new size.
    const p::Rect grown =
        growListBox({0, 0, width(), height()}, rectOf(m_list->geometry()), widest, itemHeight,
                    m_list->count(), kEdge, screen.width(), screen.height());
    resize(grown.width(), grown.height());
}

void CSelectListDialog::onOk() {
    QListWidgetItem* current = m_list->currentItem();
    choose(current ? std::optional<int>(current->data(kItemRole).toInt()) : std::nullopt);
}

// ---- list view -------------------------------------------------------------------------------

void CSelectListCtrl::keyPressEvent(QKeyEvent* event) {
    // The base class goes first so that the current row has already moved when onEvent runs; the
    // dialog looks up the item from the current row. The mouse handlers keep the same order. Until
    // the dialog sets onEvent, they do no more than the base class, apart from marking the row
    // under a right click.
    QTreeWidget::keyPressEvent(event);
    if (!onEvent) return;
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter) event->accept();  // Return in the list is the list's, not the dialog's OK
    onEvent(enter ? ListEvent::Return : ListEvent::Key, QPoint());
}

void CSelectListCtrl::mousePressEvent(QMouseEvent* event) {
    QTreeWidget::mousePressEvent(event);
    if (event->button() == Qt::RightButton) {
        // The row under the right button becomes the marked one, as a list view does.
        if (QTreeWidgetItem* row = itemAt(event->position().toPoint())) setCurrentItem(row);
    }
    if (!onEvent) return;
    if (event->button() == Qt::LeftButton)
        onEvent(ListEvent::Click, event->globalPosition().toPoint());
    if (event->button() == Qt::RightButton) {
        onEvent(ListEvent::RightClick, event->globalPosition().toPoint());
    }
}

void CSelectListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // Qt delivers the first press of a double click as an ordinary press, so the dialog normally
    // sees Click before DoubleClick.
    QTreeWidget::mouseDoubleClickEvent(event);
    if (!onEvent) return;
    if (event->button() == Qt::LeftButton) {
        onEvent(ListEvent::DoubleClick, event->globalPosition().toPoint());
    }
    if (event->button() == Qt::RightButton) {
        onEvent(ListEvent::RightDoubleClick, event->globalPosition().toPoint());
    }
}

CSelectListViewDialog::CSelectListViewDialog(p::HWND parent, SelectionRecord record)
    : SelectOneDialog(kSelectListViewTemplate, parent, std::move(record),
                      Background::StretchWhenNarrower) {
    build([](const p::ControlTemplate& c, QWidget* parent) -> QWidget* {
        // Only the list is made here, and the lookup as CSelectListCtrl after build() relies on
        // it. Null is returned for the other controls.
        if (c.id != kSelectList) return nullptr;
        auto* view = new CSelectListCtrl(parent);
        view->setRootIsDecorated(false);
        view->setItemsExpandable(false);
        view->setUniformRowHeights(true);
        view->setAllColumnsShowFocus(true);  // full-row select
        // A stretched last column would fill the view, and the sum of column widths used for
        // growing would no longer reflect the contents.
        view->header()->setStretchLastSection(false);
        return view;
    });
    m_view = item<CSelectListCtrl>(kSelectList);
    openCommon(true);
    const ListViewStyle style = listViewStyle(m_record.flags);
    m_view->setSelectionMode(style.singleSelection ? QAbstractItemView::SingleSelection
                                                   : QAbstractItemView::ExtendedSelection);
    std::optional<int> marked;
    m_view->setCurrentIndex(QModelIndex());  // as the list box: no mark until one is chosen
    // With no items there are no columns, no rows and no mark, and OK stays disabled until a row
    // is chosen.
    if (m_record.count > 0) {
        const ListViewContent content = listViewContent(m_record);
        QStringList titles;
        for (const std::string& t : content.columns) titles << utf8(t);
        m_view->setColumnCount(static_cast<int>(titles.size()));
        m_view->setHeaderLabels(titles);
        QTreeWidgetItem* markedRow = nullptr;
        for (const ListViewContent::Row& r : content.rows) {
            auto* row = new QTreeWidgetItem(m_view);
            for (std::size_t col = 0; col < r.texts.size(); ++col) {
                row->setText(static_cast<int>(col), utf8(r.texts[col]));
            }
            // The item index sits in column 0, where markedItem() reads it; the other columns hold
            // only text.
            row->setData(0, kItemRole, r.item);
            if (content.markedItem == r.item) markedRow = row;
        }
        // Sorts by the first column. Descending wins if both flags are set, and with neither the
        // rows stay in the order of the content.
        if (style.sortAscending || style.sortDescending) {
            m_view->sortItems(0, style.sortDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
        }
        // Has to follow the filling, since it measures the texts, and precede the growing, which
        // adds up the widths: columns of 120 and 80 ask for 200 pixels to be compared with the
        // viewport's width.
        for (int col = 0; col < m_view->columnCount(); ++col) m_view->resizeColumnToContents(col);
        if (m_record.flags & ZVL_SELECT_GROW) {
            int columns = 0;
            for (int col = 0; col < m_view->columnCount(); ++col)
                columns += m_view->columnWidth(col);
            const p::Rect grown =
                growListView({0, 0, width(), height()}, columns, m_view->viewport()->width());
            resize(grown.width(), grown.height());
        }
        // The marked row is the one that holds the preselected item, wherever sorting put it.
        if (markedRow) {
            m_view->setCurrentItem(markedRow);
            // Set only when a row really holds the preselected item, so an index that matches no
            // row leaves OK disabled.
            marked = content.markedItem;
        }
    }
    m_view->onEvent = [this](ListEvent e, QPoint at) { onListEvent(e, at); };
    finishOpening(marked.has_value(), true);
}

CSelectListViewDialog::~CSelectListViewDialog() { postCloseNotice(); }

// Uses the current row and not the selection, so it gives at most one item even when the view
// allows several selected rows.
std::optional<int> CSelectListViewDialog::markedItem() const {
    QTreeWidgetItem* row = m_view->currentItem();
    if (!row) return std::nullopt;
    return row->data(0, kItemRole).toInt();
}

// Turns a callback's answer into OK, Cancel or nothing. True means the answer has been acted on,
// and the caller must not go on to show a menu.
bool CSelectListViewDialog::endOn(int answer) {
    switch (endFor(answer)) {
        case ListEnd::Ok:
            onOk();
            return true;
        case ListEnd::Cancel:
            onCancel();
            return true;
        case ListEnd::None:
            return false;
    }
    return false;
}

void CSelectListViewDialog::onListEvent(ListEvent event, QPoint at) {
    const auto itemIndex = markedItem();
    // Without a marked row there is no item to report, so an event on an empty list never reaches
    // the callback.
    if (!itemIndex || *itemIndex < 0 || *itemIndex >= m_record.count) return;
    ZVLSelItemEx& item = m_record.items[*itemIndex];
    // The callback runs for every kind of event, before the dialog reacts. For a key or a click
    // its answer is ignored; the other events let it steer what follows.
    const int answer = callItemBack(m_record, item, callbackCode(event), handle());
    switch (event) {
        case ListEvent::Key:
        case ListEvent::Click:
            okButton()->setEnabled(true);
            return;
        case ListEvent::DoubleClick:
            // An answer of 2 holds back the OK that a double click otherwise means.
            if (answer != 2) onOk();
            return;
        case ListEvent::RightClick: {
            // The answer to the right click comes first: if it ends the dialog, or the item has no
            // menu entries, no menu is opened.
            if (endOn(answer) || !item.menu || item.menuCount == 0) return;
            std::vector<p::MenuItemTemplate> entries;
            for (std::uint32_t i = 0; i < item.menuCount; ++i) {
                const ZVLSelItem& e = item.menu[i];
                // An entry whose data is -1 becomes a template with id 0 and no text; other
                // entries use their data as the command, with a null text turned into an empty
                // one.
                entries.push_back(e.data == -1 ? p::MenuItemTemplate{0, nullptr}
                                               : p::MenuItemTemplate{e.data, e.text ? e.text : ""});
            }
            QMenu* menu = p::buildMenu(entries, this);
            QAction* chosen = menu->exec(at + QPoint(0, 2));
            // The command is read before the menu is deleted, because its actions go with it.
            // After that, chosen is only tested for null and must not be followed. Closing the
            // menu without a choice makes no second callback.
            const int command = chosen ? chosen->data().toInt() : 0;
            delete menu;
            // The same callback gets the chosen command in place of an event code, and its answer
            // can end the dialog too.
            if (chosen) endOn(callItemBack(m_record, item, command, handle()));
            return;
        }
        case ListEvent::RightDoubleClick:
        case ListEvent::Return:
            endOn(answer);
            return;
    }
}

void CSelectListViewDialog::onOk() { choose(m_record.count > 0 ? markedItem() : std::nullopt); }

// ---- tree ------------------------------------------------------------------------------------

CSelectTreeDialog::CSelectTreeDialog(p::HWND parent, const char* caption, const char* text,
                                     ZVLTreeNode* root)
    : StdDialog(kSelectTreeTemplate, parent) {
    build();
    m_tree = item<QTreeWidget>(kSelectTree);
    if (caption) setWindowTitle(utf8(caption));
    item<QLabel>(kSelectText)->setText(utf8(text));
    // Maps each node to its row so that children can be attached. A parent must come before its
    // children in the walk; a node whose parent is null or not in the map yet becomes a top-level
    // row.
    std::unordered_map<const ZVLTreeNode*, QTreeWidgetItem*> items;
    for (const TreeEntry& e : treeWalk(root)) {
        auto parentItem = e.parent ? items.find(e.parent) : items.end();
        QTreeWidgetItem* row = parentItem != items.end() ? new QTreeWidgetItem(parentItem->second)
                                                         : new QTreeWidgetItem(m_tree);
        // A node without a text holder gets an empty label but keeps its row and check box.
        const char* label = e.node->textHolder ? e.node->textHolder->text : nullptr;
        row->setText(0, utf8(label));
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, e.node->checked ? Qt::Checked : Qt::Unchecked);
        // The tree widget owns the row, so this pointer is good only as long as the dialog exists.
        e.node->treeItem = row;
        items.emplace(e.node, row);
    }
    m_tree->expandAll();
}

}  // namespace zv::stddlg

using namespace zv::stddlg;
namespace p = zv::platform;

ZVL_EXPORT int ZVLStdDialog_AddSelItem(const char* text, int32_t data, int16_t state,
                                       ZVLSelItem** items, int16_t* count) {
    return guarded(1, 1, [&] { return addSelItem(text, data, state, items, count); });
}

ZVL_EXPORT int ZVLStdDialog_FreeSelItems(ZVLSelItem** items, int16_t count) {
    return guarded(1, 1, [&] { return freeSelItems(items, count); });
}

ZVL_EXPORT int ZVLStdDialog_GetSelItemData(const ZVLSelItem* items, int16_t count, int16_t n,
                                           int32_t* data) {
    return guarded(13, 13, [&] { return getSelItemData(items, count, n, data); });
}

ZVL_EXPORT int ZVLStdDialog_SelectOneOfNItemsEx(HWND parent, const char* caption, const char* text,
                                                ZVLSelItemEx* items, int16_t count, uint32_t flags,
                                                int32_t helpValue) {
    return guarded(1, 1, [&] {
        // Widgets may be used only on the GUI thread; a call from another thread returns 1, the
        // same code as a cancelled dialog.
        if (!p::onGuiThread()) return 1;
        SelectionRecord record = selectionRecord(caption, text, items, count, flags, helpValue);
        std::unique_ptr<SelectOneDialog> dialog;
        switch (selectKindFor(flags)) {
            case SelectKind::ListView:
                dialog = std::make_unique<CSelectListViewDialog>(parent, std::move(record));
                break;
            case SelectKind::Combo:
                dialog = std::make_unique<CSelectComboDialog>(parent, std::move(record));
                break;
            case SelectKind::ListBox:
                dialog = std::make_unique<CSelectListDialog>(parent, std::move(record));
                break;
        }
        // Only an end through choose() gives 1 here and thus a return value of 0. The dialog is
        // destroyed on leaving the lambda, and for the two list forms this sends the close notice.
        return dialog->exec() == 1 ? 0 : 1;
    });
}

ZVL_EXPORT int ZVLStdDialog_SelectOneOfNItems(HWND parent, const char* caption, const char* text,
                                              ZVLSelItem* items, int16_t count, uint32_t flags,
                                              int32_t helpValue) {
    return guarded(1, 1, [&] {
        // The plain items are copied into extended ones, and the Ex function does the work on the
        // copies. The vector has to outlive that call, as the record refers to its entries. The
        // count passed on is the vector's size, so it matches the array.
        std::vector<ZVLSelItemEx> extended = extendedItems(items, count);
        const int result = ZVLStdDialog_SelectOneOfNItemsEx(
            parent, caption, text, extended.empty() ? nullptr : extended.data(),
            static_cast<int16_t>(extended.size()), extendedFlags(flags, count), helpValue);
        // The choice was marked in the copies, so the states go back to the caller's items, but
        // only after OK; a cancelled dialog leaves them as they were.
        if (result == 0) copyStatesBack(extended);
        return result;
    });
}

// The four unnamed parameters are accepted and ignored. The result is 0 for OK, 1 for any other
// end and 6 for a call from outside the GUI thread.
ZVL_EXPORT int ZVLStdDialog_SelectTreeItems(HWND parent, const char* caption, const char* text,
                                            ZVLTreeNode* root, int16_t, int16_t, intptr_t,
                                            intptr_t) {
    return guarded(1, 6, [&] {
        if (!p::onGuiThread()) return 6;
        CSelectTreeDialog dialog(parent, caption, text, root);
        return dialog.exec() == 1 ? 0 : 1;
    });
}
