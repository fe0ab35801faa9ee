/*
 * Builds the diagnosis sheet and its pages and leads the user through them, by hand or
 * automatically. run() asks in the welcome dialog first; the automatic answer posts
 * WM_DIAG_NEXT_STEP to the sheet. takeNext() then selects the page the chain names and posts
 * WM_DIAG_RUN_STEP to it, and the page replies with WM_DIAG_STEP_DONE, which starts the next round
 * until no page is left. Posting lets each step return to the event loop before the next begins.
 * Controls are found by number, and the order in kPageTable is the order of tabs, titles and
 * manager sections.
 */
#include "Sheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "FileVersion.h"
#include "Pages.h"
#include "Templates.h"
#include "Texts.h"

namespace zv::termprobe {

namespace p = zv::platform;

namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Windows' ids of the sheet's own buttons.
constexpr int kApplyButton = 0x3021;
constexpr int kHelpButton = 9;

}  // namespace

// ---- pages ------------------------------------------------------------------------------------

DiagnosisPage::DiagnosisPage(int index, DiagnosisManager& manager, DiagnosisSheet& sheet)
    : m_manager(manager), m_sheet(sheet), m_index(index) {
    // Comes first: the size and the controls used below exist only once the template has been
    // built.
    p::buildDialog(*this, PageTemplate(kPageTable[index].dialog));
    // Takes away the window flags of a dialog, so the page sits inside the tab instead of opening
    // on its own.
    setWindowFlags(Qt::Widget);
    setMinimumSize(size());  // the template's size, inside the sheet's tab
    // The description is the centred text at the top.
    const int descriptionId = PageTemplate(kPageTable[index].dialog).controls[0].id;
    // Relies on the description being the first control in each page's template.
    if (auto* d = ctl<QLabel>(descriptionId)) d->setText(qs(text(kPageTable[index].description)));
    m_handle = p::attachWindow(
        this, [this](std::uint32_t m, p::WPARAM w, p::LPARAM l) -> std::optional<p::LRESULT> {
            // The step request is dealt with here for each page, its flags in the first parameter;
            // the rest goes to message(), where no value means not handled.
            if (m == WM_DIAG_RUN_STEP) {
                runStep(static_cast<std::uint32_t>(w));
                return 0;
            }
            return message(m, w, l);
        });
}

// The attached handler holds this pointer, so it must go with the page.
DiagnosisPage::~DiagnosisPage() { p::detachWindow(this); }

void DiagnosisPage::postStepDone() { p::postMessage(m_sheet.handle(), WM_DIAG_STEP_DONE); }

// Gives each numbered control the text of its own number as tip, unless a pair names another.
// Example: {1004, 1044} puts text 1044 on control 1004, while control 1002 gets text 1002.
// Controls with number 0 are passed over.
void DiagnosisPage::setControlTips(
    std::initializer_list<std::pair<int, std::uint32_t>> exceptions) {
    for (const p::ControlTemplate& c : PageTemplate(kPageTable[m_index].dialog).controls) {
        if (c.id == 0) continue;
        std::uint32_t id = static_cast<std::uint32_t>(c.id);
        for (const auto& [control, tip] : exceptions) {
            if (control == c.id) id = tip;
        }
        if (QWidget* w = ctl<QWidget>(c.id)) w->setToolTip(qs(text(id)));
    }
}

// ---- welcome ----------------------------------------------------------------------------------

