/*
 * Keeps the library's settings in the registry and lays values of this process over them. Options,
 * log values and the probe port names are looked up first in the process's own values, under one
 * mutex, and only then in the registry; timings and the USB and PC/SC parameters go straight to
 * the registry. Registry access runs through OpenKey, which lets RegistryOpenSettingsKey choose
 * between the machine-wide key and the user's key. The first open settles that choice in g_mode
 * for the rest of the process, and per-user mode may copy the machine-wide tree to the user at
 * that moment.
 */
#include "Settings.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CTVariant.h"
#include "TraceLog.h"
#include "zv/platform/path.h"

using namespace zv::platform;

// The option number is the row position, so a new row must not shift the others: options 6 and 7
// have to stay the two paths. The names are the value names in the registry, and changing their
// spelling would lose sight of stored settings.
const OptionEntry kOptionTable[OptionCount] = {
    {"DoNotAskForNotExistingPorts", true, 0, false},
    {"GetPortType", true, 0, false},
    {"SetPortType", true, 0, false},
    {"DefaultPortType", true, 2, false},
    {"DefaultProtocollType", true, 3, false},
    {"UseOnlyDefaultProtocoll", true, 0, false},
    {"CTAPIPath", false, 0, true},
    {"TKitPath", false, 0, true},
    {"AllowUserSpecSettings", false, 0, false},
    {"DenyStandbyOrHibernationRequest", true, 0, false},
    {"ResetAfterStandbyOrHibernation", true, 0, false},
    {"UseCurrentUserSettings", false, 0, false},
    {"LMForAll", false, 0, false},
    {"UseOldStyleManufacturerDataObject", true, 0, false},
    {"AdaptInsertionPosition", true, 1, false},
    {"AdaptPIN2Block", true, 1, false},
    {"AutoSyncMode", true, 1, false},
};

// Rows are found by their index field, so their order does not matter. RegistryGetTiming takes its
// default from the caller and not from the third column.
const TimingEntry kTimingTable[kTimingCount] = {
    {TimingQ7DTRLow, "Q7DTRLow", 50},
    {TimingQ7DSRRespActive, "Q7DSRRespActive", 2000},
    {TimingQ7WaitForPnPString, "Q7WaitForPnPString", 1500},
    {TimingPnPChar, "PnPChar", 150},
    {TimingRdInterval, "RdInterval", 100},
    {TimingRdMultiplier, "RdMultiplier", 100},
    {TimingRdConstant, "RdConstant", 10000},
    {TimingWrMultiplier, "WrMultiplier", 100},
    {TimingWrConstant, "WrConstant", 10000},
    {TimingDefaultCWT, "DefaultCWT", 200},
    {TimingDefaultBWT, "DefaultBWT", 1000},
    {TimingVedaWaitForPnPString, "VedaWaitForPnPString", 600},
};

