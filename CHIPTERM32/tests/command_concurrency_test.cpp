/*
 * Runs three threads against the command executor and the process-wide selection, then checks that
 * nothing got mixed up. Two threads repeat an accepted and a refused FREEZE command, each with its
 * own context, while a third keeps reading the selection. Mismatches are counted inside the
 * threads and judged once all three are joined.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "Command.h"
#include "InterfaceParams.h"
#include "hex.h"

namespace {

// Two terminals on two threads: each command keeps its own status word, and the process-wide
// FREEZE selection is only ever seen whole.
TEST(CommandConcurrency, TerminalsOnTwoThreadsKeepTheirOwnStatusWords) {
    constexpr int kRounds = 2000;
    std::latch start(3);
    // Each counter is written by one thread and read after its join, so plain ints suffice.
    int wrongAccepted = 0;
    int wrongRefused = 0;
    int tornSelections = 0;

    auto terminal = [&](const char* apdu, const char* expected, int& wrong) {
        CTContext entry;
        const auto command = hex(apdu);
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            uint8_t dad = 1;
            uint8_t sad = 2;
            uint8_t response[4];
            uint16_t lenr = sizeof response;
            CTCommandExecute(&entry, &dad, &sad, command.data(),
                             static_cast<uint16_t>(command.size()), response, &lenr);
            if (toHex(response, lenr) != expected) {
                ++wrong;
            }
        }
    };
    std::thread accepted(terminal, "80 70 00 00 03 30 01 01", "90 00", std::ref(wrongAccepted));
    std::thread refused(terminal, "80 70 00 00 03 30 01 02", "6A 80", std::ref(wrongRefused));
    std::thread observer([&] {
        CTContext entry;
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            uint8_t out[4];
            const int n = FreezeSelectionObject(&entry, out, sizeof out);
            const std::string file = n < 0 ? "" : toHex(out, n);
            // A negative result has become an empty string by now, so it counts as torn too.
            if (file != "30 00" && file != "30 01 01") {
                ++tornSelections;
            }
        }
    });
    accepted.join();
    refused.join();
    observer.join();
    // The selection outlives the contexts; left set, it would reach later tests in this process.
    ClearFreezeSelection();
    EXPECT_EQ(wrongAccepted, 0);
    EXPECT_EQ(wrongRefused, 0);
    EXPECT_EQ(tornSelections, 0);
}

}  // namespace
