// The library frame without a QApplication: look and feel, captions, host notifications, help
// records, button colours, templates and handle records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Handles.h"
#include "LookAndFeel.h"
#include "Templates.h"
#include "zv/platform/strings.h"

using namespace zv::stddlg;
namespace p = zv::platform;

namespace {

// Tests the parts of the library frame that work on plain values and need no window. A LookAndFeel
// keeps settings by type and index, and the notice and close request functions read their masks
// and message numbers from its type 9 entries. Other tests cover help records, button colours, the
// choice of templates, string lookup and handle records. Most are tables of inputs and expected
// answers, with the limits on both sides of a rule as cases.
std::string slot(const LookAndFeel& t, int index) {
    return reinterpret_cast<const char*>(t.get(10, index));
}

// set answers 4 whether or not the value was kept, so only the get after it tells. Types 7 and 8
// read back as 0 even after a set, as do the unknown types 0 and 11 and the type 9 indexes -1 and
// 5.
TEST(LookAndFeel, SetAnswersFourAndGetAnswersWhatItKeeps) {
    LookAndFeel t;
    char text[] = "stored";
    const struct {
        int type;
        int index;
        std::intptr_t value;
        std::intptr_t got;  // what get(type, index) answers afterwards
    } cases[] = {
        {2, 0, 1, 1},
        {3, 0, 0x10020, 0x10020},
        {4, 9, 1, 1},  // the index does not matter below type 8
        {5, 0, 77, 77},
        {6, 0, 0x123456, 0x123456},
        {7, 0, reinterpret_cast<std::intptr_t>(text), 0},
        {8, 1, reinterpret_cast<std::intptr_t>(text), 0},
        {9, 3, 1500, 1500},
        {9, 5, 1, 0},
        {9, -1, 1, 0},
        {11, 0, 5, 0},
        {0, 0, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.set(c.type, c.index, c.value), 4) << c.type;
        EXPECT_EQ(t.get(c.type, c.index), c.got) << c.type << "/" << c.index;
    }
    // Captions have the indexes 0 to 6. An index past them and a null text are both ignored,
    // though set still answers 4.
    EXPECT_EQ(t.set(10, 7, reinterpret_cast<std::intptr_t>(text)), 4);
    EXPECT_EQ(t.set(10, 0, 0), 4);
    EXPECT_EQ(slot(t, 0), "OK") << "null text and index 7 change nothing";
}

// Type 6 is the only one of types 1 to 8 that does not start at 0.
TEST(LookAndFeel, DefaultsAndSkinStyleTwo) {
    LookAndFeel t;
    EXPECT_EQ(t.get(6, 0), 0xC8D0D4);
    for (int type : {1, 2, 3, 4, 5, 7, 8}) EXPECT_EQ(t.get(type, 0), 0) << type;
    // Style 2 sets more than its own type: types 2 and 4 become 1 and type 6 gets another colour,
    // so the defaults have to be read before this call.
    EXPECT_EQ(t.set(1, 0, 2), 4);
    EXPECT_EQ(t.get(1, 0), 2);
    EXPECT_EQ(t.get(6, 0), 0xDEDAD7);
    EXPECT_EQ(t.get(2, 0), 1);
    EXPECT_EQ(t.get(4, 0), 1);
    // A new object is needed, since t already has the colour of style 2.
    LookAndFeel other;
    other.set(1, 0, 1);
    EXPECT_EQ(other.get(6, 0), 0xC8D0D4) << "only style 2 brings its colour";
}

// A longer text is cut to 63 bytes, and further if the cut would split a UTF-8 character.
TEST(LookAndFeel, CaptionSlotsHoldAtMost63BytesOfWholeCharacters) {
    LookAndFeel t;
    const std::string longText(70, 'x');
    t.set(10, 2, reinterpret_cast<std::intptr_t>(longText.c_str()));
    EXPECT_EQ(slot(t, 2), std::string(63, 'x'));
    std::string umlauts;
    // Each character takes 2 bytes: 31 of them fill 62 bytes, and the 32nd would end at byte 64,
    // past the limit of 63.
    for (int i = 0; i < 40; ++i) umlauts += "\xC3\xA4";  // 80 bytes of ä
    t.set(10, 3, reinterpret_cast<std::intptr_t>(umlauts.c_str()));
    EXPECT_EQ(slot(t, 3).size(), 62u) << "the 32nd ä does not fit whole";
    EXPECT_EQ(t.get(10, 7), 0);
    EXPECT_EQ(t.get(10, -1), 0);
    EXPECT_EQ(slot(t, 6), "Beenden");
}

// A bare language and a full identifier with a region, such as LANG_GERMAN and 0x0407, give the
// same captions. The neutral language gives the English ones, and slot 6 is "Beenden" for every
// language here.
TEST(LookAndFeel, CaptionsPerLanguageByteForByte) {
    const struct {
        std::uint16_t language;
        const char* captions[7];
    } cases[] = {
        {p::LANG_GERMAN, {"OK", "Abbrechen", "Ja", "Nein", "Ignorieren", "Wiederholen", "Beenden"}},
        {0x0407, {"OK", "Abbrechen", "Ja", "Nein", "Ignorieren", "Wiederholen", "Beenden"}},
        {p::LANG_TURKISH,
         {"Tamam", "\xC4\xB0ptal", "Evet", "Hay\xC4\xB1r", "Dikkate alma", "Tekrar dene",
          "Beenden"}},
        {p::LANG_FRENCH,
         {"OK", "Annuler", "Oui", "Non", "Ignorer", "R\xC3\xA9p\xC3\xA9ter", "Beenden"}},
        {p::LANG_ENGLISH, {"OK", "Cancel", "Yes", "No", "Ignore", "Retry", "Beenden"}},
        {0x0409, {"OK", "Cancel", "Yes", "No", "Ignore", "Retry", "Beenden"}},
        {p::LANG_NEUTRAL, {"OK", "Cancel", "Yes", "No", "Ignore", "Retry", "Beenden"}},
    };
    for (const auto& c : cases) {
        // Each case starts with a new object, so no caption of an earlier language can make a
        // later case pass.
        LookAndFeel t;
        t.applyLanguage(c.language);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(slot(t, i), c.captions[i]) << "language " << c.language << " slot " << i;
        }
    }
}

