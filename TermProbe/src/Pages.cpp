/*
 * Turns the seven diagnosis pages into live widgets over controls found by number. A constructor
 * fills its controls from the string table and ties buttons to the same methods an automatic step
 * uses. The sheet starts a step by message, which arrives in runStep(); the page works on the
 * shared DiagnosisManager, shows the outcome and posts that the step is done, so the sheet can
 * move on. The problem and report pages instead hand the step to their model, which drives the
 * page through callbacks and decides itself when the step ends. A control that is not found is
 * skipped.
 */
#include "Pages.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include "DevicePage.h"
#include "SystemPage.h"
#include "Texts.h"
#include "ZVLStdDlg.h"

namespace zv::termprobe {

namespace p = zv::platform;

namespace {

// The bytes are read as UTF-8 with their length given, so a NUL inside the text does not cut it
// short.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Divides the waiting times of the problem page's timers; 1 leaves them as the model asks. One
// value serves the whole process.
int g_timerDivisor = 1;

// Tree items made as the models ask for them.
class WidgetTree final : public TreeSink {
  public:
    // The tree must outlive this sink and must not be cleared once items are in, because m_items
    // keeps plain pointers to items the tree owns.
    explicit WidgetTree(QTreeWidget* tree) : m_tree(tree) {}
    // Returns the new item's index, which the model hands back as parent for children. Example:
    // insert(-1, "A") gives 0, then insert(0, "B") hangs B below A and gives 1. A negative or
    // unknown parent makes a top-level item.
    int insert(int parent, const std::string& text) override {
        QTreeWidgetItem* item = nullptr;
        if (parent >= 0 && parent < static_cast<int>(m_items.size()))
            item = new QTreeWidgetItem(m_items[parent], QStringList{qs(text)});
        else
            item = new QTreeWidgetItem(m_tree, QStringList{qs(text)});
        m_items.push_back(item);
        return static_cast<int>(m_items.size()) - 1;
    }

  private:
    QTreeWidget* m_tree;
    std::vector<QTreeWidgetItem*> m_items;
};

// While a step runs: the wait cursor, restored whatever happens.
struct WaitCursor {
    // Qt stacks override cursors, so each set needs exactly one restore; tying the pair to a scope
    // also covers early returns, such as the one for a missing tree in examine().
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// The page is the connection's context, so the action is dropped together with the page it
// captures. It listens to clicked, not toggled: a setChecked() from code does not start the
// action.
void onClick(QWidget* page, int id, const std::function<void()>& action) {
    if (auto* b = p::control<QAbstractButton>(page, id))
        QObject::connect(b, &QAbstractButton::clicked, page, [action] { action(); });
}

HICON programIcon() {
    // Made at the first call and kept for the rest of the process, so later searches reuse one
    // handle. The style is asked for the picture, hence a QApplication must exist by then.
    static const HICON icon = reinterpret_cast<HICON>(
        p::createIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)));
    return icon;
}

}  // namespace

// Values below 1 become 1, which keeps the division in the timer callback from dividing by zero.
// Example: with divisor 50 a wait of 1000 ms lasts 20 ms, and one of 30 ms becomes 0 and fires as
// soon as events are handled.
void setTimerScaleForTesting(int divisor) { g_timerDivisor = divisor < 1 ? 1 : divisor; }

// ---- system -------------------------------------------------------------------------------------

