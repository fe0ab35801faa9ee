// The property set of a handle of kind 3 without a dialog: its setters and getters, the list
// items the dialog makes of it, and what a change does to an item.
#include <gtest/gtest.h>

#include <cstring>

#include "PropertySet.h"

using namespace zv::stddlg;
namespace p = zv::platform;

namespace {

// Number, minimum and maximum start at -1, which stands for not set; the test of the dialog's list
// items depends on that when a range falls back to 0 or to the list's own maximum. The two rename
// selectors address the choices by position.
TEST(PropertySet, OnOffItemsComeWithTheirTwoChoices) {
    PropertySet set;
    set.addItem(1, ZVL_FLEX_ON_OFF, "Schalter");
    FlexItem* item = set.find(1);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->choices.size(), 2u);
    EXPECT_EQ(item->choices[0].text, "Off");
    EXPECT_EQ(item->choices[1].text, "On");
    EXPECT_EQ(item->numericValue, -1);
    EXPECT_EQ(item->minimum, -1);
    EXPECT_EQ(item->maximum, -1);
    set.setStrValue(1, ZVL_FLEX_RENAME_FIRST_CHOICE, "Aus");
    set.setStrValue(1, ZVL_FLEX_RENAME_SECOND_CHOICE, "An");
    set.setStrValue(1, ZVL_FLEX_STRING_VALUE, "An");
    EXPECT_EQ(item->choices[0].text, "Aus");
    EXPECT_EQ(item->choices[1].text, "An");
    EXPECT_EQ(item->choices.size(), 2u) << "-1 adds no choice";
    EXPECT_STREQ(set.strValue(1), "An");
}

// Choices keep the order in which they were added and aren't sorted by index. 3 and -9 are stored
// as given, -5 becomes index 0, and -2 sets the item's value without adding a choice.
TEST(PropertySet, StringIndexesAddChoicesOrSetTheValue) {
    PropertySet set;
    set.addItem(7, ZVL_FLEX_CHOICE_LIST, "Wahl");
    set.setStrValue(7, 3, "drei");
    set.setStrValue(7, -5, "null");
    set.setStrValue(7, -9, "minus neun");
    set.setStrValue(7, -2, "wert");
    // This renames the second choice in order, the one with index 0, and a null text is stored as
    // an empty string.
    set.setStrValue(7, ZVL_FLEX_RENAME_SECOND_CHOICE, nullptr);
    FlexItem* item = set.find(7);
    ASSERT_EQ(item->choices.size(), 3u);
    EXPECT_EQ(item->choices[0].index, 3);
    EXPECT_EQ(item->choices[1].index, 0);
    EXPECT_EQ(item->choices[1].text, "");
    EXPECT_EQ(item->choices[2].index, -9);
    EXPECT_TRUE(item->hasChoices);
    EXPECT_EQ(item->stringValue, "wert");
    set.addItem(8, ZVL_FLEX_TEXT, "leer");
    set.setStrValue(8, ZVL_FLEX_RENAME_FIRST_CHOICE, "x");  // no choice to rename
    EXPECT_TRUE(set.find(8)->choices.empty());
}

// Reading an unknown id or selector gives 0 or an empty text, not a null string, and a write to
// the type is ignored.
TEST(PropertySet, DataSelectorsAndUnknownIds) {
    PropertySet set;
    set.addItem(2, ZVL_FLEX_NUMBER, "Zahl");
    int marker = 0;
    set.setData(2, ZVL_FLEX_MINIMUM, 5);
    set.setData(2, ZVL_FLEX_MAXIMUM, 50);
    set.setData(2, ZVL_FLEX_READ_ONLY, 1);
    set.setData(2, ZVL_FLEX_POINTER, reinterpret_cast<std::intptr_t>(&marker));
    set.setData(2, ZVL_FLEX_NUMERIC, 17);
    set.setData(2, ZVL_FLEX_TYPE, 9);  // not settable
    EXPECT_EQ(set.data(2, ZVL_FLEX_MINIMUM), 5);
    EXPECT_EQ(set.data(2, ZVL_FLEX_MAXIMUM), 50);
    EXPECT_EQ(set.data(2, ZVL_FLEX_READ_ONLY), 1);
    EXPECT_EQ(set.data(2, ZVL_FLEX_POINTER), reinterpret_cast<std::intptr_t>(&marker));
    EXPECT_EQ(set.data(2, ZVL_FLEX_TYPE), ZVL_FLEX_NUMBER);
    EXPECT_EQ(set.data(2, ZVL_FLEX_NUMERIC), 17);
    EXPECT_EQ(set.dwValue(2), 17u);
    // The string selector hands out the address of the stored text as an integer, the same pointer
    // that strValue() returns.
    EXPECT_EQ(reinterpret_cast<const char*>(set.data(2, ZVL_FLEX_STRING)), set.strValue(2));
    EXPECT_EQ(set.data(2, 8), 0);
    EXPECT_EQ(set.data(3, ZVL_FLEX_TYPE), 0);
    EXPECT_STREQ(set.strValue(3), "");
    EXPECT_EQ(set.dwValue(3), 0u);
    // setDwValue() and the numeric selector share one signed value, so 0xFFFFFFFF reads back as
    // -1, the same number as not set.
    set.setDwValue(2, 0xFFFFFFFFu);
    EXPECT_EQ(set.data(2, ZVL_FLEX_NUMERIC), -1);
    // A duplicate id is accepted, but while the first item exists the second can't be reached by
    // its id.
    set.addItem(2, ZVL_FLEX_TEXT, "zweite");
    EXPECT_EQ(set.data(2, ZVL_FLEX_TYPE), ZVL_FLEX_NUMBER) << "lookups take the first";
}

