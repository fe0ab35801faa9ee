// The built library's boundary: exactly its exports, and no window from another thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstring>
#include <thread>

#include "ZVLStdDlg.h"
#include "zv/testsupport/exports.h"

namespace {

// Checks the boundary of the built library from two sides. The first test compares the names
// exported by the shared object with a fixed set, so both an extra and a missing name fail. The
// second keeps a log window and a progress window alive on the test's own thread while another
// thread calls the window exports. Each of those calls must be refused without touching the
// windows or the caller's data, and the first thread then destroys both windows itself.
TEST(LibraryBoundary, ExportsExactlyItsThirtyFiveFunctions) {
    EXPECT_EQ(zv::testsupport::exportedNames(ZV_STDDLG_SO),
              (std::set<std::string>{"DllCanUnloadNow",
                                     "DllGetClassObject",
                                     "DllRegisterServer",
                                     "ZVLStdDialogCloseFlexHandle",
                                     "ZVLStdDialogCreateFlexHandle",
                                     "ZVLStdDialogCreateProgressDialog",
                                     "ZVLStdDialogDestroyProgressDialog",
                                     "ZVLStdDialogFlexAddItem",
                                     "ZVLStdDialogFlexGetItemData",
                                     "ZVLStdDialogFlexGetItemStrValue",
                                     "ZVLStdDialogFlexGetItemdwValue",
                                     "ZVLStdDialogFlexSetItemData",
                                     "ZVLStdDialogFlexSetItemStrValue",
                                     "ZVLStdDialogFlexSetItemdwValue",
                                     "ZVLStdDialogFlexShowDialog",
                                     "ZVLStdDialogGetAccount",
                                     "ZVLStdDialogShowTBlobList",
                                     "ZVLStdDialogUpdateProgressInfo",
                                     "ZVLStdDialog_AddLogEntry",
                                     "ZVLStdDialog_AddSelItem",
                                     "ZVLStdDialog_ChangeLogInfo",
                                     "ZVLStdDialog_CreateLogDialog",
                                     "ZVLStdDialog_DeleteLogDialog",
                                     "ZVLStdDialog_FlexibleConfig",
                                     "ZVLStdDialog_FreeSelItems",
                                     "ZVLStdDialog_GetGlobalResource",
                                     "ZVLStdDialog_GetLogInfo",
                                     "ZVLStdDialog_GetSelItemData",
                                     "ZVLStdDialog_HexDump",
                                     "ZVLStdDialog_Input",
                                     "ZVLStdDialog_SelectOneOfNItems",
                                     "ZVLStdDialog_SelectOneOfNItemsEx",
                                     "ZVLStdDialog_SelectTreeItems",
                                     "ZVLStdDialog_ServeLog",
                                     "ZVLStdDialog_SetGlobalResource"}));
}

// The refusal code depends on the export: 7 for the progress, log handle, account and list viewer
// calls, 6 for creating a log and for the tree selection, 1 for input, selection, hex dump and
// showing a property set.
TEST(LibraryBoundary, OffTheGuiThreadWindowExportsAnswerAtOnceAndChangeNothing) {
    ZVLLogInfo info{};
    ZVLStdDialogHandle* log = nullptr;
    // Both windows must exist before the thread starts, so that the refusals below come from the
    // calling thread and not from a missing handle. ASSERT ends the test before the thread is
    // started if a window could not be made.
    ASSERT_EQ(ZVLStdDialog_CreateLogDialog(&info, &log), 0);
    ZVLProgressCreateInfo progressInfo{
        sizeof(ZVLProgressCreateInfo), nullptr, 0x400, 1, 0, 0, nullptr};
    ZVLStdDialogHandle* progress = nullptr;
    ASSERT_EQ(ZVLStdDialogCreateProgressDialog(&progress, &progressInfo), 0);
    std::thread other([&] {
        ZVLStdDialogHandle* h = nullptr;
        EXPECT_EQ(ZVLStdDialogCreateProgressDialog(&h, &progressInfo), 7);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(ZVLStdDialog_CreateLogDialog(&info, &h), 6);
        ZVLProgressUpdateInfo u{};
        EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(progress, &u), 7);
        // Destroy takes the address of the caller's pointer and sets it to null on success.
        // Working on a copy keeps progress intact for the later calls, and an unchanged copy shows
        // that the refused call wrote nothing.
        ZVLStdDialogHandle* p = progress;
        EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&p), 7);
        EXPECT_EQ(p, progress) << "nothing freed";
        // The same copy is made for the log: delete must answer 7 and leave the pointer, so the
        // ServeLog call after it still gets a live handle.
        ZVLStdDialogHandle* l = log;
        EXPECT_EQ(ZVLStdDialog_DeleteLogDialog(&l), 7);
        EXPECT_EQ(l, log);
        EXPECT_EQ(ZVLStdDialog_ServeLog(log), 7);
        char buffer[4] = "abc";
        EXPECT_EQ(ZVLStdDialog_Input(nullptr, "", "", "x", buffer, 4, 0, 0), 1);
        EXPECT_STREQ(buffer, "abc");
        ZVLSelItem items[] = {{"a", 1, 0}};
        EXPECT_EQ(ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 1, 0, -1), 1);
        ZVLAccountInfo account{};
        EXPECT_EQ(ZVLStdDialogGetAccount(nullptr, "", "", &account, 0, 0), 7);
        std::uint8_t data[2] = {1, 2};
        EXPECT_EQ(ZVLStdDialog_HexDump(nullptr, "", data, 2, 0, -1), 1);
        EXPECT_EQ(ZVLStdDialog_SelectTreeItems(nullptr, "", "", nullptr, 0, 0, 0, 0), 6);
        ZVLStdDialogHandle* flex = nullptr;
        EXPECT_EQ(ZVLStdDialogCreateFlexHandle(&flex), 0) << "a property set needs no window";
        EXPECT_EQ(ZVLStdDialogFlexShowDialog(flex, nullptr, "", "", 0, 0), 1);
        EXPECT_EQ(ZVLStdDialogCloseFlexHandle(&flex), 0);
        EXPECT_EQ(ZVLStdDialogShowTBlobList(nullptr, "", "", nullptr, nullptr, 0x80000, 0), 7);
    });
    // The thread uses info, progressInfo and both handles by reference, so it must have ended
    // before they are destroyed.
    other.join();
    // The answer 0 for both handles shows that the refused attempts of the other thread left the
    // windows alive and still owned by this one.
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&progress), 0);
    EXPECT_EQ(ZVLStdDialog_DeleteLogDialog(&log), 0);
}

}  // namespace