SystemPageWidget::SystemPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet)
    : DiagnosisPage(kSystemPage, manager, sheet) {
    if (auto* g = ctl<QGroupBox>(1006)) g->setTitle(qs(text(ids::WindowsVersionGroup)));
    if (auto* g = ctl<QGroupBox>(1041)) g->setTitle(qs(text(ids::ServicesGroup)));
    // The system data is gathered while the page is being built, not in its step; a message raised
    // on the way appears before the sheet is open.
    const SystemPageTexts texts =
        CollectSystemPage(manager, [this](const std::string& t, const std::string& c) {
            p::dialogSeam().messageBox(this, t, c, p::MB_OK | p::MB_ICONINFORMATION);
        });
    if (auto* l = ctl<QLabel>(1007)) l->setText(qs(texts.versionGroup));
    if (auto* e = ctl<QPlainTextEdit>(1043)) e->setPlainText(qs(texts.services));
    auto* box = ctl<QCheckBox>(1056);
    auto* start = ctl<QPushButton>(1057);
    if (box && start) {
        // Ticked before the signal is connected, so this first change does not touch the start
        // button; from then on the box shows and hides it.
        box->setChecked(true);
        connect(box, &QCheckBox::toggled, start, &QWidget::setVisible);
        // Posted to the sheet instead of called, so the click is finished before the chain
        // switches the tab away from this page.
        connect(start, &QPushButton::clicked, this,
                [this] { p::postMessage(m_sheet.handle(), WM_DIAG_NEXT_STEP); });
    }
}

// Nothing is left to examine, as the constructor filled the page; the chain still needs the answer
// to go on.
void SystemPageWidget::runStep(std::uint32_t) { postStepDone(); }

// ---- driver -------------------------------------------------------------------------------------

DriverPageWidget::DriverPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet)
    : DiagnosisPage(kDriverPage, manager, sheet) {
    if (auto* b = ctl<QPushButton>(1004)) b->setText(qs(text(1004)));
    // Without this entry the tip would be text 1004, which is already the button's label.
    setControlTips({{1004, ids::StartsTestStep}});
    onClick(this, 1004, [this] { examine(); });
}

// Does the driver test and rebuilds the tree; both the button and the automatic step come here.
// Without the tree control it returns before the test runs.
void DriverPageWidget::examine() {
    WaitCursor wait;
    auto* tree = ctl<QTreeWidget>(1002);
    if (!tree) return;
    tree->clear();
    const std::vector<std::string> entries = RunDriverStep(m_manager);
    std::vector<QTreeWidgetItem*> items;
    // DeviceTree must list a parent before its children: item.parent is an index into items, which
    // holds just the entries made so far. Example: parents -1, 0, 0 give one root with two
    // children.
    for (const TreeItem& item : DeviceTree(entries)) {
        QTreeWidgetItem* made =
            item.parent < 0 ? new QTreeWidgetItem(tree, QStringList{qs(item.text)})
                            : new QTreeWidgetItem(items[item.parent], QStringList{qs(item.text)});
        items.push_back(made);
    }
}

void DriverPageWidget::runStep(std::uint32_t) {
    // The examination has to be over before the sheet is told, since that message makes it take
    // the next page.
    examine();
    postStepDone();
}

// ---- reader -------------------------------------------------------------------------------------

ReaderPageWidget::ReaderPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet)
    : DiagnosisPage(kReaderPage, manager, sheet) {
    if (auto* b = ctl<QPushButton>(1001)) b->setText(qs(text(1001)));
    if (auto* list = ctl<QTreeWidget>(1051)) {
        list->setColumnCount(3);
        list->setHeaderLabels({qs(text(ids::ReaderColumn)), qs(text(ids::TypeColumn)),
                               qs(text(ids::ConnectionColumn))});
        // Ten pixels come off before the width is shared out 50:15:35. Example: a list 410 wide
        // leaves 400, so the columns get 200, 60 and 140.
        const int width = list->width() - 10;
        list->setColumnWidth(0, width * 50 / 100);
        list->setColumnWidth(1, width * 15 / 100);
        list->setColumnWidth(2, width * 35 / 100);
    }
    setControlTips({{1001, ids::StartsTestStep}});
    showBoxes();
    // By the time clicked arrives the box has already changed, so isChecked() is the state the
    // user just chose. The model takes it over first, then all four boxes are redrawn from the
    // model.
    onClick(this, 1068, [this] {
        m_boxes.setAll(ctl<QCheckBox>(1068)->isChecked());
        showBoxes();
    });
    // The model decides what a click on a single box means; showBoxes() then overwrites whatever
    // Qt ticked by itself.
    onClick(this, 1065, [this] { m_boxes.click(ReaderBoxes::Pcsc), showBoxes(); });
    onClick(this, 1066, [this] { m_boxes.click(ReaderBoxes::Serial), showBoxes(); });
    onClick(this, 1067, [this] { m_boxes.click(ReaderBoxes::Usb), showBoxes(); });
    onClick(this, 1001, [this] { scan(); });
    // A first attempt to bind the library; scan() tries again each time, so its result is not
    // needed here.
    bind();
}

