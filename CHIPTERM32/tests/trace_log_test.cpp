/*
 * Checks what the trace log leaves on disk, what its calls return and which messages the user gets
 * to see. Tests set level and file name through the registry setters, run LogCreate, LogOpen,
 * LogPrint or LogDump and LogClose, then compare the file's whole text with the expected one. The
 * clock is virtual and messages go to a recorder, so times can stand in the expected text and
 * messages can be counted. Later tests take the failure paths: a missing folder, a planted link, a
 * folder in place of the file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "Settings.h"
#include "TraceLog.h"
#include "settings_fixture.h"
#include "zv/platform/clock.h"
#include "zv/platform/msgbox.h"

namespace {

using namespace zvtest;
using namespace std::chrono;

// 2024-01-02 03:04:05.678 UTC
const zv::platform::Clock::Wall kStart =
    zv::platform::Clock::Wall{} + seconds(1704164645) + milliseconds(678);

// Points LogfileName at a file in the test's own folder. The level is left to the tests, which set
// it before LogCreate.
class TraceLog : public SettingsEnv {
  protected:
    void SetUp() override {
        SettingsEnv::SetUp();
        m_log = m_dir + "/trace.log";
        // The length counts the terminating zero, hence the + 1.
        RegistrySetLogfileName(m_log.c_str(), m_log.size() + 1);
    }
    // A failed ASSERT leaves a test early with the log still open, so it is closed here, before
    // the base class cleans up.
    void TearDown() override {
        LogClose();
        SettingsEnv::TearDown();
    }

    bool logExists() const {
        struct stat st {};
        return stat(m_log.c_str(), &st) == 0;
    }

    std::string m_log;
    // Must stay above m_scoped, which refers to it: members are destroyed in reverse order, so the
    // scope ends while the clock still exists.
    zv::platform::VirtualClock m_clock{kStart};
    zv::platform::ScopedClock m_scoped{m_clock};
    zv::platform::MessageRecorder m_messages;
};

// Levels add up: an entry is written when its own level is not above the one set, so each row's
// text extends the row before. Level 4 adds the time of day, level 5 the 1234 ms the clock was
// advanced, and 15 gives the same text as 6.
TEST_F(TraceLog, EachLevelWritesItsEntriesAndTimeMarks) {
    struct Row {
        std::uint32_t level;
        const char* expected;  // null: no file at all
    };
    const Row rows[] = {
        {0, nullptr},
        {1, "call|"},
        {2, "call|proto|"},
        {3, "call|proto|raw|"},
        {4, "call|proto|raw| at 03:04:05 0678 ms"},
        {5, "call|proto|raw| at 03:04:05 0678 ms at 1234 ms"},
        {6, "call|proto|raw| at 03:04:05 0678 ms at 1234 ms|detail"},
        {15, "call|proto|raw| at 03:04:05 0678 ms at 1234 ms|detail"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.level);
        // A new clock for each row. With one shared clock the advance below would add up, and the
        // second row would start at 03:04:06.912 instead of 03:04:05.678.
        zv::platform::VirtualClock clock{kStart};
        zv::platform::ScopedClock scoped{clock};
        // The comparison is with the whole file, so entries of the previous row must not be left
        // in it.
        std::filesystem::remove(m_log);
        RegistrySetLogLevel(r.level);
        // LogCreate reports success at level 0 too, although it makes no file; only LogOpen tells
        // the two cases apart.
        ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
        LogClose();
        EXPECT_EQ(LogOpen(), r.level ? 1 : 0);
        LogPrint(1, "ct_api", "call|");
        LogPrint(2, "Protokol", "proto|");
        LogPrint(3, "serial32", "raw|");
        LogTimeMark(4);
        clock.advance(milliseconds(1234));
        LogTimeMark(5);
        LogPrint(6, "ct_api", "|detail");
        LogClose();
        // Comes before the file is read, so a late entry that got through would also show up in
        // the text.
        EXPECT_EQ(LogPrint(1, "ct_api", "after close"), 0);
        if (r.expected) {
            EXPECT_EQ(readFile(m_log), r.expected);
        } else {
            EXPECT_FALSE(logExists());
        }
    }
    EXPECT_TRUE(m_messages.messages().empty());
}

// The result is the number of characters written, with a time put in front included: the level 4
// entry "!" counts 21, 20 for the time and 1 for itself. An entry above the level gives 0.
TEST_F(TraceLog, PrintReportsWhatItWrote) {
    RegistrySetLogLevel(5);
    ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
    ASSERT_EQ(LogOpen(), 1);
    EXPECT_EQ(LogPrint(1, "x", "CT_INIT(%d, %d) // ", 1, 2), 17);
    EXPECT_EQ(LogPrint(4, "x", "!"), static_cast<int>(std::strlen(" at 03:04:05 0678 ms!")));
    EXPECT_EQ(LogPrint(6, "x", "too deep"), 0);
    const std::uint8_t bytes[] = {0x90, 0x00};
    // Each byte takes three characters, two hex digits and a space, so two bytes give 6.
    EXPECT_EQ(LogDump(1, "x", "", bytes, 2, TraceBytes::Plain()), 6);
    LogClose();
    EXPECT_EQ(readFile(m_log), "CT_INIT(1, 2) //  at 03:04:05 0678 ms!90 00 ");
}

TEST_F(TraceLog, PinDataIsMaskedAtEveryLevel) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> command;
        const char* traced;
    };
    // The first five bytes stay readable and the data is masked. What follows the data is shown
    // only if the lengths add up to a proper Le: one byte after a short Lc, two bytes or three
    // starting with 00 after an extended one. Otherwise everything behind the fifth byte is
    // masked, as with Lc 01 followed by three bytes. The last rows hold commands that must stay
    // readable, so masking too much fails as well.
    const Row rows[] = {
        {"VERIFY",
         {0x00, 0x20, 0x00, 0x81, 0x04, 0x31, 0x32, 0x33, 0x34},
         "00 20 00 81 04 ** ** ** ** "},
        {"VERIFY, proprietary class",
         {0x80, 0x20, 0x00, 0x01, 0x02, 0x12, 0x34},
         "80 20 00 01 02 ** ** "},
        {"CHANGE REFERENCE DATA",
         {0x00, 0x24, 0x00, 0x01, 0x04, 1, 2, 3, 4},
         "00 24 00 01 04 ** ** ** ** "},
        {"RESET RETRY COUNTER with Le",
         {0x00, 0x2C, 0x00, 0x81, 0x02, 0x12, 0x34, 0x00},
         "00 2c 00 81 02 ** ** 00 "},
        {"PERFORM VERIFICATION",
         {0x20, 0x18, 0x01, 0x00, 0x03, 0x52, 0x01, 0x99},
         "20 18 01 00 03 ** ** ** "},
        {"MODIFY VERIFICATION DATA",
         {0x20, 0x19, 0x01, 0x00, 0x02, 0x52, 0x00, 0x00},
         "20 19 01 00 02 ** ** 00 "},
        {"extended length",
         {0x00, 0x20, 0x00, 0x81, 0x00, 0x00, 0x02, 0x31, 0x32},
         "00 20 00 81 00 00 02 ** ** "},
        {"Lc past the end", {0x00, 0x20, 0x00, 0x81, 0x10, 0x31, 0x32}, "00 20 00 81 10 ** ** "},
        {"more bytes than Lc and Le",
         {0x00, 0x20, 0x00, 0x81, 0x01, 0x31, 0x32, 0x33},
         "00 20 00 81 01 ** ** ** "},
        {"VERIFY without data", {0x00, 0x20, 0x00, 0x81}, "00 20 00 81 "},
        {"VERIFY, odd instruction (BER-TLV data)",
         {0x00, 0x21, 0x00, 0x81, 0x05, 0x7F, 0x2E, 0x02, 0x12, 0x34},
         "00 21 00 81 05 ** ** ** ** ** "},
        {"CHANGE REFERENCE DATA, odd instruction",
         {0x00, 0x25, 0x00, 0x01, 0x02, 0x12, 0x34},
         "00 25 00 01 02 ** ** "},
        {"RESET RETRY COUNTER, odd instruction",
         {0x00, 0x2D, 0x00, 0x81, 0x02, 0x12, 0x34},
         "00 2d 00 81 02 ** ** "},
        {"extended length, one byte behind the data",
         {0x00, 0x20, 0x00, 0x81, 0x00, 0x00, 0x02, 0x31, 0x32, 0x33},
         "00 20 00 81 00 ** ** ** ** ** "},
        {"extended length with a two-byte Le",
         {0x00, 0x20, 0x00, 0x81, 0x00, 0x00, 0x02, 0x31, 0x32, 0x01, 0x00},
         "00 20 00 81 00 00 02 ** ** 01 00 "},
        {"extended length with the three-byte Le form",
         {0x00, 0x20, 0x00, 0x81, 0x00, 0x00, 0x02, 0x31, 0x32, 0x00, 0x01, 0x00},
         "00 20 00 81 00 00 02 ** ** 00 01 00 "},
        {"three bytes behind the data that are no Le",
         {0x00, 0x20, 0x00, 0x81, 0x00, 0x00, 0x02, 0x31, 0x32, 0x33, 0x34, 0x35},
         "00 20 00 81 00 ** ** ** ** ** ** ** "},
        {"Lc 00 followed by PIN digits",
         {0x00, 0x20, 0x00, 0x81, 0x00, 0x31, 0x32},
         "00 20 00 81 00 ** ** "},
        {"SELECT is not masked",
         {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00},
         "00 a4 04 00 02 3f 00 "},
        {"class 00 INS 18 is no CT-BCS command",
         {0x00, 0x18, 0x00, 0x00, 0x01, 0x55},
         "00 18 00 00 01 55 "},
        {"too short for a header", {0x00, 0x20}, "00 20 "},
    };
    // The dump is made at the very level that is set, so it is written both times and the masking
    // is seen not to depend on the level.
    for (std::uint32_t level : {1u, 3u}) {
        RegistrySetLogLevel(level);
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            std::filesystem::remove(m_log);
            ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
            ASSERT_EQ(LogOpen(), 1);
            LogDump(level, "x", "", r.command.data(), r.command.size(), TraceBytes::Command());
            LogClose();
            EXPECT_EQ(readFile(m_log), r.traced);
        }
    }
}

TEST_F(TraceLog, LevelZeroMakesNoFileAndShowsNoMessage) {
    RegistrySetLogLevel(0);
    RegistrySetLogfileName("/nonexistent/folder/x.log", 26);
    // The profile folder is missing too, so any attempt to make a file, even the fallback, would
    // fail and show a message. The empty recorder thus proves that level 0 does not try.
    setenv("USERPROFILE", "/nonexistent/profile", 1);
    EXPECT_EQ(LogCreate(nullptr, nullptr), 1);
    EXPECT_EQ(LogOpen(), 0);
    // Entry level 0 is not above the set level 0, yet nothing is written, because no file is open.
    EXPECT_EQ(LogPrint(0, "x", "nothing"), 0);
    LogClose();
    EXPECT_TRUE(m_messages.messages().empty());
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/profile/chipterm32.log"));
}

TEST_F(TraceLog, ClearLogOnStartEmptiesTheFileAtEachCreate) {
    RegistrySetLogLevel(1);
    for (std::uint32_t clear : {0u, 1u}) {
        SCOPED_TRACE(clear);
        // Both passes start from the same old text, so the setting alone decides whether LogCreate
        // keeps it or empties the file.
        writeFile(m_log, "old entries|");
        RegistrySetClearLogOnStart(clear);
        ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
        ASSERT_EQ(LogOpen(), 1);
        LogPrint(1, "x", "new|");
        LogClose();
        EXPECT_EQ(readFile(m_log), clear ? "new|" : "old entries|new|");
    }
}

TEST_F(TraceLog, LogfileNameInAMissingFolderFallsBackToTheProfile) {
    RegistrySetLogLevel(1);
    const std::string missing = m_dir + "/gone/trace.log";
    RegistrySetLogfileName(missing.c_str(), missing.size() + 1);
    ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
    LogPrint(1, "x", "attach|");  // the fallback leaves the file open until the end of attach
    LogClose();
    ASSERT_EQ(LogOpen(), 1);
    LogPrint(1, "x", "call|");
    LogClose();
    const std::string def = m_home + "/chipterm32.log";
    EXPECT_EQ(readFile(def), "attach|call|");
    // The fallback path is written back to the setting, which is how the later LogOpen finds the
    // same file and "call|" lands behind "attach|".
    EXPECT_EQ(textAt(HKEY_LOCAL_MACHINE, kSettingsKey, "LogfileName"), def);
    EXPECT_TRUE(m_messages.messages().empty());
}

TEST_F(TraceLog, FileIsMadeReadableByItsOwnerOnly) {
    // With a umask of 077 even a file created with 0666 would end up as 0600 and the test would
    // prove nothing. The mask belongs to the whole process, so the calls up to its restoration use
    // EXPECT: an ASSERT would return and leave it at 0.
    const mode_t old = umask(0);
    RegistrySetLogLevel(1);
    RegistrySetClearLogOnStart(0);
    EXPECT_EQ(LogCreate(nullptr, nullptr), 1);
    RegistrySetClearLogOnStart(1);
    const std::string cleared = m_dir + "/cleared.log";
    // A path given as second argument is used in place of the LogfileName setting, here with
    // clearing switched on, so creation is checked with and without it.
    EXPECT_EQ(LogCreate(nullptr, cleared.c_str()), 1);
    umask(old);
    for (const std::string& path : {m_log, cleared}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

// With LogfileName in a shared folder another user may plant something under the name: the
// trace neither writes nor empties what a link points to, nor another user's file, nor hangs on
// a FIFO. It goes to the profile folder instead, as for a file that cannot be made.
TEST_F(TraceLog, ALinkOrAForeignFileUnderTheNameIsNeverWrittenOrCleared) {
    RegistrySetLogLevel(1);
    RegistrySetClearLogOnStart(1);
    const std::string victim = m_dir + "/victim";
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"a symbolic link", false,
         [&](const std::string& p) { std::filesystem::create_symlink(victim, p); }},
        {"a FIFO", false, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
        {"another user's file", true,
         [](const std::string& p) {
             // An ASSERT in here leaves only the lambda, not the test.
             writeFile(p, "theirs");
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;  // only root can give a file away
        const std::string planted = m_dir + "/shared-trace.log";
        // Removes a link itself, not the file it points to.
        std::filesystem::remove(planted);
        // Left over from the previous case, this file would satisfy the last check without any
        // fallback.
        std::filesystem::remove(m_home + "/chipterm32.log");
        writeFile(victim, "theirs");
        c.plant(planted);
        RegistrySetLogfileName(planted.c_str(), planted.size() + 1);

        ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
        LogClose();
        ASSERT_EQ(LogOpen(), 1);
        LogPrint(1, "x", "call|");
        LogClose();
        // Creating with clearing on, opening for an entry and clearing by call are the three ways
        // the planted name could be touched.
        LogClear();

        EXPECT_EQ(readFile(victim), "theirs");
        // Only the foreign file is read by its own name: the link would just lead to the victim
        // again, and opening a FIFO to read can block without a writer.
        if (c.needsRoot) EXPECT_EQ(readFile(planted), "theirs");
        EXPECT_TRUE(std::filesystem::exists(m_home + "/chipterm32.log"));
    }
}

TEST_F(TraceLog, ALogThatCannotBeMadeIsReportedOnceAndTracingGoesOn) {
    RegistrySetLogLevel(1);
    const std::string missing = m_dir + "/gone/trace.log";
    RegistrySetLogfileName(missing.c_str(), missing.size() + 1);
    // The fallback folder does not exist either, so LogCreate has nowhere left to go and returns
    // 0.
    setenv("USERPROFILE", (m_dir + "/no-profile").c_str(), 1);
    EXPECT_EQ(LogCreate(nullptr, nullptr), 0);
    // The failure was already reported by LogCreate; repeated calls must fail quietly, or every
    // traced call would bring up another message box.
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(LogOpen(), 0);
        EXPECT_EQ(LogPrint(1, "x", "lost"), 0);
        LogClose();
    }
    const auto shown = m_messages.messages();
    // ASSERT, because shown[0] below needs an element to exist.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Can't create logfile");
    EXPECT_EQ(shown[0].caption, "CHIPTERM32.DLL Message");
    EXPECT_EQ(shown[0].icon, zv::platform::MessageIcon::Warning);
}

TEST_F(TraceLog, ALogThatCannotBeOpenedLaterIsReportedOnce) {
    RegistrySetLogLevel(1);
    ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
    LogClose();
    // The file is replaced by something that cannot be opened for writing (a folder: root
    // ignores file modes).
    std::filesystem::remove(m_log);
    std::filesystem::create_directory(m_log);
    for (int call = 0; call < 3; ++call) EXPECT_EQ(LogOpen(), 0);
    const auto shown = m_messages.messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Can't open logfile <" + m_log + ">");
}

TEST_F(TraceLog, ClearReportsAFileThatCannotBeCleared) {
    RegistrySetLogLevel(1);
    ASSERT_EQ(LogCreate(nullptr, nullptr), 1);
    ASSERT_EQ(LogOpen(), 1);
    LogPrint(1, "x", "entry");
    // Clearing while the log is open must also move the write position back: if it stayed behind
    // the 5 characters of "entry", "after|" would follow a gap of zero bytes.
    LogClear();
    EXPECT_EQ(readFile(m_log), "");
    LogPrint(1, "x", "after|");  // the call goes on tracing into the emptied file
    LogClose();
    EXPECT_EQ(readFile(m_log), "after|");
    std::filesystem::remove(m_log);
    std::filesystem::create_directory(m_log);
    // The log is closed by now, so LogClear has to reach the file through its path, where it meets
    // a folder.
    LogClear();
    const auto shown = m_messages.messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Can't clear logfile <" + m_log + ">");
}

}  // namespace
