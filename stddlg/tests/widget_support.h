// Shared by the in-process dialog tests: screenshots, pixels, and a host page with a handle.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZVLStdDlg.h"
#include "zv/platform/window_qt.h"

namespace zv::stddlg::testing {

// Saves the widget under the build folder; the path of the file.
std::string screenshot(QWidget* widget, const std::string& name);

// How many pixels of the image inside box have exactly this colour.
int pixelsOf(const QImage& image, const QRect& box, QColor colour);

// A top-level window of the host with a handle; records what its handler sees.
class HostPage {
  public:
    HostPage();
    QWidget& widget() { return m_widget; }
    platform::HWND handle() const { return m_handle; }
    std::vector<std::uint32_t> messages;
    std::vector<platform::WPARAM> wParams;
    std::vector<platform::LPARAM> lParams;
    // Runs on each message after it is recorded, while the sender waits (sent ones).
    std::function<void(std::uint32_t, platform::WPARAM, platform::LPARAM)> onMessage;
    // How many messages of that number arrived.
    int count(std::uint32_t message) const;

  private:
    QWidget m_widget;
    platform::HWND m_handle;
};

// The visible top-level dialog built from this template, if any.
QWidget* topLevel(int templateId);

// Message boxes and file choosers answered by the test: every message box is recorded and
// answered with OK; the file chooser records what it was asked and answers path (nothing:
// cancelled). Installed for its lifetime.
class RecordingSeam final : public platform::DialogSeam {
  public:
    RecordingSeam() { platform::setDialogSeam(this); }
    ~RecordingSeam() override { platform::setDialogSeam(nullptr); }
    int messageBox(QWidget*, const std::string& text, const std::string&, unsigned flags) override;
    std::optional<std::string> chooseFile(QWidget*, const platform::FileRequest& r) override;
    // Records the folder it starts at and answers path as well.
    std::optional<std::string> browseFolderAt(QWidget*, const std::string& title,
                                              const std::string& start) override;

    std::vector<std::string> texts;
    std::vector<unsigned> flags;
    std::vector<platform::FileRequest> asked;
    std::vector<std::string> folderStarts;
    std::optional<std::string> path;
};

// The process-wide look and feel as the test found it, restored when the guard goes; and the
// skin's background bitmap for the test's dialogs.
class LookAndFeelGuard {
  public:
    LookAndFeelGuard();
    ~LookAndFeelGuard();
    LookAndFeelGuard(const LookAndFeelGuard&) = delete;
    LookAndFeelGuard& operator=(const LookAndFeelGuard&) = delete;
    // A bitmap of one colour as the skin's background (types 2 and 3).
    void useBitmap(QSize size, QColor colour);

  private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
    platform::HBITMAP m_bitmap = nullptr;
};

// An account record with these limits and empty texts.
ZVLAccountInfo accountLimits(std::uint8_t minName, std::uint8_t maxName, std::uint8_t minPassword,
                             std::uint8_t maxPassword);

}  // namespace zv::stddlg::testing
