/*
 * Builds the settings tabs as Qt pages that are driven by window messages. A forwarded click is
 * sent to the page's handle as WM_COMMAND, passes through the tab's procedure into pageProcedure
 * and ends in the page's virtual command; initialisation, OK and Cancel take the same path to
 * init, apply and reset. init has to come first, because it fills the controls from the settings,
 * and apply later writes the settings from the controls. The handlers for help and for opening a
 * file are shared by the whole process, each behind its own mutex.
 */
#include "Pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTreeWidget>
#include <QUrl>
#include <cstdio>
#include <mutex>

#include "PCSCMisc.h"
#include "PanelSettings.h"
#include "PanelTabs.h"
#include "PanelTexts.h"
#include "PortTypes.h"
#include "Settings.h"
#include "Templates.h"
#include "zv/platform/path.h"

namespace zv::panel {

namespace p = zv::platform;

namespace {

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

std::mutex g_helpMutex;
HelpHandler g_help;

void showHelp(const TabEntry& entry) {
    // Copied under the lock and called without it, so a handler may replace itself through
    // setHelpHandler without blocking on the mutex. Without a handler the help request does
    // nothing.
    HelpHandler handler;
    {
        std::lock_guard lock(g_helpMutex);
        handler = g_help;
    }
    if (handler) handler(kHelpFile, entry.helpContext);
}

// Sets a control's text by its kind.
bool setControlText(QWidget* w, const QString& text) {
    // QAbstractButton covers push buttons, check boxes and radios in one test. A null widget fails
    // all the casts and gives false, which setTexts relies on for the window title.
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(w))
        g->setTitle(text);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(text);
    else
        return false;
    return true;
}

// The radios keep their checks apart by hand, so that "neither" can be shown.
void checkOnly(PanelPage& page, std::initializer_list<int> group, int checked) {
    // A number outside the group clears it: group {1031, 1032} with checked 0 leaves both radios
    // off.
    for (int id : group) {
        if (auto* r = page.ctl<QRadioButton>(id)) r->setChecked(id == checked);
    }
}

// Replaces the first %s only and inserts the value as plain text, so percent signs in a file name
// mean nothing: "Clear %s?" with "a%s.log" gives "Clear a%s.log?". A format without %s comes back
// unchanged.
std::string printed(const std::string& format, const std::string& value) {
    std::string out;
    const std::size_t at = format.find("%s");
    if (at == std::string::npos) return format;
    out = format.substr(0, at) + value + format.substr(at + 2);
    return out;
}

QWidget* radioFactory(const p::ControlTemplate& c, QWidget* parent) {
    // Null leaves the control to buildDialog; only the radios are made here.
    if (!isRadio(c.id)) return nullptr;
    auto* r = new QRadioButton(parent);
    // With Qt's own exclusion a checked radio could not be cleared without checking another one,
    // and checkOnly could not show an empty group.
    r->setAutoExclusive(false);
    return r;
}

bool checked(const PanelPage& page, int id) {
    auto* b = page.ctl<QAbstractButton>(id);
    // A control that does not exist reads as not checked.
    return b && b->isChecked();
}

void setChecked(PanelPage& page, int id, bool on) {
    if (auto* b = page.ctl<QAbstractButton>(id)) b->setChecked(on);
}

// The item data of a combo box's selected entry; none without a selection.
std::optional<std::uint32_t> selectedData(const PanelPage& page, int id) {
    auto* c = page.ctl<QComboBox>(id);
    // No selection is kept apart from the value 0, so that apply can leave a stored option alone
    // when the page shows none.
    if (!c || c->currentIndex() < 0) return std::nullopt;
    return c->currentData().toUInt();
}

void selectData(PanelPage& page, int id, std::uint32_t value) {
    // findData gives -1 for a value that is not in the list, which clears the selection.
    // selectedData then returns nothing, and an unknown stored value is not overwritten on OK.
    if (auto* c = page.ctl<QComboBox>(id)) c->setCurrentIndex(c->findData(value));
}

}  // namespace

int panelMessageBox(QWidget* parent, const std::string& message, std::uint32_t caption,
                    unsigned flags) {
    // Caption 0 stands for an empty title, not for a text id.
    return p::dialogSeam().messageBox(parent, message, caption ? text(caption) : std::string(),
                                      flags);
}

