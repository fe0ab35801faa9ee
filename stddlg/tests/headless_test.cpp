// The built library linked by a program without a QApplication: every export that needs a
// window answers its code at once, the rest works as ever.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZVLStdDlg.h"
#include "zv/testsupport/fork.h"

namespace {

using zv::testsupport::exitStatus;
using zv::testsupport::forkChild;

// A forked child without a QApplication makes the calls and counts each unmet expectation, and the
// count is its return value, which the parent compares with 0. Counting replaces gtest's own
// checks there, because a failure recorded in a child process does not reach the parent. The
// window exports come first: they must answer 1, 6 or 7 and leave the caller's data as it was.
// Then come the exports that need no window, which must give full results.
TEST(LoadedLibrary, WithoutAQApplicationEveryWindowExportAnswersAtOnce) {
    const int status = exitStatus(forkChild([] {
        int failures = 0;
        const auto expect = [&failures](bool ok) { failures += ok ? 0 : 1; };
        // The start value is not null, so the null check after the create call holds only if the
        // export itself cleared h.
        ZVLStdDialogHandle* h = reinterpret_cast<ZVLStdDialogHandle*>(0x1);
        ZVLProgressCreateInfo progress{
            sizeof(ZVLProgressCreateInfo), nullptr, 0x400, 1, 0, 0, nullptr};
        expect(ZVLStdDialogCreateProgressDialog(&h, &progress) == 7 && h == nullptr);
        ZVLLogInfo log{};
        expect(ZVLStdDialog_CreateLogDialog(&log, &h) == 6 && h == nullptr);
        char buffer[8] = "keep";
        expect(ZVLStdDialog_Input(nullptr, "", "", "x", buffer, 8, 0, 0) == 1);
        expect(std::strcmp(buffer, "keep") == 0);
        ZVLAccountInfo account{};
        account.minName = 3;
        expect(ZVLStdDialogGetAccount(nullptr, "", "", &account, 0, 0) == 7);
        expect(account.minName == 3);
        std::uint8_t data[4] = {1, 2, 3, 4};
        expect(ZVLStdDialog_HexDump(nullptr, "", data, 4, ZVL_HEX_COPY_BACK, -1) == 1);
        // The state is 1 before the call and must still be 1 after it, since a refused selection
        // writes nothing back.
        ZVLSelItem items[] = {{"a", 1, 1}};
        expect(ZVLStdDialog_SelectOneOfNItems(nullptr, "", "", items, 1, 0, -1) == 1);
        expect(items[0].state == 1);
        ZVLTreeNode node{};
        expect(ZVLStdDialog_SelectTreeItems(nullptr, "", "", &node, 0, 0, 0, 0) == 6);
        expect(ZVLStdDialog_AddLogEntry(nullptr, "x") == 7);
        expect(ZVLStdDialogUpdateProgressInfo(nullptr, nullptr) == 7);
        // A property set can be created, filled and closed without a window. Only the show call in
        // the middle is refused, and the handle is still valid for the close after it.
        ZVLStdDialogHandle* flex = nullptr;
        expect(ZVLStdDialogCreateFlexHandle(&flex) == 0 && flex != nullptr);
        expect(ZVLStdDialogFlexAddItem(flex, 1, ZVL_FLEX_TEXT, "x") == 0);
        expect(ZVLStdDialogFlexShowDialog(flex, nullptr, "", "", 0, 0) == 1);
        expect(ZVLStdDialogCloseFlexHandle(&flex) == 0 && flex == nullptr);
        expect(ZVLStdDialogShowTBlobList(nullptr, "", "", nullptr, nullptr, 0x80000, 0) == 7);
        // What needs no window works as ever.
        ZVLSelItem* list = nullptr;
        std::int16_t count = 0;
        expect(ZVLStdDialog_AddSelItem("x", 5, 1, &list, &count) == 0 && count == 1);
        std::int32_t value = 0;
        expect(ZVLStdDialog_GetSelItemData(list, count, 1, &value) == 0 && value == 5);
        expect(ZVLStdDialog_FreeSelItems(&list, count) == 1 && list == nullptr);
        expect(ZVLStdDialog_SetGlobalResource(1, 0, 2) == 4);
        expect(ZVLStdDialog_GetGlobalResource(6, 0) == 0xDEDAD7);
        expect(ZVLStdDialog_FlexibleConfig(nullptr) == 7);
        // object starts as the address of value, so null afterwards shows that the refused class
        // request wrote to it.
        void* object = &value;
        const ZVLGUID any{1, 2, 3, {4}};
        expect(DllGetClassObject(&any, &any, &object) == ZVL_CLASS_E_CLASSNOTAVAILABLE &&
               object == nullptr);
        expect(DllCanUnloadNow() == ZVL_S_OK && DllRegisterServer() == ZVL_S_OK);
        return failures;
    }));
    EXPECT_EQ(status, 0) << "failed expectations in the child";
}

}  // namespace
