// A private kernel for a test: its own registry hives, a driver store with the test drivers and
// zvkd.inf, and the virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "zv/kernel/host.h"
#include "zv/platform/clock.h"
#include "zv/platform/registry.h"

namespace zv::kernel::testing {

inline std::string makeTempDir() {
    char tmpl[] = "/tmp/zvkernel-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

inline void copyFile(const std::string& from, const std::string& to, mode_t mode) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), mode);
}

// The test drivers' store: the INF and the modules as the build made them.
inline std::string makeStore(const std::string& root) {
    const std::string store = root + "/store";
    mkdir(store.c_str(), 0755);
    copyFile(ZVKD_INF, store + "/zvkd.inf", 0644);
    for (const char* m : {ZVKD_TEST_MODULE, ZVKD_BUS_MODULE, ZVKD_FAIL_MODULE}) {
        copyFile(m, store + "/" + std::filesystem::path(m).filename().string(), 0755);
    }
    return store;
}

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = makeTempDir();
        ASSERT_FALSE(m_root.empty());
        setenv("ZV_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        mkdir((m_root + "/registry").c_str(), 0700);
        m_store = makeStore(m_root);
        setStopHandler(
            [](const std::string& report) { std::fprintf(stderr, "%s\n", report.c_str()); });
        useClock(&m_clock, [this](std::chrono::milliseconds d, std::function<void()> f) {
            m_clock.at(d, std::move(f));
        });
        KernelOptions options;
        options.driverStore = m_store;
        options.timeIncrement = m_timeIncrement;
        ASSERT_EQ(start(options), STATUS_SUCCESS);
    }
    void TearDown() override {
        shutdown();
        useClock(nullptr);
        std::filesystem::remove_all(m_root);
    }

    // Moves virtual time on and lets the DPCs and work items it released run.
    void advance(std::chrono::milliseconds d) {
        m_clock.advance(d);
        waitForIdle();
    }

    std::string m_root, m_store;
    ULONG m_timeIncrement = 156250;
    zv::platform::VirtualClock m_clock;
};

}  // namespace zv::kernel::testing
