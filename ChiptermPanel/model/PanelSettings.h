// What the tabs read and write beyond the typed settings functions: the port values of the
// settings key in their order, string options, and whether the applet holds full access to the
// machine-wide key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::panel {

// From *index on, the first value of the settings key whose name, upper-cased, begins with
// "PORT": 1 with its number in *port (the number after those letters). *index is advanced past
// every value looked at. At the end or on a failure, *port is -1 and the result 0.
int enumeratePortValues(std::uint32_t* index, int* port);

// The REG_SZ value of an option: the buffer is first made empty; 1 when it was read (and fits).
int getStringOption(int option, char* buffer, std::size_t size);
// Writes text (without its zero) as the option's REG_SZ value; 1 on success.
int setStringOption(int option, const char* text);

// One entry of the port list.
struct PortItem {
    int port;
    int portClass;            // PortNameGetClass
    std::string description;  // field 4
};
// Every port value that can be read, in the order of the key.
std::vector<PortItem> portItems();

// Deletes every port value, first to last; false when a delete fails (the rest stay).
bool deleteAllPorts();

// Whether the machine-wide settings key opens with full access.
bool machineKeyFullAccess();

}  // namespace zv::panel