// Bit 1 of the mask asks for the notice on opening, bit 2 for the one on closing. Bit 8 sends them
// to the window in entry 4, provided that it is not 0. The mask 0xB with window 0x10200 thus sends
// both to host, while 0xB with window 0 sends both to parent.
TEST(HostNotifications, MasksMessagesAndTheTargetRule) {
    // The handles are made from bare numbers; no window stands behind them, as the functions only
    // choose a target and send nothing.
    const p::HWND parent = p::handleFromValue<p::HWND>(0x10100);
    const p::HWND host = p::handleFromValue<p::HWND>(0x10200);
    const struct {
        std::uint32_t mask;
        std::uint32_t window;
        bool open;
        bool close;
        p::HWND target;
    } cases[] = {
        {0x0, 0x10200, false, false, nullptr}, {0x1, 0, true, false, parent},
        {0x2, 0, false, true, parent},         {0x3 | 0x8, 0x10200, true, true, host},
        {0x3 | 0x8, 0, true, true, parent},  // no window in entry 4: the parent
        {0x3, 0x10200, true, true, parent},  // entry 4 without bit 8: the parent
    };
    for (const auto& c : cases) {
        LookAndFeel t;
        // The entries of type 9 are the mask at index 0, the opening message at 1, the closing
        // message at 2 and the target window at 4. Index 3 holds the close request, which has its
        // own test.
        t.set(9, 0, c.mask);
        t.set(9, 1, 2001);
        t.set(9, 2, 2002);
        t.set(9, 4, c.window);
        const auto open = openNotice(t, parent);
        const auto close = closeNotice(t, parent);
        ASSERT_EQ(open.has_value(), c.open) << c.mask;
        ASSERT_EQ(close.has_value(), c.close) << c.mask;
        if (open) {
            EXPECT_EQ(open->target, c.target);
            EXPECT_EQ(open->message, 2001u);
        }
        if (close) {
            EXPECT_EQ(close->target, c.target);
            EXPECT_EQ(close->message, 2002u);
        }
    }
}

// Three conditions must hold together: bit 4 of the mask is set, the message equals entry 3, and
// it is at least WM_USER, 1024. So 1024 ends the dialog, while 500 does not even though it matches
// the request.
TEST(HostNotifications, OnlyTheSetRequestOfWmUserAndAboveEndsADialog) {
    const struct {
        std::uint32_t mask;
        std::uint32_t request;
        std::uint32_t message;
        bool ends;
    } cases[] = {
        {0x4, 1500, 1500, true},  {0x4, 1500, 1501, false}, {0x4, 500, 500, false},
        {0x0, 1500, 1500, false}, {0x4, 1024, 1024, true},  {0x4, 0, 0, false},
    };
    for (const auto& c : cases) {
        LookAndFeel t;
        t.set(9, 0, c.mask);
        t.set(9, 3, c.request);
        EXPECT_EQ(isCloseRequest(t, c.message), c.ends) << c.request << " " << c.message;
    }
}

