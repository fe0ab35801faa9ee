// The reader page's scan through the real utilities library, loaded by its file and bound
// function by function, against a simulated PC/SC reader of a private pcscd.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ReaderPage.h"
#include "Texts.h"
#include "test_support.h"
#include "zv/platform/strings.h"
#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

using namespace zv::termprobe;
namespace p = zv::platform;

namespace {

// Drives a whole scan: environment, simulated reader with a T=1 card, bound library, then
// RunReaderScan, whose results are checked in the section, the list and the library's stored
// parameters.
TEST(RealUtilities, ThePcscReaderIsFoundAndExamined) {
    testsupport::TempFolder tmp("termkit");
    // The registry, the user profile and the driver host's folder all move into the temporary
    // folder, so the test leaves the user's own settings alone.
    setenv("ZV_REGISTRY_DIR", (tmp.path() + "/registry").c_str(), 1);
    setenv("USERPROFILE", tmp.path().c_str(), 1);
    setenv("ZV_DRVHOST_DIR", (tmp.path() + "/drvhost").c_str(), 1);
    p::setLanguageOverride(p::Language::German);

    zv::sim::PrivatePcscd pcscd;
    auto reader = pcscd.addReader({"ZORVA CCID Reader", "ZORVA", "CCID", "0001"});
    zv::sim::installCcidDriver(*reader, {}, zv::sim::ByteOrder::LittleEndian, {});
    // Reader, driver and card are all in place before pcscd starts, so the scan need not wait for
    // a card to be inserted.
    reader->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    pcscd.start();

    // Loaded until the program ends, as the reader page keeps it.
    static auto* const kept = new TermKitBinding;
    TermKitBinding& binding = *kept;
    // Asserted rather than expected, since the scan below calls through the functions bound here.
    ASSERT_TRUE(BindTermKit(binding, ZV_TERMKIT_SO, {}));
    EXPECT_TRUE(binding.examine && binding.enumerate && binding.getStrParam &&
                binding.setStrParam && binding.portField && binding.deletePortIndex &&
                binding.setDllParam)
        << "the library exports all seven";

    DiagnosisManager m;
    ReaderBoxes boxes;
    boxes.setAll(false);  // PC/SC alone: no serial port is probed
    ReaderScanContext context;
    context.title = text(ids::ScanTitle);
    context.logPath = ScanLogPath();
    // The log path follows USERPROFILE, so the variable has to be set before ScanLogPath is
    // called.
    EXPECT_EQ(context.logPath, tmp.path() + "/ReaderDiagnosis.log");
    std::vector<ReaderListItem> list;
    RunReaderScan(m, binding, boxes, context, list);

    const std::vector<std::string> lines = m.sectionLines(kReaderPage);
    ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("PCSC;" + pcscd.readerName(0) + ";", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("\tTerminal=", 0), 0u) << lines[1];
    EXPECT_NE(lines[1], "\tTerminal= could not be examined");
    // The section and the list are filled by the same scan and must name the same reader; the size
    // is asserted before list[0] is touched.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].type, "PCSC");
    EXPECT_EQ(list[0].connection, pcscd.readerName(0));
    EXPECT_FALSE(std::filesystem::exists(context.logPath)) << "the scan log was taken in";

    char stored[256] = {};
    // A nonzero result means that the parameter could not be read, so the temporary port entry no
    // longer exists.
    EXPECT_NE(binding.getStrParam(4, kExaminePortIndex, stored, sizeof stored), 0)
        << "port index 1111 is gone after the examination";

    p::setLanguageOverride(std::nullopt);
    unsetenv("ZV_DRVHOST_DIR");
    unsetenv("USERPROFILE");
    unsetenv("ZV_REGISTRY_DIR");
}

}  // namespace
