/*
 * Shows a modal notice, in English and German, that an encryption pack is missing.
 * ShowStrongEncryptionNotice builds the dialog from a fixed template, fills in the text and
 * colours, places it with CentredRect and blocks until it is ended. It must be called on the GUI
 * thread and does nothing elsewhere. Its result tells only that the notice was shown, not which
 * button ended it.
 */
#include "StrongEncryption.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "zv/platform/window_qt.h"

namespace p = zv::platform;

namespace portprobe2 {
namespace {

// The second button has the same rectangle as OK but is hidden and disabled, so only OK can be
// seen and clicked. Both end at 214 + 14 = 228, the height of the dialog.
constexpr p::ControlTemplate kControls[] = {
    {103, p::ControlKind::Picture, nullptr, 7, 0, 280, 226},
    {kNoticeTextId, p::ControlKind::Text, "", 298, 0, 177, 206},
    {1, p::ControlKind::PushButton, "OK", 343, 214, 104, 14, p::style::Default},
    {2, p::ControlKind::PushButton, "Abbrechen", 343, 214, 104, 14,
     p::style::Hidden | p::style::Disabled},
};

// OK and Cancel end it; closing the window does not (the notice must be read and confirmed).
class NoticeDialog final : public QDialog {
  public:
    explicit NoticeDialog(QWidget* parent) : QDialog(parent) {}

  protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

}  // namespace

const p::DialogTemplate kStrongEncryptionDialog{
    101, "Strong Encryption", 482, 228, p::dialog_style::SystemMenu, "MS Sans Serif", 8, kControls};

// The text is built on the first call and kept until the process ends, so the returned reference
// stays valid.
const std::string& NoticeText() {
    static const std::string text =
        "\nMicrosoft High Encryption Pack is not installed! \n\nZORVA Quick Key requires the "
        "installation of the Microsoft High Encryption pack. Please take a look into the "
        "\"UPDATE_IE\""
        " directory of your ZORVA Quick Key installation CD-ROM. Run the setup program suitable "
        "for your operating system (Windows 2000 or Windows 9x/NT).On Windows ME the Microsoft "
        "High Encryption pack is already installed.\n\n\nMicrosoft High Encryption Pack ist nicht "
        "installiert! \n\nZORVA Quick Key ben\u00f6tigt zur korrekten Funktion das Microsoft High "
        "Encryption pack. Bitte schauen Sie im "
        "\"UPDATE_IE\""
        " Verzeichnis Ihrer ZORVA Quick Key CD-ROM nach. Starten Sie dort das Setup-Programm "
        "f\u00fcr Ihr Betriebssystem (Windows 2000 oder Windows 9x/NT). Windows ME hat schon das "
        "Microsoft High Encryption pack installiert.";
    return text;
}

// Uses only the sizes of the two rectangles, so the result is relative to the reference's top left
// corner. A 400 x 200 window in a 1000 x 800 reference gives x = 300 and y = 300. A window larger
// than the reference gets negative offsets.
p::Rect CentredRect(const p::Rect& window, const p::Rect& reference) {
    const int x = (reference.width() - window.width()) / 2;
    const int y = (reference.height() - window.height()) / 2;
    return {x, y, x + window.width(), y + window.height()};
}

bool ShowStrongEncryptionNotice(p::HWND owner) {
    // Qt widgets may be used only on the GUI thread, so a call from another one returns before any
    // widget is made.
    if (!p::onGuiThread()) return false;
    QWidget* parent = p::windowWidget(owner);
    NoticeDialog dialog(parent);
    p::buildDialog(dialog, kStrongEncryptionDialog);
    // The template leaves this label empty; without word wrap the long paragraphs would each run
    // on in a single line.
    if (auto* text = p::control<QLabel>(&dialog, kNoticeTextId)) {
        text->setWordWrap(true);
        text->setText(QString::fromStdString(NoticeText()));
    }
    // Set on the dialog, the palette is also taken up by its child controls, so the label and
    // buttons match the background.
    QPalette palette = dialog.palette();
    palette.setColor(QPalette::Window, p::toQColor(kNoticeBackground));
    palette.setColor(QPalette::Button, p::toQColor(kNoticeBackground));
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::ButtonText, Qt::black);
    dialog.setPalette(palette);
    dialog.setAutoFillBackground(true);
    // Both buttons end the dialog with the same result 0. Capturing dialog by reference is sound
    // because exec returns before it goes out of scope.
    for (int id : {1, 2}) {
        if (auto* button = p::control<QPushButton>(&dialog, id))
            QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(0); });
    }
    // Centred in the parent's window for a child, else on the screen; topmost, in front.
    const QSize size = dialog.sizeHint().expandedTo(dialog.size());
    QRect reference;
    if (parent)
        reference = parent->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        reference = screen->geometry();
    const p::Rect placed = CentredRect({0, 0, size.width(), size.height()},
                                       {0, 0, reference.width(), reference.height()});
    // CentredRect knows nothing of where the reference lies, so its corner is added here; without
    // it the notice would be placed as if the parent sat at the screen's origin.
    dialog.move(reference.left() + placed.left, reference.top() + placed.top);
    // Changing window flags hides a window that is already showing, so they are set before exec
    // shows the dialog.
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dialog.setWindowFlag(Qt::WindowCloseButtonHint, false);
    dialog.activateWindow();
    dialog.raise();
    // Runs its own event loop and returns once done() has been called, which keeps the local
    // dialog alive for as long as it is visible.
    dialog.exec();
    return true;
}

}  // namespace portprobe2
