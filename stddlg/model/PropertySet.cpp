/*
 * Stores typed items under ids and carries their values to a property list and back. The setters
 * fill an item, addToPropList copies it into a PropList, and a later change there comes back
 * through applyFlexChange, which stores it and names the action left to the dialog.
 * fillNotification writes the record kept inside the item. The list holds copies, so a setter
 * called after addToPropList does not reach the row on show.
 */
#include "PropertySet.h"

#include <algorithm>
#include <cstring>

#include "zv/platform/strings.h"

namespace zv::stddlg {

bool FlexItem::valueIsAChoice() const {
    // An exact comparison of the texts. applyFlexChange and fillNotification use it to decide
    // whether the item's pointer still applies.
    return std::any_of(choices.begin(), choices.end(),
                       [this](const FlexChoice& c) { return c.text == stringValue; });
}

PropKind flexKind(int type) {
    switch (type) {
        case ZVL_FLEX_NUMBER_LIST:
            return PropKind::NumberList;
        case ZVL_FLEX_COMMAND_BUTTON:
        case ZVL_FLEX_FOLDER:
        case ZVL_FLEX_NOTIFY_BUTTON:
            // A folder shows as a plain button too, so applyFlexChange has to go back to the type
            // to tell these three apart. An unknown type becomes a choice list.
            return PropKind::Button;
        case ZVL_FLEX_ON_OFF:
            return PropKind::OnOff;
        case ZVL_FLEX_TEXT:
            return PropKind::Text;
        case ZVL_FLEX_NUMBER:
            return PropKind::Number;
        case ZVL_FLEX_FILE:
            return PropKind::File;
        case ZVL_FLEX_PASSWORD:
            return PropKind::Password;
        default:
            return PropKind::ChoiceList;
    }
}

FlexItem* PropertySet::find(int id) {
    for (const auto& i : m_items) {
        // With repeated ids the first item added is the one found.
        if (i->id == id) return i.get();
    }
    return nullptr;
}

void PropertySet::addItem(int id, int type, const char* name) {
    auto item = std::make_unique<FlexItem>();
    item->id = id;
    item->type = type;
    item->name = name ? name : "";
    if (type == ZVL_FLEX_ON_OFF) {
        // Index -3 of setStrValue can rename the first of these and -4 the second.
        item->choices = {{0, "Off", 0}, {1, "On", 1}};
        item->hasChoices = true;
    }
    m_items.push_back(std::move(item));
}

void PropertySet::setStrValue(int id, int index, const char* text) {
    FlexItem* item = find(id);
    if (!item) return;
    const std::string t = text ? text : "";
    // Negative indexes select an operation: -5 appends a choice with index 0, -4 and -3 replace
    // the second and first text if there is one, -2 and -1 set the string value. Any other index
    // appends a choice carrying it. For an on/off item, -3 with "No" replaces "Off".
    switch (index) {
        case -5:
            item->choices.push_back({0, t, 0});
            item->hasChoices = true;
            break;
        case -4:
            if (item->choices.size() >= 2) item->choices[1].text = t;
            break;
        case -3:
            if (!item->choices.empty()) item->choices[0].text = t;
            break;
        case -2:
        case -1:
            item->stringValue = t;
            break;
        default:
            item->choices.push_back({index, t, 0});
            item->hasChoices = true;
            break;
    }
}

void PropertySet::setDwValue(int id, std::uint32_t value) {
    // 0xFFFFFFFF is stored as -1, and dwValue turns it back into 0xFFFFFFFF.
    if (FlexItem* item = find(id)) item->numericValue = static_cast<std::int32_t>(value);
}

void PropertySet::setData(int id, int selector, std::intptr_t value) {
    FlexItem* item = find(id);
    if (!item) return;
    // Cut to 32 bits for the numeric fields; the pointer below takes the uncut value, which may
    // need 64.
    const auto n = static_cast<std::int32_t>(value);
    switch (selector) {
        case ZVL_FLEX_MINIMUM:
            item->minimum = n;
            break;
        case ZVL_FLEX_MAXIMUM:
            item->maximum = n;
            break;
        case ZVL_FLEX_READ_ONLY:
            item->readOnly = n;
            break;
        case ZVL_FLEX_POINTER:
            item->pointer = value;
            break;
        case ZVL_FLEX_NUMERIC:
            item->numericValue = n;
            break;
        default:
            break;
    }
}

std::intptr_t PropertySet::data(int id, int selector) {
    FlexItem* item = find(id);
    // 0 can mean an unknown id, an unknown selector or a stored 0.
    if (!item) return 0;
    switch (selector) {
        case ZVL_FLEX_MINIMUM:
            return item->minimum;
        case ZVL_FLEX_MAXIMUM:
            return item->maximum;
        case ZVL_FLEX_READ_ONLY:
            return item->readOnly;
        case ZVL_FLEX_POINTER:
            return item->pointer;
        case ZVL_FLEX_TYPE:
            return item->type;
        case ZVL_FLEX_NUMERIC:
            return item->numericValue;
        case ZVL_FLEX_STRING:
            // Points into the item's own string: it holds until the string value changes or the
            // item goes, and the caller must not free it. strValue hands out the same pointer.
            return reinterpret_cast<std::intptr_t>(item->stringValue.c_str());
        default:
            return 0;
    }
}

const char* PropertySet::strValue(int id) {
    FlexItem* item = find(id);
    return item ? item->stringValue.c_str() : "";
}

std::uint32_t PropertySet::dwValue(int id) {
    FlexItem* item = find(id);
    return item ? static_cast<std::uint32_t>(item->numericValue) : 0;
}

void addToPropList(PropList& list, const FlexItem& item) {
    const PropKind kind = flexKind(item.type);
    list.addItem(item.id, kind, item.name);
    list.setRaisedTitle(item.id, true);
    switch (item.type) {
        case ZVL_FLEX_CHOICE_LIST:
            // The texts go in before the value, because setValue takes the shown text from them.
            if (auto* texts = list.choices(item.id)) {
                for (const FlexChoice& c : item.choices) texts->push_back(c.text);
            }
            for (std::size_t i = 0; i < item.choices.size(); ++i) {
                // The first equal text wins. Without a match the row keeps value -1 and an empty
                // text.
                if (item.choices[i].text == item.stringValue) {
                    list.setValue(item.id, static_cast<int>(i), nullptr);
                    break;
                }
            }
            break;
        case ZVL_FLEX_NUMBER_LIST:
            break;  // no choice texts, and no value until one is chosen
        case ZVL_FLEX_COMMAND_BUTTON:
        case ZVL_FLEX_NOTIFY_BUTTON:
            // The value, then the string value as the text shown.
            list.setValue(item.id, item.numericValue, nullptr);
            // Written directly, since setValue has just put the number there as text and setText
            // would reset the value to 0.
            if (PropItem* shown = list.item(item.id)) shown->text = item.stringValue;
            break;
        case ZVL_FLEX_ON_OFF:
            if (item.choices.size() >= 2) {
                // Before setValue, which copies one of these two texts into the row.
                list.setOnOffTexts(item.id, item.choices[0].text.c_str(),
                                   item.choices[1].text.c_str());
            }
            list.setValue(item.id, item.numericValue, nullptr);
            break;
        case ZVL_FLEX_NUMBER:
            list.setValue(item.id, item.numericValue, nullptr);
            break;
        case ZVL_FLEX_TEXT:
        case ZVL_FLEX_PASSWORD:
            list.setText(item.id, item.stringValue.c_str());
            break;
        case ZVL_FLEX_FILE:
        case ZVL_FLEX_FOLDER:
            // -2 is the negative index that keeps the text; the row's value becomes -2 as well.
            list.setValue(item.id, -2, item.stringValue.c_str());
            break;
        default:
            break;
    }
    if (item.readOnly != 0) list.setLocked(item.id, true);
    // -1 stands for not set. A minimum alone is not passed on, and a maximum alone gets a minimum
    // of 0.
    if (item.maximum != -1) {
        list.setRange(item.id, item.minimum != -1 ? item.minimum : 0, item.maximum);
    }
}

void fillNotification(FlexItem& item, platform::HWND dialog, const std::string& shown, int value) {
    ZVLFlexNotification& n = item.notification;
    n.dialog = dialog;
    n.itemId = item.id;
    n.reserved8 = 0;
    // The limit of one less than the buffer leaves room for a terminating zero.
    const std::size_t length = platform::utf8FitLength(shown, sizeof n.text - 1);
    std::memcpy(n.text, shown.data(), length);
    // The record is reused, so the rest is zeroed to keep the tail of an earlier, longer text out
    // of it.
    std::memset(n.text + length, 0, sizeof n.text - length);
    n.value = value;
    // Tested against the stored string value, not against shown, so a change has to be applied to
    // the item first.
    n.pointer = item.valueIsAChoice() ? reinterpret_cast<void*>(item.pointer) : nullptr;
}

FlexAction applyFlexChange(FlexItem& item, PropKind kind, const std::string& shown, int value) {
    switch (kind) {
        case PropKind::OnOff:
            item.numericValue = value;
            // An on/off change stores both its number and its text.
            [[fallthrough]];
        case PropKind::ChoiceList:
        case PropKind::NumberList:
            item.stringValue = shown;
            // Checked after the new text is stored: a pointer belonging to a choice is dropped
            // once the value is none of them.
            if (!item.valueIsAChoice()) item.pointer = 0;
            return FlexAction::None;
        case PropKind::Text:
        case PropKind::Password:
            item.stringValue = shown;
            return FlexAction::None;
        case PropKind::Number:
            item.numericValue = value;
            // The string value stays as it was; a number lives in numericValue.
            return FlexAction::None;
        case PropKind::Button:
        case PropKind::File:
            break;
    }
    // Reached by buttons and files, where nothing has been stored yet and the item's type picks
    // the action.
    switch (item.type) {
        case ZVL_FLEX_NOTIFY_BUTTON:
            return FlexAction::NotifyHost;
        case ZVL_FLEX_FILE:
            return FlexAction::ChooseFile;
        case ZVL_FLEX_FOLDER:
            return FlexAction::BrowseFolder;
        default:
            return FlexAction::PostCommand;
    }
}

std::string notificationText(const ZVLFlexNotification& record) {
    // The search is bounded by the buffer, so a record without a terminating zero yields its full
    // 256 bytes instead of reading on.
    const void* end = std::memchr(record.text, 0, sizeof record.text);
    const std::size_t length =
        end ? static_cast<std::size_t>(static_cast<const char*>(end) - record.text)
            : sizeof record.text;
    return std::string(record.text, length);
}

}  // namespace zv::stddlg
