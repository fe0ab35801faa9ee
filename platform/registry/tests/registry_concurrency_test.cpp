// Processes and threads changing one hive at once: no write is lost and no reader ever sees a
// torn or half-written hive.
#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zv/platform/registry.h"

namespace zv::platform {
namespace {

// Both tests expect 4 * 40 = 160 values at the end; each writer, process or thread, stores its own
// 40.
constexpr int kWriters = 4;
constexpr int kValuesPerWriter = 40;
constexpr const char* kKey = "SOFTWARE\\ZORVA Systems\\Race";

// Each pair gives its own name, such as w2_7, so writers never replace each other's values and a
// short count points to a lost write. The raw file check also searches for the leading w.
std::string valueName(int writer, int i) {
    return "w" + std::to_string(writer) + "_" + std::to_string(i);
}

// The factor 1000 keeps the data distinct while kValuesPerWriter is at most 1000: writer 2, value
// 7 stores 2007, so data that ended up under another name shows.
std::uint32_t valueData(int writer, int i) { return static_cast<std::uint32_t>(writer * 1000 + i); }

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RegistryRaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvregrace-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Set before any registry call and before any fork, so that child processes inherit it and
        // work on the same directory.
        setenv("ZV_REGISTRY_DIR", m_dir.c_str(), 1);
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
        HKEY k{};
        // The key must exist before the readers start, since allValuesConsistent counts a failed
        // open as a bad hive.
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
        regCloseKey(k);
    }
    void TearDown() override {
        unsetenv("ZV_REGISTRY_DIR");
        std::filesystem::remove_all(m_dir);
    }

    // Every value that is there carries the data its writer gave it.
    static bool allValuesConsistent(int* count) {
        HKEY k{};
        if (regOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &k) != ERROR_SUCCESS) return false;
        bool ok = true;
        int n = 0;
        for (int w = 0; w < kWriters && ok; ++w) {
            for (int i = 0; i < kValuesPerWriter && ok; ++i) {
                // size goes in as the buffer's capacity and comes back as the data's length, so it
                // is set anew for each query.
                std::uint32_t data = 0, size = 4, type = 0;
                const long rc = regQueryValue(k, valueName(w, i).c_str(), &type,
                                              reinterpret_cast<std::uint8_t*>(&data), &size);
                // A value not written yet is no error while writers run; the final check compares
                // the count as well.
                if (rc == ERROR_FILE_NOT_FOUND) continue;
                ok = rc == ERROR_SUCCESS && type == REG_DWORD && size == 4 &&
                     data == valueData(w, i);
                ++n;
            }
        }
        regCloseKey(k);
        if (count) *count = n;
        return ok;
    }

    std::string m_dir;
};

TEST_F(RegistryRaceTest, ForkedWritersLoseNoValueAndReadersNeverSeeATornHive) {
    // Readers run until the parent closes the pipe after the last writer has ended.
    int done[2];
    // Nothing is ever written to this pipe: its end of file is the stop signal.
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> readers;
    for (int r = 0; r < 2; ++r) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A reader that kept its own copy of the write end would hold the pipe open and never
            // see end of file.
            close(done[1]);
            bool ok = true;
            std::size_t seen = 0;
            for (;;) {
                // A program that reads the file without the lock (an editor, a backup) sees
                // a whole hive too: values are only ever added, and a hive ends in a blank line.
                if (r == 1) {
                    const std::string text = readAll(m_dir + "/machine.reg");
                    std::size_t lines = 0;
                    // Counts the lines that begin with a w name. Going on one past the last hit is
                    // enough, as the next match needs another newline.
                    for (std::size_t p = 0; (p = text.find("\n\"w", p)) != std::string::npos; ++p) {
                        ++lines;
                    }
                    ok = ok && lines >= seen && text.size() >= 2 &&
                         text.compare(text.size() - 2, 2, "\n\n") == 0;
                    seen = lines;
                } else {
                    ok = ok && allValuesConsistent(nullptr);
                }
                // Enumeration walks the same file the writers replace.
                HKEY k{};
                ok = ok && regOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &k) == ERROR_SUCCESS;
                char name[64];
                std::uint32_t n = sizeof name;
                const long rc = regEnumValue(k, 0, name, &n, nullptr, nullptr, nullptr);
                // No items is a right answer until the first writer has stored a value.
                ok = ok && (rc == ERROR_SUCCESS || rc == ERROR_NO_MORE_ITEMS);
                regCloseKey(k);
                fd_set set;
                // select changes the set, so it is filled again in each round.
                FD_ZERO(&set);
                FD_SET(done[0], &set);
                timeval zero{};
                // With a zero timeout select only polls; end of file makes done[0] readable and
                // ends the loop. Polling last gives every reader at least one full pass.
                if (select(done[0] + 1, &set, nullptr, nullptr, &zero) > 0) break;
            }
            // _exit keeps the child out of the test framework, whose TearDown would delete the
            // directory the others still use; the result travels in the exit status.
            _exit(ok ? 0 : 1);
        }
        readers.push_back(pid);
    }
    close(done[0]);

    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kValuesPerWriter; ++i) {
                // A new handle for each value makes opening and closing race with the other
                // writers too.
                HKEY k{};
                ok = ok && regOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_WRITE, &k) == ERROR_SUCCESS;
                const std::uint32_t data = valueData(w, i);
                ok = ok &&
                     regSetValue(k, valueName(w, i).c_str(), REG_DWORD,
                                 reinterpret_cast<const std::uint8_t*>(&data), 4) == ERROR_SUCCESS;
                regCloseKey(k);
            }
            _exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
    }
    // The writers inherited the write end too, but they have ended, so this closes the last copy
    // and releases the readers.
    close(done[1]);
    for (pid_t pid : readers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a bad hive";
    }
    int count = 0;
    EXPECT_TRUE(allValuesConsistent(&count));
    EXPECT_EQ(count, kWriters * kValuesPerWriter) << "a write was lost";
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "machine.reg" || name == "machine.reg.lock") << name;
    }
}

TEST_F(RegistryRaceTest, ThreadsOfOneProcessLoseNoValue) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is copied because the loop changes it; failures can be a reference since every thread
        // is joined before it goes out of scope.
        threads.emplace_back([w, &failures] {
            HKEY k{};
            if (regOpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            for (int i = 0; i < kValuesPerWriter; ++i) {
                const std::uint32_t data = valueData(w, i);
                if (regSetValue(k, valueName(w, i).c_str(), REG_DWORD,
                                reinterpret_cast<const std::uint8_t*>(&data), 4) != ERROR_SUCCESS) {
                    ++failures;
                }
                HKEY extra{};  // handles made and dropped while others use theirs
                if (regOpenKey(k, nullptr, KEY_READ, &extra) != ERROR_SUCCESS) ++failures;
                regCloseKey(extra);
            }
            regCloseKey(k);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    int count = 0;
    EXPECT_TRUE(allValuesConsistent(&count));
    EXPECT_EQ(count, kWriters * kValuesPerWriter);
}

}  // namespace
}  // namespace zv::platform
