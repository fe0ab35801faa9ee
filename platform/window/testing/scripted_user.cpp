/*
 * Plays a script of user actions against the modal windows and pop-ups a test opens, on the test's
 * own thread while it sits in exec(). The calls that set a place and add an action build a queue
 * of steps; a driver timer compares the next step with the window on top and runs its action once
 * the two match. Two more timers end a run that hangs, one for total time and one for a window
 * still open after the last step. Both cancel what is open and record a test failure, so the
 * blocked exec() returns. Nothing moves unless an event loop is running.
 */
#include "zv/testsupport/scripted_user.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

namespace zv::testsupport {
namespace {

enum class Place { Dialog, MessageBox, Menu };

// Place and id are copied in when the step is queued, so a later inDialog() or inMenu() does not
// change it. The id is compared for Place::Dialog only; what is text for failure messages.
struct Step {
    Place place;
    int templateId;
    std::string what;
    std::function<void(QWidget*)> action;
};

// Id 0 stands for the window itself. Other ids are looked up as decimal object names among its
// descendants, the naming buildDialog uses; null if there is none.
QWidget* findControl(QWidget* window, int id) {
    if (id == 0) return window;
    return window->findChild<QWidget*>(QString::number(id));
}

// Ends every modal window and pop-up, innermost first.
int cancelAll() {
    int cancelled = 0;
    // The cap of 100 rounds ends the loop even if a window keeps refusing to close.
    for (int guard = 0; guard < 100; ++guard) {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        } else if (QWidget* modal = QApplication::activeModalWidget()) {
            if (auto* d = qobject_cast<QDialog*>(modal)) {
                d->reject();
            } else {
                modal->close();
            }
            // A dialog may ignore reject() or close(). Hiding it still ends QDialog::exec(), and
            // lets the next round reach the window beneath.
            if (QApplication::activeModalWidget() == modal) modal->hide();
        } else {
            break;
        }
        ++cancelled;
    }
    return cancelled;
}

}  // namespace

// Steps before next have been handed out; those from next on have not. The timers' callbacks refer
// to this object, and it owns the timers, so they cannot outlive it.
struct ScriptedUser::State {
    std::vector<Step> steps;
    std::size_t next = 0;
    Place place = Place::Dialog;
    int templateId = 0;
    bool cancelled = false;
    std::chrono::milliseconds idle;
    std::unique_ptr<QTimer> driver;
    std::unique_ptr<QTimer> total;
    std::unique_ptr<QTimer> idleTimer;

    // Gives the window the step can act on, or null for "not yet", in which case tick() tries
    // again. An open pop-up holds back dialog and message box steps until it has closed.
    QWidget* window(const Step& s) const {
        switch (s.place) {
            case Place::Menu:
                return qobject_cast<QMenu*>(QApplication::activePopupWidget());
            case Place::MessageBox:
                if (QApplication::activePopupWidget()) return nullptr;
                return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            case Place::Dialog: {
                if (QApplication::activePopupWidget()) return nullptr;
                QWidget* m = QApplication::activeModalWidget();
                // A step for dialog 3018 matches only while the topmost modal is named "3018"; a
                // message box opened over it makes the step wait.
                return m && m->objectName() == QString::number(s.templateId) ? m : nullptr;
            }
        }
        return nullptr;
    }

    void tick() {
        if (next >= steps.size()) {
            const bool open =
                QApplication::activeModalWidget() || QApplication::activePopupWidget();
            // Started only when not already running: a restart on each tick would push the
            // deadline away for ever.
            if (open && !idleTimer->isActive()) idleTimer->start();
            if (!open) idleTimer->stop();
            return;
        }
        const Step& s = steps[next];
        QWidget* w = window(s);
        if (!w || !w->isVisible()) return;
        // Moved on before the action runs, because the action may block in a nested modal loop.
        // Ticks inside that loop must already see the following step, such as the button press
        // that answers a box the click has opened.
        ++next;
        // Run from a timer of its own: a step that opens a nested modal loop must not block
        // this one, which answers the nested window.
        QPointer<QWidget> target = w;
        // Copied, since steps may be added, and the vector moved, before the timer fires. With w
        // as its context, Qt drops the call if the window is destroyed first.
        auto action = s.action;
        QTimer::singleShot(0, w, [target, action] {
            if (target) action(target);
        });
    }

    // Reports at most once, whichever timer fires first. The flag also keeps the destructor from
    // reporting the same steps again.
    void giveUp(const char* why) {
        if (cancelled) return;
        cancelled = true;
        // Stopped before the windows are closed, so that no step is started against a window
        // uncovered on the way.
        driver->stop();
        std::string left;
        for (std::size_t i = next; i < steps.size(); ++i) left += " [" + steps[i].what + "]";
        const int closed = cancelAll();
        ADD_FAILURE() << "scripted user: " << why << "; " << closed
                      << " window(s) cancelled; steps not run:" << (left.empty() ? " none" : left);
    }
};

