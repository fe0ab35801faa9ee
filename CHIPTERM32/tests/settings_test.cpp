/*
 * Checks the settings functions against the registry behind them: a value goes in by a settings
 * call or a raw helper and is looked for from the other side. The registry folder is new for each
 * test, so a read meets a missing value unless the test has stored one. Reading a missing option
 * or timing with a default also stores that default, which makes the order of reads and looks
 * matter. The first settings access decides which hive serves the process, so the tests of that
 * decision make their calls in a forked child and get back a plain record. Overrides, by contrast,
 * live in the process and leave the hives alone.
 */
#include "Settings.h"

#include "settings_fixture.h"

namespace {

using namespace zvtest;

// The timings sit in a subkey, so a copy of the settings key has to descend to take them along.
const std::string kTimings = std::string(kSettingsKey) + "\\TIMINGS";

class Settings : public SettingsEnv {};

TEST_F(Settings, EveryOptionReadsItsDefaultWritesItBackAndKeepsWhatIsSet) {
    struct Row {
        int index;
        const char* name;
        std::uint32_t defaultValue;  // as the readers of the option pass it; 0 where none
    };
    // The names and defaults are spelled out here and compared with kOptionTable, so a row moved
    // or changed there fails. The index is also the position in that table.
    const Row rows[] = {
        {0, "DoNotAskForNotExistingPorts", 0},
        {1, "GetPortType", 0},
        {2, "SetPortType", 0},
        {3, "DefaultPortType", 2},
        {4, "DefaultProtocollType", 3},
        {5, "UseOnlyDefaultProtocoll", 0},
        {6, "CTAPIPath", 0},
        {7, "TKitPath", 0},
        {8, "AllowUserSpecSettings", 0},
        {9, "DenyStandbyOrHibernationRequest", 0},
        {10, "ResetAfterStandbyOrHibernation", 0},
        {11, "UseCurrentUserSettings", 0},
        {12, "LMForAll", 0},
        {13, "UseOldStyleManufacturerDataObject", 0},
        {14, "AdaptInsertionPosition", 1},
        {15, "AdaptPIN2Block", 1},
        {16, "AutoSyncMode", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(RegistryValueName(ValueGroupOptions, r.index), r.name);
        EXPECT_STREQ(kOptionTable[r.index].name, r.name);
        EXPECT_EQ(kOptionTable[r.index].defaultValue, r.defaultValue);
        // No option has 99 as its default, so a read that leaves the variable alone is noticed.
        std::uint32_t v = 99;
        // A missing option counts as read once its default is stored; a missing timing, in the
        // test further down, returns 0 in the same situation.
        EXPECT_EQ(RegistryGetOptionDefault(r.index, &v, r.defaultValue), 1);
        EXPECT_EQ(v, r.defaultValue);
        EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kSettingsKey, r.name), r.defaultValue)
            << "the default is written back";
        // The new value differs from every default and from option to option: DefaultPortType,
        // index 3, gets 43.
        EXPECT_EQ(RegistrySetOption(r.index, 40 + r.index), 1);
        EXPECT_EQ(RegistryGetOption(r.index, &v), 1);
        EXPECT_EQ(v, 40u + r.index);
    }
    std::uint32_t v = 5;
    // An index on either side of the table is refused with 0 for reading and for writing.
    EXPECT_EQ(RegistryGetOption(OptionCount, &v), 0);
    EXPECT_EQ(RegistrySetOption(-1, 1), 0);
}

// The value exists but is a text. The number read fails and gives 0, and no default may be stored
// over the path.
TEST_F(Settings, ReadingAPathOptionAsANumberLeavesThePath) {
    putText(HKEY_LOCAL_MACHINE, kSettingsKey, "CTAPIPath", "/usr/lib/libchipterm32.so");
    std::uint32_t v = 7;
    EXPECT_EQ(RegistryGetOption(OptionCTAPIPath, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "CTAPIPath"), "/usr/lib/libchipterm32.so");
}

