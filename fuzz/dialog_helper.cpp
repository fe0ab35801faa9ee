// The dialog line protocol as the helper program reads the library's lines: its session opens,
// fills and closes real windows (Qt, offscreen) for whatever lines come, and answers only with
// lines the library can read.
#include <stdlib.h>

#include <QApplication>
#include <cstdint>
#include <string>
#include <vector>

#include "dialog_session.h"
#include "fuzz_check.h"
#include "zv/platform/dialog_protocol.h"

using namespace zv::platform::dialog;

namespace {

QApplication* g_app = nullptr;

}  // namespace

// The font configuration that Qt loads keeps its caches to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The offscreen platform's notes ("does not support raise()") are no findings.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    g_app = new QApplication(*argc, *argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The first window with text loads the fonts, which can take seconds: not in an input.
    zvdialog::DialogSession warmUp(nullptr);
    for (const char* line : {"OPEN 1 prompt", "SET 1 title CT-API", "SET 1 text PIN", "CLOSE 1"}) {
        warmUp.handleLine(line);
    }
    QApplication::processEvents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> answers;
    {
        zvdialog::DialogSession session(
            [&answers](const std::string& line) { answers.push_back(line); });
        LineBuffer buffer;
        buffer.feed(reinterpret_cast<const char*>(data), size);
        buffer.feed("\n", 1);
        int lines = 0;
        while (auto line = buffer.next()) {
            // A window per line at most: a long input must not become thousands of windows.
            if (++lines > 64) break;
            if (!session.handleLine(*line)) break;
        }
        QApplication::processEvents();
    }
    for (const std::string& a : answers) {
        ZV_FUZZ_CHECK(a.find('\n') == std::string::npos);
        ZV_FUZZ_CHECK(parseLine(a).has_value());
    }
    return 0;
}
