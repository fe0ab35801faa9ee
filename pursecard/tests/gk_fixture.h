// The GeldKarte library's modules loaded as the library loads them, over a scripted terminal:
// a private registry and log folder, local time in UTC on a fixed virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gk_library.h"
#include "gk_log.h"
#include "pursecard/gk_api.h"
#include "scripted_terminal.h"
#include "zv/platform/clock.h"
#include "zv/platform/registry.h"

namespace gk::testing {

namespace reg = zv::platform;

// The moment spelled out in kStart and kEnde; all three must change together.
inline reg::Clock::Wall FixedWallTime() {
    using namespace std::chrono;
    return sys_days{year{2009} / 2 / 1} + hours{13} + minutes{45} + seconds{7};
}

// A file that cannot be opened reads as an empty string, just like an empty file; a test that must
// tell them apart needs a further check.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stores exactly the bytes given and adds no terminator, so that tests can store unterminated
// values; a caller that wants the zero byte appends it.
inline void PutLogfileName(const std::string& value) {
    reg::HKEY key{};
    ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, kLogKey, reg::KEY_ALL_ACCESS, &key),
              reg::ERROR_SUCCESS);
    ASSERT_EQ(reg::regSetValue(key, kLogValue, reg::REG_SZ,
                               reinterpret_cast<const uint8_t*>(value.data()),
                               static_cast<uint32_t>(value.size())),
              reg::ERROR_SUCCESS);
    reg::regCloseKey(key);
}

// The stored value, or nothing when it is missing.
inline std::optional<std::string> StoredLogfileName() {
    reg::HKEY key{};
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, kLogKey, reg::KEY_READ, &key) !=
        reg::ERROR_SUCCESS) {
        return std::nullopt;
    }
    char value[2048] = {};
    // Passed in as the room and handed back as the stored size, so a terminating zero in the
    // registry is part of the returned string.
    uint32_t size = sizeof value;
    const uint32_t rc =
        reg::regQueryValue(key, kLogValue, nullptr, reinterpret_cast<uint8_t*>(value), &size);
    reg::regCloseKey(key);
    if (rc != reg::ERROR_SUCCESS) return std::nullopt;
    return std::string(value, size);
}

// SetUp prepares the folders and the environment but does not load the library, so a test can
// still change m_place or the registry before Attach.
class GeldKarteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/zv-gk-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        unsetenv("ZV_REGISTRY_HKLM_READONLY");
        setenv("TZ", "UTC", 1);
        tzset();
        // The empty canWrite leaves the decision to the file system. The data folder is named but
        // not created.
        m_place = {m_dir + "/lib/libpursecard.so", m_dir + "/data", {}};
        std::filesystem::create_directories(m_dir + "/lib");
    }
    void TearDown() override {
        // Comes before the folder with the log and the registry is deleted.
        Detach();
        std::filesystem::remove_all(m_dir);
    }

    // The library's load, with its log beside the library.
    void Load() {
        Attach(m_place);
        ASSERT_TRUE(Usable());
    }
    std::string LogFile() const { return m_dir + "/lib/libpursecard.log"; }
    std::string Log() const { return ReadFile(LogFile()); }
    // The log without its header.
    std::string Records() const { return Log().substr(LogHeader().size()); }

    std::string m_dir;
    LogPlace m_place;
    // Must stay declared before m_useClock, which is built from it and has to be destroyed first.
    reg::VirtualClock m_clock{FixedWallTime()};
    reg::ScopedClock m_useClock{m_clock};
    ScriptedTerminal m_terminal;
};

inline constexpr const char* kStart =
    "\r\n/********* START GeldKarte Transaktion: 01.02.2009, 13:45:07 **********/\r\n";
inline constexpr const char* kEnde =
    "/********** ENDE GeldKarte Transaktion: 01.02.2009, 13:45:07 **********/\r\n";

}  // namespace gk::testing