void setHelpHandler(HelpHandler handler) {
    std::lock_guard lock(g_helpMutex);
    g_help = std::move(handler);
}

// ---- the page and its procedure ---------------------------------------------------------------

PanelPage::PanelPage(const TabEntry& entry, QWidget* parent) : QDialog(parent), m_entry(entry) {
    // Comes before the size is taken: the minimum is the size the template gave the page.
    p::buildDialog(*this, pageTemplate(entry.dialog), radioFactory);
    // A QDialog is a window of its own by default; this turns it into a plain child that can sit
    // inside the sheet.
    setWindowFlags(Qt::Widget);
    setMinimumSize(size());
    const DialogProcedure procedure = tabProcedure(entry.tab);
    // The lambda reads m_handle when a message arrives and not when it is made, because the handle
    // is assigned only after attachWindow returns. WM_CLOSE is answered with nullopt, so it does
    // not reach the tab's procedure.
    m_handle = p::attachWindow(
        this,
        [this, procedure](std::uint32_t m, p::WPARAM w, p::LPARAM l) -> std::optional<p::LRESULT> {
            if (m == p::WM_CLOSE) return std::nullopt;
            return procedure(m_handle, m, w, l);
        });
}

// The attached lambda holds this, so it has to go before the page does.
PanelPage::~PanelPage() { p::detachWindow(this); }

void PanelPage::initialise() {
    m_initialised = true;
    init();
}

// Texts are cut to 255 bytes. A row whose control does not exist or takes no text sets the window
// title instead: {0, 5055} names the Defaults page this way. The table must end with control -1,
// or be no longer than its span.
void PanelPage::setTexts(std::span<const TextRow> rows) {
    for (const TextRow& row : rows) {
        if (row.control == -1) break;
        const QString value = qs(text(row.text).substr(0, 255));
        if (!setControlText(ctl<QWidget>(row.control), value)) setWindowTitle(value);
    }
}

void PanelPage::forwardClicks(std::initializer_list<int> ids) {
    for (int id : ids) {
        if (auto* b = ctl<QAbstractButton>(id)) {
            // clicked comes from the user and not from setChecked, so filling a page from the
            // settings starts no command. The message is sent and not posted, so the command is
            // finished when the click returns. A second call for the same id would run the command
            // twice.
            connect(b, &QAbstractButton::clicked, this, [this, id] {
                p::sendMessage(m_handle, WM_COMMAND, static_cast<p::WPARAM>(id));
            });
        }
    }
}

void PanelPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        p::HELPINFO info;
        QWidget* focus = QApplication::focusWidget();
        // Controls carry their dialog number as object name. Without focus inside this page, or
        // with a name that is no number, the id is 0.
        info.iCtrlId = focus && isAncestorOf(focus) ? focus->objectName().toInt() : 0;
        info.hItemHandle = m_handle;
        // info lives on the stack; that works because sendMessage returns only after the message
        // has been handled.
        p::sendMessage(m_handle, p::WM_HELP, 0, reinterpret_cast<p::LPARAM>(&info));
        return;
    }
    // Escape and Enter belong to the sheet (Cancel, OK); a page that took them as a dialog of
    // its own would close itself inside the sheet.
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // An ignored key event goes on to the parent widget, and so to the sheet.
            event->ignore();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

p::LRESULT pageProcedure(Tab tab, p::HWND window, std::uint32_t message, p::WPARAM w, p::LPARAM l) {
    // Any window handle may arrive here. One that belongs to no page, or to the page of another
    // tab, is answered with 0 before anything is called.
    auto* page = dynamic_cast<PanelPage*>(p::windowWidget(window));
    if (!page || page->entry().tab != tab) return 0;
    switch (message) {
        case WM_INITDIALOG:
            page->initialise();
            return 1;
        case WM_COMMAND:
            // The control number is the low word; the upper one is dropped. 0x000103F0 gives
            // 0x03F0, which is 1008.
            page->command(static_cast<int>(w & 0xFFFF));
            return 1;
        case p::WM_HELP:
            showHelp(page->entry());
            return 1;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(l);
            if (!header) return 0;
            // Other notification codes run neither of the two, and the answer is 0 for all of
            // them.
            if (header->code == PSN_APPLY) page->apply();
            if (header->code == PSN_RESET) page->reset();
            return 0;  // leaving a tab is always allowed; an apply always succeeds
        }
        default:
            return 0;
    }
}

