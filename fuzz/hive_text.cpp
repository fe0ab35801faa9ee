// Registry hive text, as an administrator may edit it: the parser refuses what is not hive text
// and whatever it accepts writes back to text that reads back to the same tree. A hive too deep
// or too big is refused, never a stack or memory blow-up.
#include "hive_text.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "zv/platform/registry.h"

namespace hive = zv::platform::hive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";
    hive::Key root;
    if (!hive::parse(text, kRoot, root)) return 0;

    std::string written;
    if (!hive::serialize(root, kRoot, zv::platform::kRegMaxHiveText, written)) return 0;
    ZV_FUZZ_CHECK(hive::depthBelow(root) <= zv::platform::kRegMaxKeyDepth);
    hive::Key again;
    ZV_FUZZ_CHECK(hive::parse(written, kRoot, again));
    std::string rewritten;
    ZV_FUZZ_CHECK(hive::serialize(again, kRoot, zv::platform::kRegMaxHiveText, rewritten));
    ZV_FUZZ_CHECK(rewritten == written);
    return 0;
}
