/*
 * Tells the user something during setup, in a message box when one can be shown and as a line on
 * standard error otherwise. The ToolUi object creates the QApplication only if the environment
 * names a display, and ShowMessage checks for the GUI thread at each call to choose between box
 * and text. SystemErrorText gives fixed English wording for a set of Windows error codes.
 */
#include "zv/setup/tool_ui.h"

#include <QApplication>
#include <cstdint>
#include <cstdio>

#include "zv/platform/path.h"
#include "zv/platform/window_qt.h"

namespace zv::setup {

struct ToolUi::App {
    // QApplication keeps the reference to argc, so argc and argv must outlive this object.
    QApplication application;
    App(int& argc, char** argv) : application(argc, argv) {}
};

ToolUi::ToolUi(int& argc, char** argv) {
    bool display = false;
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        // A variable that is set but empty counts as no display.
        if (auto v = platform::env(var); v && !v->empty()) display = true;
    }
    if (display) m_app = std::make_unique<App>(argc, argv);
}

// Defaulted here because unique_ptr needs the complete App type to delete it.
ToolUi::~ToolUi() = default;

bool ToolUi::hasWindows() const { return m_app != nullptr; }

void ShowMessage(const std::string& text, const std::string& caption, BoxIcon icon) {
    if (platform::onGuiThread()) {
        unsigned flags = platform::MB_OK;
        if (icon == BoxIcon::Information) flags |= platform::MB_ICONINFORMATION;
        if (icon == BoxIcon::Error) flags |= platform::MB_ICONERROR;
        platform::dialogSeam().messageBox(nullptr, text, caption, flags);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

std::string SystemErrorText(std::uint32_t error) {
    struct Text {
        std::uint32_t code;
        const char* text;
    };
    static constexpr Text kTexts[] = {
        {0, "The operation completed successfully.\r\n"},
        {2, "The system cannot find the file specified.\r\n"},
        {3, "The system cannot find the path specified.\r\n"},
        {5, "Access is denied.\r\n"},
        {6, "The handle is invalid.\r\n"},
        {8, "Not enough memory resources are available to process this command.\r\n"},
        {13, "The data is invalid.\r\n"},
        {31, "A device attached to the system is not functioning.\r\n"},
        {87, "The parameter is incorrect.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {161, "The specified path is invalid.\r\n"},
        {234, "More data is available.\r\n"},
        {1009, "The configuration registry database is corrupt.\r\n"},
    };
    for (const Text& t : kTexts) {
        if (t.code == error) return t.text;
    }
    // A code outside the table still ends in CR LF like the others: 1234 gives "Error 1234".
    return "Error " + std::to_string(error) + "\r\n";
}

}  // namespace zv::setup
