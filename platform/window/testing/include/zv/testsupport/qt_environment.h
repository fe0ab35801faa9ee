// Real Qt widgets in tests: the whole test program runs on Qt's offscreen platform, without a
// display, and windows can be saved as screenshots.
#pragma once

#include <string>

class QWidget;

namespace zv::testsupport {

// Makes the QApplication before the first test and deletes it after the last, on the offscreen
// platform. Call once, at namespace scope of one test file:
//   const auto* const kQt = zv::testsupport::addQtEnvironment("my_tests");
const void* addQtEnvironment(const char* programName);

// Saves what the widget shows as PNG file name in folder (replacing an older one) and returns
// the path; empty when it could not be saved.
std::string saveScreenshot(QWidget* widget, const std::string& folder, const std::string& name);

}  // namespace zv::testsupport
