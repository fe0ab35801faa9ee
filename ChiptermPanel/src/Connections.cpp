// The Connections tab: the port list of the settings key, its edits, and the actions that need
// the utilities library (scan, test, configure), which is loaded for one action only.
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Pages.h"
#include "PanelSettings.h"
#include "PanelTabs.h"
#include "PanelTexts.h"
#include "PortEnumeration.h"
#include "Settings.h"
#include "TmKitDialogs.h"
#include "termkit.h"
#include "zv/platform/module.h"

namespace zv::panel {

namespace p = zv::platform;

namespace {

// Guards g_editor. editPort copies the editor out under this lock and calls it only after the lock
// is gone, so an editor that itself calls setPortEditor does not block on a mutex its own thread
// holds.
std::mutex g_editorMutex;
PortEditor g_editor;

// The one wording for a failed action. It is modal, so callers bring the list up to date or close
// the library around it as each case needs.
void functionFailed(QWidget* parent) {
    panelMessageBox(parent, text(ids::FunctionFailed), ids::ErrorCaption, p::MB_ICONERROR);
}

// The wait cursor for the life of the object.
class WaitCursor {
  public:
    // Qt keeps override cursors on a stack, so each set needs exactly one restore. The pairing by
    // constructor and destructor holds on every way out of a block, an exception included; a copy
    // would restore twice and take away somebody else's cursor, hence the deleted copies.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

using ExamineEx2 = int(int portIndex, char* name, int nameSize, char* version, int versionSize,
                       int* updateKey, char* info, int infoSize, int* further, char* serial,
                       int serialSize);

// Put into the file dialog as the name to look for. scan also tries it directly, after
// linuxFileName has turned it into the platform's own name where it knows one.
constexpr const char* kProposedLibrary = "termkit.dll";
// Size of the path buffers, terminator included. askForUtilitiesLibrary writes up to this many
// bytes to its path argument without being told the size, so a caller's buffer must not be
// smaller.
constexpr std::size_t kPathSize = 260;

// The icons of the port classes 0 to 3 (104 COM, 103 USB, 105 PC/SC, 110 no reader).
QIcon classIcon(int portClass) {
    // The order is the port class: the class is used directly as the index.
    static constexpr QStyle::StandardPixmap kIcons[] = {
        QStyle::SP_DriveNetIcon, QStyle::SP_DriveHDIcon, QStyle::SP_DriveCDIcon,
        QStyle::SP_MessageBoxCritical};
    // The range test keeps the index inside the four icons: class 2 takes the third one, while -1
    // or 7 falls back to index 3, the critical sign.
    return QApplication::style()->standardIcon(
        kIcons[portClass >= 0 && portClass < 4 ? portClass : 3]);
}

}  // namespace

// An empty editor is allowed and brings back the library's own properties dialog, because editPort
// tests the copy before calling it.
void setPortEditor(PortEditor editor) {
    std::lock_guard lock(g_editorMutex);
    g_editor = std::move(editor);
}

// Returns 1 only when a file was chosen; "No" and a cancelled dialog both give 0 and leave path
// and the option unchanged. path goes both ways: the proposed name in, the chosen file out. It may
// be null when only the stored option matters.
int askForUtilitiesLibrary(QWidget* owner, const std::string& title, char* path, bool store) {
    if (panelMessageBox(owner, text(ids::AskSearchFile), ids::LibraryNotFound,
                        p::MB_YESNO | p::MB_ICONQUESTION) != p::IDYES) {
        return 0;
    }
    p::FileRequest request;
    request.title = title;
    request.filter = "dll-files (*.dll)|*.dll||";
    request.fileName = path ? path : "";
    const auto chosen = p::dialogSeam().chooseFile(owner, request);
    if (!chosen) return 0;
    // With store set, the choice goes into the option that scan and loadForAction read on their
    // next round; they do not use the path handed back.
    if (store) setStringOption(OptionTKitPath, chosen->c_str());
    if (path) {
        // At most 259 bytes are copied, which leaves the last of the 260 for the terminator: a
        // name of 300 bytes arrives in path as its first 259.
        const std::size_t n = std::min<std::size_t>(chosen->size(), kPathSize - 1);
        std::memcpy(path, chosen->data(), n);
        path[n] = '\0';
    }
    return 1;
}

namespace {

// The list control is only a view: edits go to the settings first and refresh then reads them
// back. The page's own state is m_found, the result of the last scan, which decides what the
// context menu offers until OK, Cancel or the next scan empties it.
class ConnectionsPage : public PanelPage {
  public:
    using PanelPage::PanelPage;

