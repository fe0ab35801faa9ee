// libbnksealapi.so exports the bnk_seal_* functions and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "bnkseal/bnk_seal.h"

namespace {

TEST(SignatureApiLibrary, ExportsExactlyTheSignatureFunctions) {
    const std::string command = std::string("nm -D --defined-only ") + ZV_BNKSEALAPI_SO;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char type = 0;
        char name[400] = {};
        unsigned long long address = 0;
        if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) names.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{
                         "bnk_seal_close", "bnk_seal_digital_signature",
                         "bnk_seal_fini_signature_application", "bnk_seal_get_info",
                         "bnk_seal_hash", "bnk_seal_init_signature_application", "bnk_seal_open"}));
}

}  // namespace