// ---- Logging ----------------------------------------------------------------------------------

namespace {

std::mutex g_openMutex;
OpenHandler g_open;

class LoggingPage : public PanelPage {
  public:
    using PanelPage::PanelPage;

  protected:
    // Can run more than once: lists are emptied before they are filled, and connections are made
    // behind m_connected.
    void init() override {
        char name[256] = {};
        RegistryGetLogfileName(nullptr, name, sizeof name, 0);
        if (auto* e = ctl<QLineEdit>(1069)) {
            // Matches the buffer above, which holds 255 bytes and the terminator.
            e->setMaxLength(255);
            e->setText(QString::fromUtf8(name));
        }
        std::uint32_t value = 0;
        if (RegistryGetClearLogOnStart(&value) == 1) setChecked(*this, 1071, value != 0);
        if (auto* c = ctl<QComboBox>(1000)) {
            c->clear();
            for (const LogLevelEntry& level : logLevels()) c->addItem(level.text, level.value);
            // Starts without a selection, since adding items to an empty combo box selects the
            // first one. If the stored level cannot be read or is not in the list, it stays that
            // way and apply does not touch the stored level.
            c->setCurrentIndex(-1);
            std::uint32_t level = 0;
            if (RegistryGetLogLevel(&level) == 1) {
                if (const auto row = logLevelRow(level)) c->setCurrentIndex(static_cast<int>(*row));
            }
        }
        if (auto* clear = ctl<QPushButton>(1005)) {
            clear->setIcon(QApplication::style()->standardIcon(QStyle::SP_TrashIcon));  // icon 102
        }
        static constexpr TextRow kTexts[] = {{1070, 5022}, {1071, 5019}, {1005, 5021}, {1006, 5020},
                                             {1073, 5017}, {1074, 5018}, {-1, 0}};
        setTexts(kTexts);
        if (!m_connected) {
            forwardClicks({1005, 1006, 1070});
            m_connected = true;
        }
    }

  public:
    void command(int id) override {
        // Taken from the edit field, so the buttons act on the name as shown, even if it has not
        // been stored yet.
        const std::string file = fileName();
        if (id == 1005) {
            if (panelMessageBox(this, printed(text(ids::AskClearLog), file), 0,
                                p::MB_YESNO | p::MB_ICONQUESTION) != p::IDYES) {
                return;
            }
            // Anew and empty, but never through a link or into another user's file.
            const int fd = p::openOwnFile(file, O_WRONLY | O_CREAT | O_TRUNC);
            // The open itself has emptied the file, so only the descriptor is left to give back. A
            // refused open gives a negative number and changes nothing.
            if (fd >= 0) ::close(fd);
        } else if (id == 1006) {
            if (file.empty()) return;
            const std::intptr_t result = openWithSystem(file);
            // Follows the rule of ShellExecute: values above 32 mean success, the others are error
            // codes. openDocument keeps to the same rule with 33, 31 and 2.
            if (result > 32) return;
            if (const auto message = openErrorText(result)) {
                panelMessageBox(this, std::string(*message), ids::ErrorCaption, p::MB_ICONERROR);
            }
        } else if (id == 1070) {
            p::FileRequest request;
            request.save = true;
            request.fileName = file;
            request.filter = text(ids::LogFilter) + "|*.log||";
            request.defaultExtension = "*.log";
            // The choice only changes the edit field; it reaches the settings through apply, and
            // Cancel drops it.
            if (const auto chosen = p::dialogSeam().chooseFile(this, request)) {
                if (auto* e = ctl<QLineEdit>(1069)) e->setText(qs(chosen->substr(0, 255)));
            }
        }
    }

    void apply() override {
        const std::string file = fileName();
        RegistrySetLogfileName(file.c_str(), 256);
        // Skipped without a selection, so a level the list could not show is kept.
        if (const auto level = selectedData(*this, 1000)) RegistrySetLogLevel(*level);
        RegistrySetClearLogOnStart(checked(*this, 1071) ? 1 : 0);
    }

