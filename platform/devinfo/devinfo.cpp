#include "zv/platform/devinfo.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "zv/drvhost/client.h"
#include "zv/drvhost/protocol.h"
#include "zv/platform/path.h"
#include "zv/platform/registry.h"
#include "zv/platform/sysinfo.h"

namespace zv::platform {
namespace {

constexpr const char* kEnumKey = "SYSTEM\\CurrentControlSet\\Enum";
constexpr const char* kReaderClassGuid = "{50DD5230-BA8A-11D1-BF5D-0000F805F530}";

struct ClassRow {
    int usbClass;
    const char* name;
    const char* guid;
};
// The setup classes Windows puts a USB device of these interface classes in.
constexpr ClassRow kClasses[] = {
    {0x0B, "SmartCardReader", kReaderClassGuid},
    {0x03, "HIDClass", "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}"},
    {0x08, "USB", "{36FC9E60-C465-11CF-8056-444553540000}"},
    {0x09, "USB", "{36FC9E60-C465-11CF-8056-444553540000}"},
};
constexpr const char* kUsbClassGuid = "{36FC9E60-C465-11CF-8056-444553540000}";
// Removable, surprise removal allowed: what Windows says of a USB device.
constexpr std::uint32_t kUsbCapabilities = 0x84;

struct NodeValue {
    const char* name;
    std::uint32_t spdrp;
};
constexpr NodeValue kNodeValues[] = {
    {"DeviceDesc", SPDRP_DEVICEDESC},
    {"HardwareID", SPDRP_HARDWAREID},
    {"CompatibleIDs", SPDRP_COMPATIBLEIDS},
    {"Service", SPDRP_SERVICE},
    {"Class", SPDRP_CLASS},
    {"ClassGUID", SPDRP_CLASSGUID},
    {"Driver", SPDRP_DRIVER},
    {"ConfigFlags", SPDRP_CONFIGFLAGS},
    {"Mfg", SPDRP_MFG},
    {"FriendlyName", SPDRP_FRIENDLYNAME},
    {"LocationInformation", SPDRP_LOCATION_INFORMATION},
    {"Capabilities", SPDRP_CAPABILITIES},
    {"UINumber", SPDRP_UI_NUMBER},
    {"UpperFilters", SPDRP_UPPERFILTERS},
    {"LowerFilters", SPDRP_LOWERFILTERS},
};

// A number of exactly digits hexadecimal digits (a trailing line feed allowed).
std::optional<unsigned> hexOf(const std::map<std::string, std::string>& a, const char* name,
                              std::size_t digits) {
    auto it = a.find(name);
    if (it == a.end()) return std::nullopt;
    std::string v = it->second;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    if (v.size() != digits) return std::nullopt;
    return hexDigitsValue(v);
}

// A text attribute: its first line, without control characters, at most 255 bytes.
std::string textOf(const std::map<std::string, std::string>& a, const char* name) {
    auto it = a.find(name);
    if (it == a.end()) return {};
    std::string out;
    for (char c : it->second) {
        if (c == '\n' || out.size() >= 255) break;
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
    }
    return out;
}

std::string format(const char* f, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, f, a, b, c, d);
    return buffer;
}

bool plainSerial(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '_' || c == '-' || c == '.';
    });
}