// Copies m_boxes to the check boxes, never the other way. setChecked() emits no clicked signal, so
// the handlers above are not started again from here.
void ReaderPageWidget::showBoxes() {
    const std::pair<int, bool> boxes[] = {
        {1068, m_boxes.all}, {1065, m_boxes.pcsc}, {1066, m_boxes.serial}, {1067, m_boxes.usb}};
    for (const auto& [id, on] : boxes) {
        auto* box = ctl<QCheckBox>(id);
        if (!box) continue;
        box->setChecked(on);
        // While "all" is on, the three single boxes are locked; box 1068 itself stays usable, or
        // it could not be switched off again.
        if (id != 1068) box->setEnabled(!m_boxes.all);
    }
}

// Fills m_binding from the library's usual file name. BindTermKit also gets a way to ask the user
// for another file, with that name preset in the dialog.
bool ReaderPageWidget::bind() {
    return BindTermKit(m_binding, TermKitFileName(), [this]() -> std::optional<std::string> {
        p::FileRequest request;
        request.fileName = TermKitFileName();
        request.filter = text(ids::LibraryFilter);
        request.hideReadOnly = true;
        request.overwritePrompt = true;
        return p::dialogSeam().chooseFile(this, request);
    });
}

void ReaderPageWidget::scan() {
    WaitCursor wait;
    ReaderScanContext context;
    context.window = handle();
    context.title = text(ids::ScanTitle);
    context.logPath = ScanLogPath();
    // A failed binding does not stop the scan: it runs with an empty binding, so nothing left from
    // an earlier attempt is used.
    if (!bind()) m_binding = TermKitBinding{};
    RunReaderScan(m_manager, m_binding, m_boxes, context, m_list);
    if (auto* list = ctl<QTreeWidget>(1051)) {
        // Cleared only after the scan, so the former rows stay visible while it runs.
        list->clear();
        for (const ReaderListItem& item : m_list) {
            new QTreeWidgetItem(list,
                                QStringList{qs(item.reader), qs(item.type), qs(item.connection)});
        }
    }
}

void ReaderPageWidget::runStep(std::uint32_t) {
    scan();
    postStepDone();
}

// ---- CT-API -------------------------------------------------------------------------------------

CtApiPageWidget::CtApiPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet)
    : DiagnosisPage(kCtApiPage, manager, sheet) {
    // For these buttons and the groups below, control and label text share one number.
    for (int id : {1009, 1017, 1018, 1021}) {
        if (auto* b = ctl<QPushButton>(id)) b->setText(qs(text(id)));
    }
    for (int id : {1014, 1019}) {
        if (auto* g = ctl<QGroupBox>(id)) g->setTitle(qs(text(id)));
    }
    setControlTips({{1009, ids::StartsTestStep},
                    {1017, ids::SelectAllDrives},
                    {1018, ids::SelectNoDrive},
                    {1021, ids::SelectLocalDrives}});
    m_drives = ListDriveRecords();
    if (auto* list = ctl<QTreeWidget>(1016)) {
        list->setColumnCount(1);
        list->setHeaderHidden(true);
        list->setSelectionMode(QAbstractItemView::MultiSelection);
        for (std::size_t i = 0; i < m_drives.size(); ++i) {
            auto* item = new QTreeWidgetItem(list, QStringList{qs(m_drives[i].root)});
            // The row remembers its place in m_drives because sorting moves rows but not records.
            // Example: records D, C are shown as C, D, and the first row then carries index 1.
            item->setData(0, Qt::UserRole, static_cast<int>(i));
        }
        list->sortItems(0, Qt::AscendingOrder);
    }
    showSelection();
    // The three selection buttons change the records and then show them, so a selection made by
    // hand in the list is replaced.
    onClick(this, 1017, [this] { SelectAllDrives(m_drives), showSelection(); });
    onClick(this, 1018, [this] { SelectNoDrive(m_drives), showSelection(); });
    onClick(this, 1021, [this] { SelectRecommendedDrives(m_drives), showSelection(); });
    onClick(this, 1009, [this] { search(); });
}

