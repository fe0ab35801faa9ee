// The LogfileName value as the registry holds it: any bytes, terminated or not.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gk_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(bytes), size);
    const std::optional<std::string> path = gk::ConfiguredLogPath(value);
    if (path && (path->empty() || path->front() != '/' || path->size() >= gk::kLogPathRoom ||
                 path->find('\0') != std::string::npos)) {
        std::abort();
    }
    return 0;
}
