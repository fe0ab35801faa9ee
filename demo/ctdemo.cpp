// The demo grows with the system: each step shows the main job on simulated readers and cards.
#include <cstdio>

#include "zv/platform/clock.h"

int main() {
    std::printf("ZORVA chip-card terminal support package: nothing to show yet.\n");
    return 0;
}
