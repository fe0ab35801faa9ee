#include "Refit98.h"

#include <cstdio>

#include "SmartCardBase.h"
#include "zv/platform/clock.h"
#include "zv/platform/threads.h"

namespace p = zv::platform;
using namespace smartcardbase;

namespace refit98 {
namespace {

// Rounds over the windows while the repair runs. A short pause between rounds keeps it from
// taking a whole processor for the seconds the repair lasts.
// The flag is set before the thread starts, so the first round always runs.
void CloseWizardWindowsThread(const BusyFlag& busy) {
    do {
        CloseWizardWindows();
        p::currentClock().sleepFor(std::chrono::milliseconds(10));
    } while (busy.get() == 1);
}

p::Thread StartCloserThread(const BusyFlag& busy) {
    for (int attempt = 0; attempt < 13; ++attempt) {
        try {
            return p::Thread([&busy] { CloseWizardWindowsThread(busy); });
        } catch (...) {
            p::currentClock().sleepFor(std::chrono::milliseconds(100));
        }
    }
    return {};
}

}  // namespace

int Run() {
    if (IsWin98OrMe() != 0) return -1;
    BusyFlag busy;
    // Busy before the closer starts: else it could find the flag clear and end at once.
    busy.set(1);
    p::Thread closer = StartCloserThread(busy);
    std::uint32_t error = 0;
    if (!repairSystem().createReaderDeviceInfo(&error))
        std::printf("SetupDiCreateDeviceInfoList failed: %lx.\n",
                    static_cast<unsigned long>(error));
    RefitSmartCardBase(kRefit98Timings);
    if (busy.get() == 1) busy.set(0);
    if (closer.joinable()) closer.join();
    return 0;
}

}  // namespace refit98
