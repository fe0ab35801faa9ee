// The log window through the built library: a worker logs while the owner deletes the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <thread>

#include "ZVLStdDlg.h"
#include "zv/platform/window_qt.h"

namespace {

// Twenty times over, a worker adds 200 lines to a log window while the thread that created it adds
// lines, runs the event loop and deletes it. The worker keeps its own copy of the handle, so its
// later calls may use a stale one, which must be answered with ZVL_NOT_AVAILABLE.
TEST(LogWindowLifetime, AWorkerLoggingWhileTheOwnerDeletesNeverTouchesAFreedWindow) {
    for (int round = 0; round < 20; ++round) {
        ZVLLogInfo info{};
        info.flags = ZVL_LOG_KEEP_LAST_TEN;
        ZVLStdDialogHandle* log = nullptr;
        ASSERT_EQ(ZVLStdDialog_CreateLogDialog(&info, &log), 0);
        ZVLStdDialogHandle* const shared = log;  // the worker's copy outlives the delete
        std::atomic<bool> started{false};
        std::atomic<int> refused{0};
        std::thread worker([&] {
            for (int i = 0; i < 200; ++i) {
                const int rc = ZVLStdDialog_AddLogEntry(shared, "line from the worker");
                if (rc == ZVL_NOT_AVAILABLE) ++refused;
                EXPECT_TRUE(rc == ZVL_OK || rc == ZVL_NOT_AVAILABLE) << rc;
                // Set after the first call has returned, so the owner's delete cannot come before
                // the worker has logged at least once.
                started = true;
            }
        });
        while (!started) std::this_thread::yield();
        for (int i = 0; i < 3; ++i) {
            ZVLStdDialog_AddLogEntry(log, "line from the owner");
            QApplication::processEvents();
        }
        ASSERT_EQ(ZVLStdDialog_DeleteLogDialog(&log), 0);
        EXPECT_EQ(log, nullptr);
        worker.join();
        // Handles events that the worker's calls may have left behind, now that the window is
        // gone.
        QApplication::processEvents();
        EXPECT_EQ(ZVLStdDialog_AddLogEntry(shared, "after"), ZVL_NOT_AVAILABLE);
    }
}

}  // namespace
