/*
 * Checks the life of a named shared memory object from create to removal, using several handles in
 * one process and forked children. Each handle counts as a holder through its shared lock on the
 * presence byte, and a handle that can turn this lock exclusive is alone and removes the object.
 * The tests look at the result from outside as well, through /dev/shm and the process's own memory
 * map. They also cover refused sizes, permissions and arguments.
 */
#include "zv/platform/sharedmem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "zv/testsupport/fork.h"

using namespace zv::platform;
using namespace zv::testsupport;

namespace {

class SharedMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv-shm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        // Objects are machine-global under /dev/shm: keep parallel runs apart.
        m_name = "ZORVA_BNKSEALAPI-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        // Removes what a failed test may have left behind. The result is ignored because the name
        // is normally gone already, the test's own handles having closed before this runs.
        shm_unlink(SharedMemory::objectName(m_name).c_str());
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_dir);
    }
    bool exists() const {
        // The object name begins with a slash, so appending it to /dev/shm gives the full path.
        return std::filesystem::exists("/dev/shm" + SharedMemory::objectName(m_name));
    }
    // Linux lists a mapped shared memory object by its path in /proc/self/maps, so this finds a
    // leaked mapping even when no handle refers to it any more.
    bool mappedHere() const {
        std::ifstream maps("/proc/self/maps");
        const std::string object = SharedMemory::objectName(m_name);
        for (std::string line; std::getline(maps, line);) {
            if (line.find(object) != std::string::npos) return true;
        }
        return false;
    }
    std::string m_dir;
    std::string m_name;
};

}  // namespace

TEST_F(SharedMemoryTest, AForkedPeerSeesAndChangesTheSameBytes) {
    SharedMemory mem;
    ASSERT_EQ(mem.create(m_name, 1024), 0);
    ASSERT_EQ(mem.size(), 1024u);
    EXPECT_EQ(mem.data()[0], 0);
    std::memcpy(mem.data(), "\x01\x02\x03\x04", 4);

    // Each return value names the step that failed, as the parent only sees the exit status.
    const pid_t child = forkChild([&] {
        SharedMemory peer;
        if (peer.open(m_name, 1024) != 0) return 1;
        if (std::memcmp(peer.data(), "\x01\x02\x03\x04", 4) != 0) return 2;
        if (SharedMemory().create(m_name, 1024) != EEXIST) return 3;
        peer.data()[100] = 0xA5;
        peer.close();
        return 0;
    });
    EXPECT_EQ(exitStatus(child), 0);
    EXPECT_EQ(mem.data()[100], 0xA5);
    EXPECT_TRUE(exists());  // the peer's close left it to us
}

TEST_F(SharedMemoryTest, AnExistingObjectSmallerThanAskedIsRefusedUnmapped) {
    SharedMemory owner;
    ASSERT_EQ(owner.create(m_name, 512), 0);
    // 513 is the smallest request a 512-byte object must refuse. The size is checked before mmap,
    // so a refusal leaves no mapping, and owner's hold keeps the object alive between cases.
    struct Case {
        std::size_t asked;
        int result;
    } const cases[] = {{1024, EINVAL}, {513, EINVAL}, {512, 0}, {100, 0}};
    for (const auto& c : cases) {
        SharedMemory other;
        EXPECT_EQ(other.open(m_name, c.asked), c.result) << c.asked;
        EXPECT_EQ(other.isOpen(), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(other.size(), 512u);  // all of it is mapped
        }
    }
    owner.close();
    EXPECT_FALSE(mappedHere());
}

// Two handles in one process must count as two holders: b's shared lock has to stop a's close from
// getting the presence byte exclusively, or the object would vanish under b.
TEST_F(SharedMemoryTest, TheLastCloseRemovesTheObject) {
    SharedMemory a, b;
    EXPECT_EQ(a.open(m_name, 1024), ENOENT);
    ASSERT_EQ(a.create(m_name, 1024), 0);
    ASSERT_EQ(b.open(m_name, 1024), 0);
    a.close();
    EXPECT_TRUE(exists());
    b.close();
    EXPECT_FALSE(exists());
    EXPECT_FALSE(mappedHere());
    EXPECT_EQ(SharedMemory().open(m_name, 1024), ENOENT);
}

TEST_F(SharedMemoryTest, AnObjectWhoseHoldersAllDiedIsGone) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = forkChild([&] {
        SharedMemory mem;
        if (mem.create(m_name, 1024) != 0) return 1;
        mem.data()[0] = 0x42;
        char c = 'C';
        [[maybe_unused]] auto n = write(ready[1], &c, 1);
        pause();  // killed here
        return 0;
    });
    char c = 0;
    // Blocks until the child has created and written the object; killing it earlier could leave
    // nothing to find.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // SIGKILL runs no destructor, so the name stays in /dev/shm while the kernel drops the child's
    // locks.
    kill(child, SIGKILL);
    exitStatus(child);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(exists());  // nobody closed it

    SharedMemory mem;
    // open finds the old object but gets its presence byte exclusively, so it unlinks it and
    // reports ENOENT as if it had been closed properly.
    EXPECT_EQ(mem.open(m_name, 1024), ENOENT);
    ASSERT_EQ(mem.create(m_name, 1024), 0);
    EXPECT_EQ(mem.data()[0], 0);  // a fresh object, not the dead one's bytes
}

TEST_F(SharedMemoryTest, ObjectsArePrivateToTheUser) {
    SharedMemory mem;
    ASSERT_EQ(mem.create(m_name, 1024), 0);
    const std::string object = SharedMemory::objectName(m_name);
    EXPECT_NE(object.find("-" + std::to_string(geteuid()) + "-"), std::string::npos);
    EXPECT_EQ(object.find('/', 1), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + object).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Once others can reach it, it is not opened.
    const int fd = shm_open(object.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // 0644 leaves 044 set under the 077 mask, which is enough for EACCES. mem must still be open
    // here, or the object would count as abandoned and give ENOENT.
    fchmod(fd, 0644);
    close(fd);
    SharedMemory other;
    EXPECT_EQ(other.open(m_name, 1024), EACCES);
    EXPECT_FALSE(other.isOpen());
}

// These calls return before any lock file or object is touched, and the handle stays closed, which
// is why flush then reports false.
TEST_F(SharedMemoryTest, BadArgumentsAreRefused) {
    SharedMemory mem;
    EXPECT_EQ(mem.create("", 1024), EINVAL);
    EXPECT_EQ(mem.create(m_name, 0), EINVAL);
    EXPECT_EQ(mem.open("", 1), EINVAL);
    EXPECT_FALSE(mem.isOpen());
    EXPECT_FALSE(mem.flush());
}