// Records to rows, through the index kept in each row; takeSelection() is the way back.
void CtApiPageWidget::showSelection() {
    auto* list = ctl<QTreeWidget>(1016);
    if (!list) return;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        item->setSelected(m_drives[item->data(0, Qt::UserRole).toInt()].selected);
    }
}

// Rows to records. What the user marks in the list lives only in the rows until this runs, so
// search() calls it before it reads m_drives.
void CtApiPageWidget::takeSelection() {
    auto* list = ctl<QTreeWidget>(1016);
    if (!list) return;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        m_drives[item->data(0, Qt::UserRole).toInt()].selected = item->isSelected();
    }
}

std::optional<p::LRESULT> CtApiPageWidget::message(std::uint32_t m, p::WPARAM, p::LPARAM) {
    // No value means the message is not dealt with here. The cancel message merely sets a flag,
    // which the running search reads through its cancelled hook.
    if (m != WM_DIAG_CANCEL_SEARCH) return std::nullopt;
    m_cancel = true;
    return 0;
}

// Runs the CT-API search over the chosen drives. RunCtApiSearch leads; the hooks below give it the
// progress dialog, the cursor and the cancel flag, and results go through sink into the tree.
void CtApiPageWidget::search() {
    takeSelection();
    // A cancel left from the previous search would otherwise end this one as well.
    m_cancel = false;
    auto* tree = ctl<QTreeWidget>(1020);
    // Empty until the started hook fills it, so the wait cursor does not show before then. If
    // finished is not reached, leaving this method still restores the cursor.
    std::optional<WaitCursor> wait;
    // These three strings are kept as locals because the dialog's records take bare pointers into
    // them.
    const std::string caption = windowTitle().toStdString();
    const std::string description = text(kPageTable[kCtApiPage].description);
    const std::string button = text(ids::CancelButton);
    WidgetTree sink(tree);
    CtApiSearchHooks hooks;
    // Lets waiting events through in the middle of the search; without it a cancel message could
    // not reach message() before the search ended.
    hooks.pump = [] { QApplication::processEvents(); };
    hooks.started = [&] {
        wait.emplace();
        ZVLProgressUpdateInfo opening{};
        opening.reserved0 = 37;
        opening.mask = 0x73;
        opening.caption = caption.c_str();
        opening.text = description.c_str();
        opening.buttonText = button.c_str();
        opening.icon = programIcon();
        opening.position = 0;
        ZVLProgressCreateInfo info{};
        info.size = 28;
        info.parent = reinterpret_cast<HWND>(handle());
        info.flags = 0x1E00;
        // The number that message() answers by setting m_cancel; the two must stay the same.
        info.message = WM_DIAG_CANCEL_SEARCH;
        info.lParam = 0;
        // Both records live on this hook's stack, so the pointer is good just for the create call
        // that follows.
        info.update = &opening;
        ZVLStdDialogCreateProgressDialog(&m_progress, &info);
        // Has to come before the first insert through sink, whose stored items would otherwise be
        // deleted under it.
        if (tree) tree->clear();
    };
    hooks.progress = [this](const std::string& root, int percent) {
        // Without a dialog there is nothing to update, and the search goes on unseen.
        if (!m_progress) return;
        ZVLProgressUpdateInfo step{};
        step.mask = 0x44;
        step.secondLine = root.c_str();
        // The field is a signed byte: 0 to 100 fits, while anything above 127 would not.
        step.position = static_cast<std::int8_t>(percent);
        ZVLStdDialogUpdateProgressInfo(m_progress, &step);
    };
    hooks.cancelled = [this] { return m_cancel; };
    hooks.finished = [&] {
        wait.reset();
        if (m_progress) ZVLStdDialogDestroyProgressDialog(&m_progress);
    };
    // The hooks refer to locals of this method, so they may be called only until this returns.
    RunCtApiSearch(m_manager, m_drives, sink, hooks);
}

