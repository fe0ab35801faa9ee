/*
 * Runs the built step runner as a child process in a temporary folder and checks exit codes,
 * registry values, captured output and the files left behind. The fixture gives each test its own
 * registry and work folder, so a test first prepares state, then calls seqrun, then looks at
 * m_output, the registry or the disk. The refusals of DeleteFolderTree are checked by a direct
 * call in the test process, without the fixture.
 */
#include "Seqrun.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zv/platform/process.h"
#include "zv/platform/registry.h"

namespace p = zv::platform;
namespace fs = std::filesystem;

namespace {

class SeqrunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvseqrun-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        fs::create_directories(m_dir + "/work");
        // The child must see this variable too, since the runner and the helpers value and
        // setDriversPath have to work on the same registry.
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        // Boxes go to standard error, where the test reads them.
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
    }
    void TearDown() override {
        unsetenv("ZV_REGISTRY_DIR");
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(m_dir);
    }
    int seqrun(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ZV_SEQRUN};
        argv.insert(argv.end(), args.begin(), args.end());
        p::StartOptions options;
        options.workingDir = m_dir + "/work";
        options.errorToOutput = true;
        m_output.clear();
        const auto code = p::runProcessOutput(argv, options, &m_output);
        // An exit status arrives as 0 to 255, so the cast turns 255 back into -1; -100 marks a run
        // that gave no exit code at all.
        return code ? static_cast<signed char>(*code) : -100;
    }
    std::optional<std::string> value(const char* key, const char* name) {
        p::HKEY k{};
        if (p::regOpenKey(p::HKEY_LOCAL_MACHINE, key, p::KEY_READ, &k) != 0) return std::nullopt;
        std::uint8_t data[64] = {};
        std::uint32_t size = sizeof data, type = 0;
        const auto e = p::regQueryValue(k, name, &type, data, &size);
        p::regCloseKey(k);
        if (e != 0) return std::nullopt;
        // Keeps the stored bytes with their terminating zero, so a stored "1" comes back as two
        // bytes.
        return std::string(reinterpret_cast<char*>(data), size);
    }
    void setDriversPath(const std::string& folder) {
        p::HKEY k{};
        ASSERT_EQ(p::regCreateKey(p::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems",
                                  p::KEY_ALL_ACCESS, &k),
                  0u);
        // An empty folder leaves the key without the value, which the runner reports differently
        // from a missing key.
        if (!folder.empty())
            p::regSetValue(k, "ptkDriversPath", p::REG_SZ,
                           reinterpret_cast<const std::uint8_t*>(folder.c_str()),
                           static_cast<std::uint32_t>(folder.size() + 1));
        p::regCloseKey(k);
    }
    std::string m_dir;
    std::string m_output;
};

}  // namespace

TEST_F(SeqrunTest, HasRebootedIsMarkedOnlyByTheExactVerb) {
    EXPECT_EQ(seqrun({"hasrebooted"}), -1);  // no verb: started as a program, which is not there
    EXPECT_EQ(value("Software\\ZORVA Systems", "HasRebooted"), std::nullopt);
    EXPECT_EQ(seqrun({"HasRebooted"}), 0);
    // The length is given because the literal alone would end at its first zero.
    EXPECT_EQ(value("Software\\ZORVA Systems", "HasRebooted"), std::string("1\0", 2));
}

TEST_F(SeqrunTest, TestShowsItsBox) {
    EXPECT_EQ(seqrun({"TEST"}), 0);
    // The box text gets here because seqrun merges standard error into the output.
    EXPECT_EQ(m_output, "TEST: TEST   :-) \n\n");
}

TEST_F(SeqrunTest, PreinstallWithoutTheDriversFolderStartsNothing) {
    // No key, then a key without the value, then a relative folder: the exit code is 0 in all
    // three, so only the start of the box text tells them apart.
    EXPECT_EQ(seqrun({"PRECCID"}), 0);
    EXPECT_EQ(m_output.rfind("Error: ", 0), 0u) << m_output;
    setDriversPath("");
    EXPECT_EQ(seqrun({"PRECCID"}), 0);
    EXPECT_EQ(m_output.rfind("MessageBuffer: ", 0), 0u) << m_output;
    setDriversPath("relative/folder");
    EXPECT_EQ(seqrun({"PRECCID"}), 0);
    EXPECT_EQ(m_output.rfind("Error: ", 0), 0u) << m_output;
}

