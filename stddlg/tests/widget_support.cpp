/*
 * Supplies the doubles and helpers the dialog tests share. Constructing the page, seam or guard
 * takes effect at once: the page attaches a handler to its window, the seam starts answering
 * message boxes and choosers, and the guard copies the process-wide table so its destructor can
 * put it back. The records only grow, so a test that runs several dialogs against one object
 * clears them or counts on from the earlier total.
 */
#include "widget_support.h"

#include <QApplication>
#include <algorithm>

#include "LookAndFeel.h"
#include "zv/testsupport/qt_environment.h"

namespace zv::stddlg::testing {

namespace {
// The initialiser is here for its side effect: it registers the environment during static
// initialisation.
const auto* const kQt = zv::testsupport::addQtEnvironment("stddlg_widget_tests");
}

std::string screenshot(QWidget* widget, const std::string& name) {
    return zv::testsupport::saveScreenshot(widget, ZV_TEST_OUTPUT_DIR, name);
}

int pixelsOf(const QImage& image, const QRect& box, QColor colour) {
    int n = 0;
    // Clipping keeps pixelColor inside the image. A box wholly outside gives an empty rectangle
    // whose bottom lies above its top, so the loops don't run and the result is 0.
    const QRect area = box.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) n += image.pixelColor(x, y) == colour;
    }
    return n;
}

HostPage::HostPage() {
    m_widget.resize(400, 300);
    m_widget.show();
    m_handle =
        platform::attachWindow(&m_widget,
                               [this](std::uint32_t m, platform::WPARAM w,
                                      platform::LPARAM l) -> std::optional<platform::LRESULT> {
                                   // Recorded before onMessage runs, so the callback already finds
                                   // its own message last in the three lists, which share one
                                   // index.
                                   messages.push_back(m);
                                   wParams.push_back(w);
                                   lParams.push_back(l);
                                   if (onMessage) onMessage(m, w, l);
                                   return 0;
                               });
}

int HostPage::count(std::uint32_t message) const {
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

QWidget* topLevel(int templateId) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == QString::number(templateId)) return w;
    }
    return nullptr;
}

int RecordingSeam::messageBox(QWidget*, const std::string& text, const std::string&, unsigned f) {
    texts.push_back(text);
    flags.push_back(f);
    return platform::IDOK;
}

std::optional<std::string> RecordingSeam::chooseFile(QWidget*, const platform::FileRequest& r) {
    asked.push_back(r);
    return path;
}

std::optional<std::string> RecordingSeam::browseFolderAt(QWidget*, const std::string&,
                                                         const std::string& start) {
    folderStarts.push_back(start);
    return path;
}

// Defined here so that the header needs no LookAndFeel; the destructor has to follow it, since
// unique_ptr can only delete a complete type.
struct LookAndFeelGuard::Saved {
    LookAndFeel table;
};

LookAndFeelGuard::LookAndFeelGuard()
    : m_saved(std::make_unique<Saved>(Saved{LookAndFeel::instance()})) {}

LookAndFeelGuard::~LookAndFeelGuard() {
    // The table goes back first, because until then it may still hold the handle of the bitmap
    // deleted next.
    LookAndFeel::instance() = m_saved->table;
    if (m_bitmap) platform::deleteBitmap(m_bitmap);
}

void LookAndFeelGuard::useBitmap(QSize size, QColor colour) {
    QPixmap bitmap(size);
    bitmap.fill(colour);
    if (m_bitmap) platform::deleteBitmap(m_bitmap);
    m_bitmap = platform::createBitmap(bitmap);
    LookAndFeel::instance().set(2, 0, 1);
    // The table stores the handle as a plain integer; the guard stays responsible for deleting the
    // bitmap.
    LookAndFeel::instance().set(3, 0, static_cast<std::intptr_t>(platform::handleValue(m_bitmap)));
}

ZVLAccountInfo accountLimits(std::uint8_t minName, std::uint8_t maxName, std::uint8_t minPassword,
                             std::uint8_t maxPassword) {
    ZVLAccountInfo r{};
    r.minName = minName;
    r.maxName = maxName;
    r.minPassword = minPassword;
    r.maxPassword = maxPassword;
    return r;
}

}  // namespace zv::stddlg::testing
