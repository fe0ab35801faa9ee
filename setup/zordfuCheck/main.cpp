/*
 * Passes the arguments without the program name to Run; an exception ends in exit code 1.
 */
#include <string>
#include <vector>

#include "ZordfuCheck.h"

int main(int argc, char** argv) {
    try {
        return zordfucheck::Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        return 1;
    }
}
