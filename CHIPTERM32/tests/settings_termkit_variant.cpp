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

}  // namespace
