/*
 * Answers a small part of WMI from Linux sources. A client creates a locator, connects to
 * root\cimv2 and runs a query; selectAllClass accepts only "select * from Class", and instancesOf
 * looks the class up in kClasses and calls its fill function. The fill functions append objects
 * read from sysfs, the device source, the registry's serial map or the service list. The locator
 * factory and the service source can be replaced; both hooks share one mutex, are copied under it
 * and are called after it is released.
 */
#include "zv/platform/wmi.h"

#include <dirent.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "wmi_systemd.h"
#include "zv/platform/devinfo.h"
#include "zv/platform/path.h"
#include "zv/platform/registry.h"
#include "zv/platform/sysinfo.h"

namespace zv::platform::wmi {
namespace {

// Compares the lengths first, since a string_view need not end in a zero and strncasecmp must stay
// within both texts.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Guards the two hooks below.
std::mutex g_mutex;
LocatorFactory g_locatorFactory;
ServiceSource g_serviceSource;

// Returns at most max bytes without the newline that sysfs puts after a value. A file that can't
// be opened gives an empty text, just like an empty one, so callers treat both as "not there".
std::string readText(const std::string& path, std::size_t max = 4096) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(max, '\0');
    in.read(text.data(), static_cast<std::streamsize>(max));
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A folder that is missing gives an empty list. The names are sorted because readdir promises no
// order, and the objects of a query should come in the same order each time.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "0x8086" as sysfs writes PCI ids; nothing for another text.
std::optional<unsigned> pciNumber(const std::string& text) {
    // Allows "0x" and one to eight digits, so the value fits into 32 bits.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    return hexDigitsValue(std::string_view(text).substr(2));
}

// Sets the properties the device classes share. A caller that knows a better name sets "Name"
// again, which replaces this value and leaves Caption and Description alone.
Object deviceObject(const std::string& description, const std::string& id) {
    Object o;
    o.set("Description", Variant::string(description));
    o.set("Caption", Variant::string(description));
    o.set("Name", Variant::string(description));
    o.set("DeviceID", Variant::string(id));
    return o;
}

std::string text(const DeviceRecord& d, std::uint32_t spdrp) {
    auto p = d.property(spdrp);
    if (!p || p->type != REG_SZ || p->data.empty()) return {};
    // The registry-style data may or may not contain its terminating zero, so the length is
    // bounded by the size of the data.
    return std::string(reinterpret_cast<const char*>(p->data.data()),
                       strnlen(reinterpret_cast<const char*>(p->data.data()), p->data.size()));
}

void usbControllers(std::vector<Object>* out) {
    const std::string folder = joinPath(sysfsRoot(), "bus/pci/devices");
    for (const std::string& slot : entries(folder)) {
        const std::string dev = joinPath(folder, slot);
        const auto cls = pciNumber(readText(joinPath(dev, "class")));
        // The class number holds base class, subclass and programming interface in one byte each:
        // 0x0C0330 shifted by 8 gives 0x0C03, USB, and its low byte 0x30 then picks the xHCI text.
        // Another interface keeps the general text.
        if (!cls || (*cls >> 8) != 0x0C03) continue;
        const char* kind = "USB Host Controller";
        switch (*cls & 0xFF) {
            case 0x00:
                kind = "USB Universal Host Controller";
                break;
            case 0x10:
                kind = "USB Open Host Controller";
                break;
            case 0x20:
                kind = "USB Enhanced Host Controller";
                break;
            case 0x30:
                kind = "USB xHCI Compliant Host Controller";
                break;
        }
        // With four-digit ids, the part before the slot takes 45 characters, and a slot such as
        // 0000:00:14.0 takes 12 more. snprintf cuts a longer text instead of writing past the end.
        char id[160];
        // Follows the form of a Windows instance id, where the subsystem's device comes before its
        // vendor. An attribute that can't be read counts as 0 and doesn't drop the controller.
        std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\%s",
                      pciNumber(readText(joinPath(dev, "vendor"))).value_or(0),
                      pciNumber(readText(joinPath(dev, "device"))).value_or(0),
                      pciNumber(readText(joinPath(dev, "subsystem_device"))).value_or(0),
                      pciNumber(readText(joinPath(dev, "subsystem_vendor"))).value_or(0),
                      pciNumber(readText(joinPath(dev, "revision"))).value_or(0), slot.c_str());
        out->push_back(deviceObject(kind, id));
    }
}

void pcmciaControllers(std::vector<Object>* out) {
    // The name of the socket's folder is enough; nothing inside it is read.
    for (const std::string& socket : entries(joinPath(sysfsRoot(), "class/pcmcia_socket"))) {
        out->push_back(deviceObject("PCMCIA Socket", "PCMCIA\\" + socket));
    }
}

void motherboard(std::vector<Object>* out) {
    const std::string dmi = joinPath(sysfsRoot(), "class/dmi/id");
    const std::string board = readText(joinPath(dmi, "board_name"), 256);
    // Without a board name there is no object, even if the vendor is known.
    if (board.empty()) return;
    Object o = deviceObject("Motherboard", "Motherboard");
    const std::string vendor = readText(joinPath(dmi, "board_vendor"), 256);
    // Replaces the "Motherboard" that deviceObject put in as the name: "Maker" and "X570" give
    // "Maker X570".
    o.set("Name", Variant::string(vendor.empty() ? board : vendor + " " + board));
    out->push_back(std::move(o));
}

// The COM name the machine's serial map gives a tty, if any.
std::string comNameOf(const std::string& tty) {
    HKEY key{};
    if (regOpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    char value[64] = {};
    // One byte less than the buffer, so the last zero stays in place as a terminator if the value
    // comes without one.
    std::uint32_t size = sizeof value - 1;
    std::uint32_t type = 0;
    std::string name;
    if (regQueryValue(key, tty.c_str(), &type, reinterpret_cast<std::uint8_t*>(value), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        name.assign(value, strnlen(value, sizeof value));
    }
    // Reached with or without a value found, so a key that was opened is also closed.
    regCloseKey(key);
    return name;
}

void serialPorts(std::vector<Object>* out) {
    const std::string folder = joinPath(sysfsRoot(), "class/tty");
    for (const std::string& name : entries(folder)) {
        // The two prefixes can't both match, as ttyS and ttyU already differ in the fourth letter.
        // Consoles such as tty1 match neither.
        const bool uart = name.rfind("ttyS", 0) == 0;
        const bool usb = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
        if (!uart && !usb) continue;
        const std::string tty = joinPath(folder, name);
        // A tty without a "device" entry has no hardware bound to it.
        if (::access(joinPath(tty, "device").c_str(), F_OK) != 0) continue;
        if (uart) {
            // The kernel can list ttyS ports that no chip stands behind, and their type is 0. USB
            // ports skip this test, since they appear when the adapter is there.
            const std::string type = readText(joinPath(tty, "type"), 16);
            if (type.empty() || type == "0") continue;  // no UART behind it
        }
        const std::string device = "/dev/" + name;
        // The serial map is keyed by the full device path, for example /dev/ttyS0 for COM1.
        const std::string com = comNameOf(device);
        out->push_back(deviceObject(uart ? "Communications Port" : "USB Serial Port",
                                    com.empty() ? device : com));
    }
}

void services(std::vector<Object>* out) {
    for (const ServiceRecord& s : systemServices()) {
        Object o;
        o.set("Name", Variant::string(s.name));
        o.set("DisplayName", Variant::string(s.name));
        o.set("StartMode", Variant::string(s.startMode));
        o.set("Started", Variant::boolValue(s.started));
        o.set("State", Variant::string(s.started ? "Running" : "Stopped"));
        // A null value says that the program is unknown, which an empty string would not.
        o.set("PathName", s.pathName.empty() ? Variant::null() : Variant::string(s.pathName));
        out->push_back(std::move(o));
    }
}

void pnpEntities(std::vector<Object>* out) {
    const auto devices = deviceSource()->presentDevices();
    // No list from the device source is treated like an empty one: the query succeeds without
    // objects.
    if (!devices) return;
    for (const DeviceRecord& d : *devices) {
        Object o = deviceObject(text(d, SPDRP_DEVICEDESC), d.instanceId);
        const std::string friendly = text(d, SPDRP_FRIENDLYNAME);
        // The friendly name replaces Name alone; Description and Caption keep the device
        // description.
        if (!friendly.empty()) o.set("Name", Variant::string(friendly));
        // A device whose problem code is unknown counts as 1 here and so reports Error; OK needs
        // an explicit 0.
        o.set("Status", Variant::string(d.problem.value_or(1) == 0 ? "OK" : "Error"));
        out->push_back(std::move(o));
    }
}

// A fill function appends to the list and has no way to report an error, so a source that can't be
// read shows up as fewer objects.
struct ClassRow {
    const char* name;
    void (*fill)(std::vector<Object>*);
};
// The classes that can be queried. A new class needs a fill function above and a row here;
// instancesOf finds it by name, regardless of case.
constexpr ClassRow kClasses[] = {
    {"Win32_Service", services},
    {"Win32_PnPEntity", pnpEntities},
    {"Win32_USBController", usbControllers},
    {"Win32_PCMCIAController", pcmciaControllers},
    {"Win32_MotherboardDevice", motherboard},
    {"Win32_SerialPort", serialPorts},
};

class MachineServices final : public Services {
  public:
    // Checks the language, then the form of the query, then the class, and the first failure
    // decides the code. The list is cleared before these checks, so a failed query doesn't leave
    // the objects of an earlier one behind.
    HRESULT execQuery(std::string_view language, std::string_view query,
                      std::vector<Object>* objects) override {
        if (!objects) return WBEM_E_FAILED;
        objects->clear();
        if (!sameText(language, "WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        const auto cls = selectAllClass(query);
        if (!cls) return WBEM_E_INVALID_QUERY;
        return instancesOf(*cls, objects);
    }
};

class MachineLocator final : public Locator {
  public:
    HRESULT connectServer(std::string_view nameSpace,
                          std::unique_ptr<Services>* services) override {
        if (!services) return WBEM_E_FAILED;
        // Accepts the namespace with or without the local machine in front. On a mismatch the
        // caller's pointer is left untouched.
        if (!sameText(nameSpace, "\\\\.\\root\\cimv2") && !sameText(nameSpace, "root\\cimv2")) {
            return WBEM_E_INVALID_NAMESPACE;
        }
        *services = std::make_unique<MachineServices>();
        return WBEM_S_NO_ERROR;
    }
};

}  // namespace

void Object::set(std::string name, Variant value) {
    // A fixed value is stored as a getter that hands out a copy, so get() has one kind of property
    // to deal with.
    setLazy(std::move(name), [value = std::move(value)] { return std::optional<Variant>(value); });
}

void Object::setLazy(std::string name, Getter getter) {
    // Setting a name again replaces the getter in place: the property keeps its position and the
    // spelling it was first given. This keeps names unique regardless of case.
    for (auto& [n, g] : m_properties) {
        if (sameText(n, name)) {
            g = std::move(getter);
            return;
        }
    }
    m_properties.emplace_back(std::move(name), std::move(getter));
}

std::optional<Variant> Object::get(std::string_view name) const {
    for (const auto& [n, getter] : m_properties) {
        // The getter runs on each call and its result is not kept, so a lazy property can change
        // between two reads. An empty getter would throw if called, so it counts as no value.
        if (sameText(n, name)) return getter ? getter() : std::nullopt;
    }
    return std::nullopt;
}

HRESULT createLocator(std::unique_ptr<Locator>* locator) {
    if (!locator) return WBEM_E_FAILED;
    LocatorFactory factory;
    {
        // Copies the hook and lets go of the lock before the call. A factory that itself sets the
        // hook would otherwise deadlock on the mutex.
        std::lock_guard guard(g_mutex);
        factory = g_locatorFactory;
    }
    if (factory) return factory(locator);
    *locator = std::make_unique<MachineLocator>();
    return WBEM_S_NO_ERROR;
}

void setLocatorFactoryForTesting(LocatorFactory factory) {
    std::lock_guard guard(g_mutex);
    g_locatorFactory = std::move(factory);
}

// Splits at blanks and tabs and demands exactly four words. "select * from Win32_Service where
// Name='x'" has six and is refused, and so is "select * from" with three. The words are views into
// the query; the class name is copied on return.
std::optional<std::string> selectAllClass(std::string_view query) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < query.size()) {
        while (i < query.size() && (query[i] == ' ' || query[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < query.size() && query[i] != ' ' && query[i] != '\t') ++i;
        if (i > start) words.push_back(query.substr(start, i - start));
    }
    if (words.size() != 4 || !sameText(words[0], "select") || words[1] != "*" ||
        !sameText(words[2], "from")) {
        return std::nullopt;
    }
    const std::string_view cls = words[3];
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    if (cls.empty() || cls.size() > 256 || !std::all_of(cls.begin(), cls.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        })) {
        return std::nullopt;
    }
    return std::string(cls);
}

// Appends to the list without clearing it; execQuery does that for its callers. A known class
// without instances is a success, and only an unknown name gives WBEM_E_INVALID_CLASS.
HRESULT instancesOf(std::string_view className, std::vector<Object>* objects) {
    if (!objects) return WBEM_E_FAILED;
    for (const ClassRow& row : kClasses) {
        if (sameText(row.name, className)) {
            row.fill(objects);
            return WBEM_S_NO_ERROR;
        }
    }
    return WBEM_E_INVALID_CLASS;
}

std::vector<ServiceRecord> systemServices() {
    ServiceSource source;
    {
        std::lock_guard guard(g_mutex);
        source = g_serviceSource;
    }
    // A source that has been set replaces systemd's list entirely. The call is made outside the
    // lock, as in createLocator.
    return source ? source() : detail::systemdServices();
}

void setServiceSourceForTesting(ServiceSource source) {
    std::lock_guard guard(g_mutex);
    g_serviceSource = std::move(source);
}

std::string serviceNameOfUnit(std::string_view unit) {
    constexpr std::string_view kSuffix = ".service";
    // Strictly longer than the suffix, so that the name left over is never empty.
    if (unit.size() > kSuffix.size() && unit.substr(unit.size() - kSuffix.size()) == kSuffix) {
        unit.remove_suffix(kSuffix.size());
    }
    // The smart-card resource manager has its Windows name.
    if (unit == "pcscd") return "SCardSvr";
    return std::string(unit);
}

std::string startModeOfUnitFileState(std::string_view state) {
    if (state == "enabled" || state == "enabled-runtime" || state == "linked" ||
        state == "linked-runtime" || state == "alias") {
        return "Auto";
    }
    if (state == "disabled" || state == "masked" || state == "masked-runtime" || state == "bad") {
        return "Disabled";
    }
    // Covers units that are started on demand or by others, such as "static" and "indirect", and
    // also states not known here.
    return "Manual";
}

// Walks the file line by line and returns the program of the first ExecStart in the [Service]
// section, without its arguments. No such line gives an empty text. Input past 64 KiB is ignored.
std::string execStartProgram(std::string_view unitFile) {
    unitFile = unitFile.substr(0, 64 * 1024);
    bool inService = false;
    std::size_t at = 0;
    while (at < unitFile.size()) {
        std::size_t end = unitFile.find('\n', at);
        if (end == std::string_view::npos) end = unitFile.size();
        std::string_view line = unitFile.substr(at, end - at);
        // Steps over the newline. On a last line without one this ends up one past the size, which
        // ends the loop.
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty() && line.front() == '[') {
            // Another section header switches this off again, so an ExecStart below [Unit] doesn't
            // count.
            inService = line == "[Service]";
            continue;
        }
        // The equals sign belongs to the key; without it ExecStartPre= and ExecStartPost= would
        // match as well.
        constexpr std::string_view kKey = "ExecStart=";
        if (!inService || line.substr(0, kKey.size()) != kKey) continue;
        std::string_view value = line.substr(kKey.size());
        // systemd allows these signs in front of the path to change how the program is run. They
        // can be combined, so "-@/bin/sh sh -c true" loses two of them and yields /bin/sh.
        while (!value.empty() &&
               std::string_view("@-:+!").find(value.front()) != std::string_view::npos) {
            value.remove_prefix(1);
        }
        if (!value.empty() && value.front() == '"') {
            // Within quotes a blank is part of the path: for "/opt/my app/run" the closing quote
            // is at index 16, so 15 characters from index 1 are taken. Without a closing quote the
            // rest of the line is used.
            const auto close = value.find('"', 1);
            return std::string(value.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        }
        // If there is no blank, the position is npos and the whole value is taken.
        const auto blank = value.find_first_of(" \t");
        return std::string(value.substr(0, blank));
    }
    return {};
}

}  // namespace zv::platform::wmi
