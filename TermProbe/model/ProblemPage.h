// The problem page: the user's own description of the problem, and in the automatic run a
// countdown of 20 seconds that typing pauses and 5 idle seconds restart.
#pragma once

#include <functional>
#include <string>

#include "Diagnosis.h"
#include "DiagnosisManager.h"

namespace zv::termprobe {

class ProblemPage {
  public:
    // What the page does to its window: timers of the window's own thread, the status text
    // and the message to the sheet.
    struct Window {
        std::function<void(int timer, int milliseconds)> setTimer;
        std::function<void(int timer)> killTimer;
        std::function<void(const std::string& status)> setStatus;
        std::function<void()> stepDone;  // posts WM_DIAG_STEP_DONE to the sheet
    };

    static constexpr int kCountdownTimer = 1;
    static constexpr int kIdleTimer = 2;
    static constexpr int kTick = 999;
    static constexpr int kIdle = 5000;
    static constexpr int kSeconds = 20;

    ProblemPage(DiagnosisManager& manager, Window window);

    void runStep();                                    // WM_DIAG_RUN_STEP
    void timer(int id);                                // a timer fired
    void textChanged(const std::string& problemText);  // the user typed
    void leave();                                      // kill-active

    // The edit's text; the page reads it when it needs it.
    void setText(std::string text) { m_text = std::move(text); }
    const std::string& problemText() const { return m_text; }
    bool automatic() const { return m_automatic; }
    int secondsLeft() const { return m_secondsLeft; }
    bool countdownRunning() const { return m_countdown; }
    bool idleTimerRunning() const { return m_idle; }

  private:
    DiagnosisManager& m_manager;
    Window m_window;
    std::string m_text;
    int m_secondsLeft = kSeconds;
    bool m_automatic = false;
    bool m_countdown = false;
    bool m_idle = false;
};

}  // namespace zv::termprobe