TEST_F(Settings, EveryTimingReadsItsDefaultAndWritesItBack) {
    struct Row {
        int index;
        const char* name;
        std::uint32_t defaultValue;
    };
    // The indices have gaps, such as 3 to 9, so an entry is found by searching for its index and
    // not by its position.
    const Row rows[] = {
        {0, "Q7DTRLow", 50},       {1, "Q7DSRRespActive", 2000}, {2, "Q7WaitForPnPString", 1500},
        {10, "PnPChar", 150},      {20, "RdInterval", 100},      {21, "RdMultiplier", 100},
        {22, "RdConstant", 10000}, {23, "WrMultiplier", 100},    {24, "WrConstant", 10000},
        {30, "DefaultCWT", 200},   {31, "DefaultBWT", 1000},     {40, "VedaWaitForPnPString", 600},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(RegistryValueName(ValueGroupTimings, r.index), r.name);
        // The lookup gives a null pointer for an unknown index, and the next line dereferences it,
        // so the row has to stop here.
        ASSERT_NE(TimingLookup(r.index), nullptr);
        EXPECT_EQ(TimingLookup(r.index)->defaultValue, r.defaultValue);
        std::uint32_t v = 0;
        // The return value tells whether the key held the value; the default is handed out and
        // stored even so.
        EXPECT_EQ(RegistryGetTiming(r.index, &v, r.defaultValue), 0) << "missing: not read";
        EXPECT_EQ(v, r.defaultValue);
        EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kTimings, r.name), r.defaultValue);
        // The default passed now is 1, which no timing uses, so the result can only come from the
        // value written back a moment ago.
        EXPECT_EQ(RegistryGetTiming(r.index, &v, 1), 1);
        EXPECT_EQ(v, r.defaultValue);
        EXPECT_EQ(RegistrySetTiming(r.index, 7000 + r.index), 1);
        EXPECT_EQ(RegistryGetTiming(r.index, &v, 1), 1);
        EXPECT_EQ(v, 7000u + r.index);
    }
    // An index without a name touches nothing, not even the key's default value.
    std::uint32_t v = 0;
    // Index 5 lies in a gap and 41 past the last entry. The caller still gets the default passed
    // in, but there is no name to store it under.
    EXPECT_EQ(RegistryGetTiming(5, &v, 33), 0);
    EXPECT_EQ(v, 33u);
    EXPECT_EQ(RegistrySetTiming(41, 1), 0);
    // An empty name addresses the default value of a registry key, which is where a write without
    // a name would land.
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kTimings, ""), std::nullopt);
}

TEST_F(Settings, ValueNamesOfEveryGroup) {
    struct Row {
        int group;
        long index;
        const char* name;
    };
    // Groups -1 and -2 look the name up in a table and give an empty string where it has none.
    // Groups 1 and 2 append the number to Param without a range check, so even -3 gets a name. The
    // index 1L << 40 must not be narrowed: its low 32 bits are 0, which would give Q7DTRLow.
    const Row rows[] = {
        {-1, 0, "DoNotAskForNotExistingPorts"},
        {-1, 16, "AutoSyncMode"},
        {-1, 17, ""},
        {-1, -1, ""},
        {-2, 0, "Q7DTRLow"},
        {-2, 40, "VedaWaitForPnPString"},
        {-2, 5, ""},
        {-2, 41, ""},
        {-2, 1L << 40, ""},
        {1, 0, "Param0"},
        {1, 2, "Param2"},
        {2, 4, "Param4"},
        {2, -3, "Param-3"},
        {0, 0, ""},
        {3, 1, ""},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(RegistryValueName(r.group, r.index), r.name) << r.group << "," << r.index;
    }
}

TEST_F(Settings, ParamIdsNameTheirSettings) {
    struct Row {
        std::uint32_t id;
        RegistryParamKind kind;
        int index;
    };
    // Ids 13 and 8194 lead to the same PCSC parameter. The timing ids run on without gaps while
    // the timing indices jump: 16387 is index 2 and 16388 is index 10.
    const Row rows[] = {
        {1, ParamKindLogfileName, 0},     {2, ParamKindLogLevel, 0},
        {3, ParamKindClearLogOnStart, 0}, {4, ParamKindPortName, 0},
        {5, ParamKindOption, 0},          {6, ParamKindOption, 1},
        {7, ParamKindOption, 2},          {8, ParamKindOption, 3},
        {9, ParamKindOption, 4},          {10, ParamKindOption, 5},
        {13, ParamKindPCSCParam, 1},      {8194, ParamKindPCSCParam, 1},
        {8193, ParamKindPCSCParam, 0},    {4097, ParamKindUSBParam, 0},
        {4098, ParamKindUSBParam, 1},     {4099, ParamKindUSBParam, 2},
        {16385, ParamKindTiming, 0},      {16386, ParamKindTiming, 1},
        {16387, ParamKindTiming, 2},      {16388, ParamKindTiming, 10},
        {16389, ParamKindTiming, 20},     {16390, ParamKindTiming, 21},
        {16391, ParamKindTiming, 22},     {16392, ParamKindTiming, 23},
        {16393, ParamKindTiming, 24},     {16394, ParamKindTiming, 30},
        {16395, ParamKindTiming, 31},     {16396, ParamKindTiming, 40},
    };
    for (const Row& r : rows) {
        const RegistryParamEntry* e = RegistryParamLookup(r.id);
        ASSERT_NE(e, nullptr) << r.id;
        EXPECT_EQ(e->kind, r.kind) << r.id;
        EXPECT_EQ(e->index, r.index) << r.id;
    }
    // These are the neighbours of the valid ranges, such as 4096 and 4100 around the USB ids, and
    // the holes at 11, 12 and 14.
    for (std::uint32_t id : {0u, 11u, 12u, 14u, 4096u, 4100u, 8192u, 8195u, 16384u, 16397u}) {
        EXPECT_EQ(RegistryParamLookup(id), nullptr) << id;
    }
}

