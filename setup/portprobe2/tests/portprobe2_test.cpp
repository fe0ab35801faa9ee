/*
 * Drives the exported functions against a fake CT-API library, a fake systemctl and a registry in
 * a temporary directory. The fixture and the cases steer these through environment variables,
 * which must be set before the fork because the child gets its copy then. Results return through
 * the child's exit status, while the CT-API calls return through a record file that parent and
 * child both reach by path.
 */
#include "portprobe2.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zv/platform/registry.h"
#include "zv/testsupport/exports.h"
#include "zv/testsupport/fake_systemctl.h"
#include "zv/testsupport/fork.h"

namespace p = zv::platform;
using Strings = std::vector<std::string>;

namespace {

// The port is the value of the first byte, so this asks for a search; a null pointer would not say
// the same.
const char kNoPort[1] = {0};

// The port becomes a raw byte, not a digit: port 3 is the character with value 3, not "3".
std::string portText(int port) { return std::string(1, static_cast<char>(port)); }

class PortProbe2Test : public ::testing::Test {
  protected:
    // ZV_FAKE_CTAPI_PORTS is left to the cases, since each needs its own readers.
    void SetUp() override {
        char tmpl[] = "/tmp/zvportprobe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_record = m_dir + "/ctapi.record";
        setenv("ZV_FAKE_CTAPI_RECORD", m_record.c_str(), 1);
        setenv("ZV_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
    }
    // The variables belong to the whole test process and would otherwise reach the next case.
    void TearDown() override {
        unsetenv("ZV_FAKE_CTAPI_RECORD");
        unsetenv("ZV_FAKE_CTAPI_PORTS");
        unsetenv("ZV_REGISTRY_DIR");
        std::filesystem::remove_all(m_dir);
    }
    // The probe's binding lasts for the process, so every case runs in a fresh child; the
    // result comes back in the exit status.
    static int inChild(const std::function<int()>& body) {
        // An exit status holds 0 to 255, so negative results are shifted up by 16 and back: -5
        // travels as 11. Bodies must therefore return -16 to 239.
        return zv::testsupport::exitStatus(
                   zv::testsupport::forkChild([&] { return body() + 16; })) -
               16;
    }
    // Yields one string per call, in call order; a file that was never created gives an empty
    // list, which is how a case shows that no CT-API function ran.
    Strings record() const {
        Strings out;
        std::ifstream in(m_record);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::string m_dir;
    std::string m_record;
};

}  // namespace

TEST_F(PortProbe2Test, FindsTheReaderPortByBothRules) {
    // A search returns the port found, but a probe of a given port returns 0 on success. With
    // "2=terminal,4=full" function stops at 2, while funktion passes over it and reaches 4. Asked
    // for port 2 alone, funktion reports the failed slot reset as -5.
    struct Case {
        const char* readers;
        int port;  // 0: search
        int function;
        int funktion;
    } cases[] = {
        {"3=full", 0, 3, 3},   {"2=terminal", 0, 2, -2}, {"2=terminal,4=full", 0, 2, 4},
        {"", 0, -2, -2},       {"3=full", 3, 0, 0},      {"2=terminal", 2, 0, -5},
        {"3=full", 1, -1, -1},
    };
    for (const Case& c : cases) {
        setenv("ZV_FAKE_CTAPI_PORTS", c.readers, 1);
        const std::string text = portText(c.port);
        EXPECT_EQ(inChild([&] { return function(nullptr, text.c_str(), ZV_FAKE_CTAPI); }),
                  c.function)
            << c.readers << " port " << c.port;
        EXPECT_EQ(inChild([&] { return funktion(nullptr, text.c_str(), ZV_FAKE_CTAPI); }),
                  c.funktion)
            << c.readers << " port " << c.port;
    }
}

TEST_F(PortProbe2Test, SendsTheTwoResetsAndAlwaysClosesTheTerminal) {
    setenv("ZV_FAKE_CTAPI_PORTS", "2=terminal,3=full", 1);
    EXPECT_EQ(inChild([] { return funktion(nullptr, kNoPort, ZV_FAKE_CTAPI); }), 3);
    EXPECT_EQ(record(), (Strings{
                            "libfakectapi.so init 1 1",
                            "libfakectapi.so init 1 2",
                            "libfakectapi.so data 1 1 2 400 20 10 00 00 00",
                            "libfakectapi.so data 1 1 2 400 20 10 01 01 00",
                            "libfakectapi.so close 1",
                            "libfakectapi.so init 1 3",
                            "libfakectapi.so data 1 1 2 400 20 10 00 00 00",
                            "libfakectapi.so data 1 1 2 400 20 10 01 01 00",
                            "libfakectapi.so close 1",
                        }));
}

TEST_F(PortProbe2Test, TryPortCountsOnlyTheLowByteAndNeedsABoundLibrary) {
    setenv("ZV_FAKE_CTAPI_PORTS", "2=terminal,3=full", 1);
    // This child ends without binding anything, so the next one starts unbound too.
    EXPECT_EQ(inChild([] { return tryPort(3); }), -1);  // nothing bound yet
    EXPECT_EQ(inChild([] {
                  const std::string p4 = portText(4);
                  // Port 4 has no reader, but the failed probe still binds the library. Then 0x103
                  // counts as port 3 and gives 0, port 2 gives -5, and the sum is -5.
                  function(nullptr, p4.c_str(), ZV_FAKE_CTAPI);
                  return tryPort(0x103) * 10 + tryPort(2);
              }),
              0 * 10 - 5);
}

TEST_F(PortProbe2Test, TheFirstLibraryStaysBound) {
    setenv("ZV_FAKE_CTAPI_PORTS", "1=full", 1);
    EXPECT_EQ(inChild([] {
                  const std::string p1 = portText(1);
                  const int first = funktion(nullptr, p1.c_str(), ZV_FAKE_CTAPI);
                  // Both calls must share one child, because the binding ends with the process.
                  // The missing path is not tried: a load failure would give -3 here.
                  const int second = funktion(nullptr, p1.c_str(), "/nonexistent/libother.so");
                  return first * 10 + second;
              }),
              0);
    for (const std::string& line : record()) EXPECT_EQ(line.rfind("libfakectapi.so ", 0), 0u);
}

TEST_F(PortProbe2Test, ALibraryThatCannotBeBoundIsNotLoaded) {
    setenv("ZV_FAKE_CTAPI_PORTS", "1=full", 1);
    const std::string relative =
        std::filesystem::relative(ZV_FAKE_CTAPI, std::filesystem::current_path()).string();
    // Port 1 has a reader, so a file that did get bound would return 1 and leave lines in the
    // record. The list covers a missing function, missing files, an empty name, a drive path and a
    // relative path with directories.
    for (const char* file : {ZV_FAKE_CTAPI_NODATA, "/nonexistent/lib.so", "", "C:\\x\\ct.dll",
                             relative.c_str(), "no-such-ctapi.dll"}) {
        EXPECT_EQ(inChild([&] { return function(nullptr, kNoPort, file); }), -3) << file;
    }
    EXPECT_EQ(inChild([] { return funktion(nullptr, kNoPort, nullptr); }), -3);
    EXPECT_TRUE(record().empty());
}

TEST_F(PortProbe2Test, ShutsDownOnlyWithThePrivilege) {
    zv::testsupport::FakeSystemctl systemctl(m_dir);
    setenv("ZV_SHUTDOWN_PRIVILEGE", "0", 1);
    EXPECT_EQ(inChild([] { return sysshutdown(nullptr, nullptr, nullptr); }), -2);
    EXPECT_TRUE(systemctl.calls().empty());
    setenv("ZV_SHUTDOWN_PRIVILEGE", "1", 1);
    EXPECT_EQ(inChild([] { return sysshutdown(nullptr, nullptr, nullptr); }), 0);
    // One call only: the power-off request succeeded, so the plain shutdown request was not made.
    // This must be checked before deny, after which both requests fail and the result is -3.
    EXPECT_EQ(systemctl.calls(), Strings{"--no-ask-password poweroff"});
    systemctl.deny();
    EXPECT_EQ(inChild([] { return sysshutdown(nullptr, nullptr, nullptr); }), -3);
    unsetenv("ZV_SHUTDOWN_PRIVILEGE");
    unsetenv("ZV_SYSTEMCTL");
}

TEST_F(PortProbe2Test, CreatesAMachineKey) {
    EXPECT_EQ(MyRegCreateKeyHKLMAllAccess(nullptr, "SOFTWARE\\ZORVA Systems\\Shared"), 0);
    // Creating a key that exists already is a success as well.
    EXPECT_EQ(MyRegCreateKeyHKLMAllAccess(nullptr, "SOFTWARE\\ZORVA Systems\\Shared"), 0);
    p::HKEY key{};
    ASSERT_EQ(
        p::regOpenKey(p::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZORVA Systems\\Shared", p::KEY_READ, &key),
        0u);
    p::regCloseKey(key);
    // 87 is ERROR_INVALID_PARAMETER, returned before the registry is touched.
    EXPECT_EQ(MyRegCreateKeyHKLMAllAccess(nullptr, nullptr), 87);
    setenv("ZV_REGISTRY_HKLM_READONLY", "1", 1);
    EXPECT_EQ(inChild([] { return MyRegCreateKeyHKLMAllAccess(nullptr, "SOFTWARE\\Other"); }), 5);
    unsetenv("ZV_REGISTRY_HKLM_READONLY");
}

TEST_F(PortProbe2Test, TheNoticeWithoutAQtApplicationReturnsAtOnce) {
    // The export returns 0 whether or not the notice was shown, so what this checks is that the
    // call comes back without waiting for a user.
    EXPECT_EQ(IEabout(nullptr, nullptr, nullptr), 0);
}

TEST(PortProbe2Library, ExportsExactlyTheScriptFunctions) {
    // Comparing whole sets also catches a helper that becomes visible by accident, not just a lost
    // export.
    EXPECT_EQ(zv::testsupport::exportedNames(ZV_PORTPROBE2_LIB),
              (std::set<std::string>{"IEabout", "MyRegCreateKeyHKLMAllAccess", "function",
                                     "funktion", "sysshutdown", "tryPort"}));
}
