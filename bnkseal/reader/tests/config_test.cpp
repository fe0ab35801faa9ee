/*
 * Checks where C_Config finds its file, when it creates one and how it reads the values. The
 * folder in BNK_SEAL_HOME comes first, then the one in USERPROFILE, with HOME standing in when
 * that is unset; an absent file is created with the default text where the folder allows it. The
 * fixture points these variables into a temporary folder, a test lays out files there, builds a
 * C_Config and compares all its values as one string. Permission tests build it in a child
 * process.
 */
#include "reader/Config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "reader/tests/TestSupport.h"

namespace zv::bnkseal {
namespace {

using testing::EnvGuard;
using testing::fileExists;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
using testing::writeFile;

// Compared byte for byte, including the last line without a line end. The KT lines are comments,
// so they set nothing: a fresh file gives the CSA mode STD although NONSTD stands in the text.
const char* const kDefaultText =
    "; BNK-SEAL-API configuration file\n"
    "\n\n\n"
    "; SIG-API configuration\n"
    "[SIGAPI]\n"
    ";\n"
    "; Logging\n"
    "; 0 - no Logging\n"
    "; 1 - API in- and output\n"
    "; 2 - KT commands and reponse (including transparent icc commands)\n"
    "; 3 - 1 and 2\n"
    "API_LOG_LEVEL=0\n"
    "API_LOG_FILE=bnksealapi.log\n"
    "API_LOG_ENVIRONMENT_FOR_USER=USERPROFILE\n"
    ";\n"
    "; KT parameters\n"
    "; KT_NAME=VEDA Advanced\n"
    "; KT_TYPE=USB\n"
    "; KT_CSAPWD=NONSTD\n"
    "; KT_TRANSPARENT_MODE=TRUE";

// level|log file|reader name|reader type|CSA mode|transparent mode|per-user variable
std::string summary(const C_Config& c) {
    // An empty value leaves two bars side by side: "0|||USB" is level 0 with neither a log file
    // nor a reader name.
    return std::to_string(c.getLogLevel()) + "|" + c.getLogFile() + "|" + c.getReaderName() + "|" +
           c.getReaderType() + "|" + c.getCsaPwdMode() + "|" + c.getTransparentMode() + "|" +
           c.getUserEnvironment();
}

// The log file name here comes from the text of the new file. Without a readable file, or without
// that line in it, the name is empty.
const char* const kFreshValues = "0|bnksealapi.log||USB|STD|TRUE|USERPROFILE";

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::isolateEnvironment();
        profile = tmp.sub("profile");
        shared = tmp.sub("shared");
        // A value set on the machine would lead the tests to a real shared folder, so each test
        // starts without one and sets its own where needed.
        env.unset("BNK_SEAL_HOME");
        env.set("USERPROFILE", profile);
        env.set("HOME", tmp.sub("home"));
    }

    std::string conf(const std::string& folder) const { return folder + "/bnk_seal.conf"; }

    TempDir tmp;
    EnvGuard env;
    std::string profile;
    std::string shared;
};

TEST_F(ConfigTest, WithoutSharedFolderTheProfileFileIsCreatedWithTheDefaultText) {
    const C_Config config;
    EXPECT_EQ(summary(config), kFreshValues);
    EXPECT_EQ(readFile(conf(profile)), kDefaultText);
    std::string text;
    C_Config::defaultConfigText(text);
    EXPECT_EQ(text, kDefaultText);
}

TEST_F(ConfigTest, SharedFolderIsUsedWhenSetAndTheProfileIsLeftAlone) {
    env.set("BNK_SEAL_HOME", shared);
    writeFile(conf(shared), "[SIGAPI]\nAPI_LOG_LEVEL=1\nAPI_LOG_FILE=s.log\nKT_NAME=Q7 Pro\n");
    const C_Config config;
    EXPECT_EQ(summary(config), "1|s.log|Q7 Pro|USB|STD|TRUE|USERPROFILE");
    EXPECT_FALSE(fileExists(conf(profile)));
}

TEST_F(ConfigTest, MissingFileIsCreatedInTheSharedFolderFirst) {
    env.set("BNK_SEAL_HOME", shared);
    std::string path;
    EXPECT_EQ(C_Config::locateConfigFile("BNK_SEAL_HOME", path), C_Config::kCreated);
    EXPECT_EQ(path, conf(shared));
    EXPECT_EQ(readFile(path), kDefaultText);
    EXPECT_EQ(C_Config::locateConfigFile("BNK_SEAL_HOME", path), C_Config::kFound);
    env.unset("BNKREADER_UNSET");
    // path still holds the shared file from the call before; without a folder it has to be
    // emptied, not left as it was.
    EXPECT_EQ(C_Config::locateConfigFile("BNKREADER_UNSET", path), C_Config::kNoFolder);
    EXPECT_EQ(path, "");
}