TEST_F(Settings, NumbersWithoutDefaultAreNotWrittenBack) {
    struct Row {
        const char* what;
        // Plain function pointers take the getters directly; the lambdas for USB and PCSC capture
        // nothing, so they convert to the same type with the parameter number fixed inside.
        int (*get)(std::uint32_t*);
        int (*set)(std::uint32_t);
        std::string path;
        const char* name;
    };
    const Row rows[] = {
        {"LogLevel", RegistryGetLogLevel, RegistrySetLogLevel, kSettingsKey, "LogLevel"},
        {"ClearLogOnStart", RegistryGetClearLogOnStart, RegistrySetClearLogOnStart, kSettingsKey,
         "ClearLogOnStart"},
        {"USB 2", [](std::uint32_t* o) { return RegistryGetUSBParam(2, o); },
         [](std::uint32_t v) { return RegistrySetUSBParam(2, v); },
         std::string(kSettingsKey) + "\\USB", "Param2"},
        {"PCSC 4", [](std::uint32_t* o) { return RegistryGetPCSCParam(4, o); },
         [](std::uint32_t v) { return RegistrySetPCSCParam(4, v); },
         std::string(kSettingsKey) + "\\PCSC", "Param4"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::uint32_t v = 5;
        // A failed read sets the output to 0, so the 5 from before does not survive, and the look
        // into the hive shows that the read stored nothing.
        EXPECT_EQ(r.get(&v), 0);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, r.path, r.name), std::nullopt);
        EXPECT_EQ(r.set(12), 1);
        EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, r.path, r.name), 12u);
        EXPECT_EQ(r.get(&v), 1);
        EXPECT_EQ(v, 12u);
    }
}

TEST_F(Settings, PortNamesAreReadIntoTheCallersBufferOnly) {
    // The name contains quotes, brackets, blanks and semicolons and has to come back unchanged.
    const char* port = "PCSC;[RWT=\"FWC\" ];3;0;Card reader";
    EXPECT_EQ(RegistrySetPortName(3, port), 1);
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "Port3"), port);

    char buf[64];
    // The filling shows whether the call ends the text itself, as no zero byte is there
    // beforehand.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(RegistryGetPortName(3, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, port);

    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(RegistryGetPortName(3, small, sizeof small), 0);
    // All eight bytes are compared: a name that does not fit leaves a cleared buffer, neither a
    // shortened name nor remains of the filling.
    EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '\0'));

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(RegistryGetPortName(7, buf, sizeof buf), 0) << "no port name for 7";
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(RegistryDeletePortName(3), 1);
    // The second deletion finds nothing left and reports 0.
    EXPECT_EQ(RegistryDeletePortName(3), 0);
    EXPECT_EQ(RegistryGetPortName(3, buf, sizeof buf), 0);
}

