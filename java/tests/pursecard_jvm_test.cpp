// pursecard.PursecardNative in a real JVM: libpursecard.so through libchipterm32.so, a private
// pcscd and the simulated GeldKarte terminal, driven by a Java program of the build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "geldkarte_pcscd.h"
#include "jvm_runner.h"

namespace {

using zv::sim::toHex;

// Each test gets its own directory and its own GeldKartePcscd. The JVM is a child process that
// gets the terminal's settings through its environment, while the card and terminal objects stay
// in the test process, where a test can script them before Run and examine them afterwards.
class PursecardJava : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/zv-gkjava-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        std::filesystem::create_directories(m_dir + "/bnkseal");
        m_terminal = std::make_unique<gk::testing::GeldKartePcscd>(m_dir);
        m_terminal->start();
    }
    void TearDown() override {
        // The terminal was built on m_dir, so it goes before the directory is removed.
        m_terminal.reset();
        std::filesystem::remove_all(m_dir);
    }

    // Blocks until the Java program ends or the default time-out of JvmOptions passes. The
    // scenario name is the program's one argument and selects the calls it makes.
    zv::testing::JvmRun Run(const char* scenario) {
        zv::testing::JvmOptions options;
        options.java = ZV_JAVA;
        options.classPath = ZV_CLASSPATH;
        options.libraryPath = ZV_LIBRARY_PATH;
        options.preload = ZV_JVM_PRELOAD;
        options.environment = m_terminal->environment();
        // Added after the terminal's own settings, so this value wins if they name the same
        // variable.
        options.environment.push_back("BNK_SEAL_HOME=" + m_dir + "/bnkseal");
        return zv::testing::runJava(options, "pursecardtest.PursecardCheck", {scenario});
    }

    // Returns the whole trace with its line ends as written, since a test matches "\r\n" in it. A
    // file that cannot be opened gives an empty string.
    std::string Log() const {
        std::ifstream in(m_terminal->logPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_dir;
    std::unique_ptr<gk::testing::GeldKartePcscd> m_terminal;
};

const char* const kVersionOut = "version=31 2E 30 2E 30 00 00 00 00";
const char* const kManufacturer = "manufacturer=Zorva Systems GmbH/79";
const char* const kAllCalls = "calls=setData,setErrorCode,setResult";

// Follows one payment through and checks it from three sides: what Java printed, what the
// simulated card and terminal hold, and what the trace says. The amounts agree: 00 13 88 is 5000
// and 00 00 FA is 250, so the debit has to leave 00 12 8E, which is 4750.
TEST_F(PursecardJava, ReadDebitAndFinishFromJava) {
    const zv::testing::JvmRun run = Run("flow");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> expected = {
        std::string("init 0 ") + kVersionOut + " " + kManufacturer,
        std::string(
            "read 0 data=67 26 00 12 34 45 55 52 00 13 88 00 4E 20 00 01 error= result=0 ") +
            kAllCalls,
        std::string("initiate 0 data=00 00 FA 00 13 88 00 01 error= result=0 ") + kAllCalls,
        std::string("debit 0 data=00 12 8E 00 02 error= result=0 ") + kAllCalls,
        std::string("fini 0 data= error= result=0 ") + kAllCalls,
        "error 0 data=null error= result=0 calls=setErrorCode,setResult",
        std::string("again 1 ") + kVersionOut + " " + kManufacturer,
        "close 0",
    };
    // Comparing the whole list makes a missing, extra or reordered line fail, not just a wrong
    // one.
    EXPECT_EQ(run.lines(), expected) << run.err;
    // Read from the card object in this process, so it does not depend on what the Java side
    // reports.
    EXPECT_EQ(m_terminal->card->balance(), 4750u);
    ASSERT_EQ(m_terminal->terminal->reportedErrors().size(), 1u);
    EXPECT_EQ(toHex(m_terminal->terminal->reportedErrors()[0]), "E0 01 02 03 04 05");
    const std::string log = Log();
    // The closing banner has to follow directly on the line with the amounts, so the second search
    // covers both as one string.
    EXPECT_NE(log.find("START GeldKarte Transaktion"), std::string::npos) << log;
    EXPECT_NE(log.find("67 26 00 12 34 00 00 FA 00 12 8E 00 02 5A 56 00 01 \r\n/**********"
                       " ENDE GeldKarte Transaktion"),
              std::string::npos)
        << log;
}

TEST_F(PursecardJava, RefusalsSetterOrderAndMissingMethods) {
    // The first GeldKarte command the program sends finds the terminal silent.
    m_terminal->terminal->scriptSilence();
    const zv::testing::JvmRun run = Run("refusals");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The calls= part shows how far each call got. When the program's setData throws, the list
    // ends there: setErrorCode and setResult are not called, and the result keeps its -1.
    const std::vector<std::string> expected = {
        std::string("shortversion 3 ") + kVersionOut + " " + kManufacturer,
        "shortout ArrayIndexOutOfBoundsException",
        std::string("init 0 ") + kVersionOut + " " + kManufacturer,
        "silent 1 data=null error= result=1 calls=setErrorCode,setResult",
        "shortcode 3 data=null error= result=3 calls=setErrorCode,setResult",
        "nomethod NoSuchMethodError",
        "throwing IllegalStateException -1 data=null error=null result=-1 calls=setData",
        std::string("toolong 3 data= error= result=3 ") + kAllCalls,
        std::string("nulldata 3 data= error= result=3 ") + kAllCalls,
        "nullresult 3",
        std::string(
            "read 0 data=67 26 00 12 34 45 55 52 00 13 88 00 4E 20 00 01 error= result=0 ") +
            kAllCalls,
        "close 0",
    };
    EXPECT_EQ(run.lines(), expected) << run.err;
    // Only the silent error, the read with the throwing setter and the last read were sent.
    std::vector<std::string> sent;
    // The first two bytes are enough to tell the commands apart here; each recorded command must
    // have at least that many.
    for (const auto& c : m_terminal->terminal->commands()) {
        sent.push_back(toHex(zv::sim::Bytes(c.begin(), c.begin() + 2)));
    }
    // The calls that answered 3 left no entry, which shows they were refused before anything
    // reached the terminal.
    EXPECT_EQ(sent, (std::vector<std::string>{"20 27", "20 20", "20 20"}));
}

}  // namespace
