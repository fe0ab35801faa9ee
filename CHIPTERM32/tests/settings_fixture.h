// A private registry and profile folder per test, and direct looks into the hives.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "zv/platform/registry.h"

namespace zvtest {

using namespace zv::platform;

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they are,
// so that two states of a hive can be compared exactly.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Looks into the hive without the settings functions, so nothing is defaulted or written back. A
// missing key, a missing value, another type and another size all give nullopt.
inline std::optional<std::uint32_t> dwordAt(HKEY root, const std::string& path, const char* name) {
    HKEY k{};
    if (regOpenKey(root, path.c_str(), KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    std::uint8_t b[4];
    std::uint32_t type = 0, size = 4;
    const long rc = regQueryValue(k, name, &type, b, &size);
    regCloseKey(k);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != 4) return std::nullopt;
    // The value is stored low byte first: 88 13 00 00 is 5000.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

inline std::optional<std::string> textAt(HKEY root, const std::string& path, const char* name) {
    HKEY k{};
    if (regOpenKey(root, path.c_str(), KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    std::uint32_t type = 0, size = 0;
    // The first call has no buffer and only asks for the size, which the second then fills.
    long rc = regQueryValue(k, name, &type, nullptr, &size);
    std::string buf(size, '\0');
    if (rc == ERROR_SUCCESS) {
        rc = regQueryValue(k, name, &type, reinterpret_cast<std::uint8_t*>(buf.data()), &size);
    }
    regCloseKey(k);
    // A text stored without its terminator counts as absent, so each comparison also checks that
    // the terminator was written.
    if (rc != ERROR_SUCCESS || type != REG_SZ || size == 0 || buf[size - 1] != '\0') {
        return std::nullopt;
    }
    buf.resize(size - 1);
    return buf;
}

// A failing ASSERT leaves only this helper; the calling test records the failure and runs on.
inline void putDword(HKEY root, const std::string& path, const char* name, std::uint32_t v) {
    HKEY k{};
    ASSERT_EQ(regCreateKey(root, path.c_str(), KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    ASSERT_EQ(regSetValue(k, name, REG_DWORD, b, 4), ERROR_SUCCESS);
    regCloseKey(k);
}

inline void putText(HKEY root, const std::string& path, const char* name, const std::string& t) {
    HKEY k{};
    ASSERT_EQ(regCreateKey(root, path.c_str(), KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // The size includes the terminator, which textAt insists on.
    ASSERT_EQ(regSetValue(k, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(t.c_str()),
                          static_cast<std::uint32_t>(t.size() + 1)),
              ERROR_SUCCESS);
    regCloseKey(k);
}

// Runs body in a forked child, which starts with an undecided settings mode, and returns
// what it wrote into the given record.
template <class Record, class Body>
Record inChild(Body body) {
    // The record crosses the pipe as raw bytes, so it must hold plain values and no strings or
    // pointers. An expectation that fails inside body is lost to the parent; body has to return
    // what is to be checked.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Record r = body();
        const bool ok = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        // _exit skips the exit handlers and destructors, so the child neither goes on with the
        // test run nor removes the parent's folder.
        _exit(ok ? 0 : 1);
    }
    // While the parent held its own write end open, the read below would never see the end of the
    // pipe if the child died early.
    close(fds[1]);
    Record r{};
    EXPECT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return r;
}

// The registry folder and the profile folder lie in one temporary directory, which goes away with
// the test.
class SettingsEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvct-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_home = m_dir + "/home";
        std::filesystem::create_directories(m_home);
        setenv("ZV_REGISTRY_DIR", (m_dir + "/reg").c_str(), 1);
        setenv("USERPROFILE", m_home.c_str(), 1);
        // A value inherited from the surrounding environment would turn every test into one
        // without administrator rights.
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
    }
    void TearDown() override {
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("USERPROFILE");
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
        std::filesystem::remove_all(m_dir);
    }

    // Starts the registry afresh (for the rows of a table).
    void clearRegistry() { std::filesystem::remove_all(m_dir + "/reg"); }

    std::string m_dir;
    std::string m_home;
};

}  // namespace zvtest
