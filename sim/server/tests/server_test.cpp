/*
 * Tests the server through its real socket, with a small client that builds frames with the wire
 * helpers, and the line-command program through string streams. The fixture gives each test its
 * own directory, server and single empty reader at index 0. Tests keep a pointer to that reader,
 * so they can insert a card or install a driver directly and then check what a client sees.
 */
#include "zv/sim/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/wire.h"

namespace zv::sim {
namespace {

namespace fs = std::filesystem;

// A bare client of the wire protocol, as the IFD handler speaks it.
class WireClient {
  public:
    explicit WireClient(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The zeroed address and the size less one keep the path NUL-terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~WireClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }

    bool sendRaw(const std::vector<uint8_t>& frame) {
        // A short send counts as failure. MSG_NOSIGNAL turns a closed peer into an error instead
        // of a SIGPIPE that would kill the test program.
        return ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }
    // Nothing when the server closed the connection.
    std::optional<Reply> receive() {
        uint8_t head[4];
        if (!readExact(head, 4)) return std::nullopt;
        std::vector<uint8_t> body(wire::be32(head));
        // A reply body holds at least the status byte, so an empty one is treated like a lost
        // connection.
        if (body.empty() || !readExact(body.data(), body.size())) return std::nullopt;
        return Reply{static_cast<Status>(body[0]), Bytes(body.begin() + 1, body.end())};
    }
    std::optional<Reply> call(wire::Op op, uint32_t arg, const Bytes& data = {}) {
        if (!sendRaw(wire::request(op, arg, data))) return std::nullopt;
        return receive();
    }

  private:
    bool readExact(uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(m_fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int m_fd = -1;
};

class SimServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zvsimsrv-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        m_server = std::make_unique<SimServer>((m_dir / "sim.sock").string());
        m_reader = std::make_shared<SimReader>(ReaderInfo{"ZORVA Test", "ZORVA", "T1", "42"});
        m_server->addReader(m_reader);
    }
    void TearDown() override {
        // The server goes first: its destructor joins the threads and unlinks the socket inside
        // the directory removed next.
        m_server.reset();
        fs::remove_all(m_dir);
    }

