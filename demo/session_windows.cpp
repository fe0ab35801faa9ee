/*
 * Mirrors a card session in a log window and a progress window and saves both as pictures. The
 * constructor brings up Qt before it creates either dialog, command() adds two log lines and moves
 * the bar, and save() finds the windows again by their object names. The state behind the pointer
 * owns the QApplication, which has to outlive both dialogs.
 */
#include "session_windows.h"

#include <stdlib.h>

#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <filesystem>

#include "ZVLStdDlg.h"
#include "zv/platform/qt_sanitizer.h"
#include "zv/platform/window_qt.h"

ZV_QT_THREAD_SANITIZER_SUPPRESSIONS

struct SessionWindows::State {
    // QApplication keeps references to argc and argv, so they live here beside it. Declared before
    // app, they are also destroyed after it.
    int argc = 1;
    char name[8] = "ctdemo";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::string title;
    int commands = 0;
    int done = 0;
    ZVLLogInfo logInfo{};
    ZVLStdDialogHandle* log = nullptr;
    ZVLStdDialogHandle* progress = nullptr;
};

namespace {

QWidget* windowNamed(const char* templateId) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == QLatin1String(templateId)) return w;
    }
    return nullptr;
}

}  // namespace

SessionWindows::SessionWindows(const std::string& title, int commands)
    : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    // Has to be set before the QApplication is built, because its constructor picks the platform
    // plugin.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt's own notes (such as a missing runtime folder) would land amid the demo's output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    s.app = std::make_unique<QApplication>(s.argc, s.argv);
    s.title = title;
    s.commands = commands;

    s.logInfo.flags = ZVL_LOG_KEEP_LAST_TEN;
    ZVLStdDialog_CreateLogDialog(&s.logInfo, &s.log);
    ZVLLogInfo texts{};
    texts.caption = "CT-API session";
    texts.statusText = title.c_str();
    ZVLStdDialog_ChangeLogInfo(s.log, &texts);

    // The position stays 0 from the initialiser but is named in the mask, so the bar starts empty.
    ZVLProgressUpdateInfo opening{};
    opening.mask = ZVL_UPDATE_CAPTION | ZVL_UPDATE_TEXT | ZVL_UPDATE_POSITION;
    opening.caption = "CT-API session";
    opening.text = title.c_str();
    ZVLProgressCreateInfo info{sizeof(ZVLProgressCreateInfo), nullptr, 0, 0, 0, 0, &opening};
    ZVLStdDialogCreateProgressDialog(&s.progress, &info);
}

SessionWindows::~SessionWindows() {
    // Both dialogs go here, while m_state and the QApplication in it still exist; Qt widgets must
    // not outlive the application object.
    ZVLStdDialogDestroyProgressDialog(&m_state->progress);
    ZVLStdDialog_DeleteLogDialog(&m_state->log);
}

void SessionWindows::command(const std::string& what, const std::string& sent,
                             const std::string& answer) {
    State& s = *m_state;
    ++s.done;
    ZVLStdDialog_AddLogEntry(s.log, ("> " + what + ": " + sent).c_str());
    ZVLStdDialog_AddLogEntry(s.log, ("< " + answer).c_str());
    ZVLProgressUpdateInfo step{};
    step.mask = ZVL_UPDATE_SECOND_LINE | ZVL_UPDATE_POSITION;
    step.secondLine = what.c_str();
    // Multiplying first keeps the integer division useful: 3 of 8 commands give 300 / 8 = 37,
    // where 3 / 8 would give 0. A session announced with no commands shows 100 at once.
    step.position = static_cast<int8_t>(s.commands ? s.done * 100 / s.commands : 100);
    ZVLStdDialogUpdateProgressInfo(s.progress, &step);
}

std::vector<std::string> SessionWindows::save(const std::string& folder,
                                              const std::string& prefix) {
    std::vector<std::string> paths;
    std::error_code ec;
    // With the error code this does not throw; a folder that could not be made shows up as
    // pictures that fail to save.
    std::filesystem::create_directories(folder, ec);
    for (const auto& [id, suffix] : {std::pair{"129", "-progress.png"}, {"3007", "-log.png"}}) {
        QWidget* window = windowNamed(id);
        const std::string path = (std::filesystem::path(folder) / (prefix + suffix)).string();
        // A window that is hidden or cannot be saved is left out, so the result holds from zero to
        // two paths.
        if (window && window->grab().save(QString::fromStdString(path), "PNG")) {
            paths.push_back(path);
        }
    }
    return paths;
}