  private:
    std::string fileName() const {
        auto* e = ctl<QLineEdit>(1069);
        // Cut by bytes of UTF-8, while the field's own limit counts characters: 200 characters of
        // two bytes each make 400 bytes, and 255 remain.
        return e ? utf8(e->text()).substr(0, 255) : std::string();
    }
    static std::intptr_t openWithSystem(const std::string& file) {
        OpenHandler handler;
        {
            // Copied first and called outside the lock, as with the help handler.
            std::lock_guard lock(g_openMutex);
            handler = g_open;
        }
        return handler ? handler(file) : openDocument(file);
    }
    bool m_connected = false;
};

// ---- PC/SC ------------------------------------------------------------------------------------

class PcscPage : public PanelPage {
  public:
    using PanelPage::PanelPage;

  protected:
    void init() override {
        static constexpr TextRow kTexts[] = {{1028, 5025}, {1029, 5026}, {1030, 5027}, {1031, 5028},
                                             {1032, 5029}, {1033, 5030}, {1034, 5031}, {1064, 5032},
                                             {1075, 5265}, {-1, 0}};
        setTexts(kTexts);
        // Has to follow setTexts, which gives 1029 a fixed text; the state of the service replaces
        // it.
        if (auto* state = ctl<QLabel>(1029)) state->setText(qs(text(serviceText())));
        PcscParams params;
        // All four are read before a control is touched. A parameter that cannot be read leaves
        // its control as the template made it.
        const bool have0 = RegistryGetPCSCParam(0, &params.param0) == 1;
        const bool have1 = RegistryGetPCSCParam(1, &params.param1) == 1;
        const bool have2 = RegistryGetPCSCParam(2, &params.param2) == 1;
        const bool have4 = RegistryGetPCSCParam(4, &params.param4) == 1;
        if (have0) setChecked(*this, 1028, params.param0 != 0);
        if (have1) {
            // 0 checks 1031 and 1 checks 1032; any other value, such as 2, shows neither.
            checkOnly(*this, {1031, 1032},
                      params.param1 == 0   ? 1031
                      : params.param1 == 1 ? 1032
                                           : 0);
        }
        // controls() reads from 1031 whether the radios are enabled, so they start enabled here
        // and the command posted below decides.
        for (int id : {1031, 1032}) {
            if (auto* r = ctl<QWidget>(id)) r->setEnabled(true);
        }
        if (have2) setChecked(*this, 1064, params.param2 != 0);
        if (have4) setChecked(*this, 1075, params.param4 != 0);
        if (!m_connected) {
            forwardClicks({1028});
            for (int id : {1031, 1032}) {
                if (auto* r = ctl<QRadioButton>(id)) {
                    // Automatic exclusion is off for these radios, so a click has to clear the
                    // other one by hand.
                    connect(r, &QRadioButton::clicked, this, [this, id] {
                        checkOnly(*this, {1031, 1032}, id);
                    });
                }
            }
            m_connected = true;
        }
        // Posted, so it runs after init is done: command() then brings the radios into line with
        // the check box just as if the user had clicked it.
        p::postMessage(handle(), WM_COMMAND, 1028);
    }

  public:
    void command(int id) override {
        if (id != 1028) return;
        // Takes a snapshot of the controls, lets the rule change it and writes the result back. If
        // both choices were set in it, 1031 would win.
        PcscControls c = controls();
        pcscNoZorvaCommandsChanged(c);
        checkOnly(*this, {1031, 1032}, c.adaptAttributes ? 1031 : c.transparent ? 1032 : 0);
        for (int r : {1031, 1032}) {
            if (auto* w = ctl<QWidget>(r)) w->setEnabled(c.radiosEnabled);
        }
    }

    void apply() override {
        // The values are worked out from the snapshot in one go and then stored under the same
        // numbers that init reads: 0, 1, 2 and 4.
        const PcscParams params = pcscApply(controls());
        RegistrySetPCSCParam(0, params.param0);
        RegistrySetPCSCParam(1, params.param1);
        RegistrySetPCSCParam(2, params.param2);
        RegistrySetPCSCParam(4, params.param4);
    }

  private:
    PcscControls controls() const {
        PcscControls c;
        c.noZorvaCommands = checked(*this, 1028);
        c.adaptAttributes = checked(*this, 1031);
        c.transparent = checked(*this, 1032);
        auto* r = ctl<QWidget>(1031);
        // A page without control 1031 counts as enabled.
        c.radiosEnabled = !r || r->isEnabled();
        c.noPowerCycle = checked(*this, 1064);
        c.readerInputOutput = checked(*this, 1075);
        return c;
    }