std::string readAttribute(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string linkBase(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string t(target, static_cast<std::size_t>(n));
    const auto slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

class MachineSource final : public DeviceSource {
  public:
    std::optional<std::vector<DeviceRecord>> presentDevices() override {
        std::vector<DeviceRecord> devices = sysfsUsbDevices(sysfsRoot());
        for (DeviceRecord& reader : driverHostReaders()) {
            const bool known = std::any_of(devices.begin(), devices.end(), [&](const auto& d) {
                return strcasecmp(d.instanceId.c_str(), reader.instanceId.c_str()) == 0;
            });
            if (!known) devices.push_back(std::move(reader));
        }
        return devices;
    }
};

std::mutex g_sourceMutex;
std::shared_ptr<DeviceSource> g_testSource;

}  // namespace

std::optional<DeviceProperty> DeviceRecord::property(std::uint32_t spdrp) const {
    auto it = properties.find(spdrp);
    if (it == properties.end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<std::string>> DeviceRecord::hardwareIds() const {
    auto p = property(SPDRP_HARDWAREID);
    if (!p || p->type != REG_MULTI_SZ) return std::nullopt;
    return multiTextItems(p->data);
}

DeviceProperty textProperty(std::string_view text) {
    DeviceProperty p{REG_SZ, std::vector<std::uint8_t>(text.begin(), text.end())};
    p.data.push_back(0);
    return p;
}

DeviceProperty multiTextProperty(const std::vector<std::string>& items) {
    DeviceProperty p{REG_MULTI_SZ, {}};
    for (const std::string& i : items) {
        p.data.insert(p.data.end(), i.begin(), i.end());
        p.data.push_back(0);
    }
    p.data.push_back(0);
    return p;
}

DeviceProperty dwordProperty(std::uint32_t value) {
    return {REG_DWORD,
            {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

std::optional<unsigned> hexDigitsValue(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    unsigned n = 0;
    for (char c : digits) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return std::nullopt;
        n = n * 16 + static_cast<unsigned>(d);
    }
    return n;
}

std::vector<std::string> multiTextItems(const std::vector<std::uint8_t>& data) {
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at < data.size() && data[at] != 0) {
        std::size_t end = at;
        while (end < data.size() && data[end] != 0) ++end;
        items.emplace_back(reinterpret_cast<const char*>(data.data() + at), end - at);
        at = end + 1;
    }
    return items;
}

std::optional<DeviceRecord> usbDeviceRecord(const UsbAttributes& a) {
    const auto vid = hexOf(a.device, "idVendor", 4);
    const auto pid = hexOf(a.device, "idProduct", 4);
    const auto rev = hexOf(a.device, "bcdDevice", 4);
    if (!vid || !pid || !rev) return std::nullopt;
    DeviceRecord d;
    const std::string base = format("USB\\VID_%04X&PID_%04X", *vid, *pid);
    const std::string serial = textOf(a.device, "serial");
    std::string location = a.name;
    std::replace(location.begin(), location.end(), '.', '&');
    std::replace(location.begin(), location.end(), '-', '&');
    d.instanceId = base + "\\" + (plainSerial(serial) ? serial : "6&" + location);
    d.properties[SPDRP_HARDWAREID] = multiTextProperty({base + format("&REV_%04X", *rev), base});

    // One interface: its class names the device; else the device's, as a composite device.
    const auto devClass = hexOf(a.device, "bDeviceClass", 2).value_or(0);
    const auto devSub = hexOf(a.device, "bDeviceSubClass", 2).value_or(0);
    const auto devProt = hexOf(a.device, "bDeviceProtocol", 2).value_or(0);
    std::vector<std::string> compatible;
    int setupClass = -1;
    if (devClass == 0 && a.interfaces.size() == 1) {
        const auto& i = a.interfaces[0];
        const unsigned c = hexOf(i, "bInterfaceClass", 2).value_or(0);
        const unsigned s = hexOf(i, "bInterfaceSubClass", 2).value_or(0);
        const unsigned p = hexOf(i, "bInterfaceProtocol", 2).value_or(0);
        compatible = {format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", c, s, p),
                      format("USB\\Class_%02X&SubClass_%02X", c, s), format("USB\\Class_%02X", c)};
        setupClass = static_cast<int>(c);
    } else {
        compatible = {
            format("USB\\DevClass_%02X&SubClass_%02X&Prot_%02X", devClass, devSub, devProt),
            format("USB\\DevClass_%02X&SubClass_%02X", devClass, devSub),
            format("USB\\DevClass_%02X", devClass)};
        if (devClass == 0) compatible.push_back("USB\\COMPOSITE");
        setupClass = static_cast<int>(devClass);
    }
    d.properties[SPDRP_COMPATIBLEIDS] = multiTextProperty(compatible);

    const std::string product = textOf(a.device, "product");
    d.properties[SPDRP_DEVICEDESC] = textProperty(product.empty() ? "USB Device" : product);
    if (const std::string m = textOf(a.device, "manufacturer"); !m.empty()) {
        d.properties[SPDRP_MFG] = textProperty(m);
    }
    const char* className = "USB";
    const char* classGuid = kUsbClassGuid;
    for (const ClassRow& row : kClasses) {
        if (row.usbClass == setupClass) {
            className = row.name;
            classGuid = row.guid;
        }
    }
    d.properties[SPDRP_CLASS] = textProperty(className);
    d.properties[SPDRP_CLASSGUID] = textProperty(classGuid);
    std::string driver;
    for (const auto& i : a.interfaces) {
        if (driver.empty()) driver = textOf(i, "driver");
    }
    if (!driver.empty()) d.properties[SPDRP_SERVICE] = textProperty(driver);
    // "1-2.3": port 3 of the hub on port 2 of bus 1.
    const auto lastDot = a.name.find_last_of(".-");
    const std::string portText = lastDot == std::string::npos ? "" : a.name.substr(lastDot + 1);
    const unsigned port = portText.empty() || portText.size() > 3 ||
                                  !std::all_of(portText.begin(), portText.end(), ::isdigit)
                              ? 0
                              : static_cast<unsigned>(std::stoul(portText));
    const unsigned bus = [&]() -> unsigned {
        const std::string b = textOf(a.device, "busnum");
        return !b.empty() && b.size() <= 3 && std::all_of(b.begin(), b.end(), ::isdigit)
                   ? static_cast<unsigned>(std::stoul(b))
                   : 0;
    }();
    d.properties[SPDRP_LOCATION_INFORMATION] =
        textProperty(format("Port_#%04u.Hub_#%04u", port, bus));
    d.properties[SPDRP_CAPABILITIES] = dwordProperty(kUsbCapabilities);
    d.properties[SPDRP_UI_NUMBER] = dwordProperty(port);
    d.problem = driver.empty() ? CM_PROB_FAILED_INSTALL : CM_PROB_NONE;
    return d;
}

std::vector<DeviceRecord> sysfsUsbDevices(const std::string& sysfsRoot) {
    std::vector<DeviceRecord> out;
    const std::string folder = joinPath(sysfsRoot, "bus/usb/devices");
    static constexpr const char* kDeviceFiles[] = {
        "idVendor",        "idProduct",    "bcdDevice", "bDeviceClass", "bDeviceSubClass",
        "bDeviceProtocol", "manufacturer", "product",   "serial",       "busnum"};
    static constexpr const char* kInterfaceFiles[] = {"bInterfaceClass", "bInterfaceSubClass",
                                                      "bInterfaceProtocol"};
    for (const std::string& name : folderEntries(folder)) {
        if (name.find(':') != std::string::npos || name.rfind("usb", 0) == 0) continue;
        const std::string dev = joinPath(folder, name);
        UsbAttributes a;
        a.name = name;
        for (const char* f : kDeviceFiles) {
            const std::string v = readAttribute(joinPath(dev, f));
            if (!v.empty()) a.device[f] = v;
        }
        for (const std::string& entry : folderEntries(dev)) {
            if (entry.rfind(name + ":", 0) != 0) continue;
            std::map<std::string, std::string> i;
            for (const char* f : kInterfaceFiles) {
                const std::string v = readAttribute(joinPath(joinPath(dev, entry), f));
                if (!v.empty()) i[f] = v;
            }
            const std::string driver = linkBase(joinPath(joinPath(dev, entry), "driver"));
            if (!driver.empty()) i["driver"] = driver;
            a.interfaces.push_back(std::move(i));
        }
        if (auto d = usbDeviceRecord(a)) {
            d->properties[SPDRP_PHYSICAL_DEVICE_OBJECT_NAME] = textProperty(dev);
            mergeRegistryNode(*d);
            out.push_back(std::move(*d));
        }
    }
    return out;
}

std::optional<std::string> instanceIdOfLink(std::string_view link) {
    constexpr std::string_view kPrefix = "\\\\?\\";
    if (link.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    link.remove_prefix(kPrefix.size());
    const auto guid = link.find("#{");
    if (guid == std::string_view::npos || guid == 0) return std::nullopt;
    std::string id(link.substr(0, guid));
    if (id.find('\\') != std::string::npos || id.size() > 200) return std::nullopt;
    std::replace(id.begin(), id.end(), '#', '\\');
    return id;
}

std::vector<DeviceRecord> driverHostReaders() {
    std::vector<DeviceRecord> out;
    zv::drvhost::HostClient client;
    if (!client.connect(zv::drvhost::socketPath(zv::drvhost::defaultSocketDir()))) return out;
    for (const std::string& link : client.list(kReaderClassGuid)) {
        const auto id = instanceIdOfLink(link);
        if (!id) continue;
        const bool known = std::any_of(out.begin(), out.end(), [&](const DeviceRecord& d) {
            return strcasecmp(d.instanceId.c_str(), id->c_str()) == 0;
        });
        if (known) continue;
        DeviceRecord d;
        d.instanceId = *id;
        d.problem = CM_PROB_NONE;  // started: its interface is enabled
        mergeRegistryNode(d);
        out.push_back(std::move(d));
    }
    return out;
}

void mergeRegistryNode(DeviceRecord& device) {
    HKEY key{};
    const std::string path = std::string(kEnumKey) + "\\" + device.instanceId;
    if (regOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return;
    for (const NodeValue& v : kNodeValues) {
        std::uint32_t type = 0;
        std::uint32_t size = 0;
        if (regQueryValue(key, v.name, &type, nullptr, &size) != ERROR_SUCCESS || size > 65536) {
            continue;
        }
        DeviceProperty p{type, std::vector<std::uint8_t>(size)};
        if (regQueryValue(key, v.name, &type, p.data.data(), &size) != ERROR_SUCCESS) continue;
        p.data.resize(size);
        device.properties[v.spdrp] = std::move(p);
    }
    regCloseKey(key);
}

std::shared_ptr<DeviceSource> deviceSource() {
    static const auto machine = std::make_shared<MachineSource>();
    std::lock_guard guard(g_sourceMutex);
    return g_testSource ? g_testSource : machine;
}

void setDeviceSourceForTesting(std::shared_ptr<DeviceSource> source) {
    std::lock_guard guard(g_sourceMutex);
    g_testSource = std::move(source);
}

}  // namespace zv::platform