WelcomeAnswer ShowWelcome(QWidget* parent) {
    // Shows the start dialog and waits for the answer; the dialog lives only during this call.
    QDialog dialog(parent);
    p::buildDialog(dialog, WelcomeTemplate());
    // Control number first, text number second. They look alike but often differ: control 1060
    // shows text 1059, and control 1059 shows text 1060.
    const std::pair<int, std::uint32_t> texts[] = {{1060, 1059}, {1063, 1063}, {1061, 1067},
                                                   {1059, 1060}, {1062, 1064}, {2, 1061},
                                                   {1058, 1065}, {1064, 1066}};
    for (const auto& [id, string] : texts) {
        QWidget* w = p::control<QWidget>(&dialog, id);
        // The control may be a button or a label, so both casts are tried; a missing one fails
        // both and is skipped.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(qs(text(string)));
        if (auto* l = qobject_cast<QLabel*>(w)) l->setText(qs(text(string)));
    }
    const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    dialog.setWindowIcon(icon);
    if (auto* banner = p::control<QLabel>(&dialog, 131)) {
        // Painted at the label's size, so the template decides how large the banner is.
        QPixmap picture(banner->size());
        picture.fill(QColor(0, 70, 140));
        QPainter painter(&picture);
        painter.setPen(Qt::white);
        QFont font = dialog.font();
        font.setPointSize(font.pointSize() + 6);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(picture.rect(), Qt::AlignCenter,
                         QStringLiteral("ZORVA Systems TermProbe"));
        banner->setPixmap(picture);
    }
    auto* mail = p::control<QCheckBox>(&dialog, 1061);
    if (mail) mail->setChecked(true);
    if (auto* b = p::control<QPushButton>(&dialog, 1060))
        QObject::connect(b, &QPushButton::clicked, &dialog,
                         [&] { dialog.done(kWelcomeAutomatic); });
    if (auto* b = p::control<QPushButton>(&dialog, 1059))
        QObject::connect(b, &QPushButton::clicked, &dialog, [&] { dialog.done(kWelcomeManual); });
    if (auto* b = p::control<QPushButton>(&dialog, 2))
        QObject::connect(b, &QPushButton::clicked, &dialog, &QDialog::reject);
    const int result = dialog.exec();
    // Closing or cancelling gives Rejected, which is 0, and becomes IDCANCEL; the two welcome
    // codes must therefore not be 0. The mail wish is read whatever the answer was.
    return {result == QDialog::Rejected ? p::IDCANCEL : result, mail && mail->isChecked()};
}

// ---- sheet ------------------------------------------------------------------------------------

DiagnosisSheet::DiagnosisSheet(DiagnosisManager& manager, std::string programPath)
    : m_manager(manager), m_programPath(std::move(programPath)) {
    setObjectName(QString::number(ids::SheetCaption));
    setWindowTitle(qs(text(ids::SheetCaption)));
    setWindowIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    // Attached before the pages are made, so the handle they post to is there from the start.
    m_handle = p::attachWindow(
        this, [this](std::uint32_t m, p::WPARAM w, p::LPARAM l) { return message(m, w, l); });

    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    layout->addWidget(m_tabs);
    auto* buttons = new QDialogButtonBox(this);
    const std::pair<int, QDialogButtonBox::StandardButton> sheetButtons[] = {
        {p::IDOK, QDialogButtonBox::Ok},
        {p::IDCANCEL, QDialogButtonBox::Cancel},
        {kApplyButton, QDialogButtonBox::Apply},
        {kHelpButton, QDialogButtonBox::Help}};
    // The number becomes the object name, by which button() finds it again. Example: kApplyButton,
    // 0x3021, is named "12321".
    for (const auto& [id, kind] : sheetButtons)
        buttons->addButton(kind)->setObjectName(QString::number(id));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    button(kHelpButton)->hide();  // the sheet leaves its Help button out

    // Names and required marks go to the manager before any page exists, since the system page
    // already uses the manager in its constructor.
    for (int i = 0; i < kPageCount; ++i) {
        m_titles[i] = text(kPageTable[i].title);
        m_manager.SetSectionName(i, m_titles[i]);
        m_manager.SetRequired(i, kPageTable[i].required);
    }
    m_manager.SetPromptFormat(text(ids::PromptFormat).c_str());
    m_manager.setPrompter([this](const std::string& question) {
        // Only Yes counts as agreement; closing the question is a no.
        return p::dialogSeam().messageBox(this, question, "", p::MB_YESNO) == p::IDYES;
    });

    // The order must follow kPageTable: the chain's page number is used as an index here and as
    // the tab's index.
    m_pages = {new SystemPageWidget(manager, *this),     new DriverPageWidget(manager, *this),
               new ReaderPageWidget(manager, *this),     new CtApiPageWidget(manager, *this),
               new ComponentsPageWidget(manager, *this), new ProblemPageWidget(manager, *this),
               new ReportPageWidget(manager, *this)};
    for (int i = 0; i < kPageCount; ++i) {
        m_tabs->addTab(m_pages[i], qs(m_titles[i]));
        m_tabs->setTabToolTip(i, qs(text(kPageTable[i].description)));
    }
    // Connected after the tabs are in, because adding the first one already makes it current and
    // emits this signal.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int i) { currentChanged(i); });
}

