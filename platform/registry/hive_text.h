// The in-memory tree of one hive and its text form (regedit export format, version 5.00).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform::hive {

struct Value {
    std::string name;  // empty: the key's default value ("@")
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct Key {
    std::string name;
    std::vector<Value> values;  // in the order they were made
    std::vector<Key> subkeys;   // kept in case-insensitive name order
};

bool namesEqual(std::string_view a, std::string_view b);

Key* findSubkey(Key& key, std::string_view name);
const Key* findSubkey(const Key& key, std::string_view name);
// The existing subkey of that name, or a new one in its sorted place.
Key& addSubkey(Key& key, std::string_view name);
Value* findValue(Key& key, std::string_view name);
const Value* findValue(const Key& key, std::string_view name);

// A name the text form can carry: key names are 1..255 bytes without '\' or control
// characters; value names up to 16383 bytes without control characters.
bool validKeyName(std::string_view name);
bool validValueName(std::string_view name);

// Parses hive text whose sections must all lie under rootName ("HKEY_LOCAL_MACHINE"). The root
// key receives the tree. False for any text that is not well-formed hive text, also for a key
// deeper than kRegMaxKeyDepth (our writers never make one).
bool parse(std::string_view text, std::string_view rootName, Key& root);

// The text of a hive; false (out incomplete) when it would be longer than limit bytes.
bool serialize(const Key& root, std::string_view rootName, std::size_t limit, std::string& out);

// The levels below key of its deepest subkey (0 without subkeys).
std::size_t depthBelow(const Key& key);

}  // namespace zv::platform::hive
