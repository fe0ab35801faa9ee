/*
 * Runs DialogWindow, the library's end of the line protocol, against a helper process: mostly a
 * scripted one, steered by rules that pair a verb with what the helper does on it, once the real
 * one. A DialogEnvironment is set up before any window is opened, so the calls meet that
 * environment's helper. What the library sent is read back with env.synced(); what the helper
 * reported shows in isOpen(), cancelled() and ask(), which are read after a sync where the report
 * comes unasked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "scripted_helper_fixture.h"
#include "zv/platform/clock.h"
#include "zv/platform/dialog.h"

namespace {

using namespace std::chrono_literals;
using zv::platform::DialogWindow;
using zv::platform::KeyEcho;
using zv::platform::ModalAnswer;
using zvtest::DialogEnvironment;

TEST(DialogClient, WindowCallsReachTheHelperAsLines) {
    DialogEnvironment env;
    {
        DialogWindow w = DialogWindow::open(zv::platform::kPromptWindow);
        ASSERT_TRUE(w.isOpen());
        const std::string id = std::to_string(w.id());
        w.set("title", "CT-API: Sichere Eingabe der PIN");
        // The text must stay on one line: CR LF goes out as %0D%0A and the percent sign as %25, so
        // "100 %" arrives as "100 %25".
        w.set("text", "Zeile 1\r\nZeile 2 mit 100 %");
        w.set("picture", 104L);
        w.key(KeyEcho::Mark);
        w.key(KeyEcho::Erase);
        w.key(KeyEcho::Clear);
        w.raise();
        // A space would end the field word early and push "field" into the text, so the call must
        // send nothing.
        w.set("bad field", "refused: a field is one word");
        w.close();
        w.set("title", "after close: nothing");
        // The whole list is compared, so a line sent by the refused field or by the call after
        // close() would fail here.
        EXPECT_EQ(env.synced(), (std::vector<std::string>{
                                    "OPEN " + id + " prompt",
                                    "SET " + id + " title CT-API: Sichere Eingabe der PIN",
                                    "SET " + id + " text Zeile 1%0D%0AZeile 2 mit 100 %25",
                                    "SET " + id + " picture 104",
                                    "KEY " + id + " mark",
                                    "KEY " + id + " erase",
                                    "KEY " + id + " clear",
                                    "RAISE " + id,
                                    "CLOSE " + id,
                                }));
    }
    // A window that goes out of scope closes itself.
    std::string id;
    {
        DialogWindow w = DialogWindow::open(zv::platform::kProgressWindow);
        id = std::to_string(w.id());
    }
    // No close() was called, so this line can only come from the destructor; the id was copied
    // because the window is gone by now.
    EXPECT_EQ(env.synced().back(), "CLOSE " + id);
}

TEST(DialogClient, CancelButtonIsReportedToItsWindowOnly) {
    DialogEnvironment env({"OPEN cancel"});
    DialogWindow cancelled = DialogWindow::open(zv::platform::kPromptWindow);
    DialogWindow other = DialogWindow::open(zv::platform::kPromptWindow);
    // CANCEL arrives unasked. PONG follows the handling of every earlier line, so after the sync
    // the report has been read and the flags can be checked.
    ASSERT_TRUE(zv::platform::syncDialogHelper());
    EXPECT_TRUE(cancelled.cancelled());
    EXPECT_TRUE(cancelled.cancelled()) << "the flag stays";
    // The rule is expected to strike the first OPEN only, which makes the order of the two open()
    // calls matter.
    EXPECT_FALSE(other.cancelled());
}

TEST(DialogClient, WindowKindTheHelperRefusesIsNotOpen) {
    DialogEnvironment env({"OPEN gone"});
    DialogWindow w = DialogWindow::open("confirm");
    // open() does not wait for a refusal; GONE is only sure to have been seen after this round
    // trip.
    ASSERT_TRUE(zv::platform::syncDialogHelper());
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(w.ask(20s).answer, ModalAnswer::TimedOut);
    // The kind is a single word of the OPEN line, so one with a space is refused.
    EXPECT_FALSE(DialogWindow::open("two words").isOpen());
}

TEST(DialogClient, ModalQuestionsGetTheHelpersAnswer) {
    struct Case {
        const char* rule;
        std::chrono::milliseconds timeout;
        ModalAnswer answer;
        const char* text;
        bool helperAfter;
    };
    // A time-out of 0 means none. That decides how a lost helper is reported: the crash gives
    // TimedOut with 20 s, but Cancelled with 0, where no time-out could have run out. Text after a
    // cancel is dropped.
    const Case cases[] = {
        {"ASK result ok 12345678", 20s, ModalAnswer::Ok, "12345678", true},
        {"ASK result ok", 0ms, ModalAnswer::Ok, "", true},
        {"ASK result cancel ignored", 20s, ModalAnswer::Cancelled, "", true},
        {"ASK result timeout", 20s, ModalAnswer::TimedOut, "", true},
        // A helper that never answers is stuck in the question: time-out, and it is ended.
        {"ASK silent", 300ms, ModalAnswer::TimedOut, "", false},
        {"ASK crash", 20s, ModalAnswer::TimedOut, "", false},
        {"ASK crash", 0ms, ModalAnswer::Cancelled, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        DialogEnvironment env({c.rule});
        zv::platform::VirtualClock clock;
        zv::platform::ScopedClock scoped(clock);
        DialogWindow w = DialogWindow::open("confirm");
        w.set("text", "Zertifikat soll geladen werden?");
        const auto r = w.ask(c.timeout);
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(zv::platform::dialogHelperRunning(), c.helperAfter);
        // The wait may exceed the time-out only by a fixed margin: for the silent helper 300 ms +
        // 2 s + 100 ms, so at most 2.4 s on the virtual clock.
        EXPECT_LE(clock.elapsed(), c.timeout + 2s + 100ms);
    }
}

TEST(DialogClient, HelperCrashMidDialogLeavesTheCallerGoingOn) {
    DialogEnvironment env({"SET crash"});
    DialogWindow w = DialogWindow::open(zv::platform::kPromptWindow);
    ASSERT_TRUE(w.isOpen());
    // Makes sure the helper is up and has handled OPEN, so that the crash falls on the SET line
    // below and not on the start.
    ASSERT_TRUE(zv::platform::syncDialogHelper());
    w.set("title", "the helper dies on this line");
    // Without this wait the following writes could still reach a living helper and would not test
    // the closed socket.
    ASSERT_TRUE(env.waitHelperDead());
    // Writing on into its closed socket must neither raise SIGPIPE nor block.
    for (int i = 0; i < 50; ++i) w.set("line", std::string(i, '#'));
    w.key(KeyEcho::Mark);
    EXPECT_FALSE(zv::platform::syncDialogHelper());
    EXPECT_FALSE(w.isOpen());
    EXPECT_FALSE(w.cancelled());
    EXPECT_EQ(w.ask(0ms).answer, ModalAnswer::Cancelled);
    EXPECT_FALSE(zv::platform::dialogHelperRunning());
    w.close();

    // The next window starts a new helper.
    DialogWindow again = DialogWindow::open(zv::platform::kPromptWindow);
    EXPECT_TRUE(again.isOpen());
    // Ids are not used again for a new helper, so the old window object cannot address the new
    // window.
    EXPECT_NE(again.id(), w.id());
}

TEST(DialogClient, HelperThatStopsReadingIsEndedInsteadOfBlocking) {
    DialogEnvironment env({"OPEN hang"});
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped(clock);
    DialogWindow w = DialogWindow::open(zv::platform::kPromptWindow);
    // Up to 1000 texts of 4096 bytes make about 4 MB; the loop below ends as soon as the library
    // gives the window up.
    const std::string text(4096, 'x');
    // Far more than a socket buffer holds: the writes must give up, not wait for ever.
    for (int i = 0; i < 1000 && w.isOpen(); ++i) w.set("text", text);
    EXPECT_FALSE(w.isOpen());
    EXPECT_FALSE(zv::platform::dialogHelperRunning());
}

TEST(DialogClient, WithoutADisplayNothingIsStarted) {
    DialogEnvironment env(DialogEnvironment::Peer::Headless);
    EXPECT_FALSE(zv::platform::dialogDisplayAvailable());
    DialogWindow w = DialogWindow::open(zv::platform::kPromptWindow);
    EXPECT_FALSE(w.isOpen());
    w.set("title", "nobody sees this");
    EXPECT_FALSE(w.cancelled());
    EXPECT_EQ(w.ask(20s).answer, ModalAnswer::TimedOut);
    EXPECT_EQ(w.ask(0ms).answer, ModalAnswer::Cancelled);
    EXPECT_FALSE(zv::platform::dialogHelperRunning());
    // Not running could also mean started and ended again; this check rules out that a process was
    // started at all.
    EXPECT_FALSE(env.helperStarted());
}

TEST(DialogClient, HelperSettingIsHonouredOnlyAsAnExecutableAbsolutePath) {
    DialogEnvironment env;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zvui-path-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string plain = dir + "/not-executable";
    // A file made by ofstream gets no execute permission, which is the property this case needs.
    std::ofstream(plain) << "#!/bin/sh\n";
    struct Case {
        std::string setting;
        std::string expected;
    };
    // The directory is an absolute path and has its execute (search) bit set, so a test of that
    // permission alone would let it through; it must be turned down as well.
    const Case cases[] = {
        {ZV_SCRIPTED_HELPER, ZV_SCRIPTED_HELPER},
        {"zvdialog_script", ZV_REAL_HELPER},  // relative: the built-in places serve
        {"./zvdialog", ZV_REAL_HELPER},
        {plain, ZV_REAL_HELPER},
        {dir, ZV_REAL_HELPER},
    };
    for (const Case& c : cases) {
        ::setenv("ZV_DIALOG_HELPER", c.setting.c_str(), 1);
        EXPECT_EQ(zv::platform::dialogHelperPath(), c.expected) << c.setting;
    }
    std::filesystem::remove_all(dir);
}

TEST(DialogClient, RealHelperShowsPromptAndProgressOffscreen) {
    DialogEnvironment env(DialogEnvironment::Peer::Real);
    DialogWindow prompt = DialogWindow::open(zv::platform::kPromptWindow);
    prompt.set("title", "CT-API: Anfordern der Karte");
    prompt.set("text", "Bitte legen Sie eine Karte ein.");
    prompt.set("lineVisible", 1L);
    prompt.set("line", "###");
    prompt.set("cancelVisible", 1L);
    prompt.set("picture", 105L);
    prompt.set("layout", 0L);
    prompt.key(KeyEcho::Mark);
    DialogWindow progress = DialogWindow::open(zv::platform::kProgressWindow);
    progress.set("title", "Suche Leser");
    progress.set("pos", 40L);
    DialogWindow unknown = DialogWindow::open("question");
    DialogWindow notification = DialogWindow::open(zv::platform::kNotificationWindow);
    notification.set("text", "Signatur-PIN OK.");
    DialogWindow pin = DialogWindow::open(zv::platform::kPinEntryWindow);
    pin.set("keys", "**");
    pin.set("timer", "12");
    // The real helper may refuse a window with GONE at any time before its PONG, so the isOpen()
    // checks must come after this.
    ASSERT_TRUE(zv::platform::syncDialogHelper(30s)) << "the helper handles every line";
    EXPECT_TRUE(prompt.isOpen());
    EXPECT_TRUE(progress.isOpen());
    EXPECT_FALSE(unknown.isOpen()) << "a window the helper cannot show";
    EXPECT_TRUE(notification.isOpen());
    EXPECT_TRUE(pin.isOpen());
    // A question nobody answers ends with its time-out.
    DialogWindow confirm = DialogWindow::open(zv::platform::kConfirmWindow);
    confirm.set("text", "Signatur soll erzeugt werden?");
    EXPECT_EQ(confirm.ask(100ms).answer, ModalAnswer::TimedOut);
    EXPECT_FALSE(prompt.cancelled());
    // The prompt window is no question: asked anyway, it answers cancel.
    EXPECT_EQ(prompt.ask(0ms).answer, ModalAnswer::Cancelled);
    prompt.close();
    progress.close();
    EXPECT_TRUE(zv::platform::syncDialogHelper(30s));
}

}  // namespace

namespace {

TEST(DialogClient, AForkedChildShowsNothingAndLeavesItsParentsHelperAlone) {
    DialogEnvironment env;
    DialogWindow w = DialogWindow::open(zv::platform::kProgressWindow);
    ASSERT_TRUE(w.isOpen());
    // The child inherits a copy of the open window and of the helper's socket, so a write there
    // could land in the parent's stream.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, 1 if it could show anything. It leaves with
    // _exit, so no destructors run in it and the test framework does not carry on in a second
    // process.
    if (child == 0) {
        DialogWindow c = DialogWindow::open(zv::platform::kPromptWindow);
        w.set("title", "from the child");
        ::_exit(c.isOpen() || zv::platform::dialogHelperRunning() ? 1 : 0);
    }
    int status = 0;
    // Waiting first means that a line written by the child would stand before the parent's line
    // and be found by the count below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    w.set("title", "from the parent");
    const auto lines = env.synced();
    EXPECT_EQ(lines.back(), "SET " + std::to_string(w.id()) + " title from the parent");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "SET " + std::to_string(w.id()) + " title from the child"),
              0);
}

}  // namespace