TEST(Help, AContextIdIsForwardedElseTheDialogsOwnRecord) {
    const p::HWND dialog = p::handleFromValue<p::HWND>(0x10300);
    p::HELPINFO incoming;
    incoming.iCtrlId = 1001;
    incoming.dwContextId = 77;
    // The context id 77 is not 0, so the caller's record comes back and the dialog's own help
    // value 5 is not used.
    const p::HELPINFO kept = helpRecordFor(&incoming, dialog, 5);
    EXPECT_EQ(kept.iCtrlId, 1001);
    EXPECT_EQ(kept.dwContextId, 77u);
    // A context id of 0 and a null record lead to the same result: a new record for the dialog
    // window that carries the help value 4711.
    incoming.dwContextId = 0;
    const p::HELPINFO* records[] = {&incoming, nullptr};
    for (const p::HELPINFO* in : records) {
        const p::HELPINFO own = helpRecordFor(in, dialog, 4711);
        EXPECT_EQ(own.cbSize, sizeof(p::HELPINFO));
        EXPECT_EQ(own.iContextType, p::HELPINFO_WINDOW);
        EXPECT_EQ(own.iCtrlId, 0);
        EXPECT_EQ(own.hItemHandle, dialog);
        EXPECT_EQ(own.dwContextId, 4711u);
        EXPECT_EQ(own.MousePos, (p::Point{0, 0}));
    }
}

// Each channel loses 0x28 and stops at 0. For 0xC8D0D4 that gives 0xA0, 0xA8 and 0xAC. For
// 0x102030 the first two channels end at 0 and the last at 0x08, with no borrow between them.
TEST(ColorButton, TheShadowIsClampedInEachChannel) {
    const struct {
        p::COLORREF face;
        p::COLORREF shadow;
    } cases[] = {
        {0xC8D0D4, 0xA0A8AC}, {0xDEDAD7, 0xB6B2AF},
        {0x000010, 0x000000},  // red 0x10: no borrow from green and blue
        {0x102030, 0x000008}, {0x282828, 0x000000},
        {0xFFFFFF, 0xD7D7D7},
    };
    for (const auto& c : cases) {
        const ButtonColours colours = buttonColours(c.face);
        EXPECT_EQ(colours.shadow, c.shadow) << std::hex << c.face;
        // The other three edge colours do not depend on the face.
        EXPECT_EQ(colours.outerTopLeft, 0u);
        EXPECT_EQ(colours.innerTopLeft, 0xFFFFFFu);
        EXPECT_EQ(colours.outerBottomRight, 0u);
    }
}

// Up to 64 characters give template 101, up to 256 give 3011, and more give 3010. Flag 0x10 leads
// to 3014 at either length tried, while 0x10000000 does not affect the choice.
TEST(Templates, ChoiceByLengthFlagsAndKind) {
    const struct {
        std::int16_t maximum;
        std::uint32_t flags;
        int id;
    } inputs[] = {{1, 0, 101},      {64, 0, 101},      {65, 0, 3011},
                  {256, 0, 3011},   {257, 0, 3010},    {32767, 0, 3010},
                  {64, 0x10, 3014}, {257, 0x10, 3014}, {65, 0x10000000, 3011}};
    for (const auto& c : inputs) {
        EXPECT_EQ(inputTemplateFor(c.maximum, c.flags), c.id) << c.maximum << " " << c.flags;
    }
    // The hex viewer changes its template between 255 and 256 bytes.
    EXPECT_EQ(hexTemplateFor(0), 3001);
    EXPECT_EQ(hexTemplateFor(255), 3001);
    EXPECT_EQ(hexTemplateFor(256), 3005);
    EXPECT_EQ(hexTemplateFor(65535), 3005);
    // When both flags are set, 0x40000 wins over 0x4000000 and the list view is chosen.
    EXPECT_EQ(selectKindFor(0), SelectKind::ListBox);
    EXPECT_EQ(selectKindFor(0x4000000), SelectKind::Combo);
    EXPECT_EQ(selectKindFor(0x40000), SelectKind::ListView);
    EXPECT_EQ(selectKindFor(0x4040000), SelectKind::ListView);
    for (int id : {101, 3011, 3010, 3014, 3013, 3001, 3005, 3018, 3000, 3012, 3004, 3007, 129}) {
        const auto* t = dialogTemplate(id);
        // Stops the test on an unknown number, because the lines after it read through the
        // pointer; dialogTemplate answers null for a number such as 4711.
        ASSERT_TRUE(t) << id;
        EXPECT_EQ(t->id, id);
        EXPECT_STREQ(t->font, "MS Sans Serif");
    }
    EXPECT_EQ(dialogTemplate(4711), nullptr);
    const auto* progress = dialogTemplate(129);
    ASSERT_TRUE(progress->control(1002));
    EXPECT_EQ(progress->control(1002)->kind, p::ControlKind::ProgressBar);
    EXPECT_EQ(progress->cx, 242);
    EXPECT_EQ(progress->cy, 116);
    EXPECT_EQ(hexMenu().size(), 8u);
}

