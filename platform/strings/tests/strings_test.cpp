/*
 * Tests table lookup, language choice and the text conversions. The registered tables are
 * process-wide and stay for the rest of the run, so tests use distinct ids or module names where
 * they add entries, and the arrays are static because the maps keep pointers to them. The fixture
 * clears the locale variables around each of its tests and drops the text language override
 * afterwards; the conversion tests need no such state and do without it.
 */
#include "zv/platform/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "zv/platform/module_strings.h"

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
        // Runs before each test of the fixture, yet stays true after the first: the same array
        // gives the same entry addresses, which is no clash.
        ASSERT_TRUE(registerStringTable(kTestTable));
        for (const char* v : kVars) unsetenv(v);
    }
    void TearDown() override {
        // The override is process-wide, so a value left behind would decide the language in the
        // next test.
        setLanguageOverride(std::nullopt);
        for (const char* v : kVars) unsetenv(v);
    }
    // In the order localeName searches them; the locale test below pairs its values with these
    // names by index.
    static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
};

}  // namespace

// Sets or unsets all four variables for each row, so no row inherits from the one before. The "C"
// row shows LC_ALL hiding two German variables, and the "fr" row shows that a set but unsupported
// language gives English instead of moving on to LANG.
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
        // Prints the row's four values on failure, with "-" for an unset one, since the loop would
        // otherwise hide which row failed.
        EXPECT_EQ(languageFromEnvironment(), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lcAll ? c.lcAll : "-") << " "
            << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST_F(Strings, TextsFollowTheLanguageAndTheOverride) {
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(loadString(5110), "kein Leser");
    // The override wins although LANG still says German; clearing it further down brings the
    // environment's choice back.
    setLanguageOverride(Language::English);
    EXPECT_EQ(loadString(5110), "no reader");
    EXPECT_EQ(currentLanguage(), Language::English);
    setLanguageOverride(std::nullopt);
    EXPECT_EQ(currentLanguage(), Language::German);
    // Pins the numeric values, which setLanguageOverride stores as they are and which must not be
    // 0, its mark for no override.
    EXPECT_EQ(static_cast<int>(Language::German), 1031);
    EXPECT_EQ(static_cast<int>(Language::English), 1033);
}

// 9001 has no English text and 9002 no German one, so each lookup asks for the missing side and
// gets the other.
TEST_F(Strings, MissingTextsFallBackAndUnknownIdsGiveNothing) {
    EXPECT_EQ(loadString(9001, Language::English), "Größe ändern");
    EXPECT_EQ(loadString(9002, Language::German), "English only");
    EXPECT_FALSE(loadString(424242, Language::German));
}

TEST_F(Strings, AClashingIdKeepsTheFirstText) {
    // 5110 is already taken by kTestTable, 9100 is new: the call reports the clash but still adds
    // the second entry.
    static constexpr StringEntry kOther[] = {{5110, "anders", "other"}, {9100, "neu", "new"}};
    EXPECT_FALSE(registerStringTable(kOther));
    EXPECT_EQ(loadString(5110, Language::English), "no reader");
    EXPECT_EQ(loadString(9100, Language::English), "new");  // the rest of the table still counts
}

// Both modules use id 103 with different texts, and neither the process-wide table nor an
// unregistered module name finds it. The lookup in "dialogs" also shows the fallback to German
// inside a module table.
TEST_F(Strings, ModuleTablesKeepTheirOwnIds) {
    static constexpr StringEntry kDialogs[] = {{103, "Acount-Name zu kurz!", nullptr}};
    static constexpr StringEntry kProbe[] = {{103, "Diagnose", "Diagnosis"}};
    EXPECT_TRUE(registerStringTable("dialogs", kDialogs));
    EXPECT_TRUE(registerStringTable("probe", kProbe));
    EXPECT_EQ(loadString("dialogs", 103, Language::English), "Acount-Name zu kurz!");
    EXPECT_EQ(loadString("probe", 103, Language::English), "Diagnosis");
    EXPECT_FALSE(loadString(103, Language::English)) << "not in the process-wide table";
    EXPECT_FALSE(loadString("dialogs", 5110, Language::English)) << "nor the other way round";
    EXPECT_FALSE(loadString("nobody", 103, Language::German));
    setLanguageOverride(Language::German);
    EXPECT_EQ(loadString("probe", 103), "Diagnose");
}

TEST_F(Strings, AModulesOwnTableRegistersWithItsFirstText) {
    static constexpr StringEntry kApplet[] = {{103, "Verbindungen", "Connections"}};
    static ModuleStrings applet("applet-own", kApplet);
    // Has to come before the first text call, because that call registers the table.
    EXPECT_FALSE(loadString("applet-own", 103, Language::English)) << "nothing asked yet";
    setLanguageOverride(Language::German);
    EXPECT_EQ(applet.text(103), "Verbindungen");
    setLanguageOverride(Language::English);
    EXPECT_EQ(applet.text(103), "Connections");
    // An id missing from the table gives an empty string here, where loadString would give
    // nothing.
    EXPECT_EQ(applet.text(104), "");
    EXPECT_FALSE(loadString(103, Language::English)) << "not in the process-wide table";
}

