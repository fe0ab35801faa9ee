/*
 * Checks file access against real files in temporary folders, first through zvFile and then
 * through zvIOMemFile, which writes behind a header. The tests drive an object through open or
 * create, write, seek and close, then read the file back by path to see what reached the disk.
 * Return values matter as much as contents, because failures are reported through 0, -1, -4 or
 * false. Where a refused call may log, stderr is captured to keep the test output quiet.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TempDir.h"
#include "zvcrypt/zvIO.h"

using namespace zvcrypt;

namespace {
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
}  // namespace

// Runs each open kind against a present or missing file. Writing "new" over "oldxx" tells the
// modes apart: truncating leaves "new", writing from the start leaves "newxx", and appending
// leaves "oldxxnew". Kind 9 is expected to act like kind 0.
TEST(FileOpenKinds, Table) {
    struct Case {
        int kind;
        bool exists;
        bool opens;
        std::string afterWrite;  // file contents after writing "new"
    } cases[] = {
        {1, true, true, "new"},                                  // create, truncate
        {1, false, true, "new"},   {2, true, true, "newxx"},     // read and write from the start
        {2, false, false, ""},     {3, true, true, "oldxxnew"},  // append
        {3, false, true, "new"},                                 // creates a missing file
        {4, true, false, "oldxx"},                               // only if new
        {4, false, true, "new"},   {0, true, true, "oldxx"},     // read only: the write fails
        {9, true, true, "oldxx"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps a file made by an earlier case from turning a
        // missing-file case into an existing one.
        TempDir dir;
        const std::string path = dir.file("f");
        if (c.exists) writeText(path, "oldxx");
        zvFile f;
        EXPECT_EQ(f.open(path.c_str(), c.kind, 0600), c.opens) << "kind " << c.kind;
        if (f.isOpen()) {
            const int n = f.write("new", 3);
            // A read-only file opens but its write returns 0, and writeFailed() must agree with
            // that result.
            EXPECT_EQ(f.writeFailed(), n == 0) << "kind " << c.kind;
            f.close();
        }
        // For kind 2 with a missing file nothing is created, and the expected text is then empty.
        EXPECT_EQ(readFile(path), c.afterWrite) << "kind " << c.kind << " exists " << c.exists;
    }
}

TEST(FileCreate, ExclusiveKeepsThePreviousDescriptor) {
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    writeText(b, "there");
    zvFile f;
    ASSERT_TRUE(f.create(a.c_str(), true, 0600));
    // The second create fails because b exists and overwriting is off. The object must go on using
    // a, which the following write proves.
    EXPECT_FALSE(f.create(b.c_str(), false, 0600));
    EXPECT_TRUE(f.isOpen());
    EXPECT_EQ(f.write("kept", 4), 4);
    f.close();
    EXPECT_EQ(readFile(a), "kept");
    EXPECT_EQ(readFile(b), "there");
    // With overwriting on, the same call succeeds and empties b, so "there" is gone without a
    // single write.
    EXPECT_TRUE(f.create(b.c_str(), true, 0600));
    f.close();
    EXPECT_EQ(readFile(b), "");
}

TEST(FileSeek, OriginsAndFailures) {
    TempDir dir;
    const std::string path = dir.file("s");
    writeText(path, "0123456789");
    zvFile f;
    ASSERT_TRUE(f.open(path.c_str(), 2, 0600));
    EXPECT_EQ(f.seek(4, 0), 4);
    EXPECT_EQ(f.seek(-1, 0), -1);  // refused with a log record
    // The position is 4 here, so one step back gives 3; the next call adds 2 to that and gives 5.
    EXPECT_EQ(f.seek(-1, 1), 3);   // relative -1 goes to the system
    EXPECT_EQ(f.seek(2, 7), 5);    // unknown origin: from the current position
    EXPECT_EQ(f.seekToEnd(0), 10);
    EXPECT_EQ(f.tell(), 10);
    EXPECT_TRUE(f.eof());
    EXPECT_EQ(f.seek(2, 0), 2);
    EXPECT_FALSE(f.eof());
    EXPECT_EQ(f.length(), 10);
    EXPECT_EQ(f.tell(), 2);  // length() leaves the position
    char buf[4] = {};
    // Reading starts at 2, where the earlier seek left it. The zeroed fourth byte of buf ends the
    // string for the comparison.
    EXPECT_EQ(f.read(buf, 3), 3);
    EXPECT_STREQ(buf, "234");
    EXPECT_TRUE(f.flush());
    EXPECT_TRUE(f.writeBlob(Blob("ab")));
}

TEST(FileClosed, EveryOperationFailsCleanly) {
    zvFile f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.write("x", 1), 0);
    EXPECT_FALSE(f.writeFailed());  // nothing was tried
    EXPECT_TRUE(f.eof());
    EXPECT_EQ(f.seek(0, 0), -1);
    EXPECT_EQ(f.tell(), -1);
    EXPECT_EQ(f.length(), -1);
    EXPECT_FALSE(f.flush());
    // The null buffer shows that a closed file returns before it would touch the caller's memory.
    EXPECT_EQ(f.read(nullptr, 3), 0);
    EXPECT_TRUE(f.close());
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(f.open("/nonexistent-folder/x", 1, 0600));
}

TEST(FileAttach, TakesAndGivesUpDescriptors) {
    TempDir dir;
    const int fd = ::open(dir.file("d").c_str(), O_CREAT | O_RDWR, 0600);
    zvFile f;
    f.attach(fd);
    EXPECT_EQ(f.descriptor(), fd);
    // After detach the descriptor belongs to the caller again, which is why the test closes it
    // itself.
    f.detach();
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(::write(fd, "x", 1), 1);  // detach did not close it
    ::close(fd);
}

TEST(MemoryFileIO, WritesAfterTheHeaderUntilFull) {
    TempDir dir;
    const std::string path = dir.file("m");
    zvIOMemFile m(1024);
    ASSERT_TRUE(m.create(path.c_str(), true, 0600));
    EXPECT_EQ(m.tell(), 0);
    const std::string block(1000, 'b');
    EXPECT_EQ(m.write(block.data(), 1000), 1000);
    EXPECT_EQ(m.tell(), 1000);
    testing::internal::CaptureStderr();
    // 1000 + 100 exceeds the 1024 bytes of room, so the block is refused whole. The position stays
    // at 1000, and the 24 bytes written next fill the room exactly.
    EXPECT_EQ(m.write(block.data(), 100), -4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.write(block.data(), 24), 24);
    EXPECT_EQ(m.seek(0, 0), 0);
    EXPECT_EQ(m.write("head", 4), 4);
    EXPECT_EQ(m.seek(2, 2), 2);  // back from the end
    // 5000 lies beyond the 1024 bytes of room, so the seek is refused.
    EXPECT_EQ(m.seek(5000, 0), -1);
    EXPECT_EQ(m.writeMarker(0, "EB", 2), 0);
    char marker[2] = {};
    EXPECT_EQ(m.read(marker, 2), 2);  // reads start at the view: the marker field
    EXPECT_EQ(std::string(marker, 2), "EB");
    m.flush();
    m.close();
    const std::string bytes = readFile(path);
    EXPECT_EQ(bytes.substr(0, 2), "EB");
    EXPECT_EQ(bytes[4], '\x9a');  // the header survives every seek and write
    // Position 0 of the object is byte 44 of the file, behind the header, so "head" lands there
    // and not on the marker.
    EXPECT_EQ(bytes.substr(44, 4), "head");
}