    fs::path m_dir;
    std::unique_ptr<SimServer> m_server;
    std::shared_ptr<SimReader> m_reader;
};

TEST_F(SimServerTest, ServesTheReaderNamedByHello) {
    WireClient c(m_server->socketPath());
    ASSERT_TRUE(c.connected());
    // Index 0 is the fixture's only reader. Later calls on this connection carry no index, since
    // the server remembers the binding.
    ASSERT_EQ(c.call(wire::Op::Hello, 0)->status, Status::Ok);
    EXPECT_EQ(c.call(wire::Op::Presence, 0)->data, Bytes{0});

    auto card = makeDemoCard();
    m_reader->insertCard(card);
    EXPECT_EQ(c.call(wire::Op::Presence, 0)->data, Bytes{1});
    EXPECT_EQ(c.call(wire::Op::Power, 0)->data, card->atr());
    EXPECT_EQ(c.call(wire::Op::SetProtocol, 2)->status, Status::Ok);
    // The server's own refusal is NotSupported, so ProtocolNotSupported shows that value 1 passed
    // its check and the reader itself decided.
    EXPECT_EQ(c.call(wire::Op::SetProtocol, 1)->status, Status::ProtocolNotSupported);
    EXPECT_EQ(toHex(c.call(wire::Op::Transmit, 0, fromHex("00 A4 00 0C 02 3F 00"))->data), "90 00");
    EXPECT_EQ(c.call(wire::Op::Attribute, kAttrVendorIfdType)->data, (Bytes{'T', '1', 0}));

    installCcidDriver(*m_reader, {}, ByteOrder::BigEndian);
    Bytes sized;
    // The data is just the answer size, 00 00 00 07, with no input after it. The driver info takes
    // 8 bytes, so 7 is one too few and the 8 below is exactly enough.
    wire::putBe32(sized, 7);
    Reply tooSmall = *c.call(wire::Op::Control, kIoctlCcidDriverInfo, sized);
    EXPECT_EQ(tooSmall.status, Status::InsufficientBuffer);
    Bytes roomy;
    wire::putBe32(roomy, 8);
    EXPECT_EQ(toHex(c.call(wire::Op::Control, kIoctlCcidDriverInfo, roomy)->data),
              "0C 00 DB 07 43 43 49 44");
    // The reader held by the test is the one the server called, so its log shows the control code
    // that came over the socket.
    EXPECT_EQ(m_reader->exchanges().back().code, kIoctlCcidDriverInfo);
}

TEST_F(SimServerTest, RefusesUnknownReadersAndMalformedFrames) {
    {
        WireClient c(m_server->socketPath());
        EXPECT_EQ(c.call(wire::Op::Presence, 0)->status, Status::NotSupported) << "before hello";
        // With one reader, index 1 is the first unknown one. The refusal is still sent before the
        // server closes, so the status can be read here and only the next receive fails.
        EXPECT_EQ(c.call(wire::Op::Hello, 1)->status, Status::NotSupported);
        EXPECT_FALSE(c.receive()) << "closed after an unknown reader";
    }
    {
        WireClient c(m_server->socketPath());
        ASSERT_EQ(c.call(wire::Op::Hello, 0)->status, Status::Ok);
        EXPECT_EQ(c.call(static_cast<wire::Op>(99), 0)->status, Status::NotSupported);
        // Two bytes cannot hold the 4-byte answer size. That this call gets a reply also shows
        // that the unknown op before it left the connection open.
        EXPECT_EQ(c.call(wire::Op::Control, 1, Bytes{0, 0})->status, Status::NotSupported);
        Bytes huge;
        // Only the length, 70001, is sent. The server refuses it on the header alone, without
        // waiting for a body.
        wire::putBe32(huge, wire::kMaxBody + 1);
        c.sendRaw(huge);
        EXPECT_FALSE(c.receive()) << "closed after an oversized frame";
    }
    WireClient again(m_server->socketPath());
    EXPECT_EQ(again.call(wire::Op::Hello, 0)->status, Status::Ok) << "server still serves";
}

TEST_F(SimServerTest, StopEndsClientConnections) {
    WireClient c(m_server->socketPath());
    ASSERT_EQ(c.call(wire::Op::Hello, 0)->status, Status::Ok);
    m_server->stop();
    // stop has already shut the connection down, so either the send or the receive fails and call
    // returns nothing.
    EXPECT_FALSE(c.call(wire::Op::Presence, 0));
    // The socket file is unlinked by stop, so connect finds no path. TearDown stops the server
    // again, which must do nothing.
    EXPECT_FALSE(WireClient(m_server->socketPath()).connected());
}

TEST(Simulator, LineCommands) {
    char tmpl[] = "/tmp/zvsimcmd-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const fs::path dir = tmpl;
    SimulatorOptions o;
    o.socketPath = (dir / "sim.sock").string();
    o.readers = 2;
    o.readerConf = (dir / "reader.conf").string();
    o.ifdHandler = "/lib/libifdzvsim.so";
    // With two readers, "remove 3" and "bogus" each get an error line, the blank line gets no
    // answer, and the "list" after "quit" is never read.
    std::istringstream in("list\nremove 2\nlist\ninsert 2\nremove 3\nbogus\n\nquit\nlist\n");
    std::ostringstream out;
    EXPECT_EQ(runSimulator(o, in, out), 0);
    EXPECT_EQ(out.str(), "ready " + o.socketPath +
                             "\n1 ZORVA CCID Sim 1 card\n2 ZORVA CCID Sim 2 card\nok\n"
                             "ok\n1 ZORVA CCID Sim 1 card\n2 ZORVA CCID Sim 2 empty\nok\n"
                             "ok\nerror remove 3\nerror bogus\n");
    std::ifstream conf(o.readerConf);
    std::stringstream text;
    text << conf.rdbuf();
    // Names count from 1 while device names carry the server's index from 0, so "Sim 2" is paired
    // with ":1".
    EXPECT_EQ(text.str(),
              readerConfEntry("ZORVA CCID Sim 1", o.socketPath + ":0", o.ifdHandler) +
                  readerConfEntry("ZORVA CCID Sim 2", o.socketPath + ":1", o.ifdHandler));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::sim
