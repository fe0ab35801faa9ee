#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "Port.h"

namespace {

// The PC/SC row is installed whenever a PC/SC terminal is prepared, while other terminals keep
// using their ports: a caller sees the whole row or none.
TEST(PortConcurrency, InstallingARowWhileAnotherTerminalUsesIt) {
    static const PortDriver kRow{nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr,
                                 nullptr, nullptr, [](PortDriverState*, int, int) { return 0; }};
    constexpr int kRounds = 5000;
    std::latch start(2);
    int unexpected = 0;
    std::thread installer([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            PortInstallDriver(PORT_PCSC, (i & 1) ? nullptr : &kRow);
        }
    });
    std::thread user([&] {
        CTContext entry;
        entry.portClass = PORT_PCSC;
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            const int r = PortGetCapability(&entry, 2, 0);
            if (r != 0 && r != -1) {
                ++unexpected;
            }
        }
    });
    installer.join();
    user.join();
    PortInstallDriver(PORT_PCSC, nullptr);
    EXPECT_EQ(unexpected, 0);
}

}  // namespace
