/*
 * Tests the installer in two ways. The fixture calls Run and JavaHome inside the test process,
 * against a scratch runtime, registry folder and source tree, with administrator rights simulated
 * and message boxes read from stderr. The last test starts the built program against a scratch
 * copy of a real JDK, where the outcome depends on the user running the tests. Environment
 * variables carry the scratch paths, so each test sets them first and clears them at its end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "JavaSetup.h"
#include "zv/platform/process.h"
#include "zv/platform/registry.h"
#include "zv/platform/winsys.h"

namespace p = zv::platform;
namespace fs = std::filesystem;

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every test starts with a runtime found through JAVA_HOME and no registry entry; registerRuntime
// adds one where a test needs it.
class JsigsetupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zvjsig-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        // With no display to use, the message boxes come out as text on stderr, where run()
        // captures them.
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
        // An old runtime with an extension folder, and the package's Java side.
        m_jre = m_dir + "/j2re1.4";
        fs::create_directories(m_jre + "/lib/ext");
        // The old content lets a test tell a replaced file from an untouched one.
        std::ofstream(m_jre + "/lib/ext/bnkseal.jar") << "old";
        // The space in the folder name is what exercises quoting and the joining of arguments.
        m_source = m_dir + "/Pkg dir/java";
        // The sub folder gets a file below while sub/empty stays empty, so one tree covers both
        // the copied and the left-out case.
        fs::create_directories(m_source + "/sub/empty");
        std::ofstream(m_source + "/bnkseal.jar") << "new";
        std::ofstream(m_source + "/sub/pursecard.jar") << "purse";
        std::ofstream(m_dir + "/secret") << "secret";
        // The link points to a readable file outside the source, so a copy that followed links
        // would leave a visible file in lib/ext.
        fs::create_symlink(m_dir + "/secret", m_source + "/link");
        setenv("JAVA_HOME", m_jre.c_str(), 1);
        // Lets Run pass its rights check whoever runs the tests; TearDown takes the replacement
        // out again so that it does not reach other tests.
        p::setAdministratorSource([] { return true; });
    }
    void TearDown() override {
        p::setAdministratorSource({});
        unsetenv("JAVA_HOME");
        unsetenv("ZV_REGISTRY_DIR");
        fs::remove_all(m_dir);
    }
    // Returns Run's exit code and keeps what it printed in m_boxes, overwriting the text of the
    // previous call.
    int run(const std::vector<std::string>& args) {
        testing::internal::CaptureStderr();
        const int r = jsigsetup::Run(args);
        m_boxes = testing::internal::GetCapturedStderr();
        return r;
    }
    // Writes the two values registryJavaHome reads: CurrentVersion in the base key and JavaHome in
    // the subkey named after the version.
    void registerRuntime(const std::string& version, const std::string& home) {
        p::HKEY k{};
        const std::string base = "SOFTWARE\\JavaSoft\\Java Runtime Environment";
        ASSERT_EQ(p::regCreateKey(p::HKEY_LOCAL_MACHINE, base.c_str(), p::KEY_ALL_ACCESS, &k), 0u);
        // The size counts the terminating null, hence the + 1: "1.4" is stored as 4 bytes.
        p::regSetValue(k, "CurrentVersion", p::REG_SZ,
                       reinterpret_cast<const std::uint8_t*>(version.c_str()),
                       static_cast<std::uint32_t>(version.size() + 1));
        p::regCloseKey(k);
        ASSERT_EQ(p::regCreateKey(p::HKEY_LOCAL_MACHINE, (base + "\\" + version).c_str(),
                                  p::KEY_ALL_ACCESS, &k),
                  0u);
        p::regSetValue(k, "JavaHome", p::REG_SZ,
                       reinterpret_cast<const std::uint8_t*>(home.c_str()),
                       static_cast<std::uint32_t>(home.size() + 1));
        p::regCloseKey(k);
    }
    std::string m_dir, m_jre, m_source, m_boxes;
};

}  // namespace

TEST_F(JsigsetupTest, CopiesTheJavaSideIntoTheExtensionFolder) {
    EXPECT_EQ(run({"\"" + m_source + "\""}), 0);
    EXPECT_EQ(read(m_jre + "/lib/ext/bnkseal.jar"), "new");
    EXPECT_EQ(read(m_jre + "/lib/ext/sub/pursecard.jar"), "purse");
    EXPECT_FALSE(fs::exists(m_jre + "/lib/ext/sub/empty"));
    EXPECT_FALSE(fs::exists(m_jre + "/lib/ext/link"));
    EXPECT_EQ(m_boxes,
              "Java Erweiterungen f\u00fcr Bnk Seal API: Die Java Erweiterungen f\u00fcr Bnk Seal "
              "API sind jetzt installiert.\n");
}

TEST_F(JsigsetupTest, TakesTheSourceUnquotedOrAsItStands) {
    // Unquoted words are one folder, as the one command line they were on.
    EXPECT_EQ(run({m_dir + "/Pkg", "dir/java"}), 0);
    EXPECT_EQ(read(m_jre + "/lib/ext/bnkseal.jar"), "new");
    // Stripping the outer quotes leaves the one after Pkg, so Run refuses the text before it looks
    // for any folder.
    EXPECT_EQ(run({"\"" + m_dir + "/Pkg\"dir/java\""}), -1);
    EXPECT_EQ(run({m_dir + "/missing"}), -1);
}

TEST_F(JsigsetupTest, TheRegistrysRuntimeComesFirst) {
    const std::string other = m_dir + "/other";
    // There is a lib folder but neither ext nor modules in it, so this also covers an older
    // runtime whose extension folder has to be made.
    fs::create_directories(other + "/lib");
    registerRuntime("1.4", other);
    EXPECT_EQ(jsigsetup::JavaHome(), other);
    EXPECT_EQ(run({m_source}), 0);
    EXPECT_EQ(read(other + "/lib/ext/bnkseal.jar"), "new");
    // The runtime in JAVA_HOME is valid too, so its unchanged file shows that only the registry's
    // runtime was served.
    EXPECT_EQ(read(m_jre + "/lib/ext/bnkseal.jar"), "old");
}

TEST_F(JsigsetupTest, WithoutARuntimeOrAdministratorRightsNothingIsCopied) {
    // The registered folder does not exist. Run reports a missing runtime even though JAVA_HOME
    // names a good one, because JavaHome stops at the registry's answer.
    registerRuntime("1.4", m_dir + "/gone");
    EXPECT_EQ(run({m_source}), 0);
    // rfind with position 0 can match only at the start, so this checks how the message begins.
    EXPECT_EQ(m_boxes.rfind("Java runtime environment: FEHLER! \nEs ist keine Java", 0), 0u)
        << m_boxes;
    p::setAdministratorSource([] { return false; });
    EXPECT_EQ(run({m_source}), 0);
    EXPECT_EQ(
        m_boxes,
        "Java runtime environment: FEHLER !\n Sie ben\u00f6tigen Administrator Rechte f\u00fcr "
        "diesen Vorgang! \n");
    EXPECT_EQ(read(m_jre + "/lib/ext/bnkseal.jar"), "old");
}

// A scratch copy of the installed JDK: its launcher and VM copied (so that the copy is its own
// java.home), everything else linked.
TEST(JsigsetupRealJdk, LeavesAModularRuntimeStartable) {
    // Resolving links first matters: the JDK folder is found as the parent of bin, which works
    // only from the launcher's real place.
    const fs::path java = fs::canonical(ZV_JAVA);
    const fs::path jdk = java.parent_path().parent_path();
    char tmpl[] = "/tmp/zvjsig-jdk-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path scratch = tmpl;
    fs::create_directories(scratch / "bin");
    fs::create_directories(scratch / "lib/server");
    fs::copy_file(java, scratch / "bin/java");
    for (const auto& e : fs::directory_iterator(jdk))
        if (e.path().filename() != "bin" && e.path().filename() != "lib")
            fs::create_symlink(e.path(), scratch / e.path().filename());
    // lib is a real folder with linked entries, not a link itself, so the lib/ext made later lands
    // in the scratch copy and not in the installed JDK. The linked modules file is what Run
    // recognises the runtime by.
    for (const auto& e : fs::directory_iterator(jdk / "lib"))
        if (e.path().filename() != "server")
            fs::create_symlink(e.path(), scratch / "lib" / e.path().filename());
    for (const auto& e : fs::directory_iterator(jdk / "lib/server")) {
        if (e.path().filename() == "libjvm.so")
            fs::copy_file(e.path(), scratch / "lib/server/libjvm.so");
        else
            fs::create_symlink(e.path(), scratch / "lib/server" / e.path().filename());
    }
    const std::string source = scratch.string() + "-src";
    fs::create_directories(source);
    std::ofstream(source + "/bnkseal.jar") << "jar";
    setenv("JAVA_HOME", scratch.c_str(), 1);
    setenv("ZV_REGISTRY_DIR", (scratch.string() + "-reg").c_str(), 1);
    std::string out;
    p::StartOptions options;
    options.errorToOutput = true;
    const auto code = p::runProcessOutput({ZV_JSIGSETUP, source}, options, &out);
    // The program runs as its own process, out of reach of setAdministratorSource, so the real
    // user decides. Root gets as far as the runtime check, whose -1 arrives as exit status 255;
    // anyone else is stopped earlier with 0.
    if (geteuid() == 0) {
        EXPECT_EQ(code, 255);
        EXPECT_NE(out.find("keinen Erweiterungsordner"), std::string::npos) << out;
    } else {
        EXPECT_EQ(code, 0);
        EXPECT_NE(out.find("Administrator Rechte"), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(scratch / "lib/ext"));
    // Shows that the scratch copy starts before lib/ext is added, so the failure further down can
    // be put down to that folder.
    EXPECT_EQ(p::runProcess({(scratch / "bin/java").string(), "-version"}, {}), 0);
    // What the refusal spares the runtime: with a lib/ext folder it no longer starts.
    fs::create_directory(scratch / "lib/ext");
    std::string refused;
    EXPECT_NE(p::runProcessOutput({(scratch / "bin/java").string(), "-version"}, options, &refused),
              0);
    EXPECT_NE(refused.find("lib/ext exists"), std::string::npos) << refused;
    unsetenv("JAVA_HOME");
    unsetenv("ZV_REGISTRY_DIR");
    // remove_all deletes the links themselves and does not follow them, so the installed JDK stays
    // whole.
    fs::remove_all(scratch);
    fs::remove_all(source);
    fs::remove_all(scratch.string() + "-reg");
}
