/*
 * Ties one QApplication to the test program's run and writes widget grabs to disk. The registered
 * environment selects the offscreen platform before it constructs the application, since Qt reads
 * that variable during construction.
 */
#include "zv/testsupport/qt_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <filesystem>

#include "zv/platform/qt_sanitizer.h"

ZV_QT_THREAD_SANITIZER_SUPPRESSIONS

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
    // QApplication keeps a reference to the count and uses the argument array while it lives, so
    // both are members rather than locals.
    int m_argc = 1;
    char* m_argv[2] = {nullptr, nullptr};
    QApplication* m_app = nullptr;
};

}  // namespace

const void* addQtEnvironment(const char* programName) {
    // GoogleTest takes ownership of the environment and deletes it.
    return ::testing::AddGlobalTestEnvironment(new QtEnvironment(programName));
}

std::string saveScreenshot(QWidget* widget, const std::string& folder, const std::string& name) {
    if (!widget) return {};
    const std::string path = (std::filesystem::path(folder) / name).string();
    std::error_code ec;
    // The error code overload keeps a missing file from throwing.
    std::filesystem::remove(path, ec);
    return widget->grab().save(QString::fromStdString(path), "PNG") ? path : std::string();
}

}  // namespace zv::testsupport