void CtApiPageWidget::runStep(std::uint32_t) {
    search();
    postStepDone();
}

// ---- components ---------------------------------------------------------------------------------

ComponentsPageWidget::ComponentsPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet)
    : DiagnosisPage(kComponentsPage, manager, sheet) {
    if (auto* b = ctl<QPushButton>(1038)) b->setText(qs(text(1038)));
    setControlTips({{1038, ids::StartsTestStep}});
    onClick(this, 1038, [this] { examine(); });
}

void ComponentsPageWidget::examine() {
    WaitCursor wait;
    auto* tree = ctl<QTreeWidget>(1039);
    if (!tree) return;
    tree->clear();
    // Made after the clear, so each item it remembers is still in the tree.
    WidgetTree sink(tree);
    RunComponentsStep(m_manager, sink);
}

void ComponentsPageWidget::runStep(std::uint32_t) {
    examine();
    postStepDone();
}

// ---- problem ------------------------------------------------------------------------------------

ProblemPageWidget::ProblemPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet)
    : DiagnosisPage(kProblemPage, manager, sheet),
      m_model(manager, ProblemPage::Window{[this](int id, int ms) {
                                               // A timer is made at the first use of its number and
                                               // kept in the map; the reference stores it there.
                                               // Later calls only restart it, so a running wait
                                               // begins anew instead of firing twice.
                                               QTimer*& t = m_timers[id];
                                               if (!t) {
                                                   t = new QTimer(this);
                                                   t->setSingleShot(true);
                                                   connect(t, &QTimer::timeout, this,
                                                           [this, id] { fire(id); });
                                               }
                                               t->start(ms / g_timerDivisor);
                                           },
                                           [this](int id) {
                                               // A number never started yields a null entry, and
                                               // nothing is stopped.
                                               if (QTimer* t = m_timers[id]) t->stop();
                                           },
                                           [this](const std::string& status) {
                                               if (auto* l = ctl<QLabel>(1050))
                                                   l->setText(qs(status));
                                           },
                                           [this] { postStepDone(); }}) {
    // Text 1053 belongs on label 1052; control 1053 is the edit below. The numbers match by chance
    // of the table, not by meaning.
    if (auto* l = ctl<QLabel>(1052)) l->setText(qs(text(1053)));
    if (auto* l = ctl<QLabel>(1050)) l->setText({});
    if (auto* e = ctl<QPlainTextEdit>(1053)) {
        // Each edit passes the whole text to the model, not just the change.
        connect(e, &QPlainTextEdit::textChanged, this,
                [this, e] { m_model.textChanged(e->toPlainText().toStdString()); });
    }
}

// Does not post the end of the step: the model does so through its last callback, possibly after a
// timer.
void ProblemPageWidget::runStep(std::uint32_t) { m_model.runStep(); }

void ProblemPageWidget::leave() {
    // The text goes in before leave(), so the model closes the page with what the edit holds now.
    if (auto* e = ctl<QPlainTextEdit>(1053)) m_model.setText(e->toPlainText().toStdString());
    m_model.leave();
}

// ---- report -------------------------------------------------------------------------------------

