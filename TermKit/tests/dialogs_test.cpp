// The utilities' dialogs: their logic on a view without any window (what the user starts from,
// what OK stores, how a selector is composed and read, which bytes go to the reader), and the
// port configuration as a whole with the scripted helper playing the user.
#include <cstring>

#include "PCSCMisc.h"
#include "PortEnumeration.h"
#include "PortTypes.h"
#include "TmKitDialogs.h"
#include "scripted_helper_fixture.h"
#include "settings_fixture.h"
#include "termkit_fixture.h"

namespace {

using namespace tktest;
using namespace tmkit;
using form::Event;
using form::EventKind;
using form::View;

// Drives the dialogs' logic through a View, which holds the state of the controls without a
// window. A test builds a logic object and its layout, calls init to fill the view, changes
// controls with the user functions and then passes the matching event, since changing the view
// alone does not run the logic. onEvent gives false while the dialog stays open and the button's
// id when it ends. Results are read back from the view, from the stored port names or from
// captured callbacks. The last group calls the exported TmKit_ConfigPortIndex instead, with a
// scripted rule in the user's place.
Event click(int id) { return {id, EventKind::Click}; }

class PortProperties : public TermKitTest {
  protected:
    // Collects the text handed to the selector editor. The callback below reaches it through the
    // fixture, so a logic object must not outlive the test.
    std::vector<std::string> edited;
    PortPropertiesDialogLogic logic(int index) {
        // Stands in for the selector editor: the text comes by reference, and what is written to
        // it here is what the logic puts back into the connection field.
        return PortPropertiesDialogLogic(index, [this](std::string& text) {
            edited.push_back(text);
            text = "[CNT=\"Reader\" RWT=\"ANY\" ]";
        });
    }
};

TEST_F(PortProperties, AnIndexWithoutAPortNameStartsWithNothingChosen) {
    auto l = logic(3);
    View v(PortPropertiesDialogLogic::layout());
    l.init(v);
    EXPECT_EQ(v.caption(), "Port Properties");
    EXPECT_EQ(v.text(kPropIndex), "3");
    EXPECT_FALSE(v.enabled(kPropIndex));
    // The sorted order is not the order of the class numbers: PCSC is class 2 and USB class 1, yet
    // PCSC comes first. A list position must therefore not be taken for a class.
    EXPECT_EQ(v.items(kPropClass), (Names{"COM", "NONE", "PCSC", "USB"})) << "sorted";
    // Sorted without regard to case, so positions and stored types differ here too: "transparent"
    // is at position 2 but is stored as 3, and "Veda/LumiVEX/DYAD" is at position 4 but is stored
    // as 2.
    EXPECT_EQ(v.items(kPropReaderType), (Names{"no reader", "Q7/Veda Pro", "transparent",
                                               "unknown readertyp", "Veda/LumiVEX/DYAD"}));
    // -1 means that no item is selected; both choices have to be made before OK is accepted.
    EXPECT_EQ(v.selected(kPropClass), -1);
    EXPECT_EQ(v.selected(kPropReaderType), -1);
    EXPECT_TRUE(v.checked(kPropPopup));
    EXPECT_TRUE(v.checked(kPropAlwaysGenerate));
    EXPECT_FALSE(l.onEvent(v, click(form::kOk))) << "OK without choices stays open";
    EXPECT_EQ(portName(3), "");
}

TEST_F(PortProperties, ChoosingPcscListsItsReadersAndOkStoresTheTypedSelector) {
    auto l = logic(3);
    View v(PortPropertiesDialogLogic::layout());
    l.init(v);
    v.userSelect(kPropClass, v.findItem(kPropClass, "PCSC"));
    // userSelect only moves the selection in the view; this event is what makes the logic fill the
    // connection list for the class.
    EXPECT_FALSE(l.onEvent(v, {kPropClass, EventKind::Selection}));
    EXPECT_EQ(v.items(kPropConnection), (Names{"Fake Reader 00 00"}));
    v.userText(kPropConnection, "[CNT=\"Reader\" ]");
    v.userSelect(kPropReaderType, v.findItem(kPropReaderType, "transparent"));
    ASSERT_EQ(l.onEvent(v, click(form::kOk)), form::kOk);
    // The fields are class, device, reader type 3, popup 1 and description. Popup and description
    // were left at their defaults, so the popup box counts as 1 and the description is generated
    // from the other fields.
    EXPECT_EQ(portName(3),
              "PCSC;[CNT=\"Reader\" ];3;1;reader via PCSC [CNT=\"Reader\" ]: transparent");
}

TEST_F(PortProperties, AStoredPortNameIsWhatTheUserStartsFrom) {
    ASSERT_EQ(RegistrySetPortName(4, "COM;COM7;2;0;my reader"), 1);
    auto l = logic(4);
    View v(PortPropertiesDialogLogic::layout());
    l.init(v);
    // The selection is a position in a sorted list, so it is turned back into its text before
    // comparing.
    EXPECT_EQ(v.items(kPropClass)[static_cast<std::size_t>(v.selected(kPropClass))], "COM");
    EXPECT_EQ(v.text(kPropConnection), "COM7") << "a device not present is added and chosen";
    EXPECT_EQ(v.items(kPropReaderType)[static_cast<std::size_t>(v.selected(kPropReaderType))],
              "Veda/LumiVEX/DYAD");
    // The 0 in the fourth field of the stored name clears the popup box, which is checked when
    // nothing is stored.
    EXPECT_FALSE(v.checked(kPropPopup));
    EXPECT_EQ(v.text(kPropDescription), "my reader");
    // Generate, then keep the description as it is now.
    EXPECT_FALSE(l.onEvent(v, click(kPropGenerate)));
    EXPECT_EQ(v.text(kPropDescription), "serial reader at COM7: Veda/LumiVEX/DYAD");
    v.userText(kPropDescription, "kept");
    // With this box left checked, OK would generate the description afresh and "kept" would be
    // lost.
    v.userCheck(kPropAlwaysGenerate, false);
    ASSERT_EQ(l.onEvent(v, click(form::kOk)), form::kOk);
    EXPECT_EQ(portName(4), "COM;COM7;2;0;kept");
}

TEST_F(PortProperties, OkStoresNothingForAMissingFieldOrAFieldAPortNameCannotCarry) {
    // Index -1 leaves the index for the user to type: the field starts empty and can be edited,
    // while for index 3 it was filled and locked.
    auto l = logic(-1);
    View v(PortPropertiesDialogLogic::layout());
    l.init(v);
    EXPECT_EQ(v.text(kPropIndex), "");
    EXPECT_TRUE(v.enabled(kPropIndex));
    v.userSelect(kPropClass, v.findItem(kPropClass, "COM"));
    l.onEvent(v, {kPropClass, EventKind::Selection});
    v.userText(kPropConnection, "COM2");
    // Position 1 is "Q7/Veda Pro", whose stored type happens to be 1 as well.
    v.userSelect(kPropReaderType, 1);
    EXPECT_FALSE(l.onEvent(v, click(form::kOk))) << "no port index typed";
    v.userText(kPropIndex, "12");
    // Generation is switched off so that the typed "one;two" reaches the check instead of being
    // replaced by a generated text.
    v.userCheck(kPropAlwaysGenerate, false);
    v.userText(kPropDescription, "one;two");
    EXPECT_FALSE(l.onEvent(v, click(form::kOk))) << "a ';' would add a field";
    EXPECT_EQ(portName(12), "");
    // An empty description is generated on OK even with the box unchecked, as the stored name
    // below shows.
    v.userText(kPropDescription, "");
    ASSERT_EQ(l.onEvent(v, click(form::kOk)), form::kOk);
    EXPECT_EQ(portName(12), "COM;COM2;1;1;serial reader at COM2: Q7/Veda Pro");
    EXPECT_EQ(l.onEvent(v, click(form::kCancel)), form::kCancel);
}

TEST_F(PortProperties, TheSelectorButtonEditsTheConnectionText) {
    auto l = logic(3);
    View v(PortPropertiesDialogLogic::layout());
    l.init(v);
    v.userText(kPropConnection, std::string(600, 'x'));
    EXPECT_FALSE(l.onEvent(v, click(kPropSelector)));
    ASSERT_EQ(edited.size(), 1u);
    // Of the 600 characters typed, the last 89 are cut off before the editor sees the text.
    EXPECT_EQ(edited[0].size(), 511u) << "the editor gets at most 511 characters";
    EXPECT_EQ(v.text(kPropConnection), "[CNT=\"Reader\" RWT=\"ANY\" ]");
}

// ---- Selectors --------------------------------------------------------------------------------

TEST(Selector, ComposedFromTheFieldsWithNothingThatCouldAddAKey) {
    // Quotes, apostrophes, semicolons, equals signs, brackets and line breaks are dropped from the
    // values, while blanks stay. In the fourth case the serial tries to close its quotes and add
    // an RWT key; without its quotes and equals sign it is just the value "12 RWTFWC". An empty
    // serial or name leaves its key out, and RWT is there in each case.
    struct Case {
        const char* serial;
        const char* name;
        bool withCard;
        const char* text;
    } const cases[] = {
        {"", "", true, "[RWT=\"FWC\" ]"},
        {"1234", "", false, "[SN=\"1234\" RWT=\"ANY\" ]"},
        {"12 34", "Reader", true, "[SN=\"12 34\" CNT=\"Reader\" RWT=\"FWC\" ]"},
        {"12\" RWT=\"FWC", "", false, "[SN=\"12 RWTFWC\" RWT=\"ANY\" ]"},
        {"9;IDX=3]", "a\"b'c[d]e\nf", false, "[SN=\"9IDX3\" CNT=\"abcdef\" RWT=\"ANY\" ]"},
    };
    for (const Case& c : cases) {
        const std::string text = ComposeSelector(c.serial, c.name, c.withCard);
        EXPECT_EQ(text, c.text);
        // Read back, the selector has exactly the keys the fields gave.
        PCSCParseSelector(PCSCSelectorKeyTable, text.c_str());
        // The parser leaves its result in a shared table that ends at an entry with a null key.
        // The cases run over the same table, so a key set by one case must be cleared by the next
        // parse: the third case sets CNT and the fourth expects it absent.
        for (PCSCSelectorKey* k = PCSCSelectorKeyTable; k->key; ++k) {
            // Presence is judged by the raw input, which works because each non-empty value in
            // these cases still has characters after the dropping.
            const bool expected = k->id == PCSC_KEY_RWT || (k->id == PCSC_KEY_SN && *c.serial) ||
                                  (k->id == PCSC_KEY_CNT && *c.name);
            EXPECT_EQ(k->present != 0, expected) << text << " " << k->key;
        }
    }
}

class SelectorEditor : public TermKitTest {};

TEST_F(SelectorEditor, OpensOnTheSelectorAndWritesItBackInKeyOrder) {
    std::string text = "[RWT=\"FWC\" SN=\"12 34\" ]";
    std::string offered = "5678";
    // The logic writes its result through the reference to text, and the callback reads offered at
    // the moment of the click, so changing offered later changes the next answer.
    SelectorEditorLogic l(text, [&] { return offered; });
    View v(SelectorEditorLogic::layout());
    l.init(v);
    EXPECT_EQ(v.caption(), "Extended Device Name Properties");
    EXPECT_EQ(v.text(kSelSerial), "12 34");
    EXPECT_TRUE(v.checked(kSelWithCard));
    EXPECT_FALSE(v.checked(kSelAny));
    ASSERT_EQ(l.onEvent(v, click(form::kOk)), form::kOk);
    // RWT came first in the input; the written selector has SN before RWT whatever the order read.
    EXPECT_EQ(text, "[SN=\"12 34\" RWT=\"FWC\" ]");
    // The reader list fills the serial number; a list left without a choice changes nothing.
    EXPECT_FALSE(l.onEvent(v, click(kSelSerialList)));
    EXPECT_EQ(v.text(kSelSerial), "5678");
    // An empty string is how the callback reports that nothing was chosen, so the serial already
    // in the field has to survive.
    offered.clear();
    EXPECT_FALSE(l.onEvent(v, click(kSelSerialList)));
    EXPECT_EQ(v.text(kSelSerial), "5678");
    v.userCheck(kSelAny, true);
    // The view does not link the two boxes; it is the logic that clears the other one when it gets
    // the click.
    EXPECT_FALSE(l.onEvent(v, click(kSelAny)));
    EXPECT_FALSE(v.checked(kSelWithCard));
    EXPECT_EQ(l.onEvent(v, click(form::kCancel)), form::kCancel);
    EXPECT_EQ(text, "[SN=\"12 34\" RWT=\"FWC\" ]") << "cancel changes nothing";
}

TEST_F(SelectorEditor, AValueOtherThanExactlyFwcMeansAnyAndAnOverlongSelectorIsNotTaken) {
    std::string text = "[RWT=\"fwc\" ]";
    // No callback is needed because this test does not press the serial list button.
    SelectorEditorLogic l(text, nullptr);
    View v(SelectorEditorLogic::layout());
    l.init(v);
    EXPECT_TRUE(v.checked(kSelAny));
    v.userText(kSelSerial, std::string(300, '1'));
    v.userText(kSelPartialName, std::string(300, 'n'));
    // The two values alone come to 600 characters, too long for a selector, so OK keeps the dialog
    // open and leaves the caller's text as it was.
    EXPECT_FALSE(l.onEvent(v, click(form::kOk)));
    EXPECT_EQ(text, "[RWT=\"fwc\" ]");
}

// ---- The reader list with serial numbers ------------------------------------------------------

class SerialList : public TermKitTest {
  protected:
    std::unique_ptr<zv::sim::FakeWinscard> fake;
    void SetUp() override {
        TermKitTest::SetUp();
        fake = std::make_unique<zv::sim::FakeWinscard>();
        // The entry points come from a PC/SC listing made before.
        std::vector<char> list(256);
        EnumeratePorts(PORT_PCSC, "", list.data(), list.size(), nullptr, 0, 0);
        // Clears what that listing left in the fake, so that the calls counted in a test are the
        // test's own.
        fake->reset();
    }
    // Queues the two answers used for one reader, its state and then its serial. Answers are taken
    // in the order queued, so these calls must follow the order of the names in the
    // SCardListReaders answer.
    void reader(unsigned long state, const std::string& serial) {
        fake->push("SCardGetStatusChange", {.value1 = state});
        zv::sim::Bytes s(serial.begin(), serial.end());
        // The serial is delivered with a closing NUL, which must not show up in the listed text.
        s.push_back(0);
        fake->push("SCardGetAttrib", {.data = s});
    }
};

TEST_F(SerialList, ListsTheReadersWithAUsableSerialNumberSortedAndHandsBackTheReadOne) {
    // The names are separated by NULs, so the length is given explicitly: 18 + 9 + 9 = 36 bytes,
    // each name with its NUL. Built without a length, the string would end after the first name.
    fake->push("SCardListReaders",
               {.text = std::string("Reader B SN=\"666\"\0Reader A\0Reader C\0", 36)});
    // In PC/SC, 0x22 is the present bit 0x20 with the changed bit 0x02, shown as (ICC); 0x10 is
    // the empty bit, shown as (no ICC).
    reader(0x22, "0815");            // Reader B, with a card
    reader(0x10, "4711");            // Reader A, empty
    reader(0x10, "12\" RWT=\"FWC");  // Reader C: not a serial a selector can carry
    const auto lines = ReaderSerialLines();
    // Three readers give two lines, since the third serial is rejected. Reader A comes first
    // although Reader B was queried first.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Reader A (no ICC)- SN=\"4711\"");
    EXPECT_EQ(lines[1].text, "Reader B SN=\"666\" (ICC)- SN=\"0815\"");
    std::string serial;
    ReaderSerialListLogic l(lines, serial);
    View v(SelectDialogLayout());
    l.init(v);
    EXPECT_EQ(v.caption(), "");
    v.userSelect(kSelectList, 1);
    ASSERT_EQ(l.onEvent(v, {kSelectList, EventKind::DoubleClick}), form::kOk);
    EXPECT_EQ(serial, "0815") << "the reader's serial number, not one in its name";
    const auto names = fake->callNames();
    // The reader whose serial was rejected is disconnected too, and the one context is released
    // once for the whole listing.
    EXPECT_EQ(std::count(names.begin(), names.end(), "SCardDisconnect"), 3);
    EXPECT_EQ(std::count(names.begin(), names.end(), "SCardReleaseContext"), 1);
}

TEST_F(SerialList, WithoutAReaderTheListSaysSoAndOkGivesNothing) {
    // A list without readers is a single NUL; the length 1 is needed because the literal alone
    // would make an empty string.
    fake->push("SCardListReaders", {.text = std::string("\0", 1)});
    std::string serial;
    ReaderSerialListLogic l(ReaderSerialLines(), serial);
    View v(SelectDialogLayout());
    l.init(v);
    EXPECT_EQ(v.text(kSelectMessage), "No reader with a serial number found.");
    // Unlike the port properties, this dialog closes on OK with nothing chosen, and the empty
    // serial tells the caller so.
    EXPECT_EQ(l.onEvent(v, click(form::kOk)), form::kOk);
    EXPECT_EQ(serial, "");
}

// ---- Configure reader ----------------------------------------------------------------------

class Configure : public TermKitTest {
  protected:
    // Collects the commands in place of a reader, in the order the logic sends them.
    std::vector<std::vector<uint8_t>> sent;
    ConfigureReaderLogic logic(const ConfigureDialogData& d) {
        return ConfigureReaderLogic(d,
                                    [this](const std::vector<uint8_t>& c) { sent.push_back(c); });
    }
};

TEST_F(Configure, OffersWhatTheReaderAcceptsAndSendsTheChoice) {
    ConfigureDialogData d;
    d.name = "ZORVA DYAD";
    d.version = "1.2";
    d.readerType = 120;
    // Each entry is a tag, a length and that many values: tag C2 offers the three values 0, 1 and
    // 2. The current settings have the same form, here C2 with the one value 1.
    d.possible = {0xC2, 0x03, 0x00, 0x01, 0x02};
    d.current = {0xC2, 0x01, 0x01};
    d.info = "HW 1";
    auto l = logic(d);
    View v(ConfigureReaderLogic::layout());
    l.init(v);
    EXPECT_EQ(v.caption(), "Configure Reader");
    EXPECT_EQ(v.text(kCfgInfo), "Terminal:\tZORVA DYAD\r\nSWVersion:\t1.2\r\nInfo:\tHW 1");
    EXPECT_EQ(v.items(3005), (Names{"Not active", "Active", "Active with serial number"}));
    // The current value 1 is the second of the offered values, hence position 1, "Active".
    EXPECT_EQ(v.selected(3005), 1);
    EXPECT_TRUE(v.visible(3005));
    EXPECT_TRUE(v.visible(3006));
    // The controls of settings that the reader did not offer are hidden, so OK does not ask for a
    // choice in them.
    for (int hidden : {3007, 3009, 3013, 3014}) EXPECT_FALSE(v.visible(hidden)) << hidden;
    EXPECT_EQ(v.text(kCfgStatus), "Set or select settings above and press OK to configure!");
    ASSERT_EQ(l.onEvent(v, click(form::kOk)), form::kOk);
    // The fifth byte, 03, is the length of the data after it: tag C2, length 1 and the chosen
    // value 1.
    EXPECT_EQ(
        sent,
        (std::vector<std::vector<uint8_t>>{{0x80, 0x60, 0x00, 0x00, 0x03, 0xC2, 0x01, 0x01}}));
}

TEST_F(Configure, NothingToConfigureAndAChoiceMissing) {
    // The rows are three ways to end up with nothing to offer. In the last, the entry claims five
    // values but one byte follows, so the entry is not used and OK stays disabled.
    struct Case {
        const char* name;
        int32_t type;
        std::vector<uint8_t> possible, current;
        bool okEnabled;
        const char* status;
    } const cases[] = {
        {"no type byte", -1, {0xC2, 0x01, 0x00}, {}, false, "nothing to config!"},
        {"no possible settings",
         1,
         {},
         {},
         false,
         "Set or select settings above and press OK to configure!"},
        {"an entry running past the data",
         1,
         {0xC1, 0x05, 0x00},
         {},
         false,
         "Set or select settings above and press OK to configure!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigureDialogData d;
        d.readerType = c.type;
        d.possible = c.possible;
        d.current = c.current;
        auto l = logic(d);
        View v(ConfigureReaderLogic::layout());
        l.init(v);
        EXPECT_EQ(v.enabled(form::kOk), c.okEnabled);
        EXPECT_EQ(v.text(kCfgStatus), c.status);
        // The click is passed in although the button is disabled, which shows that the logic
        // itself refuses it as well.
        EXPECT_FALSE(l.onEvent(v, click(form::kOk)));
    }
    EXPECT_TRUE(sent.empty());
    // A setting shown without a choice keeps the dialog open.
    ConfigureDialogData d;
    d.readerType = 1;
    d.possible = {0xC1, 0x02, 0x00, 0x01, 0xC4, 0x02, 0x00, 0x01};
    // The current value 7 for C1 is not among the offered 0 and 1, so its list starts without a
    // selection; C4 starts on its value 1.
    d.current = {0xC1, 0x01, 0x07, 0xC4, 0x01, 0x01};
    auto l = logic(d);
    View v(ConfigureReaderLogic::layout());
    l.init(v);
    EXPECT_EQ(v.selected(3007), -1) << "value 7 has no text";
    EXPECT_FALSE(l.onEvent(v, click(form::kOk)));
    // C4 had a valid choice and still was not sent: the choices are checked before the first
    // command goes out, so the reader is not left half configured.
    EXPECT_TRUE(sent.empty());
    v.userSelect(3007, 1);
    ASSERT_EQ(l.onEvent(v, click(form::kOk)), form::kOk);
    // One command goes out per setting, in the order in which the reader offered them.
    EXPECT_EQ(sent, (std::vector<std::vector<uint8_t>>{
                        {0x80, 0x60, 0x00, 0x00, 0x03, 0xC1, 0x01, 0x01},
                        {0x80, 0x60, 0x00, 0x00, 0x03, 0xC4, 0x01, 0x01}}));
}

// The last three rows have no text and give an empty string: two are known tags with an unlisted
// value, one is an unlisted tag. The values of CB are 3 and 11, so a value is not a list position.
TEST(ConfigValueTexts, EveryTagAndValueOfTheTable) {
    struct Case {
        uint8_t tag, value;
        const char* text;
    } const cases[] = {
        {0xC2, 0, "Not active"}, {0xC2, 1, "Active"},  {0xC2, 2, "Active with serial number"},
        {0xC1, 0, "German"},     {0xC1, 1, "English"}, {0xC3, 0, "ISO 7816-3"},
        {0xC3, 1, "EMV 3.1.1"},  {0xC4, 0, "Off"},     {0xC4, 1, "On"},
        {0xCB, 3, "HID"},        {0xCB, 11, "CCID"},   {0xCB, 0, ""},
        {0xC2, 3, ""},           {0xC5, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ConfigValueText(c.tag, c.value), c.text);
}

// ---- The port configuration, with the scripted helper as the user -------------------------------

class ConfigPortIndex : public TermKitTest {};

TEST_F(ConfigPortIndex, TheCallersNameIsEditedAndComesBackWhileTheSettingStays) {
    // A rule is a series of control id, action and value, parted by bars. This one unchecks
    // automatic generation (1027) before typing the description (1019), as otherwise OK would
    // replace it, and then presses OK (1).
    zvtest::DialogEnvironment env({"RUN events 1027 check 0|1019 change edited|1 click"});
    char name[128] = "COM;COM2;1;1;start";
    // Without TMKIT_CONFIG_KEEP the edited name goes back to the caller only, and the setting
    // returns to what it was, here nothing.
    const int flags = TMKIT_CONFIG_FROM_CALLER | TMKIT_CONFIG_TO_CALLER;
    EXPECT_EQ(TmKit_ConfigPortIndex(nullptr, 6, flags, name, sizeof name), TMKIT_OK);
    EXPECT_STREQ(name, "COM;COM2;1;1;edited");
    EXPECT_EQ(portName(6), "") << "the registry holds what it held before";
}

TEST_F(ConfigPortIndex, FlagsChooseWhatTheDialogStartsFromAndWhatStays) {
    ASSERT_EQ(RegistrySetPortName(8, "USB;\\\\.\\USBVEDA0;2;1;before"), 1);
    // The rows share index 8 and run in order, each starting from what the one before left. The
    // empty name and the deletion are stored before the dialog opens, so a cancel does not bring
    // the old name back: the third row leaves ";;;;" in place of the "after" name.
    struct Case {
        const char* name;
        const char* rule;
        int flags;
        int result;
        const char* stored;
    } const cases[] = {
        {"cancel keeps what is stored", "RUN events 2 click", 0, TMKIT_CANCELLED,
         "USB;\\\\.\\USBVEDA0;2;1;before"},
        {"OK stores the edit", "RUN events 1019 change after|1027 check 0|1 click", 0, TMKIT_OK,
         "USB;\\\\.\\USBVEDA0;2;1;after"},
        {"from the empty name: OK without choices stays", "RUN events 1 click|2 click",
         TMKIT_CONFIG_EMPTY, TMKIT_CANCELLED, ";;;;"},
        {"from the caller's name, kept", "RUN events 1 click",
         TMKIT_CONFIG_FROM_CALLER | TMKIT_CONFIG_KEEP, TMKIT_OK,
         "COM;COM5;2;0;serial reader at COM5: Veda/LumiVEX/DYAD"},
        {"deleted", "RUN events 2 click", TMKIT_CONFIG_DELETE, TMKIT_CANCELLED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::DialogEnvironment env({c.rule});
        // Filled anew for each row; it matters for the row with TMKIT_CONFIG_FROM_CALLER, where
        // the description "x" gives way to a generated one because the box stays checked.
        char name[128] = "COM;COM5;2;0;x";
        EXPECT_EQ(TmKit_ConfigPortIndex(nullptr, 8, c.flags, name, sizeof name), c.result);
        EXPECT_EQ(portName(8), c.stored);
    }
}

TEST_F(ConfigPortIndex, MinusOneWorksOnIndex65535AndTheUserTypesTheIndex) {
    // The user types index 21, then picks class position 0 (COM), device COM4 and reader type
    // position 1 (Q7/Veda Pro). The description is left to be generated.
    zvtest::DialogEnvironment env(
        {"RUN events 1023 change 21|1012 select 0|1014 change COM4|1016 select 1|1 click"});
    // -1 taken as an unsigned 16-bit port number is 65535. The old entry there shows that
    // TMKIT_CONFIG_DELETE clears that index and not the one typed later.
    ASSERT_EQ(RegistrySetPortName(65535, "stale"), 1);
    char name[128] = {};
    EXPECT_EQ(TmKit_ConfigPortIndex(nullptr, -1, TMKIT_CONFIG_DELETE | TMKIT_CONFIG_TO_CALLER, name,
                                    sizeof name),
              TMKIT_OK);
    EXPECT_EQ(portName(65535), "");
    EXPECT_EQ(portName(21), "COM;COM4;1;1;serial reader at COM4: Q7/Veda Pro");
    // The name handed back is read from index 65535, not from the typed 21, so the caller gets an
    // empty text although the call returned TMKIT_OK.
    EXPECT_STREQ(name, "") << "what the index 65535 holds: nothing";
}

TEST_F(ConfigPortIndex, WithoutAWindowNothingIsStored) {
    // When no window can be shown, the call returns the same result as a cancel by the user, so
    // the result alone does not tell a caller which of the two happened.
    zvtest::DialogEnvironment env(zvtest::DialogEnvironment::Peer::Headless);
    char name[64] = "COM;COM2;1;1;x";
    EXPECT_EQ(TmKit_ConfigPortIndex(nullptr, 5, TMKIT_CONFIG_FROM_CALLER | TMKIT_CONFIG_KEEP, name,
                                    sizeof name),
              TMKIT_CANCELLED);
}

}  // namespace
