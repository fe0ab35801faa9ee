// The tagged-value list viewers apart from their widgets: the texts of value lines and of a
// list's selection summary, the context menu's ways of showing a value, the rows of a value's
// property dialog, and the hexadecimal text they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zvlib/ObjFactory.h"
#include "zvlib/TBlobList.h"

namespace zv::stddlg {

// Control ids.
inline constexpr int kTBlobTreeText = 3000;
inline constexpr int kTBlobTree = 3004;
inline constexpr int kExplorerTree = 3019;
inline constexpr int kExplorerList = 3020;
inline constexpr int kExplorerText = 3021;
inline constexpr int kExplorerUp = 3022;

// Context-menu commands.
inline constexpr int kTBlobProperties = 1;
inline constexpr int kTBlobAsString = 2;
inline constexpr int kTBlobAsUnicode = 3;
inline constexpr int kTBlobAsLong = 4;
inline constexpr int kTBlobAsDword = 5;
inline constexpr int kTBlobDelete = 6;

// Each byte as two upper-case hexadecimal digits and the separator (null: one blank), ended
// with a zero: 0, or 3 when size (16-bit, as count) is less than count x (2 + separator) + 1.
// The buffer is cleared first.
int FormatHexString(const std::uint8_t* bytes, std::uint16_t count, char* buffer,
                    std::uint16_t size, const char* separator);

// The child line of a value, by the type byte of its tag; nothing when the value's hexadecimal
// text would not fit a 16-bit buffer.
std::optional<std::string> valueLine(zvlib::CTBlob& value);
// The same texts for the selection summary: empty for a value without a line.
std::string formatValueText(zvlib::CTBlob& value);

// An OLE automation date (days since 30 December 1899) as "%a %d.%m.%Y, %H:%M:%S", or
// "not set" after the year 4500 (and for a number that is no date).
std::string oleDateText(double date);
// A 4-byte time value (seconds since 1970, UTC) in local time, "%d.%m.%Y, %H:%M:%S".
std::string timeText(std::int32_t seconds);

// A list's tree label: its registry label, and with selection entries ": " and for each entry
// whose first member gives a text "label=text; ".
std::string listLabel(zvlib::CTBlobList& list, zvlib::CTObjFactory& registry);

// The context menu's ways of showing a value (commands 2 to 5).
std::string valueAsString(zvlib::CTBlob& value);
std::string valueAsUnicode(zvlib::CTBlob& value);
std::string valueAsNumber(zvlib::CTBlob& value, bool hexadecimal);

// The rows of a value's property dialog: text items (type 5) or on/off items (type 4, "no" and
// "yes", value 0 or 1).
struct ItemProperty {
    int id;
    int type;
    const char* name;
    std::string text;
    int onOff;
};
std::vector<ItemProperty> itemProperties(zvlib::CTBlob& value);
std::string baseTypeName(std::uint32_t baseType);

}  // namespace zv::stddlg
