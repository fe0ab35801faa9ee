// A Windows command line as the setup tools split it: any bytes.
// Holds: every argument list joined back splits into the same list, and splitting never yields
// more arguments than the line has characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "zv/platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto args = zv::platform::splitCommandLine(line);
    ZV_FUZZ_CHECK(args.size() <= size);
    // The program name cannot carry a quote; the round trip holds for every other list.
    if (!args.empty() && args[0].find('"') == std::string::npos && !args[0].empty()) {
        const auto again = zv::platform::splitCommandLine(zv::platform::joinCommandLine(args));
        ZV_FUZZ_CHECK(again == args);
    }
    for (const std::string& a : args) {
        const auto one = zv::platform::splitCommandLine("p " + zv::platform::quoteArgument(a));
        ZV_FUZZ_CHECK(one.size() == 2 && one[1] == a);
    }
    return 0;
}
