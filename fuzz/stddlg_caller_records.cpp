// What the dialogs library reads of a caller's records: the account record's fields, the
// tab-separated texts of list-view items and a tree of nodes linked by the caller. Whatever the
// bytes, the reads stay inside the fields, every row has a text per column, and the tree walk
// ends, visiting each node once.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "InputModel.h"
#include "Selection.h"
#include "fuzz_check.h"

using namespace zv::stddlg;

namespace {

constexpr std::size_t kNodes = 16;

void account(const uint8_t* bytes, size_t size) {
    ZVLAccountInfo record;
    std::memset(&record, 0xA5, sizeof record);  // fields that may lack a zero
    std::memcpy(&record, bytes, std::min(size, sizeof record));
    const AccountTexts preset = accountPreset(&record);
    ZV_FUZZ_CHECK(preset.name.size() <= kAccountFieldLimit);
    ZV_FUZZ_CHECK(preset.password.size() <= kAccountFieldLimit);
    (void)accountCheck(&record, ZVL_ACCOUNT_RETYPE, preset);
    accountWriteBack(record, preset);
    ZV_FUZZ_CHECK(record.name[255] == 0 && record.password[255] == 0);
}

void listView(const uint8_t* bytes, size_t size) {
    // The texts are the zero-separated pieces of the input; the first byte gives the flags.
    std::vector<std::string> texts;
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (bytes[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(bytes[i]);
        }
    }
    texts.push_back(current);
    std::vector<ZVLSelItemEx> items(texts.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].text = texts[i].c_str();
        items[i].state = static_cast<int16_t>(i % 3 == 0);
    }
    const std::uint32_t flags = bytes[0] & 1 ? ZVL_SELECT_HEADER_ROW : 0;
    const ListViewContent c = listViewContent(
        selectionRecord("", "", items.data(), static_cast<int16_t>(items.size()), flags, 0));
    ZV_FUZZ_CHECK(!c.columns.empty());
    for (const auto& row : c.rows) {
        ZV_FUZZ_CHECK(row.texts.size() == c.columns.size());
        ZV_FUZZ_CHECK(row.item >= 0 && row.item < static_cast<int>(items.size()));
    }
}

void tree(const uint8_t* bytes, size_t size) {
    // Each node's parent, first child and next sibling: an index, or none.
    ZVLTreeNode nodes[kNodes] = {};
    const auto link = [&nodes](uint8_t b) -> ZVLTreeNode* {
        return b % (kNodes + 1) == kNodes ? nullptr : &nodes[b % (kNodes + 1)];
    };
    for (std::size_t i = 0; i < kNodes && 3 * i + 2 < size; ++i) {
        nodes[i].parent = link(bytes[3 * i]);
        nodes[i].firstChild = link(bytes[3 * i + 1]);
        nodes[i].nextSibling = link(bytes[3 * i + 2]);
    }
    const auto order = treeWalk(&nodes[0]);
    std::unordered_set<const ZVLTreeNode*> seen;
    for (const TreeEntry& e : order) {
        ZV_FUZZ_CHECK(seen.insert(e.node).second);
        ZV_FUZZ_CHECK(!e.parent || seen.count(e.parent));  // parents come first
    }
    ZV_FUZZ_CHECK(order.size() <= kNodes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    switch (bytes[0] % 3) {
        case 0:
            account(bytes + 1, size - 1);
            break;
        case 1:
            if (size > 1) listView(bytes + 1, size - 1);
            break;
        case 2:
            tree(bytes + 1, size - 1);
            break;
    }
    return 0;
}
