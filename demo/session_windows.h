// The card session in the windows of the standard dialogs library, as a GUI program shows it:
// a progress window that follows the commands and a log window with each command and answer.
// They are drawn on Qt's offscreen platform, so no display is needed, and saved as
// screenshots.
#pragma once

#include <memory>
#include <string>
#include <vector>

class SessionWindows {
  public:
    // Opens both windows for a session of this many commands.
    SessionWindows(const std::string& title, int commands);
    ~SessionWindows();
    SessionWindows(const SessionWindows&) = delete;
    SessionWindows& operator=(const SessionWindows&) = delete;

    // One command went over the wire.
    void command(const std::string& what, const std::string& sent, const std::string& answer);
    // Saves the two windows as prefix-progress.png and prefix-log.png in folder; their paths.
    std::vector<std::string> save(const std::string& folder, const std::string& prefix);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};
