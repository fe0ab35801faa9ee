/*
 * Checks the trace log from the outside: the tests build a C_TraceLog under a prepared
 * environment, log through it and compare the file's path, text and mode with literal values. The
 * fixture points the user's folder at a temporary directory and fixes the time zone, so that paths
 * and time stamps can be predicted; tests that need a shared folder set BNK_SEAL_HOME themselves
 * before they construct the log. The last two tests need no file, as they call the masking and
 * formatting functions directly.
 */
#include "reader/TraceLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "reader/tests/TestSupport.h"
#include "zv/platform/clock.h"

namespace zv::bnkseal {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::fileExists;
using testing::fileMode;
using testing::hex;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
using zv::platform::ScopedClock;
using zv::platform::VirtualClock;

// Lets the C library see the time zone again once the guard below has restored TZ.
struct TzReset {
    ~TzReset() { tzset(); }
};

class TraceLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::isolateEnvironment();
        profile = tmp.sub("profile");
        // Without this variable the log falls back to the user's folder, which is the starting
        // point the tests here assume unless they set it again.
        env.unset("BNK_SEAL_HOME");
        env.set("USERPROFILE", profile);
        env.set("TZ", "UTC");
        // The C library keeps its own copy of the zone, so a changed TZ is sure to count only
        // after this call.
        tzset();
    }

    // Members are destroyed in reverse order of declaration, so standing before env makes this one
    // run after env has put TZ back. Moving it below env would make tzset() read the test's value
    // once more.
    TzReset tzReset;
    TempDir tmp;
    EnvGuard env;
    std::string profile;
};

// Holds the ids of the calling thread, so it matches only lines that were logged on that same
// thread.
std::string prefix() {
    return " [" + std::to_string(getpid()) + ", " + std::to_string(gettid()) + "] : ";
}

TEST_F(TraceLogTest, LineFormatOnTheInjectedClock) {
    using namespace std::chrono;
    // 2010-01-02 03:04:05 appears in the file as 20100102030405, and the advance by one second
    // below turns the second line's stamp into 20100102030406.
    VirtualClock vclock(sys_days{year{2010} / 1 / 2} + 3h + 4min + 5s);
    ScopedClock use(vclock);
    const C_TraceLog trace("t.log", 3, "USERPROFILE");
    ASSERT_EQ(trace.path(), profile + "/t.log");
    trace.logKT("C_SmartcardReader", " -> reset_card");
    vclock.advance(1s);
    trace.logAPI("bnk_seal_open", "x");
    EXPECT_EQ(readFile(trace.path()), "20100102030405" + prefix() +
                                          "C_SmartcardReader :  -> reset_card\n" +
                                          "20100102030406" + prefix() + "bnk_seal_open : x\n");
    EXPECT_EQ(fileMode(trace.path()), 0600u);
}

