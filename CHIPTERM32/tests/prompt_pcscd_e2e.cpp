// Prompt windows of the terminal commands end to end: CT_data on a PC/SC terminal, a private
// pcscd with the simulated keypad reader and the demo card, and the scripted dialog helper that
// records every line the core sends it.
#include <chrono>

#include "PromptWindow.h"
#include "pcsc_terminal.h"
#include "scripted_helper_fixture.h"
#include "zv/platform/clock.h"
#include "zv/platform/strings.h"
#include "zv/sim/keypad_reader.h"

namespace pcsctest {
namespace {

using namespace std::chrono_literals;
using zv::sim::toHex;
using zvtest::DialogEnvironment;
using Lines = std::vector<std::string>;

// REQUEST ICC with a display text ("Karte"), waiting up to 3 s for the card.
const char* const kRequest = "20 12 01 01 0A 50 05 4B 61 72 74 65 80 01 03 00";
// PIN 81 of the demo card is "1234"; 4 ASCII digits.
const char* const kVerify = "20 18 01 00 0D 52 0B 41 06 00 20 00 81 04 FF FF FF FF";
const char* const kSelectApplication = "00 A4 04 0C 06 D2 76 00 00 05 01";

// "SET 3 line **" reads "SET line **".
std::string withoutId(const std::string& line) {
    const auto verbEnd = line.find(' ');
    if (verbEnd == std::string::npos) return line;
    const auto idEnd = line.find(' ', verbEnd + 1);
    return line.substr(0, verbEnd) + (idEnd == std::string::npos ? "" : line.substr(idEnd));
}

bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class PromptEndToEnd : public PcscTerminalTest {
  protected:
    void SetUp() override {
        PcscTerminalTest::SetUp();
        zv::platform::setLanguageOverride(zv::platform::Language::English);
        m_reader = std::make_shared<zv::sim::KeypadReader>(
            zv::sim::ReaderInfo{"ZORVA Keypad", "ZORVA", "Keypad", "KP01"},
            zv::sim::KeypadOptions{});
        m_card = zv::sim::makeDemoCard();
        m_pcscd->addReader(m_reader);
        m_pcscd->start();
    }
    void TearDown() override {
        PcscTerminalTest::TearDown();
        zv::platform::setLanguageOverride(std::nullopt);
    }

    void OpenTerminal(int popup) {
        const std::string name = m_pcscd->readerName(0);
        SetPort(1, "PCSC;" + name + ";0;" + std::to_string(popup) + ";keypad " + name);
        ASSERT_EQ(Init(1, 1), 0);
    }

    // The waiting commands of a session: the card asked for while none is there (the wait
    // counts down), then inserted; a wrong PIN and the right one typed on the keypad.
    Lines RunFlows() {
        Lines answers;
        auto terminal = [&](const char* command) {
            const Answer a = Data(1, 1, 2, fromHex(command));
            answers.push_back(std::to_string(a.rc) + ": " + toHex(a.data));
        };
        {
            zv::platform::VirtualClock clock;
            zv::platform::ScopedClock installed(clock);
            terminal(kRequest);
        }
        m_reader->insertCard(m_card);
        EXPECT_TRUE(m_pcscd->waitForCard(0, true));
        terminal(kRequest);
        answers.push_back(toHex(Data(1, 0, 2, fromHex(kSelectApplication)).data));
        zv::platform::VirtualClock clock;
        zv::platform::ScopedClock installed(clock);
        m_reader->pressKeys("1243");
        terminal(kVerify);
        m_reader->pressKeys("1234");
        terminal(kVerify);
        return answers;
    }

    Lines Told(const DialogEnvironment& env) {
        Lines out;
        for (const std::string& line : env.synced()) out.push_back(withoutId(line));
        return out;
    }

    std::string ExpectedAnswers() const {
        return "0: 62 00\n0: " + toHex(m_card->atr()) + " 90 01\n90 00\n0: 63 C2\n0: 90 00\n";
    }
    static std::string Joined(const Lines& lines) {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }

    std::shared_ptr<zv::sim::KeypadReader> m_reader;
    std::shared_ptr<zv::sim::FileSystemCard> m_card;
};

TEST_F(PromptEndToEnd, CommandsShowTheirWindowAndCloseItAtTheEnd) {
    DialogEnvironment env;
    OpenTerminal(1);
    EXPECT_EQ(Joined(RunFlows()), ExpectedAnswers());
    const Lines told = Told(env);

    // Four commands, four windows, each closed before the next opens.
    int open = 0;
    for (const std::string& line : told) {
        if (line == "OPEN prompt") {
            EXPECT_EQ(open, 0) << "a window left open:\n" << Joined(told);
            ++open;
        }
        if (line == "CLOSE") --open;
    }
    EXPECT_EQ(open, 0);
    EXPECT_EQ(std::count(told.begin(), told.end(), "OPEN prompt"), 4);
    EXPECT_TRUE(has(told, "SET title CTAPI: Request ICC"));
    EXPECT_TRUE(has(told, "SET line Karte "));
    // The wait counts down in the window.
    EXPECT_TRUE(
        has(told, "SET text Please insert smart card.%0D%0A%0D%0ARemaining time: 1 seconds"));
    EXPECT_TRUE(has(told, "SET title CT-API: Secure PIN Input"));
    // A keypad reader: the notice to look at the reader, and one mark per key, never a digit.
    EXPECT_TRUE(has(told,
                    "SET text Please enter card PIN via your reader's keyboard and confirm input "
                    "with your reader's confirmation button.%0D%0A%0D%0AAttention should be paid "
                    "to the card reader display!"));
    EXPECT_TRUE(has(told, "SET line ****"));
    for (const std::string& line : told) {
        for (const char* digits : {"1234", "1243"}) {
            EXPECT_EQ(line.find(digits), std::string::npos) << line;
        }
    }
    EXPECT_EQ(told.back(), "CLOSE");
    EXPECT_EQ(CTContextTable[CTFindEntry(1)].promptWindow, nullptr);
}

TEST_F(PromptEndToEnd, ModifyShowsTheThreeDisplayTextsAsItsSteps) {
    DialogEnvironment env;
    m_reader->insertCard(m_card);
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    OpenTerminal(1);
    ASSERT_EQ(toHex(Data(1, 0, 2, fromHex(kSelectApplication)).data), "90 00");
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock installed(clock);
    // Display texts "A", "B", "C", then old PIN 1234, new PIN 8264 twice.
    m_reader->pressKeys("123482648264");
    const Answer a = Data(1, 1, 2,
                          fromHex("20 19 01 00 1B 50 01 41 50 01 42 50 01 43 52 10 41 06 0A 00 24 "
                                  "00 81 08 FF FF FF FF FF FF FF FF"));
    EXPECT_EQ(toHex(a.data), "90 00");
    EXPECT_EQ(toHex(*m_card->pinValue(0x81)), "38 32 36 34");
    const Lines told = Told(env);
    EXPECT_TRUE(has(told, "SET title CT-API: Secure PIN Modify")) << Joined(told);
    EXPECT_TRUE(has(told, "SET line 1. A / 2. B / 3. C ")) << Joined(told);
    EXPECT_TRUE(has(told, "SET layout 1")) << Joined(told);
    EXPECT_EQ(told.back(), "CLOSE");
}

TEST_F(PromptEndToEnd, TheWindowsCancelButtonEndsThePinEntry) {
    DialogEnvironment env({"SET cancel"});  // pressed as soon as the window is there
    m_reader->insertCard(m_card);
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    OpenTerminal(1);
    ASSERT_EQ(toHex(Data(1, 0, 2, fromHex(kSelectApplication)).data), "90 00");
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock installed(clock);
    // The entry's first wait for a key lets the helper's report arrive, whatever the speed.
    clock.at(1ms, [] { zv::platform::syncDialogHelper(); });
    m_reader->pressKeys("12");
    const Answer a = Data(1, 1, 2, fromHex(kVerify));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(toHex(a.data), "64 01");
    EXPECT_EQ(m_card->retriesLeft(0x81), 3) << "nothing reached the card";
    EXPECT_EQ(Told(env).back(), "CLOSE");
}

TEST_F(PromptEndToEnd, WithoutPopupOrDisplayNoWindowAndTheSameAnswers) {
    struct Case {
        const char* name;
        DialogEnvironment::Peer peer;
        int popup;
    };
    const Case cases[] = {
        {"popup 0", DialogEnvironment::Peer::Scripted, 0},
        {"no display", DialogEnvironment::Peer::Headless, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogEnvironment env(c.peer);
        OpenTerminal(c.popup);
        EXPECT_EQ(Joined(RunFlows()), ExpectedAnswers());
        EXPECT_FALSE(env.helperStarted());
        EXPECT_EQ(Close(1), 0);
        m_reader->removeCard();
        ASSERT_TRUE(m_pcscd->waitForCard(0, false));
    }
}

TEST_F(PromptEndToEnd, CloseInsideTheCommandIsAnsweredBusyAndClosesNothing) {
    DialogEnvironment env;
    OpenTerminal(1);
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock installed(clock);
    int nested = 0;
    bool windowThen = false;
    clock.at(1000ms, [&] {
        nested = CT_close(1);
        windowThen = CTContextTable[CTFindEntry(1)].promptWindow != nullptr;
    });

    const Answer outer = Data(1, 1, 2, fromHex(kRequest));
    EXPECT_EQ(nested, CTAPI_ERR_CT);
    EXPECT_TRUE(windowThen) << "the nested close left the command's window alone";
    EXPECT_EQ(outer.rc, 0);
    EXPECT_EQ(toHex(outer.data), "62 00");
    EXPECT_EQ(Told(env).back(), "CLOSE");
    // The terminal is still open and works.
    m_reader->insertCard(m_card);
    ASSERT_TRUE(m_pcscd->waitForCard(0, true));
    EXPECT_EQ(toHex(Data(1, 1, 2, fromHex("20 12 01 00 00")).data), "90 01");
    EXPECT_EQ(Close(1), 0);
}

TEST_F(PromptEndToEnd, CloseOfTheTerminalClosesAWindowLeftOpen) {
    DialogEnvironment env;
    OpenTerminal(1);
    CTContext& entry = CTContextTable[CTFindEntry(1)];
    entry.promptWindow = CreatePromptDialog("T", "X");
    ASSERT_NE(entry.promptWindow, nullptr);
    EXPECT_EQ(Close(1), 0);
    EXPECT_EQ(entry.promptWindow, nullptr);
    EXPECT_EQ(Told(env).back(), "CLOSE");
}

}  // namespace
}  // namespace pcsctest
