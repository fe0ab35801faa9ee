// An INF file of a driver package: any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zv/driverstore/inf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    const auto inf = zv::driverstore::InfFile::parse(text);
    // Refusing the text is a valid outcome, so the checks below bind only what the parser accepts.
    if (!inf) return 0;
    for (const auto& section : inf->sections()) {
        if (section.name.empty() || section.name.size() > 255) std::abort();
        for (const auto& line : section.lines) {
            // A line without fields passes, as does one with exactly 1025; one more, or a line
            // number of 0, aborts the run.
            if (line.fields.size() > 1025 || line.number == 0) std::abort();
        }
    }
    return 0;
}
