// Shared by the in-process dialog tests: screenshots, pixels, and a host page with a handle.
#pragma once

#include <QImage>
#include <QWidget>
#include <string>
#include <vector>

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
    std::vector<platform::LPARAM> lParams;

  private:
    QWidget m_widget;
    platform::HWND m_handle;
};

// The visible top-level dialog built from this template, if any.
QWidget* topLevel(int templateId);

}  // namespace zv::stddlg::testing
