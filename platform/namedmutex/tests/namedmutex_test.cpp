/*
 * Checks named mutexes between real processes and between threads of one process. Forked children
 * open the same name as the parent, and single letters sent over a channel fix the order of steps,
 * so that a lock is known to be held or dropped before the other side looks. Children report
 * through their exit status, where 0 means that their own checks held. Lock files of the user
 * scope land in the fixture's folder, while the machine-scope test has to use a unique name and
 * remove its file itself.
 */
#include "zv/platform/namedmutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>

#include "zv/platform/clock.h"
#include "zv/platform/path.h"
#include "zv/testsupport/fork.h"

using namespace std::chrono_literals;
using namespace zv::platform;
using namespace zv::testsupport;

namespace {

// A private runtime folder per test, so lock files of parallel runs never meet.
class NamedMutexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv-nm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // mkdtemp makes the folder with mode 0700 and the path is absolute, so userRuntimeDir()
        // accepts it instead of falling back. Forked children inherit the variable and so reach
        // the same files.
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
};

}  // namespace

TEST_F(NamedMutexTest, ExcludesAnotherProcessUntilReleased) {
    Channel ch;
    // Forked before the parent opens the mutex, so the child is the creator and the parent must
    // find it existing.
    const pid_t child = forkChild([&] {
        NamedMutex m("ZORVA_BnkSealApi_Static_Mutex");
        if (m.wait(0ms) != WAIT_OBJECT_0) return 1;
        if (m.wait(0ms) != WAIT_OBJECT_0) return 2;  // recursive for its owner
        ch.tellParent('L');
        ch.fromParent();
        // Two waits need two releases; the third finds the count at 0 and fails.
        if (!m.release() || !m.release() || m.release()) return 3;
        ch.tellParent('R');
        // The child stays alive until the parent has the mutex, so the parent's success comes from
        // release() and not from the lock vanishing at process exit.
        ch.fromParent();
        return 0;
    });
    ASSERT_EQ(ch.fromChild(), 'L');
    NamedMutex m("ZORVA_BnkSealApi_Static_Mutex");
    ASSERT_TRUE(m.isValid());
    EXPECT_TRUE(m.alreadyExisted());
    EXPECT_EQ(m.wait(50ms), WAIT_TIMEOUT);
    // A failed release must leave the child's ownership untouched.
    EXPECT_FALSE(m.release());
    ch.tellChild('g');
    ASSERT_EQ(ch.fromChild(), 'R');
    EXPECT_EQ(m.wait(kInfinite), WAIT_OBJECT_0);  // an orderly release is no abandonment
    ch.tellChild('x');
    EXPECT_EQ(exitStatus(child), 0);
    EXPECT_TRUE(m.release());
}

TEST_F(NamedMutexTest, OwnerKilledWhileHoldingGivesAbandonedToTheNextOnly) {
    Channel ch;
    const pid_t child = forkChild([&] {
        NamedMutex m("reader-1");
        if (m.wait(0ms) != WAIT_OBJECT_0) return 1;
        ch.tellParent('L');
        ch.fromParent();  // killed while blocked here
        return 0;
    });
    ASSERT_EQ(ch.fromChild(), 'L');
    NamedMutex m("reader-1");
    EXPECT_EQ(m.wait(0ms), WAIT_TIMEOUT);
    kill(child, SIGKILL);
    EXPECT_EQ(exitStatus(child), -1);
    // The kernel dropped the dead child's lock, but its owner marker is still set in the file, and
    // that turns this success into WAIT_ABANDONED.
    EXPECT_EQ(m.wait(kInfinite), WAIT_ABANDONED);
    EXPECT_TRUE(m.release());

    // The parent's release cleared the marker, so the next owner sees an ordinary mutex.
    const pid_t next = forkChild([] {
        NamedMutex again("reader-1");
        return again.wait(0ms) == WAIT_OBJECT_0 ? 0 : 1;
    });
    EXPECT_EQ(exitStatus(next), 0);
}

TEST_F(NamedMutexTest, ExistenceIsSeenAcrossProcessesWhileAHandleIsOpen) {
    {
        NamedMutex first("dev");
        ASSERT_TRUE(first.isValid());
        EXPECT_FALSE(first.alreadyExisted());
        // Found through the state this process already holds for the name, without opening the
        // file again.
        NamedMutex second("dev");
        EXPECT_TRUE(second.alreadyExisted());
        // The fork handler emptied the child's table of states, so this answer comes from the
        // presence byte that the parent holds shared.
        const pid_t child = forkChild([] { return NamedMutex("dev").alreadyExisted() ? 0 : 1; });
        EXPECT_EQ(exitStatus(child), 0);
    }
    // The file is still on disk here; existence means an open handle, not a file.
    const pid_t child = forkChild([] { return NamedMutex("dev").alreadyExisted() ? 1 : 0; });
    EXPECT_EQ(exitStatus(child), 0);
    EXPECT_FALSE(NamedMutex("dev").alreadyExisted());
}

