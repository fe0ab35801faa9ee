// The line the demo's tap tells for a CCID message on a reader's bulk pipes: the input's first
// byte's low bit chooses the way, the rest is the message. Any message gives one bounded line
// that names the way and never holds the data bytes past the header.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "zv/sim/ccid_tap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const bool toReader = in.byte() & 1;
    const std::vector<std::uint8_t> message = in.rest();
    const std::string line = zv::sim::ccidMessageLine(toReader, message);
    ZV_FUZZ_CHECK(line.rfind(toReader ? "> " : "< ", 0) == 0);
    ZV_FUZZ_CHECK(line.size() < 160);
    ZV_FUZZ_CHECK(line.find('\n') == std::string::npos);
    return 0;
}
