// The Qt side of the window layer: widgets as windows, the pumping of one window, bitmaps and
// icons, fonts and dialog units, the builder of templates and menus, and the one seam through
// which message boxes, file choosers and the folder browser are shown.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "zv/platform/window.h"
#include "zv/platform/window_template.h"

class QDialog;
class QMenu;

namespace zv::platform {

// True on the thread of the process's QApplication; false without one (no GUI, or only a
// QCoreApplication). Code that makes windows checks this first.
bool onGuiThread();

// ---- widgets as windows -------------------------------------------------------------------

// Answers a message that reached the widget; nothing leaves it to the default (WM_CLOSE
// closes the widget, anything else answers 0). Runs on the widget's thread.
using MessageHandler =
    std::function<std::optional<LRESULT>(std::uint32_t message, WPARAM wParam, LPARAM lParam)>;

// The widget's handle, made on first use and valid until the widget is destroyed. A given
// handler replaces the one before. GUI thread only.
HWND attachWindow(QWidget* widget, MessageHandler handler = {});
// Ends the widget's handle before the widget goes (from a destructor, while the widget's own
// parts still stand): no message reaches it from then on.
void detachWindow(QWidget* widget);
// Null when the widget has none.
HWND windowHandle(const QWidget* widget);
// The widget behind a handle; null for none or a plain receiver.
QWidget* windowWidget(HWND window);

// Delivers the events already posted to the widget and its children (our posted messages and
// Qt's own), then repaints it. Nothing else of the thread's queue runs: no other window, timer
// or handler of the caller's. GUI thread only.
void pumpWindow(QWidget* widget);

// ---- bitmaps, icons, colours, fonts -------------------------------------------------------

// Handles owned by whoever made them, until deleted.
HBITMAP createBitmap(const QPixmap& pixmap);
QPixmap bitmapPixmap(HBITMAP bitmap);  // null pixmap for no bitmap
bool deleteBitmap(HBITMAP bitmap);
HICON createIcon(const QIcon& icon);
QIcon iconOf(HICON icon);  // null icon for no icon
bool destroyIcon(HICON icon);

inline QColor toQColor(COLORREF c) { return QColor(redOf(c), greenOf(c), blueOf(c)); }
inline COLORREF toColorref(const QColor& c) { return rgb(c.red(), c.green(), c.blue()); }
inline QRect toQRect(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// The font a resource script's face stands for: the default GUI font for "MS Sans Serif" (and
// any face we do not know), DejaVu Sans Mono of 12 pixels for "Courier New".
QFont templateFont(const char* face, int pointSize);
// The font's dialog base units: average width of the letters, and height.
BaseUnits baseUnits(const QFont& font);

// ---- templates ----------------------------------------------------------------------------

// Makes the widget for a control; null leaves it to the builder.
using ControlFactory = std::function<QWidget*(const ControlTemplate& control, QWidget* parent)>;

// Fills dialog from the template: title, font, client size and every control, placed by the
// font's dialog units. A control's object name is its id (the dialog's is the template id).
// Controls: push and check buttons QPushButton and QCheckBox, group QGroupBox, texts, icons and
// pictures QLabel, edits QLineEdit (QPlainTextEdit when multi-line), list box QListWidget,
// combo box QComboBox, list and tree views QTreeWidget, tab control QTabBar, progress bar
// QProgressBar.
void buildDialog(QDialog& dialog, const DialogTemplate& dialogTemplate,
                 const ControlFactory& factory = {});

// The control of dialog with id, of class W; null when there is none of that class.
template <class W>
W* control(const QWidget* dialog, int id) {
    return dialog ? dialog->findChild<W*>(QString::number(id)) : nullptr;
}

// A pop-up menu of the items; each action's object name and data are its id.
QMenu* buildMenu(std::span<const MenuItemTemplate> items, QWidget* parent);

// ---- message boxes, file choosers, folder browser -----------------------------------------

inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

struct FileRequest {
    bool save = false;
    std::string title;
    std::string filter;  // "text|pattern|...||" as the callers write it
    std::string fileName;
    bool hideReadOnly = false;
    bool overwritePrompt = false;
    // Added to a typed name that has none ("log", ".log" or "*.log").
    std::string defaultExtension;
};

class DialogSeam {
  public:
    virtual ~DialogSeam() = default;
    // IDOK, IDCANCEL, IDYES or IDNO.
    virtual int messageBox(QWidget* parent, const std::string& text, const std::string& caption,
                           unsigned flags);
    // The chosen path; nothing when the user cancelled.
    virtual std::optional<std::string> chooseFile(QWidget* parent, const FileRequest& request);
    virtual std::optional<std::string> browseFolder(QWidget* parent, const std::string& title);
    // The folder browser opened at a folder (empty: where it opens by itself).
    virtual std::optional<std::string> browseFolderAt(QWidget* parent, const std::string& title,
                                                      const std::string& start);
};

// Modal Qt dialogs unless a seam was installed (tests). Null restores the default.
DialogSeam& dialogSeam();
void setDialogSeam(DialogSeam* seam);

// The Qt name filter for a "text|pattern|...||" filter; "*.*" becomes "*".
QString qtFileFilter(const std::string& filter);
// The suffix a save dialog adds: the extension without "*." or ".".
QString qtDefaultSuffix(const std::string& extension);

}  // namespace zv::platform
