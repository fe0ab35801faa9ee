/*
 * Runs the package functions against a real store folder in a temporary directory. The fixture
 * writes a small package and names the store through ZV_DRIVER_STORE; the tests then install, look
 * up and uninstall, and judge by return codes and by which files the store holds. The package
 * folder stays separate from the store, so a package can still be named by its own INF after it
 * has been uninstalled.
 */
#include "zv/platform/difx.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zv/platform/winerror.h"

namespace p = zv::platform;
namespace fs = std::filesystem;

namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class DifxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the real name in place of the X characters.
        char tmpl[] = "/tmp/zvdifx-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Not created here, so the first pre-install has to make it.
        m_store = m_dir + "/store";
        m_package = m_dir + "/pkg";
        fs::create_directories(m_package);
        setenv("ZV_DRIVER_STORE", m_store.c_str(), 1);
        // zorccid.sys is named in both sections and zorcoin.dll only in the one with a suffix, so
        // this covers repeated names and suffixed sections.
        write(m_package + "/zorccid.inf",
              "[Version]\nSignature=\"$Windows NT$\"\n[SourceDisksFiles]\nzorccid.sys=1\n"
              "[SourceDisksFiles.amd64]\nzorccid.sys=1\nzorcoin.dll=1\n");
        write(m_package + "/zorccid.sys", "driver");
        write(m_package + "/zorcoin.dll", "coinstaller");
    }
    void TearDown() override {
        unsetenv("ZV_DRIVER_STORE");
        fs::remove_all(m_dir);
    }
    std::string inf() const { return m_package + "/zorccid.inf"; }
    std::string m_dir, m_store, m_package;
};

}  // namespace

TEST_F(DifxTest, PreinstallPutsThePackageIntoTheStore) {
    std::uint32_t size = 0;
    EXPECT_EQ(p::DriverPackageGetPathA(inf().c_str(), nullptr, &size),
              p::ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
    ASSERT_EQ(p::DriverPackagePreinstallA(inf().c_str(), 0), 0u);
    for (const char* f : {"zorccid.inf", "zorccid.sys", "zorcoin.dll"})
        EXPECT_TRUE(fs::exists(m_store + "/" + f)) << f;
    // The null buffer makes this call report the size, which the second call then uses.
    ASSERT_EQ(p::DriverPackageGetPathA(inf().c_str(), nullptr, &size),
              p::ERROR_INSUFFICIENT_BUFFER);
    const std::string expected = m_store + "/zorccid.inf";
    EXPECT_EQ(size, expected.size() + 1);
    std::vector<char> path(size);
    ASSERT_EQ(p::DriverPackageGetPathA(inf().c_str(), path.data(), &size), 0u);
    EXPECT_EQ(std::string(path.data()), expected);
}

TEST_F(DifxTest, AnotherPackageOfTheSameNameIsNotInTheStore) {
    ASSERT_EQ(p::DriverPackagePreinstallA(inf().c_str(), 0), 0u);
    // Only the text changes; the name still matches the INF in the store, which shows that the
    // text decides.
    write(inf(), "[Version]\nSignature=\"$Windows NT$\"\n");
    std::uint32_t size = 0;
    EXPECT_EQ(p::DriverPackageGetPathA(inf().c_str(), nullptr, &size),
              p::ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
}

TEST_F(DifxTest, UninstallKeepsFilesThatAnotherPackageNames) {
    // This package shares zorccid.sys with the main one and does not name zorcoin.dll, so
    // uninstalling the main one may remove only the latter.
    write(m_package + "/other.inf", "[SourceDisksFiles]\nzorccid.sys=1\n");
    ASSERT_EQ(p::DriverPackagePreinstallA((m_package + "/other.inf").c_str(), 0), 0u);
    // Any value but 0 would do: it shows that the call really writes the result.
    int reboot = 7;
    ASSERT_EQ(p::DriverPackageInstallA(inf().c_str(), 7, nullptr, &reboot), 0u);
    EXPECT_EQ(reboot, 0);
    ASSERT_EQ(p::DriverPackageUninstallA(inf().c_str(), 0x22, nullptr, &reboot), 0u);
    EXPECT_FALSE(fs::exists(m_store + "/zorccid.inf"));
    EXPECT_FALSE(fs::exists(m_store + "/zorcoin.dll"));
    EXPECT_TRUE(fs::exists(m_store + "/zorccid.sys"));
    // The INF in the package folder is still there, so the call gets as far as the store and fails
    // there, not with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(p::DriverPackageUninstallA(inf().c_str(), 0, nullptr, &reboot),
              p::ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
}

TEST_F(DifxTest, APackageNamingAFileOutsideItsFolderIsRefused) {
    // A way up, a subfolder, a Windows path and the parent folder itself; each is refused while
    // the INF is being read, before anything is copied.
    for (const char* bad : {"../../etc/passwd", "sub/x.sys", "C:\\x.sys", ".."}) {
        write(m_package + "/bad.inf", std::string("[SourceDisksFiles]\n") + bad + "=1\n");
        EXPECT_EQ(p::DriverPackagePreinstallA((m_package + "/bad.inf").c_str(), 0),
                  p::ERROR_INVALID_PARAMETER)
            << bad;
    }
    EXPECT_FALSE(fs::exists(m_store + "/bad.inf"));
}

TEST_F(DifxTest, MissingFilesFailAndLogThroughTheCallback) {
    std::vector<std::string> messages;
    // A lambda without captures converts to the plain function pointer; the list reaches it
    // through the context.
    p::SetDifxLogCallbackA(
        [](int, std::uint32_t, const char* text, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        },
        &messages);
    fs::remove(m_package + "/zorcoin.dll");
    EXPECT_EQ(p::DriverPackagePreinstallA(inf().c_str(), 0), p::ERROR_FILE_NOT_FOUND);
    // The INF is written last, so a missing file leaves none in the store.
    EXPECT_FALSE(fs::exists(m_store + "/zorccid.inf"));
    EXPECT_EQ(p::DriverPackagePreinstallA((m_dir + "/none.inf").c_str(), 0),
              p::ERROR_FILE_NOT_FOUND);
    // Must come before messages goes out of scope, since the callback holds a pointer to it.
    p::SetDifxLogCallbackA(nullptr, nullptr);
    EXPECT_FALSE(messages.empty());
}
