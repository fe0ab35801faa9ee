// The dialogs and their threads: the thread messages, the PIN dialog's countdown, and the modal
// questions with the helper's answers and without a display.
#include "reader/Dialogs.h"

#include <gtest/gtest.h>

#include "reader/tests/TestSupport.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/clock.h"

namespace zv::bnkseal {
namespace {

using zvtest::DialogEnvironment;

// The values of one field of a window, in the order the helper got them.
std::vector<std::string> fieldValues(const std::vector<std::string>& lines,
                                     const std::string& field) {
    // Reads lines such as "SET 1 keys **". The test rfind("SET ", 0) == 0 holds only at the start
    // of a line, so other commands are passed over.
    std::vector<std::string> values;
    for (const std::string& l : lines) {
        const auto at = l.find(" " + field + " ");
        if (l.rfind("SET ", 0) == 0 && at != std::string::npos) {
            // Skips the field name and the blank on either side of it: in "SET 1 keys **" the
            // match is at 5, and 5 + 4 + 2 = 11 is the first star.
            values.push_back(l.substr(at + field.size() + 2));
        } else if (l.rfind("SET ", 0) == 0 && l.size() > field.size() &&
                   l.compare(l.size() - field.size() - 1, field.size() + 1, " " + field) == 0) {
            // An empty value leaves the line ending in the field name with no blank after it, so
            // the first search misses it. It is kept as "" because clearing a field is a message
            // the tests count.
            values.push_back("");
        }
    }
    return values;
}

TEST(PinEntryDialog, KeyMessagesEchoWithoutDigits) {
    testing::isolateEnvironment();
    DialogEnvironment dialogs;
    // A global the dialog thread works with, so it is set before the thread starts and put back
    // after the block has ended it.
    g_pinTimerInterval = 0;
    {
        UiThread t(pinEntryThreadProc);
        t.post(UITHREAD_MSG_SETTEXT, 1, "Bitte PIN eingeben");
        // 0 adds a star, 1 takes one away and 2 clears. After three zeros the field goes "***",
        // "**", "". The next 1 finds it empty and sends nothing, 0 gives "*", and 7 is ignored:
        // eight messages, six values.
        for (std::uintptr_t key : {0, 0, 0, 1, 2, 1, 0, 7}) t.post(UITHREAD_MSG_KEY, key);
    }
    g_pinTimerInterval = 1000;
    // Read after the block, so that the CLOSE sent at the end of the thread is among the lines.
    const auto lines = dialogs.synced();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(" pinentry"), std::string::npos);
    EXPECT_EQ(fieldValues(lines, "keys"),
              (std::vector<std::string>{"*", "**", "***", "**", "", "*"}));
    EXPECT_EQ(fieldValues(lines, "label"), std::vector<std::string>{"PIN Eingabe:"});
    EXPECT_EQ(fieldValues(lines, "text"), std::vector<std::string>{"Bitte PIN eingeben"});
    EXPECT_EQ(lines.back().rfind("CLOSE ", 0), 0u);
}

TEST(PinEntryDialog, CountsDownAndClosesItselfAtTheTickAfterZero) {
    testing::isolateEnvironment();
    DialogEnvironment dialogs;
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock guard(clock);
    g_pinCountdownSeconds = 34;
    g_pinCountdownEnabled = 1;
    // An empty label must send no label line at all, which is checked below. The usual text is put
    // back before the checks, since the label is shared by the tests.
    g_pinDialogLabel.store("");
    {
        UiThread t(pinEntryThreadProc);
        // The thread ends by itself 35 ticks after the start; the close then finds it gone.
        for (int i = 0; i < 10000 && g_pinCountdownSeconds.load() >= 0; ++i) {
            clock.sleepFor(std::chrono::milliseconds(100));
        }
        // Two more virtual seconds after the counter has gone below zero, so that a surplus tick
        // would show up as an extra timer value.
        clock.sleepFor(std::chrono::milliseconds(2000));
    }
    g_pinDialogLabel.store("PIN Eingabe:");
    const auto lines = dialogs.synced();
    std::vector<std::string> expected;
    // The start value itself is shown, so 34 down to 0 makes 35 values. The tick after the 0 shows
    // nothing, leaves the counter at -1 and closes the window.
    for (int s = 34; s >= 0; --s) expected.push_back(std::to_string(s));
    EXPECT_EQ(fieldValues(lines, "timer"), expected);
    EXPECT_EQ(g_pinCountdownSeconds.load(), -1);
    EXPECT_TRUE(fieldValues(lines, "label").empty());
    // Exactly one CLOSE: the dialog's own. Ending the UiThread object afterwards must not add a
    // second.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("CLOSE ", 0) == 0; }),
              1);
    g_pinCountdownSeconds = 33;
}

