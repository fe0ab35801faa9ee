// The built library through its C header, as the diagnosis program links it: the progress
// window around its drive search.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "ZVLStdDlg.h"
#include "zv/platform/window_qt.h"
#include "zv/testsupport/qt_environment.h"

namespace p = zv::platform;

namespace {

// Plays the part of a program that shows a progress window while it searches drives. SearchPage is
// the parent window and turns the message 3031 into a flag, and the search loop checks that flag
// before each drive. A click on the window's button thus travels through the event loop to the
// page and ends the search. The window is found by its template number, which serves as its object
// name.
const auto* const kQt = zv::testsupport::addQtEnvironment("stddlg_library_tests");

// Skips hidden windows and answers null when none matches, so the same call finds the open window
// and later shows that it has gone.
QWidget* topLevel(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == QLatin1String(name)) return w;
    }
    return nullptr;
}

// The CT-API page of the diagnosis program: receives 3031 when the user cancels the search.
struct SearchPage {
    QWidget widget;
    p::HWND handle;
    bool cancelRequest = false;
    SearchPage() {
        widget.setWindowTitle(QStringLiteral("CT-API"));
        widget.resize(400, 300);
        widget.show();
        // The handler captures this and writes to cancelRequest, so the page has to stay at its
        // address while it is attached. Every message counts as answered with 0.
        handle = p::attachWindow(&widget, [this](std::uint32_t m, p::WPARAM, p::LPARAM) {
            if (m == 3031) cancelRequest = true;
            return std::optional<p::LRESULT>(0);
        });
    }
};

TEST(DiagnosisSequence, TheProgressWindowAroundADriveSearch) {
    SearchPage page;
    const HICON icon = p::createIcon(QIcon(QPixmap(32, 32)));
    ZVLProgressUpdateInfo opening{};
    opening.reserved0 = 37;
    opening.mask = 0x73;
    opening.caption = "CT-API";
    opening.text = "Suche nach CT-API-Bibliotheken";
    opening.buttonText = "&Abbrechen";
    opening.icon = icon;
    opening.position = 0;
    ZVLProgressCreateInfo info{
        sizeof(ZVLProgressCreateInfo), page.handle, 0x1E00, 3031, 0, 0, &opening};
    ZVLStdDialogHandle* progress = nullptr;
    ASSERT_EQ(ZVLStdDialogCreateProgressDialog(&progress, &info), 0);
    ASSERT_TRUE(progress);
    // Creating the window has disabled its parent page; destroying it must enable the page again.
    EXPECT_FALSE(page.widget.isEnabled());
    QWidget* window = topLevel("129");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("CT-API"));

    const char* drives[] = {"A:\\", "C:\\", "D:\\", "E:\\"};
    const int n = 4;
    // The positions run 0, 25, 50. At i = 2 the button is clicked, the events processed at the end
    // of that pass set cancelRequest, and the loop stops before the fourth drive.
    for (int i = 0; i < n && !page.cancelRequest; ++i) {
        ZVLProgressUpdateInfo step{};
        step.mask = 0x44;
        step.secondLine = drives[i];
        step.position = static_cast<int8_t>(i * 100 / n);
        EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(progress, &step), 0);
        EXPECT_EQ(window->findChild<QProgressBar*>(QStringLiteral("1002"))->value(), i * 100 / n);
        if (i == 2) {
            auto* button = window->findChild<QPushButton*>(QStringLiteral("1000"));
            ASSERT_TRUE(button && button->isVisible() && button->isEnabled());
            QTest::mouseClick(button, Qt::LeftButton);
        }
        QApplication::processEvents();  // the page dispatches its messages between drives
    }
    EXPECT_TRUE(page.cancelRequest) << "the button delivered 3031 to the page";
    // Taken before the destroy call, while window still points to a live widget.
    zv::testsupport::saveScreenshot(window, ZV_TEST_OUTPUT_DIR, "diagnosis_progress.png");
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&progress), 0);
    EXPECT_EQ(progress, nullptr);
    EXPECT_TRUE(page.widget.isEnabled()) << "destroy enables the page again";
    EXPECT_EQ(topLevel("129"), nullptr);
    // The icon was handed to the progress window, so it is destroyed only after that window.
    p::destroyIcon(icon);
}

}  // namespace