namespace {

// Maps a parameter id to a kind and the index within that kind. Id 7 gives option 2, SetPortType.
// Ids 13 and 8194 both lead to PC/SC parameter 1, and ids 11 and 12 have no row, so their lookup
// returns null.
const RegistryParamEntry kParamTable[] = {
    {1, ParamKindLogfileName, 0},
    {2, ParamKindLogLevel, 0},
    {3, ParamKindClearLogOnStart, 0},
    {4, ParamKindPortName, 0},
    {5, ParamKindOption, 0},
    {6, ParamKindOption, 1},
    {7, ParamKindOption, 2},
    {8, ParamKindOption, 3},
    {9, ParamKindOption, 4},
    {10, ParamKindOption, 5},
    {13, ParamKindPCSCParam, 1},
    {4097, ParamKindUSBParam, 0},
    {4098, ParamKindUSBParam, 1},
    {4099, ParamKindUSBParam, 2},
    {8193, ParamKindPCSCParam, 0},
    {8194, ParamKindPCSCParam, 1},
    {16385, ParamKindTiming, TimingQ7DTRLow},
    {16386, ParamKindTiming, TimingQ7DSRRespActive},
    {16387, ParamKindTiming, TimingQ7WaitForPnPString},
    {16388, ParamKindTiming, TimingPnPChar},
    {16389, ParamKindTiming, TimingRdInterval},
    {16390, ParamKindTiming, TimingRdMultiplier},
    {16391, ParamKindTiming, TimingRdConstant},
    {16392, ParamKindTiming, TimingWrMultiplier},
    {16393, ParamKindTiming, TimingWrConstant},
    {16394, ParamKindTiming, TimingDefaultCWT},
    {16395, ParamKindTiming, TimingDefaultBWT},
    {16396, ParamKindTiming, TimingVedaWaitForPnPString},
};

// A value that is there but is no 4-byte number.
constexpr long kNotADword = 1630;  // ERROR_UNSUPPORTED_TYPE
// Longest value name and first data buffer of the tree copy.
constexpr std::uint32_t kCopyNameSize = 261;
constexpr std::uint32_t kCopyDataSize = 1024;

// Decided once per process; threads that decide at once reach the same mode.
std::atomic<int> g_mode{SettingsModeUndecided};

// A null subkey gives the main settings key itself.
std::string settingsPath(const char* subkey) {
    std::string path = kSettingsKey;
    if (subkey) path += std::string("\\") + subkey;
    return path;
}

// Closes the key when the scope ends.
class OpenKey {
  public:
    // ok() tells only that some key was opened. It may be a read-only one, so a write through it
    // can still fail and its result has to be checked.
    explicit OpenKey(const char* subkey) {
        m_ok = RegistryOpenSettingsKey(HKEY_LOCAL_MACHINE, settingsPath(subkey).c_str(),
                                       KEY_ALL_ACCESS, &m_key) == ERROR_SUCCESS;
    }
    ~OpenKey() {
        if (m_ok) regCloseKey(m_key);
    }
    // A copy would close the same handle a second time.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    bool ok() const { return m_ok; }
    HKEY key() const { return m_key; }

