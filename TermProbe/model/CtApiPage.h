// The CT-API page: the drives to search, and the search for CT-API libraries on them with the
// version information of each one found.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ComponentsPage.h"
#include "Diagnosis.h"
#include "DiagnosisManager.h"

namespace zv::termprobe {

struct DriveRecord {
    std::string root;  // "C:\"
    std::uint32_t type = 0;
    bool selected = false;
};

// One record per logical drive in the system's order; fixed drives start selected.
std::vector<DriveRecord> ListDriveRecords();

void SelectAllDrives(std::vector<DriveRecord>& drives);
void SelectNoDrive(std::vector<DriveRecord>& drives);
// Exactly the fixed drives.
void SelectRecommendedDrives(std::vector<DriveRecord>& drives);

// A CT-API library's file name: "ct*.dll" as Windows matches it (without regard to case), or
// its form here, "libct*.so" with or without version digits behind.
bool IsCtApiFileName(std::string_view name);
// Names never reported; compared exactly.
bool OnSkipList(std::string_view name);

// What the search asks of the page while it runs.
struct CtApiSearchHooks {
    std::function<void()> pump;     // dispatch pending messages
    std::function<void()> started;  // show the progress window
    std::function<void(const std::string& root, int percent)> progress;
    std::function<bool()> cancelled;  // the cancel request
    std::function<void()> finished;   // destroy it again
};

// The directories below a folder, depth first, each before its own subdirectories, in name
// order; the folder itself is not listed. Stays on the folder's file system (other mounts are
// drives of their own) and does not follow symbolic links, so a loop cannot hold it.
std::vector<std::string> CollectDirectories(const std::string& folder);

// The search over the selected drives into section 3 and the tree. False when no drive is
// selected: then nothing at all happens.
bool RunCtApiSearch(DiagnosisManager& manager, const std::vector<DriveRecord>& drives,
                    TreeSink& tree, const CtApiSearchHooks& hooks);

}  // namespace zv::termprobe