namespace {

// The folder the report model starts with. getcwd fails when the path and its terminator do not
// fit in 4096 bytes or the folder is gone; "." then stands in.
std::string currentFolder() {
    std::vector<char> buffer(4096, '\0');
    return getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string(".");
}

}  // namespace

ReportPageWidget::ReportPageWidget(DiagnosisManager& manager, DiagnosisSheet& sheet)
    : DiagnosisPage(kReportPage, manager, sheet),
      m_model(manager,
              ReportPage::Window{[this](const std::string& t, const std::string& c) {
                                     // The model's three ways out: a message, a finished report,
                                     // and the end of the step. For a finished report the page is
                                     // filled first, then the sheet is told so it can swap Cancel
                                     // for OK.
                                     p::dialogSeam().messageBox(this, t, c, p::MB_OK);
                                 },
                                 [this] {
                                     show();
                                     p::sendMessage(m_sheet.handle(), WM_DIAG_REPORT_DONE);
                                 },
                                 [this] { postStepDone(); }},
              currentFolder()) {
    for (int id : {1023, 1025, 1029, 1054}) {
        if (auto* b = ctl<QPushButton>(id)) b->setText(qs(text(id)));
    }
    if (auto* e = ctl<QPlainTextEdit>(1024)) {
        e->setLineWrapMode(QPlainTextEdit::NoWrap);
        // 0 means no limit in Qt, so a long report does not lose its first lines.
        e->setMaximumBlockCount(0);
    }
    // Button 1054 is not listed, so its tip falls back to text 1054, the same as its label.
    setControlTips(
        {{1023, ids::StartsTestStep}, {1025, ids::CopyReportTip}, {1029, ids::MailReportTip}});
    onClick(this, 1023, [this] { generate(); });
    onClick(this, 1025, [this] { copy(); });
    onClick(this, 1029, [this] { mail(); });
    onClick(this, 1054, [this] { save(); });
}

// Brings the edit and the buttons in line with the model. Copy and save depend on a report having
// been generated; mail follows a condition of its own in the model.
void ReportPageWidget::show() {
    if (auto* e = ctl<QPlainTextEdit>(1024)) {
        // The report's own line ends; the edit shows one line per "\r\n".
        QString t = qs(m_model.reportText());
        t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        e->setPlainText(t);
    }
    for (int id : {1025, 1054}) {
        if (auto* b = ctl<QPushButton>(id)) b->setVisible(m_model.generated());
    }
    if (auto* b = ctl<QPushButton>(1029)) b->setVisible(m_model.mailShown());
}

void ReportPageWidget::generate() { m_model.generate(); }

// The one page that uses the flags; they can carry the wish from the welcome dialog to mail the
// report.
void ReportPageWidget::runStep(std::uint32_t flags) { m_model.runStep(flags); }

void ReportPageWidget::copy() {
    auto* e = ctl<QPlainTextEdit>(1024);
    if (!e) return;
    e->selectAll();
    e->ensureCursorVisible();
    // Takes the text from the edit, so lines end in "\n" here, unlike the "\r\n" of the model's
    // text.
    QApplication::clipboard()->setText(e->toPlainText());
}

void ReportPageWidget::mail() { m_model.mail(); }

void ReportPageWidget::save() {
    p::FileRequest request;
    request.save = true;
    request.fileName = m_model.reportPath();
    // Label and pattern parted by a bar, with a double bar as the end of the list.
    request.filter = "*.*|*.*||";
    request.hideReadOnly = true;
    request.overwritePrompt = true;
    const std::optional<std::string> target = p::dialogSeam().chooseFile(this, request);
    // No target means the user left the dialog, which is no error; only a failed write brings the
    // warning.
    if (target && !m_model.save(*target))
        p::dialogSeam().messageBox(this, text(ids::SaveFailed), text(ids::MailCaption),
                                   p::MB_OK | p::MB_ICONWARNING);
}

}  // namespace zv::termprobe
