/*
 * Builds the tabbed settings dialog and drives its pages with window messages. A tab change leads
 * to showPage, which initialises a page on its first display; OK and Cancel go through notify to
 * the initialised pages before the dialog closes. An index means the same page in m_tabs and
 * m_pages, so both must be filled in the same order.
 */
#include "Sheet.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include "PanelTexts.h"

namespace zv::panel {

namespace p = zv::platform;

QIcon sheetIcon() { return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon); }
QIcon appletIcon() { return QApplication::style()->standardIcon(QStyle::SP_DriveFDIcon); }

PanelSheet::PanelSheet(QWidget* owner) : QDialog(owner) {
    setObjectName(QString::number(ids::SheetCaption));
    setWindowTitle(qs(text(ids::SheetCaption)));
    setWindowIcon(sheetIcon());
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    layout->addWidget(m_tabs);
    const auto table = tabTable();
    for (std::size_t i = 0; i < table.size() && i < m_pages.size(); ++i) {
        m_pages[i] = makePage(table[i].tab, m_tabs);
        m_tabs->addTab(m_pages[i].get(), qs(tabTitle(table[i])));
    }
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttons->button(QDialogButtonBox::Ok)->setObjectName(QString::number(p::IDOK));
    m_buttons->button(QDialogButtonBox::Cancel)->setObjectName(QString::number(p::IDCANCEL));
    connect(m_buttons, &QDialogButtonBox::accepted, this, &PanelSheet::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &PanelSheet::reject);
    layout->addWidget(m_buttons);
    connect(m_tabs, &QTabWidget::currentChanged, this, &PanelSheet::showPage);
    // The sheet starts on the first tab.
    m_tabs->setCurrentIndex(0);
    // Adding the first tab already made it current, before the signal was connected, so
    // setCurrentIndex(0) emits nothing; without this call the first page would stay uninitialised.
    showPage(0);
}

PanelSheet::~PanelSheet() {
    // The pages go before the tab widget that holds them.
    for (auto& page : m_pages) page.reset();
}

PanelPage* PanelSheet::page(Tab tab) const {
    for (const auto& page : m_pages) {
        if (page && page->entry().tab == tab) return page.get();
    }
    return nullptr;
}

void PanelSheet::showPage(int index) {
    // QTabWidget reports -1 once no tab is left, and a slot is null after the destructor has reset
    // it.
    if (index < 0 || index >= static_cast<int>(m_pages.size()) || !m_pages[index]) return;
    PanelPage* page = m_pages[index].get();
    if (!page->initialised()) p::sendMessage(page->handle(), WM_INITDIALOG);
}

void PanelSheet::notify(int code) {
    for (const auto& page : m_pages) {
        if (!page || !page->initialised()) continue;
        NMHDR header;
        header.hwndFrom = p::windowHandle(this);
        header.code = code;
        // The header lives on this loop's stack, so a page must not keep the pointer after
        // handling the message.
        p::sendMessage(page->handle(), WM_NOTIFY, 0, reinterpret_cast<p::LPARAM>(&header));
    }
}

void PanelSheet::accept() {
    notify(PSN_APPLY);
    QDialog::accept();
}

// QDialog also sends Escape and the title bar's close button here, so they reset the pages as
// Cancel does.
void PanelSheet::reject() {
    notify(PSN_RESET);
    QDialog::reject();
}

std::intptr_t showSettingsSheet(p::HWND owner) {
    if (!p::onGuiThread()) return -1;
    PanelSheet sheet(p::windowWidget(owner));
    return sheet.exec() == QDialog::Accepted ? p::IDOK : p::IDCANCEL;
}

}  // namespace zv::panel
