// The log window in-process on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <thread>

#include "LogDialog.h"
#include "ZVLStdDlg.h"
#include "widget_support.h"
#include "zv/testsupport/window_recorders.h"

using namespace zv::stddlg;
using namespace zv::stddlg::testing;
namespace p = zv::platform;

namespace {

// Drives the log window through the exported handle functions and inspects the widget found under
// id 3007. The window is not modal, so tests act on it directly between calls, with no scripted
// user. The fixture shares one handle: open() creates it, the functions take it, and TearDown
// deletes it if the test has not. Calls return 0 when done, 4 when create lacks an argument, and 7
// for a handle or argument they refuse. Lines from other threads are queued until the window's own
// thread makes a call.
struct LogFixture : ::testing::Test {
    ZVLLogInfo info{};
    ZVLStdDialogHandle* log = nullptr;

    // Overwrites the flags and tabs in info but leaves its other fields, so a test can set the
    // parent before calling this.
    CLogDialog* open(std::uint32_t flags = 0, ZVLLogTab* tabs = nullptr, std::uint16_t count = 0) {
        info.flags = flags;
        info.tabs = tabs;
        info.tabCount = count;
        // EXPECT, because ASSERT works only in functions that return void. Tests that need the
        // window check the returned pointer themselves.
        EXPECT_EQ(ZVLStdDialog_CreateLogDialog(&info, &log), 0);
        return static_cast<CLogDialog*>(topLevel(3007));
    }
    void TearDown() override {
        // A successful delete sets the handle to null, so a test that has already deleted the
        // window is not followed by a second delete.
        if (log) {
            EXPECT_EQ(ZVLStdDialog_DeleteLogDialog(&log), 0);
        }
    }
};

// With 25 lines and the last ten in view, row 15 should be at the top.
TEST_F(LogFixture, LinesAddWithTheLastTenInViewAndTheWindowHandleIsKnown) {
    CLogDialog* d = open(ZVL_LOG_KEEP_LAST_TEN);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->tabButtons().size());
    EXPECT_FALSE(d->item<QWidget>(3010)->isVisible()) << "no records, no row";
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(ZVLStdDialog_AddLogEntry(log, ("Zeile " + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(d->list()->count(), 25);
    EXPECT_EQ(d->list()->item(24)->text(), QStringLiteral("Zeile 24"));
    const int top = d->list()->indexAt(QPoint(2, 2)).row();
    // The maximum is read as the last row that can reach the top. If 12 rows fit, it is 13, and
    // the expected top becomes min(15, 13) = 13.
    const int lastTop = d->list()->verticalScrollBar()->maximum();
    EXPECT_EQ(top, std::min(15, lastTop)) << "line 15 at the top, as far as the list scrolls";

    std::int32_t value = 0;
    // The size goes in as the room available and comes back as the bytes used. Three is too small
    // for the four-byte value; eight is accepted and comes back as 4. An unknown index or a null
    // value pointer gives 7 even with enough room.
    std::int32_t size = 3;
    EXPECT_EQ(ZVLStdDialog_GetLogInfo(log, 0, &value, &size), 7);
    size = 8;
    EXPECT_EQ(ZVLStdDialog_GetLogInfo(log, 1, &value, &size), 7);
    EXPECT_EQ(ZVLStdDialog_GetLogInfo(log, 0, nullptr, &size), 7);
    EXPECT_EQ(ZVLStdDialog_GetLogInfo(log, 0, &value, &size), 0);
    EXPECT_EQ(size, 4);
    // The value is the window handle as a 32-bit number; turning it back must lead to this very
    // widget.
    EXPECT_EQ(p::windowWidget(p::handleFromValue<p::HWND>(value)), d);
    screenshot(d, "log_window.png");
}

// The counterpart of the ten-line test: without the flag, 25 added lines leave row 0 at the top.
TEST_F(LogFixture, WithoutTheFlagTheTopStaysAndOnlyAWideLineScrollsSideways) {
    CLogDialog* d = open();
    for (int i = 0; i < 25; ++i) ZVLStdDialog_AddLogEntry(log, "kurz");
    EXPECT_EQ(d->list()->indexAt(QPoint(2, 2)).row(), 0);
    EXPECT_EQ(d->list()->horizontalScrollBar()->maximum(), 0);
    ZVLStdDialog_AddLogEntry(log, std::string(300, 'W').c_str());
    // Item views put off their layout, so the scroll range is read after the pending events have
    // run.
    QApplication::processEvents();
    EXPECT_GT(d->list()->horizontalScrollBar()->maximum(), 0);
}

// The caller alone decides when the window goes: Return, Escape, close() and a sent WM_CLOSE must
// all leave it visible.
TEST_F(LogFixture, ChangeSetsCaptionAndStatusAndEnterOrEscapeDoNotClose) {
    CLogDialog* d = open();
    ZVLLogInfo change{};
    change.caption = "Protokoll";
    change.statusText = "3 von 5";
    change.flags = ZVL_LOG_KEEP_LAST_TEN;  // only the two texts count
    EXPECT_EQ(ZVLStdDialog_ChangeLogInfo(log, &change), 0);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Protokoll"));
    EXPECT_EQ(d->status()->text(), QStringLiteral("3 von 5"));
    EXPECT_FALSE(d->status()->isEnabled());
    EXPECT_EQ(ZVLStdDialog_ChangeLogInfo(log, nullptr), 7);
    QTest::keyClick(d, Qt::Key_Return);
    QTest::keyClick(d, Qt::Key_Escape);
    d->close();
    p::sendMessage(d->handle(), p::WM_CLOSE);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(ZVLStdDialog_ServeLog(log), 0);
}

// One button per kind of action. The target number is a window or event handle, or a thread id for
// ZVL_TAB_POST_THREAD.
TEST_F(LogFixture, ActionButtonsActByKindAndLeaveNoSelection) {
    zv::testsupport::WindowRecorder window;
    zv::testsupport::EventRecorder event;
    zv::testsupport::ThreadRecorder thread;
    ZVLLogTab tabs[] = {
        {"Senden", 0, 1, p::handleValue(window.handle()), p::WM_USER + 1, ZVL_TAB_SEND},
        {"Posten", 0, 2, p::handleValue(window.handle()), p::WM_USER + 2, ZVL_TAB_POST},
        {"Ereignis", 0, 0, p::handleValue(event.handle()), 0, ZVL_TAB_SET_EVENT},
        {"Thread", 0, 4, thread.id(), p::WM_USER + 4, ZVL_TAB_POST_THREAD},
    };
    CLogDialog* d = open(0, tabs, 4);
    ASSERT_EQ(d->tabButtons().size(), 4u);
    const int width = d->tabButtons()[0]->width();
    // The row's width less 4 is shared among the four buttons, and each gives up 3 for the gap: a
    // row of 404 makes buttons of 97.
    EXPECT_EQ(width, (d->item<QWidget>(3010)->width() - 4) / 4 - 3);
    for (QPushButton* b : d->tabButtons()) QTest::mouseClick(b, Qt::LeftButton);
    // Two of the four clicks go to the window; the posted flag below tells the sent message from
    // the posted one.
    ASSERT_EQ(window.messages().size(), 2u);
    EXPECT_FALSE(window.messages()[0].posted);
    EXPECT_TRUE(window.messages()[1].posted);
    EXPECT_TRUE(event.isSet());
    // The message reaches another thread at its own pace, so the test waits up to ten seconds
    // before reading it.
    ASSERT_TRUE(thread.waitFor(1, std::chrono::seconds(10)));
    EXPECT_EQ(thread.messages()[0].message, p::WM_USER + 4u);
    for (QPushButton* b : d->tabButtons()) {
        EXPECT_FALSE(b->hasFocus());
        EXPECT_FALSE(b->isDown());
    }
    screenshot(d, "log_window_buttons.png");
}

// The worker's calls return 0 although nothing is shown yet. The owner's next call first empties
// the queue and then adds its own line, so "owner" comes sixth, at index 5.
TEST_F(LogFixture, LinesFromAnotherThreadArriveInOrderOnTheWindowsThread) {
    CLogDialog* d = open();
    std::thread worker([this] {
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(ZVLStdDialog_AddLogEntry(log, ("worker " + std::to_string(i)).c_str()), 0);
        }
        ZVLLogInfo change{};
        change.caption = "vom Arbeiter";
        EXPECT_EQ(ZVLStdDialog_ChangeLogInfo(log, &change), 0);
        EXPECT_EQ(ZVLStdDialog_ServeLog(log), 7) << "pumping is the window thread's";
    });
    // This thread is blocked while it joins, so the worker's calls must not wait for the window's
    // thread, or neither would go on.
    worker.join();
    EXPECT_EQ(d->list()->count(), 0) << "queued, not yet shown";
    ZVLStdDialog_AddLogEntry(log, "owner");
    ASSERT_EQ(d->list()->count(), 6);
    EXPECT_EQ(d->list()->item(0)->text(), QStringLiteral("worker 0"));
    EXPECT_EQ(d->list()->item(4)->text(), QStringLiteral("worker 4"));
    EXPECT_EQ(d->list()->item(5)->text(), QStringLiteral("owner"));
    // The caption went through the same queue and was applied with the lines.
    EXPECT_EQ(d->windowTitle(), QStringLiteral("vom Arbeiter"));
}

TEST_F(LogFixture, DeletedStaleWrongKindAndNullHandlesGetSeven) {
    EXPECT_EQ(ZVLStdDialog_CreateLogDialog(nullptr, &log), 4);
    EXPECT_EQ(ZVLStdDialog_CreateLogDialog(&info, nullptr), 4);
    EXPECT_EQ(ZVLStdDialog_AddLogEntry(nullptr, "x"), 7);
    EXPECT_EQ(ZVLStdDialog_DeleteLogDialog(nullptr), 7);
    EXPECT_EQ(ZVLStdDialog_DeleteLogDialog(&log), 7);
    open();
    // Delete clears the caller's pointer, so a copy is kept to offer the old handle again.
    ZVLStdDialogHandle* stale = log;
    ASSERT_EQ(ZVLStdDialog_DeleteLogDialog(&log), 0);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(topLevel(3007), nullptr);
    ZVLLogInfo change{};
    std::int32_t value = 0, size = 4;
    EXPECT_EQ(ZVLStdDialog_AddLogEntry(stale, "x"), 7);
    EXPECT_EQ(ZVLStdDialog_ChangeLogInfo(stale, &change), 7);
    EXPECT_EQ(ZVLStdDialog_ServeLog(stale), 7);
    EXPECT_EQ(ZVLStdDialog_GetLogInfo(stale, 0, &value, &size), 7);
    EXPECT_EQ(ZVLStdDialog_DeleteLogDialog(&stale), 7);
    // The progress functions refuse the old log handle as well.
    EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(stale, nullptr), 7);
}

// The window and its handle end separately. After the parent has gone, adding a line gives 7
// because there is no window, but delete must still accept the handle and return 0.
TEST_F(LogFixture, AWindowGoneWithItsParentLeavesTheHandleWithoutAWindow) {
    auto* parent = new HostPage;
    info.parent = parent->handle();
    open();
    delete parent;  // Qt takes the child window with it
    EXPECT_EQ(ZVLStdDialog_AddLogEntry(log, "x"), 7);
    EXPECT_EQ(ZVLStdDialog_DeleteLogDialog(&log), 0) << "the handle is still freed";
}

}  // namespace