  private:
    HKEY m_key{};
    bool m_ok = false;
};

// Puts the number together byte by byte, so the result does not depend on the byte order of the
// host: 34 12 00 00 gives 0x1234.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Writes *out only on success. The error code matters to getDwordDefault, which must tell a
// missing value, ERROR_FILE_NOT_FOUND, from one of another type or size, kNotADword.
long queryDword(HKEY key, const char* name, std::uint32_t* out) {
    std::uint8_t buf[4];
    std::uint32_t type = 0, size = sizeof buf;
    const long rc = regQueryValue(key, name, &type, buf, &size);
    // The buffer holds four bytes, so a longer value of whatever type ends here.
    if (rc == ERROR_MORE_DATA) return kNotADword;
    if (rc != ERROR_SUCCESS) return rc;
    // A value shorter than four bytes is refused as well, since le32 would otherwise read bytes
    // that were not filled.
    if (type != REG_DWORD || size != 4) return kNotADword;
    *out = le32(buf);
    return ERROR_SUCCESS;
}

long setDword(HKEY key, const char* name, std::uint32_t value) {
    std::uint8_t buf[4];
    putLe32(buf, value);
    return regSetValue(key, name, REG_DWORD, buf, sizeof buf);
}

// Reads a REG_SZ into buffer when it fits with its terminator.
long queryText(HKEY key, const char* name, char* buffer, std::size_t size) {
    std::uint32_t type = 0, needed = 0;
    // The first call passes no buffer and asks only for the type and the size; the second one
    // fetches the data.
    long rc = regQueryValue(key, name, &type, nullptr, &needed);
    if (rc != ERROR_SUCCESS) return rc;
    // REG_EXPAND_SZ is accepted like plain text, but no variables in it are expanded here.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return kNotADword;
    std::vector<std::uint8_t> data(needed);
    rc = regQueryValue(key, name, &type, data.data(), &needed);
    if (rc != ERROR_SUCCESS) return rc;
    // Stored text need not end with a zero, so the search for its end stops at the data size.
    const std::size_t len = strnlen(reinterpret_cast<const char*>(data.data()), data.size());
    // "COM1" has length 4 and needs a size of 5; with a size of 4 the caller gets ERROR_MORE_DATA
    // and its buffer stays as it was.
    if (len + 1 > size) return ERROR_MORE_DATA;
    std::memcpy(buffer, data.data(), len);
    buffer[len] = '\0';
    return ERROR_SUCCESS;
}

// len does not count the terminator, which is added here because the size of a REG_SZ includes it:
// "COM1" is stored as 5 bytes.
long setText(HKEY key, const char* name, const char* text, std::size_t len) {
    std::vector<std::uint8_t> data(text, text + len);
    data.push_back(0);
    return regSetValue(key, name, REG_SZ, data.data(), static_cast<std::uint32_t>(data.size()));
}

// A missing or unreadable value gives 0 in *out and the result 0. Unlike getDwordDefault, nothing
// is written back.
int getDword(const char* subkey, const char* name, std::uint32_t* out) {
    if (!out) return 0;
    *out = 0;
    OpenKey k(subkey);
    return k.ok() && queryDword(k.key(), name, out) == ERROR_SUCCESS ? 1 : 0;
}

// Gives 0 both when no key can be opened and when the open key does not allow the write.
int setDwordValue(const char* subkey, const char* name, std::uint32_t value) {
    OpenKey k(subkey);
    return k.ok() && setDword(k.key(), name, value) == ERROR_SUCCESS ? 1 : 0;
}

// A missing value gets its default written. A value of another type is left alone: reading
// the text options 6 and 7 as numbers must not replace the paths. Returns whether the value
// was read, or whether a default was written back when readOrWritten is set.
int getDwordDefault(const char* subkey, const char* name, std::uint32_t* out, std::uint32_t def,
                    bool readOrWritten) {
    if (!out) return 0;
    *out = def;
    OpenKey k(subkey);
    if (!k.ok()) return 0;
    const long rc = queryDword(k.key(), name, out);
    if (rc == ERROR_SUCCESS) return 1;
    *out = def;
    // Only a missing value goes on to be written; a value of another type or a failed read returns
    // the default with result 0.
    if (rc != ERROR_FILE_NOT_FOUND) return 0;
    // With a read-only key this write fails. *out still holds the default, so callers may use it
    // whatever the result is.
    const bool written = setDword(k.key(), name, def) == ERROR_SUCCESS;
    return readOrWritten && written ? 1 : 0;
}

std::string paramName(long n) { return "Param" + std::to_string(n); }

// Only a REG_DWORD of exactly 1 switches on. A missing value, a 2 or the text "1" all count as
// off.
bool switchSet(HKEY key, const char* name) {
    std::uint32_t v = 0;
    return queryDword(key, name, &v) == ERROR_SUCCESS && v == 1;
}

// The first per-user access fills the user's key from the machine-wide one.
void copyMachineSettingsToUser(const char* subKey) {
    HKEY user{};
    // Creates the key that was asked for and closes it again at once; if the user's part of the
    // registry refuses that, nothing is copied.
    if (regCreateKey(HKEY_CURRENT_USER, subKey, KEY_ALL_ACCESS, &user) != ERROR_SUCCESS) return;
    regCloseKey(user);
    HKEY source{};
    if (regOpenKey(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ, &source) != ERROR_SUCCESS) return;
    HKEY parent{};
    if (regCreateKey(HKEY_CURRENT_USER, kSettingsParentKey, KEY_ALL_ACCESS, &parent) ==
        ERROR_SUCCESS) {
        // Copies the whole main key, even if subKey names one of its subkeys. A failure is only
        // logged, and what was copied up to then remains.
        const long rc = RegistryCopyTree(source, parent, kSettingsKeyName);
        if (rc != ERROR_SUCCESS) {
            LogPrint(2, "Settings", "// copy of the settings to the user failed (rc=%ld)\n", rc);
        }
        regCloseKey(parent);
    }
    regCloseKey(source);
}

long copyValues(HKEY source, HKEY dest) {
    for (std::uint32_t i = 0;; ++i) {
        char name[kCopyNameSize];
        std::vector<std::uint8_t> data(kCopyDataSize);
        // The enumeration replaces both sizes with the actual lengths, so they are set anew for
        // each value.
        std::uint32_t nameSize = sizeof name, type = 0;
        auto size = static_cast<std::uint32_t>(data.size());
        long rc = regEnumValue(source, i, name, &nameSize, &type, data.data(), &size);
        // A value of 3000 bytes fails with the 1024-byte buffer and reports its size; the buffer
        // grows to 3000 and the second call succeeds. The second retry covers a value that grows
        // in between. If that is not enough either, ERROR_MORE_DATA ends the copy.
        for (int grown = 0; rc == ERROR_MORE_DATA && grown < 2; ++grown) {
            data.resize(size);
            nameSize = sizeof name;
            rc = regEnumValue(source, i, name, &nameSize, &type, data.data(), &size);
        }
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        // What the user already has stays: the copy only fills in.
        if (regQueryValue(dest, name, nullptr, nullptr, nullptr) == ERROR_SUCCESS) continue;
        // size is the length reported by the enumeration, not that of the buffer, so the copy is
        // as long as the original.
        rc = regSetValue(dest, name, type, data.data(), size);
        if (rc != ERROR_SUCCESS) return rc;
    }
}

// ---- Values of this process only -----------------------------------------------------------

// A leaf lock: nothing else is locked while it is held.
struct LocalValues {
    // The values of one SettingsOverride. What a layer does not set is looked for in the next
    // outer layer and at last in the registry.
    struct Layer {
        std::size_t id;
        std::map<int, std::uint32_t> options;
        std::optional<std::uint32_t> logLevel;
        std::optional<std::uint32_t> clearLogOnStart;
        std::optional<std::string> logfileName;
    };
    std::mutex mutex;
    // Names of the process-local ports by port number. They belong to no layer and stay until they
    // are deleted or the process ends.
    std::map<int, std::string> ports;
    std::vector<Layer> layers;  // innermost last
    // Layers are known by id because their position changes when another one is erased. An id is
    // not given out again.
    std::size_t nextId = 1;
};

// The object is never deleted, so destructors that run at process exit can still use it.
LocalValues& local() {
    static auto* values = new LocalValues;
    return *values;
}

// The caller holds the lock and keeps it while using the pointer, because adding or erasing a
// layer can move the others.
LocalValues::Layer* layerOf(std::size_t id) {
    for (auto& l : local().layers) {
        if (l.id == id) return &l;
    }
    return nullptr;
}

// The innermost layer for which has(layer) holds, or null; the caller holds the lock.
template <class Has>
LocalValues::Layer* innermost(Has has) {
    auto& layers = local().layers;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (has(*it)) return &*it;
    }
    return nullptr;
}

