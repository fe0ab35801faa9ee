/*
 * Checks parsing and editing on text in memory first, then the profile functions on real files.
 * The edit tests compare the whole resulting text, so a byte changed on some other line shows up.
 * For the file tests a fixture creates a temporary folder and points ZV_WINDOWS_DIR at it, which
 * makes plain file names resolve there.
 */
#include "zv/platform/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace p = zv::platform;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// "top" stands before any header and belongs to no section. "ONE" is listed as a section of its
// own, but looking up "one" stops at the first match, so "b" is not among its keys.
TEST(IniText, ReadsSectionsKeysAndValuesAsTheProfileFunctions) {
    const p::IniText ini(
        "top=ignored\r\n[ One ]\r\n a = 1 \r\n;comment=x\r\nflag\r\n\r\n[[zorva-x]]\r\n"
        "q=\"quoted\"\r\n[ONE]\r\nb=2\r\n[open\r\n");
    EXPECT_EQ(ini.sectionNames(), (Strings{"One", "[zorva-x", "ONE", "open"}));
    EXPECT_EQ(ini.keyNames("one"), (Strings{"a", "flag"}));
    EXPECT_EQ(ini.keyNames("missing"), std::nullopt);
    EXPECT_EQ(ini.value("ONE", "A"), "1");
    EXPECT_EQ(ini.value("[zorva-x", "q"), "quoted");
    EXPECT_EQ(ini.value("one", "comment"), std::nullopt);
}

// Replacing x by X takes the new spelling and leaves the last line without a line end. The empty
// text has no line end to copy, so its new lines get "\r\n".
TEST(IniText, ChangesOnlyTheLinesConcerned) {
    struct Case {
        const char* before;
        std::function<void(p::IniText&)> change;
        const char* after;
    } cases[] = {
        {"[A]\nx=1\n[B]\ny=2\n", [](p::IniText& i) { i.deleteSection("a"); }, "[B]\ny=2\n"},
        {"; c\n[A]\nx=1\nx=2\n", [](p::IniText& i) { i.deleteKey("A", "X"); }, "; c\n[A]\nx=2\n"},
        {"[A]\r\nx=1\r\n\r\n[B]\r\n", [](p::IniText& i) { i.setValue("A", "y", "Active"); },
         "[A]\r\nx=1\r\ny=Active\r\n\r\n[B]\r\n"},
        {"[A]\nx=1", [](p::IniText& i) { i.setValue("a", "X", "2"); }, "[A]\nX=2"},
        {"", [](p::IniText& i) { i.setValue("N", "k", "v\nw"); }, "[N]\r\nk=vw\r\n"},
        {"[A]\n", [](p::IniText& i) { i.deleteKey("B", "x"); }, "[A]\n"},
    };
    for (const Case& c : cases) {
        p::IniText ini(c.before);
        c.change(ini);
        EXPECT_EQ(ini.text(), c.after) << c.before;
    }
}

class ProfileFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvprofile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("ZV_WINDOWS_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        // The variable belongs to the whole test process; left set, it would point later tests at
        // a deleted folder.
        unsetenv("ZV_WINDOWS_DIR");
        fs::remove_all(m_dir);
    }
    // Reads the bytes without the code under test. A missing file gives an empty string, just like
    // an empty one.
    std::string read(const std::string& name) {
        std::ifstream in(m_dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string m_dir;
};

TEST_F(ProfileFileTest, APlainNameLivesInTheWindowsFolder) {
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the next line reads it.
    std::ofstream(m_dir + "/a.ini") << "[S]\nk=v\n";
    EXPECT_EQ(p::getProfileString("a.ini", "s", "K"), "v");
    EXPECT_TRUE(p::writeProfileString("a.ini", "S", "k", nullptr));
    EXPECT_EQ(read("a.ini"), "[S]\n");
    EXPECT_TRUE(p::writeProfileString(m_dir + "/a.ini", "S", nullptr, nullptr));
    EXPECT_EQ(read("a.ini"), "");
    for (const char* bad : {"sub/a.ini", "C:\\a.ini", "..", ""})
        EXPECT_EQ(p::profilePath(bad), "") << bad;
}

TEST_F(ProfileFileTest, AFileReachedThroughALinkIsNotTouched) {
    std::ofstream(m_dir + "/real.ini") << "[S]\nk=v\n";
    fs::create_symlink(m_dir + "/real.ini", m_dir + "/link.ini");
    EXPECT_EQ(p::getProfileKeyNames("link.ini", "S"), std::nullopt);
    // lstat sees that the link exists while reading through it is refused, so the write stops
    // before any change.
    EXPECT_FALSE(p::writeProfileString("link.ini", "S", nullptr, nullptr));
    EXPECT_EQ(read("real.ini"), "[S]\nk=v\n");
}

TEST(IniText, ALastLineWithoutLineEndKeepsItsCarriageReturns) {
    // The last line of each text has no '\n', so its '\r' characters are content and not part of a
    // line end.
    for (const char* text : {"a\r\nc\r\r", "[S]\r\nk=v\r", "x\r"}) {
        const p::IniText ini(text);
        EXPECT_EQ(ini.text(), text);
        EXPECT_EQ(p::IniText(ini.text()).text(), ini.text());
    }
}
