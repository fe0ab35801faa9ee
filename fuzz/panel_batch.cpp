// The relaunch batch as the applet's runner reads it back from the temporary folder: whatever
// the bytes, every command has a program name, no argument or file holds a line end, and the
// program path of a command keeps no backslash.
//
// Input: the batch file's bytes, at most the runner's limit.
#include <cstdint>
#include <string_view>

#include "PanelRelaunch.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > zv::panel::kMaxBatchSize) size = zv::panel::kMaxBatchSize;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const zv::panel::BatchPlan plan = zv::panel::planBatch(text);
    for (const auto& argv : plan.commands) {
        ZV_FUZZ_CHECK(!argv.empty() && !argv[0].empty());
        for (const std::string& a : argv) ZV_FUZZ_CHECK(a.find('\n') == std::string::npos);
        ZV_FUZZ_CHECK(zv::panel::batchProgramPath(argv[0]).find('\\') == std::string::npos);
    }
    for (const std::string& file : plan.deletes) {
        ZV_FUZZ_CHECK(!file.empty() && file.find('\n') == std::string::npos);
    }
    return 0;
}