TEST_F(Settings, LogfileNameDefaultsToTheProfileFolderAndIsStored) {
    const std::string def = m_home + "/chipterm32.log";
    char buf[256];
    // Nothing is stored yet, so the name is built from the profile folder and written to the key,
    // and the call still returns 1.
    EXPECT_EQ(RegistryGetLogfileName(nullptr, buf, sizeof buf, 0), 1);
    EXPECT_EQ(std::string(buf), def);
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "LogfileName"), def);

    const std::string own = m_dir + "/own.log";
    // The size counts the terminator, hence the + 1.
    EXPECT_EQ(RegistrySetLogfileName(own.c_str(), own.size() + 1), 1);
    EXPECT_EQ(RegistryGetLogfileName(nullptr, buf, sizeof buf, 0), 1);
    EXPECT_EQ(std::string(buf), own);
    // The last argument 1 passes over the stored name and also replaces it, so the caller's own
    // log file setting is gone from the key afterwards.
    EXPECT_EQ(RegistryGetLogfileName(nullptr, buf, sizeof buf, 1), 1) << "forced";
    EXPECT_EQ(std::string(buf), def);
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "LogfileName"), def);

    // A size shorter than the text cuts what is stored, never reads past it.
    EXPECT_EQ(RegistrySetLogfileName("/tmp/abcdef", 7), 1);
    // The size of 7 leaves room for six characters and the terminator.
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "LogfileName"), "/tmp/a");

    unsetenv("USERPROFILE");
    setenv("HOME", m_home.c_str(), 1);
    EXPECT_EQ(RegistryGetLogfileName(nullptr, buf, sizeof buf, 1), 1);
    EXPECT_EQ(std::string(buf), def) << "without USERPROFILE the home folder";
}

// Which hive is read and written, what the first call returns and what the per-user copy
// leaves, for an administrator or not, with UseCurrentUserSettings and LMForAll.
TEST_F(Settings, AnOverrideBendsOptionsAndTraceSettingsForItsLifeOnly) {
    // GetPortType and LogLevel get stored values that must survive the override; DefaultPortType
    // stays missing, to show later that a bent read stores no default.
    putDword(HKEY_LOCAL_MACHINE, kSettingsKey, "GetPortType", 1);
    putDword(HKEY_LOCAL_MACHINE, kSettingsKey, "LogLevel", 2);
    std::uint32_t v = 0;
    {
        SettingsOverride outer;
        outer.option(OptionGetPortType, 0);
        outer.option(OptionDefaultPortType, 1);
        outer.logLevel(0x1FFFFFFF);
        outer.logfileName("/tmp/scan.log");
        {
            SettingsOverride inner;
            inner.option(OptionDefaultPortType, 2);
            // The 9 must neither be returned nor written to the key, as the override answers
            // before the default comes into play.
            EXPECT_EQ(RegistryGetOptionDefault(OptionDefaultPortType, &v, 9), 1);
            EXPECT_EQ(v, 2u) << "the innermost value counts";
        }
        EXPECT_EQ(RegistryGetOption(OptionGetPortType, &v), 1);
        EXPECT_EQ(v, 0u);
        // The end of the inner override brings back the outer value 1, not the key's.
        EXPECT_EQ(RegistryGetOptionDefault(OptionDefaultPortType, &v, 9), 1);
        EXPECT_EQ(v, 1u);
        // While an option is bent, setting it changes the override: the next read gives 2, and the
        // key still holds 1 after the block.
        EXPECT_EQ(RegistrySetOption(OptionGetPortType, 2), 1);
        EXPECT_EQ(RegistryGetOption(OptionGetPortType, &v), 1);
        EXPECT_EQ(v, 2u);
        EXPECT_EQ(RegistryGetLogLevel(&v), 1);
        EXPECT_EQ(v, 0x1FFFFFFFu);
        // This write also succeeds without reaching the key, where 2 is found again at the end.
        EXPECT_EQ(RegistrySetLogLevel(5), 1);
        char path[64];
        // Even the forced default, which otherwise rewrites the stored name, gives way to the
        // override and stores nothing.
        EXPECT_EQ(RegistryGetLogfileName(nullptr, path, sizeof path, 1), 1);
        EXPECT_STREQ(path, "/tmp/scan.log");
        // What was not bent still reads from the key.
        EXPECT_EQ(RegistryGetClearLogOnStart(&v), 0);
    }
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kSettingsKey, "GetPortType"), 1u);
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kSettingsKey, "DefaultPortType"), std::nullopt);
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kSettingsKey, "LogLevel"), 2u);
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "LogfileName"), std::nullopt);
    // With both overrides gone, the same call reads the key again.
    EXPECT_EQ(RegistryGetLogLevel(&v), 1);
    EXPECT_EQ(v, 2u);
    // The CT-API library keeps every port name in the settings key, 99 and 1111 included.
    EXPECT_FALSE(RegistryPortIsLocal(kScanPortIndex));
    EXPECT_FALSE(RegistryPortIsLocal(kExaminePortIndex));
}

