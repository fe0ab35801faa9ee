// CT-API settings: the key SOFTWARE\ZORVA Systems\CT_API with its subkeys USB, PCSC and
// TIMINGS, the names of its values, typed getters and setters, and the one decision each
// process makes on its first access: write the machine-wide key, read it, or work on the
// user's copy.
//
// Every getter and setter opens the key, reads or writes one value and closes it again, so a
// change takes effect at the next read. Getters and setters return 1 when the value was read
// or written, 0 otherwise; a getter leaves its default (or 0) in the output when it cannot read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/platform/registry.h"

inline constexpr const char* kSettingsKey = "SOFTWARE\\ZORVA Systems\\CT_API";
inline constexpr const char* kSettingsParentKey = "SOFTWARE\\ZORVA Systems";
inline constexpr const char* kSettingsKeyName = "CT_API";
inline constexpr const char* kSettingsSubkeyUSB = "USB";
inline constexpr const char* kSettingsSubkeyPCSC = "PCSC";
inline constexpr const char* kSettingsSubkeyTimings = "TIMINGS";

enum OptionIndex : int {
    OptionDoNotAskForNotExistingPorts = 0,
    OptionGetPortType = 1,
    OptionSetPortType = 2,
    OptionDefaultPortType = 3,
    OptionDefaultProtocollType = 4,
    OptionUseOnlyDefaultProtocoll = 5,
    OptionCTAPIPath = 6,
    OptionTKitPath = 7,
    OptionAllowUserSpecSettings = 8,
    OptionDenyStandbyOrHibernationRequest = 9,
    OptionResetAfterStandbyOrHibernation = 10,
    OptionUseCurrentUserSettings = 11,
    OptionLMForAll = 12,
    OptionUseOldStyleManufacturerDataObject = 13,
    OptionAdaptInsertionPosition = 14,
    OptionAdaptPIN2Block = 15,
    OptionAutoSyncMode = 16,
    OptionCount = 17,
};

// Milliseconds unless noted.
enum TimingIndex : int {
    TimingQ7DTRLow = 0,
    TimingQ7DSRRespActive = 1,
    TimingQ7WaitForPnPString = 2,
    TimingPnPChar = 10,
    TimingRdInterval = 20,
    TimingRdMultiplier = 21,
    TimingRdConstant = 22,
    TimingWrMultiplier = 23,
    TimingWrConstant = 24,
    TimingDefaultCWT = 30,
    TimingDefaultBWT = 31,
    TimingVedaWaitForPnPString = 40,
};

// Groups of RegistryValueName.
enum RegistryValueGroup : int {
    ValueGroupOptions = -1,
    ValueGroupTimings = -2,
    ValueGroupUSB = 1,
    ValueGroupPCSC = 2,
};

// The process's settings-key mode.
enum SettingsMode : int {
    SettingsModeUndecided = 0,
    SettingsModeMachineReadOnly = 1,  // also: full access to the machine-wide key
    SettingsModeGrantAccess = 2,
    SettingsModePerUser = 3,
};

// "default" is the value a reader passes and writes back when the value is missing.
struct OptionEntry {
    const char* name;
    bool hasDefault;
    std::uint32_t defaultValue;
    bool text;  // kept as a path text, not a number
};
extern const OptionEntry kOptionTable[OptionCount];

struct TimingEntry {
    int index;
    const char* name;
    std::uint32_t defaultValue;
};
inline constexpr int kTimingCount = 12;
extern const TimingEntry kTimingTable[kTimingCount];
// The table row of a timing index, or null for an index without a name.
const TimingEntry* TimingLookup(int index);

// The numbers of the utilities' parameter functions.
enum RegistryParamKind : int {
    ParamKindLogfileName,  // text
    ParamKindLogLevel,
    ParamKindClearLogOnStart,
    ParamKindPortName,  // text, of the given port
    ParamKindOption,
    ParamKindUSBParam,
    ParamKindPCSCParam,
    ParamKindTiming,
};
struct RegistryParamEntry {
    std::uint32_t id;
    RegistryParamKind kind;
    int index;  // option, parameter or timing index
};
// The setting a RegistryParamId names, or null for an id that names none.
const RegistryParamEntry* RegistryParamLookup(std::uint32_t id);

