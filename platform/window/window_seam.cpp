// Message boxes, file choosers and the folder browser: modal Qt dialogs, or what a test put in
// their place.
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <atomic>
#include <string_view>

#include "zv/platform/window_qt.h"

namespace zv::platform {
namespace {

// A plain DialogSeam is the default and shows the real Qt dialogs. g_seam points here at the start
// and again when setDialogSeam gets null, so dialogSeam can dereference it unchecked.
DialogSeam g_modalQt;
std::atomic<DialogSeam*> g_seam{&g_modalQt};

QMessageBox::Icon iconFor(unsigned flags) {
    // The icon is compared as a whole four-bit field, apart from the button choice in the low four
    // bits: flags of 0x31 give 0x30 here and 0x1 in messageBox.
    switch (flags & 0xF0) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

int DialogSeam::messageBox(QWidget* parent, const std::string& text, const std::string& caption,
                           unsigned flags) {
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if ((flags & 0xF) == MB_OKCANCEL) buttons = QMessageBox::Ok | QMessageBox::Cancel;
    if ((flags & 0xF) == MB_YESNO) buttons = QMessageBox::Yes | QMessageBox::No;
    QMessageBox box(iconFor(flags), QString::fromStdString(caption), QString::fromStdString(text),
                    buttons, parent);
    // Left to itself Qt guesses the format, and a text that looks like HTML would be rendered as
    // HTML.
    box.setTextFormat(Qt::PlainText);
    switch (box.exec()) {
        case QMessageBox::Ok:
            return IDOK;
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        default:
            // Cancel ends here, as does a result that is none of the three above. A yes/no caller
            // then gets IDNO, so it need not expect IDCANCEL.
            return (flags & 0xF) == MB_OK ? IDOK : (flags & 0xF) == MB_YESNO ? IDNO : IDCANCEL;
    }
}

std::optional<std::string> DialogSeam::chooseFile(QWidget* parent, const FileRequest& request) {
    QFileDialog dialog(parent, QString::fromStdString(request.title), QString(),
                       qtFileFilter(request.filter));
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // AnyFile lets the user name a file that does not exist yet; ExistingFile accepts only one
    // that does.
    dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Qt's option is the reverse of the request: asking for the prompt means leaving
    // DontConfirmOverwrite off.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.overwritePrompt);
    dialog.setDefaultSuffix(qtDefaultSuffix(request.defaultExtension));
    if (!request.fileName.empty()) dialog.selectFile(QString::fromStdString(request.fileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().first().toStdString();
}

std::optional<std::string> DialogSeam::browseFolder(QWidget* parent, const std::string& title) {
    const QString folder = QFileDialog::getExistingDirectory(parent, QString::fromStdString(title));
    // Qt reports a cancelled choice as an empty string; the caller sees no value instead.
    if (folder.isEmpty()) return std::nullopt;
    return folder.toStdString();
}

std::optional<std::string> DialogSeam::browseFolderAt(QWidget* parent, const std::string& title,
                                                      const std::string& start) {
    const QString folder = QFileDialog::getExistingDirectory(parent, QString::fromStdString(title),
                                                             QString::fromStdString(start));
    if (folder.isEmpty()) return std::nullopt;
    return folder.toStdString();
}

DialogSeam& dialogSeam() { return *g_seam.load(std::memory_order_acquire); }

// The seam is borrowed, not owned, and must live until another is installed. The release store
// pairs with the acquire load in dialogSeam, so a thread that gets the pointer also sees the
// object fully built.
void setDialogSeam(DialogSeam* seam) {
    g_seam.store(seam ? seam : &g_modalQt, std::memory_order_release);
}

// Accepts "*.txt", ".txt" or "txt" and gives "txt" for each. One star and one dot come off at
// most, so ".tar.gz" gives "tar.gz".
QString qtDefaultSuffix(const std::string& extension) {
    std::string_view e = extension;
    if (e.starts_with("*")) e.remove_prefix(1);
    if (e.starts_with(".")) e.remove_prefix(1);
    return QString::fromUtf8(e.data(), static_cast<qsizetype>(e.size()));
}

// Turns a Windows filter, pairs of description and patterns split by bars, into Qt's form: "Text
// (*.txt)|*.txt;*.log|All files|*.*||" becomes "Text (*.txt *.log);;All files (*)".
QString qtFileFilter(const std::string& filter) {
    const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        // The double bar at the end of a Windows filter splits into empty parts, so an empty
        // description marks the end. A last part without a partner is left out by the loop's
        // bound.
        if (description.isEmpty()) break;
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            p = p.trimmed();
            // Windows lets "*.*" match names without a dot as well, while Qt would insist on the
            // dot.
            if (p == QStringLiteral("*.*")) p = QStringLiteral("*");
        }
        // The description may show the patterns already; Qt reads the last bracket as them.
        if (description.endsWith(QLatin1Char(')'))) {
            const qsizetype open = description.lastIndexOf(QLatin1Char('('));
            // A bracket at position 0 stays, since cutting there would leave no description.
            if (open > 0) description = description.left(open).trimmed();
        }
        filters << description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    return filters.join(QStringLiteral(";;"));
}

}  // namespace zv::platform
