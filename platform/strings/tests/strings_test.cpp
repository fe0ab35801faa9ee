#include "zv/platform/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zv::platform;

namespace {

constexpr StringEntry kTestTable[] = {
    {5110, "kein Leser", "no reader"},
    {5113, "transparent", "transparent"},
    {9001, "Größe ändern", nullptr},
    {9002, nullptr, "English only"},
};

class Strings : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(registerStringTable(kTestTable));
        for (const char* v : kVars) unsetenv(v);
    }
    void TearDown() override {
        setLanguageOverride(std::nullopt);
        for (const char* v : kVars) unsetenv(v);
    }
    static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
};

}  // namespace

TEST_F(Strings, LanguageComesFromTheFirstSetLocaleVariable) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Language expected;
    } const cases[] = {
        {nullptr, nullptr, nullptr, nullptr, Language::English},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", Language::German},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", Language::English},
        {nullptr, nullptr, "de_AT", "en_US", Language::German},
        {nullptr, "C", "de_DE", "de_DE", Language::English},
        {"de:en", "en_GB", nullptr, nullptr, Language::German},
        {"", "", "", "de_CH", Language::German},  // empty counts as unset
        {"fr", nullptr, nullptr, "de_DE", Language::English},
    };
    for (const auto& c : cases) {
        const char* values[] = {c.language, c.lcAll, c.lcMessages, c.lang};
        for (int i = 0; i < 4; ++i) {
            if (values[i]) {
                setenv(kVars[i], values[i], 1);
            } else {
                unsetenv(kVars[i]);
            }
        }
        EXPECT_EQ(languageFromEnvironment(), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lcAll ? c.lcAll : "-") << " "
            << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST_F(Strings, TextsFollowTheLanguageAndTheOverride) {
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(loadString(5110), "kein Leser");
    setLanguageOverride(Language::English);
    EXPECT_EQ(loadString(5110), "no reader");
    EXPECT_EQ(currentLanguage(), Language::English);
    setLanguageOverride(std::nullopt);
    EXPECT_EQ(currentLanguage(), Language::German);
    EXPECT_EQ(static_cast<int>(Language::German), 1031);
    EXPECT_EQ(static_cast<int>(Language::English), 1033);
}

TEST_F(Strings, MissingTextsFallBackAndUnknownIdsGiveNothing) {
    EXPECT_EQ(loadString(9001, Language::English), "Größe ändern");
    EXPECT_EQ(loadString(9002, Language::German), "English only");
    EXPECT_FALSE(loadString(424242, Language::German));
}

TEST_F(Strings, AClashingIdKeepsTheFirstText) {
    static constexpr StringEntry kOther[] = {{5110, "anders", "other"}, {9100, "neu", "new"}};
    EXPECT_FALSE(registerStringTable(kOther));
    EXPECT_EQ(loadString(5110, Language::English), "no reader");
    EXPECT_EQ(loadString(9100, Language::English), "new");  // the rest of the table still counts
}
