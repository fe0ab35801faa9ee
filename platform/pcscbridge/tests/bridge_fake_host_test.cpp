// The bridge as pcscd calls it, against a fake driver host that answers what each case needs:
// garbled, short, oversized or missing replies, refused opens and a host that is not there.
// Every call must come back with an error in bounded time, and the next call must reconnect.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

extern "C" {
#include <ifdhandler.h>
}

#include "zv/drvhost/protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace dh = zv::drvhost;

// The control codes as the host sees them. They follow 0x00310000 + 4 * n, so kTransmit is n = 5
// and kGetState is n = 14; the control test checks the same step from pcscd's 0x42000000 + n.
constexpr std::uint32_t kGetState = 0x00310038, kPower = 0x00310004, kTransmit = 0x00310014;
constexpr std::uint32_t kGetAttribute = 0x00310008;

// Numbers inside request and reply data go lowest byte first: le32(0x00010100) gives 00 01 01 00.
// The frame length in serve() goes the other way round.
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes reply(const dh::Request& q, std::int32_t status, Bytes data = {}) {
    dh::Reply r;
    r.op = q.op;
    r.id = q.id;
    r.status = status;
    // The size has to be taken before the next line moves the data away, or it could read as zero.
    r.information = data.size();
    r.data = std::move(data);
    return dh::encodeReply(r);
}

// What the fake says to a request: bytes to send, nothing to stay silent, or Close.
struct Say {
    Bytes bytes;
    bool silent = false;
    bool close = false;
};
using Script = std::function<Say(const dh::Request&)>;

// Leaves silent and close at false, so the bytes are sent and the connection stays open.
Say answer(Bytes b) { return {std::move(b)}; }

// A driver host on a Unix socket with one thread, which serves one connection until it ends and
// only then accepts the next. Each parsed request is recorded and handed to the script on that
// thread, so state that only the script touches needs no lock, while state shared with the test
// body does.
class FakeHost {
  public:
    // The socket is already listening when the thread starts, so a bridge call made right after
    // construction can connect. A path left over from before is unlinked first, because bind fails
    // on an existing name.
    FakeHost(std::string path, Script script)
        : m_path(std::move(path)), m_script(std::move(script)) {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The struct was zeroed and the copy stops one byte short, so the path stays terminated; a
        // longer path would be cut.
        std::strncpy(a.sun_path, m_path.c_str(), sizeof a.sun_path - 1);
        ::unlink(m_path.c_str());
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 8) != 0)
            throw std::runtime_error("fake host socket");
        m_stop = eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: the thread polls both descriptors, so they may be closed only after the
    // join. Removing the path makes later connects fail until another host is bound there.
    ~FakeHost() {
        const std::uint64_t one = 1;
        // Nobody reads the eventfd, so it stays readable after this one write, and every later
        // poll in readExact() and serve() sees the stop as well.
        [[maybe_unused]] auto n = ::write(m_stop, &one, sizeof one);
        m_thread.join();
        ::close(m_listen);
        ::close(m_stop);
        ::unlink(m_path.c_str());
    }
    // Hands out a copy made under the lock, so a test can walk through it while the host is still
    // recording.
    std::vector<dh::Request> requests() const {
        std::lock_guard g(m_mutex);
        return m_requests;
    }
    // Refused opens count too, because a request is recorded before it is answered.
    int opens() const {
        int n = 0;
        for (const auto& q : requests()) n += q.op == dh::Op::Open;
        return n;
    }

  private:
    // Waits without a time limit for data or for the stop, and the stop wins if both are there. A
    // hang-up counts as readable, so that the following read returns 0 and ends the connection.
    bool readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        return !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP));
    }
    // A stream read may return only part of a frame, so this goes on until n bytes are in. It
    // gives false on end of stream, a read error or the stop; n = 0 succeeds at once.
    bool readExact(int fd, std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            if (!readable(fd)) return false;
            const ssize_t r = ::read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    // A failed read, an unparsable request or a script's Close leaves the inner loop, which closes
    // this connection and goes back to accepting. The stop leaves both loops, since readable()
    // keeps failing from then on.
    void serve() {
        while (readable(m_listen)) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            for (;;) {
                std::uint8_t head[4];
                if (!readExact(fd, head, 4)) break;
                // A frame is a four-byte length, highest byte first, followed by that many body
                // bytes: 00 00 01 02 means 258.
                const std::uint32_t len =
                    std::uint32_t{head[0]} << 24 | head[1] << 16 | head[2] << 8 | head[3];
                Bytes body(len);
                if (len > dh::kMaxBody || !readExact(fd, body.data(), len)) break;
                auto q = dh::parseRequest(body);
                if (!q) break;
                {
                    // Recorded before the answer goes out, so once a bridge call has returned with
                    // a reply, its request is already visible to the test.
                    std::lock_guard g(m_mutex);
                    m_requests.push_back(*q);
                }
                // Opens succeed without asking the script unless m_scriptOpens is set, so most
                // scripts need not care about them.
                const Say s =
                    q->op == dh::Op::Open && !m_scriptOpens ? answer(reply(*q, 0)) : m_script(*q);
                if (s.close) break;
                // A silent answer keeps the connection open and reads on, which is how a later
                // Cancel on the same connection gets recorded.
                if (!s.silent) {
                    // MSG_NOSIGNAL turns a send to a bridge that has already hung up into an
                    // error; otherwise SIGPIPE would end the test process.
                    [[maybe_unused]] auto n =
                        ::send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
                }
            }
            ::close(fd);
        }
    }

  public:
    // Read by the serving thread at each Open, so it has to be set before the bridge first
    // connects.
    bool m_scriptOpens = false;

  private:
    std::string m_path;
    Script m_script;
    int m_listen = -1, m_stop = -1;
    mutable std::mutex m_mutex;
    std::vector<dh::Request> m_requests;
    std::thread m_thread;
};

class BridgeBadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_socket = m_dir + "/drvhost.sock";
    }
    void TearDown() override {
        // All tests share one Lun, so a channel left open would reach into the next test. It is
        // closed while the host can still answer.
        IFDHCloseChannel(kLun);
        m_host.reset();
        std::filesystem::remove_all(m_dir);
    }
    // A short bound, so that the silent cases end soon.
    RESPONSECODE create(const std::string& link = "USBVEDA0") {
        // The name is socket path, link and wait bound, parted by colons, for example
        // /tmp/zv-bridge-ab12cd/drvhost.sock:USBVEDA0:300. It is a local string because the call
        // takes a writable char pointer.
        std::string name = m_socket + ":" + link + ":300";
        return IFDHCreateChannelByName(kLun, name.data());
    }
    void host(Script s, bool scriptOpens = false) {
        // The old host must go first: both use the same path, and its destructor would otherwise
        // unlink the new host's socket.
        m_host.reset();
        m_host = std::make_unique<FakeHost>(m_socket, std::move(s));
        m_host->m_scriptOpens = scriptOpens;
    }
    RESPONSECODE power(DWORD* length = nullptr) {
        UCHAR atr[MAX_ATR_SIZE];
        DWORD n = sizeof atr;
        const RESPONSECODE rc = IFDHPowerICC(kLun, IFD_POWER_UP, atr, &n);
        if (length) *length = n;
        return rc;
    }
    // room is what the bridge is told, whatever the size of rx, so it must not exceed 300. got
    // receives the length as the bridge left it.
    RESPONSECODE transmit(DWORD room, DWORD* got = nullptr) {
        UCHAR cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
        UCHAR rx[300];
        DWORD n = room;
        SCARD_IO_HEADER pci{1, 0};
        const RESPONSECODE rc = IFDHTransmitToICC(kLun, pci, cmd, sizeof cmd, rx, &n, nullptr);
        if (got) *got = n;
        return rc;
    }

    static constexpr DWORD kLun = 0x10000;
    std::string m_dir, m_socket;
    std::unique_ptr<FakeHost> m_host;
};