  protected:
    void init() override {
        if (auto* list = ctl<QTreeWidget>(1002)) {
            // Columns and connections are made once. A second initialisation that connected again
            // would open two editors for one double click; refresh below is free to run each time.
            if (!m_columns) {
                list->setColumnCount(2);
                list->setHeaderLabels({"Port", "Description"});
                list->setColumnWidth(0, 100);
                list->setColumnWidth(1, 280);
                list->setRootIsDecorated(false);
                // Sorting moves rows, so a row's index says nothing about its port. The number
                // therefore travels with the item as user data, and portOf is the way back to it.
                list->setSortingEnabled(true);
                list->sortByColumn(0, Qt::AscendingOrder);
                list->setContextMenuPolicy(Qt::CustomContextMenu);
                connect(list, &QTreeWidget::itemDoubleClicked, this,
                        [this](QTreeWidgetItem* item) { editPort(portOf(item)); });
                connect(list, &QTreeWidget::customContextMenuRequested, this,
                        [this, list](const QPoint& at) {
                            // The point comes in viewport coordinates, which is why the viewport
                            // and not the list maps it to the screen. A click on the empty area
                            // below the rows finds no item and opens no menu.
                            if (QTreeWidgetItem* item = list->itemAt(at)) {
                                contextMenu(portOf(item), list->viewport()->mapToGlobal(at));
                            }
                        });
                // These buttons come back to command() as WM_COMMAND with their id, the same way
                // the posted menu commands take.
                forwardClicks({1008, 1009, 1010, 1049, 1048});
                m_columns = true;
            }
        }
        refresh();
    }

  public:
    // Rebuilds the list from the settings. Clearing it also drops the selection, so selectedPort
    // gives nothing until the user picks a row again. If the option cannot be read, the check box
    // keeps its state.
    void refresh() {
        std::uint32_t value = 0;
        if (RegistryGetOption(OptionDoNotAskForNotExistingPorts, &value) == 1) {
            if (auto* c = ctl<QCheckBox>(1026)) c->setChecked(value != 0);
        }
        if (auto* list = ctl<QTreeWidget>(1002)) {
            list->clear();
            for (const PortItem& item : portItems()) {
                auto* row = new QTreeWidgetItem(list);
                row->setText(0, qs(portItemText(item.port)));
                // The number is stored apart from the shown text, so the wording of portItemText
                // can change without harm to the edits.
                row->setData(0, Qt::UserRole, item.port);
                row->setIcon(0, classIcon(item.portClass));
                row->setText(1, qs(item.description));
            }
        }
        // {0, 5016} has no control of its own and so becomes the page's title; {-1, 0} ends the
        // table.
        static constexpr TextRow kTexts[] = {{1007, 5014}, {1008, 5010}, {1048, 5009},
                                             {1009, 5011}, {1010, 5012}, {1049, 5013},
                                             {1026, 5015}, {0, 5016},    {-1, 0}};
        setTexts(kTexts);
    }

    void command(int id) override {
        switch (id) {
            case 1008:
                // There is no row to refer to here, so the editor gets -1 in place of a port
                // number.
                editPort(-1);
                break;
            case 1009:
                if (const auto port = selectedPort()) editPort(*port);
                break;
            case 1010:
                if (const auto port = selectedPort()) {
                    // The result is kept over the refresh, so the list already shows what is
                    // really stored while the error box is open.
                    const bool deleted = RegistryDeletePortName(*port) == 1;
                    refresh();
                    if (!deleted) functionFailed(this);
                }
                break;
            case 1049:
                if (panelMessageBox(this, text(ids::AskDeleteAll), 0,
                                    p::MB_YESNO | p::MB_ICONQUESTION) == p::IDYES) {
                    if (!deleteAllPorts()) functionFailed(this);
                    // Read again after a failure too, since some of the entries may be gone by
                    // then.
                    refresh();
                }
                break;
            case 1048:
                scanFromButton();
                break;
            default:
                break;
        }
    }

