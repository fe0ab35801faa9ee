// The host programs' command line: whatever the arguments, an accepted one names a ".cpl" file
// without its quotes, a refused one says why and names none.
//
// Input: the arguments, separated by zero bytes (at most four are looked at).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "zv/platform/cplhost.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t at = 0; at <= text.size() && args.size() < 4;) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        args.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (size == 0) args.clear();
    const auto parsed = zv::platform::cplhost::parseArguments(args);
    if (parsed.ok) {
        ZV_FUZZ_CHECK(parsed.error.empty() && parsed.applet.size() > 4);
        const std::string tail = parsed.applet.substr(parsed.applet.size() - 4);
        ZV_FUZZ_CHECK(tail.size() == 4 && (tail[1] | 0x20) == 'c' && (tail[2] | 0x20) == 'p' &&
                      (tail[3] | 0x20) == 'l');
        ZV_FUZZ_CHECK(parsed.applet.front() != '"' || parsed.applet.back() != '"');
    } else {
        ZV_FUZZ_CHECK(!parsed.error.empty() && parsed.applet.empty());
    }
    return 0;
}
