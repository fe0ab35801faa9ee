/*
 * Runs the problem page's automatic step on two timers that take turns. Typing swaps the countdown
 * for the idle timer, and when that fires the countdown starts again with its full time. The step
 * ends with stepDone, sent either by the last tick or by leave.
 */
#include "ProblemPage.h"

#include "Texts.h"

namespace zv::termprobe {

namespace {

std::string countdownText(int seconds) {
    // The text holds one "%ld" for the seconds.
    std::string t = text(ids::Countdown);
    const std::size_t at = t.find("%ld");
    if (at != std::string::npos) t.replace(at, 3, std::to_string(seconds));
    return t;
}

}  // namespace

ProblemPage::ProblemPage(DiagnosisManager& manager, Window window)
    : m_manager(manager), m_window(std::move(window)) {}

void ProblemPage::runStep() {
    m_window.setTimer(kCountdownTimer, kTick);
    m_automatic = true;
    m_countdown = true;
}

// Each tick kills its timer and sets it again. From 20, twenty ticks show 19 down to 0, and the
// one after them ends the step.
void ProblemPage::timer(int id) {
    if (id == kCountdownTimer) {
        m_window.killTimer(kCountdownTimer);
        if (m_secondsLeft > 0) {
            --m_secondsLeft;
            m_window.setTimer(kCountdownTimer, kTick);
            m_window.setStatus(countdownText(m_secondsLeft));
            return;
        }
        m_countdown = false;
        m_window.setStatus("");
        if (m_text.empty()) {
            m_text = "auto mode timeout...\r\n";
            m_manager.AppendLine(kProblemPage, m_text);
        }
        m_automatic = false;
        m_window.stepDone();
    } else if (id == kIdleTimer) {
        m_window.killTimer(kIdleTimer);
        m_idle = false;
        if (!m_automatic) return;
        m_countdown = true;
        m_secondsLeft = kSeconds;
        m_window.setTimer(kCountdownTimer, kTick);
    }
}

void ProblemPage::textChanged(const std::string& problemText) {
    m_text = problemText;
    if (m_idle) {
        m_window.killTimer(kIdleTimer);
        m_idle = false;
    }
    if (!m_automatic) return;
    // Only the first change after a countdown started finds it running; later ones just restart
    // the idle wait.
    if (m_countdown) {
        m_window.killTimer(kCountdownTimer);
        m_countdown = false;
        m_window.setStatus(text(ids::GoToReport));
    }
    m_window.setTimer(kIdleTimer, kIdle);
    m_idle = true;
}

void ProblemPage::leave() {
    if (!m_text.empty()) m_manager.AppendLine(kProblemPage, m_text);
    if (!m_automatic) return;
    if (m_countdown) m_window.killTimer(kCountdownTimer);
    if (m_idle) m_window.killTimer(kIdleTimer);
    // Cleared together with the timers, so a later textChanged does not kill one that is already
    // gone.
    m_countdown = m_idle = false;
    m_window.setStatus("");
    m_window.stepDone();
}

}  // namespace zv::termprobe
