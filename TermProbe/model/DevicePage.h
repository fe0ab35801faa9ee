// The driver page: the present devices whose hardware ids match the package's patterns, each
// with its state and registry properties, and the tree that shows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "DiagnosisManager.h"
#include "zv/platform/devinfo.h"

namespace zv::termprobe {

// The patterns as a list of zero-ended texts ended by an empty one.
extern const char kDevicePatterns[];

// A pattern matches when it is "*", when it equals the id without regard to case, or when
// it has a '*' after its first character and what stands before the first '*' begins the id.
bool HardwareIdMatches(std::string_view pattern, std::string_view id);

// The configuration manager's name of a problem number ("ENABLED" for 0); "" for a number
// without a name.
std::string ProblemName(std::uint32_t problem);

// The property lines of a device, with the service's file version after its service.
std::string PropertyLines(const platform::DeviceRecord& device);

// Fills buffer with one zero-ended entry per matching hardware id (whole entries only, as
// many as fit) and returns their number; 0 also when the list cannot be had.
int ListMatchingDevices(const char* patterns, char* buffer, std::size_t size);

// The entries of a filled buffer.
std::vector<std::string> ListingEntries(const char* buffer, std::size_t size, int count);

// One item of the tree: its text and the index of its parent item (-1 for a top item).
struct TreeItem {
    std::string text;
    int parent;
};
// The tree of entries: lines cut at line ends, their tabs giving the depth.
std::vector<TreeItem> DeviceTree(const std::vector<std::string>& entries);

// The page's step: lists the devices into section 1; returns the tree's entries.
std::vector<std::string> RunDriverStep(DiagnosisManager& manager);

}  // namespace zv::termprobe
