// The host programs with a test applet that records what it is sent: the protocol's order, the
// applet's data, its refusals, bad arguments, and the runner that hosts only as root.
#include "zv/platform/cplhost.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zv/platform/process.h"
#include "zv/testsupport/fork.h"

namespace h = zv::platform::cplhost;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Four of the refused rows show a limit of the accepted form: the entry alone, another library
// before the comma, a file without the ".cpl" ending, and an argument too many. The row with
// ".cpl" adds that the ending needs a name in front of it.
TEST(CplHostArguments, TheControlPanelFormsAreTakenAndEverythingElseRefused) {
    struct Case {
        Args args;
        bool ok;
        const char* applet;
    };
    const Case cases[] = {
        {{"shell32.dll,Control_RunDLL", "ChiptermPanel.cpl"}, true, "ChiptermPanel.cpl"},
        {{"SHELL32.DLL,control_rundll", "\"/opt/x/A.CPL\""}, true, "/opt/x/A.CPL"},
        {{"ChiptermPanel.cpl"}, true, "ChiptermPanel.cpl"},
        {{}, false, ""},
        {{"shell32.dll,Control_RunDLL"}, false, ""},
        {{"user32.dll,Control_RunDLL", "A.cpl"}, false, ""},
        {{"shell32.dll,Control_RunDLL", "libevil.so"}, false, ""},
        {{"shell32.dll,Control_RunDLL", ".cpl"}, false, ""},
        {{"shell32.dll,Control_RunDLL", "A.cpl", "extra"}, false, ""},
    };
    for (const Case& c : cases) {
        const h::Parsed parsed = h::parseArguments(c.args);
        EXPECT_EQ(parsed.ok, c.ok) << ::testing::PrintToString(c.args);
        // The refused rows expect an empty applet, so a refusal must not leave a half-parsed name
        // behind.
        EXPECT_EQ(parsed.applet, c.applet);
        EXPECT_EQ(parsed.error.empty(), c.ok) << parsed.error;
    }
}

TEST(CplHostArguments, ABareNameIsFoundBesideTheProgramNeverInTheWorkingFolder) {
    // The process number in the folder's name keeps test runs going on at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("cplhost_" + std::to_string(getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "work");
    std::ofstream(dir / "bin" / "Beside.cpl") << "x";
    std::ofstream(dir / "work" / "Here.cpl") << "x";
    // The working folder belongs to the whole process, so it is put back before the folder is
    // deleted. The checks between are EXPECT and not ASSERT, so a failing one still reaches that
    // step.
    const fs::path before = fs::current_path();
    fs::current_path(dir / "work");
    EXPECT_EQ(h::resolveApplet("Beside.cpl", (dir / "bin").string()),
              (dir / "bin" / "Beside.cpl").string());
    EXPECT_EQ(h::resolveApplet("Here.cpl", (dir / "bin").string()), "Here.cpl")
        << "left to the linker's search, which does not look in the working folder";
    EXPECT_EQ(h::hostApplet(h::resolveApplet("Here.cpl", (dir / "bin").string())).result,
              h::HostResult::NotLoaded);
    // A name with a folder part comes back unchanged even though the program's folder does not
    // exist.
    EXPECT_EQ(h::resolveApplet("./Here.cpl", "/nowhere"), "./Here.cpl");
    fs::current_path(before);
    fs::remove_all(dir);
}

TEST(CplHostElevation, OnlyRootIsHosted) {
    EXPECT_EQ(h::elevationCheck(0).result, h::HostResult::Done);
    const h::Hosted refused = h::elevationCheck(1000);
    EXPECT_EQ(refused.result, h::HostResult::NotElevated);
    EXPECT_NE(refused.message.find("administrator rights"), std::string::npos);
}

