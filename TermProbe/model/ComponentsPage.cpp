/*
 * Dumps a fixed list of registry keys to two places at once, the components section of the
 * diagnosis text and a tree. RunComponentsStep goes through the key table in order, writes a
 * heading and a tree item for each row and hands the key to DumpRegistryKey. That function
 * recurses through the subkeys first and then lists the key's values, with RegistryValueText
 * turning each value into one line. Depth shows as tabs in the text, while in the tree the item
 * returned by one insert becomes the parent of the next level. The only state carried between rows
 * is the item of the ENUM row, which must therefore precede the rows hung below it.
 */
#include "ComponentsPage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Diagnosis.h"

namespace zv::termprobe {
namespace {

namespace p = zv::platform;

constexpr std::uint32_t kMaxName = 1023;
constexpr std::uint32_t kMaxData = 1024;
// Limits the tabs written, not the recursion: at depth 300 a line still gets 255 tabs.
constexpr int kMaxIndent = 255;

// The null fields choose what a row does: without a heading it appears only in the tree, and
// without a key it is only a caption.
struct KeyRow {
    const char* heading;   // null: none
    const char* treeItem;  // null: the heading
    p::HKEY root;
    const char* key;  // null: nothing is dumped
    const char* prefix;
    bool belowEnum;  // hangs below the tree item of the ENUM row
};

// Fills the first four fields of a row; the row itself adds prefix and belowEnum. The key must be
// a string literal, since the root's name is joined to it at compile time.
#define HKLM_KEY(k) "HKEY_LOCAL_MACHINE\\" k, nullptr, p::HKEY_LOCAL_MACHINE, k

// The order of the rows is the order of the output.
constexpr KeyRow kKeys[] = {
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\ZORVA Systems", nullptr, p::HKEY_LOCAL_MACHINE,
     "SOFTWARE\\ZORVA Systems", nullptr, false},
    {"HKEY_CURRENT_USER\\SOFTWARE\\ZORVA Systems", nullptr, p::HKEY_CURRENT_USER,
     "SOFTWARE\\ZORVA Systems", nullptr, false},
    {"HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\ENUM", nullptr, p::HKEY_LOCAL_MACHINE, nullptr,
     nullptr, false},
    {"SYSTEM\\CURRENTCONTROLSET\\ENUM\\USB", nullptr, p::HKEY_LOCAL_MACHINE,
     "SYSTEM\\CURRENTCONTROLSET\\ENUM\\USB", "Vid_e7a2", true},
    {"SYSTEM\\CURRENTCONTROLSET\\ENUM\\HID", nullptr, p::HKEY_LOCAL_MACHINE,
     "SYSTEM\\CURRENTCONTROLSET\\ENUM\\HID", "Vid_e7a2", true},
    {nullptr, "SYSTEM\\CURRENTCONTROLSET\\ENUM\\SERENUM", p::HKEY_LOCAL_MACHINE,
     "SYSTEM\\CURRENTCONTROLSET\\ENUM\\SERENUM", "ZOR", true},
    {"SYSTEM\\CURRENTCONTROLSET\\ENUM\\ROOT", nullptr, p::HKEY_LOCAL_MACHINE,
     "SYSTEM\\CURRENTCONTROLSET\\ENUM\\ROOT", "ZORUSB2K", true},
    {"SYSTEM\\CURRENTCONTROLSET\\ENUM\\PCMCIA", nullptr, p::HKEY_LOCAL_MACHINE,
     "SYSTEM\\CURRENTCONTROLSET\\ENUM\\PCMCIA", "ZORVA", true},
    {HKLM_KEY("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"), nullptr, false},
    {"HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", nullptr,
     p::HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\FileRenameOperations"), nullptr,
     false},
    {"SYSTEM\\CURRENTCONTROLSET\\SERVICES\\SCardSvr",
     "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\SCardSvr", p::HKEY_LOCAL_MACHINE,
     "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\SCardSvr", nullptr, false},
    {"SYSTEM\\CURRENTCONTROLSET\\SERVICES\\SCardDrv",
     "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\SCardDrv", p::HKEY_LOCAL_MACHINE,
     "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\SCardDrv", nullptr, false},
    // The service table.
    {"HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\VXD\\SMCLIB", nullptr,
     p::HKEY_LOCAL_MACHINE, "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\VXD\\SMCLIB", nullptr, false},
    {HKLM_KEY("SYSTEM\\CURRENTCONTROLSET\\CONTROL\\CLASS\\{50DD5230-BA8A-11D1-BF5D-0000F805F530}"),
     nullptr, false},
    {"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\SmartCardReader (W98)",
     nullptr, p::HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Class\\SmartCardReader",
     nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\IAS"), nullptr, false},
    {HKLM_KEY("SOFTWARE\\Microsoft\\Cryptography"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\zorvdusb"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\zorq7usb"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\zorusb"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\zorveda2k"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\zorva_q7"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\zorvaccid"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\vaskccid"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\zorccid"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\Zorva_TPDI"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\usbccid"), nullptr, false},
    {HKLM_KEY("SYSTEM\\CurrentControlSet\\Services\\ZORVA Vault Shield Control1"), nullptr, false},
    {"HKEY_CURRENT_USER\\Network", nullptr, p::HKEY_CURRENT_USER, "Network", nullptr, false},
};
#undef HKLM_KEY

std::string tabs(int depth) {
    return std::string(static_cast<std::size_t>(std::clamp(depth, 0, kMaxIndent)), '\t');
}

}  // namespace

// Gives "name=value" for the types handled here. The data need not end in a zero, so every read is
// bounded by size.
std::string RegistryValueText(const std::string& name, std::uint32_t type, const std::uint8_t* data,
                              std::size_t size) {
    const auto* c = reinterpret_cast<const char*>(data);
    switch (type) {
        case p::REG_SZ:
        case p::REG_EXPAND_SZ:
            return name + "=" + std::string(c, strnlen(c, size));
        case p::REG_BINARY: {
            std::string out = name + "=";
            for (std::size_t i = 0; i < size; ++i) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02X", data[i]);
                // The space goes before each byte except the first, so 0A and FF become "0A FF".
                out += (i ? " " : "") + std::string(hex);
            }
            return out;
        }
        case p::REG_DWORD: {
            std::uint32_t v = 0;
            // Lowest byte first, whatever the host's byte order: 78 56 34 12 gives 0x12345678.
            // With fewer than four bytes the missing high ones stay 0.
            for (std::size_t i = 0; i < 4 && i < size; ++i)
                v |= static_cast<std::uint32_t>(data[i]) << (8 * i);
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", v);
            return name + "=" + text;
        }
        case p::REG_MULTI_SZ: {
            std::string out = name + "=";
            std::size_t at = 0;
            bool first = true;
            // An empty text or the end of the data stops the loop. For "a", 0, "b", 0, 0 the
            // position goes 0, 2, 4 and the result is "a,b"; if the last text has no zero, the
            // position passes size.
            while (at < size && data[at] != 0) {
                const std::size_t n = strnlen(c + at, size - at);
                out += (first ? "" : ",") + std::string(c + at, n);
                first = false;
                at += n + 1;
            }
            return out;
        }
        default:
            // Other types show the name alone, without an equals sign.
            return name;
    }
}

