#include "Bridge98.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "scripted_win98.h"
#include "zv/platform/process.h"

namespace p = zv::platform;
using namespace bridge98;
using scripted::g_script;

namespace {

int repairs() {
    int n = 0;
    for (const auto& c : g_script.calls) n += c.rfind("run ", 0) == 0;
    return n;
}

// The program's main thread blocks SIGTERM once its notifications are open; a zombie has ended.
bool endRequestTaken(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return true;
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1));
    }
    return true;
}

}  // namespace

TEST(Bridge98, OnACurrentWindowsIgnoresEveryDeviceChange) {
    Window w;
    EXPECT_EQ(Repair(w), -1);
    EXPECT_EQ(MainWndProc(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED), Next::Continue);
    EXPECT_EQ(w.busy.get(), 0);
}

// The virtual clock, but the hold's 8 s end only once the test lets them.
class HeldClock final : public p::Clock {
  public:
    explicit HeldClock(p::VirtualClock& clock) : m_clock(clock) {}
    Monotonic now() const override { return m_clock.now(); }
    Wall wallNow() const override { return m_clock.wallNow(); }
    void sleepFor(std::chrono::milliseconds d) override {
        if (d == std::chrono::milliseconds(8000)) {
            std::unique_lock l(m_mutex);
            m_holding = true;
            m_cv.notify_all();
            m_cv.wait(l, [&] { return m_released; });
        }
        m_clock.sleepFor(d);
    }
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::milliseconds timeout, const std::function<bool()>& pred) override {
        return m_clock.waitFor(lock, cv, timeout, pred);
    }
    void waitUntilHolding() {
        std::unique_lock l(m_mutex);
        m_cv.wait(l, [&] { return m_holding; });
    }
    void release() {
        std::lock_guard l(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

  private:
    p::VirtualClock& m_clock;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_holding = false, m_released = false;
};

TEST(Bridge98, ASecondChangeWithinTheHoldDoesNothing) {
    scripted::Win98 win98;
    HeldClock clock(win98.clock());
    p::ScopedClock guard(clock);
    Window w;
    EXPECT_EQ(MainWndProc(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED), Next::Continue);
    EXPECT_EQ(repairs(), 1);
    // Other device events start nothing either.
    MainWndProc(w, WM_DEVICECHANGE, 0x8000);
    // Within the hold: nothing.
    clock.waitUntilHolding();
    MainWndProc(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED);
    EXPECT_EQ(repairs(), 1);
    EXPECT_EQ(w.busy.get(), 1);
    // After it: the next change repairs again.
    clock.release();
    w.hold.join();
    EXPECT_EQ(w.busy.get(), 0);
    MainWndProc(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED);
    EXPECT_EQ(repairs(), 2);
    w.hold.join();
}

TEST(Bridge98, ALibraryThatDoesNotLoadKeepsLaterChangesOff) {
    scripted::Win98 win98;
    g_script.libraries["SCardDat.dll "].loads = false;
    Window w;
    MainWndProc(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED);
    EXPECT_EQ(w.busy.get(), 1);
    EXPECT_FALSE(w.hold.joinable());
    g_script.calls.clear();
    MainWndProc(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED);
    EXPECT_TRUE(g_script.calls.empty());
}

TEST(Bridge98, ClosingEndsTheProcessWhileRegisteredElseQuits) {
    for (std::uint32_t message : {WM_DESTROY, WM_CLOSE, p::WM_QUIT}) {
        Window w;
        w.registered = true;
        EXPECT_EQ(MainWndProc(w, message, 0), Next::EndProcess);
    }
    Window w;
    p::createMessageQueue();
    w.loop = p::currentThreadId();
    EXPECT_EQ(MainWndProc(w, WM_CLOSE, 0), Next::Continue);
    const auto m = p::getMessage(std::chrono::milliseconds(0));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, p::WM_QUIT);
    EXPECT_EQ(MainWndProc(w, p::WM_QUIT, 3), Next::Quit);
}

TEST(Bridge98Program, RunsHiddenUntilAskedToEnd) {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
    pid_t pid = -1;
    ASSERT_EQ(p::startProcess({ZV_BRIDGE98}, {}, &pid), 0u);
    // Where the kernel's device events cannot be received, it says so and ends at once; else it
    // runs until the end request, which closes its window.
    // The end request is sent once it would reach the window (the signal is taken by the program
    // then) or the program has ended by itself.
    for (int i = 0; i < 1000 && !endRequestTaken(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    EXPECT_EQ(p::waitProcess(pid), 0);
}
