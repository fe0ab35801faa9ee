/*
 * Keeps device information sets in memory and carries their elements over to device nodes in the
 * registry. An element starts either as a new one, which exists only in its set until
 * DIF_REGISTERDEVICE writes its node, or as a copy of a node that is already there. After that,
 * property writes go to both the element and the node. Callers hold no element pointer:
 * SP_DEVINFO_DATA carries a number that each call looks up in the set. Driver details need an
 * earlier driver selection on the same element, while installing a package works without a set, on
 * the store, the registry and the driver host.
 */
#include "zv/platform/setupdi.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "zv/driverstore/store.h"
#include "zv/drvhost/client.h"
#include "zv/drvhost/protocol.h"
#include "zv/platform/difx.h"
#include "zv/platform/path.h"
#include "zv/platform/winerror.h"

namespace zv::platform {

namespace {

constexpr const char* kEnum = "SYSTEM\\CurrentControlSet\\Enum";

struct Element {
    std::string instanceId;
    std::string classGuid;
    // While this is false the element lives only in its set, so property writes stay in memory and
    // the hardware key cannot be opened. Opening an existing node sets it at once, a new element
    // gets it from DIF_REGISTERDEVICE.
    bool registered = false;  // a node of the Enum tree
    std::string description, manufacturer;
    std::vector<std::string> hardwareIds;
    // Empty until SetupDiSelectBestCompatDrv finds a match; the two driver queries answer
    // ERROR_NO_DRIVER_SELECTED until then.
    std::optional<driverstore::DriverMatch> driver;
};

std::string nodeKey(const std::string& instanceId) {
    return std::string(kEnum) + "\\" + instanceId;
}

// Compares without regard to case, because registry key names, and so instance ids, ignore it:
// "Root\foo\0000" and "ROOT\FOO\0000" are the same node. The length check comes first so that b[i]
// stays in range.
bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast matters: toupper is undefined for a negative char, which a byte above 127 can
        // be where char is signed.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Accepts 1 to 128 characters. Since a backslash is refused, a generated id keeps exactly three
// levels, the depth at which allNodes looks for nodes.
bool plainName(const std::string& s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    return true;
}

bool keyExists(const std::string& key) {
    HKEY k{};
    if (regOpenKey(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ, &k) != ERROR_SUCCESS) return false;
    regCloseKey(k);
    return true;
}

// Gives nullopt when the key cannot be opened, the query into the 4096-byte buffer fails or the
// type is not text. REG_EXPAND_SZ is returned as stored, with its variables not expanded.
std::optional<std::string> readText(const std::string& key, const char* name) {
    HKEY k{};
    if (regOpenKey(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ, &k) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<std::uint8_t> data(4096);
    std::uint32_t size = static_cast<std::uint32_t>(data.size()), type = 0;
    const std::uint32_t e = regQueryValue(k, name, &type, data.data(), &size);
    regCloseKey(k);
    if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // The stored size normally counts the terminator, so the text is cut at the first NUL; size
    // bounds the search when the data has none.
    return std::string(reinterpret_cast<const char*>(data.data()),
                       strnlen(reinterpret_cast<const char*>(data.data()), size));
}

std::vector<std::string> splitMulti(const std::uint8_t* p, std::size_t n) {
    return multiTextItems(std::vector<std::uint8_t>(p, p + n));
}

std::string joinMulti(const std::vector<std::string>& ids) {
    const std::vector<std::uint8_t> data = multiTextProperty(ids).data;
    return std::string(data.begin(), data.end());
}

// A missing key, a failed query and a value of another type all give an empty list, so callers
// cannot tell them from a device without ids.
std::vector<std::string> readMulti(const std::string& key, const char* name) {
    HKEY k{};
    if (regOpenKey(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ, &k) != ERROR_SUCCESS) return {};
    std::vector<std::uint8_t> data(4096);
    std::uint32_t size = static_cast<std::uint32_t>(data.size()), type = 0;
    const std::uint32_t e = regQueryValue(k, name, &type, data.data(), &size);
    regCloseKey(k);
    if (e != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
    return splitMulti(data.data(), size);
}

// Creates the key when it is missing, which is how the first value written at registration brings
// the node into being. Returns the first error, and closes the key whether or not the value could
// be set.
std::uint32_t writeValue(const std::string& key, const char* name, std::uint32_t type,
                         const std::string& bytes) {
    HKEY k{};
    if (const std::uint32_t e = regCreateKey(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, &k))
        return e;
    const std::uint32_t e =
        regSetValue(k, name, type, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    static_cast<std::uint32_t>(bytes.size()));
    regCloseKey(k);
    return e;
}

std::uint32_t writeText(const std::string& key, const char* name, const std::string& text) {
    // The extra byte is the terminator, which c_str() guarantees and a REG_SZ value should
    // include: "abc" is stored as 4 bytes.
    return writeValue(key, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

// Cuts text that is too long and always terminates it, so a field of 256 bytes holds at most 255
// characters; the caller is not told of the cut.
void copyText(char* to, std::size_t room, const std::string& text) {
    std::snprintf(to, room, "%s", text.c_str());
}

// The section as the model named it: the install section without this system's decoration.
std::string baseSection(const std::string& decorated) {
    for (const char* suffix : {".NTamd64", ".NT"}) {
        const std::size_t n = std::strlen(suffix);
        // The suffix is matched in any case, and something must remain in front of it:
        // "Inst.NTamd64" (12 characters, suffix 8) becomes "Inst", while a section named just
        // ".NT" comes back unchanged.
        if (decorated.size() > n &&
            sameText(decorated.substr(decorated.size() - n), std::string(suffix)))
            return decorated.substr(0, decorated.size() - n);
    }
    return decorated;
}

// Every device node under Enum (three levels: enumerator, device, instance).
std::vector<std::string> allNodes() {
    std::vector<std::string> out;
    // Lists the names directly below one key. The handle is closed before the names are returned,
    // so the nested loops below hold no key open while they descend.
    auto subkeys = [](const std::string& key) {
        std::vector<std::string> names;
        HKEY k{};
        if (regOpenKey(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ, &k) != ERROR_SUCCESS)
            return names;
        char name[256];
        for (std::uint32_t i = 0;; ++i) {
            // Set again on each round because the call takes the room of the buffer in size and
            // hands back the length of the name.
            std::uint32_t size = sizeof name;
            if (regEnumKey(k, i, name, &size) != ERROR_SUCCESS) break;
            names.emplace_back(name, size);
        }
        regCloseKey(k);
        return names;
    };
    for (const auto& e : subkeys(kEnum))
        for (const auto& d : subkeys(std::string(kEnum) + "\\" + e))
            for (const auto& i : subkeys(std::string(kEnum) + "\\" + e + "\\" + d))
                out.push_back(e + "\\" + d + "\\" + i);
    return out;
}

}  // namespace

// The set owns its elements. They are added at the end and never removed singly, so an element's
// number stays valid until the whole set is destroyed.
struct DeviceInfoSet {
    // Taken over by a new element whose caller passes no class of its own.
    std::string classGuid;
    std::uintptr_t hwndParent = 0;
    std::vector<std::unique_ptr<Element>> elements;

    Element* find(const SP_DEVINFO_DATA* data) {
        // DevInst is the position plus one, so 0, the value of a fresh SP_DEVINFO_DATA, means no
        // element. With two elements, 1 and 2 are valid and 3 gives null.
        if (!data || data->DevInst == 0 || data->DevInst > elements.size()) return nullptr;
        return elements[data->DevInst - 1].get();
    }
    // Takes ownership of the element. An instance id may occur once per set, in any case of
    // letters; on a duplicate the new element is dropped and data is left untouched.
    std::uint32_t add(std::unique_ptr<Element> e, SP_DEVINFO_DATA* data) {
        for (const auto& other : elements) {
            if (sameText(other->instanceId, e->instanceId)) return ERROR_DEVINST_ALREADY_EXISTS;
        }
        if (data) {
            copyText(data->ClassGuid, sizeof data->ClassGuid, e->classGuid);
            // Must be worked out before the push: with two elements present the new one gets 3 and
            // lands at index 2, where find looks for it.
            data->DevInst = static_cast<std::uint32_t>(elements.size() + 1);
        }
        elements.push_back(std::move(e));
        return ERROR_SUCCESS;
    }
};

HDEVINFO SetupDiCreateDeviceInfoList(const char* classGuid, std::uintptr_t hwndParent) {
    auto* set = new (std::nothrow) DeviceInfoSet;
    if (!set) return nullptr;
    set->classGuid = classGuid ? classGuid : "";
    set->hwndParent = hwndParent;
    return set;
}

// Frees the elements with the set, including those never registered; nodes already written to the
// registry stay. Null is allowed.
void SetupDiDestroyDeviceInfoList(HDEVINFO set) { delete set; }

std::uint32_t SetupDiCreateDeviceInfoA(HDEVINFO set, const char* name, const char* classGuid,
                                       const char* description, std::uintptr_t, std::uint32_t flags,
                                       SP_DEVINFO_DATA* data) {
    if (!set || !name) return ERROR_INVALID_PARAMETER;
    auto e = std::make_unique<Element>();
    e->classGuid = classGuid ? classGuid : set->classGuid;
    e->description = description ? description : "";
    if (flags & DICD_GENERATE_ID) {
        if (!plainName(name)) return ERROR_INVALID_DEVINST_NAME;
        const std::string device = "ROOT\\" + upper(name);
        for (unsigned n = 0;; ++n) {
            char number[8];
            std::snprintf(number, sizeof number, "%04u", n);
            const std::string id = device + "\\" + number;
            // Both places have to be checked, as an unregistered element is not in the registry
            // yet. For "foo", with ROOT\FOO\0000 registered and 0001 only in this set, the result
            // is ROOT\FOO\0002.
            bool taken = keyExists(nodeKey(id));
            for (const auto& other : set->elements)
                taken = taken || sameText(other->instanceId, id);
            if (!taken) {
                e->instanceId = id;
                break;
            }
            // Reached after 9999 itself was tried, so all numbers from 0000 to 9999 are used
            // before this gives up; a fifth digit would break the fixed form.
            if (n == 9999) return ERROR_DEVINST_ALREADY_EXISTS;
        }
    } else {
        const std::string id = name;
        // The id is pasted into a registry path below Enum, so an empty one, a leading backslash
        // or ".." is refused. A duplicate within the set is caught later by add.
        if (id.empty() || id.find("..") != std::string::npos || id.front() == '\\')
            return ERROR_INVALID_DEVINST_NAME;
        if (keyExists(nodeKey(id))) return ERROR_DEVINST_ALREADY_EXISTS;
        e->instanceId = id;
    }
    return set->add(std::move(e), data);
}

std::uint32_t SetupDiOpenDeviceInfoA(HDEVINFO set, const char* instanceId, std::uintptr_t,
                                     std::uint32_t, SP_DEVINFO_DATA* data) {
    if (!set || !instanceId) return ERROR_INVALID_PARAMETER;
    const std::string id = instanceId;
    if (id.empty() || id.find("..") != std::string::npos || !keyExists(nodeKey(id)))
        return ERROR_NO_SUCH_DEVINST;
    auto e = std::make_unique<Element>();
    e->instanceId = id;
    e->registered = true;
    // Values the node lacks become empty, and a later property query reports them as
    // ERROR_INVALID_DATA. The element is a snapshot: changes made to the node by others afterwards
    // do not show up in it.
    e->classGuid = readText(nodeKey(id), "ClassGUID").value_or("");
    e->description = readText(nodeKey(id), "DeviceDesc").value_or("");
    e->manufacturer = readText(nodeKey(id), "Mfg").value_or("");
    e->hardwareIds = readMulti(nodeKey(id), "HardwareID");
    return set->add(std::move(e), data);
}

std::uint32_t SetupDiGetDeviceInstanceIdA(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                          std::string* instanceId) {
    Element* e = set ? set->find(data) : nullptr;
    if (!e || !instanceId) return ERROR_INVALID_PARAMETER;
    *instanceId = e->instanceId;
    return ERROR_SUCCESS;
}

std::uint32_t SetupDiGetDeviceInstallParamsA(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                             SP_DEVINSTALL_PARAMS* params) {
    if (!set || !params) return ERROR_INVALID_PARAMETER;
    // Null data asks for the parameters of the set itself, but a number that is given must exist.
    // The answer is the same in both cases, since the parent window belongs to the set.
    if (data && !set->find(data)) return ERROR_INVALID_PARAMETER;
    params->Flags = 0;
    params->hwndParent = set->hwndParent;
    return ERROR_SUCCESS;
}

std::uint32_t SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                                std::uint32_t property, std::uint32_t* type,
                                                std::uint8_t* buffer, std::uint32_t size,
                                                std::uint32_t* required) {
    Element* e = set ? set->find(data) : nullptr;
    if (!e) return ERROR_INVALID_PARAMETER;
    std::string bytes;
    std::uint32_t t = REG_SZ;
    switch (property) {
        case SPDRP_DEVICEDESC:
        case SPDRP_MFG: {
            const std::string& text = property == SPDRP_MFG ? e->manufacturer : e->description;
            if (text.empty()) return ERROR_INVALID_DATA;
            // The terminator counts towards the size, so the description "abc" needs 4 bytes.
            bytes.assign(text.c_str(), text.size() + 1);
            break;
        }
        case SPDRP_HARDWAREID:
            if (e->hardwareIds.empty()) return ERROR_INVALID_DATA;
            bytes = joinMulti(e->hardwareIds);
            t = REG_MULTI_SZ;
            break;
        default:
            return ERROR_INVALID_REG_PROPERTY;
    }
    // Type and needed size are reported before the room is checked, so a caller can ask with a
    // null buffer first, then allocate and call again.
    if (type) *type = t;
    if (required) *required = static_cast<std::uint32_t>(bytes.size());
    if (!buffer || size < bytes.size()) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

std::uint32_t SetupDiSetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* data,
                                                std::uint32_t property, const std::uint8_t* buffer,
                                                std::uint32_t size) {
    Element* e = set ? set->find(data) : nullptr;
    if (!e || (!buffer && size)) return ERROR_INVALID_PARAMETER;
    const char* name = nullptr;
    switch (property) {
        case SPDRP_HARDWAREID:
            // The ids are split and joined again before they are stored, so the node gets the list
            // as joinMulti builds it rather than the caller's raw bytes.
            e->hardwareIds = splitMulti(buffer, size);
            if (e->registered)
                return writeValue(nodeKey(e->instanceId), "HardwareID", REG_MULTI_SZ,
                                  joinMulti(e->hardwareIds));
            return ERROR_SUCCESS;
        case SPDRP_DEVICEDESC:
            name = "DeviceDesc";
            // The terminator is optional here: the text ends at the first NUL or after size bytes,
            // whichever comes first.
            e->description.assign(reinterpret_cast<const char*>(buffer),
                                  strnlen(reinterpret_cast<const char*>(buffer), size));
            break;
        case SPDRP_MFG:
            name = "Mfg";
            e->manufacturer.assign(reinterpret_cast<const char*>(buffer),
                                   strnlen(reinterpret_cast<const char*>(buffer), size));
            break;
        default:
            return ERROR_INVALID_REG_PROPERTY;
    }
    // The element already has the new text at this point. For a registered one the node follows,
    // and if that write fails, the error is returned while the element keeps the new text.
    if (!e->registered) return ERROR_SUCCESS;
    return writeText(nodeKey(e->instanceId), name,
                     property == SPDRP_MFG ? e->manufacturer : e->description);
}

std::uint32_t SetupDiSelectBestCompatDrv(HDEVINFO set, SP_DEVINFO_DATA* data) {
    Element* e = set ? set->find(data) : nullptr;
    if (!e) return ERROR_INVALID_PARAMETER;
    // Works from the element's ids in memory, so SPDRP_HARDWAREID has to be set before this call.
    // When nothing matches, an earlier selection stays in place.
    auto match = driverstore::findDriver(driverstore::defaultStore(), e->hardwareIds);
    if (!match) return ERROR_NO_COMPAT_DRIVERS;
    e->driver = std::move(*match);
    return ERROR_SUCCESS;
}

std::uint32_t SetupDiGetSelectedDriverA(HDEVINFO set, SP_DEVINFO_DATA* data,
                                        SP_DRVINFO_DATA* driver) {
    Element* e = set ? set->find(data) : nullptr;
    if (!e || !driver) return ERROR_INVALID_PARAMETER;
    if (!e->driver) return ERROR_NO_DRIVER_SELECTED;
    copyText(driver->Description, sizeof driver->Description, e->driver->description);
    copyText(driver->MfgName, sizeof driver->MfgName, e->driver->manufacturer);
    return ERROR_SUCCESS;
}

std::uint32_t SetupDiGetDriverInfoDetailA(HDEVINFO set, SP_DEVINFO_DATA* data,
                                          SP_DRVINFO_DATA* driver, SP_DRVINFO_DETAIL_DATA* detail,
                                          std::uint32_t size, std::uint32_t* required) {
    Element* e = set ? set->find(data) : nullptr;
    if (!e || !driver) return ERROR_INVALID_PARAMETER;
    if (!e->driver) return ERROR_NO_DRIVER_SELECTED;
    // driver must not be null, but its content is not read: the details come from the driver
    // selected on the element. The needed size is given even when the call then fails for lack of
    // room.
    if (required) *required = sizeof(SP_DRVINFO_DETAIL_DATA);
    if (!detail || size < sizeof(SP_DRVINFO_DETAIL_DATA)) return ERROR_INSUFFICIENT_BUFFER;
    copyText(detail->SectionName, sizeof detail->SectionName,
             baseSection(e->driver->installSection));
    copyText(detail->InfFileName, sizeof detail->InfFileName, e->driver->infPath);
    copyText(detail->DrvDescription, sizeof detail->DrvDescription, e->driver->description);
    copyText(detail->HardwareID, sizeof detail->HardwareID, e->driver->matchedId);
    return ERROR_SUCCESS;
}

std::uint32_t SetupDiGetActualSectionToInstallA(HINF inf, const char* section, char* buffer,
                                                std::uint32_t size, std::uint32_t* required) {
    if (!inf || inf == INVALID_HANDLE_VALUE_INF || !section) return ERROR_INVALID_PARAMETER;
    std::string actual = section;
    // The more specific decoration has to be tried first, or an INF with both sections would
    // install the ".NT" one.
    for (const char* suffix : {".NTamd64", ".NT"}) {
        const std::string candidate = std::string(section) + suffix;
        // The count is negative for a section that does not exist, while an empty section has 0
        // lines and still counts as present.
        if (SetupGetLineCountA(inf, candidate.c_str()) >= 0) {
            actual = candidate;
            break;
        }
    }
    // Includes the terminator: for "Inst" with an "Inst.NTamd64" section the caller needs 13
    // bytes.
    if (required) *required = static_cast<std::uint32_t>(actual.size() + 1);
    if (!buffer || size < actual.size() + 1) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, actual.c_str(), actual.size() + 1);
    return ERROR_SUCCESS;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* data, std::uint32_t scope, std::uint32_t,
                          std::uint32_t keyType, std::uint32_t access) {
    Element* e = set ? set->find(data) : nullptr;
    // An unregistered element has no node to hold the key, and only the global scope and the
    // device key are served. The key is opened, never created, and the caller has to close it.
    if (!e || !e->registered || scope != DICS_FLAG_GLOBAL || keyType != DIREG_DEV) return HKEY{};
    HKEY k{};
    const std::string key = nodeKey(e->instanceId) + "\\Device Parameters";
    if (regOpenKey(HKEY_LOCAL_MACHINE, key.c_str(), access, &k) != ERROR_SUCCESS) return HKEY{};
    return k;
}

std::uint32_t SetupDiCallClassInstaller(std::uint32_t installFunction, HDEVINFO set,
                                        SP_DEVINFO_DATA* data) {
    Element* e = set ? set->find(data) : nullptr;
    if (!e) return ERROR_INVALID_PARAMETER;
    if (installFunction != DIF_REGISTERDEVICE) return ERROR_DI_DO_DEFAULT;
    if (e->registered) return ERROR_SUCCESS;
    // The id was free when the element was created, but the node may have appeared since. Checking
    // again also means that the cleanup below removes only a key this call made.
    if (keyExists(nodeKey(e->instanceId))) return ERROR_DEVINST_ALREADY_EXISTS;
    const std::string key = nodeKey(e->instanceId);
    std::uint32_t err = writeValue(key, "HardwareID", REG_MULTI_SZ, joinMulti(e->hardwareIds));
    if (!err && !e->classGuid.empty()) err = writeText(key, "ClassGUID", e->classGuid);
    if (!err && !e->description.empty()) err = writeText(key, "DeviceDesc", e->description);
    // A half-written node is removed again; if it stayed, the next attempt would end at the check
    // above with ERROR_DEVINST_ALREADY_EXISTS.
    if (err) {
        regDeleteTree(HKEY_LOCAL_MACHINE, key.c_str());
        regDeleteKey(HKEY_LOCAL_MACHINE, key.c_str());
        return err;
    }
    // Set only after every write succeeded, since from here on property writes go to the node and
    // a repeated registration returns success at once.
    e->registered = true;
    return ERROR_SUCCESS;
}

std::uint32_t UpdateDriverForPlugAndPlayDevicesA(std::uintptr_t, const char* hardwareId,
                                                 const char* infPath, std::uint32_t,
                                                 int* rebootRequired) {
    if (rebootRequired) *rebootRequired = 0;
    if (!hardwareId || !*hardwareId || !infPath || !isAbsolutePath(infPath))
        return ERROR_INVALID_PARAMETER;
    struct stat st {};
    if (stat(infPath, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    std::uint32_t size = 0;
    // Called without a buffer just to learn whether the package is in the store. Only the
    // not-in-store answer leads to an install; any other result goes on to the driver lookup.
    if (DriverPackageGetPathA(infPath, nullptr, &size) == ERROR_DRIVER_PACKAGE_NOT_IN_STORE) {
        if (const std::uint32_t e = DriverPackagePreinstallA(infPath, 0)) return e;
    }
    // The lookup takes the hardware id alone, so it searches the store as a whole and confirms
    // that some driver there matches the id.
    const auto match = driverstore::findDriver(driverstore::defaultStore(), {hardwareId});
    if (!match) return ERROR_NO_COMPAT_DRIVERS;
    bool any = false;
    for (const std::string& node : allNodes()) {
        // A device may list several ids, and a match with one of them in any case of letters is
        // enough. Elements not yet registered have no node and are not found here.
        for (const std::string& id : readMulti(nodeKey(node), "HardwareID"))
            any = any || sameText(id, hardwareId);
    }
    if (!any) return ERROR_NO_SUCH_DEVINST;
    // The running host starts the new devices now; one that runs later starts them with it.
    zv::drvhost::HostClient host;
    // No host to connect to is a success: the package is in the store and the node in the
    // registry, which is what a later host starts from.
    if (!host.connect(zv::drvhost::socketPath(zv::drvhost::defaultSocketDir())))
        return ERROR_SUCCESS;
    const std::int32_t status = host.rescan();
    // A host that is gone by the time of the rescan is treated like one that was not running.
    // Other statuses are turned into Win32 codes for the caller.
    if (status == zv::drvhost::kStatusDeviceNotConnected) return ERROR_SUCCESS;
    return zv::drvhost::win32FromNtStatus(status);
}

}  // namespace zv::platform
