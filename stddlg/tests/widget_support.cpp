#include "widget_support.h"

#include <QApplication>

#include "zv/testsupport/qt_environment.h"

namespace zv::stddlg::testing {

namespace {
const auto* const kQt = zv::testsupport::addQtEnvironment("stddlg_widget_tests");
}

std::string screenshot(QWidget* widget, const std::string& name) {
    return zv::testsupport::saveScreenshot(widget, ZV_TEST_OUTPUT_DIR, name);
}

int pixelsOf(const QImage& image, const QRect& box, QColor colour) {
    int n = 0;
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
                               [this](std::uint32_t m, platform::WPARAM,
                                      platform::LPARAM l) -> std::optional<platform::LRESULT> {
                                   messages.push_back(m);
                                   lParams.push_back(l);
                                   return 0;
                               });
}

QWidget* topLevel(int templateId) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == QString::number(templateId)) return w;
    }
    return nullptr;
}

}  // namespace zv::stddlg::testing
