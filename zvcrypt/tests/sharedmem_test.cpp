/*
 * Exercises named shared memory and its file-backed relative against real operating system
 * objects. The results are checked from outside the object under test as well as through its own
 * getters: with stat on the object's path, through a second view or a forked child, or by reading
 * the stored file back. Header offsets are read as raw little-endian bytes, so the tests pin the
 * layout itself. Expected failures run with stderr captured, and a capture has to be ended before
 * the next one starts.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "TempDir.h"
#include "zv/testsupport/fork.h"
#include "zvcrypt/SharedMemory.h"

using namespace zvcrypt;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// A name of its own for each test, so that parallel tests never meet.
std::string uniqueName(const char* tag) {
    // The process id is that of the caller, so a test builds the name before it forks; a child
    // calling this itself would get a different name and miss the parent's object.
    return std::string("zvtest-") + tag + "-" + std::to_string(getpid());
}

// On Linux, POSIX shared memory objects show up as files under /dev/shm, which lets plain stat
// check their mode, size and existence.
std::string objectPath(const std::string& name) {
    return "/dev/shm/zv-" + std::to_string(geteuid()) + "-" + name;
}

// The top byte is cast before its shift because a value of 0x80 or more, shifted by 24 as a signed
// int, would not fit. Bytes 2C 04 00 00 give 0x042C, which is 1068.
uint32_t le32At(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Runs body in a forked child and returns its exit code.
int inChild(const std::function<int()>& body) {
    // A failed gtest expectation in the child would not reach the parent's results, so bodies
    // return a different number per failed check and the parent compares the code with 0.
    return zv::testsupport::exitStatus(zv::testsupport::forkChild(body));
}

}  // namespace

TEST(SharedMemoryCreate, SizesAndHeader) {
    const std::string name = uniqueName("size");
    SharedMemory plain(false, false);
    ASSERT_TRUE(plain.create(name.c_str(), 10, 384));
    // A request for 10 bytes is raised to 1024.
    EXPECT_EQ(plain.capacity(), 1024u);
    EXPECT_EQ(plain.used(), 0u);
    struct stat st {};
    ASSERT_EQ(stat(objectPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // private to the user, whatever the caller's mode
    EXPECT_EQ(st.st_size, 1024);

    const std::string headerName = uniqueName("header");
    SharedMemory header(false, true);
    ASSERT_TRUE(header.create(headerName.c_str(), 1024, 384));
    // The 44 header bytes come on top of the request: 1024 + 44 = 1068.
    EXPECT_EQ(header.capacity(), 1068u);
    const uint8_t* h = header.data();
    EXPECT_EQ(le32At(h + 4), 666u);
    EXPECT_EQ(le32At(h + 8), 44u);
    // Offset 12 holds the payload length without the header, so it is 0 here while used() below
    // already reports 44.
    EXPECT_EQ(le32At(h + 12), 0u);
    EXPECT_EQ(le32At(h + 16), 1068u);
    EXPECT_EQ(le32At(h + 24), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(header.used(), 44u);
}

TEST(SharedMemoryCreate, ExistingNameFails) {
    const std::string name = uniqueName("exists");
    SharedMemory first(false, false);
    // Stays in scope for the whole test, so the name is still taken when the second create runs.
    ASSERT_TRUE(first.create(name.c_str(), 1024, 384));
    SharedMemory second(false, false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.create(name.c_str(), 1024, 384));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.lastError(), 183);
    const std::string text = second.statusText();
    EXPECT_THAT(text, StartsWith("SharedMemory::create(" + name + ", 1024)"));
    EXPECT_THAT(text, HasSubstr("SharedMemory.cpp:"));
    EXPECT_THAT(text, HasSubstr(" : CreateFileMapping failed : Error Cannot create a file when "
                                "that file already exists."));
    EXPECT_FALSE(second.isOpen());
}

TEST(SharedMemoryOpen, FailuresThrowOrReturn) {
    const std::string name = uniqueName("missing");
    SharedMemory returning(false, false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(returning.open(name.c_str(), 1024));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), StartsWith("<-Error:SharedMemory::open("));
    EXPECT_EQ(returning.lastError(), 2);

    SharedMemory throwing(false, false);
    throwing.setThrowExceptions(true);
    try {
        throwing.open(name.c_str(), 1024);
        // Reached only if open returns normally; FAIL leaves the test without throwing, so the
        // handler below does not see it.
        FAIL() << "no exception";
    } catch (const zvCryptException& e) {
        EXPECT_THAT(e.what(), StartsWith("SharedMemory::open("));
        EXPECT_THAT(e.what(), HasSubstr("OpenFileMapping failed : Error The system cannot find"));
        EXPECT_EQ(e.getCode(), 2);
    }
    // In throwing mode the message and code travel in the exception, and the object's own status
    // keeps its no-error values.
    EXPECT_STREQ(throwing.statusText(), "No Error");
    EXPECT_EQ(throwing.lastError(), 1);
    EXPECT_TRUE(throwing.close());  // not open: fine
}

TEST(SharedMemoryOpen, RefusesObjectsItCannotTrust) {
    struct Case {
        const char* tag;
        mode_t mode;
        off_t size;
        uint32_t askFor;
        int code;
    } cases[] = {
        {"small", 0600, 512, 1024, 122},  // smaller than asked for: never map past its end
        {"open", 0644, 1024, 1024, 5},    // others may write it: not our card data
        {"empty", 0600, 0, 1024, 122},    // a creator that has not sized it yet
        {"zero", 0600, 1024, 0, 87},
    };
    for (const auto& c : cases) {
        const std::string name = uniqueName(c.tag);
        const std::string object = "/zv-" + std::to_string(geteuid()) + "-" + name;
        // Made with raw calls so that mode and size can be set freely. The raw name carries the
        // leading slash and the user id prefix, while open takes just the short name.
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // Set explicitly because the mode given to shm_open is filtered by the umask, whereas
        // fchmod applies exactly the bits listed.
        fchmod(fd, c.mode);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
        SharedMemory m(false, false);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m.open(name.c_str(), c.askFor)) << c.tag;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.lastError(), c.code) << c.tag;
        shm_unlink(object.c_str());
    }
    SharedMemory bad(false, false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad.create("../etc/x", 1024, 384));
    EXPECT_FALSE(bad.create("", 1024, 384));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.lastError(), 123);
}

TEST(SharedMemoryAdd, FillsUpAndRefusesMore) {
    const std::string name = uniqueName("add");
    SharedMemory m(false, false);
    ASSERT_TRUE(m.create(name.c_str(), 1024, 384));
    std::string block(1000, 'a');
    ASSERT_TRUE(m.add(block.data(), 1000));
    EXPECT_EQ(m.freeSpace(), 24u);
    testing::internal::CaptureStderr();
    // 1000 of 1024 bytes are taken, so 25 is one too many; the block is refused whole, not cut to
    // the 24 that fit.
    EXPECT_FALSE(m.add(block.data(), 25));
    EXPECT_EQ(m.lastError(), -4);
    EXPECT_THAT(m.statusText(), HasSubstr("Memory is Full and not growable ( Required length = 25 "
                                          "FreeSpace on SharedMemory = 24 :-p !!!"));
    EXPECT_FALSE(m.add(nullptr, 3));
    EXPECT_THAT(m.statusText(), HasSubstr("Error NULL Pointer!:-o"));
    EXPECT_FALSE(m.add("x", 0));
    EXPECT_THAT(m.statusText(), HasSubstr("Error NULL Pointer!:-/"));
    testing::internal::GetCapturedStderr();
    // Fitting exactly 24 bytes also shows that the three refused calls left the fill level alone.
    EXPECT_TRUE(m.add(block.data(), 24));
    EXPECT_EQ(m.freeSpace(), 0u);
    EXPECT_EQ(m.length(), 1024u);
}

TEST(SharedMemoryPeer, ForkedProcessSeesTheSameBytes) {
    const std::string name = uniqueName("peer");
    SharedMemory mine(false, false);
    ASSERT_TRUE(mine.create(name.c_str(), 1024, 384));
    // Comes before the copy because setLength zero-fills from the new length onward; a shorter
    // length set afterwards would wipe data.
    mine.setLength(1024);
    std::memcpy(mine.data(), "card data", 9);

    // The child opens the mapping by name, as another process of the signature API would.
    const int rc = inChild([&] {
        SharedMemory theirs(false, false);
        if (!theirs.open(name.c_str(), 1024)) return 1;
        if (theirs.capacity() != 1024) return 2;
        if (std::memcmp(theirs.data(), "card data", 9) != 0) return 3;
        // Written well past the 9 bytes of the parent's text; the parent finds it after the child
        // has ended, so the view is shared in both directions.
        std::memcpy(theirs.at(100), "reply", 5);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::memcmp(mine.at(100), "reply", 5), 0);
}

TEST(SharedMemoryPeer, HeaderUsedFieldIsLoadedAndBounded) {
    const std::string name = uniqueName("hpeer");
    SharedMemory mine(false, true);
    ASSERT_TRUE(mine.create(name.c_str(), 1024, 384));
    std::string payload(100, 'p');
    ASSERT_TRUE(mine.add(payload.data(), 100));
    EXPECT_EQ(le32At(mine.data() + 12), 100u);

    const int rc = inChild([&] {
        SharedMemory theirs(false, true);
        if (!theirs.open(name.c_str(), 1024)) return 1;
        // The two getters differ by the header: 100 payload bytes + 44 = 144.
        if (theirs.length() != 100 || theirs.used() != 144) return 2;
        // The object has 1068 bytes, but this view is 1024 in total, which leaves 1024 - 44 = 980
        // for payload.
        if (theirs.capacity() != 1024) return 3;  // the header counts against the opener's size
        return 0;
    });
    EXPECT_EQ(rc, 0);

    // A used field past the capacity is not believed.
    uint8_t* used = mine.data() + 12;
    // Little-endian 0x7FFFFFFF, the largest signed 32-bit value, so adding the 44 header bytes to
    // it in signed arithmetic would overflow.
    used[0] = 0xFF;
    used[1] = 0xFF;
    used[2] = 0xFF;
    used[3] = 0x7F;
    const int rc2 = inChild([&] {
        SharedMemory theirs(false, true);
        if (!theirs.open(name.c_str(), 1024)) return 1;
        // The open itself still succeeds; the bad field shows as zero lengths, with used() at 0
        // rather than 44, and an invalid header.
        if (theirs.length() != 0 || theirs.used() != 0 || theirs.hasValidHeader()) return 2;
        return 0;
    });
    EXPECT_EQ(rc2, 0);
}

TEST(SharedMemoryPeer, ObjectLivesUntilTheLastUserCloses) {
    const std::string name = uniqueName("life");
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    auto mine = std::make_unique<SharedMemory>(false, false);
    ASSERT_TRUE(mine->create(name.c_str(), 1024, 384));
    const pid_t pid = fork();
    if (pid == 0) {
        SharedMemory theirs(false, false);
        const char ok = theirs.open(name.c_str(), 1024) ? 'o' : 'x';
        write(toParent[1], &ok, 1);
        char go;
        // Blocks until the parent writes its byte, which keeps this view open while the parent
        // checks that the object survived.
        read(toChild[0], &go, 1);  // the parent has closed its copy
        theirs.close();
        write(toParent[1], &ok, 1);
        // Skips destructors and exit handlers, so the inherited copy of the parent's object is not
        // torn down here and the child does not run on into the test framework.
        _exit(0);
    }
    char c = 0;
    // Waits until the child has the object open; resetting earlier could make the parent the last
    // user and remove the name too soon.
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    mine.reset();  // the forked copy of this object must not remove the parent's
    struct stat st {};
    EXPECT_EQ(stat(objectPath(name).c_str(), &st), 0) << "the child still holds it";
    write(toChild[1], "g", 1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    int status = 0;
    // The child must be completely gone before the path is checked for the last time.
    waitpid(pid, &status, 0);
    EXPECT_NE(stat(objectPath(name).c_str(), &st), 0) << "the last close removes it";
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST(SharedMemoryRemove, ZeroesAndUnmaps) {
    const std::string name = uniqueName("remove");
    SharedMemory keeper(false, false);
    ASSERT_TRUE(keeper.create(name.c_str(), 1024, 384));
    keeper.setLength(1024);
    std::memset(keeper.data(), 'k', 1024);
    SharedMemory other(false, false);
    ASSERT_TRUE(other.open(name.c_str(), 1024));
    other.setLength(16);  // zero-fills from 16 on: setLength owns the rest of the view
    // Bytes 0 to 15 still hold 'k' after setLength(16), so the zeros found there through the other
    // view can only come from remove.
    EXPECT_TRUE(other.remove());
    EXPECT_FALSE(other.isOpen());
    EXPECT_EQ(keeper.data()[0], 0);
    EXPECT_EQ(keeper.data()[15], 0);
    EXPECT_TRUE(other.close());
}

TEST(MemFile, BackedByAFileNamedAfterIt) {
    TempDir dir;
    const std::string path = dir.file("trace.mem");
    {
        MemFile f(false, true);
        ASSERT_TRUE(f.create(path.c_str(), 10));
        EXPECT_EQ(f.capacity(), 1068u);
        ASSERT_TRUE(f.add("hello", 5));
        uint8_t marker[2] = {'E', 'B'};
        // Two bytes at offset 0 sit ahead of the field at offset 4, so the marker does not disturb
        // the stored length; 0 means success.
        EXPECT_EQ(f.setHeaderValue(0, marker, 2), 0);
        EXPECT_TRUE(f.close());
    }
    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 1068u);
    EXPECT_EQ(bytes.substr(0, 2), "EB");
    EXPECT_EQ(bytes.substr(44, 5), "hello");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    MemFile again(false, true);
    // The opener's size includes the header, so the full 1068 is asked for, not the 1024 of
    // payload room.
    ASSERT_TRUE(again.open(path.c_str(), 1068));
    EXPECT_EQ(again.length(), 5u);  // continues after the stored payload
    // Lands at offset 44 + 5 = 49, right behind "hello", which is why 11 bytes from 44 read as one
    // text.
    ASSERT_TRUE(again.add(" world", 6));
    again.close();
    EXPECT_EQ(readFile(path).substr(44, 11), "hello world");

    MemFile missing(false, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.open(dir.file("none").c_str(), 1024));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("CreateFile failed : Error "));
}
