/*
 * Runs the repair and turns any exception into exit value -1.
 */
#include "Refit98.h"

int main() {
    try {
        return refit98::Run();
    } catch (...) {
        return -1;
    }
}
