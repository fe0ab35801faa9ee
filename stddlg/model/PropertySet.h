// The property set behind a handle of kind 3, apart from its dialog: items with names, values,
// choices and limits, the setters and getters of the exports, how the dialog fills its
// property list from the items, and what a change in the list does to an item.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Handles.h"
#include "PropList.h"
#include "ZVLStdDlg.h"

namespace zv::stddlg {

// Control ids of the property-set dialog (template 3009).
inline constexpr int kFlexText = 3013;
inline constexpr int kFlexArea = 3014;
inline constexpr int kFlexList = 4711;

struct FlexChoice {
    int index;
    std::string text;
    std::intptr_t value;  // stored, never read
};

struct FlexItem {
    int id = 0;
    int type = 0;
    std::string name;
    std::string stringValue;
    std::int32_t numericValue = -1;
    std::vector<FlexChoice> choices;
    std::intptr_t pointer = 0;
    bool hasChoices = false;
    std::int32_t minimum = -1;  // -1: not set
    std::int32_t maximum = -1;
    std::int32_t readOnly = 0;
    ZVLFlexNotification notification{};

    // The string value is the text of one of the choices.
    bool valueIsAChoice() const;
};

// The kind of property-list item a type shows as.
PropKind flexKind(int type);

class PropertySet final : public HandleObject {
  public:
    // The first item with id; null when none.
    FlexItem* find(int id);
    const std::vector<std::unique_ptr<FlexItem>>& items() const { return m_items; }

    void addItem(int id, int type, const char* name);
    void setStrValue(int id, int index, const char* text);
    void setDwValue(int id, std::uint32_t value);
    void setData(int id, int selector, std::intptr_t value);
    std::intptr_t data(int id, int selector);
    // "" for an unknown id.
    const char* strValue(int id);
    std::uint32_t dwValue(int id);

    // The dialog that shows the set, while it does; closing the handle asks it to end.
    platform::HWND dialog = nullptr;
    bool closed = false;

  private:
    std::vector<std::unique_ptr<FlexItem>> m_items;
};

// Opening step 5 for one item: the list item of its kind, name and values, locked when read
// only, its range when a maximum is set.
void addToPropList(PropList& list, const FlexItem& item);

// The record the host may read: the dialog, the item, the shown text cut to 255 bytes, the
// value and the pointer attribute when the string value is one of the choices.
void fillNotification(FlexItem& item, platform::HWND dialog, const std::string& shown, int value);

// What a change in the property list leaves for the dialog to do once the item is stored.
enum class FlexAction { None, NotifyHost, ChooseFile, BrowseFolder, PostCommand };
// Stores a change of kind 0, 1, 3, 4, 5 or 6 into the item; kinds 2 and 7 act by item type.
FlexAction applyFlexChange(FlexItem& item, PropKind kind, const std::string& shown, int value);

// The text a host's record carries (offset 12), within its 256 bytes.
std::string notificationText(const ZVLFlexNotification& record);

}  // namespace zv::stddlg
