// The progress window in-process on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "ProgressDialog.h"
#include "ZVLStdDlg.h"
#include "widget_support.h"
#include "zv/testsupport/scripted_user.h"
#include "zv/testsupport/window_recorders.h"

using namespace zv::stddlg;
using namespace zv::stddlg::testing;
namespace p = zv::platform;

namespace {

// Opens the progress window through the exported create, update and destroy functions and inspects
// the widget found under id 129. Apart from the modal test, create returns at once, so the window
// can be checked between calls and stays until the caller destroys the handle. A mask in the
// update record selects the fields that are applied. A HostPage as parent receives the message
// that the button posts. Null arguments to create or destroy give 4; stale, copied or wrong-kind
// handles give 7.
TEST(ProgressWindow, OpensEmptiedWithTheInitialUpdateAndShowsWhatTheFlagsSay) {
    HostPage page;
    QPixmap iconPixmap(16, 16);
    iconPixmap.fill(Qt::blue);
    const HICON icon = p::createIcon(QIcon(iconPixmap));
    ZVLProgressUpdateInfo opening{
        37, 0x73, "Suche", "Bitte warten", nullptr, nullptr, "&Abbrechen", icon, nullptr, 0, {}};
    // Bit 0x400 shows the button and 0x800 the icon. The first row, 0x1E00, contains both and also
    // 0x200, so it shows everything and disables the parent.
    const struct {
        std::uint32_t flags;
        bool button;
        bool icon;
    } cases[] = {
        {0x1E00, true, true}, {0x200, false, false}, {0x400, true, false}, {0x800, false, true}};
    for (const auto& c : cases) {
        ZVLProgressCreateInfo info{
            sizeof(ZVLProgressCreateInfo), page.handle(), c.flags, 3031, 0, 0, &opening};
        ZVLStdDialogHandle* h = nullptr;
        ASSERT_EQ(ZVLStdDialogCreateProgressDialog(&h, &info), 0);
        ASSERT_TRUE(h);
        auto* d = static_cast<CProgressDialog*>(topLevel(129));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->button()->isVisible(), c.button) << std::hex << c.flags;
        EXPECT_EQ(d->item<QLabel>(1005)->isVisible(), c.icon);
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Suche"));
        EXPECT_EQ(d->text(1001)->text(), QStringLiteral("Bitte warten"));
        EXPECT_EQ(d->text(1004)->text(), QString()) << "placeholders cleared";
        EXPECT_EQ(d->text(1003)->text(), QString());
        EXPECT_EQ(d->button()->text(), QStringLiteral("&Abbrechen"));
        EXPECT_EQ(d->bar()->value(), 0);
        EXPECT_EQ(page.widget().isEnabled(), !(c.flags & 0x200)) << "0x200 disables the parent";
        // Destroying the window inside the loop re-enables the parent and removes the window, so
        // the next round's topLevel(129) finds its own window.
        ASSERT_EQ(ZVLStdDialogDestroyProgressDialog(&h), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(page.widget().isEnabled());
        EXPECT_EQ(topLevel(129), nullptr);
    }
    // The icon is the caller's and serves all four rows, so it is released after the last window
    // has gone.
    p::destroyIcon(icon);
}

// The create record carries the button's message, 3031, and the value 99, which comes back as its
// lParam.
TEST(ProgressWindow, UpdatesPumpAndTheButtonPostsTheCallersMessage) {
    HostPage page;
    ZVLProgressCreateInfo info{
        sizeof(ZVLProgressCreateInfo), page.handle(), 0x1E00, 3031, 99, 0, nullptr};
    ZVLStdDialogHandle* h = nullptr;
    ASSERT_EQ(ZVLStdDialogCreateProgressDialog(&h, &info), 0);
    auto* d = static_cast<CProgressDialog*>(topLevel(129));
    ASSERT_TRUE(d);
    ZVLProgressUpdateInfo half{};
    // Bit 0x40 stands for the position, so the bar moves to 50. The second record holds 90 but has
    // no bits set, and the bar stays put.
    half.mask = 0x40;
    half.position = 50;
    EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(h, &half), 0);
    EXPECT_EQ(d->bar()->value(), 50);
    ZVLProgressUpdateInfo nothing{};
    nothing.position = 90;
    EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(h, &nothing), 0);
    EXPECT_EQ(d->bar()->value(), 50) << "mask 0 changes nothing";

    QTest::mouseClick(d->button(), Qt::LeftButton);
    EXPECT_TRUE(page.messages.empty()) << "posted, not sent";
    // The click just queued the message; this delivers it to the page.
    QApplication::processEvents();
    ASSERT_EQ(page.messages, (std::vector<std::uint32_t>{3031}));
    EXPECT_EQ(page.lParams[0], 99);
    EXPECT_TRUE(d->isVisible()) << "the window stays open";
    const std::string shot = screenshot(d, "progress_window.png");
    EXPECT_FALSE(shot.empty());
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&h), 0);
}