void DumpRegistryKey(DiagnosisManager& m, int section, p::HKEY root, const std::string& key,
                     TreeSink& tree, int parent, int depth, const char* prefix) {
    p::HKEY handle{};
    // A key that cannot be opened leaves a line in the text only; its tree item simply stays
    // without children.
    if (p::regOpenKey(root, key.c_str(), p::KEY_READ, &handle) != p::ERROR_SUCCESS) {
        m.AppendText(section, tabs(depth) + "not available \r\n");
        return;
    }
    const std::size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    for (std::uint32_t i = 0;; ++i) {
        char name[kMaxName + 1] = {};
        // Set anew in each round, because the call takes the room in it and may replace it with
        // the name's length.
        std::uint32_t size = sizeof name;
        if (p::regEnumKey(handle, i, name, &size) != p::ERROR_SUCCESS) break;
        // The prefix filters the first level only, as the recursion passes null: below a matching
        // device key everything is dumped.
        if (prefix && std::strncmp(name, prefix, prefixLength) != 0) continue;
        const int item = tree.insert(parent, name);
        m.AppendText(section, tabs(depth) + name + "\r\n");
        // The subkey is opened again from the root by its full path, while this level's handle
        // stays open, so one handle is held per level.
        DumpRegistryKey(m, section, root, key + "\\" + name, tree, item, depth + 1, nullptr);
    }
    for (std::uint32_t i = 0;; ++i) {
        char name[kMaxName + 1] = {};
        std::uint32_t nameSize = sizeof name;
        std::uint8_t data[kMaxData] = {};
        std::uint32_t dataSize = sizeof data;
        std::uint32_t type = 0;
        if (p::regEnumValue(handle, i, name, &nameSize, &type, data, &dataSize) !=
            p::ERROR_SUCCESS) {
            break;
        }
        const std::string text = RegistryValueText(name, type, data, dataSize);
        tree.insert(parent, text);
        m.AppendText(section, tabs(depth) + text + "\r\n");
    }
    // Reached after both loops; the early return above has no open handle to close.
    p::regCloseKey(handle);
}

void RunComponentsStep(DiagnosisManager& m, TreeSink& tree) {
    // -1 is the parent for items at the top level.
    int enumItem = -1;
    for (const KeyRow& row : kKeys) {
        if (row.heading) m.AppendLine(kComponentsPage, row.heading);
        const char* itemText = row.treeItem ? row.treeItem : row.heading;
        const int item = tree.insert(row.belowEnum ? enumItem : -1, itemText);
        if (!row.key) {
            // The caption row has nothing to dump; its item is kept as the parent for the rows
            // marked belowEnum.
            enumItem = item;
            continue;
        }
        // Depth 1 indents the contents by one tab below the heading, which has none.
        DumpRegistryKey(m, kComponentsPage, row.root, row.key, tree, item, 1, row.prefix);
    }
}

}  // namespace zv::termprobe