// An administrator works on the machine key whatever the two switches say. For others
// UseCurrentUserSettings wins over LMForAll, and LMForAll alone changes the mode but still does
// not make writing succeed.
TEST_F(Settings, KeyModeMatrix) {
    struct Result {
        int mode;
        int firstGet;
        std::uint32_t firstValue;
        int set;
        int timingGet;
        std::uint32_t timing;
        int grant;
    };
    struct Row {
        bool admin;
        std::uint32_t useCurrentUser;
        std::uint32_t lmForAll;
        int mode;
        std::uint32_t firstValue;  // HKLM holds 3, the user's key 7
        int set;                   // setting 9 succeeded
        bool writesUser;           // the 9 landed in HKCU, not HKLM
        bool copied;               // HKCU got the machine's missing values and subkeys
    };
    // The mode alone does not tell whether a write works: in SettingsModeMachineReadOnly the
    // administrator's set succeeds and the ordinary user's fails.
    const Row rows[] = {
        {true, 0, 0, SettingsModeMachineReadOnly, 3, 1, false, false},
        {true, 1, 0, SettingsModeMachineReadOnly, 3, 1, false, false},
        {true, 0, 1, SettingsModeMachineReadOnly, 3, 1, false, false},
        {true, 1, 1, SettingsModeMachineReadOnly, 3, 1, false, false},
        {false, 0, 0, SettingsModeMachineReadOnly, 3, 0, false, false},
        {false, 0, 1, SettingsModeGrantAccess, 3, 0, false, false},
        {false, 1, 0, SettingsModePerUser, 7, 1, true, true},
        {false, 1, 1, SettingsModePerUser, 7, 1, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "admin " << r.admin << " UseCurrentUserSettings "
                                        << r.useCurrentUser << " LMForAll " << r.lmForAll);
        clearRegistry();
        // The level is 3 here and 7 in the user's key, so the first value read tells which hive
        // answered. ClearLogOnStart and RdConstant exist only in the machine key; finding them
        // under the user proves the copy.
        putDword(HKEY_LOCAL_MACHINE, kSettingsKey, "LogLevel", 3);
        putDword(HKEY_LOCAL_MACHINE, kSettingsKey, "ClearLogOnStart", 1);
        putDword(HKEY_LOCAL_MACHINE, kSettingsKey, "UseCurrentUserSettings", r.useCurrentUser);
        putDword(HKEY_LOCAL_MACHINE, kSettingsKey, "LMForAll", r.lmForAll);
        putDword(HKEY_LOCAL_MACHINE, kTimings, "RdConstant", 5000);
        putDword(HKEY_CURRENT_USER, kSettingsKey, "LogLevel", 7);
        const std::string machineBefore = readFile(regHivePath(HKEY_LOCAL_MACHINE));

        const Result got = inChild<Result>([&] {
            // The variable is set in the child alone, so the parent can still write the machine
            // key for the next row.
            if (!r.admin) setenv("ZV_REGISTRY_HKLM_READONLY", "1", 1);
            Result res{};
            // This has to be the first settings call, as it makes the decision. The mode is asked
            // for only after it.
            res.firstGet = RegistryGetLogLevel(&res.firstValue);
            res.set = RegistrySetLogLevel(9);
            // The default differs from the stored 5000, so a per-user mode that had missed the
            // subkey would return 10000.
            res.timingGet = RegistryGetTiming(TimingRdConstant, &res.timing, 10000);
            res.mode = RegistrySettingsMode();
            HKEY k{};
            res.grant = static_cast<int>(RegistryGrantAccess(kSettingsKey, &k));
            return res;
        });

        EXPECT_EQ(got.mode, r.mode);
        EXPECT_EQ(got.firstGet, 1) << "the first read succeeds in every mode";
        EXPECT_EQ(got.firstValue, r.firstValue);
        EXPECT_EQ(got.set, r.set);
        EXPECT_EQ(got.timingGet, 1);
        EXPECT_EQ(got.timing, 5000u);
        EXPECT_NE(got.grant, 0) << "access is never widened";
        EXPECT_EQ(got.grant, r.admin ? static_cast<int>(ERROR_ACCESS_DENIED) : -1);

        // In the per-user rows the write succeeds but goes to the user's hive: the machine keeps 3
        // and the user's 7 becomes 9.
        EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, kSettingsKey, "LogLevel"),
                  r.set && !r.writesUser ? 9u : 3u);
        EXPECT_EQ(dwordAt(HKEY_CURRENT_USER, kSettingsKey, "LogLevel"), r.writesUser ? 9u : 7u);
        // The file may not change by a single byte for an ordinary user. The administrator's rows
        // are left out because their write does change it.
        if (!r.admin) {
            EXPECT_EQ(readFile(regHivePath(HKEY_LOCAL_MACHINE)), machineBefore);
        }
        const auto copiedValue = dwordAt(HKEY_CURRENT_USER, kSettingsKey, "ClearLogOnStart");
        const auto copiedTiming = dwordAt(HKEY_CURRENT_USER, kTimings, "RdConstant");
        if (r.copied) {
            EXPECT_EQ(copiedValue, 1u);
            EXPECT_EQ(copiedTiming, 5000u);
            EXPECT_EQ(dwordAt(HKEY_CURRENT_USER, kSettingsKey, "UseCurrentUserSettings"), 1u);
        } else {
            EXPECT_EQ(copiedValue, std::nullopt);
            EXPECT_EQ(copiedTiming, std::nullopt);
        }
    }
}