    static std::uint32_t serviceText() {
        intptr_t loadedHere = 0;
        // Loads the library only if nobody has done so yet; loadedHere remembers that, so the
        // unload below does not take it away from another user.
        if (g_PCSCEntryPoints.module == 0) loadedHere = PCSCLoadPCSCLibrary();
        std::optional<std::uint32_t> result;
        const auto establish =
            g_PCSCEntryPoints.module ? g_PCSCEntryPoints.fn.SCardEstablishContext : nullptr;
        // Without the library or its entry point the result stays empty, which pcscServiceText can
        // tell from an error code of the service.
        if (establish) {
            ScContext context = 0;
            const ScResult r = establish(p::pcsc::kScopeUser, nullptr, nullptr, &context);
            // The context was opened only to see whether the service answers, so it is released at
            // once.
            if (r == 0 && g_PCSCEntryPoints.fn.SCardReleaseContext) {
                g_PCSCEntryPoints.fn.SCardReleaseContext(context);
            }
            result = static_cast<std::uint32_t>(r);
        }
        // Comes after the last call through the entry points, which do not outlive the library.
        if (loadedHere > 0) PCSCUnloadPCSCLibrary(&loadedHere);
        return pcscServiceText(result);
    }
    bool m_connected = false;
};

// ---- Defaults ---------------------------------------------------------------------------------

class DefaultsPage : public PanelPage {
  public:
    using PanelPage::PanelPage;

  protected:
    void init() override {
        static constexpr TextRow kTexts[] = {
            {1035, 5056}, {1036, 5057}, {1037, 5058}, {1038, 5059}, {1041, 5060}, {1042, 5061},
            {1044, 5062}, {1047, 5063}, {1045, 5072}, {1051, 5064}, {1052, 5070}, {1053, 5065},
            {1065, 5066}, {1066, 5067}, {1067, 5068}, {1068, 5069}, {0, 5055},    {-1, 0}};
        setTexts(kTexts);
        DefaultsValues v;
        const auto read = [](int option) {
            std::uint32_t value = 0;
            // An option that cannot be read counts as 0, so the page shows a value for it instead
            // of a gap.
            if (RegistryGetOption(option, &value) != 1) value = 0;
            return value;
        };
        v.getPortType = read(OptionGetPortType);
        v.setPortType = read(OptionSetPortType);
        v.defaultPortType = read(OptionDefaultPortType);
        v.defaultProtocol = read(OptionDefaultProtocollType);
        v.onlyDefaultProtocol = read(OptionUseOnlyDefaultProtocoll);
        v.useCurrentUser = read(OptionUseCurrentUserSettings);
        v.lmForAll = read(OptionLMForAll);
        // The lists are filled before show(), which selects by item data and would find nothing in
        // an empty list.
        fill(1039, getPortTypeChoices());
        fill(1040, setPortTypeChoices());
        if (auto* c = ctl<QComboBox>(1043)) {
            c->clear();
            for (int i = 0; i < 4; ++i) c->addItem(PortClassName(i), i);
        }
        if (auto* c = ctl<QComboBox>(1046)) {
            c->clear();
            // The position is the stored value: 0 is the unknown type and 1 to 3 are the texts
            // 5111 to 5113.
            static constexpr std::uint32_t kTypes[] = {ids::UnknownReaderType, 5111, 5112, 5113};
            for (int i = 0; i < 4; ++i) c->addItem(qs(text(kTypes[i])), i);
        }
        // Set before show(), which chooses a radio only with full access. Two of the three radios
        // are hidden without it.
        m_fullAccess = machineKeyFullAccess();
        for (int id : {1065, 1066}) {
            if (auto* r = ctl<QWidget>(id)) r->setVisible(m_fullAccess);
        }
        if (!m_connected) {
            forwardClicks({1035});
            for (int id : {1065, 1066, 1067}) {
                if (auto* r = ctl<QRadioButton>(id)) {
                    connect(r, &QRadioButton::clicked, this, [this, id] {
                        checkOnly(*this, {1065, 1066, 1067}, id);
                    });
                }
            }
            m_connected = true;
        }
        show(v);
    }

  public:
    void command(int id) override {
        // Changes the controls only; nothing is stored until apply.
        if (id == 1035) show(defaultsOfSetDefaults());
    }

