// A scripted user for modal dialogs on the offscreen platform. Steps are queued before the code
// under test runs its modal loop; once a step's window is up (the active modal dialog built
// from a template, a message box or a pop-up menu), the step acts on it with QTest keys and
// clicks on controls by id, then the next step waits for its window, so nested modals and
// menus are answered in turn. A watchdog ends the run when the script leaves a modal window
// open or a step's window never comes: it cancels every modal window and pop-up and fails the
// test, so a test never hangs.
#pragma once

#include <QString>
#include <QTimer>
#include <Qt>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace zv::testsupport {

class ScriptedUser {
  public:
    // idle: how long a modal window may stay open after the last step; total: the whole run.
    explicit ScriptedUser(std::chrono::milliseconds idle = std::chrono::seconds(5),
                          std::chrono::milliseconds total = std::chrono::seconds(30));
    // Fails the test when steps were left over.
    ~ScriptedUser();
    ScriptedUser(const ScriptedUser&) = delete;
    ScriptedUser& operator=(const ScriptedUser&) = delete;

    // Where the following steps act.
    ScriptedUser& inDialog(int templateId);  // the modal dialog built from that template
    ScriptedUser& inMessageBox();            // a modal message box
    ScriptedUser& inMenu();                  // a pop-up menu

    // Control id 0 is the window itself.
    ScriptedUser& click(int controlId);
    ScriptedUser& type(int controlId, const QString& text);
    ScriptedUser& key(int controlId, Qt::Key key, Qt::KeyboardModifiers modifiers = {});
    // Chooses the menu command with this id (Return on it); a greyed one fails the step.
    ScriptedUser& choose(int commandId);
    // Presses the message box button with this text.
    ScriptedUser& press(const QString& buttonText);
    // Anything else, with the step's window.
    ScriptedUser& then(std::function<void(QWidget* window)> action);

    // All steps have started.
    bool done() const;
    // The watchdog cancelled the run.
    bool cancelled() const;

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace zv::testsupport