// Runs the built host programs as child processes and reads what the test applet logged. Test and
// applet share only the environment and the log file, so every setting has to be in place before
// run() is called.
class CplHostProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("cplhost_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run with the same process number would bring an old log with
        // it.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_log = (m_dir / "applet.log").string();
        setenv("ZV_TEST_APPLET_LOG", m_log.c_str(), 1);
        // Setting this makes the host's main create its QApplication, and the offscreen platform
        // lets it do so on a machine without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void TearDown() override {
        // Clears the applet's settings even when a test stopped early, so that the next test
        // starts from the applet's defaults.
        for (const char* name : {"ZV_TEST_APPLET_LOG", "ZV_TEST_APPLET_INIT",
                                 "ZV_TEST_APPLET_COUNT", "ZV_TEST_APPLET_OPEN"})
            unsetenv(name);
        fs::remove_all(m_dir);
    }

    // Both values are negative, so neither can be mistaken for a HostResult, which runs from 0 to
    // 7.
    static constexpr int kNotStarted = -2;
    static constexpr int kCrashed = -1;

    // Gives the child's exit code. Without one, an error number means that it never started, and
    // no error number means that it started but did not exit normally.
    int run(const std::string& program, const Args& args, std::string* output) {
        Args argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        zv::platform::StartOptions options;
        options.searchPath = false;
        // The host prints its failure message to the error stream; joining the two streams lets
        // the tests look for it in output.
        options.errorToOutput = true;
        std::uint32_t error = 0;
        const auto code = zv::platform::runProcessOutput(argv, options, output, &error);
        return code ? *code : error != 0 ? kNotStarted : kCrashed;
    }

    // A missing log reads as no lines, the same as an empty one; tests that must tell them apart
    // ask for the file itself.
    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The child runs as the same effective user as the test, so the applet must log this very
    // line.
    std::string uidLine() const { return "INIT uid " + std::to_string(geteuid()); }

    fs::path m_dir;
    std::string m_log;
};

TEST_F(CplHostProgram, TheHostDrivesTheWholeProtocolForTheAppletBesideIt) {
    std::string output;
    // The batch's form, with the bare name the runner resolves in its own folder.
    ASSERT_EQ(run(ZV_CONTROL, {"shell32.dll,Control_RunDLL", "TestApplet.cpl"}, &output), 0)
        << output;
    // ZV_TEST_APPLET_COUNT is unset, so the applet answers 2. Applets 0 and 1 hand out the data
    // 100 and 101; only applet 0 is opened, yet both are stopped, each with its own data.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            uidLine(), "GETCOUNT", "INQUIRE 0", "NEWINQUIRE 0", "INQUIRE 1",
                            "NEWINQUIRE 1", "DBLCLK 0 100", "STOP 0 100", "STOP 1 101", "EXIT"}));
    EXPECT_EQ(output.find("applet"), std::string::npos) << output;
}

TEST_F(CplHostProgram, AnAppletThatRefusesEndsTheProtocolAsTheControlPanelDoes) {
    struct Case {
        const char* variable;
        const char* value;
        int code;
        std::vector<std::string> after;  // the messages after CPL_INIT
    };
    const Case cases[] = {
        {"ZV_TEST_APPLET_INIT", "0", 5, {}},
        {"ZV_TEST_APPLET_COUNT", "0", 6, {"GETCOUNT", "EXIT"}},
        {"ZV_TEST_APPLET_OPEN",
         "1",
         7,
         {"GETCOUNT", "INQUIRE 0", "NEWINQUIRE 0", "DBLCLK 0 100", "STOP 0 100", "EXIT"}},
    };
    for (const Case& c : cases) {
        // The applet appends to its log, so lines of the previous row would otherwise count for
        // this one.
        fs::remove(m_log);
        setenv(c.variable, c.value, 1);
        // One applet keeps the expected lists short. The count row is left out because its own
        // value 0 would be overwritten.
        if (std::string(c.variable) != "ZV_TEST_APPLET_COUNT")
            setenv("ZV_TEST_APPLET_COUNT", "1", 1);
        std::string output;
        EXPECT_EQ(run(ZV_CONTROL, {ZV_TEST_APPLET}, &output), c.code) << c.variable;
        EXPECT_NE(output.find(ZV_TEST_APPLET), std::string::npos) << output;
        std::vector<std::string> expected{uidLine()};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(logged(), expected) << c.variable;
        unsetenv(c.variable);
        unsetenv("ZV_TEST_APPLET_COUNT");
    }
}