// The total time runs from construction, not from the first step or from exec().
ScriptedUser::ScriptedUser(std::chrono::milliseconds idle, std::chrono::milliseconds total)
    : m_state(std::make_shared<State>()) {
    State& s = *m_state;
    s.idle = idle;
    s.driver = std::make_unique<QTimer>();
    s.driver->setInterval(2);
    QObject::connect(s.driver.get(), &QTimer::timeout, [&s] { s.tick(); });
    // The driver may start before idleTimer exists: tick() cannot run until control is back in an
    // event loop, after this constructor has ended.
    s.driver->start();
    s.total = std::make_unique<QTimer>();
    s.total->setSingleShot(true);
    s.total->setInterval(static_cast<int>(total.count()));
    QObject::connect(s.total.get(), &QTimer::timeout, [&s] { s.giveUp("the run took too long"); });
    s.total->start();
    // Only prepared here; tick() starts it when the script has run out and a window is still open.
    s.idleTimer = std::make_unique<QTimer>();
    s.idleTimer->setSingleShot(true);
    s.idleTimer->setInterval(static_cast<int>(idle.count()));
    QObject::connect(s.idleTimer.get(), &QTimer::timeout,
                     [&s] { s.giveUp("a modal window was left open after the last step"); });
}

ScriptedUser::~ScriptedUser() {
    State& s = *m_state;
    s.driver->stop();
    s.total->stop();
    s.idleTimer->stop();
    // Steps left over fail the test even if its windows closed normally, so a script cannot end
    // early without notice. After giveUp() they have already been listed.
    if (!s.cancelled && s.next < s.steps.size()) {
        std::string left;
        for (std::size_t i = s.next; i < s.steps.size(); ++i) left += " [" + s.steps[i].what + "]";
        ADD_FAILURE() << "scripted user: steps never ran:" << left;
    }
}

// Sets the place for the steps added after it, until another call changes it; it adds no step
// itself.
ScriptedUser& ScriptedUser::inDialog(int templateId) {
    m_state->place = Place::Dialog;
    m_state->templateId = templateId;
    return *this;
}

ScriptedUser& ScriptedUser::inMessageBox() {
    m_state->place = Place::MessageBox;
    return *this;
}

ScriptedUser& ScriptedUser::inMenu() {
    m_state->place = Place::Menu;
    return *this;
}

// Queues the action for the current place. The other step builders go through here and then extend
// the description, so a click on control 2 in dialog 3018 reads "in 3018: click 2".
ScriptedUser& ScriptedUser::then(std::function<void(QWidget*)> action) {
    std::string what = m_state->place == Place::Menu         ? "menu"
                       : m_state->place == Place::MessageBox ? "message box"
                                                             : std::to_string(m_state->templateId);
    m_state->steps.push_back(
        {m_state->place, m_state->templateId, "in " + what, std::move(action)});
    return *this;
}

// An ASSERT inside the action leaves only that action. The failure is recorded and the script goes
// on with its next step.
ScriptedUser& ScriptedUser::click(int controlId) {
    then([controlId](QWidget* window) {
        QWidget* c = findControl(window, controlId);
        ASSERT_TRUE(c) << "no control " << controlId;
        ASSERT_TRUE(c->isVisible() && c->isEnabled())
            << "control " << controlId << " cannot be clicked";
        QTest::mouseClick(c, Qt::LeftButton);
    });
    // then() has just appended this step, so back() is the one to describe.
    m_state->steps.back().what += ": click " + std::to_string(controlId);
    return *this;
}

ScriptedUser& ScriptedUser::type(int controlId, const QString& text) {
    then([controlId, text](QWidget* window) {
        QWidget* c = findControl(window, controlId);
        ASSERT_TRUE(c) << "no control " << controlId;
        c->setFocus();
        QTest::keyClicks(c, text);
    });
    m_state->steps.back().what += ": type into " + std::to_string(controlId);
    return *this;
}

ScriptedUser& ScriptedUser::key(int controlId, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    then([controlId, key, modifiers](QWidget* window) {
        QWidget* c = findControl(window, controlId);
        ASSERT_TRUE(c) << "no control " << controlId;
        QTest::keyClick(c, key, modifiers);
    });
    m_state->steps.back().what += ": key on " + std::to_string(controlId);
    return *this;
}

// Looks through the menu's own actions by object name, not into submenus. Should two share an id,
// the last one is taken.
ScriptedUser& ScriptedUser::choose(int commandId) {
    then([commandId](QWidget* window) {
        auto* menu = qobject_cast<QMenu*>(window);
        ASSERT_TRUE(menu);
        QAction* chosen = nullptr;
        for (QAction* a : menu->actions()) {
            if (a->objectName() == QString::number(commandId)) chosen = a;
        }
        ASSERT_TRUE(chosen) << "no command " << commandId;
        ASSERT_TRUE(chosen->isEnabled()) << "command " << commandId << " is greyed";
        // Return on the active action works the menu as a user would, so a blocking QMenu::exec()
        // ends and returns that action.
        menu->setActiveAction(chosen);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    m_state->steps.back().what += ": choose " + std::to_string(commandId);
    return *this;
}

ScriptedUser& ScriptedUser::press(const QString& buttonText) {
    then([buttonText](QWidget* window) {
        auto* box = qobject_cast<QMessageBox*>(window);
        ASSERT_TRUE(box);
        for (QAbstractButton* b : box->buttons()) {
            // The mnemonic mark is removed first, so a button labelled "&No" matches "No". The
            // rest must match exactly, case included.
            if (b->text().remove(QLatin1Char('&')) == buttonText) {
                b->click();
                return;
            }
        }
        FAIL() << "no button " << buttonText.toStdString();
    });
    m_state->steps.back().what += ": press " + buttonText.toStdString();
    return *this;
}

// True once the last step has been handed to its timer; its action may still be waiting or
// running.
bool ScriptedUser::done() const { return m_state->next >= m_state->steps.size(); }
bool ScriptedUser::cancelled() const { return m_state->cancelled; }

}  // namespace zv::testsupport
