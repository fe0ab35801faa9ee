// Running systemctl: the one caller of the program for services and shutdown alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::platform::systemctl {

struct Result {
    std::uint32_t startError = 0;  // the program could not be started
    int exitCode = -1;             // systemctl's exit code (-1: it did not exit normally)
    std::string output;
};

// systemctl --no-ask-password <arguments...>
Result run(const std::vector<std::string>& arguments);

// The Windows code for a systemctl exit code: 0 success, 4 access denied, 5 no such unit.
std::uint32_t errorOf(const Result& r);

}  // namespace zv::platform::systemctl
