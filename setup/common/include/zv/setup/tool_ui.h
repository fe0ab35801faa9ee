// What the installation programs show: message boxes and their Qt application.
//
// With a display (DISPLAY or WAYLAND_DISPLAY) a program makes its Qt application and a message
// box is a modal box that waits for OK, as on Windows. Without one, nobody could answer a box,
// so its caption and text go to standard error and the program goes on at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zv::setup {

enum class BoxIcon { None, Information, Error };

// The program's Qt application for its life, when a display is there. Make one in main.
class ToolUi {
  public:
    ToolUi(int& argc, char** argv);
    ~ToolUi();
    ToolUi(const ToolUi&) = delete;
    ToolUi& operator=(const ToolUi&) = delete;
    bool hasWindows() const;

  private:
    struct App;
    std::unique_ptr<App> m_app;
};

// A box with an OK button, brought to the foreground.
void ShowMessage(const std::string& text, const std::string& caption, BoxIcon icon = BoxIcon::None);

// The system's text for a Windows error code, as FormatMessage gives it.
std::string SystemErrorText(std::uint32_t error);

}  // namespace zv::setup
