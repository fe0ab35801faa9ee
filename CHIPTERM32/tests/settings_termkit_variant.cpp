// The utilities library builds the settings without the per-user copy: its per-user mode starts
// from whatever the user's key holds.
#include "Settings.h"
#include "settings_fixture.h"

namespace {

using namespace zvtest;

const std::string kTimings = std::string(kSettingsKey) + "\\TIMINGS";

class TermKitSettings : public SettingsEnv {};

TEST_F(TermKitSettings, PerUserModeMakesNoCopy) {
    putDword(HKEY_LOCAL_MACHINE, kSettingsKey, "UseCurrentUserSettings", 1);
    putDword(HKEY_LOCAL_MACHINE, kSettingsKey, "ClearLogOnStart", 1);
    putDword(HKEY_LOCAL_MACHINE, kTimings, "RdConstant", 5000);
    putDword(HKEY_CURRENT_USER, kSettingsKey, "LogLevel", 7);
    setenv("ZV_REGISTRY_HKLM_READONLY", "1", 1);

    std::uint32_t v = 0;
    EXPECT_EQ(RegistryGetLogLevel(&v), 1);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(RegistrySettingsMode(), SettingsModePerUser);
    EXPECT_EQ(RegistryGetClearLogOnStart(&v), 0);
    EXPECT_EQ(RegistryGetTiming(TimingRdConstant, &v, 10000), 0);
    EXPECT_EQ(v, 10000u);
    EXPECT_EQ(dwordAt(HKEY_CURRENT_USER, kTimings, "RdConstant"), 10000u)
        << "the default is written into the user's key";
    EXPECT_EQ(dwordAt(HKEY_CURRENT_USER, kSettingsKey, "UseCurrentUserSettings"), std::nullopt);
    EXPECT_EQ(RegistrySetLogLevel(2), 1);
    EXPECT_EQ(dwordAt(HKEY_CURRENT_USER, kSettingsKey, "LogLevel"), 2u);
}

TEST_F(TermKitSettings, TheProbeAndExaminationPortsLiveInTheProcess) {
    putText(HKEY_LOCAL_MACHINE, kSettingsKey, "Port1111", "COM;COM1;1;1;stored");
    setenv("ZV_REGISTRY_HKLM_READONLY", "1", 1);  // a user who may not write the machine key
    std::uint32_t level = 0;
    RegistryGetLogLevel(&level);  // the first access decides the read-only mode and fails
    char name[64];
    // The stored value is read while the process has none of its own.
    ASSERT_EQ(RegistryGetPortName(kExaminePortIndex, name, sizeof name), 1);
    EXPECT_STREQ(name, "COM;COM1;1;1;stored");
    for (int pn : {kScanPortIndex, kExaminePortIndex}) {
        SCOPED_TRACE(pn);
        EXPECT_EQ(RegistrySetPortName(pn, "PCSC;Reader;3;1;mine"), 1);
        ASSERT_EQ(RegistryGetPortName(pn, name, sizeof name), 1);
        EXPECT_STREQ(name, "PCSC;Reader;3;1;mine");
        char small[8];
        EXPECT_EQ(RegistryGetPortName(pn, small, sizeof small), 0)
            << "as a value that does not fit";
        EXPECT_EQ(small[0], '\0');
        EXPECT_EQ(RegistryDeletePortName(pn), 1);
        EXPECT_EQ(RegistryDeletePortName(pn), 0);
    }
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "Port1111"), "COM;COM1;1;1;stored");
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "Port99"), std::nullopt);
    // Other port numbers still go to the settings key.
    EXPECT_FALSE(RegistryPortIsLocal(98));
    EXPECT_FALSE(RegistryPortIsLocal(1112));
}

}  // namespace