    void apply() override {
        const auto write = [](int option, std::optional<std::uint32_t> value) {
            // A combo box without a selection writes nothing, so its option keeps the stored
            // value.
            if (value) RegistrySetOption(option, *value);
        };
        write(OptionGetPortType, selectedData(*this, 1039));
        write(OptionSetPortType, selectedData(*this, 1040));
        write(OptionDefaultPortType, selectedData(*this, 1043));
        write(OptionDefaultProtocollType, selectedData(*this, 1046));
        RegistrySetOption(OptionUseOnlyDefaultProtocoll, checked(*this, 1047) ? 1 : 0);
        // The three radios become two options: 1066 sets the first, 1067 the second, and 1065
        // leaves both at 0. As checkOnly leaves one checked at most, they are never both 1.
        RegistrySetOption(OptionUseCurrentUserSettings, checked(*this, 1066) ? 1 : 0);
        RegistrySetOption(OptionLMForAll, checked(*this, 1067) ? 1 : 0);
        p::HKEY key{};
        RegistryGrantAccess(kSettingsKey, &key);
        // The call can hand back an open key, which is closed here; a zero handle means there is
        // none.
        if (key != p::HKEY{}) p::regCloseKey(key);
    }

  private:
    void fill(int id, std::span<const Choice> choices) {
        auto* c = ctl<QComboBox>(id);
        if (!c) return;
        c->clear();
        for (const Choice& choice : choices) c->addItem(qs(text(choice.text)), choice.value);
    }
    // Used for the stored values and for the proposed ones alike, so both follow the same rules
    // for unknown values and for access.
    void show(const DefaultsValues& v) {
        selectData(*this, 1046, v.defaultProtocol);
        selectData(*this, 1043, v.defaultPortType);
        selectData(*this, 1039, v.getPortType);
        selectData(*this, 1040, v.setPortType);
        setChecked(*this, 1047, v.onlyDefaultProtocol != 0);
        checkOnly(*this, {1065, 1066, 1067},
                  m_fullAccess ? whoMayChangeRadio(v.useCurrentUser, v.lmForAll) : 0);
    }
    bool m_fullAccess = false;
    bool m_connected = false;
};

// ---- USB --------------------------------------------------------------------------------------

class UsbPage : public PanelPage {
  public:
    using PanelPage::PanelPage;

  protected:
    void init() override {
        static constexpr TextRow kTexts[] = {{1025, 5052}, {1050, 5053}, {0, 5054}, {-1, 0}};
        setTexts(kTexts);
        std::uint32_t value = 0;
        // value is used for both reads, but each is looked at only after its own read succeeded;
        // otherwise the check box is left alone.
        if (RegistryGetUSBParam(0, &value) == 1) setChecked(*this, 1025, value != 0);
        if (RegistryGetUSBParam(2, &value) == 1) setChecked(*this, 1050, value != 0);
    }

  public:
    void apply() override {
        RegistrySetUSBParam(0, checked(*this, 1025) ? 1 : 0);
        RegistrySetUSBParam(2, checked(*this, 1050) ? 1 : 0);
    }
};

}  // namespace

std::intptr_t openDocument(const std::string& file) {
    // 2 is the code for a file not found, tested first so that it can be told from 31, the general
    // failure to open.
    if (::access(file.c_str(), F_OK) != 0) return 2;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(qs(file))) ? 33 : 31;
}

void setOpenHandler(OpenHandler handler) {
    std::lock_guard lock(g_openMutex);
    g_open = std::move(handler);
}

// Declared here because the class behind it is private to its own source file.
std::unique_ptr<PanelPage> makeConnectionsPage(const TabEntry& entry, QWidget* parent);

std::unique_ptr<PanelPage> makePage(Tab tab, QWidget* parent) {
    const TabEntry& entry = tabEntry(tab);
    // Has no default branch, so a compiler that checks enum switches can point out a new tab
    // without a page.
    switch (tab) {
        case Tab::Connections:
            return makeConnectionsPage(entry, parent);
        case Tab::Logging:
            return std::make_unique<LoggingPage>(entry, parent);
        case Tab::Pcsc:
            return std::make_unique<PcscPage>(entry, parent);
        case Tab::Defaults:
            return std::make_unique<DefaultsPage>(entry, parent);
        case Tab::Usb:
            return std::make_unique<UsbPage>(entry, parent);
    }
    // Reached only by a value outside the enum; the caller gets a null pointer.
    return nullptr;
}

}  // namespace zv::panel