TEST_F(CplHostProgram, BadArgumentsAndFilesGiveAClearErrorAndLoadNothing) {
    std::ofstream(m_dir / "NotALibrary.cpl") << "MZ no library";
    struct Case {
        Args args;
        int code;
        const char* says;
    };
    // The third row names a real, existing program, which is refused for its ending with code 2.
    // The last two rows pass the parser and fail only on loading, with code 3.
    const Case cases[] = {
        {{}, 2, "expected"},
        {{"rundll32,Nothing", "TestApplet.cpl"}, 2, "unknown entry"},
        {{"shell32.dll,Control_RunDLL", ZV_CONTROL}, 2, "no control-panel applet"},
        {{"shell32.dll,Control_RunDLL", (m_dir / "Missing.cpl").string()}, 3, "cannot load"},
        {{(m_dir / "NotALibrary.cpl").string()}, 3, "cannot load"},
    };
    // The loop variable is a std::string, so the comparison with ZV_RUNNER compares text and not
    // pointers.
    for (const std::string program : {ZV_CONTROL, ZV_RUNNER}) {
        if (program == ZV_RUNNER && geteuid() != 0)
            continue;  // refused before the arguments matter
        for (const Case& c : cases) {
            std::string output;
            EXPECT_EQ(run(program, c.args, &output), c.code) << ::testing::PrintToString(c.args);
            EXPECT_NE(output.find(c.says), std::string::npos) << output;
            // The applet creates the log with its first message, so no file means that no message
            // was sent.
            EXPECT_FALSE(fs::exists(m_log));
        }
    }
}

TEST_F(CplHostProgram, TheRunnerHostsTheAppletAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "the runner hosts only as root; this test runs as a user";
    std::string output;
    ASSERT_EQ(run(ZV_RUNNER, {"shell32.dll,Control_RunDLL", "\"TestApplet.cpl\""}, &output), 0)
        << output;
    // The runner is the same program as the host, whose full order is tested above; here the first
    // and last lines suffice, and "uid 0" shows whom the applet ran as.
    const auto lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INIT uid 0");
    EXPECT_EQ(lines.back(), "EXIT");
}

// The refusal seen by a plain user: as root the check runs in a child that gave up root first.
TEST_F(CplHostProgram, TheRunnerRefusesAPlainUserWithoutLoadingTheApplet) {
    // May run in a forked child, where a failed gtest check would not reach the parent, so the
    // outcome travels as a small number. The mask keeps it in range: exit code 3 gives 23, and a
    // crash, -1, gives 20 + 63 = 83.
    const auto refusal = [this]() -> int {
        std::string output;
        const int code = run(ZV_RUNNER, {"shell32.dll,Control_RunDLL", "TestApplet.cpl"}, &output);
        if (code == kNotStarted) return 40;
        if (code != static_cast<int>(h::HostResult::NotElevated)) return 20 + (code & 0x3f);
        if (output.find("administrator rights") == std::string::npos) return 11;
        return 0;
    };
    const int result = zv::testsupport::runAsPlainUser(refusal);
    // A build folder closed to other users is no failure of the runner, so this case is skipped.
    if (result == 40 && geteuid() == 0)
        GTEST_SKIP() << "the user nobody cannot run the build's programs";
    EXPECT_EQ(result, 0) << "11: no message, 255: root kept, 20+n: exit code n, 40: not started";
    EXPECT_FALSE(fs::exists(m_log));
}

}  // namespace