TEST_F(NamedMutexTest, ThreadsOfOneProcessExcludeEachOtherThroughAnyHandle) {
    // The wait below runs on virtual time, so its 20 seconds can be compared exactly.
    VirtualClock vc;
    ScopedClock use(vc);
    NamedMutex a("shared"), b("shared");
    ASSERT_EQ(a.wait(0ms), WAIT_OBJECT_0);
    std::uint32_t tried = 0;
    std::chrono::milliseconds waited{};
    Thread other([&] {
        EXPECT_FALSE(b.release());
        const auto before = vc.elapsed();
        // Both handles share one state, so this wait times out on its condition variable and never
        // gets to the file lock.
        tried = b.wait(20000ms);
        waited = vc.elapsed() - before;
    });
    other.join();
    EXPECT_EQ(tried, WAIT_TIMEOUT);
    EXPECT_EQ(waited, 20000ms);
    EXPECT_TRUE(b.release());  // the handle does not matter, the owning thread does
}

TEST_F(NamedMutexTest, ThreadEndingWhileHoldingAbandonsItInProcessAndBeyond) {
    NamedMutex m("thread-owner");
    Thread owner([&] { EXPECT_EQ(m.wait(0ms), WAIT_OBJECT_0); });
    owner.join();
    // The ended thread left the file lock with the process, so this wait takes over ownership
    // without locking the file again.
    EXPECT_EQ(m.wait(kInfinite), WAIT_ABANDONED);
    EXPECT_TRUE(m.release());
    EXPECT_EQ(m.wait(0ms), WAIT_OBJECT_0);
    EXPECT_TRUE(m.release());

    // A process whose thread ended holding it leaves it abandoned for other processes too.
    Channel ch;
    const pid_t child = forkChild([&] {
        NamedMutex cm("thread-owner");
        Thread t([&] { cm.wait(0ms); });
        t.join();
        ch.tellParent('E');
        ch.fromParent();
        return 0;
    });
    ASSERT_EQ(ch.fromChild(), 'E');
    // The child's thread is gone but its process still holds the file lock, so other processes see
    // the mutex as owned until that process ends.
    EXPECT_EQ(m.wait(0ms), WAIT_TIMEOUT);
    ch.tellChild('x');
    EXPECT_EQ(exitStatus(child), 0);
    EXPECT_EQ(m.wait(kInfinite), WAIT_ABANDONED);
    EXPECT_TRUE(m.release());
}

TEST_F(NamedMutexTest, LockFilesStayInsideTheirFolderWithPrivateMode) {
    // Becomes the single file name "mutex-%2E.%5C..%5Cetc%2Fpasswd.lock".
    NamedMutex m("..\\..\\etc/passwd");
    ASSERT_TRUE(m.isValid());
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
        ++files;
        struct stat st {};
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
        EXPECT_EQ(e.path().filename().string().find('/'), std::string::npos);
    }
    EXPECT_EQ(files, 1);

    struct Case {
        std::string_view name;
        std::string_view encoded;
    } const cases[] = {
        {"ZORVA_BNKSEALAPI", "ZORVA_BNKSEALAPI"},
        {"..", "%2E."},
        {"a/b\\c d", "a%2Fb%5Cc%20d"},
        {"Q7 Pro 0", "Q7%20Pro%200"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeObjectName(c.name), c.encoded) << c.name;
    // Each backslash takes three characters, 900 in all. The cut falls at 159, and '~' with 16 hex
    // digits makes 176. The longer name keeps the same 159 characters, so only the hash tells the
    // two apart.
    const std::string longName(300, '\\');
    const std::string enc = encodeObjectName(longName);
    EXPECT_LE(enc.size(), 200u);
    EXPECT_NE(enc, encodeObjectName(longName + "x"));

    EXPECT_EQ(lockFilePath("mutex", "x", NamedScope::User), joinPath(m_dir, "mutex-x.lock"));
}

TEST_F(NamedMutexTest, GlobalPrefixSelectsTheMachineScope) {
    // The machine folder is shared with other test runs, so the process id keeps their names
    // apart.
    const std::string name = "zv-test-" + std::to_string(getpid());
    NamedMutex m("Global\\" + name);
    ASSERT_TRUE(m.isValid());
    const std::string path = lockFilePath("mutex", name, NamedScope::Machine);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Holds under any umask, because the creator sets the mode again with fchmod.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(path.find(m_dir), std::string::npos);
    const pid_t child = forkChild([&] {
        NamedMutex other(name, NamedScope::Machine);
        return other.alreadyExisted() && other.wait(0ms) == WAIT_OBJECT_0 ? 0 : 1;
    });
    EXPECT_EQ(exitStatus(child), 0);
    std::filesystem::remove(path);
}

TEST_F(NamedMutexTest, UnusableNamesAndFilesAreRefused) {
    NamedMutex empty("");
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.wait(0ms), WAIT_FAILED);
    EXPECT_FALSE(empty.release());

    // Someone else's (or a too open) file under our name is not trusted.
    const std::string path = lockFilePath("mutex", "open", NamedScope::User);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The umask could narrow the mode given to open(); fchmod sets exactly 0644, whose group and
    // other read bits cause the refusal.
    fchmod(fd, 0644);
    close(fd);
    NamedMutex tooOpen("open");
    EXPECT_FALSE(tooOpen.isValid());
    EXPECT_EQ(tooOpen.error(), EACCES);

    const std::string link = lockFilePath("mutex", "link", NamedScope::User);
    ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
    // O_NOFOLLOW makes the open fail on the link itself, and as that error is not ENOENT, no
    // creation is tried.
    EXPECT_FALSE(NamedMutex("link").isValid());
}