// module is not used: the default path comes from the user's profile folder.
int RegistryGetLogfileName(const void* module, char* buffer, std::size_t size, int force);
int RegistrySetLogfileName(const char* text, std::size_t size);
int RegistryGetLogLevel(std::uint32_t* out);
int RegistrySetLogLevel(std::uint32_t value);
int RegistryGetClearLogOnStart(std::uint32_t* out);
int RegistrySetClearLogOnStart(std::uint32_t value);

int RegistryGetPortName(int portNumber, char* buffer, std::size_t size);
int RegistrySetPortName(int portNumber, const char* text);
int RegistryDeletePortName(int portNumber);

int RegistryGetOption(int index, std::uint32_t* out);
int RegistryGetOptionDefault(int index, std::uint32_t* out, std::uint32_t defaultValue);
int RegistrySetOption(int index, std::uint32_t value);
// An option with its own default (the table's): a missing value gets it written, as every
// option read does. 1 only when the value was there to read.
int RegistryQueryOption(int index, std::uint32_t* out);
int RegistryGetTiming(int index, std::uint32_t* out, std::uint32_t defaultValue);
int RegistrySetTiming(int index, std::uint32_t value);
int RegistryGetUSBParam(long n, std::uint32_t* out);
int RegistrySetUSBParam(long n, std::uint32_t value);
int RegistryGetPCSCParam(long n, std::uint32_t* out);
int RegistrySetPCSCParam(long n, std::uint32_t value);

// The value name of a setting; "" for an index without one. The text lives in a per-thread
// buffer until the thread's next call.
const char* RegistryValueName(int group, long index);

// Opens subKey (a path below the hive root, such as kSettingsKey) where this process keeps its
// settings, deciding the mode on first use. root and access are not used: the key is opened
// with full access when the process may write it, else for reading. 0 or a registry error.
long RegistryOpenSettingsKey(zv::platform::HKEY root, const char* subKey, std::uint32_t access,
                             zv::platform::HKEY* result);
int RegistrySettingsMode();

// Refuses to widen the access of the machine-wide key (see Settings.cpp): -1 when the key does
// not open with WRITE_DAC, else ERROR_ACCESS_DENIED; *result stays null.
long RegistryGrantAccess(const char* subKey, zv::platform::HKEY* result);

// Copies source into parent\name, values first, then subkeys; values the destination already
// has are kept. 0 or the first error. (Chipterm32's per-user copy.)
long RegistryCopyTree(zv::platform::HKEY source, zv::platform::HKEY parent, const char* name);

// ---- Values of this process only -----------------------------------------------------------
// The utilities probe a port as port index 99 and examine a reader as port index 1111 (the
// diagnosis program's); their port names, and the options and trace settings a reader scan
// bends for its probes, live in the process instead of the settings key: a stored value is never
// overwritten, other processes never see them, and a user who may not write the machine-wide
// key can still scan and examine.
inline constexpr int kScanPortIndex = 99;
inline constexpr int kExaminePortIndex = 1111;
// Whether the port name of a port number is the process's own (TermKit: 99 and 1111). Reads find
// the process's value, or the stored one while the process has none; writes and deletes touch
// only the process's value.
bool RegistryPortIsLocal(int portNumber);

// For the life of the object, reads of the options and trace settings it was told about give
// its values and writes change only those; nothing reaches the settings key. Objects may nest;
// the innermost value counts.
class SettingsOverride {
  public:
    SettingsOverride();
    ~SettingsOverride();
    SettingsOverride(const SettingsOverride&) = delete;
    SettingsOverride& operator=(const SettingsOverride&) = delete;

    void option(int index, std::uint32_t value);
    void logLevel(std::uint32_t value);
    void clearLogOnStart(std::uint32_t value);
    void logfileName(const char* path);

  private:
    std::size_t m_slot;
};

long RegistryQueryValue(zv::platform::HKEY key, const char* name, std::uint32_t* type,
                        std::uint8_t* data, std::uint32_t* size);
long RegistrySetValue(zv::platform::HKEY key, const char* name, std::uint32_t type,
                      const std::uint8_t* data, std::uint32_t size);
