/*
 * Checks the logging side of the library: debug output on stderr, error texts and codes, the
 * logger with its file, memory-file and sink outputs, and the module information texts. Most
 * logger tests build their own zvLogger, set its target and level mask before the first record,
 * and then search the written text for fragments. State outside the logger matters too: the last
 * error, the USERPROFILE variable and the current folder are set by the tests themselves. Stderr
 * is captured wherever the output is checked or would only be noise.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"
#include "zvcrypt/zvError.h"
#include "zvcrypt/zvLog.h"
#include "zvcrypt/zvModule.h"

using namespace zvcrypt;
using testing::HasSubstr;

// An existing line end is completed or kept, never doubled: "abc", "abc\n" and "abc\r\n" come out
// the same, and an empty text still gives one line end.
TEST(DebugOut, EndsEveryLineWithCrLf) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "abc\r\n"}, {"abc\n", "abc\r\n"}, {"abc\r\n", "abc\r\n"}, {"", "\r\n"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        zvDebugOut("%s", c.in);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out);
    }
    zvSetLastError(5);
    testing::internal::CaptureStderr();
    zvDebugOut("%d", 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(zvGetLastError(), 5);  // the debug output leaves the last error alone
}

TEST(ErrorTexts, SystemTextsWithoutLineEnd) {
    // The last error is thread state read by zvLastErrorText; the caption passed there does not
    // show up in the returned text.
    zvSetLastError(ZV_ERROR_ALREADY_EXISTS);
    EXPECT_STREQ(zvLastErrorText("caption"), "Cannot create a file when that file already exists.");
    EXPECT_EQ(zvLastErrorCode(), 183);
    EXPECT_STREQ(zvErrorText(2), "The system cannot find the file specified.");
    EXPECT_STREQ(zvErrorText(987654), "");  // no text: empty
    struct Case {
        int err;
        int code;
    } cases[] = {{ENOENT, 2}, {EACCES, 5}, {EEXIST, 183}, {ENOMEM, 8}, {EINVAL, 87}, {EXDEV, 31}};
    for (const auto& c : cases) EXPECT_EQ(zvErrnoToError(c.err), c.code) << c.err;
}

TEST(ProcessLogger, DefaultSettingsWriteNoFile) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // Without a profile folder the log would go to the current folder, so the test moves into an
    // empty one where a stray file would be noticed.
    std::filesystem::current_path(dir.path());
    testing::internal::CaptureStderr();
    // With default settings the error record is dropped while the record with flags 0 passes, so
    // the two are captured separately.
    zvLogRecord("test", 1, ZV_LOG_ERROR, "secret-free error record");
    const std::string dropped = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    zvLogRecord("test", 2, 0, "passes the filters");
    const std::string passed = testing::internal::GetCapturedStderr();
    // The old folder is restored before the checks, and before TempDir goes out of scope, so that
    // later tests do not run in a folder that may be gone.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(dropped, "");
    // "(nil)" is how glibc prints a null pointer with %p: the record passed the filters but there
    // was no file object to write to.
    EXPECT_THAT(passed, HasSubstr("m_pSzvIO=(nil)==0||m_pSzvIO->open("));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LoggerPath, FromProfileOrCurrentFolder) {
    setenv("USERPROFILE", "/home/someone", 1);
    {
        zvLogger logger;
        EXPECT_STREQ(logger.path(), "/home/someone/zv.log");
    }
    // An empty variable counts like a missing one: the path falls back to "./" instead of becoming
    // "/zv.log".
    setenv("USERPROFILE", "", 1);
    {
        zvLogger::Settings s;
        s.addProcessId = true;
        zvLogger logger(s);
        // The process id is put behind the complete default name and followed by a second ".log",
        // so process 42 would use "./zv.log-42.log".
        EXPECT_EQ(std::string(logger.path()), "./zv.log-" + std::to_string(getpid()) + ".log");
    }
    unsetenv("USERPROFILE");
    zvLogger logger;
    EXPECT_STREQ(logger.path(), "./zv.log");
}

namespace {

struct CapturingSink : zvLogSink {
    struct Entry {
        std::string source;
        int line;
        uint32_t flags;
        std::string text;
    };
    std::vector<Entry> entries;
    // Keeps copies, so the entries do not depend on how long the logger's texts live. Null
    // pointers become empty strings, because building a std::string from null is not allowed.
    void record(const char* source, int line, uint32_t flags, const char* text) override {
        entries.push_back({source ? source : "", line, flags, text ? text : ""});
    }
};

}  // namespace

TEST(Logger, WritesFramesAndRecordsToAPrivateFile) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    {
        zvLogger logger;
        logger.setFileName(path.c_str());
        // Setting every bit lets records of any level through, which the default mask would not.
        logger.setLevelMask(~0u);
        logger.log("dir\\zvTest", 12, 0, "hello");
        logger.log(nullptr, 0, 0, "continued");
        // The pending error is attached to the next record as "[OS Error=(183=b7)=...", the code
        // in decimal and in hex.
        logger.setPendingError(183);
        logger.log("zvTest", 13, ZV_LOG_ERROR, "failed");
    }
    const std::string text = readFile(path);
    EXPECT_EQ(text.substr(0, 2), "EB");
    EXPECT_THAT(text, HasSubstr("createlog();\r\nioFileType(\"class zvcrypt::zvFile\");\r\n"));
    EXPECT_THAT(text, HasSubstr("log( starttime=\""));
    // 10 characters in a width of 20 get 10 of the pad; 6 characters get the whole pad of 11.
    EXPECT_THAT(text, HasSubstr("\r\n\t\t\t\t\t\t    dir\\zvTest(  12): hello\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\n\t\t\t\t\t\t     zvTest(  13): failed\r\n"));
    EXPECT_THAT(text, HasSubstr("continued\r\n"));
    EXPECT_THAT(text, HasSubstr("\t\t******* [infoThread=nothing found]\r\n"));
    EXPECT_THAT(text, HasSubstr("[OS Error=(183=b7)=Cannot create a file when that file already "
                                "exists.]\r\n"));
    EXPECT_THAT(text, HasSubstr("end(endtime=\""));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The log is created readable and writable by its owner alone, since records may hold private
    // details.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second logger on the same path finds the file already there and opens its part with
    // "continuelog();" instead of "createlog();".
    zvLogger again;
    again.setFileName(path.c_str());
    again.setLevelMask(~0u);
    again.log("zvTest", 14, 0, "second run");
    const std::string more = readFile(path);
    EXPECT_THAT(more, HasSubstr("continuelog();"));
    EXPECT_THAT(more, HasSubstr("zvTest(  14): second run"));
}

TEST(Logger, FiltersByLevelMask) {
    TempDir dir;
    zvLogger logger;
    logger.setFileName(dir.file("f.log").c_str());
    // With this mask a record needs the error level to pass; 0x81000000 does not match it and must
    // leave no trace in the file.
    logger.setLevelMask(ZV_LOG_ERROR);
    logger.log("zvTest", 1, 0x81000000, "dropped");
    logger.log("zvTest", 2, ZV_LOG_ERROR, "kept");
    const std::string text = readFile(dir.file("f.log"));
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_THAT(text, HasSubstr("kept"));
}

TEST(Logger, MemoryFileWrapsAfterItsHeader) {
    TempDir dir;
    const std::string path = dir.file("ring.log");
    zvLogger::Settings s;
    // Kind 2 selects the memory file. It has 1024 bytes for records, which 60 records with their
    // frames overrun, so writing has to start over behind the 44-byte header.
    s.outputKind = 2;
    s.memoryFileSize = 1024;
    zvLogger logger(s);
    logger.setFileName(path.c_str());
    logger.setLevelMask(~0u);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 60; ++i) logger.log("zvTest", i + 1, 0, "a record");
    testing::internal::GetCapturedStderr();
    const std::string text = readFile(path);  // the mapping is shared with the file
    ASSERT_EQ(text.size(), 1024u + 44u);      // never grows
    EXPECT_EQ(text.substr(0, 2), "EB");       // marker in the header
    // The two bytes are stored low byte first: 0x9A and 0x02 give 0x029A, which is 666. The casts
    // keep 0x9A from turning negative where char is signed.
    EXPECT_EQ(static_cast<uint8_t>(text[4]) | static_cast<uint8_t>(text[5]) << 8, 666);
    // The last record wrapped round and is followed by the trailer that the next overwrites.
    EXPECT_THAT(text, HasSubstr("zvTest(  60): a record\r\n\";\r\n\r\n\r\nEOF(lastlogtime="));
    const uint32_t used = static_cast<uint8_t>(text[12]) | static_cast<uint8_t>(text[13]) << 8;
    // The count at byte 12 ends right after the last record. The trailer then starts with a quote,
    // a semicolon and three line ends, 2 + 3 * 2 = 8 characters, before "EOF".
    EXPECT_EQ(text.find("EOF(lastlogtime="), 44 + used + 8);
}

TEST(Logger, SinkReceivesRecordsAndFrames) {
    // Declared outside the logger's scope so that it outlives the logger, which holds just a
    // pointer to it.
    CapturingSink sink;
    {
        zvLogger logger;
        logger.setSink(&sink);
        logger.setLevelMask(~0u);
        logger.log("src", 7, 0, "to the sink");
        // Detaching the sink first keeps whatever the logger does at its end out of the entries,
        // so exactly the one record is expected.
        logger.setSink(nullptr);
    }
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].source, "src");
    EXPECT_EQ(sink.entries[0].line, 7);
    EXPECT_EQ(sink.entries[0].text, "to the sink");
}

TEST(ModuleInfo, NamesVersionsAndModuleList) {
    // True asks for the bare program name, false for the full path, which therefore starts with a
    // slash.
    const std::string program = zvModuleFileName(nullptr, true).text();
    EXPECT_EQ(program, "zvcrypt_tests");
    const std::string full = zvModuleFileName(nullptr, false).text();
    EXPECT_EQ(full.front(), '/');
    const std::string modules = zvProcessModules(getpid());
    EXPECT_THAT(modules, HasSubstr("zvcrypt_tests (Ver - )]\r\n"));
    // No process has the id -1, and the result is an empty text rather than null.
    EXPECT_STREQ(zvProcessModules(-1), "");
    const std::string banner = zvFileVersion("/x/lib.so", 2, "extra");
    EXPECT_THAT(banner,
                testing::StartsWith("/x/lib.so Version: \r\n\textra\r\n\t[zvcrypt Module]"));
    EXPECT_THAT(banner, HasSubstr("taken from header: include/zvcrypt/Version.h]$"));
    EXPECT_STREQ(zvFileVersion("/x/lib.so", 1, nullptr), "");
    EXPECT_STREQ(zvModuleInfoText(), "-");
}