TEST_F(BridgeBadInput, GarbledRepliesAreCommunicationErrorsAndTheNextCallReconnects) {
    struct Case {
        const char* what;
        std::function<Bytes(const dh::Request&)> garble;
    };
    const Case cases[] = {
        {"a body shorter than a reply head",
         [](const dh::Request& q) {
             Bytes f = reply(q, 0);
             f.resize(4 + 6);
             // Patches the lowest length byte to match the six bytes left, so the frame itself is
             // whole and only its body is too short.
             f[3] = 6;
             return f;
         }},
        {"a length no host sends",
         [](const dh::Request&) {
             return Bytes{0xFF, 0xFF, 0xFF, 0xFF};
         }},
        {"a frame cut off",
         [](const dh::Request& q) {
             Bytes f = reply(q, 0, Bytes(20, 0x3B));
             // The length field still promises the five bytes cut off, and the connection stays
             // open, so only the bridge's own time bound ends the wait.
             f.resize(f.size() - 5);
             return f;
         }},
        {"another request's reply",
         [](const dh::Request& q) {
             dh::Request other = q;
             // Status and data look like a good ATR; the id alone shows that the reply belongs
             // elsewhere.
             other.id += 7;
             return reply(other, 0, {0x3B, 0x00});
         }},
        {"an ATR longer than asked for",
         [](const dh::Request& q) { return reply(q, 0, Bytes(MAX_ATR_SIZE + 1, 0x3B)); }},
        {"an empty ATR", [](const dh::Request& q) { return reply(q, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> garbled{true};
        host([&](const dh::Request& q) {
            // exchange() lets only the first power request be garbled. The second gets the
            // four-byte ATR below, which is the length expected from the retry.
            if (q.op == dh::Op::Ioctl && q.code == kPower && garbled.exchange(false))
                return answer(c.garble(q));
            return answer(reply(q, 0, {0x3B, 0x02, 0x14, 0x50}));
        });
        ASSERT_EQ(create(), IFD_SUCCESS);
        const RESPONSECODE rc = power();
        EXPECT_TRUE(rc == IFD_COMMUNICATION_ERROR || rc == IFD_ERROR_POWER_ACTION) << rc;
        DWORD n = 0;
        EXPECT_EQ(power(&n), IFD_SUCCESS);
        EXPECT_EQ(n, 4u);
        // The script refers to garbled, which ends with this iteration, so the channel is closed
        // before that.
        IFDHCloseChannel(kLun);
    }
}

TEST_F(BridgeBadInput, TransmitAnswersWhoseHeaderDoesNotFit) {
    struct Case {
        const char* what;
        Bytes data;
        RESPONSECODE rc;
    };
    // The data starts with two little-endian fields, the protocol and the header's own length, and
    // the card's answer follows. In the first case 12 bytes less a header of 8 leave 4. The others
    // have 4 bytes where 8 are needed, a header of 255 in 10 bytes, and a header of 2 that cannot
    // hold its own fields.
    const Case cases[] = {
        {"the answer", {2, 0, 0, 0, 8, 0, 0, 0, 0xAB, 0xCD, 0x90, 0x00}, IFD_SUCCESS},
        {"shorter than the header", {2, 0, 0, 0}, IFD_COMMUNICATION_ERROR},
        {"a header past the data",
         {2, 0, 0, 0, 0xFF, 0, 0, 0, 0x90, 0x00},
         IFD_COMMUNICATION_ERROR},
        {"a header shorter than its two fields",
         {2, 0, 0, 0, 2, 0, 0, 0, 0x90, 0x00},
         IFD_COMMUNICATION_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host([&](const dh::Request& q) { return answer(reply(q, 0, c.data)); });
        ASSERT_EQ(create(), IFD_SUCCESS);
        DWORD got = 0;
        EXPECT_EQ(transmit(300, &got), c.rc);
        EXPECT_EQ(got, c.rc == IFD_SUCCESS ? 4u : 0u);
        IFDHCloseChannel(kLun);
    }
}

TEST_F(BridgeBadInput, ASilentHostIsCancelledAndMeansNoCard) {
    host([](const dh::Request& q) {
        // Only the state query is met with silence; opens and power still work, so the second half
        // of the test can succeed on a new connection.
        if (q.op == dh::Op::Ioctl && q.code == kGetState) return Say{{}, true};
        return answer(reply(q, 0, {0x3B, 0x00}));
    });
    ASSERT_EQ(create(), IFD_SUCCESS);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    // The bridge said why it stopped waiting, and opens again for the next call.
    bool cancelled = false;
    // The bridge does not wait for the Cancel to be recorded, so the test looks again for up to
    // 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && !cancelled; ++i) {
        for (const auto& q : m_host->requests()) cancelled = cancelled || q.op == dh::Op::Cancel;
        if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cancelled);
    DWORD n = 0;
    EXPECT_EQ(power(&n), IFD_SUCCESS);
    // One open from create() and one from power(): the connection that timed out was not used
    // again.
    EXPECT_EQ(m_host->opens(), 2);
}

TEST_F(BridgeBadInput, AVanishedHostMeansNoCardUntilItIsBack) {
    ASSERT_EQ(create(), IFD_SUCCESS) << "a host that is not up yet is reached later";
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(power(), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(transmit(300), IFD_COMMUNICATION_ERROR);
    host([](const dh::Request& q) { return answer(reply(q, 0, le32(6))); });
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    // This ends the connection the bridge holds and removes the socket, so reconnecting fails as
    // well.
    m_host.reset();
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    host([](const dh::Request& q) {
        // The open goes through, then the connection closes without a reply to the first control
        // request.
        if (q.op == dh::Op::Ioctl) return Say{{}, false, true};
        return answer(reply(q, 0));
    });
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT) << "closed in the middle";
}

TEST_F(BridgeBadInput, ARefusedOpenOrABadNameIsNoSuchDevice) {
    // Here the host is up and refuses the link, which makes create() fail. With no host at all
    // create() succeeds, as the test above shows.
    host(
        [](const dh::Request& q) {
            return answer(reply(q, static_cast<std::int32_t>(0xC0000034)));
        },
        true);
    EXPECT_EQ(create(), IFD_NO_SUCH_DEVICE);
    // In turn: nothing at all, no separator, a socket path that is not absolute, and a wait bound
    // of zero.
    for (std::string bad : {"", "no-colon", "relative:USBVEDA0", "/tmp/x.sock:USBVEDA0:0"}) {
        EXPECT_EQ(IFDHCreateChannelByName(kLun, bad.data()), IFD_NO_SUCH_DEVICE) << bad;
    }
    EXPECT_EQ(IFDHCreateChannelByName(kLun, nullptr), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHCreateChannel(kLun, 0), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHICCPresence(kLun + 1), IFD_ICC_NOT_PRESENT) << "a Lun never created";
    // The failed creations left no usable channel under kLun either.
    EXPECT_EQ(transmit(300), IFD_COMMUNICATION_ERROR);
}

TEST_F(BridgeBadInput, ControlCodesRefusedPassedAndMapped) {
    host([](const dh::Request& q) {
        if (q.op != dh::Op::Ioctl) return answer(reply(q, 0));
        if (q.code == 0x00313520) return answer(reply(q, 0, {0x08, 0x04, 0x00, 0x31, 0x00, 0xDC}));
        if (q.code == 0x00310020) return answer(reply(q, static_cast<std::int32_t>(0xC0000023)));
        return answer(reply(q, static_cast<std::int32_t>(0xC0000010)));
    });
    ASSERT_EQ(create(), IFD_SUCCESS);
    UCHAR in[] = {0x20, 0x13};
    UCHAR out[16];
    // Starts at a value no case expects, so the bridge has to write the count itself.
    DWORD got = 99;
    struct Case {
        DWORD code;
        RESPONSECODE rc;
        DWORD got;
    };
    // 0x42000000 + 3400 becomes 0x00310000 + 4 * 3400 = 0x00313520, and + 8 becomes 0x00310020. +
    // 1 would be the power code, which is refused in either spelling, and + 11 is refused too.
    // 0x00229999 is passed on unchanged and it is the host that declines it.
    const Case cases[] = {
        {0x42000000 + 3400, IFD_SUCCESS, 6},
        {0x42000000 + 1, IFD_ERROR_NOT_SUPPORTED, 0},
        {0x00310004, IFD_ERROR_NOT_SUPPORTED, 0},
        {0x42000000 + 11, IFD_ERROR_NOT_SUPPORTED, 0},
        {0x42000000 + 8, IFD_ERROR_INSUFFICIENT_BUFFER, 0},
        {0x00229999, IFD_ERROR_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IFDHControl(kLun, c.code, in, sizeof in, out, sizeof out, &got), c.rc)
            << std::hex << c.code;
        EXPECT_EQ(got, c.got) << std::hex << c.code;
    }
    // The refused ones never reached the host; the others went with the caller's room.
    std::vector<std::uint32_t> codes;
    for (const auto& q : m_host->requests()) {
        // The attributes that name the reader come after each first open.
        if (q.op != dh::Op::Ioctl || q.code == kGetAttribute) continue;
        codes.push_back(q.code);
        EXPECT_EQ(q.length, sizeof out);
        EXPECT_EQ(q.data, (Bytes{0x20, 0x13}));
    }
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x00313520, 0x00310020, 0x00229999}));
}

