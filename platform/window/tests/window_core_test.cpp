// Handles, messages and events without a GUI toolkit, through the plain recorders.
#include <gtest/gtest.h>

#include <thread>

#include "zv/platform/window.h"
#include "zv/platform/window_template.h"
#include "zv/testsupport/window_recorders.h"

using namespace zv::platform;
using zv::testsupport::EventRecorder;
using zv::testsupport::ThreadRecorder;
using zv::testsupport::WindowRecorder;

namespace {

// An upper limit, not a delay: waits that succeed end early, and only a failing test takes this
// long.
constexpr auto kWait = std::chrono::seconds(10);

// A handle has a pointer type, but its value must fit a 32-bit field and still name the same
// window when read back.
TEST(WindowHandles, FitIn32BitsAndComeBackWholeFromThem) {
    WindowRecorder a;
    WindowRecorder b;
    EventRecorder e;
    for (const void* h :
         {static_cast<const void*>(a.handle()), static_cast<const void*>(b.handle()),
          static_cast<const void*>(e.handle())}) {
        const auto raw = reinterpret_cast<std::uintptr_t>(h);
        EXPECT_NE(raw, 0u);
        EXPECT_LE(raw, 0xFFFFFFFFu);
    }
    EXPECT_NE(a.handle(), b.handle());
    const std::uint32_t carried = handleValue(a.handle());  // as a u32 field of a record
    EXPECT_TRUE(isWindow(handleFromValue<HWND>(carried)));
    // Posting through the rebuilt handle must reach a and leave b empty, which shows that the
    // value names one particular window.
    postMessage(handleFromValue<HWND>(carried), WM_USER + 1, 2, 3);
    ASSERT_EQ(a.messages().size(), 1u);
    EXPECT_TRUE(b.messages().empty());
}

// Each call must fail quietly on a null handle, a handle whose window is gone, a handle of another
// kind, and a number that names nothing.
TEST(WindowHandles, NullStaleAndWrongKindHandlesReachNothing) {
    HWND stale;
    {
        // Leaving this block unregisters the window, so stale holds a handle that was valid a
        // moment before.
        WindowRecorder gone;
        stale = gone.handle();
        EXPECT_TRUE(isWindow(stale));
    }
    EventRecorder event;
    const HWND eventAsWindow = handleFromValue<HWND>(handleValue(event.handle()));
    for (HWND h :
         {static_cast<HWND>(nullptr), stale, eventAsWindow, handleFromValue<HWND>(0x7FFFFFF0)}) {
        EXPECT_FALSE(isWindow(h));
        // 0 is also what a live window gives when no answer is set, so the isWindow() check above
        // is what tells the two apart.
        EXPECT_EQ(sendMessage(h, WM_USER), 0);
        EXPECT_FALSE(postMessage(h, WM_USER));
        EXPECT_FALSE(enableWindow(h, false));
        EXPECT_FALSE(isWindowEnabled(h));
        Rect r;
        EXPECT_FALSE(getWindowRect(h, &r));
    }
    WindowRecorder w;
    const HANDLE windowAsEvent = handleFromValue<HANDLE>(handleValue(w.handle()));
    EXPECT_FALSE(setEvent(windowAsEvent));
    EXPECT_EQ(waitForSingleObject(windowAsEvent, std::chrono::milliseconds(0)), WAIT_FAILED);
    EXPECT_FALSE(closeHandle(windowAsEvent));
    EXPECT_TRUE(isWindow(w.handle())) << "closing it as an event changed nothing";
}

// The -1 in lParam checks that the sign survives, and the thread id that a send to this recorder
// runs on the caller's thread.
TEST(WindowMessages, SendAnswersAndPostIsRecordedAsPosted) {
    WindowRecorder w;
    w.answer(WM_USER + 7, 42);
    EXPECT_EQ(sendMessage(w.handle(), WM_USER + 7, 1, -1), 42);
    EXPECT_TRUE(postMessage(w.handle(), WM_CLOSE));
    const auto got = w.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, WM_USER + 7u);
    EXPECT_EQ(got[0].wParam, 1u);
    EXPECT_EQ(got[0].lParam, -1);
    EXPECT_FALSE(got[0].posted);
    EXPECT_EQ(got[0].thread, currentThreadId());
    EXPECT_TRUE(got[1].posted);
    EXPECT_EQ(got[1].message, WM_CLOSE);
}

TEST(WindowMessages, EnableAnswersWhetherTheWindowWasDisabled) {
    WindowRecorder w;
    EXPECT_TRUE(isWindowEnabled(w.handle()));
    // The result is the state before the call, true meaning "was disabled". Disabling an enabled
    // window gives false; disabling it again, or enabling it after that, gives true.
    EXPECT_FALSE(enableWindow(w.handle(), false));
    EXPECT_FALSE(w.enabled());
    EXPECT_TRUE(enableWindow(w.handle(), false));
    EXPECT_TRUE(enableWindow(w.handle(), true));
    EXPECT_TRUE(w.enabled());
    EXPECT_TRUE(setWindowTopmost(w.handle(), true));
    EXPECT_TRUE(windowTarget(w.handle())->topmost());
}

