// Shared by the applet's widget tests: a scratch registry and profile, the scripted fake
// WinSCard library as the PC/SC library, message boxes and file choosers answered by the test,
// and the stand-in utilities library held loaded by the test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTabWidget>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "PanelTexts.h"
#include "Settings.h"
#include "Sheet.h"
#include "zv/platform/strings.h"
#include "zv/platform/window_qt.h"
#include "zv/sim/fake_winscard.h"

namespace panel_test {

namespace p = zv::platform;

struct Box {
    std::string text;
    std::string caption;
    unsigned flags;
};

// Answers message boxes in order (IDOK when none is queued) and file choosers (cancelled when
// none is queued); records both.
class AnsweringSeam final : public p::DialogSeam {
  public:
    AnsweringSeam() { p::setDialogSeam(this); }
    ~AnsweringSeam() override { p::setDialogSeam(nullptr); }
    int messageBox(QWidget*, const std::string& text, const std::string& caption,
                   unsigned flags) override {
        boxes.push_back({text, caption, flags});
        if (answers.empty()) return p::IDOK;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    std::optional<std::string> chooseFile(QWidget*, const p::FileRequest& r) override {
        requests.push_back(r);
        if (files.empty()) return std::nullopt;
        auto f = files.front();
        files.pop_front();
        return f;
    }
    std::deque<int> answers;
    std::deque<std::optional<std::string>> files;
    std::vector<Box> boxes;
    std::vector<p::FileRequest> requests;
};

class PanelTest : public ::testing::Test {
  protected:
    std::string m_dir;
    AnsweringSeam seam;

    void SetUp() override {
        char folder[] = "/tmp/zvpanel-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_dir.c_str(), 1);
        setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
        p::setLanguageOverride(p::Language::German);
    }
    void TearDown() override {
        p::setLanguageOverride(std::nullopt);
        zv::panel::setHelpHandler({});
        zv::panel::setOpenHandler({});
        zv::panel::setPortEditor({});
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        unsetenv("WINSCARD_PATH");
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // The page of the tab, shown (and so initialised) on the sheet.
    zv::panel::PanelPage* open(zv::panel::PanelSheet& sheet, zv::panel::Tab tab) {
        zv::panel::PanelPage* page = sheet.page(tab);
        sheet.tabs()->setCurrentWidget(page);
        p::pumpWindow(&sheet);
        return page;
    }
    static void click(zv::panel::PanelPage* page, int id) {
        if (auto* b = page->ctl<QAbstractButton>(id)) b->click();
        p::pumpWindow(page);
    }
    static std::string portName(int port) {
        char name[512] = {};
        return RegistryGetPortName(port, name, sizeof name) == 1 ? std::string(name) : "";
    }
};

// The stand-in utilities library, loaded by the test for its whole life.
class FakeUtilities {
  public:
    FakeUtilities() : m_module(dlopen(ZV_FAKE_UTILITIES, RTLD_NOW | RTLD_LOCAL)) {}
    ~FakeUtilities() {
        if (m_module) dlclose(m_module);
    }
    FakeUtilities(const FakeUtilities&) = delete;
    FakeUtilities& operator=(const FakeUtilities&) = delete;
    bool loaded() const { return m_module != nullptr; }
    void set(const std::string& found, int result) {
        reinterpret_cast<void (*)(const char*, int)>(dlsym(m_module, "FakeUtilities_Set"))(
            found.c_str(), result);
    }
    std::string calls() const {
        return reinterpret_cast<const char* (*)()>(dlsym(m_module, "FakeUtilities_Calls"))();
    }

  private:
    void* m_module;
};

}  // namespace panel_test