TEST_F(BridgeBadInput, ShortBuffersAndTheRoomAskedFor) {
    host([](const dh::Request& q) {
        if (q.op != dh::Op::Ioctl) return answer(reply(q, 0));
        // The answer needs 12 bytes, 8 of header and 4 of card data. The bridge adds the header to
        // the caller's room, so room 2 asks for 10 and is refused, while room 4 asks for 12 and
        // fits.
        if (q.code == kTransmit && q.length < 8 + 4)
            return answer(reply(q, static_cast<std::int32_t>(0xC0000023)));
        if (q.code == kTransmit)
            return answer(reply(q, 0, {2, 0, 0, 0, 8, 0, 0, 0, 1, 2, 0x90, 0}));
        if (q.code == kGetAttribute && q.data == le32(0x00010100)) {
            if (q.length < 6) return answer(reply(q, static_cast<std::int32_t>(0xC0000023)));
            return answer(reply(q, 0, Bytes{'Z', 'O', 'R', 'V', 'A', 0}));
        }
        return answer(reply(q, static_cast<std::int32_t>(0xC00000BB)));
    });
    ASSERT_EQ(create(), IFD_SUCCESS);
    DWORD got = 0;
    EXPECT_EQ(transmit(2, &got), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(transmit(4, &got), IFD_SUCCESS);
    EXPECT_EQ(got, 4u);
    UCHAR value[64];
    // length carries the room in and the size out, so it is set again before a call that needs the
    // full buffer. The value's closing zero counts, which makes 6.
    DWORD length = 4;
    EXPECT_EQ(IFDHGetCapabilities(kLun, 0x00010100, &length, value), IFD_ERROR_INSUFFICIENT_BUFFER);
    length = sizeof value;
    EXPECT_EQ(IFDHGetCapabilities(kLun, 0x00010100, &length, value), IFD_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(IFDHGetCapabilities(kLun, 0x00090300, &length, value), IFD_ERROR_TAG);
    length = sizeof value;
    EXPECT_EQ(IFDHGetCapabilities(kLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length, value),
              IFD_ERROR_TAG)
        << "pcscd polls our presence";
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0),
              IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, 8, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    std::vector<std::uint32_t> lengths;
    for (const auto& q : m_host->requests()) {
        if (q.op == dh::Op::Ioctl && q.code == kTransmit) lengths.push_back(q.length);
    }
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{8 + 2, 8 + 4}));
}

}  // namespace

