// The transaction log: where it lives, its set-up at load, and what each exchange writes.
#include <sys/stat.h>
#include <unistd.h>

#include "gk_fixture.h"
#include "zv/platform/msgbox.h"

namespace gk::testing {
namespace {

using TransactionFn = int (*)(const gk_api_data*, gk_api_result**);

TEST_F(GeldKarteTest, LoadWritesTheHeaderOnceIntoANewPrivateFile) {
    Load();
    const std::string header = Log();
    ASSERT_EQ(header, LogHeader());
    // 11 lines, each ending CR LF, in Windows-1252.
    size_t lines = 0;
    // Moves on by 2 after each hit, past the CR LF just counted.
    for (size_t at = header.find("\r\n"); at != std::string::npos;
         at = header.find("\r\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, 11u);
    // D6 is the single Windows-1252 byte for the capital O umlaut; a header stored as UTF-8 would
    // have two bytes here and fail.
    EXPECT_NE(header.find(" * WICHTIG: NICHT L\xD6SCHEN!"), std::string::npos);
    EXPECT_NE(header.find("enth\xE4lt wichtige Informationen, die Sie f\xFCr   *\r\n"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The second load finds the file and must leave it as it is, without a second header.
    Detach();
    Load();
    EXPECT_EQ(Log(), header);
}

TEST_F(GeldKarteTest, RecordsFollowTheStartAndEndRules) {
    struct Case {
        const char* what;
        TransactionFn fn;
        const char* reply;
        int result;
        std::string lines;
    };
    // START needs one of the two reads and a reply with tag 61 or 63. ENDE needs tag 63 together
    // with 62 00, except that the fini functions end without it: 63 02 AB CD 62 00 gives the line
    // AB CD and then ENDE. A body that cannot be split logs nothing, while an error code of 5
    // bytes keeps the record lines and only suppresses the end.
    const Case cases[] = {
        {"a read with data starts", gk_api_read_card_data, "61 01 AA 90 00", 0, kStart},
        {"the fast read too", gk_api_read_card_data_schnell, "61 01 AA 90 00", 0, kStart},
        {"a read with a final record but no data starts", gk_api_read_card_data,
         "63 02 01 02 90 00", 0, std::string(kStart) + "01 02 \r\n"},
        {"a read with a record only does not", gk_api_read_card_data, "62 01 0F 90 00", 0,
         "0F \r\n"},
        {"records in tag order 62, 63", gk_api_abbuchen_einleiten, "63 01 02 62 01 01 90 00", 0,
         "01 \r\n02 \r\n"},
        {"a final record with 62 00 ends", gk_api_abbuchen, "63 02 AB CD 62 00", 0,
         std::string("AB CD \r\n") + kEnde},
        {"a record with 62 00 does not", gk_api_abbuchen_ie, "62 01 AB 62 00", 0, "AB \r\n"},
        {"a final record with 90 00 does not", gk_api_abbuchen_iw, "63 01 AB 90 00", 0, "AB \r\n"},
        {"fini ends without records", gk_api_fini, "90 00", 0, kEnde},
        {"fini_i ends", gk_api_fini_i, "62 01 01 90 00", 0, std::string("01 \r\n") + kEnde},
        {"an empty record is an empty line", gk_api_abbuchen, "62 00 90 00", 0, "\r\n"},
        {"a malformed reply leaves no trace", gk_api_fini, "63 01 01 64 00 90 00", 3, ""},
        {"an error code of 5 bytes: records but no end", gk_api_fini,
         "63 01 01 60 05 01 02 03 04 05 62 00", 3, "01 \r\n"},
        {"a refusal is logged as it came", gk_api_abbuchen, "62 01 01 6A 80", 1, "01 \r\n"},
    };
    Load();
    gk_api_info* info = nullptr;
    ASSERT_EQ(gk_api_init("1.0.0", &info), GK_API_OK);
    const gk_api_data in{0, nullptr};
    for (const Case& c : cases) {
        // The cases share one growing log, so each compares only what was added behind this
        // offset.
        const size_t before = Log().size();
        m_terminal.reply(c.reply);
        gk_api_result* out = nullptr;
        EXPECT_EQ(c.fn(&in, &out), c.result) << c.what;
        EXPECT_EQ(Log().substr(before), c.lines) << c.what;
    }
}

TEST_F(GeldKarteTest, ErrorLogsItsRecordsAndAlwaysTheEnd) {
    Load();
    gk_api_info* info = nullptr;
    ASSERT_EQ(gk_api_init("1.0.0", &info), GK_API_OK);
    const uint8_t code[6] = {1, 2, 3, 4, 5, 6};
    gk_api_error_result* out = nullptr;
    struct Case {
        const char* reply;
        int result;
        std::string lines;
    };
    // Tag 62 is logged before tag 63 whatever their order in the reply, so 63 01 09 62 01 08 gives
    // 08 and then 09. The last case has an error code of 2 bytes: its record is kept, but no ENDE
    // line follows.
    const Case cases[] = {
        {"90 00", 0, kEnde},
        {"63 01 09 62 01 08 90 00", 0, std::string("08 \r\n09 \r\n") + kEnde},
        {"61 01 AA 90 00", 0, kEnde},
        {"62 01 08 60 02 01 02 90 00", 3, "08 \r\n"},
    };
    for (const Case& c : cases) {
        const size_t before = Log().size();
        m_terminal.reply(c.reply);
        EXPECT_EQ(gk_api_error(code, &out), c.result) << c.reply;
        EXPECT_EQ(Log().substr(before), c.lines) << c.reply;
    }
}

TEST_F(GeldKarteTest, ALogThatCannotBeCreatedLeavesTheLibraryAnsweringOneAndTheTerminalAlone) {
    // No folder can be created under /proc, whatever the user's rights. The configured path and
    // the default path beside the library both lie there, so the fallback fails as well.
    PutLogfileName("/proc/zv-no-such-folder/gk.log");
    m_place.modulePath = "/proc/zv-no-such-folder/libpursecard.so";
    // Claims that the default path is writable; otherwise the log would move to the per-user
    // folder, where it could be created.
    m_place.canWrite = [](const std::string&) { return true; };
    // Has to exist before Attach to catch the message box.
    zv::platform::MessageRecorder messages;
    Attach(m_place);
    EXPECT_FALSE(Usable());
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].text, "Can't create logfile");
    EXPECT_EQ(messages.messages()[0].caption, "GK_API.DLL Message");
    EXPECT_EQ(messages.messages()[0].icon, zv::platform::MessageIcon::Warning);

    gk_api_info* info = nullptr;
    gk_api_result* out = nullptr;
    gk_api_error_result* errorOut = nullptr;
    const gk_api_data in{0, nullptr};
    const uint8_t code[6] = {};
    EXPECT_EQ(gk_api_init("1.0.0", &info), GK_API_TERMINAL_FAILED);
    EXPECT_EQ(gk_api_read_card_data(&in, &out), GK_API_TERMINAL_FAILED);
    EXPECT_EQ(gk_api_error(code, &errorOut), GK_API_TERMINAL_FAILED);
    EXPECT_EQ(gk_api_close(), GK_API_TERMINAL_FAILED);
    // The calls must be refused before they reach the terminal: no port tried, no command sent and
    // no close.
    EXPECT_TRUE(m_terminal.initPorts().empty());
    EXPECT_TRUE(m_terminal.sent().empty());
    EXPECT_EQ(m_terminal.closes(), 0);
}

TEST_F(GeldKarteTest, LogLocationFollowsTheSettingAndTheRightsOfTheProcess) {
    const std::string beside = m_dir + "/lib/libpursecard.log";
    const std::string perUser = m_dir + "/data/zorva/libpursecard.log";
    const std::string configured = m_dir + "/logs/deep/gk.log";
    // value holds the registry bytes before the load and stored those expected afterwards; file is
    // the path the log must end up at.
    struct Case {
        const char* what;
        std::optional<std::string> value;  // nothing: no value
        bool besideWritable;
        bool readOnlyMachine;
        std::string file;
        std::optional<std::string> stored;
        bool header = true;  // the fallback after an unreachable path makes the file without one
    };
    // 305 bytes, well over the limit of 256.
    const std::string tooLong = "/" + std::string(300, 'x') + ".log";
    const std::string full256 = "/" + std::string(255, 'y');  // no terminator in 256 bytes
    // A relative or over-long value is passed over but stays in the registry, while a missing or
    // unreachable one is replaced by the default. That stored default names the path beside the
    // library even when the log itself goes to the per-user folder. With a read-only machine key
    // nothing is stored.
    const Case cases[] = {
        {"configured, folders made", configured + std::string(1, '\0'), true, false, configured,
         configured + std::string(1, '\0')},
        {"unterminated but short", configured, true, false, configured, configured},
        {"missing: beside the library, stored", std::nullopt, true, false, beside,
         beside + std::string(1, '\0')},
        {"per user where the library's folder is closed", std::nullopt, false, false, perUser,
         beside + std::string(1, '\0')},
        {"the stored default is redirected too", beside + std::string(1, '\0'), false, false,
         perUser, beside + std::string(1, '\0')},
        {"relative", std::string("gk.log"), true, false, beside, std::string("gk.log")},
        {"over-long", tooLong, true, false, beside, tooLong},
        {"256 bytes without a terminator", full256, true, false, beside, full256},
        {"a machine key the user cannot write still names the file",
         configured + std::string(1, '\0'), true, true, configured,
         configured + std::string(1, '\0')},
        {"nor gets the default", std::nullopt, true, true, beside, std::nullopt},
        {"unreachable: the default, stored", std::string("/proc/zv-none/x/gk.log"), true, false,
         beside, beside + std::string(1, '\0'), false},
    };
    for (const Case& c : cases) {
        // Each case starts without a registry or log files, since a file left by the case before
        // would already have its header.
        std::filesystem::remove_all(m_dir + "/registry");
        std::filesystem::remove_all(m_dir + "/logs");
        std::filesystem::remove_all(m_dir + "/data");
        std::filesystem::remove(beside);
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
        if (c.value) PutLogfileName(*c.value);
        // Set only after the value is stored, because PutLogfileName itself has to write to the
        // machine key.
        if (c.readOnlyMachine) setenv("ZV_REGISTRY_HKLM_READONLY", "1", 1);
        // Only the path beside the library can be denied, so besideWritable alone decides whether
        // the log moves to the per-user folder.
        m_place.canWrite = [&c, &beside](const std::string& p) {
            return p != beside || c.besideWritable;
        };
        Attach(m_place);
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
        EXPECT_TRUE(Usable()) << c.what;
        EXPECT_EQ(LogPath(), c.file) << c.what;
        // An expected empty text would also match a missing file; the stat below proves that the
        // file is there.
        EXPECT_EQ(ReadFile(c.file), c.header ? LogHeader() : "") << c.what;
        EXPECT_EQ(StoredLogfileName(), c.stored) << c.what;
        struct stat st {};
        ASSERT_EQ(stat(c.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        // The folder beside the library was made by SetUp, so the 0700 rule is checked only for
        // folders that the library creates.
        if (c.file != beside) {
            ASSERT_EQ(stat(std::filesystem::path(c.file).parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
        }
    }
}

TEST(LogPaths, TheDefaultTakesLogForTheExtensionOfTheLibrarysName) {
    EXPECT_EQ(DefaultLogPath("/usr/lib/libpursecard.so"), "/usr/lib/libpursecard.log");
    // The dot in the folder name z.v must not count as the start of an extension, so .log is
    // appended to the whole name.
    EXPECT_EQ(DefaultLogPath("/opt/z.v/libpursecard"), "/opt/z.v/libpursecard.log");
    // Only the part after the last dot is replaced, so .so stays.
    EXPECT_EQ(DefaultLogPath("/opt/libpursecard.so.1"), "/opt/libpursecard.so.log");
}

}  // namespace
}  // namespace gk::testing