// Returns a copy taken under the lock, so the caller needs no lock to use it.
std::optional<std::uint32_t> localOption(int index) {
    std::lock_guard guard(local().mutex);
    auto* l =
        innermost([index](const LocalValues::Layer& x) { return x.options.count(index) > 0; });
    return l ? std::optional<std::uint32_t>(l->options[index]) : std::nullopt;
}

// Changes the innermost layer that already has the option and adds it to none. If only the outer
// of two layers has option 3, the new value goes there and outlives the inner one. False sends the
// caller on to the registry.
bool setLocalOption(int index, std::uint32_t value) {
    std::lock_guard guard(local().mutex);
    auto* l =
        innermost([index](const LocalValues::Layer& x) { return x.options.count(index) > 0; });
    if (!l) return false;
    l->options[index] = value;
    return true;
}

// A trace setting of the innermost layer that has it.
template <class T>
std::optional<T>* localSetting(std::optional<T> LocalValues::Layer::*member) {
    // The result points into a layer, so the caller takes the lock before the call and holds it
    // until it is done with the value.
    auto* l = innermost([member](const LocalValues::Layer& x) { return (x.*member).has_value(); });
    return l ? &(l->*member) : nullptr;
}

}  // namespace

// In a build without process-local probe ports this is false for both numbers, and their names are
// kept in the registry like those of other ports.
bool RegistryPortIsLocal(int portNumber) {
    return ctvariant::kProcessLocalProbePorts &&
           (portNumber == kScanPortIndex || portNumber == kExaminePortIndex);
}

// Adds an empty layer on top, which changes nothing until one of the setters below fills it.
SettingsOverride::SettingsOverride() {
    std::lock_guard guard(local().mutex);
    m_slot = local().nextId++;
    local().layers.push_back(LocalValues::Layer{m_slot, {}, {}, {}, {}});
}

// Looks for its own id instead of removing the last layer, so overrides may end in any order.
SettingsOverride::~SettingsOverride() {
    std::lock_guard guard(local().mutex);
    auto& layers = local().layers;
    for (auto it = layers.begin(); it != layers.end(); ++it) {
        if (it->id == m_slot) {
            layers.erase(it);
            break;
        }
    }
}

void SettingsOverride::option(int index, std::uint32_t value) {
    std::lock_guard guard(local().mutex);
    if (auto* l = layerOf(m_slot)) l->options[index] = value;
}