    // OK and Cancel do the same here: the port edits were stored when they were made, so nothing
    // is left to commit or take back.
    void apply() override { release(); }
    void reset() override { release(); }

    // What the context menu's commands 3, 5 and 6 do for a port.
    void menuCommand(int command, int port) {
        // Commands 1, 2 and 4 stand for buttons of the page and are posted, so they run after the
        // menu's handler has returned. 3, 5 and 6 have no button and run at once.
        switch (command) {
            case 1:
                // The button's command acts on the selected row and not on a port number, so the
                // row has to be selected before the message is posted.
                selectPort(port);
                p::postMessage(handle(), WM_COMMAND, 1009);
                break;
            case 2:
                selectPort(port);
                p::postMessage(handle(), WM_COMMAND, 1010);
                break;
            case 4:
                p::postMessage(handle(), WM_COMMAND, 1048);
                break;
            case 3:
                testPort(port);
                break;
            case 6:
                configurePort(port);
                break;
            case 5:
                connectFound(port);
                break;
            default:
                break;
        }
    }

    int scan(int flags);

  private:
    static int portOf(const QTreeWidgetItem* item) {
        return item ? item->data(0, Qt::UserRole).toInt() : -1;
    }
    // The current item alone is not enough: a row can stay current after it has been deselected.
    // In that case the buttons do nothing.
    std::optional<int> selectedPort() const {
        auto* list = ctl<QTreeWidget>(1002);
        if (!list || !list->currentItem() || !list->currentItem()->isSelected())
            return std::nullopt;
        return portOf(list->currentItem());
    }
    // Finds the row by its stored number, because sorting makes the position useless. A port that
    // is not in the list leaves the selection as it was.
    void selectPort(int port) {
        auto* list = ctl<QTreeWidget>(1002);
        if (!list) return;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = list->topLevelItem(i);
            if (portOf(item) == port) {
                list->setCurrentItem(item);
                item->setSelected(true);
            }
        }
    }

    void editPort(int port) {
        PortEditor editor;
        {
            // Held for the copy only; the editor below can stay open for as long as the user
            // likes.
            std::lock_guard lock(g_editorMutex);
            editor = g_editor;
        }
        const int stored =
            editor ? editor(this, port) : tmkit::PortPropertiesDialog(handle(), port);
        // Only 1 means that something was stored; after any other result the list is still right.
        if (stored == 1) refresh();
    }

    void release() {
        // 1026 is written on OK and on Cancel alike.
        auto* c = ctl<QCheckBox>(1026);
        // A missing check box is stored as 0.
        RegistrySetOption(OptionDoNotAskForNotExistingPorts, c && c->isChecked() ? 1 : 0);
        // The scan result ends with the sheet: from here readersFound is false until another scan
        // fills the list.
        m_found.fill('\0');
    }

    bool readersFound() const { return m_found[0] != '\0'; }

    // Shows the entries and waits for the choice. An entry with command 0 is a separator, so 0
    // cannot serve as a real command. A menu closed without a choice gives nullopt.
    std::optional<int> chooseFrom(std::span<const MenuEntry> entries, const QPoint& at) {
        QMenu menu(this);
        for (const MenuEntry& e : entries) {
            if (e.command == 0) {
                menu.addSeparator();
                continue;
            }
            QAction* a = menu.addAction(qs(text(e.text)));
            // The object name carries the command number, so an action can be found without its
            // text, which depends on the language.
            a->setObjectName(QString::number(e.command));
            a->setData(e.command);
        }
        QAction* chosen = menu.exec(at);
        if (!chosen) return std::nullopt;
        return chosen->data().toInt();
    }

    void scanFromButton() {
        auto* button = ctl<QPushButton>(1048);
        // The menu opens under the button's lower left corner, or at the mouse if there is no such
        // button.
        const QPoint at =
            button ? button->mapToGlobal(button->rect().bottomLeft()) : QCursor::pos();
        const auto command = chooseFrom(scanMenu(), at);
        if (!command) return;
        // The step of 1 turns a menu command into scan's flags. An even command gets bit 0 set by
        // it, 2 giving 3 for example, and scan offers to enter the found ports only with that bit.
        // The list is read again only when scan wrote entries.
        if (scan(*command + 1) == 1) refresh();
    }

