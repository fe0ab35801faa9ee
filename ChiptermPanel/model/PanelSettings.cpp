/*
 * Reads and writes the settings key for the tabs: port values, string options and an access check.
 * The value functions open the key afresh through SettingsKey and close it on return, so a walk
 * over the ports keeps its place only in the caller's index. portItems walks forward with one
 * index, while deleteAllPorts starts again at 0 after each delete.
 */
#include "PanelSettings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "PortTypes.h"
#include "Settings.h"
#include "zv/platform/registry.h"

namespace zv::panel {
namespace {

namespace p = zv::platform;

// The settings key of this process, closed at the end of the scope.
class SettingsKey {
  public:
    // A failed open leaves the empty key, which callers test through get() and the destructor does
    // not close.
    explicit SettingsKey(std::uint32_t access) {
        if (RegistryOpenSettingsKey(p::HKEY_LOCAL_MACHINE, kSettingsKey, access, &m_key) != 0) {
            m_key = p::HKEY{};
        }
    }
    ~SettingsKey() {
        if (m_key != p::HKEY{}) p::regCloseKey(m_key);
    }
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;
    p::HKEY get() const { return m_key; }

  private:
    p::HKEY m_key = p::HKEY{};
};

constexpr std::uint32_t kNameSize = 260;

}  // namespace

int enumeratePortValues(std::uint32_t* index, int* port) {
    *port = -1;
    SettingsKey key(p::KEY_READ);
    if (key.get() == p::HKEY{}) return 0;
    for (;;) {
        char name[kNameSize] = {};
        std::uint8_t data[kNameSize] = {};
        std::uint32_t nameSize = sizeof name;
        std::uint32_t dataSize = sizeof data;
        std::uint32_t type = 0;
        const std::uint32_t e =
            p::regEnumValue(key.get(), *index, name, &nameSize, &type, data, &dataSize);
        if (e != 0 && e != p::ERROR_MORE_DATA) return 0;
        // Advanced before the value is judged, so neither a skipped nor a returned value is seen
        // again and the loop cannot stick on one.
        ++*index;
        if (e != 0) continue;  // longer than the applet reads: not one of its values
        // The number follows the four letters: "Port12" gives 12, and "PORT" alone gives 0 through
        // atoi.
        bool isPort = nameSize >= 4;
        for (int i = 0; isPort && i < 4; ++i) {
            isPort = std::toupper(static_cast<unsigned char>(name[i])) == "PORT"[i];
        }
        if (!isPort) continue;
        *port = std::atoi(name + 4);
        return 1;
    }
}

int getStringOption(int option, char* buffer, std::size_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    SettingsKey key(p::KEY_READ);
    if (key.get() == p::HKEY{}) return 0;
    std::uint32_t type = 0;
    // One byte is held back for the zero written below, which is needed because setStringOption
    // stores the text without one. With a size of 10, a value of up to 9 bytes can be read.
    std::uint32_t length = static_cast<std::uint32_t>(size - 1);
    if (p::regQueryValue(key.get(), RegistryValueName(ValueGroupOptions, option), &type,
                         reinterpret_cast<std::uint8_t*>(buffer), &length) != 0 ||
        type != p::REG_SZ) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[length] = '\0';
    return 1;
}

int setStringOption(int option, const char* text) {
    if (!text) return 0;
    SettingsKey key(p::KEY_ALL_ACCESS);
    if (key.get() == p::HKEY{}) return 0;
    return p::regSetValue(key.get(), RegistryValueName(ValueGroupOptions, option), p::REG_SZ,
                          reinterpret_cast<const std::uint8_t*>(text),
                          static_cast<std::uint32_t>(std::strlen(text))) == 0;
}

std::vector<PortItem> portItems() {
    std::vector<PortItem> items;
    std::uint32_t index = 0;
    int port = -1;
    while (enumeratePortValues(&index, &port)) {
        char name[512] = {};
        // A port whose name cannot be read is left out; index has already moved past it.
        if (RegistryGetPortName(port, name, sizeof name) != 1) continue;
        char description[512] = {};
        PortNameGetField(4, name, description, sizeof description);
        items.push_back({port, PortNameGetClass(name), description});
    }
    return items;
}

bool deleteAllPorts() {
    int deleted = -1;
    for (;;) {
        // Back to the first value, because a delete moves the later ones down and a kept index
        // would skip some.
        std::uint32_t index = 0;
        int port = -1;
        if (!enumeratePortValues(&index, &port)) return true;
        // A value that is still first after its delete (one whose name does not spell its
        // number as the settings do) would be deleted for ever: that is a failed delete.
        if (port == deleted || RegistryDeletePortName(port) != 1) return false;
        deleted = port;
    }
}

// Only the open is tried; nothing is written.
bool machineKeyFullAccess() {
    p::HKEY key{};
    if (p::regOpenKey(p::HKEY_LOCAL_MACHINE, kSettingsKey, p::KEY_ALL_ACCESS, &key) != 0) {
        return false;
    }
    p::regCloseKey(key);
    return true;
}

}  // namespace zv::panel
