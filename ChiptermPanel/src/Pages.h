// The sheet's pages: each a dialog built from its template, whose window handle takes the
// messages of a property page (initialisation, commands, the sheet's notifications, help) and
// hands them to the tab's dialog procedure, as the sheet of the system does.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "PanelFrame.h"
#include "zv/platform/window_qt.h"

namespace zv::panel {

inline constexpr std::uint32_t WM_NOTIFY = 0x004E;
inline constexpr std::uint32_t WM_INITDIALOG = 0x0110;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr int PSN_SETACTIVE = -200;
inline constexpr int PSN_KILLACTIVE = -201;
inline constexpr int PSN_APPLY = -202;
inline constexpr int PSN_RESET = -203;

// The header of a WM_NOTIFY record.
struct NMHDR {
    platform::HWND hwndFrom = nullptr;
    std::uintptr_t idFrom = 0;
    int code = 0;
};

using DialogProcedure = platform::LRESULT (*)(platform::HWND, std::uint32_t, platform::WPARAM,
                                              platform::LPARAM);

// The dialog procedure of a tab (the exported one, or the Defaults tab's own).
DialogProcedure tabProcedure(Tab tab);
// What every tab procedure does: the page behind window, when it is that tab's, answers
// WM_INITDIALOG, WM_COMMAND, WM_NOTIFY (apply, reset; leaving is always allowed) and WM_HELP.
platform::LRESULT pageProcedure(Tab tab, platform::HWND window, std::uint32_t message,
                                platform::WPARAM w, platform::LPARAM l);

// What answers the help request: the help file and the tab's context. Without a handler
// nothing is shown (there is no help viewer for these files here).
using HelpHandler = std::function<void(std::string_view file, std::uint32_t context)>;
void setHelpHandler(HelpHandler handler);

// The system's "open" verb on a file: a result above 32 on success, else the error number of
// the verb (2 for a file that is not there, 31 when nothing opens it). Tests install their own.
using OpenHandler = std::function<std::intptr_t(const std::string& file)>;
void setOpenHandler(OpenHandler handler);  // empty: openDocument
std::intptr_t openDocument(const std::string& file);

// What edits the port of a number (-1: a new port) for Add and Properties: 1 when it stored a
// port name. Empty: the utilities' port-properties dialog.
using PortEditor = std::function<int(QWidget* parent, int port)>;
void setPortEditor(PortEditor editor);

// A row of a tab's text table; control -1 ends it.
struct TextRow {
    int control;
    std::uint32_t text;
};

class PanelPage : public QDialog {
  public:
    PanelPage(const TabEntry& entry, QWidget* parent);
    ~PanelPage() override;

    const TabEntry& entry() const { return m_entry; }
    platform::HWND handle() const { return m_handle; }
    bool initialised() const { return m_initialised; }

    // What the tab's procedure calls.
    void initialise();
    virtual void apply() = 0;
    virtual void reset() {}
    virtual void command(int id) { (void)id; }

    template <class W>
    W* ctl(int id) const {
        return platform::control<W>(this, id);
    }

  protected:
    virtual void init() = 0;
    void keyPressEvent(QKeyEvent* event) override;
    // Sets each row's text on its control, or on the tab itself when there is no such control.
    void setTexts(std::span<const TextRow> rows);
    // A button's click reaches the procedure as WM_COMMAND.
    void forwardClicks(std::initializer_list<int> ids);

  private:
    const TabEntry& m_entry;
    platform::HWND m_handle = nullptr;
    bool m_initialised = false;
};

std::unique_ptr<PanelPage> makePage(Tab tab, QWidget* parent);

// A UTF-8 text for a widget.
inline QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}
// A message box of the applet: the empty caption unless a caption string is named.
int panelMessageBox(QWidget* parent, const std::string& text, std::uint32_t caption,
                    unsigned flags);

// Asks whether to search for the utilities library and lets the user pick it: 1 with the path in
// path (260 bytes, holding the proposed name on entry), stored as TKitPath when store is set;
// 0 when the user says no or cancels.
int askForUtilitiesLibrary(QWidget* owner, const std::string& title, char* path, bool store);

}  // namespace zv::panel