TEST_F(Settings, NonAdministratorWithoutMachineKeyGetsDefaults) {
    struct Result {
        int get;
        std::uint32_t option;
        int set;
        int mode;
    };
    // No value is stored beforehand, so the machine key itself does not exist, and the child has
    // no right to create it.
    const Result got = inChild<Result>([] {
        setenv("ZV_REGISTRY_HKLM_READONLY", "1", 1);
        Result r{};
        r.get = RegistryGetOptionDefault(OptionDefaultPortType, &r.option, 2);
        r.set = RegistrySetOption(OptionDefaultPortType, 1);
        r.mode = RegistrySettingsMode();
        return r;
    });
    // The default cannot be stored here, so the read reports 0 where a writable key gives 1; the
    // caller gets the default all the same.
    EXPECT_EQ(got.get, 0);
    EXPECT_EQ(got.option, 2u);
    EXPECT_EQ(got.set, 0);
    EXPECT_EQ(got.mode, SettingsModeUndecided) << "nothing to decide on yet";
}

TEST_F(Settings, CopyTreeFillsInWithoutOverwritingAndSkipsItsOwnCopy) {
    putDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A", 1);
    putText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "B", std::string(3000, 'b'));  // over 1024 bytes
    putDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Sub\\Deep", "C", 3);
    putDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Backup", "Old", 4);
    // The same name with another value in the target shows that the copy fills gaps only.
    putDword(HKEY_CURRENT_USER, "SOFTWARE\\T", "A", 100);

    HKEY src{}, dstParent{};
    // The handle needs full access because the second copy also writes below the source key.
    ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", KEY_ALL_ACCESS, &src), ERROR_SUCCESS);
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, "SOFTWARE", KEY_ALL_ACCESS, &dstParent),
              ERROR_SUCCESS);
    EXPECT_EQ(RegistryCopyTree(src, dstParent, "T"), ERROR_SUCCESS);
    EXPECT_EQ(dwordAt(HKEY_CURRENT_USER, "SOFTWARE\\T", "A"), 100u) << "the user's value stays";
    EXPECT_EQ(textAt(HKEY_CURRENT_USER, "SOFTWARE\\T", "B"), std::string(3000, 'b'));
    EXPECT_EQ(dwordAt(HKEY_CURRENT_USER, "SOFTWARE\\T\\Sub\\Deep", "C"), 3u);

    // Into itself: the key is copied into its subkey Backup, which is not copied again.
    EXPECT_EQ(RegistryCopyTree(src, src, "Backup"), ERROR_SUCCESS);
    // Backup already existed with a value of its own; the copy adds the values and subkeys of its
    // parent to it.
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Backup", "A"), 1u);
    EXPECT_EQ(dwordAt(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Backup\\Sub\\Deep", "C"), 3u);
    HKEY nested{};
    // Without the exception the copy would meet its own target among the subkeys of the source and
    // nest another Backup in it.
    EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Backup\\Backup", KEY_READ, &nested),
              ERROR_FILE_NOT_FOUND);

    HKEY readOnly{};
    // The rights belong to the handle: the hive can be written, but below a key opened for reading
    // the new subkey X cannot be created, and the copy passes that error on.
    ASSERT_EQ(regOpenKey(HKEY_CURRENT_USER, "SOFTWARE", KEY_READ, &readOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegistryCopyTree(src, readOnly, "X"), ERROR_ACCESS_DENIED);
    regCloseKey(readOnly);
    regCloseKey(src);
    regCloseKey(dstParent);
}

}  // namespace
