// libbnksealapi.so as a C caller loads it: exactly the bnk_seal_* functions leave it, every row
// of the export table among them resolves by name, and each card-handle export answers a
// handle that no session has with 3 / 00 06 before anything else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "TableCalls.h"
#include "reader/tests/TestSupport.h"
#include "zv/testsupport/exports.h"

namespace {

using zv::bnkseal::testing::kTableRows;
using zv::bnkseal::testing::TableArgs;

std::set<std::string> expectedNames() {
    std::set<std::string> names = {"bnk_seal_close",
                                   "bnk_seal_digital_signature",
                                   "bnk_seal_fini_signature_application",
                                   "bnk_seal_get_info",
                                   "bnk_seal_hash",
                                   "bnk_seal_init_signature_application",
                                   "bnk_seal_open"};
    for (const auto& row : kTableRows) names.insert(row.name);
    return names;
}

// The native methods as javac declares them for bnkseal.JBnkSeal.
std::set<std::string> javaNativeNames() {
    std::set<std::string> names;
    std::ifstream in(ZV_JBNKSEAL_JNI_HEADER);
    const std::string mark = "JNICALL ";
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(mark);
        if (at != std::string::npos) names.insert(line.substr(at + mark.size()));
    }
    return names;
}

TEST(SignatureApiLibrary, ExportsExactlyTheCFunctionsAndTheJavaNatives) {
    EXPECT_EQ(expectedNames().size(), 51u);
    const std::set<std::string> natives = javaNativeNames();
    EXPECT_EQ(natives.size(), 51u);
    std::set<std::string> names = expectedNames();
    names.insert(natives.begin(), natives.end());
    EXPECT_EQ(zv::testsupport::exportedNames(ZV_BNKSEALAPI_SO), names);
}

class LoadedLibrary : public ::testing::TestWithParam<zv::bnkseal::testing::TableRow> {
  protected:
    static void SetUpTestSuite() {
        zv::bnkseal::testing::isolateEnvironment();
        s_library = dlopen(ZV_BNKSEALAPI_SO, RTLD_NOW | RTLD_LOCAL);
    }
    // Never unloaded: the library's process-wide objects live to the exit, as they do in an
    // application that keeps it loaded (an unload is the C program's test).
    static void* s_library;
};
void* LoadedLibrary::s_library = nullptr;

TEST_P(LoadedLibrary, ResolvesAndRefusesAnUnknownCardHandle) {
    ASSERT_NE(s_library, nullptr) << dlerror();
    void* address = dlsym(s_library, GetParam().name);
    ASSERT_NE(address, nullptr) << GetParam().name;
    if (std::string(GetParam().lookup) == "None") return;
    TableArgs a;
    std::uint32_t length = 6;
    unsigned char scec[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(GetParam().call(address, 4711, a, &length, scec), 3);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(scec[0], 0x00);
    EXPECT_EQ(scec[1], 0x06);
}

INSTANTIATE_TEST_SUITE_P(ExportTable, LoadedLibrary, ::testing::ValuesIn(kTableRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
