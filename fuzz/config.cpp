// The signature API's configuration file bnk_seal.conf, as the administrator or the user writes
// it: every key reads to its value or its default, and a trace file name from it never leaves
// its folder.
//
// Input: a key (length-prefixed), then the file's text.
#include "reader/Config.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"

using namespace zv::bnkseal;

namespace {

std::string g_file;

}  // namespace

// The configuration reports each missing key on the system log; a fuzz run would flood the
// machine's log (and wait on it), so this program's log calls go nowhere.
extern "C" void syslog(int, const char*, ...) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string folder = zvfuzz::PrivateFolder() + "/bnkseal";
    std::filesystem::create_directories(folder);
    setenv("BNK_SEAL_HOME", folder.c_str(), 1);
    g_file = folder + "/" + C_Config::kFileName;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const auto keyBytes = in.piece();
    const auto text = in.rest();
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(text.data()),
                  static_cast<std::streamsize>(text.size()));
    }
    const std::string key(keyBytes.begin(), keyBytes.end());
    try {
        const std::string value = getConfVar(g_file, C_Config::kSection, key);
        ZV_FUZZ_CHECK(value.find('\n') == std::string::npos);
    } catch (const gConfVarException&) {
    }
    const C_Config config;
    ZV_FUZZ_CHECK(config.getLogFile().empty() || isPlainFileName(config.getLogFile()));
    return 0;
}