// Types 9, 10 and 99 become choice lists like 0 and 1. Types 3, 8 and 11 share the button kind, so
// the kind alone doesn't tell what a press does; applyFlexChange() decides that from the item's
// type.
TEST(PropertySet, TypesShowAsTheirKinds) {
    const struct {
        int type;
        PropKind kind;
    } cases[] = {{0, PropKind::ChoiceList}, {1, PropKind::ChoiceList},  {2, PropKind::NumberList},
                 {3, PropKind::Button},     {4, PropKind::OnOff},       {5, PropKind::Text},
                 {6, PropKind::Number},     {7, PropKind::File},        {8, PropKind::Button},
                 {9, PropKind::ChoiceList}, {10, PropKind::ChoiceList}, {11, PropKind::Button},
                 {12, PropKind::Password},  {99, PropKind::ChoiceList}};
    for (const auto& c : cases) EXPECT_EQ(flexKind(c.type), c.kind) << c.type;
}

// A choice list is matched by text: "blau" is the second choice of item 1, so its value is 1,
// while "gelb" is none of item 2's choices and gives -1 with an empty text. On/off works the other
// way round: the number 1 picks "On".
TEST(PropertySet, TheDialogsListItemsShowTheValues) {
    PropertySet set;
    set.addItem(1, ZVL_FLEX_CHOICE_LIST, "Wahl");
    set.setStrValue(1, 0, "rot");
    set.setStrValue(1, 1, "blau");
    set.setStrValue(1, -1, "blau");
    set.addItem(2, ZVL_FLEX_CHOICE_LIST, "Keine");
    set.setStrValue(2, 0, "rot");
    set.setStrValue(2, -1, "gelb");
    set.addItem(3, ZVL_FLEX_ON_OFF, "Schalter");
    set.setDwValue(3, 1);
    set.addItem(4, ZVL_FLEX_NUMBER, "Zahl");
    set.setData(4, ZVL_FLEX_MAXIMUM, 99);
    set.setDwValue(4, 12);
    set.addItem(5, ZVL_FLEX_FILE, "Datei");
    set.setStrValue(5, -1, "/tmp/a.txt");
    set.addItem(6, ZVL_FLEX_COMMAND_BUTTON, "Los");
    set.setStrValue(6, -1, "starten");
    set.setDwValue(6, 3000);
    set.addItem(7, ZVL_FLEX_PASSWORD, "PIN");
    set.setStrValue(7, -1, "1234");
    set.setData(7, ZVL_FLEX_READ_ONLY, 1);
    set.addItem(8, ZVL_FLEX_NUMBER_LIST, "Stufe");
    set.setData(8, ZVL_FLEX_MINIMUM, 2);
    set.setData(8, ZVL_FLEX_MAXIMUM, 5);
    PropList list;
    // The list is filled after the last setter, so it shows the final values.
    for (const auto& item : set.items()) addToPropList(list, *item);
    const struct {
        int id;
        int value;
        std::string text;
    } cases[] = {{1, 1, "blau"},        {2, -1, ""},          {3, 1, "On"},   {4, 12, "12"},
                 {5, -2, "/tmp/a.txt"}, {6, 3000, "starten"}, {7, 0, "1234"}, {8, -1, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(list.value(c.id), c.value) << c.id;
        EXPECT_EQ(list.text(c.id), c.text) << c.id;
        EXPECT_TRUE(list.item(c.id)->attributes & kPropRaisedTitle);
    }
    EXPECT_EQ(*list.choices(1), (std::vector<std::string>{"rot", "blau"}));
    EXPECT_EQ(*list.choices(3), (std::vector<std::string>{"Off", "On"}));
    EXPECT_EQ(list.item(4)->minimum, 0) << "a maximum without minimum ranges from 0";
    EXPECT_EQ(list.item(4)->maximum, 99);
    EXPECT_EQ(list.item(8)->minimum, 2);
    EXPECT_TRUE(list.item(7)->locked());
    EXPECT_FALSE(list.item(1)->locked());
    EXPECT_EQ(list.item(1)->maximum, 0x7FFFFFFF) << "no maximum set: the list's own";
}

// applyFlexChange() writes the new value into the item and returns what is to be done next, which
// is nothing for a plain choice. "rot" is one of the choices, so the item's pointer survives;
// "lila" isn't, so the pointer becomes 0.
TEST(PropertySet, ChangesReachTheItemByKindAndButtonsActByType) {
    PropertySet set;
    int marker = 0;
    set.addItem(1, ZVL_FLEX_CHOICE_LIST, "Wahl");
    set.setStrValue(1, 0, "rot");
    set.setData(1, ZVL_FLEX_POINTER, reinterpret_cast<std::intptr_t>(&marker));
    FlexItem& choice = *set.find(1);
    EXPECT_EQ(applyFlexChange(choice, PropKind::ChoiceList, "rot", 0), FlexAction::None);
    EXPECT_EQ(choice.stringValue, "rot");
    EXPECT_EQ(choice.pointer, reinterpret_cast<std::intptr_t>(&marker));
    applyFlexChange(choice, PropKind::ChoiceList, "lila", 3);
    EXPECT_EQ(choice.pointer, 0) << "a text that is no choice drops the pointer";

    set.addItem(2, ZVL_FLEX_ON_OFF, "Schalter");
    FlexItem& onOff = *set.find(2);
    // An on/off change sets both the number and the string, so both getters agree afterwards.
    applyFlexChange(onOff, PropKind::OnOff, "Off", 0);
    EXPECT_EQ(onOff.numericValue, 0);
    EXPECT_EQ(onOff.stringValue, "Off");

    set.addItem(3, ZVL_FLEX_NUMBER, "Zahl");
    applyFlexChange(*set.find(3), PropKind::Number, "50", 50);
    EXPECT_EQ(set.find(3)->numericValue, 50);
    set.addItem(4, ZVL_FLEX_TEXT, "Text");
    applyFlexChange(*set.find(4), PropKind::Text, "neu", 0);
    EXPECT_EQ(set.find(4)->stringValue, "neu");

    const struct {
        int type;
        FlexAction action;
    } buttons[] = {{ZVL_FLEX_NOTIFY_BUTTON, FlexAction::NotifyHost},
                   {ZVL_FLEX_FILE, FlexAction::ChooseFile},
                   {ZVL_FLEX_FOLDER, FlexAction::BrowseFolder},
                   {ZVL_FLEX_COMMAND_BUTTON, FlexAction::PostCommand}};
    for (const auto& b : buttons) {
        // Adding 100 keeps these ids clear of items 1 to 4. Lookups take the first match, so a
        // shared id would put the wrong item to the test.
        set.addItem(100 + b.type, b.type, "k");
        EXPECT_EQ(applyFlexChange(*set.find(100 + b.type), flexKind(b.type), "", 0), b.action);
    }
}

// The pointer depends on the item's own string value, not on the text passed in. "blau" is no
// choice, yet the pointer goes along while the item still holds "rot"; once the item holds "gelb",
// the record gets null.
TEST(PropertySet, TheNotificationRecordCutsTheTextToWholeCharacters) {
    PropertySet set;
    set.addItem(9, ZVL_FLEX_CHOICE_LIST, "Wahl");
    set.setStrValue(9, 0, "rot");
    set.setStrValue(9, -1, "rot");
    set.setData(9, ZVL_FLEX_POINTER, 0x1234);
    FlexItem& item = *set.find(9);
    const p::HWND dialog = p::handleFromValue<p::HWND>(77);
    fillNotification(item, dialog, "blau", 4);
    EXPECT_EQ(item.notification.dialog, dialog);
    EXPECT_EQ(item.notification.itemId, 9);
    EXPECT_STREQ(item.notification.text, "blau");
    EXPECT_EQ(item.notification.value, 4);
    EXPECT_EQ(item.notification.pointer, reinterpret_cast<void*>(0x1234))
        << "the string value (still rot) is a choice";
    // 253 + 2 = 255 bytes leave the last of the field's 256 for the zero; the second ä would end
    // at 257.
    std::string longText(253, 'x');  // then two two-byte characters
    longText += "\xC3\xA4\xC3\xA4";
    fillNotification(item, dialog, longText, 0);
    EXPECT_EQ(std::strlen(item.notification.text), 255u) << "the second ä stays out";
    EXPECT_EQ(item.notification.text[255], 0);
    item.stringValue = "gelb";
    fillNotification(item, dialog, "gelb", 0);
    EXPECT_EQ(item.notification.pointer, nullptr);

    // A record filled without a zero must not be read past its text field, so the length is
    // bounded by the field's 256 bytes.
    ZVLFlexNotification full;
    std::memset(&full, 'y', sizeof full);
    EXPECT_EQ(notificationText(full), std::string(256, 'y')) << "no zero: the field's end";
}

}  // namespace
