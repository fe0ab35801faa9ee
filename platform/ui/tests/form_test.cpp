// Forms: the state of a dialog's controls as its logic sees it, and the modal run of that state
// in the dialog helper, with the scripted helper playing the user.
#include "zv/platform/form.h"

#include <gtest/gtest.h>

#include "scripted_helper_fixture.h"
#include "zv/platform/clock.h"

namespace {

using namespace std::chrono_literals;
namespace form = zv::platform::form;
using form::Event;
using form::EventKind;
using form::Kind;
using zvtest::DialogEnvironment;

// The last value of the check box is Control::visible, so 1004 starts hidden while its enabled
// flag keeps the default true.
form::Layout layout() {
    return {"Please select one of...",
            267,
            161,
            {
                {form::kOk, Kind::DefaultButton, 150, 140, 50, 14, "OK"},
                {form::kCancel, Kind::Button, 205, 140, 50, 14, "Abbrechen"},
                {3001, Kind::List, 10, 30, 245, 95, ""},
                {1013, Kind::EditCombo, 10, 5, 100, 60, ""},
                {1004, Kind::Check, 10, 144, 125, 10, "Param 1", false},
            }};
}

TEST(FormView, HoldsTheStateTheLogicAndTheUserGiveIt) {
    form::View v(layout());
    EXPECT_EQ(v.caption(), "Please select one of...");
    v.addItem(3001, "COM1 reader");
    v.addItem(3001, "COM3 reader");
    // Adding entries chooses none; the selection stays -1 until select() or the user sets it.
    EXPECT_EQ(v.selected(3001), -1);
    v.select(3001, 1);
    EXPECT_EQ(v.selected(3001), 1);
    // With two entries only 0 and 1 are valid. Index 7 does not leave the old choice 1 standing
    // but resets it to -1.
    v.select(3001, 7);
    EXPECT_EQ(v.selected(3001), -1) << "an entry that is not there is no choice";
    EXPECT_EQ(v.findItem(3001, "com3"), 1);
    EXPECT_EQ(v.findItem(3001, "COM"), 0);
    // The search starts at the given index itself: from 1 on, "COM1 reader" at 0 is passed over
    // and "COM3 reader" is found.
    EXPECT_EQ(v.findItem(3001, "COM", 1), 1);
    EXPECT_EQ(v.findItem(3001, "LPT"), -1);
    // A combo box with an edit field shows its chosen entry; typing replaces it.
    v.addItem(1013, "COM1");
    v.userSelect(1013, 0);
    EXPECT_EQ(v.text(1013), "COM1");
    v.userText(1013, "[CNT=\"Reader\" ]");
    EXPECT_EQ(v.text(1013), "[CNT=\"Reader\" ]");
    EXPECT_FALSE(v.visible(1004));
    // Being hidden does not keep a control from taking a new state.
    v.userCheck(1004, true);
    EXPECT_TRUE(v.checked(1004));
    v.clearItems(3001);
    EXPECT_TRUE(v.items(3001).empty());
    EXPECT_EQ(v.selected(3001), -1);
    // Ids the dialog does not have read empty and take nothing.
    v.setText(9999, "x");
    EXPECT_FALSE(v.has(9999));
    EXPECT_EQ(v.text(9999), "");
    EXPECT_EQ(v.selected(9999), -1);
}

TEST(FormModal, SendsTheFormAndHandsOutWhatTheUserDid) {
    // The rule plays the user once RUN arrives: events parted by '|', each a control, a kind and a
    // text that may contain spaces. The final click on control 1 is what ends the dialog.
    DialogEnvironment env(
        {"RUN events 3001 select 1|1013 change [SN=\"12 34\" ]|1004 check 1|1 click"});
    form::View v(layout());
    std::vector<std::pair<int, EventKind>> seen;
    const int result = form::runModal(
        v,
        [](form::View& view) {
            view.addItem(3001, "first");
            view.addItem(3001, "second;with a ; inside");
            // Starts on entry 0, so that the user's choice of entry 1 is a real change.
            view.select(3001, 0);
        },
        [&](form::View& view, const Event& e) -> form::Outcome {
            seen.emplace_back(e.control, e.kind);
            // The view already holds the user's choice when the handler is called, so this writes
            // "picked 1" and not "picked 0".
            if (e.control == 3001)
                view.setText(1013, "picked " + std::to_string(view.selected(3001)));
            if (e.control == form::kOk) return form::kOk;
            // No result keeps the dialog running; only the click on kOk above ends it.
            return std::nullopt;
        });
    EXPECT_EQ(result, form::kOk);
    // The helper's "check" event has no kind of its own in the logic: it comes as a Click of the
    // check box, whose state is read from the view.
    EXPECT_EQ(seen, (std::vector<std::pair<int, EventKind>>{{3001, EventKind::Selection},
                                                            {1013, EventKind::Text},
                                                            {1004, EventKind::Click},
                                                            {1, EventKind::Click}}));
    EXPECT_EQ(v.selected(3001), 1);
    // The handler had set "picked 1" here; the user's change came after it and wins.
    EXPECT_EQ(v.text(1013), "[SN=\"12 34\" ]");
    EXPECT_TRUE(v.checked(1004));
    const auto lines = env.synced();
    ASSERT_FALSE(lines.empty());
    // Cuts the id out of the first line: in "OPEN 7 form" it starts at 5 and the next space is at
    // 6, so one character is taken, "7".
    const std::string id = lines[0].substr(5, lines[0].find(' ', 5) - 5);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_EQ(lines[0], "OPEN " + id + " form");
    EXPECT_TRUE(has("SET " + id + " caption Please select one of..."));
    // The list has no text, but the space before the empty text is still sent.
    EXPECT_TRUE(has("CONTROL " + id + " 3001 list 10 30 245 95 "));
    EXPECT_TRUE(has("CONTROL " + id + " 1004 check 10 144 125 10 Param 1"));
    // CONTROL carries no visibility, so the hidden check box needs this line of its own.
    EXPECT_TRUE(has("SET " + id + " visible.1004 0"));
    EXPECT_TRUE(has("ITEM " + id + " 3001 second;with a ; inside"));
    EXPECT_TRUE(has("SET " + id + " select.3001 0"));
    EXPECT_TRUE(has("RUN " + id));
    EXPECT_TRUE(has("SET " + id + " text.1013 picked 1"))
        << "the logic's change reaches the window";
    // runModal closes the window itself before it returns.
    EXPECT_EQ(lines.back(), "CLOSE " + id);
}

TEST(FormModal, ADialogThatCannotBeShownEndsAtOnce) {
    DialogEnvironment env(DialogEnvironment::Peer::Headless);
    form::View v(layout());
    bool initialised = false;
    // The handler would answer kOk to any event, so -1 shows that the result did not come from it.
    // The init function still runs, although no window appears.
    const int result = form::runModal(
        v, [&](form::View&) { initialised = true; },
        [](form::View&, const Event&) -> form::Outcome { return form::kOk; });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(initialised);
}

TEST(FormModal, AHelperThatGoesEndsTheDialogAsCancelled) {
    DialogEnvironment env({"RUN crash"});
    form::View v(layout());
    // Unlike the headless case, the helper goes only after the form was sent, and the result is
    // kCancel instead of -1. A null init is allowed.
    EXPECT_EQ(form::runModal(v, nullptr,
                             [](form::View&, const Event&) -> form::Outcome { return form::kOk; }),
              form::kCancel);
}

TEST(FormModal, TheTimerAndTheCloseBoxReachTheLogic) {
    // The clock is declared before the environments and views of both parts, so it outlives them;
    // the 20 s timer is measured on it.
    zv::platform::VirtualClock clock;
    zv::platform::ScopedClock scoped(clock);
    {
        // Without rules the helper reports no user events, so the handler has only the timer to
        // react to. The block ends this environment before the next one with its own rule is made.
        DialogEnvironment env;
        form::View v(layout());
        const int result = form::runModal(
            v, [](form::View& view) { view.setTimer(20000ms); },
            [](form::View&, const Event& e) -> form::Outcome {
                if (e.kind == EventKind::Timer) return form::kCancel;
                return std::nullopt;
            });
        EXPECT_EQ(result, form::kCancel);
        EXPECT_GE(clock.elapsed(), 20000ms);
    }
    // The close event names control 0, yet the logic must see a click of kCancel, so the handler's
    // e.control is 2.
    DialogEnvironment env({"RUN events 0 close"});
    form::View v(layout());
    int closedBy = 0;
    EXPECT_EQ(form::runModal(v, nullptr,
                             [&](form::View&, const Event& e) -> form::Outcome {
                                 closedBy = e.control;
                                 return e.control;
                             }),
              form::kCancel);
    EXPECT_EQ(closedBy, form::kCancel);
}

}  // namespace
