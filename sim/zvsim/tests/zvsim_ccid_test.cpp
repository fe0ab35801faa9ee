// zvsim with its simulated CCID reader: the driver host and zorccid in zvsim, its private pcscd
// listing the reader behind the bridge, and the trace of the CCID messages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../tests/child_process.h"
#include "../../tests/pcsc_helpers.h"

namespace zv::sim {
namespace {

using test::ChildProcess;

TEST(ZvsimCcid, ServesTheCcidReaderThroughThePcscdAndTracesItsMessages) {
    char tmpl[] = "/tmp/zvsim-ccid-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string trace = dir + "/messages";
    ChildProcess zvsim(ZV_ZVSIM_PATH,
                       {"--pcscd", "--drvhost", dir, "--ccid", "--ccid-trace", trace});
    ASSERT_EQ(zvsim.line(), "drvhost " + dir + "/drvhost.sock");
    ASSERT_TRUE(zvsim.line().starts_with("ready "));
    const std::string env = zvsim.line();
    ASSERT_TRUE(env.starts_with("PCSCLITE_CSOCK_NAME="));
    ::setenv("PCSCLITE_CSOCK_NAME", env.substr(env.find('=') + 1).c_str(), 1);

    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    const auto names = pcsc::readers(ctx);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("ZORVA Systems ZORVA Systems USB CCID reader 1")) << names[1];
    ASSERT_TRUE(pcsc::awaitCard(ctx, names[1], true, 30000));
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(ctx, names[1].c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(pcsc::transmit(h, protocol, fromHex("00 A4 04 0C 06 D2 76 00 00 05 01")).data),
              "90 00");
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);

    // The transmit's T=1 block went in an XfrBlock and came back in a DataBlock of the same
    // sequence number; the data only by its length.
    std::stringstream text;
    text << std::ifstream(trace).rdbuf();
    const std::string lines = text.str();
    EXPECT_NE(lines.find("> PC_to_RDR_IccPowerOn     slot 0 seq"), std::string::npos) << lines;
    const auto xfr = lines.rfind("> PC_to_RDR_XfrBlock       slot 0 seq ");
    ASSERT_NE(xfr, std::string::npos) << lines;
    const std::string seq = lines.substr(xfr + 38, 3);
    EXPECT_NE(lines.find("< RDR_to_PC_DataBlock      slot 0 seq " + seq +
                             " status 00 error 00 (card active)",
                         xfr),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("D2 76"), std::string::npos);

    zvsim.send("quit");
    EXPECT_EQ(zvsim.wait(), 0);
    std::filesystem::remove_all(dir);
}

TEST(ZvsimCcid, RefusesTheCcidReaderWithoutItsHost) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--ccid"},
          {"--pcscd", "--ccid"},
          {"--drvhost", "/tmp/x", "--ccid", "--driver-store", "/tmp/x"},
          {"--pcscd", "--drvhost", "/tmp/x", "--ccid-trace", "/tmp/x/t"}}) {
        ChildProcess zvsim(ZV_ZVSIM_PATH, args);
        EXPECT_EQ(WEXITSTATUS(zvsim.wait()), 2);
    }
}

}  // namespace
}  // namespace zv::sim