TEST_F(ConfigTest, UnusableSharedFolderFallsBackToTheProfile) {
    // Only the file is created, not its folder, so a folder that does not exist counts as
    // unusable.
    env.set("BNK_SEAL_HOME", tmp.file("does-not-exist"));
    const C_Config config;
    EXPECT_EQ(summary(config), kFreshValues);
    EXPECT_TRUE(fileExists(conf(profile)));
    EXPECT_FALSE(fileExists(tmp.file("does-not-exist")));
}

TEST_F(ConfigTest, HomeStandsInForAnUnsetUserProfile) {
    env.unset("USERPROFILE");
    const C_Config config;
    EXPECT_EQ(summary(config), kFreshValues);
    EXPECT_TRUE(fileExists(conf(tmp.file("home"))));
    EXPECT_FALSE(fileExists(conf(profile)));
}

TEST_F(ConfigTest, EachKeyIsReadOnItsOwnAndMissingOnesTakeTheirDefaults) {
    struct Case {
        const char* text;
        std::string values;
    };
    // The level is read like a number at the start of the text: 3abc gives 3, leading blanks are
    // skipped, x3 gives 0 and a number too large stops at INT_MAX. The section line must match
    // exactly, so neither "; [SIGAPI]" nor "[sigapi]" opens it and KT_NAME=Y stays unread. A file
    // that lacks API_LOG_FILE gives an empty name, not the one from the default text.
    const Case cases[] = {
        // Reader keys are read even when the logging keys are missing.
        {"[SIGAPI]\nKT_NAME=ZORVA Q7 Pro\n", "0||ZORVA Q7 Pro|USB|STD|TRUE|USERPROFILE"},
        {"[SIGAPI]\nAPI_LOG_LEVEL=3abc\nAPI_LOG_FILE=x.log\nKT_TYPE=RS232\nKT_CSAPWD=NONSTD\n"
         "KT_TRANSPARENT_MODE=FALSE\nAPI_LOG_ENVIRONMENT_FOR_USER=APPDATA\n",
         "3|x.log||RS232|NONSTD|FALSE|APPDATA"},
        // Before the section nothing counts; after it, later sections count too.
        {"API_LOG_LEVEL=2\n[SIGAPI]\n", "0|||USB|STD|TRUE|USERPROFILE"},
        {"[OTHER]\nAPI_LOG_LEVEL=2\n[SIGAPI]\n[LATER]\nAPI_LOG_FILE=late.log\n",
         "0|late.log||USB|STD|TRUE|USERPROFILE"},
        // Windows line ends; everything after the first "=".
        {"[SIGAPI]\r\nAPI_LOG_LEVEL=1\r\nKT_NAME=A=B\r\n", "1||A=B|USB|STD|TRUE|USERPROFILE"},
        // No blanks are removed; a key alone on its line is no value; the first line wins.
        {"[SIGAPI]\nKT_NAME =X\nKT_NAME\nKT_TYPE= USB \nKT_TYPE=RS232\n",
         "0||| USB |STD|TRUE|USERPROFILE"},
        {"; [SIGAPI]\n;KT_NAME=X\n\n[sigapi]\nKT_NAME=Y\n", "0|||USB|STD|TRUE|USERPROFILE"},
        {"[SIGAPI]\nAPI_LOG_LEVEL=   -2\n", "-2|||USB|STD|TRUE|USERPROFILE"},
        {"[SIGAPI]\nAPI_LOG_LEVEL=99999999999999\n",
         std::to_string(INT_MAX) + "|||USB|STD|TRUE|USERPROFILE"},
        {"[SIGAPI]\nAPI_LOG_LEVEL=x3\n", "0|||USB|STD|TRUE|USERPROFILE"},
    };
    for (const Case& c : cases) {
        writeFile(conf(profile), c.text);
        EXPECT_EQ(summary(C_Config()), c.values) << c.text;
    }
}

TEST_F(ConfigTest, TraceFileNameMustNotBeAPath) {
    struct Case {
        const char* value;
        const char* file;
    };
    // A value with a slash or a backslash, or one that is just "..", is replaced by the default
    // name, so the trace cannot leave its folder. An empty value stays empty and does not turn
    // into the default.
    const Case cases[] = {
        {"my.log", "my.log"},
        {"../evil.log", "bnksealapi.log"},
        {"/etc/evil", "bnksealapi.log"},
        {"logs/a.log", "bnksealapi.log"},
        {"a\\b.log", "bnksealapi.log"},
        {"..", "bnksealapi.log"},
        {"", ""},
    };
    for (const Case& c : cases) {
        writeFile(conf(profile), std::string("[SIGAPI]\nAPI_LOG_FILE=") + c.value + "\n");
        EXPECT_EQ(C_Config().getLogFile(), c.file) << c.value;
    }
}