    void contextMenu(int port, const QPoint& at) {
        const std::vector<MenuEntry> entries = portMenu(readersFound());
        if (const auto command = chooseFrom(entries, at)) menuCommand(*command, port);
    }

    // The library for a test or a configuration: TKitPath, asked for once when it fails.
    std::optional<p::Library> loadForAction() {
        // Allows one question at most: the first failed open asks and stores the answer, the
        // second round reads it back and opens it, and a second failure ends with nullopt.
        bool asked = false;
        for (;;) {
            char path[kPathSize] = {};
            getStringOption(OptionTKitPath, path, sizeof path);
            p::Library library = p::Library::open(path);
            if (library.isOpen()) return library;
            if (asked) return std::nullopt;
            // Replaces the path that failed, since the buffer is also the file dialog's starting
            // name.
            std::snprintf(path, sizeof path, "%s", kProposedLibrary);
            if (!askForUtilitiesLibrary(this, text(ids::SearchForFile), path, true)) {
                functionFailed(this);
                return std::nullopt;
            }
            asked = true;
        }
    }

    void testPort(int port) {
        std::optional<p::Library> library = loadForAction();
        if (!library) return;
        // The Ex2 form also returns a serial number and is preferred; a library without it is
        // called through the older form.
        auto* ex2 = library->function<ExamineEx2*>("TmKit_ExamineReaderOnPortEx2");
        auto* ex = library->function<TmKit_ExamineReaderOnPortEx_t*>("TmKit_ExamineReaderOnPortEx");
        if (!ex2 && !ex) {
            library->close();
            functionFailed(this);
            return;
        }
        // Zeroed at the start, so serial is an empty string when the older form runs, which never
        // receives it. In the same way updateKey stays -1 if the library does not set it.
        char name[512] = {}, version[128] = {}, info[256] = {}, serial[256] = {};
        int updateKey = -1;
        int further = 0;
        int result = 0;
        {
            WaitCursor wait;
            result = ex2 ? ex2(port, name, sizeof name, version, sizeof version, &updateKey, info,
                               sizeof info, &further, serial, sizeof serial)
                         : ex(port, name, sizeof name, version, sizeof version, &updateKey, info,
                              sizeof info);
        }
        // Neither function pointer may be called after this. The results are in local buffers, so
        // they outlive the library and the message box can stay open without it.
        library->close();
        // Ends each buffer by force, so a text that filled it completely cannot be read past its
        // end.
        name[sizeof name - 1] = version[sizeof version - 1] = info[sizeof info - 1] =
            serial[sizeof serial - 1] = '\0';
        // 0 is success and shows the report. Other results show a warning if testWarning has a
        // text for them, and otherwise nothing.
        if (result == 0) {
            panelMessageBox(this, examinationText({name, version, updateKey, info, serial}),
                            ids::ExaminedReader, p::MB_OK);
        } else if (const auto warning = testWarning(result)) {
            panelMessageBox(this, text(*warning), ids::WarningCaption, p::MB_ICONWARNING);
        }
    }

    void configurePort(int port) {
        std::optional<p::Library> library = loadForAction();
        if (!library) return;
        auto* configure =
            library->function<TmKit_ConfigureReaderOnPort_t*>("TmKit_ConfigureReaderOnPort");
        if (!configure) {
            library->close();
            functionFailed(this);
            return;
        }
        int result = 0;
        {
            // The block ends the wait cursor before the warning appears.
            WaitCursor wait;
            result = configure(port, handle(), nullptr);
        }
        if (const auto warning = configureWarning(result)) {
            panelMessageBox(this, text(*warning), ids::WarningCaption, p::MB_ICONWARNING);
        }
        library->close();
    }

    void connectFound(int port) {
        const char* chosen =
            SelectPortDialog(m_found.data(), m_found.size(), port, kSelectEvenIfNotAsked);
        // Null means no choice was made, and the port keeps the name it has.
        if (chosen) RegistrySetPortName(port, chosen);
        refresh();
    }

