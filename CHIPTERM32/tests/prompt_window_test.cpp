// The prompt window against the scripted dialog helper (what it is told), the real helper on the
// offscreen platform, and no display at all.
#include <gtest/gtest.h>

#include <functional>

#include "CTContext.h"
#include "PCSCMisc.h"
#include "PromptWindow.h"
#include "hex.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/strings.h"

namespace {

using zv::platform::Language;
using zvtest::DialogEnvironment;
using Lines = std::vector<std::string>;

// A line without its window id: "SET 3 line **" reads "SET line **".
std::string withoutId(const std::string& line) {
    // For "SET 3 line **" the first space is at 3 and the second at 5, so "SET" is joined to "
    // line **". A line with a verb and an id but nothing after, such as "CLOSE 3", has no second
    // space and gives just "CLOSE". A line without a space comes back unchanged.
    const auto verbEnd = line.find(' ');
    if (verbEnd == std::string::npos) return line;
    const auto idEnd = line.find(' ', verbEnd + 1);
    return line.substr(0, verbEnd) + (idEnd == std::string::npos ? "" : line.substr(idEnd));
}

// Fixture shared by the tests below. gtest builds a new object for each test, so each starts with
// its own dialog environment and with English texts. Derived fixtures pass another peer or a set
// of rules to the constructor, because the environment needs both before the test body runs.
class PromptWindowTest : public ::testing::Test {
  protected:
    explicit PromptWindowTest(DialogEnvironment::Peer peer = DialogEnvironment::Peer::Scripted,
                              std::vector<std::string> rules = {})
        : env(peer, std::move(rules)) {
        zv::platform::setLanguageOverride(Language::English);
    }
    // The override is process-wide state, so it is taken back here; otherwise the German chosen in
    // one test would carry over into the next.
    ~PromptWindowTest() override { zv::platform::setLanguageOverride(std::nullopt); }

    // What the helper was told from line `from` on, without window ids.
    Lines told(std::size_t from = 0) {
        Lines out;
        // Works on one snapshot of the lines after synchronising with the helper. `from` is a line
        // count taken earlier, so it is also the index of the first new line; a `from` equal to
        // the size gives an empty list.
        const Lines all = env.synced();
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(withoutId(all[i]));
        return out;
    }

