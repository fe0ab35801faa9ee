// Terminals opened on several threads resolve their selectors at the same time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "PCSCMisc.h"
#include "zv/sim/fake_winscard.h"

namespace {

// Two threads share one loaded library and resolve different selectors 200 times each. A name or
// an empty result that crosses from one thread to the other counts as a mismatch.
TEST(PcscSelectorConcurrency, SelectorsOfTwoThreadsDoNotMix) {
    char dir[] = "/tmp/zv-pcsc-fake-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("ZV_REGISTRY_DIR", dir, 1);
    setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
    zv::sim::FakeWinscard fake;
    intptr_t module = PCSCLoadPCSCLibrary();
    ASSERT_GT(module, 0);

    // The fake lists one reader, "Fake Reader 00 00".
    auto resolve = [](const char* selector, const char* expected, int* wrong) {
        // Port data and name buffer are new on each pass, so the result of an earlier pass cannot
        // stand in for this one.
        for (int i = 0; i < 200; ++i) {
            PortData pd{};
            char name[kPCSCReaderNameSize] = {};
            PCSCGetDeviceNameFromPortDeviceName(&pd, selector, name, sizeof(name), 0);
            if (std::string(name) != expected) ++*wrong;
        }
    };
    // Each thread has its own counter, and both are read after the joins, so they need no lock.
    int wrongA = 0;
    int wrongB = 0;
    std::thread a(resolve, "[RDR=\"Fake Reader 00 00\" ]", "Fake Reader 00 00", &wrongA);
    std::thread b(resolve, "[CNT=\"Class 3\" ]", "", &wrongB);
    a.join();
    b.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);

    PCSCUnloadPCSCLibrary(&module);
    std::filesystem::remove_all(dir);
}

}  // namespace