// The number 103 exists in both tables. Registering the program's table must not change what
// libraryString answers, and loadString must find the program's text. An unknown number gives an
// empty string, not null.
TEST(Templates, TheLibrarysStringsDoNotClashWithAProgramsOwn) {
    static constexpr p::StringEntry kProgram[] = {{103, "Programmtext", "program text"}};
    p::registerStringTable(kProgram);
    EXPECT_STREQ(libraryString(103), "Acount-Name zu kurz!");
    EXPECT_STREQ(libraryString(102), "Passwort und wiederholtes Passwort sind nicht gleich!");
    EXPECT_EQ(p::loadString(103, p::Language::German), "Programmtext");
    EXPECT_STREQ(libraryString(999), "");
}

// Counts its living instances in an int of the test, which must outlive every Probe. The count
// shows when a handle's object is really destroyed.
struct Probe final : HandleObject {
    explicit Probe(int* alive) : m_alive(alive) { ++*m_alive; }
    ~Probe() override { --*m_alive; }
    int* m_alive;
};

// A handle is found only if the library made it, it has not been released and the kind matches.
// The steps build on each other, since the count in alive falls with each release that takes
// effect.
TEST(HandleRecords, LiveKindStaleAndNull) {
    int alive = 0;
    ZVLStdDialogHandle* log = createHandle(ZVL_KIND_LOG, std::make_shared<Probe>(&alive));
    ZVLStdDialogHandle* progress = createHandle(ZVL_KIND_PROGRESS, std::make_shared<Probe>(&alive));
    ASSERT_TRUE(log && progress);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(log->kind, ZVL_KIND_LOG);
    // Only the window field of the handle's own kind is filled; the other stays null.
    EXPECT_NE(log->logWindow, nullptr);
    EXPECT_EQ(log->progressWindow, nullptr);
    EXPECT_EQ(progress->logWindow, nullptr);
    EXPECT_EQ(log->ownsLogDescription, 0);
    EXPECT_TRUE(findHandle(log, ZVL_KIND_LOG));
    EXPECT_FALSE(findHandle(log, ZVL_KIND_PROGRESS));
    EXPECT_FALSE(findHandle(nullptr, ZVL_KIND_LOG));
    ZVLStdDialogHandle forged{};
    forged.kind = ZVL_KIND_LOG;
    EXPECT_FALSE(findHandle(&forged, ZVL_KIND_LOG)) << "a record the library did not make";
    // A release with the wrong kind must fail and leave the handle alive, or the correct release
    // after it could not succeed.
    EXPECT_FALSE(releaseHandle(log, ZVL_KIND_PROGRESS));
    EXPECT_TRUE(releaseHandle(log, ZVL_KIND_LOG));
    EXPECT_EQ(alive, 1);
    EXPECT_FALSE(findHandle(log, ZVL_KIND_LOG)) << "stale";
    EXPECT_FALSE(releaseHandle(log, ZVL_KIND_LOG));
    // held shares ownership of the object. The release ends the handle at once, but the object
    // lives on until held is reset, so alive goes from 1 to 0 only there.
    auto held = findHandle(progress, ZVL_KIND_PROGRESS);
    EXPECT_TRUE(releaseHandle(progress, ZVL_KIND_PROGRESS));
    EXPECT_EQ(alive, 1) << "a call still inside keeps the object";
    held.reset();
    EXPECT_EQ(alive, 0);
}

}  // namespace