TEST_F(SeqrunTest, PreinstallRunsTheToolInItsFolderAndDeletesIt) {
    const std::string drivers = m_dir + "/ptk drivers";
    fs::create_directories(drivers);
    fs::copy_file(ZV_FAKE_DEVCONP, drivers + "/devconp");
    setDriversPath(drivers);
    EXPECT_EQ(seqrun({"PRECCID"}), 0);
    std::ifstream record(drivers + "/devconp.record");
    std::string line;
    std::getline(record, line);
    // The record begins with the tool's working folder, so one comparison covers the folder, with
    // its space, and both arguments.
    EXPECT_EQ(line, drivers + " preinstall zorccid.inf");
    EXPECT_FALSE(fs::exists(drivers + "/devconp"));
}

TEST_F(SeqrunTest, CmdlnRunsTheRestAsOneProgramWithoutAShell) {
    // The quotes join "a b" into one name and the semicolon is plain text, so touch receives three
    // names.
    EXPECT_EQ(seqrun({"CMDLNtouch \"a b\" c;touch d"}), 0);
    EXPECT_TRUE(fs::exists(m_dir + "/work/a b"));
    EXPECT_TRUE(fs::exists(m_dir + "/work/c;touch"));
    EXPECT_TRUE(fs::exists(m_dir + "/work/d"));  // an argument of the one touch
    // The verb may also stand alone, with the rest in later arguments; the last one keeps its
    // spaces as a single name.
    EXPECT_EQ(seqrun({"CMDLN", "touch", "$(id) | x"}), 0);
    EXPECT_TRUE(fs::exists(m_dir + "/work/$(id) | x"));
    EXPECT_EQ(seqrun({"cmdlntouch e"}), -1);  // the verb is case-sensitive
    EXPECT_FALSE(fs::exists(m_dir + "/work/e"));
}

TEST_F(SeqrunTest, DelinRemovesTheWholeTreeWithReadOnlyParts) {
    const std::string tree = m_dir + "/x";
    fs::create_directories(tree + "/sub/deeper");
    fs::create_directories(m_dir + "/outside");
    std::ofstream(tree + "/file") << "1";
    std::ofstream(tree + "/sub/deeper/ro") << "2";
    std::ofstream(m_dir + "/outside/kept") << "3";
    chmod((tree + "/sub/deeper/ro").c_str(), 0444);
    // Without write permission on a folder its entries cannot be removed by an ordinary user, so
    // the deletion has to deal with the folder's mode as well.
    chmod((tree + "/sub/deeper").c_str(), 0555);
    // The link leads out of the tree; the file "kept" survives only if the link itself is removed
    // and not followed.
    fs::create_directory_symlink(m_dir + "/outside", tree + "/link");
    EXPECT_EQ(seqrun({"DELIN" + tree}), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(m_dir + "/outside/kept"));

    fs::create_directories(m_dir + "/my dir/y");
    // This verb works in lower case too, and with the folder as a separate argument.
    EXPECT_EQ(seqrun({"delin", m_dir + "/my dir"}), 0);
    EXPECT_FALSE(fs::exists(m_dir + "/my dir"));
}

TEST(DeleteFolderTree, RefusesWhatNamesNoFolderOfItsOwn) {
    // The last entry is absolute but does not exist: that gives false as well, although no folder
    // is there afterwards.
    for (const char* bad : {"", "/", "//", "relative", "./x", "/nonexistent/zv-folder"})
        EXPECT_FALSE(seqrun::DeleteFolderTree(bad)) << bad;
}

TEST_F(SeqrunTest, AnyOtherCommandLineIsStartedAndWaitedFor) {
    EXPECT_EQ(seqrun({"touch", "started"}), 0);
    EXPECT_TRUE(fs::exists(m_dir + "/work/started"));
    EXPECT_EQ(seqrun({"false"}), 0);  // its exit code is not passed on
    EXPECT_EQ(seqrun({m_dir + "/no-such-program"}), -1);
    EXPECT_EQ(seqrun({}), -1);
}