// LANGUAGE outranks LANG, so "fr:de" gives French despite a German LANG. "xx_YY" is set but
// unknown and therefore neutral, while no locale at all means English.
TEST_F(Strings, PrimaryLanguageIdsComeFromTheLocale) {
    const struct {
        const char* language;
        const char* lang;
        std::uint16_t id;
    } cases[] = {
        {nullptr, nullptr, LANG_ENGLISH},       {nullptr, "de_DE.UTF-8", LANG_GERMAN},
        {nullptr, "tr_TR.UTF-8", LANG_TURKISH}, {nullptr, "fr_CA", LANG_FRENCH},
        {nullptr, "C.UTF-8", LANG_ENGLISH},     {nullptr, "POSIX", LANG_ENGLISH},
        {"fr:de", "de_DE", LANG_FRENCH},        {nullptr, "xx_YY", LANG_NEUTRAL},
        {nullptr, "de@euro", LANG_GERMAN},
    };
    for (const auto& c : cases) {
        c.language ? setenv("LANGUAGE", c.language, 1) : unsetenv("LANGUAGE");
        c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
        EXPECT_EQ(primaryLanguageFromEnvironment(), c.id) << (c.lang ? c.lang : "-");
    }
    setenv("LANG", "de_DE", 1);
    unsetenv("LANGUAGE");
    setPrimaryLanguageOverride(LANG_TURKISH);
    EXPECT_EQ(primaryLanguage(), LANG_TURKISH);
    // Clears the override by hand, since TearDown resets just the one for texts.
    setPrimaryLanguageOverride(std::nullopt);
    EXPECT_EQ(primaryLanguage(), LANG_GERMAN);
}

TEST(TextHelpers, Utf8CutsKeepWholeCharacters) {
    const std::string text = "R\xC3\xA9p\xC3\xA9ter";  // Répéter, é in two bytes
    EXPECT_EQ(utf8FitLength(text, 100), text.size());
    EXPECT_EQ(utf8FitLength(text, 3), 3u);
    // Byte 2 is the second half of the é, so the cut moves back to 1; at 3 the next byte is "p"
    // and nothing moves.
    EXPECT_EQ(utf8FitLength(text, 2), 1u) << "half an é stays out";
    EXPECT_EQ(utf8FitLength(text, 0), 0u);
    // Six bytes in all: bytes 5 and 4 are continuations, byte 3 starts the second sign, so 3 bytes
    // remain.
    EXPECT_EQ(utf8FitLength("\xE2\x82\xAC\xE2\x82\xAC", 5), 3u);  // two euro signs
}

TEST(TextHelpers, CharactersBecomeTheirWindows1252Bytes) {
    EXPECT_EQ(toWindows1252(U'A'), 0x41);
    EXPECT_EQ(toWindows1252(U'\u00E4'), 0xE4);
    EXPECT_EQ(toWindows1252(U'\u20AC'), 0x80);
    EXPECT_EQ(toWindows1252(U'\u0178'), 0x9F);
    EXPECT_FALSE(toWindows1252(U'\u0130')) << "capital I with dot is not in the code page";
    // U+0085 has no byte of its own, as 0x85 stands for the ellipsis.
    EXPECT_FALSE(toWindows1252(U'\u0085'));
}

TEST(TextHelpers, Utf8AndUtf16ConvertBothWaysAndRefuseBrokenTexts) {
    const struct {
        const char* utf8;
        std::u16string utf16;
    } pairs[] = {{"", u""},
                 {"abc", u"abc"},
                 {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
                 {"\xF0\x9F\x98\x80", u"\U0001F600"}};
    for (const auto& p : pairs) {
        EXPECT_EQ(utf8ToUtf16(p.utf8), p.utf16) << p.utf8;
        EXPECT_EQ(utf16ToUtf8(p.utf16), p.utf8) << p.utf8;
    }
    // In order: a missing continuation, an overlong zero, a surrogate, a value above 0x10FFFF, a
    // stray continuation and a cut three-byte sequence. The literal is split before "b" because a
    // hex escape would take it as another digit.
    for (const char* broken : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "a\x80"
                               "b",
                               "\xE2\x82"}) {
        EXPECT_FALSE(utf8ToUtf16(broken)) << "invalid UTF-8 is refused";
    }
    // The high surrogate is followed by "b" and not by a low one: strict conversion refuses the
    // whole text, the lossy one puts U+FFFD (EF BF BD) in its place and keeps both letters.
    const std::u16string unpaired = {u'a', char16_t(0xD800), u'b'};
    EXPECT_FALSE(utf16ToUtf8(unpaired));
    EXPECT_EQ(utf16ToUtf8Lossy(unpaired),
              "a\xEF\xBF\xBD"
              "b");
}