void SettingsOverride::logLevel(std::uint32_t value) {
    std::lock_guard guard(local().mutex);
    if (auto* l = layerOf(m_slot)) l->logLevel = value;
}

void SettingsOverride::clearLogOnStart(std::uint32_t value) {
    std::lock_guard guard(local().mutex);
    if (auto* l = layerOf(m_slot)) l->clearLogOnStart = value;
}

void SettingsOverride::logfileName(const char* path) {
    std::lock_guard guard(local().mutex);
    // A null path becomes an empty name that still counts as set and therefore hides the name in
    // the registry.
    if (auto* l = layerOf(m_slot)) l->logfileName = std::string(path ? path : "");
}

const TimingEntry* TimingLookup(int index) {
    for (const TimingEntry& t : kTimingTable) {
        if (t.index == index) return &t;
    }
    return nullptr;
}

const RegistryParamEntry* RegistryParamLookup(std::uint32_t id) {
    for (const RegistryParamEntry& p : kParamTable) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

// The result lives in a buffer of the calling thread, and that thread's next call overwrites it.
// Parameter names are built from the number, so 4 gives "Param4" without a range check. An unknown
// group, option or timing gives an empty string.
const char* RegistryValueName(int group, long index) {
    thread_local char buffer[64];
    buffer[0] = '\0';
    const char* name = "";
    if (group == ValueGroupOptions && index >= 0 && index < OptionCount) {
        name = kOptionTable[index].name;
    } else if (group == ValueGroupTimings) {
        // The range is checked before the cast to int, so a large index cannot turn into a valid
        // one.
        if (const TimingEntry* t =
                index >= 0 && index <= 255 ? TimingLookup(static_cast<int>(index)) : nullptr) {
            name = t->name;
        }
    } else if (group == ValueGroupUSB || group == ValueGroupPCSC) {
        std::snprintf(buffer, sizeof buffer, "Param%ld", index);
        return buffer;
    }
    std::snprintf(buffer, sizeof buffer, "%s", name);
    return buffer;
}

// Stays SettingsModeUndecided until a settings key has been opened or the switches have been read.
int RegistrySettingsMode() { return g_mode.load(); }

// Ignores root and access: the mode decides which key is opened, and the caller may get a
// read-only one. subKey is the full path below the root, as settingsPath builds it.
long RegistryOpenSettingsKey(HKEY /*root*/, const char* subKey, std::uint32_t /*access*/,
                             HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = HKEY{};
    // Each pass either ends or moves the mode from undecided to decided, so two suffice.
    for (int pass = 0; pass < 2; ++pass) {
        // Full access first in every mode: a process that may write the machine-wide key uses it.
        if (regCreateKey(HKEY_LOCAL_MACHINE, subKey, KEY_ALL_ACCESS, result) == ERROR_SUCCESS) {
            int undecided = SettingsModeUndecided;
            // Replaces only the undecided state, so a mode already chosen by another thread stays.
            // Despite the name of the mode, later calls still try full access first.
            g_mode.compare_exchange_strong(undecided, SettingsModeMachineReadOnly);
            return ERROR_SUCCESS;
        }
        switch (g_mode.load()) {
            case SettingsModeUndecided: {
                // The switches live in the main key, whichever subkey is asked for.
                HKEY main{};
                const long rc = regOpenKey(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ, &main);
                // Without a readable main key the mode stays undecided, and the next call tries
                // again.
                if (rc != ERROR_SUCCESS) return rc;
                const bool perUser =
                    switchSet(main, kOptionTable[OptionUseCurrentUserSettings].name);
                // The per-user switch wins when both are set.
                const bool forAll = !perUser && switchSet(main, kOptionTable[OptionLMForAll].name);
                regCloseKey(main);
                if (perUser) {
                    // The next pass tries the machine-wide key once more and, if that fails again,
                    // opens the user's key in the default branch. The copy uses the registry calls
                    // directly and so does not come back into this function.
                    g_mode.store(SettingsModePerUser);
                    if constexpr (ctvariant::kCopiesMachineSettingsToUser) {
                        copyMachineSettingsToUser(subKey);
                    }
                    continue;
                }
                if (forAll) {
                    g_mode.store(SettingsModeGrantAccess);
                    continue;
                }
                g_mode.store(SettingsModeMachineReadOnly);
                // A read-only key is a success: a user without administrator rights reads.
                return regOpenKey(HKEY_LOCAL_MACHINE, subKey, KEY_READ, result);
            }
            case SettingsModeMachineReadOnly:
                return regOpenKey(HKEY_LOCAL_MACHINE, subKey, KEY_READ, result);
            case SettingsModeGrantAccess:
                // RegistryGrantAccess returns an error on each of its paths, so this mode ends
                // with the read-only key.
                if (RegistryGrantAccess(subKey, result) == ERROR_SUCCESS) return ERROR_SUCCESS;
                return regOpenKey(HKEY_LOCAL_MACHINE, subKey, KEY_READ, result);
            // Per-user mode: the key is created if it is missing, so a subkey that was not copied
            // opens empty.
            default:
                return regCreateKey(HKEY_CURRENT_USER, subKey, KEY_ALL_ACCESS, result);
        }
    }
    return ERROR_ACCESS_DENIED;
}

// The machine-wide key names the libraries every CT-API process loads (WINSCARD, CTAPIPath):
// giving every user full access to it would let any user choose them for all others. So the
// access is never widened; the caller reads the key instead.
long RegistryGrantAccess(const char* subKey, HKEY* result) {
    if (result) *result = HKEY{};
    HKEY key{};
    // Opening with WRITE_DAC only finds out whether this process could change the permissions; the
    // key is closed unchanged. The result is -1 if it could not and ERROR_ACCESS_DENIED if it
    // could.
    const long rc = regOpenKey(HKEY_LOCAL_MACHINE, subKey, WRITE_DAC, &key);
    if (rc != ERROR_SUCCESS) {
        LogPrint(2, "Settings", "RegOpenKeyEx error! (rc=%lu)\n", static_cast<unsigned long>(rc));
        return -1;
    }
    regCloseKey(key);
    LogPrint(2, "Settings", "RegSetKeySecurity error! (rc=%lu)\n",
             static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    return ERROR_ACCESS_DENIED;
}

// Copies the values of a key first and then calls itself for each subkey. The first error ends the
// copy at all levels and is returned; what is already written is not undone.
long RegistryCopyTree(HKEY source, HKEY parent, const char* name) {
    HKEY dest{};
    long rc = regCreateKey(parent, name, KEY_ALL_ACCESS, &dest);
    if (rc != ERROR_SUCCESS) return rc;
    rc = copyValues(source, dest);
    for (std::uint32_t i = 0; rc == ERROR_SUCCESS; ++i) {
        char sub[kCopyNameSize];
        std::uint32_t subSize = sizeof sub;
        rc = regEnumKey(source, i, sub, &subSize);
        if (rc == ERROR_NO_MORE_ITEMS) {
            rc = ERROR_SUCCESS;
            break;
        }
        if (rc != ERROR_SUCCESS) break;
        // Copying a key into itself must not copy the copy.
        if (source == parent && strcasecmp(sub, name) == 0) continue;
        HKEY child{};
        rc = regOpenKey(source, sub, KEY_READ, &child);
        if (rc != ERROR_SUCCESS) break;
        // dest is the parent of the next level, so the child arrives under the same name.
        rc = RegistryCopyTree(child, dest, sub);
        regCloseKey(child);
    }
    regCloseKey(dest);
    return rc;
}

long RegistryQueryValue(HKEY key, const char* name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* size) {
    return regQueryValue(key, name, type, data, size);
}

long RegistrySetValue(HKEY key, const char* name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size) {
    return regSetValue(key, name, type, data, size);
}

// Takes the name from the innermost override, then from the registry, then from the default in the
// user's profile, which is also stored. A nonzero force skips the stored name and replaces it with
// the default, but an override still comes first.
int RegistryGetLogfileName(const void* /*module*/, char* buffer, std::size_t size, int force) {
    if (!buffer || size == 0) return 0;
    {
        std::lock_guard guard(local().mutex);
        if (auto* path = localSetting(&LocalValues::Layer::logfileName)) {
            std::snprintf(buffer, size, "%s", (*path)->c_str());
            // A name of 10 characters needs a size of 11. With less, the buffer holds a shortened
            // name and the result is 0.
            return (*path)->size() < size ? 1 : 0;
        }
    }
    const std::string def = joinPath(userProfileDir(), "chipterm32.log");
    const bool defaultFits = def.size() + 1 <= size;
    // The default goes into the buffer before the key is opened, so the caller has a usable name
    // even when the open fails and the result is 0.
    std::memcpy(buffer, def.data(), defaultFits ? def.size() + 1 : 0);
    if (!defaultFits) buffer[0] = '\0';
    OpenKey k(nullptr);
    if (!k.ok()) return 0;
    if (!force && queryText(k.key(), "LogfileName", buffer, size) == ERROR_SUCCESS) return 1;
    // A default that does not fit the caller's buffer is neither stored nor handed out.
    if (!defaultFits) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, def.data(), def.size() + 1);
    // The result is not checked: with a read-only key the default is handed out all the same and
    // worked out again next time.
    setText(k.key(), "LogfileName", def.data(), def.size());
    return 1;
}

// Takes at most size - 1 characters, so text needs no terminator within size. For "a.log" a size
// of 6 keeps the whole name, while a size of 0 stores an empty one.
int RegistrySetLogfileName(const char* text, std::size_t size) {
    if (!text) return 0;
    {
        std::lock_guard guard(local().mutex);
        if (auto* path = localSetting(&LocalValues::Layer::logfileName)) {
            **path = std::string(text, size ? strnlen(text, size - 1) : 0);
            return 1;
        }
    }
    OpenKey k(nullptr);
    // size counts the terminating zero.
    const std::size_t len = size ? strnlen(text, size - 1) : 0;
    return k.ok() && setText(k.key(), "LogfileName", text, len) == ERROR_SUCCESS ? 1 : 0;
}

namespace {

// A trace number of the process when it has one: read into out, or written.
bool localNumber(std::optional<std::uint32_t> LocalValues::Layer::*member, std::uint32_t* out,
                 const std::uint32_t* value) {
    // Held until the value is read or written, because setting points into a layer that another
    // thread could remove.
    std::lock_guard guard(local().mutex);
    auto* setting = localSetting(member);
    if (!setting) return false;
    if (out) *out = **setting;
    if (value) **setting = *value;
    return true;
}

}  // namespace

// A null out skips the override and gives 0. A missing value gives level 0 with the result 0, and
// no default is stored.
int RegistryGetLogLevel(std::uint32_t* out) {
    if (out && localNumber(&LocalValues::Layer::logLevel, out, nullptr)) return 1;
    return getDword(nullptr, "LogLevel", out);
}
// If a layer has a log level, the new one goes there and ends with that layer; the registry keeps
// its own.
int RegistrySetLogLevel(std::uint32_t value) {
    if (localNumber(&LocalValues::Layer::logLevel, nullptr, &value)) return 1;
    return setDwordValue(nullptr, "LogLevel", value);
}
int RegistryGetClearLogOnStart(std::uint32_t* out) {
    if (out && localNumber(&LocalValues::Layer::clearLogOnStart, out, nullptr)) return 1;
    return getDword(nullptr, "ClearLogOnStart", out);
}
// Follows the same rule as the log level: an override that has the value takes the write.
int RegistrySetClearLogOnStart(std::uint32_t value) {
    if (localNumber(&LocalValues::Layer::clearLogOnStart, nullptr, &value)) return 1;
    return setDwordValue(nullptr, "ClearLogOnStart", value);
}

// The buffer is cleared first, so each failure after that leaves an empty name. A probe port
// without a local name is still looked up in the registry.
int RegistryGetPortName(int portNumber, char* buffer, std::size_t size) {
    if (!buffer || size == 0) return 0;
    std::memset(buffer, 0, size);
    if (RegistryPortIsLocal(portNumber)) {
        std::lock_guard guard(local().mutex);
        const auto it = local().ports.find(portNumber);
        if (it != local().ports.end()) {
            if (it->second.size() + 1 > size) return 0;  // as a value that does not fit
            std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
            return 1;
        }
    }
    char name[32];
    std::snprintf(name, sizeof name, "Port%d", portNumber);
    OpenKey k(nullptr);
    if (!k.ok()) return 0;
    if (queryText(k.key(), name, buffer, size) == ERROR_SUCCESS) return 1;
    std::memset(buffer, 0, size);
    return 0;
}

// A probe port's name is kept in memory only, so setting it works without any right to write the
// registry.
int RegistrySetPortName(int portNumber, const char* text) {
    if (!text) return 0;
    if (RegistryPortIsLocal(portNumber)) {
        std::lock_guard guard(local().mutex);
        local().ports[portNumber] = text;
        return 1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "Port%d", portNumber);
    OpenKey k(nullptr);
    return k.ok() && setText(k.key(), name, text, std::strlen(text)) == ERROR_SUCCESS ? 1 : 0;
}

// For a probe port only the local name goes; a registry value of the same number remains and is
// what RegistryGetPortName finds next. Deleting a name that is not there gives 0.
int RegistryDeletePortName(int portNumber) {
    if (RegistryPortIsLocal(portNumber)) {
        std::lock_guard guard(local().mutex);
        return local().ports.erase(portNumber) > 0 ? 1 : 0;
    }
    char name[32];
    std::snprintf(name, sizeof name, "Port%d", portNumber);
    OpenKey k(nullptr);
    return k.ok() && regDeleteValue(k.key(), name) == ERROR_SUCCESS ? 1 : 0;
}

// Uses 0 as the default whatever kOptionTable says, and stores it if the value is missing. If
// option 14 is first read here, 0 is written, and RegistryQueryOption then finds that 0 instead of
// applying its table default of 1.
int RegistryGetOption(int index, std::uint32_t* out) {
    return RegistryGetOptionDefault(index, out, 0);
}

int RegistryGetOptionDefault(int index, std::uint32_t* out, std::uint32_t defaultValue) {
    if (index < 0 || index >= OptionCount) {
        if (out) *out = defaultValue;
        return 0;
    }
    if (const auto v = localOption(index)) {
        if (out) *out = *v;
        return 1;
    }
    // With true as the last argument, the result is also 1 when the value was missing and the
    // default has just been stored.
    return getDwordDefault(nullptr, kOptionTable[index].name, out, defaultValue, true);
}

// Uses the table's default and returns 1 only for a value that was already there, in an override
// or in the registry. A missing value is still written, but gives 0.
int RegistryQueryOption(int index, std::uint32_t* out) {
    if (index < 0 || index >= OptionCount) {
        if (out) *out = 0;
        return 0;
    }
    if (const auto v = localOption(index)) {
        if (out) *out = *v;
        return 1;
    }
    const OptionEntry& o = kOptionTable[index];
    return getDwordDefault(nullptr, o.name, out, o.hasDefault ? o.defaultValue : 0, false);
}

int RegistrySetOption(int index, std::uint32_t value) {
    if (index < 0 || index >= OptionCount) return 0;
    // An override that has the option takes the write, and the registry is left alone.
    if (setLocalOption(index, value)) return 1;
    return setDwordValue(nullptr, kOptionTable[index].name, value);
}

// A missing timing is stored with the caller's default but gives 0, so *out is valid while the
// result tells that nothing had been set.
int RegistryGetTiming(int index, std::uint32_t* out, std::uint32_t defaultValue) {
    const TimingEntry* t = TimingLookup(index);
    // An index without a name would read and write the key's default value.
    if (!t) {
        if (out) *out = defaultValue;
        return 0;
    }
    return getDwordDefault(kSettingsSubkeyTimings, t->name, out, defaultValue, false);
}

// Timings have no override, so this changes the registry for later processes too. An unknown index
// gives 0 and writes nothing.
int RegistrySetTiming(int index, std::uint32_t value) {
    const TimingEntry* t = TimingLookup(index);
    return t ? setDwordValue(kSettingsSubkeyTimings, t->name, value) : 0;
}

// n is not checked against a range: 2 reads "Param2" in the USB subkey. If it is missing, *out is
// 0 and nothing is stored.
int RegistryGetUSBParam(long n, std::uint32_t* out) {
    return getDword(kSettingsSubkeyUSB, paramName(n).c_str(), out);
}

int RegistrySetUSBParam(long n, std::uint32_t value) {
    return setDwordValue(kSettingsSubkeyUSB, paramName(n).c_str(), value);
}

// Works like the USB parameters, but in the PC/SC subkey, so equal numbers do not collide.
int RegistryGetPCSCParam(long n, std::uint32_t* out) {
    return getDword(kSettingsSubkeyPCSC, paramName(n).c_str(), out);
}

int RegistrySetPCSCParam(long n, std::uint32_t value) {
    return setDwordValue(kSettingsSubkeyPCSC, paramName(n).c_str(), value);
}
