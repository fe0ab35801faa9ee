// The components page: dumps of the maker's registry keys, the device-enumeration keys, the
// RunOnce and pending-rename keys and the services of the smart-card stack, into section 4
// and a tree.
#pragma once

#include <string>
#include <vector>

#include "DevicePage.h"
#include "DiagnosisManager.h"
#include "zv/platform/registry.h"

namespace zv::termprobe {

// Where the dump's items go: the tree, or nothing.
class TreeSink {
  public:
    virtual ~TreeSink() = default;
    // Inserts text below parent (-1: a top item) and returns the new item's index.
    virtual int insert(int parent, const std::string& text) = 0;
};

// A tree as a list, for the page to show and the tests to read.
class TreeList final : public TreeSink {
  public:
    int insert(int parent, const std::string& text) override {
        items.push_back({text, parent});
        return static_cast<int>(items.size()) - 1;
    }
    std::vector<TreeItem> items;
};

// Dumps root\key with its subkeys and values into the section, depth tabs before each line,
// and below parent into the tree; a prefix admits only first-level subkeys beginning with it.
void DumpRegistryKey(DiagnosisManager& manager, int section, platform::HKEY root,
                     const std::string& key, TreeSink& tree, int parent, int depth,
                     const char* prefix);

// The page's step: every row of the key table.
void RunComponentsStep(DiagnosisManager& manager, TreeSink& tree);

// The text of a value as the dump writes it.
std::string RegistryValueText(const std::string& name, std::uint32_t type, const std::uint8_t* data,
                              std::size_t size);

}  // namespace zv::termprobe