TEST(ConfVar, ErrorsNameTheFileSectionAndKey) {
    TempDir tmp;
    const std::string file = tmp.file("x.conf");
    try {
        getConfVar(file, "SIGAPI", "KT_NAME");
        ADD_FAILURE();
    } catch (const gConfVarException& e) {
        EXPECT_STREQ(e.what(), "ERROR: Unable to open config. file!");
    }
    // The file and the section now exist and only the key is absent, which must give the longer
    // message naming all three.
    writeFile(file, "[SIGAPI]\nKT_TYPE=USB\n");
    try {
        getConfVar(file, "SIGAPI", "KT_NAME");
        ADD_FAILURE();
    } catch (const gConfVarException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ERROR: (" + file + "):[SIGAPI]:KT_NAME does not exist in config. file!");
    }
    EXPECT_EQ(getConfVar(file, "SIGAPI", "KT_TYPE"), "USB");
}

// The cases below rest on file permissions, so they run in a child without root's rights.
class ConfigPermissionTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        appdata = tmp.sub("appdata");
        // Comes after all folders are made, so that the child gets rights in the tree the tests
        // use. Root would pass every permission check, and the read-only cases would prove
        // nothing.
        testing::handToUnprivileged(tmp.path());
        // The child must be able to pass through this folder to reach anything below it.
        chmod(tmp.path().c_str(), 0755);
    }
    std::string appdata;
};

TEST_F(ConfigPermissionTest, ReadOnlySharedFileMovesToTheFolderItNames) {
    writeFile(conf(shared), "[SIGAPI]\nAPI_LOG_LEVEL=2\nAPI_LOG_ENVIRONMENT_FOR_USER=APPDATA\n",
              0444);
    // Without write permission on the folder, the child can neither create a file there nor put
    // another in place of the read-only one.
    chmod(shared.c_str(), 0555);
    env.set("BNK_SEAL_HOME", shared);
    env.set("APPDATA", appdata);
    // The per-user copy is made with the default text and its per-user line is not read again.
    writeFile(conf(profile), "[SIGAPI]\nAPI_LOG_LEVEL=1\n");
    // Level 0 shows that neither the 2 of the shared file nor the 1 in the profile was used: the
    // values come from the new file in appdata. The last field is the variable named by the shared
    // file, although the new file says USERPROFILE.
    EXPECT_EQ(runInChild([] { return summary(C_Config()); }),
              "0|bnksealapi.log||USB|STD|TRUE|APPDATA");
    EXPECT_EQ(readFile(conf(appdata)), kDefaultText);
    EXPECT_EQ(readFile(conf(shared)),
              "[SIGAPI]\nAPI_LOG_LEVEL=2\nAPI_LOG_ENVIRONMENT_FOR_USER=APPDATA\n");
}

TEST_F(ConfigPermissionTest, ReadOnlySharedFileNamingAnUnsetVariableUsesTheProfile) {
    writeFile(conf(shared), "[SIGAPI]\nAPI_LOG_ENVIRONMENT_FOR_USER=BNKREADER_UNSET\n", 0444);
    chmod(shared.c_str(), 0555);
    env.set("BNK_SEAL_HOME", shared);
    env.unset("BNKREADER_UNSET");
    writeFile(conf(profile), "[SIGAPI]\nAPI_LOG_LEVEL=1\nKT_NAME=mine\n");
    // The file was written after SetUp handed over the folders, so it has to be handed to the
    // child's user separately.
    testing::handToUnprivileged(conf(profile));
    EXPECT_EQ(runInChild([] { return summary(C_Config()); }), "1||mine|USB|STD|TRUE|USERPROFILE");
}

TEST_F(ConfigPermissionTest, NoFileAnywhereGivesTheDefaultsAndWritesNothing) {
    // The folder can be read but not written, so creating the file fails. The result differs from
    // a fresh file in its empty log file name.
    chmod(profile.c_str(), 0555);
    EXPECT_EQ(runInChild([] { return summary(C_Config()); }), "0|||USB|STD|TRUE|USERPROFILE");
    EXPECT_FALSE(fileExists(conf(profile)));
}

TEST_F(ConfigPermissionTest, AnUnreadableFileIsNeverReplaced) {
    // Mode 0200 allows writing but not reading. Taking "cannot be read" for "does not exist" would
    // overwrite the user's settings with the default text.
    writeFile(conf(profile), "[SIGAPI]\nKT_NAME=keep me\n", 0200);
    testing::handToUnprivileged(conf(profile));
    EXPECT_EQ(runInChild([] { return summary(C_Config()); }), "0|||USB|STD|TRUE|USERPROFILE");
    // Readable again for the check, also when the test itself is no root.
    chmod(conf(profile).c_str(), 0600);
    EXPECT_EQ(readFile(conf(profile)), "[SIGAPI]\nKT_NAME=keep me\n");
}

}  // namespace
}  // namespace zv::bnkseal