    bool m_columns = false;
    // A plain buffer, because the library's C function fills it. A zero first byte means that
    // nothing was found; foundPortNames splits the content into names.
    std::array<char, kFoundListSize> m_found{};
};

// Returns 1 only when port entries were written. 0 covers a failure, an empty result, flags
// without bit 0 and a "No", but m_found keeps what was found even then, so the context menu can
// still offer it.
int ConnectionsPage::scan(int flags) {
    m_found.fill('\0');
    bool errorShown = false;
    bool firstTry = true;
    std::optional<p::Library> library;
    // Runs until a library opens or the user gives up. A stored path that does not open is
    // reported and then asked for again, as often as needed, unlike in loadForAction.
    while (!library) {
        char path[kPathSize] = {};
        if (getStringOption(OptionTKitPath, path, sizeof path)) {
            p::Library candidate = p::Library::open(path);
            if (candidate.isOpen()) {
                library = std::move(candidate);
                break;
            }
            p::dialogSeam().messageBox(nullptr, candidate.error(), path, p::MB_ICONINFORMATION);
            errorShown = true;
        } else if (firstTry) {
            firstTry = false;
            const std::string byName(p::linuxFileName(kProposedLibrary).value_or(kProposedLibrary));
            p::Library named = p::Library::open(byName);
            if (named.isOpen()) {
                // The loader may find the library by its bare name somewhere on its search path.
                // The address of one of its functions tells which file that was; the path is
                // copied before close makes the address stale.
                void* any = named.symbol("TmKit_EnumerateReader");
                const std::string full = any ? p::modulePathOf(any) : std::string();
                named.close();
                // Once stored, the full path is opened by the next round like any other. If it is
                // empty or cannot be stored, the user is asked; firstTry keeps this attempt from
                // repeating.
                if (!full.empty() && setStringOption(OptionTKitPath, full.c_str())) continue;
            }
        }
        std::snprintf(path, sizeof path, "%s", kProposedLibrary);
        if (!askForUtilitiesLibrary(this, text(ids::SearchForFile), path, true)) {
            functionFailed(this);
            return 0;
        }
    }
    auto* enumerate = library->function<TmKit_EnumerateReader_t*>("TmKit_EnumerateReader");
    // Optional: without it the enumeration runs under the library's own title. Without enumerate
    // the count stays 0 and the scan ends with 0.
    auto* setParam = library->function<TmKit_SetDllParam_t*>("TmKit_SetDllParam");
    std::size_t count = 0;
    if (enumerate) {
        WaitCursor wait;
        const ScanChoice choice = scanChoice(flags);
        const std::string title = choice.title ? text(choice.title) : std::string();
        // Has to come before the enumeration, which is what the title is for. A choice without a
        // title sets an empty one.
        if (setParam) setParam("TitleEnumReaders", title.c_str());
        const int result = enumerate(choice.readerClass, m_found.data(),
                                     static_cast<int>(m_found.size()), nullptr, 7);
        // Ends the buffer whatever the library wrote. The count is taken only after result 0, so a
        // failed enumeration counts as nothing found.
        m_found.back() = '\0';
        if (result == 0) count = foundPortNames(m_found).size();
    }
    // The names are in m_found by now, so no library stays loaded while the question waits for an
    // answer.
    library->close();
    if (errorShown) functionFailed(this);
    if (count == 0 || !(flags & 1)) return 0;
    const std::vector<std::string> names = foundPortNames(m_found);
    if (panelMessageBox(this, enterFoundQuestion(names), 0, p::MB_YESNO | p::MB_ICONQUESTION) !=
        p::IDYES) {
        return 0;
    }
    // Ports count from 1: three names go to ports 1, 2 and 3 in the order found, and an entry for
    // port 4 is not touched.
    for (std::size_t n = 0; n < names.size(); ++n) {
        RegistrySetPortName(static_cast<int>(n + 1), names[n].c_str());
    }
    return 1;
}

}  // namespace

// Keeps the class private to this file. makePage reaches it by a declaration of its own, so the
// two signatures must stay the same.
std::unique_ptr<PanelPage> makeConnectionsPage(const TabEntry& entry, QWidget* parent) {
    return std::make_unique<ConnectionsPage>(entry, parent);
}

}  // namespace zv::panel
