/*
 * Tests the tool both as a child process, through tool(), and in this process, through Run and
 * WriteDriverCheck, where the architecture must be chosen. Each test gets a temporary directory
 * holding its registry, its driver store and three driver files, and two environment variables
 * point to the first two. check() reads registry values back and stored() looks for the INF in the
 * store, because the exit code alone does not tell what a verb did.
 */
#include "ZordfuCheck.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "zv/platform/process.h"
#include "zv/platform/registry.h"

namespace p = zv::platform;
namespace fs = std::filesystem;

namespace {

class ZordfuCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/zvzordfu-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        setenv("ZV_DRIVER_STORE", (m_dir + "/store").c_str(), 1);
        fs::create_directories(m_dir + "/drv");
        std::ofstream(m_dir + "/drv/ZORCCID.INF") << "[SourceDisksFiles]\nzorccid.sys=1\n";
        std::ofstream(m_dir + "/drv/zorccid.sys") << "driver";
        std::ofstream(m_dir + "/drv/vendor.inf") << "[Version]\n";
    }
    void TearDown() override {
        // The source is a global of this process and would otherwise carry over into the next
        // test.
        zordfucheck::SetArchitectureSource(nullptr);
        unsetenv("ZV_REGISTRY_DIR");
        unsetenv("ZV_DRIVER_STORE");
        fs::remove_all(m_dir);
    }
    int tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ZV_ZORDFUCHECK};
        argv.insert(argv.end(), args.begin(), args.end());
        p::StartOptions options;
        // Lets the tests pass a bare "ZORCCID.INF", which the tool resolves against its working
        // directory.
        options.workingDir = m_dir + "/drv";
        // The tool returns 0 or 1, so -100 for a missing result cannot match an expectation.
        return p::runProcess(argv, options).value_or(-100);
    }
    static std::optional<std::string> check(const char* key, const std::string& value) {
        p::HKEY k{};
        if (p::regOpenKey(p::HKEY_LOCAL_MACHINE, key, p::KEY_READ, &k) != 0) return std::nullopt;
        char data[300] = {};
        std::uint32_t size = sizeof data, type = 0;
        const std::uint32_t e =
            p::regQueryValue(k, value.c_str(), &type, reinterpret_cast<std::uint8_t*>(data), &size);
        p::regCloseKey(k);
        // The size must be the text plus one NUL, 2 for "1"; this also checks the length that
        // writeIn passes.
        if (e != 0 || type != p::REG_SZ || size != std::char_traits<char>::length(data) + 1)
            return std::nullopt;
        return std::string(data);
    }
    bool stored() const { return fs::exists(m_dir + "/store/ZORCCID.INF"); }
    std::string m_dir;
};

constexpr const char* k64 = "SOFTWARE\\ZORVA Systems\\DRIVERchecks";
constexpr const char* k32 = "SOFTWARE\\WOW6432Node\\ZORVA Systems\\DRIVERchecks";

}  // namespace

TEST_F(ZordfuCheckTest, RecordsWhetherThePackageIsInTheStoreInBothViews) {
    EXPECT_EQ(tool({"/G", m_dir + "/drv/ZORCCID.INF"}), 1);
    EXPECT_EQ(check(k64, "CcidInstallation"), "0");
    EXPECT_EQ(check(k32, "CcidInstallation"), "0");
    EXPECT_EQ(tool({"-p", "ZORCCID.INF"}), 1);
    EXPECT_TRUE(stored());
    EXPECT_EQ(tool({"-g", "ZORCCID.INF"}), 1);
    EXPECT_EQ(check(k64, "CcidInstallation"), "1");
    EXPECT_EQ(check(k32, "CcidInstallation"), "1");
}

TEST_F(ZordfuCheckTest, NamesTheValueByTheInf) {
    EXPECT_EQ(tool({"-g", "vendor.inf"}), 1);
    // The name matches neither known INF, so the value is named by the argument as typed.
    EXPECT_EQ(check(k64, "vendor.inf"), "0");
    std::ofstream(m_dir + "/drv/zordfu.inf") << "[Version]\n";
    EXPECT_EQ(tool({"-g", "zordfu.inf"}), 1);
    EXPECT_EQ(check(k64, "DfuInstallation"), "0");
}

TEST_F(ZordfuCheckTest, InstallsAndUninstallsAndDoesNothingForOtherVerbs) {
    EXPECT_EQ(tool({"-x", "ZORCCID.INF"}), 1);
    // One argument alone ends the run with 0 before the verb is looked at, whereas "-x" with a
    // path reaches the default case and returns 1.
    EXPECT_EQ(tool({"-"}), 0);
    EXPECT_EQ(tool({}), 0);
    EXPECT_FALSE(stored());
    EXPECT_EQ(tool({"-i", "ZORCCID.INF", "8", "16"}), 1);
    EXPECT_TRUE(stored());
    // This needs a tool whose build reports x64; a 32-bit build reports WoW64 and skips the
    // uninstall.
    EXPECT_EQ(tool({"-U", "ZORCCID.INF"}), 1);
    EXPECT_FALSE(stored());
}

TEST_F(ZordfuCheckTest, UnderWow64UninstallCallsNothingAndChecksBothViews) {
    ASSERT_EQ(tool({"-p", "ZORCCID.INF"}), 1);
    // The source set here does not reach a child process, so the next steps call Run directly.
    zordfucheck::SetArchitectureSource([] { return std::string("WoW64"); });
    EXPECT_EQ(zordfucheck::Run({"-u", m_dir + "/drv/ZORCCID.INF"}), 1);
    EXPECT_TRUE(stored());
    EXPECT_EQ(zordfucheck::Run({"/G", m_dir + "/drv/ZORCCID.INF"}), 1);
    EXPECT_EQ(check(k64, "CcidInstallation"), "1");
    EXPECT_EQ(check(k32, "CcidInstallation"), "1");
}

TEST_F(ZordfuCheckTest, A32BitSystemHasOneViewAndAnUnknownArchitectureWritesNothing) {
    EXPECT_EQ(zordfucheck::WriteDriverCheck("x86", "v", "1"), 0);
    EXPECT_EQ(check(k64, "v"), "1");
    EXPECT_EQ(check(k32, "v"), std::nullopt);
    EXPECT_EQ(zordfucheck::WriteDriverCheck("arm", "w", "1"), -1);
    EXPECT_EQ(check(k64, "w"), std::nullopt);
}

TEST_F(ZordfuCheckTest, APathTooLongForTheSystemIsNotUsed) {
    EXPECT_EQ(tool({"-p", "/" + std::string(300, 'a') + "/ZORCCID.INF"}), 1);
    EXPECT_EQ(tool({"-g", std::string(300, 'b') + ".inf"}), 1);
    p::HKEY k{};
    // The key itself must be missing: the "-g" run returned before it could write a check.
    EXPECT_NE(p::regOpenKey(p::HKEY_LOCAL_MACHINE, k64, p::KEY_READ, &k), 0u);
}