TEST(WindowMessages, PostsFromManyThreadsAllArrive) {
    WindowRecorder w;
    std::vector<std::thread> threads;
    // 4 threads with 50 posts each make the 200 expected below. The exact count catches a message
    // recorded twice as well as one lost.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&w, t] {
            for (int i = 0; i < 50; ++i) postMessage(w.handle(), WM_USER, t, i);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(w.waitFor(200, kWait));
    EXPECT_EQ(w.messages(WM_USER).size(), 200u);
}

TEST(EventHandles, SetWaitResetAndClose) {
    // The first argument selects manual reset, the second the initial state: manual starts unset,
    // autoReset starts set.
    const HANDLE manual = createEvent(true, false);
    const HANDLE autoReset = createEvent(false, true);
    EXPECT_EQ(waitForSingleObject(manual, std::chrono::milliseconds(0)), WAIT_TIMEOUT);
    EXPECT_TRUE(setEvent(manual));
    EXPECT_EQ(waitForSingleObject(manual, std::chrono::milliseconds(0)), WAIT_OBJECT_0);
    // The second wait succeeds too, because a manual-reset event stays set until resetEvent().
    EXPECT_EQ(waitForSingleObject(manual, std::chrono::milliseconds(0)), WAIT_OBJECT_0);
    EXPECT_TRUE(resetEvent(manual));
    EXPECT_EQ(waitForSingleObject(manual, std::chrono::milliseconds(0)), WAIT_TIMEOUT);
    EXPECT_EQ(waitForSingleObject(autoReset, std::chrono::milliseconds(0)), WAIT_OBJECT_0);
    // The wait just before consumed the set state, so this one times out.
    EXPECT_EQ(waitForSingleObject(autoReset, std::chrono::milliseconds(0)), WAIT_TIMEOUT);

    // Taken before the close: closing ends the handle, while this reference keeps the event object
    // itself usable.
    auto held = eventOf(manual);
    EXPECT_TRUE(closeHandle(manual));
    EXPECT_FALSE(closeHandle(manual));
    EXPECT_FALSE(setEvent(manual));
    held->set();  // a holder keeps the event alive after the close
    EXPECT_TRUE(held->isSet());
    EXPECT_TRUE(closeHandle(autoReset));
}

// The outcome does not depend on which thread is first. A set that comes before the wait stays in
// the event until the wait takes it.
TEST(EventHandles, ASetFromAnotherThreadEndsTheWait) {
    EventRecorder e(false);
    std::thread setter([h = e.handle()] { setEvent(h); });
    EXPECT_EQ(waitForSingleObject(e.handle(), kWait), WAIT_OBJECT_0);
    setter.join();
}

TEST(ThreadMessages, APostReachesTheRecordingThread) {
    ThreadRecorder t;
    EXPECT_TRUE(postThreadMessage(t.id(), WM_USER + 3, 9, 0));
    // Has to be an ASSERT, since the lines below index the first message.
    ASSERT_TRUE(t.waitFor(1, kWait));
    EXPECT_EQ(t.messages()[0].message, WM_USER + 3u);
    EXPECT_EQ(t.messages()[0].wParam, 9u);
}

// Horizontal units are multiplied by base.x / 4 and vertical ones by base.y / 8. In the second
// case 235 * 6 / 4 = 352.5 becomes 353, and 40 * 13 / 8 is exactly 65.
TEST(DialogUnits, MapWithTheFontsBaseUnitsRoundingAsWindowsDoes) {
    struct Case {
        Rect units;
        BaseUnits base;
        Rect pixels;
    } const cases[] = {
        {{0, 0, 4, 8}, {6, 13}, {0, 0, 6, 13}},
        {{5, 5, 235, 40}, {6, 13}, {8, 8, 353, 65}},  // 7.5 and 8.125 round to 8
        {{1, 1, 3, 3}, {7, 15}, {2, 2, 5, 6}},        // 1.75, 1.875, 5.25, 5.625
        {{0, 0, 242, 116}, {8, 16}, {0, 0, 484, 232}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mapDialogRect(c.units, c.base), c.pixels)
            << c.units.left << "," << c.units.top << "," << c.units.right << "," << c.units.bottom;
    }
    EXPECT_EQ(mulDiv(-3, 1, 2), -2) << "halves round away from zero";
    EXPECT_EQ(mulDiv(3, 1, -2), -2);
    // A zero divisor gives 0 instead of dividing.
    EXPECT_EQ(mulDiv(5, 5, 0), 0);
    const ControlTemplate c{1000, ControlKind::PushButton, "...", 95, 95, 50, 14};
    // Left is 95 * 6 / 4 = 142.5, so 143, and top 95 * 13 / 8 = 154.375, so 154. Right is 145 * 6
    // / 4 = 217.5, so 218, and bottom 109 * 13 / 8 = 177.125, so 177.
    EXPECT_EQ(controlRect(c, {6, 13}), (Rect{143, 154, 218, 177}));
}

TEST(Colours, ChannelsPackAsColorref) {
    // Red sits in the lowest byte: 215 is 0xD7, 218 is 0xDA and 222 is 0xDE, which gives 0xDEDAD7.
    // This is the reverse of the usual RRGGBB order.
    EXPECT_EQ(rgb(215, 218, 222), 0xDEDAD7u);
    EXPECT_EQ(redOf(0xC8D0D4), 212);
    EXPECT_EQ(greenOf(0xC8D0D4), 208);
    EXPECT_EQ(blueOf(0xC8D0D4), 200);
}

}  // namespace
