#include "zv/testsupport/qt_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <filesystem>

#if defined(__SANITIZE_THREAD__)
// Qt is not built for ThreadSanitizer: its own threads (the painting pool) synchronise through
// futexes the sanitizer cannot see, so what happens inside Qt's libraries is not reported.
// Our code's own races are, wherever they show without Qt's frames.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n"
           "race:libQt6Test.so\n"
           "race:libfontconfig.so\n"
           "race:libfreetype.so\n"
           "race:libglib-2.0.so\n";
}
#endif

namespace zv::testsupport {
namespace {

class QtEnvironment : public ::testing::Environment {
  public:
    explicit QtEnvironment(const char* programName) : m_name(programName) {}

    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        m_argv[0] = m_name.data();
        m_app = new QApplication(m_argc, m_argv);
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

  private:
    std::string m_name;
    int m_argc = 1;
    char* m_argv[2] = {nullptr, nullptr};
    QApplication* m_app = nullptr;
};

}  // namespace

const void* addQtEnvironment(const char* programName) {
    return ::testing::AddGlobalTestEnvironment(new QtEnvironment(programName));
}

std::string saveScreenshot(QWidget* widget, const std::string& folder, const std::string& name) {
    if (!widget) return {};
    const std::string path = (std::filesystem::path(folder) / name).string();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return widget->grab().save(QString::fromStdString(path), "PNG") ? path : std::string();
}

}  // namespace zv::testsupport