TEST(PinEntryDialog, WithoutCountdownTheTimerStaysEmpty) {
    testing::isolateEnvironment();
    DialogEnvironment dialogs;
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock guard(clock);
    g_pinCountdownEnabled = 0;
    g_pinCountdownSeconds = 2;
    {
        UiThread t(pinEntryThreadProc);
        // With the countdown on, a start value of 2 would have closed the dialog after three
        // ticks, so ten seconds are well past that point.
        clock.sleepFor(std::chrono::seconds(10));
        // post returns true while the thread still takes messages and false once it has ended,
        // which makes it the probe for a running dialog.
        EXPECT_TRUE(t.post(UITHREAD_MSG_KEY, 0)) << "still running";
    }
    g_pinCountdownEnabled = 1;
    g_pinCountdownSeconds = 33;
    EXPECT_TRUE(fieldValues(dialogs.synced(), "timer").empty());
}

TEST(Notification, TakesItsTextAndClosesOnTheMessage) {
    testing::isolateEnvironment();
    DialogEnvironment dialogs;
    {
        UiThread t(notificationThreadProc);
        t.post(UITHREAD_MSG_SETTEXT, 1, "Signatur-PIN OK.");
        // A long text must reach the helper uncut and in one line.
        t.post(UITHREAD_MSG_SETTEXT, 1, std::string(300, 'x'));
    }
    const auto lines = dialogs.synced();
    ASSERT_EQ(lines.size(), 5u) << "open, raise, two texts, close";
    EXPECT_NE(lines[0].find(" notification"), std::string::npos);
    EXPECT_EQ(fieldValues(lines, "text"),
              (std::vector<std::string>{"Signatur-PIN OK.", std::string(300, 'x')}));
}

TEST(Notification, AMessageToAnEndedThreadIsDroppedWithoutHarm) {
    testing::isolateEnvironment();
    DialogEnvironment dialogs(DialogEnvironment::Peer::Headless);
    UiThread t(notificationThreadProc);
    t.close();
    EXPECT_FALSE(t.post(UITHREAD_MSG_SETTEXT, 1, "gone"));
    // A second close on an ended thread must do nothing, and the destructor still follows it.
    t.close();
}

TEST(ModalDialogs, AnswersOfTheHelperAndWithoutDisplay) {
    testing::isolateEnvironment();
    {
        // One answer for each DoModal below, in that order: ok, timeout, and ok with a typed
        // value. A timeout counts as cancelled, and the value after "ok" ends up in the dialog's
        // text.
        DialogEnvironment dialogs({"ASK result ok", "ASK result timeout", "ASK result ok 1234"});
        C_ConfirmDlg confirm;
        confirm.text = "Signatur soll erzeugt werden?";
        confirm.timeout = 20000;
        EXPECT_EQ(confirm.DoModal(), IDOK);
        EXPECT_EQ(confirm.DoModal(), IDCANCEL);
        C_OldCsaPinDlg old;
        EXPECT_EQ(old.DoModal(), IDOK);
        EXPECT_EQ(old.text, "1234");
        const auto lines = dialogs.synced();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "ASK 1 20000"), lines.end());
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) {
                                   return l.find(" password") != std::string::npos;
                               }),
                  lines.end());
    }
    {
        // No display: at once, as cancelled.
        DialogEnvironment headless(DialogEnvironment::Peer::Headless);
        zv::platform::VirtualClock clock;
        zv::platform::ScopedClock guard(clock);
        C_ConfirmDlg confirm;
        confirm.timeout = 20000;
        EXPECT_EQ(confirm.DoModal(), IDCANCEL);
        C_PukNumberDlg puk;
        EXPECT_EQ(puk.DoModal(), IDCANCEL);
        // A dialog that waited out its 20000 ms on this clock would push elapsed() to 20 seconds,
        // without the test itself taking that long.
        EXPECT_LT(clock.elapsed(), std::chrono::seconds(1));
    }
}

}  // namespace
}  // namespace zv::bnkseal