    DialogEnvironment env;
};

// Runs a command through PromptForCommand and compares the whole message sequence in order, so an
// extra, missing or swapped message fails the case. Line breaks appear as %0D%0A because each
// message has to stay on one line.
TEST_F(PromptWindowTest, CommandsOpenTheirWindowWithTitleTextAndDisplayTexts) {
    struct Case {
        const char* name;
        const char* command;
        unsigned style;
        Language language;
        Lines expected;
    };
    // In the commands, 50 is followed by a length and a display text. The modify case carries
    // three such objects of 3 bytes, hence the length byte 09. In the code page case the bytes 4B
    // E4 80 are K, ä and the euro sign in Windows-1252, and they must reach the helper as the
    // UTF-8 bytes 4B, C3 A4 and E2 82 AC.
    const Case cases[] = {
        {"request icc, style 6, no display texts: the line is hidden",
         "20 12 01 00 00",
         6,
         Language::English,
         {"OPEN prompt", "SET title CTAPI: Request ICC", "SET text Please insert smart card.",
          "SET lineColoured 1", "SET lineVisible 0", "SET lineColoured 0"}},
        {"verification, style 7, German: the display notice after an empty line",
         "20 18 01 00 00",
         7,
         Language::German,
         {"OPEN prompt", "SET title CT-API: Sichere Eingabe der PIN",
          "SET text Bitte geben Sie Ihre PIN am Chipkartenterminal ein und best\xC3\xA4tigen Sie "
          "mit der Eingabetaste.%0D%0A%0D%0ABitte beachten Sie das Display des Lesers!",
          "SET lineColoured 1", "SET lineVisible 0", "SET lineColoured 0"}},
        {"modify with display texts: text 1 and a space on the line",
         "20 19 01 00 09 50 01 41 50 01 42 50 01 43",
         2,
         Language::English,
         {"OPEN prompt", "SET title CT-API: Secure PIN Modify",
          "SET text 1. Please enter CURRENT card PIN via your reader's keyboard and confirm input "
          "with your reader's confirmation button.%0A2. Please enter NEW card PIN via your "
          "reader's keyboard and confirm input with your reader's confirmation button.%0A3. "
          "Please repeat NEW card PIN via your reader's keyboard and confirm input with your "
          "reader's confirmation button.",
          "SET line A ", "SET lineColoured 1"}},
        {"display texts come in the Windows code page",
         "20 12 01 00 05 50 03 4B E4 80",
         6,
         Language::English,
         {"OPEN prompt", "SET title CTAPI: Request ICC", "SET text Please insert smart card.",
          "SET line K\xC3\xA4\xE2\x82\xAC ", "SET lineColoured 1"}},
        {"without style 2 the display texts are not shown",
         "20 18 01 00 03 50 01 41",
         1,
         Language::English,
         {"OPEN prompt", "SET title CT-API: Secure PIN Input",
          "SET text Please enter card PIN via your reader's keyboard and confirm input with your "
          "reader's confirmation button.%0D%0A%0D%0AAttention should be paid to the card reader "
          "display!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the window is created, since title and text are sent while it opens.
        zv::platform::setLanguageOverride(c.language);
        // One environment serves all cases and its record keeps growing, so the count taken here
        // separates this case's messages from those of earlier cases.
        const std::size_t before = env.synced().size();
        const auto command = hex(c.command);
        PromptWindow* w =
            PromptForCommand(command.data(), static_cast<uint16_t>(command.size()), c.style);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(told(before), c.expected);
        // Takes the address of the pointer so that it can set it to null; the next line relies on
        // that.
        ClosePromptDialog(&w);
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(told().back(), "CLOSE");
    }
}

TEST_F(PromptWindowTest, OtherCommandsGetNoWindowAndStartNoHelper) {
    // The third command has the instruction byte 12 of a request but the class byte 80 instead of
    // 20, and the last one ends after the class byte. So neither the instruction alone nor a
    // truncated command may lead to a window.
    for (const char* command : {"20 16 00 00", "20 13 00 46 00", "80 12 01 00", "20"}) {
        const auto bytes = hex(command);
        EXPECT_EQ(PromptForCommand(bytes.data(), static_cast<uint16_t>(bytes.size()), 7), nullptr)
            << command;
    }
    // A null command is refused even though the length claims 5 bytes.
    EXPECT_EQ(PromptForCommand(nullptr, 5, 7), nullptr);
    EXPECT_FALSE(env.helperStarted());

    // Every function does nothing for none.
    PromptWindow* none = nullptr;
    PromptDialogControl(none, 4, "x");
    PromptDialogControl(none, 7, 3);
    PromptDialogKey(none, PROMPT_KEY_DIGIT);
    PromptDialogAppend(none, "x");
    EXPECT_EQ(UpdatePromptDialog(none, "t", "x"), nullptr);
    PromptShowRemainingTime(none, 3);
    EXPECT_EQ(PromptDialogCancelled(none, kPromptQueryCancelled), 0);
    PumpDialogMessages(none);
    // Two different kinds of nothing: first a valid address holding a null window, then no address
    // at all.
    ClosePromptDialog(&none);
    ClosePromptDialog(nullptr);
    EXPECT_FALSE(env.helperStarted());
}

// Each case runs its steps on a fresh window and checks two things: the messages sent and the text
// kept in the window object. The two differ in form, as the message has line breaks encoded while
// the kept line holds the raw characters: "***%0D%0AOK" against "***\r\nOK".
TEST_F(PromptWindowTest, PropertiesKeysAndUpdatesProduceTheseMessages) {
    using Step = std::function<void(PromptWindow*)>;
    struct Case {
        const char* name;
        Step steps;
        Lines expected;
        // Compared with w->line, which has to hold the same text as the last line message, or stay
        // empty if the steps do not touch it.
        const char* line;  // the large line afterwards
    };
    const Case cases[] = {
        {"1 colours the instruction text",
         [](PromptWindow* w) { PromptDialogControl(w, 1, 1); },
         {"SET textColoured 1"},
         ""},
        {"2 colours the line and marks it shown",
         [](PromptWindow* w) { PromptDialogControl(w, 2, 1); },
         {"SET lineColoured 1"},
         ""},
        {"3, 9, 10 and unknown ones do nothing",
         [](PromptWindow* w) {
             // Besides the properties without effect, the list holds values outside the range, 0,
             // 19 and -1, which must be ignored as well.
             for (int p : {3, 9, 10, 0, 19, -1}) PromptDialogControl(w, p, 1);
         },
         {},
         ""},
        {"4 with a text shows the line and appends it",
         [](PromptWindow* w) { PromptDialogControl(w, 4, "abc"); },
         {"SET lineVisible 1", "SET lineColoured 1", "SET line abc"},
         "abc"},
        {"4 with none hides the line",
         [](PromptWindow* w) { PromptDialogControl(w, 4, nullptr); },
         {"SET lineVisible 0"},
         ""},
        {"12 stores text 1, 6 appends it with a space",
         [](PromptWindow* w) {
             // Storing the text sends nothing; the single expected message comes from property 6,
             // which appends "A" and a space.
             PromptDialogControl(w, 12, "A");
             PromptDialogControl(w, 6, nullptr);
         },
         {"SET line A "},
         "A "},
        {"15 appends text 1 with the value; nothing without text 1",
         [](PromptWindow* w) {
             // At this point no text 1 is stored, so 16 sends nothing. Property 5 then stores "A"
             // silently, and 15 appends "A" and "-v" in one message.
             PromptDialogControl(w, 16, "ignored");
             PromptDialogControl(w, 5, "A");
             PromptDialogControl(w, 15, "-v");
         },
         {"SET line A-v"},
         "A-v"},
        {"7 picks the reader picture; 4 and others keep it",
         [](PromptWindow* w) {
             // The values 1, 2, 3 and 5 give the pictures 103, 105, 104 and 107. For 4 and 9 no
             // message is sent, which is why six calls produce four lines.
             for (int n : {1, 2, 3, 4, 5, 9}) PromptDialogControl(w, 7, n);
         },
         {"SET picture 103", "SET picture 105", "SET picture 104", "SET picture 107"},
         ""},
        {"8 shows and hides the cancel button",
         [](PromptWindow* w) {
             PromptDialogControl(w, 8, 1);
             PromptDialogControl(w, 8, 0);
         },
         {"SET cancelVisible 1", "SET cancelVisible 0"},
         ""},
        {"11 lays the window out",
         [](PromptWindow* w) { PromptDialogControl(w, 11, 1); },
         {"SET layout 1"},
         ""},
        {"18 shows the three steps",
         [](PromptWindow* w) {
             // Property 18 builds the line by appending piece by piece, and each append sends the
             // whole line again: "1. ", then "A / 2. ", then "B / 3. ", then "C ". That gives four
             // messages.
             PromptDialogControl(w, 12, "A");
             PromptDialogControl(w, 13, "B");
             PromptDialogControl(w, 14, "C");
             PromptDialogControl(w, 18, 1);
         },
         {"SET line 1. ", "SET line 1. A / 2. ", "SET line 1. A / 2. B / 3. ",
          "SET line 1. A / 2. B / 3. C "},
         "1. A / 2. B / 3. C "},
        {"18 drops an empty text with its separator",
         [](PromptWindow* w) {
             // Text 2 is not set, so the piece "B / 3. " is left out together with its number. "C
             // " then follows directly after "2. ", and there are three messages instead of four.
             PromptDialogControl(w, 12, "A");
             PromptDialogControl(w, 14, "C");
             PromptDialogControl(w, 18, 0);
         },
         {"SET line 1. ", "SET line 1. A / 2. ", "SET line 1. A / 2. C "},
         "1. A / 2. C "},
        {"three digits and enter: marks, then OK",
         [](PromptWindow* w) {
             for (unsigned k : {43u, 43u, 43u, 13u}) PromptDialogKey(w, k);
         },
         {"SET line *", "SET line **", "SET line ***", "SET line ***%0D%0AOK"},
         "***\r\nOK"},
        {"backspace on an empty line leaves it empty, then removes the last mark",
         [](PromptWindow* w) {
             // A backspace with nothing to remove still sends the empty line, so four keys give
             // four messages.
             for (unsigned k : {8u, 43u, 43u, 8u}) PromptDialogKey(w, k);
         },
         {"SET line ", "SET line *", "SET line **", "SET line *"},
         "*"},
        {"cancel, time-out, clear and an unknown code",
         [](PromptWindow* w) {
             // 27 adds the user's cancellation, 238 empties the line and 64 adds "Cancelled". The
             // unknown code 99 changes nothing but the line is sent again. 0x100 | 43 still adds a
             // mark, so the extra high bit does not stop it from counting as 43.
             for (unsigned k : {27u, 238u, 64u, 99u, 0x100u | 43u}) PromptDialogKey(w, k);
         },
         {"SET line %0D%0ACancelled By User", "SET line ", "SET line %0D%0ACancelled",
          "SET line %0D%0ACancelled", "SET line %0D%0ACancelled*"},
         "\r\nCancelled*"},
        {"append adds a text",
         [](PromptWindow* w) {
             // A null text appends nothing but repeats the message, hence the same line twice.
             PromptDialogAppend(w, "x");
             PromptDialogAppend(w, nullptr);
         },
         {"SET line x", "SET line x"},
         "x"},
        {"update raises and replaces what is given",
         [](PromptWindow* w) {
             // A null argument leaves that part of the window as it is. Each call raises the
             // window before it sends the change.
             UpdatePromptDialog(w, nullptr, "new text");
             UpdatePromptDialog(w, "new title", nullptr);
         },
         {"RAISE", "SET text new text", "RAISE", "SET title new title"},
         ""},
        {"remaining time of the card wait",
         [](PromptWindow* w) { PromptShowRemainingTime(w, 17); },
         {"RAISE", "SET text Please insert smart card.%0D%0A%0D%0ARemaining time: 17 seconds"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PromptWindow* w = CreatePromptDialog("T", "X");
        ASSERT_NE(w, nullptr);
        // Counted after opening, so the messages for opening, title and text do not show up in the
        // expected lists.
        const std::size_t opened = env.synced().size();
        c.steps(w);
        EXPECT_EQ(told(opened), c.expected);
        EXPECT_EQ(w->line, c.line);
        ClosePromptDialog(&w);
    }
}

// The keys act on one window, so each row's line depends on the rows before it. German uses "#" as
// the mark and puts the endings on the same line instead of a new one. The two 238 rows empty the
// line, so that each ending is seen on its own.
TEST_F(PromptWindowTest, GermanMarksAndEndings) {
    zv::platform::setLanguageOverride(Language::German);
    PromptWindow* w = CreatePromptDialog("T", "X");
    ASSERT_NE(w, nullptr);
    const struct {
        unsigned code;
        const char* line;
    } keys[] = {
        {43, "#"}, {43, "##"},         {13, "## -- OK"}, {238, ""}, {27, "-- Benutzerabbruch"},
        {238, ""}, {64, " -- Abbruch"}};
    for (const auto& k : keys) {
        PromptDialogKey(w, k.code);
        EXPECT_EQ(w->line, k.line) << k.code;
    }
    PromptShowRemainingTime(w, 5);
    EXPECT_EQ(told().back(),
              "SET text Bitte legen Sie eine Karte ein.%0D%0A%0D%0AVerbleibende Zeit: 5 Sekunden");
    ClosePromptDialog(&w);
}

// The limit counts characters, not bytes. The umlaut takes two bytes in UTF-8, so a limit in
// bytes, or a cut at a byte position, would show up as a wrong size or a split character.
TEST_F(PromptWindowTest, LineAndTextsKeepAtMost127Characters) {
    PromptWindow* w = CreatePromptDialog("T", "X");
    ASSERT_NE(w, nullptr);
    const std::string umlauts = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xC3\xA4";
        return s;
    }();
    // 200 umlauts are cut to 127, which are 254 bytes.
    PromptDialogControl(w, 12, umlauts.c_str());
    EXPECT_EQ(w->text1.size(), 127u * 2) << "127 characters, none cut in two";
    PromptDialogAppend(w, std::string(120, 'a').c_str());
    // 120 letters are already on the line, so 7 of the 200 umlauts still fit: 127 characters in
    // 120 + 14 = 134 bytes.
    PromptDialogAppend(w, umlauts.c_str());
    EXPECT_EQ(w->line, std::string(120, 'a') + umlauts.substr(0, 7 * 2));
    PromptDialogKey(w, PROMPT_KEY_DIGIT);
    EXPECT_EQ(w->line.size(), 120u + 14u) << "a full line takes no more marks";
    // Removes one character, here two bytes, leaving 6 umlauts after the letters.
    PromptDialogKey(w, PROMPT_KEY_BACKSPACE);
    EXPECT_EQ(w->line, std::string(120, 'a') + umlauts.substr(0, 6 * 2)) << "whole characters go";
    ClosePromptDialog(&w);
}

class PromptCancelTest : public PromptWindowTest {
  protected:
    // The rule makes the scripted helper report a press of the cancel button as soon as it is told
    // to open a window, so no test step has to press it.
    PromptCancelTest() : PromptWindowTest(DialogEnvironment::Peer::Scripted, {"OPEN cancel"}) {}
};

// The waiting command polls the cancel query between its steps, as the keypad loop does.
TEST_F(PromptCancelTest, WaitingCommandSeesTheCancelButton) {
    const auto command = hex("20 18 01 00 00");
    PromptWindow* w = PromptForCommand(command.data(), static_cast<uint16_t>(command.size()), 6);
    ASSERT_NE(w, nullptr);
    PromptDialogControl(w, 8, 1);
    int polls = 0;
    // The report comes from another process, so the first query may be too early. The limit of
    // 1000 polls turns a report that does not arrive into a failed check below instead of an
    // endless loop.
    while (!PromptDialogCancelled(w, kPromptQueryCancelled) && polls < 1000) {
        ++polls;
        zv::platform::syncDialogHelper();  // stands in for the loop's wait for the next key
    }
    // Asking does not use up the press: the loop has already seen it, and the query still answers
    // 1.
    EXPECT_EQ(PromptDialogCancelled(w, kPromptQueryCancelled), 1);
    EXPECT_EQ(PromptDialogCancelled(w, 11), 0) << "only query 10 asks for the button";
    PromptDialogKey(w, PROMPT_KEY_TIMEOUT);
    EXPECT_EQ(w->line, "\r\nCancelled");
    ClosePromptDialog(&w);
}

// The first two rows set keypad, display and pro reader, yet must give no window, so the popup
// setting and the port data are each required. With a window, the keypad decides between style 7
// and 6, seen by the display notice, and the reader kind together with a display decides the
// picture.
TEST_F(PromptWindowTest, TerminalsShowPromptsOnlyWhenTheirPortNameAsks) {
    struct Case {
        const char* name;
        uint32_t popup;
        bool portData;
        uint32_t keypad;
        uint32_t display;
        uint32_t class3;
        uint32_t pro;
        bool window;
        Lines expectedAfterText;  // what follows title and text
        bool notice;
    };
    const Case cases[] = {
        {"popup 0: no window, no message", 0, true, 1, 1, 0, 1, false, {}, false},
        {"popup 1 without PC/SC port data: none", 1, false, 1, 1, 0, 1, false, {}, false},
        {"keypad reader: style 7, display notice",
         1,
         true,
         1,
         0,
         0,
         0,
         true,
         {"SET lineColoured 1", "SET lineVisible 0", "SET lineColoured 0"},
         true},
        {"no keypad: style 6",
         1,
         true,
         0,
         0,
         0,
         0,
         true,
         {"SET lineColoured 1", "SET lineVisible 0", "SET lineColoured 0"},
         false},
        {"class-3 reader with display: picture 5",
         1,
         true,
         1,
         1,
         1,
         0,
         true,
         {"SET lineColoured 1", "SET lineVisible 0", "SET lineColoured 0", "SET picture 107"},
         true},
        {"pro reader with display: picture 1",
         1,
         true,
         1,
         1,
         0,
         1,
         true,
         {"SET lineColoured 1", "SET lineVisible 0", "SET lineColoured 0", "SET picture 103"},
         true},
    };
    const auto command = hex("20 18 01 00 00");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = std::make_unique<CTContext>();
        PortData pd{};
        pd.hasKeypad = c.keypad;
        pd.hasDisplay = c.display;
        entry->popup = c.popup;
        entry->portData = c.portData ? &pd : nullptr;
        entry->class3Reader = c.class3;
        entry->proReader = c.pro;
        // The rows without a window come first, when no helper has been started and there is
        // nothing to count, so `before` is 0 there.
        const std::size_t before = env.helperStarted() ? env.synced().size() : 0;
        PromptWindow* w =
            PromptForTerminal(entry.get(), command.data(), static_cast<uint16_t>(command.size()));
        EXPECT_EQ(w != nullptr, c.window);
        // Holds for the rows without a window too: the entry then keeps a null pointer.
        EXPECT_EQ(entry->promptWindow, w);
        if (!c.window) {
            // Accepts either no helper at all or a running one that was told nothing new, so the
            // check does not depend on the order of the rows.
            EXPECT_TRUE(!env.helperStarted() || told(before).empty());
            continue;
        }
        const Lines lines = told(before);
        // Stops the test before lines[2] is read. The first three lines are the opening, the title
        // and the text; what the reader's properties add starts at index 3.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[2].find("Attention should be paid") != std::string::npos, c.notice);
        EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), c.expectedAfterText);

        // A second command's window replaces the first, which is closed.
        PromptWindow* second =
            PromptForTerminal(entry.get(), command.data(), static_cast<uint16_t>(command.size()));
        // Skips the lines of the first window. The first new line must be its CLOSE, so the old
        // window goes before the new one opens. From here on `w` points to a closed window and
        // must not be used.
        EXPECT_EQ(told(before + lines.size()).front(), "CLOSE");
        ClosePromptDialog(&second);
        // The close above sets only the local `second` to null. The entry holds its own copy of
        // the pointer, which has to be cleared by hand.
        entry->promptWindow = nullptr;
    }
}

TEST_F(PromptWindowTest, HelperCrashMidDialogLeavesTheCommandGoingOn) {
    // A second environment inside the fixture's own, with a rule that makes the helper die on the
    // first RAISE. Opening the window sends no RAISE, so the window is created normally and the
    // crash comes at the remaining time.
    DialogEnvironment crashing(DialogEnvironment::Peer::Scripted, {"RAISE crash"});
    const auto command = hex("20 19 01 00 06 50 01 41 50 01 42");
    PromptWindow* w = PromptForCommand(command.data(), static_cast<uint16_t>(command.size()), 7);
    ASSERT_NE(w, nullptr);
    PromptShowRemainingTime(w, 3);  // the helper dies here
    EXPECT_FALSE(zv::platform::syncDialogHelper());
    // The calls after the crash must neither fail nor block. The window object keeps its own line,
    // so the marks are still added after the "A " from opening.
    for (int i = 0; i < 20; ++i) PromptDialogKey(w, PROMPT_KEY_DIGIT);
    PromptDialogControl(w, 18, 1);
    EXPECT_EQ(PromptDialogCancelled(w, kPromptQueryCancelled), 0);
    // Just the start is compared, because property 18 has since appended the numbered steps behind
    // the marks.
    EXPECT_EQ(w->line.substr(0, 4), "A **") << "the state goes on without the window";
    ClosePromptDialog(&w);
    EXPECT_EQ(w, nullptr);
}

// The flows of the commands that wait for the user, run against a given peer.
void RunWaitingFlows(CTContext* entry) {
    // The length 0C covers three display texts of 3 bytes each and the 3-byte object 80 01 0F.
    const auto modify = hex("20 19 01 00 0C 50 01 41 50 01 42 50 01 43 80 01 0F");
    // Without a display `w` is null here and is passed on unchecked, which works because the
    // prompt functions accept a null window.
    PromptWindow* w = PromptForTerminal(entry, modify.data(), static_cast<uint16_t>(modify.size()));
    PromptDialogControl(w, 7, 3);
    PromptDialogControl(w, 11, 1);
    // Opening has already put text 1 on the line. Property 18 appends, so without this clearing
    // the steps would stand behind "A ".
    PromptDialogKey(w, PROMPT_KEY_CLEAR);
    PromptDialogControl(w, 18, 1);
    for (unsigned k : {43u, 43u, 43u, 43u, 13u}) PromptDialogKey(w, k);
    PromptDialogControl(w, 8, 1);
    PromptDialogControl(w, 11, 0);
    (void)PromptDialogCancelled(w, kPromptQueryCancelled);
    // Closing through the entry's own pointer clears it, so the callers can check it for null
    // afterwards. The local `w` is stale until it is assigned again for the request below.
    ClosePromptDialog(&entry->promptWindow);

    const auto request = hex("20 12 01 01 03 80 01 05");
    w = PromptForTerminal(entry, request.data(), static_cast<uint16_t>(request.size()));
    // Counts from the 5 seconds given in the command down to 1; zero is not shown.
    for (long s = 5; s > 0; --s) PromptShowRemainingTime(w, s);
    ClosePromptDialog(&entry->promptWindow);
}

class PromptRealHelperTest : public PromptWindowTest {
  protected:
    PromptRealHelperTest() : PromptWindowTest(DialogEnvironment::Peer::Real) {}
};

// Does not compare messages. It checks that a real helper process takes the whole sequence, with
// German umlauts, a picture and layout changes, and still answers at the end.
TEST_F(PromptRealHelperTest, WaitingFlowsRunOnTheRealHelperOffscreen) {
    zv::platform::setLanguageOverride(Language::German);
    auto entry = std::make_unique<CTContext>();
    PortData pd{};
    pd.hasKeypad = 1;
    pd.hasDisplay = 1;
    entry->popup = 1;
    entry->portData = &pd;
    entry->proReader = 1;
    RunWaitingFlows(entry.get());
    // Waits until the helper has worked through everything sent before. The generous limit leaves
    // room for a slow start of the real process, and a helper that died on a line makes this
    // false.
    EXPECT_TRUE(zv::platform::syncDialogHelper(std::chrono::seconds(30)))
        << "the helper took every line and is still there";
    EXPECT_EQ(entry->promptWindow, nullptr);
}

class PromptHeadlessTest : public PromptWindowTest {
  protected:
    PromptHeadlessTest() : PromptWindowTest(DialogEnvironment::Peer::Headless) {}
};

// The settings would give a window if a display were there: popup is on, port data is set and the
// reader has a keypad. So the missing display alone explains the null results.
TEST_F(PromptHeadlessTest, WithoutADisplayTheFlowsRunWithoutWindows) {
    auto entry = std::make_unique<CTContext>();
    PortData pd{};
    pd.hasKeypad = 1;
    entry->popup = 1;
    entry->portData = &pd;
    RunWaitingFlows(entry.get());
    const auto command = hex("20 18 01 00 00");
    // The flows above went through PromptForTerminal; this line and the next check the two direct
    // ways to create a window.
    EXPECT_EQ(PromptForCommand(command.data(), static_cast<uint16_t>(command.size()), 7), nullptr);
    EXPECT_EQ(CreatePromptDialog("T", "X"), nullptr);
    EXPECT_EQ(entry->promptWindow, nullptr);
    EXPECT_FALSE(env.helperStarted());
    EXPECT_FALSE(zv::platform::dialogHelperRunning());
}

}  // namespace
