// The zvsim program as the demo runs it: its own private pcscd, commands on stdin.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "../../tests/child_process.h"
#include "../../tests/pcsc_helpers.h"
#include "zv/drvhost/client.h"

namespace zv::sim {
namespace {

using test::ChildProcess;

TEST(Zvsim, ServesItsReadersThroughItsOwnPcscd) {
    ChildProcess zvsim(ZV_ZVSIM_PATH, {"--pcscd", "--readers", "2"});
    ASSERT_TRUE(zvsim.line().starts_with("ready "));
    // The lines must be read in the order zvsim prints them: first ready, then the environment.
    const std::string env = zvsim.line();
    ASSERT_TRUE(env.starts_with("PCSCLITE_CSOCK_NAME="));
    // Before this process's first PC/SC call, which fixes the daemon's socket.
    ::setenv("PCSCLITE_CSOCK_NAME", env.substr(env.find('=') + 1).c_str(), 1);

    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    const auto names = pcsc::readers(ctx);
    // pcscd appends the two numbers to the configured name: the reader's index and its slot, both
    // in hex.
    ASSERT_EQ(names,
              (std::vector<std::string>{"ZORVA CCID Sim 1 00 00", "ZORVA CCID Sim 2 01 00"}));
    ASSERT_TRUE(pcsc::awaitCard(ctx, names[0], true));

    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(ctx, names[0].c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
              SCARD_S_SUCCESS);
    // Selects the file 2F00 by its identifier and asks for no data back, so success is the bare
    // status 90 00.
    EXPECT_EQ(toHex(pcsc::transmit(h, protocol, fromHex("00 A4 02 0C 02 2F 00")).data), "90 00");
    // One TLV entry: tag 08, length 04, then the four bytes of the control code.
    EXPECT_EQ(toHex(pcsc::control(h, CM_IOCTL_GET_FEATURE_REQUEST).data), "08 04 04 30 22 00");
    EXPECT_EQ(toHex(pcsc::control(h, 0x00222000).data), "0C 00 DB 07 43 43 49 44");

    // Commands count readers from 1, so this is names[0]. The ok comes from zvsim, while pcscd
    // notices the change on its own, hence the wait after it.
    zvsim.send("remove 1");
    EXPECT_EQ(zvsim.line(), "ok");
    EXPECT_TRUE(pcsc::awaitCard(ctx, names[0], false));
    zvsim.send("list");
    EXPECT_EQ(zvsim.linesUntil("ok"),
              (std::vector<std::string>{"1 ZORVA CCID Sim 1 empty", "2 ZORVA CCID Sim 2 card"}));
    zvsim.send("insert 1");
    EXPECT_EQ(zvsim.line(), "ok");
    EXPECT_TRUE(pcsc::awaitCard(ctx, names[0], true));
    // With two readers there is no third; the refused command is echoed, and zvsim goes on taking
    // commands.
    zvsim.send("insert 3");
    EXPECT_EQ(zvsim.line(), "error insert 3");
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);

    zvsim.send("quit");
    // This is the raw wait status: 0 means a normal exit with code 0, not an end by a signal.
    EXPECT_EQ(zvsim.wait(), 0);
    // Runs after the wait, with the environment still naming the private socket, so no other
    // daemon can answer.
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_E_NO_SERVICE)
        << "its pcscd ended with it";
}

TEST(Zvsim, RunsTheDriverHostBesideItsReaders) {
    char tmpl[] = "/tmp/zvsim-drvhost-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    ::setenv("ZV_REGISTRY_DIR", dir.c_str(), 1);
    // The same empty directory holds the socket and serves as driver store, so there is no driver
    // to install.
    ChildProcess zvsim(ZV_ZVSIM_PATH, {"--pcscd", "--drvhost", dir, "--driver-store", dir});
    const std::string announced = zvsim.line();
    ASSERT_EQ(announced, "drvhost " + dir + "/drvhost.sock");
    ASSERT_TRUE(zvsim.line().starts_with("ready "));
    // The environment line is read and dropped, as this test makes no PC/SC call.
    zvsim.line();
    zv::drvhost::HostClient client;
    ASSERT_TRUE(client.connect(dir + "/drvhost.sock"));
    EXPECT_TRUE(client.list("{50DD5230-BA8A-11D1-BF5D-0000F805F530}").empty())
        << "no reader drivers yet";
    // 2 is the Win32 code ERROR_FILE_NOT_FOUND: without a driver no device has that name.
    EXPECT_EQ(zv::drvhost::win32FromNtStatus(client.open("USBVEDA0", 3)), 2u);
    zvsim.send("quit");
    EXPECT_EQ(zvsim.wait(), 0);
    std::filesystem::remove_all(dir);
}

// In turn: neither a socket nor a private pcscd, a reader count below 1, an unknown option, and
// both forms at once. Each ends in the usage text and exit code 2, which WEXITSTATUS takes out of
// the wait status.
TEST(Zvsim, RefusesBadArguments) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--readers", "0", "--socket", "/tmp/x"},
                                                 {"--bogus"},
                                                 {"--pcscd", "--socket", "/tmp/x"}}) {
        ChildProcess zvsim(ZV_ZVSIM_PATH, args);
        EXPECT_EQ(WEXITSTATUS(zvsim.wait()), 2);
    }
}

}  // namespace
}  // namespace zv::sim
