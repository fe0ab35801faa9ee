/*
 * Calls the uninstall hook in the test process on INI files and a registry kept in a temporary
 * folder, then compares the complete text left in the files. A test writes its input, records the
 * paths with registerFiles when it needs them, runs the hook and reads the files back. The last
 * test looks at the built library instead and checks its exported names.
 */
#include "setupcleaner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "zv/platform/registry.h"
#include "zv/testsupport/exports.h"

namespace p = zv::platform;
namespace fs = std::filesystem;

namespace {

class SetupCleanerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvcleaner-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        fs::create_directories(m_dir + "/windows");
        // Both variables have to be set before the hook runs, so that hbcikrnl.ini and the classes
        // key are the test's own.
        setenv("ZV_WINDOWS_DIR", (m_dir + "/windows").c_str(), 1);
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZV_WINDOWS_DIR");
        unsetenv("ZV_REGISTRY_DIR");
        fs::remove_all(m_dir);
    }
    void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string hbci() const { return m_dir + "/windows/hbcikrnl.ini"; }
    void registerFiles(const std::string& ini, const std::string& inf) {
        p::HKEY k{};
        ASSERT_EQ(
            p::regCreateKey(p::HKEY_LOCAL_MACHINE, "Software\\Classes\\ZORVA Kartenlesersoftware",
                            p::KEY_ALL_ACCESS, &k),
            0u);
        // The size counts the terminating zero, as REG_SZ data is stored with it.
        for (const auto& [name, value] : {std::pair{"IniFile", ini}, std::pair{"Inf_file", inf}})
            p::regSetValue(k, name, p::REG_SZ, reinterpret_cast<const std::uint8_t*>(value.c_str()),
                           static_cast<std::uint32_t>(value.size() + 1));
        p::regCloseKey(k);
    }
    std::string m_dir;
};

}  // namespace

TEST_F(SetupCleanerTest, RemovesThePackagesSectionsFromTheBankingKernelsFile) {
    // The double brackets give a name that starts with a bracket, the second form the cleaner
    // looks for.
    write(hbci(), "[ZORVA Reader 1]\nport=1\n[[zorva-x]]\na=b\n[Other]\nc=d\n");
    EXPECT_EQ(UninstInitialize(), 0);
    EXPECT_EQ(read(hbci()), "[Other]\nc=d\n");
}

TEST_F(SetupCleanerTest, TheRemainingReaderBecomesActive) {
    // The active reader is the package's own. Once it is gone, the only one left changes from
    // Inactive to Active.
    write(hbci(),
          "[CardReader]\nZORVA Reader 1=Active\nOther Reader=Inactive\n[ZORVA Reader 1]\nport=1\n"
          "[Other Reader]\nport=2\n");
    EXPECT_EQ(UninstHBCIini(), 0);
    EXPECT_EQ(read(hbci()), "[CardReader]\nOther Reader=Active\n[Other Reader]\nport=2\n");
}

TEST_F(SetupCleanerTest, AnActiveReaderStaysTheOnlyActiveOne) {
    // The active reader is neither first nor spelled "Active": it must be found without regard to
    // case, and the first reader must keep its value x.
    write(hbci(), "[CardReader]\nzorva=Inactive\nFirst Reader=x\nSecond Reader=ACTIVE\n");
    EXPECT_EQ(UninstHBCIini(), 0);
    EXPECT_EQ(read(hbci()), "[CardReader]\nFirst Reader=x\nSecond Reader=ACTIVE\n");
}

TEST_F(SetupCleanerTest, AListOfOnlyThePackagesReaderDisappears) {
    // Removing the only entry empties the list, and then the section header has to go too.
    write(hbci(), "[Keep]\nk=1\n[CardReader]\nZORVA Reader=Active\n");
    EXPECT_EQ(UninstHBCIini(), 0);
    EXPECT_EQ(read(hbci()), "[Keep]\nk=1\n");
}

TEST_F(SetupCleanerTest, WithoutTheRegistryKeyOnlyTheBankingKernelsFileIsCleaned) {
    write(m_dir + "/other.ini", "[ZORVA Systems Veda]\nx=1\n");
    EXPECT_EQ(UninstInitialize(), 0);
    EXPECT_EQ(read(m_dir + "/other.ini"), "[ZORVA Systems Veda]\nx=1\n");
    // Cleaning must not create the file when it was not there.
    EXPECT_FALSE(fs::exists(hbci()));
    EXPECT_EQ(UninstUnInitialize(), 0);
}

TEST_F(SetupCleanerTest, CleansTheRecordedIniAndInfFiles) {
    const std::string ini = m_dir + "/bank.ini";
    const std::string inf = m_dir + "/readers.ini";
    write(ini,
          "[CardReader]\nZORVA Systems Veda=Active\nOther=x\n[ZORVA Systems Veda]\nport=3\n"
          "[More]\ny=1\n");
    // The section occurs twice, and entries are expected to go from both. The entry without a
    // semicolon after Veda lacks the full prefix and stays.
    write(inf,
          "[CardReader]\n3;ZORVA Systems;Veda;2=a\n3;ZORVA Systems;Veda=b\nOther=c\n"
          "[X]\n[CardReader]\n3;ZORVA Systems;Veda;7=d\n");
    registerFiles(ini, inf);
    EXPECT_EQ(UninstInitialize(), 0);
    // "Other" held x, so no remaining reader was active and the first one is set.
    EXPECT_EQ(read(ini), "[CardReader]\nOther=Active\n[More]\ny=1\n");
    EXPECT_EQ(read(inf), "[CardReader]\n3;ZORVA Systems;Veda=b\nOther=c\n[X]\n[CardReader]\n");
}

TEST_F(SetupCleanerTest, ARecordedPathThatNamesNoFileOfItsOwnIsLeftAlone) {
    write(m_dir + "/bank.ini", "[ZORVA Systems Veda]\nport=3\n");
    // One path is relative and one has a drive letter; neither may lead the hook to the bank.ini
    // written above.
    registerFiles("windows/../bank.ini", "C:\\bank.ini");
    EXPECT_EQ(UninstInitialize(), 0);
    EXPECT_EQ(read(m_dir + "/bank.ini"), "[ZORVA Systems Veda]\nport=3\n");
}

TEST(SetupCleanerLibrary, ExportsExactlyTheHook) {
    // Comparing sets fails on an additional name as well as on a missing one, so a newly exported
    // function has to be listed here.
    EXPECT_EQ(zv::testsupport::exportedNames(ZV_SETUPCLEANER_LIB),
              (std::set<std::string>{"UninstHBCIini", "UninstInitialize", "UninstUnInitialize"}));
}