// The picture and the icon have different solid colours, so their pixels can be counted separately
// in the rendered window.
TEST(ProgressWindow, PictureAndIconComeFromTheCallersHandles) {
    QPixmap picture(40, 30);
    picture.fill(QColor(200, 30, 30));
    QPixmap iconPixmap(20, 20);
    iconPixmap.fill(QColor(30, 200, 30));
    const HBITMAP bitmap = p::createBitmap(picture);
    const HICON icon = p::createIcon(QIcon(iconPixmap));
    ZVLProgressUpdateInfo opening{};
    opening.mask = ZVL_UPDATE_PICTURE | ZVL_UPDATE_ICON | ZVL_UPDATE_ICON_LINE;
    opening.picture = bitmap;
    opening.icon = icon;
    opening.iconLine = "neben dem Icon";
    ZVLProgressCreateInfo info{
        sizeof(ZVLProgressCreateInfo), nullptr, 0x800 | 0x2000, 0, 0, 0, &opening};
    ZVLStdDialogHandle* h = nullptr;
    ASSERT_EQ(ZVLStdDialogCreateProgressDialog(&h, &info), 0);
    auto* d = static_cast<CProgressDialog*>(topLevel(129));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text(1001)->pixmap().size(), QSize(40, 30));
    EXPECT_EQ(d->text(1003)->text(), QStringLiteral("neben dem Icon"));
    // Renders the window to an image in its own coordinates, so a label's geometry can be used
    // directly as the area to search.
    const QImage image = d->grab().toImage();
    // The picture has 40 x 30 = 1200 pixels, so more than 1000 means nearly all of it is visible.
    // The icon has 20 x 20 = 400 and is asked for just over 100.
    EXPECT_GT(pixelsOf(image, d->text(1001)->geometry(), QColor(200, 30, 30)), 1000)
        << "the picture in the frame of 1001";
    EXPECT_GT(pixelsOf(image, d->item<QLabel>(1005)->geometry(), QColor(30, 200, 30)), 100);
    screenshot(d, "progress_picture.png");
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&h), 0);
    EXPECT_FALSE(p::bitmapPixmap(bitmap).isNull()) << "the caller's bitmap stays the caller's";
    p::deleteBitmap(bitmap);
    p::destroyIcon(icon);
}

// Flag 0x100 makes create run the window to its end, so there is nothing left to hand back. This
// is why the scripted user is queued before the call.
TEST(ProgressWindow, ModalRunLeavesNoHandle) {
    ZVLProgressUpdateInfo opening{};
    opening.mask = 0x2;
    opening.text = "modal";
    ZVLProgressCreateInfo info{sizeof(ZVLProgressCreateInfo), nullptr, 0x100, 0, 0, 0, &opening};
    // Starts as a non-null dummy, so the null found afterwards must have been written by the call.
    ZVLStdDialogHandle* h = reinterpret_cast<ZVLStdDialogHandle*>(0x1);
    zv::testsupport::ScriptedUser user;
    user.inDialog(129)
        .then([](QWidget* w) {
            EXPECT_EQ(static_cast<CProgressDialog*>(w)->text(1001)->text(),
                      QStringLiteral("modal"));
        })
        .key(0, Qt::Key_Escape);
    // The result is 0 although Escape ended the window; the way it closed is not reported as a
    // failure.
    EXPECT_EQ(ZVLStdDialogCreateProgressDialog(&h, &info), 0);
    EXPECT_EQ(h, nullptr);
    // Confirms that the script ran to its end, so the text check inside it was really made.
    EXPECT_TRUE(user.done());
}

// Destroy tells two cases apart: a null handle gives 4, while a non-null one that the library does
// not know gives 7.
TEST(ProgressWindow, BadHandlesGetTheirCodesAndChangeNothing) {
    ZVLProgressCreateInfo info{sizeof(ZVLProgressCreateInfo), nullptr, 0x400, 1, 0, 0, nullptr};
    ZVLStdDialogHandle* h = nullptr;
    EXPECT_EQ(ZVLStdDialogCreateProgressDialog(nullptr, &info), 4);
    EXPECT_EQ(ZVLStdDialogCreateProgressDialog(&h, nullptr), 4);
    ZVLProgressUpdateInfo u{};
    EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(nullptr, &u), 7);
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(nullptr), 4);
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&h), 4);

    ASSERT_EQ(ZVLStdDialogCreateProgressDialog(&h, &info), 0);
    ZVLStdDialogHandle* stale = h;
    // The copy has the same contents but another address, so a handle is recognised by where it
    // is, not by what it holds.
    ZVLStdDialogHandle forged = *h;  // a copy is no handle of the library
    ZVLStdDialogHandle* forgedPtr = &forged;
    EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(h, nullptr), 7);
    EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(&forged, &u), 7);
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&forgedPtr), 7);
    // A refused destroy leaves the caller's pointer alone; it is cleared only on success.
    EXPECT_EQ(forgedPtr, &forged);
    EXPECT_EQ(ZVLStdDialog_AddLogEntry(h, "wrong kind"), 7);
    EXPECT_EQ(ZVLStdDialog_DeleteLogDialog(&h), 7);
    ASSERT_EQ(h, stale) << "a wrong-kind delete frees nothing";
    EXPECT_TRUE(topLevel(129));
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&h), 0);
    EXPECT_EQ(ZVLStdDialogUpdateProgressInfo(stale, &u), 7);
    EXPECT_EQ(ZVLStdDialogDestroyProgressDialog(&stale), 7);
}

}  // namespace
