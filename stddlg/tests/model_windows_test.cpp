// The log and progress windows without a QApplication: update order, line bookkeeping and the
// action buttons' kinds through the recording receivers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogModel.h"
#include "ProgressModel.h"
#include "zv/testsupport/window_recorders.h"

using namespace zv::stddlg;
namespace p = zv::platform;
using zv::testsupport::EventRecorder;
using zv::testsupport::ThreadRecorder;
using zv::testsupport::WindowRecorder;

namespace {

// Writes the setter calls as texts into a single list, so that one comparison checks which setters
// ran, with what and in which order. Handles appear as decimal numbers: 0x10040 as 65600.
struct RecordingView final : ProgressView {
    std::vector<std::string> calls;
    // Adding a null pointer to a std::string is undefined, so the view relies on
    // applyProgressUpdate() holding null texts back.
    void setCaption(const char* t) override { calls.push_back(std::string("caption ") + t); }
    void setText(int id, const char* t) override { calls.push_back(std::to_string(id) + " " + t); }
    void setIcon(p::HICON i) override {
        calls.push_back("icon " + std::to_string(p::handleValue(i)));
    }
    void setPosition(int position) override {
        calls.push_back("position " + std::to_string(position));
    }
    void setPicture(p::HBITMAP b) override {
        calls.push_back("picture " + std::to_string(p::handleValue(b)));
    }
};

// Fills the fields whatever the mask, so a call missing from the record can come from the mask
// alone.
ZVLProgressUpdateInfo everything(std::uint32_t mask) {
    ZVLProgressUpdateInfo u{};
    u.mask = mask;
    u.caption = "Titel";
    u.text = "Haupttext";
    u.secondLine = "C:\\";
    u.iconLine = "neben dem Icon";
    u.buttonText = "&Abbrechen";
    u.icon = p::handleFromValue<p::HICON>(0x10040);
    u.picture = p::handleFromValue<p::HBITMAP>(0x10044);
    u.position = 50;
    return u;
}

// 0x73 lacks the bits 0x04, 0x08 and 0x80, so the second line, the icon line and the picture are
// left out; 0x100 lies above the eight bits in use.
TEST(ProgressUpdates, FieldsApplyInTheRecordsOrderAndOnlyByMask) {
    const struct {
        std::uint32_t mask;
        std::vector<std::string> calls;
    } cases[] = {
        {0xFF,
         {"caption Titel", "1001 Haupttext", "1004 C:\\", "1003 neben dem Icon", "1000 &Abbrechen",
          "icon 65600", "position 50", "picture 65604"}},
        {0x73, {"caption Titel", "1001 Haupttext", "1000 &Abbrechen", "icon 65600", "position 50"}},
        {0x44, {"1004 C:\\", "position 50"}},
        {0x0, {}},
        {0x100, {}},
    };
    for (const auto& c : cases) {
        RecordingView view;
        applyProgressUpdate(everything(c.mask), view);
        EXPECT_EQ(view.calls, c.calls) << std::hex << c.mask;
    }
}

TEST(ProgressUpdates, NullTextsAndBitmapsAreLeftOutAndPositionsKeepTheRange) {
    ZVLProgressUpdateInfo u{};
    u.mask = 0xFF;
    u.position = -20;
    RecordingView view;
    applyProgressUpdate(u, view);
    // A null icon is still passed on, as 0, unlike a null text or picture, and the position -20 is
    // raised to 0.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"icon 0", "position 0"}));
    u.mask = 0x40;
    u.position = 120;
    RecordingView high;
    applyProgressUpdate(u, high);
    EXPECT_EQ(high.calls, (std::vector<std::string>{"position 100"}));
}

// 25 - 10 = 15 puts the last ten lines in view. With ten lines or fewer the difference is not
// positive, and the top stays at 0.
TEST(LogLines, TwentyFiveLinesWithTheFlagShowLineFifteenAtTheTop) {
    EXPECT_EQ(logTopIndex(25, ZVL_LOG_KEEP_LAST_TEN), 15);
    EXPECT_EQ(logTopIndex(10, ZVL_LOG_KEEP_LAST_TEN), 0);
    EXPECT_EQ(logTopIndex(3, ZVL_LOG_KEEP_LAST_TEN), 0);
    EXPECT_FALSE(logTopIndex(25, 0));
}

// The extent starts at 300, and add() answers the new one when a line is wider, so an equal 450
// changes nothing. The count takes in narrow lines as well.
TEST(LogLines, OnlyAWiderLineWidensTheExtent) {
    LogLines lines(300);
    EXPECT_FALSE(lines.add(120));
    EXPECT_EQ(lines.add(450), 450);
    EXPECT_FALSE(lines.add(449));
    EXPECT_FALSE(lines.add(450));
    EXPECT_EQ(lines.add(451), 451);
    EXPECT_EQ(lines.count(), 5);
}

// Three tabs of 99 take 297 of the 310 pixels, and the rest stays free. No tabs give 0 instead of
// a division by zero.
TEST(LogTabs, WidthsShareTheRow) {
    EXPECT_EQ(logTabWidth(310, 1), 303);
    EXPECT_EQ(logTabWidth(310, 3), 99);
    EXPECT_EQ(logTabWidth(310, 0), 0);
}

TEST(LogTabs, EachKindReachesItsTarget) {
    WindowRecorder window;
    EventRecorder event;
    ThreadRecorder thread;
    // A tab's target is a plain number: a handle's value for windows and events, a thread id for
    // the thread kind.
    const auto target = [](const void* h) { return p::handleValue(h); };
    const ZVLLogTab send{"send", 0, 11, target(window.handle()), p::WM_USER + 1, ZVL_TAB_SEND};
    const ZVLLogTab post{"post", 0, 12, target(window.handle()), p::WM_USER + 2, ZVL_TAB_POST};
    const ZVLLogTab set{"set", 0, 0, target(event.handle()), 0, ZVL_TAB_SET_EVENT};
    const ZVLLogTab toThread{"thread", 0, 14, thread.id(), p::WM_USER + 4, ZVL_TAB_POST_THREAD};
    // The window exists, so it is the kind 4 that makes performLogTab() refuse.
    const ZVLLogTab other{"other", 0, 15, target(window.handle()), p::WM_USER + 5, 4};

    EXPECT_TRUE(performLogTab(send));
    EXPECT_TRUE(performLogTab(post));
    EXPECT_TRUE(performLogTab(set));
    EXPECT_TRUE(performLogTab(toThread));
    EXPECT_FALSE(performLogTab(other));
    const auto got = window.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, p::WM_USER + 1u);
    EXPECT_EQ(got[0].wParam, 11u);
    EXPECT_EQ(got[0].lParam, 0);
    EXPECT_FALSE(got[0].posted);
    EXPECT_EQ(got[1].message, p::WM_USER + 2u);
    EXPECT_TRUE(got[1].posted);
    EXPECT_TRUE(event.isSet());
    // A message posted to a thread arrives in its own time, so the test waits up to 10 seconds;
    // ASSERT keeps messages()[0] from being read on an empty list.
    ASSERT_TRUE(thread.waitFor(1, std::chrono::seconds(10)));
    EXPECT_EQ(thread.messages()[0].message, p::WM_USER + 4u);
    EXPECT_EQ(thread.messages()[0].wParam, 14u);
}

TEST(LogTabs, TargetsThatAreNotThereChangeNothing) {
    WindowRecorder window;
    const std::uint32_t eventAsTarget = p::handleValue(window.handle());  // a window, no event
    // The targets are no handle at all, an unknown window, a window given as an event, and an
    // unknown thread.
    const ZVLLogTab cases[] = {
        {"", 0, 0, 0, p::WM_USER, ZVL_TAB_SEND},
        {"", 0, 0, 0x7FFFFFF0, p::WM_USER, ZVL_TAB_POST},
        {"", 0, 0, eventAsTarget, 0, ZVL_TAB_SET_EVENT},
        {"", 0, 0, 0x7FFFFFF0, p::WM_USER, ZVL_TAB_POST_THREAD},
    };
    for (const auto& tab : cases) EXPECT_FALSE(performLogTab(tab)) << tab.kind;
    EXPECT_TRUE(window.messages().empty());
}

}  // namespace