namespace {

TEST_F(BridgeBadInput, AReaderPluggedInAgainIsFoundUnderItsNewLink) {
    // Link A is our reader (type T, unit 0) until it goes; the host then lists A, B and C.
    struct Case {
        const char* what;
        const char* typeB;
        std::uint32_t unitB, unitC;
        std::vector<std::string> opens;
    };
    // After A is refused, the first case skips B for its unit 1 and takes C, which has type T and
    // unit 0. In the second case neither has unit 0, so a second round goes by type alone: B is X,
    // C is T. A is still in the host's list, but the expected opens show no further try at it.
    const Case cases[] = {
        {"C by its name, not B of another unit", "T", 1, 0, {"A", "A", "B", "C"}},
        {"C by its model while A's old device still holds unit 0",
         "X",
         1,
         1,
         {"A", "A", "B", "C", "B", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written by the test and read on the host's thread, hence atomic; opened is touched only
        // by the script.
        std::atomic<bool> aGone{false};
        std::string opened;  // the fake serves one connection at a time
        host(
            [&](const dh::Request& q) {
                if (q.op == dh::Op::Open) {
                    opened = q.name;
                    const bool there = q.name != "A" || !aGone;
                    return answer(reply(q, there ? 0 : static_cast<std::int32_t>(0xC0000034)));
                }
                if (q.op == dh::Op::List) return answer(reply(q, 0, {'A', 0, 'B', 0, 'C', 0}));
                if (q.op == dh::Op::Ioctl && q.code == kGetAttribute) {
                    if (q.data == le32(0x7FFF0001))
                        return answer(reply(q, 0,
                                            le32(opened == "B"   ? c.unitB
                                                 : opened == "C" ? c.unitC
                                                                 : 0)));
                    if (q.data == le32(0x00010101) && opened == "B")
                        return answer(reply(q, 0, {static_cast<std::uint8_t>(c.typeB[0]), 0}));
                    return answer(reply(q, 0, {'T', 0}));
                }
                if (q.op == dh::Op::Ioctl && q.code == kGetState) {
                    // The connection to A was opened before it went, so the loss first shows as a
                    // failed state query, not as a refused open.
                    if (opened == "A" && aGone)
                        return answer(reply(q, static_cast<std::int32_t>(0xC000009C)));
                    return answer(reply(q, 0, le32(opened == "C" ? 6 : 2)));
                }
                return answer(reply(q, 0));
            },
            true);
        ASSERT_EQ(create("A"), IFD_SUCCESS);
        EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
        aGone = true;
        // The first call after the loss reports no card although C holds one; only the next call
        // reports C's. The caller thus sees a removal before the new card.
        EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
        EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
        std::vector<std::string> opens;
        for (const auto& q : m_host->requests()) {
            if (q.op == dh::Op::Open) opens.push_back(q.name);
        }
        EXPECT_EQ(opens, c.opens);
        IFDHCloseChannel(kLun);
        // The script holds references to this iteration's locals, so the host's thread has to be
        // joined before they go.
        m_host.reset();
    }
}

}  // namespace