TEST_F(TraceLogTest, LevelBitsSelectTheLines) {
    struct Case {
        int mask;
        bool api;
        bool kt;
    };
    // Bit 1 selects the API lines and bit 2 the KT lines. Mask 4 has neither, so both kinds are
    // missing, yet the file exists and starts with the separator because the mask is not zero.
    const Case cases[] = {
        {0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
    for (const Case& c : cases) {
        const std::string name = "m" + std::to_string(c.mask) + ".log";
        const C_TraceLog trace(name, c.mask, "");
        trace.writeSeparator();
        trace.logAPI("A", "api");
        trace.logKT("K", "kt");
        const std::string text = readFile(trace.path());
        EXPECT_EQ(text.find("A : api") != std::string::npos, c.api) << c.mask;
        EXPECT_EQ(text.find("K : kt") != std::string::npos, c.kt) << c.mask;
        // The separator is an empty line whenever anything is traced at all.
        EXPECT_EQ(text.rfind("\n", 0) == 0, c.mask != 0) << c.mask;
        if (c.mask == 0) {
            EXPECT_FALSE(fileExists(trace.path()));
        }
    }
}

TEST_F(TraceLogTest, WritableSharedFolderGetsTheTraceAndAnEmptyConfigurationFile) {
    const std::string shared = tmp.sub("shared");
    env.set("BNK_SEAL_HOME", shared);
    const C_TraceLog trace("t.log", 1, "USERPROFILE");
    EXPECT_EQ(trace.path(), shared + "/t.log");
    EXPECT_TRUE(fileExists(shared + "/bnk_seal.conf"));
    EXPECT_EQ(readFile(shared + "/bnk_seal.conf"), "");
}

TEST_F(TraceLogTest, WithoutSharedFolderTheTraceGoesToTheUsersFolderNeverToTheRoot) {
    const std::string appdata = tmp.sub("appdata");
    env.set("APPDATA", appdata);
    env.unset("BNKREADER_UNSET");
    struct Case {
        const char* variable;
        std::string folder;
    };
    // An empty variable name and a variable that is not set both end in the USERPROFILE folder; a
    // variable that is set, as APPDATA is here, names the folder itself.
    const Case cases[] = {
        {"USERPROFILE", profile},
        {"", profile},
        {"APPDATA", appdata},
        {"BNKREADER_UNSET", profile},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(C_TraceLog("t.log", 3, c.variable).path(), c.folder + "/t.log") << c.variable;
    }
    // A shared folder that is set but empty counts like one that is not set.
    env.set("BNK_SEAL_HOME", "");
    EXPECT_EQ(C_TraceLog("t.log", 3, "").path(), profile + "/t.log");
}

TEST_F(TraceLogTest, UnwritableSharedFolderSendsTheTraceToTheUsersFolder) {
    const std::string shared = tmp.sub("shared");
    testing::handToUnprivileged(tmp.path());
    chmod(tmp.path().c_str(), 0755);
    // Mode 0555 lets the folder be entered and listed but not written, so neither the trace nor
    // the configuration file can be created in it.
    chmod(shared.c_str(), 0555);
    env.set("BNK_SEAL_HOME", shared);
    EXPECT_EQ(runInChild([] { return C_TraceLog("t.log", 1, "").path(); }), profile + "/t.log");
    EXPECT_FALSE(fileExists(shared + "/bnk_seal.conf"));
}

TEST_F(TraceLogTest, FileNameIsAPlainNameOrNothingIsTraced) {
    // A name with path parts is replaced by the default file name as a whole, so the trace cannot
    // land outside the chosen folder. An empty name instead gives an empty path, and logging then
    // creates nothing.
    EXPECT_EQ(C_TraceLog("../../x.log", 3, "").path(), profile + "/bnksealapi.log");
    EXPECT_EQ(C_TraceLog("/tmp/x.log", 3, "").path(), profile + "/bnksealapi.log");
    const C_TraceLog none("", 3, "");
    EXPECT_EQ(none.path(), "");
    none.logAPI("A", "a");
    none.writeSeparator();
    EXPECT_TRUE(testing::listFolder(profile).empty());

    // A file that cannot be opened (a folder stands in its place) is skipped without a fault.
    tmp.sub("profile/t.log");
    EXPECT_NO_THROW(C_TraceLog("t.log", 3, "").logAPI("A", "a"));
}

TEST(TraceMasking, PinAndPasswordDataNeverReachTheTrace) {
    struct Case {
        const char* apdu;
        const char* trace;
    };
    // The instruction byte decides, not the class: 00 20 and 80 20 are both masked. The four
    // header bytes stay and everything behind them, the length included, becomes one "**", even if
    // that is a single byte as in 00 21 00 81 0A. With nothing behind the header no mark appears,
    // and input shorter than a header is shown as it is.
    const Case cases[] = {
        {"0020008108 20FFFFFFFFFFFFFF", "'00 20 00 81 ** '"},  // VERIFY, PIN block
        {"0020000306 313233343536", "'00 20 00 03 ** '"},      // VERIFY, password
        {"00200081", "'00 20 00 81 '"},                        // state query: no data
        {"0024008110 2012345FFFFFFFFF 2065432FFFFFFFFF", "'00 24 00 81 ** '"},
        {"002C008110 2012345FFFFFFFFF 2065432FFFFFFFFF", "'00 2c 00 81 ** '"},
        {"00210081 0A", "'00 21 00 81 ** '"},
        {"002D0081 0A", "'00 2d 00 81 ** '"},
        {"802000030431323334", "'80 20 00 03 ** '"},
        {"00A4040C06D27600006601", "'00 a4 04 0c 06 d2 76 00 00 66 01 '"},
        {"00B0000000", "'00 b0 00 00 00 '"},
        {"0020", "'00 20 '"},
    };
    for (const Case& c : cases) EXPECT_EQ(toApduTrace(hex(c.apdu)), c.trace) << c.apdu;

    // Commands the caller built (the CSA password's UPDATE RECORD) show their header only.
    EXPECT_EQ(toSecretApduTrace(hex("00DC030408 3132333435363738")), "'00 dc 03 04 ** '");
    EXPECT_EQ(toSecretApduTrace(hex("00DC0304")), "'00 dc 03 04 '");

    struct IdCase {
        const char* bytes;
        const char* trace;
    };
    // The first four bytes are hidden and only what follows is shown, so 11 22 33 44 55 AA leaves
    // 55 aa. Two bytes are hidden as well, and the mark does not tell how many there were.
    const IdCase ids[] = {
        {"", "''"}, {"1122", "'** '"}, {"11223344", "'** '"}, {"1122334455AA", "'** 55 aa '"}};
    for (const IdCase& c : ids) {
        EXPECT_EQ(toHexTraceWithoutActivationId(hex(c.bytes)), c.trace) << c.bytes;
    }
}

TEST(TraceFormat, TextsAreCutToTheirBuffer) {
    // The size counts the terminating zero, so 8 leaves room for seven characters; size 0 further
    // down gives an empty text.
    EXPECT_EQ(formatTrace(8, "%s", "abcdefghij"), "abcdefg");
    EXPECT_EQ(formatTrace(64, " -> Open %s (m_exclusiveOpen = 0x%8.8X)", "R", 0x2Au),
              " -> Open R (m_exclusiveOpen = 0x0000002A)");
    EXPECT_EQ(formatTrace(0, "%s", "x"), "");
    EXPECT_EQ(concatStrings("ab", "cd"), "abcd");
}

}  // namespace
}  // namespace zv::bnkseal