DiagnosisSheet::~DiagnosisSheet() { p::detachWindow(this); }

QPushButton* DiagnosisSheet::button(int id) const {
    // Null when no button bears that number; the callers here use it unchecked, for buttons the
    // constructor made.
    return findChild<QPushButton*>(QString::number(id));
}

// Returns IDCANCEL without opening the sheet if the welcome dialog was cancelled, otherwise the
// way the sheet was closed.
int DiagnosisSheet::run() {
    const WelcomeAnswer welcome = ShowWelcome(this);
    if (welcome.result == p::IDCANCEL) return p::IDCANCEL;
    if (welcome.result == kWelcomeAutomatic) {
        m_chain.setAutomatic(true);
        // The mail wish counts only for an automatic run; by hand it is dropped.
        if (welcome.mail) m_chain.setRunFlags(kRunMailReport);
    }
    // Leaves Cancel as the one button until the report is done.
    button(kApplyButton)->hide();
    button(kHelpButton)->hide();
    button(p::IDOK)->hide();

    const std::string version = fileVersionValue(m_programPath, 3, kVersionValueOnly);
    std::string title = text(ids::SheetCaption);
    // Example: version 2.1 in an automatic run gives the caption, " (V 2.1)", " - " and the text
    // for automatic diagnosis. With no version found the caption stays bare.
    if (!version.empty()) {
        title += " (V " + version + ")";
        if (m_chain.automatic()) title += " - " + text(ids::AutomaticDiagnosis);
    }
    setWindowTitle(qs(title));
    // Posted before exec(), so it is taken up once the sheet's event loop runs.
    if (m_chain.automatic()) p::postMessage(m_handle, WM_DIAG_NEXT_STEP);
    return exec() == QDialog::Accepted ? p::IDOK : p::IDCANCEL;
}

// Does nothing when the chain has no further step. Otherwise the tab change calls the old page's
// leave() at once, before the new page is asked to run.
void DiagnosisSheet::takeNext() {
    const std::optional<DiagnosisChain::Step> step = m_chain.nextStep();
    if (!step) return;
    // As a click on the tab: the page that was current is left first.
    m_tabs->setCurrentIndex(step->page);
    p::postMessage(m_pages[step->page]->handle(), WM_DIAG_RUN_STEP, step->runFlags);
}

void DiagnosisSheet::currentChanged(int index) {
    // Qt reports -1 when there is no current tab; that and a repeat of the same tab leave no page.
    if (index == m_current || index < 0) return;
    const int previous = m_current;
    // Updated before leave(), so code run from there already finds the new page as current.
    m_current = index;
    m_pages[previous]->leave();
}

std::optional<p::LRESULT> DiagnosisSheet::message(std::uint32_t m, p::WPARAM, p::LPARAM) {
    switch (m) {
        case WM_DIAG_NEXT_STEP:
            takeNext();
            return 0;
        case WM_DIAG_STEP_DONE:
            // After the last page there is nothing to take, so the sheet closes as accepted and
            // run() returns IDOK.
            if (m_chain.nextPage() < kPageCount)
                takeNext();
            else
                accept();
            return 0;
        case WM_DIAG_REPORT_DONE:
            // With the report finished, OK takes the place of Cancel.
            button(p::IDOK)->show();
            button(p::IDCANCEL)->hide();
            return 0;
        default:
            return std::nullopt;
    }
}

}  // namespace zv::termprobe
