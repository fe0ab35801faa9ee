// libifdzvsim.so: our IFD handler for pcscd. Each reader.conf entry names the simulator's
// socket and a reader index (DEVICENAME "<socket>:<index>[:<timeout ms>]"); every call is
// forwarded to that reader over the socket.
//
// pcscd is not ours, so this library must never hang or crash it: every socket wait has a
// time-out (poll on the socket itself; our clock library is not linked into a foreign process),
// a simulator that went away means "no card" and communication errors, and the next call tries
// to connect again.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)
extern "C" {
#include <ifdhandler.h>
}
#pragma GCC visibility pop

#include "ifd_io.h"
#include "zv/sim/wire.h"

namespace {

namespace wire = zv::sim::wire;
using zv::ifdio::nowMs;
using zv::ifdio::Recv;
using zv::ifdio::recvAll;
using zv::ifdio::sendAll;

// Applies when DEVICENAME gives no time-out. It limits a whole round trip, not each single wait.
constexpr int kDefaultTimeoutMs = 10000;

// The connection to one simulated reader. fd is -1 while there is no connection, and both fd and
// the traffic on it belong to whoever holds mutex. The path, index and time-out are set before the
// channel enters the table and stay fixed from then on.
struct Channel {
    std::mutex mutex;
    std::string path;
    uint32_t index = 0;
    int timeoutMs = kDefaultTimeoutMs;
    int fd = -1;

    ~Channel() { disconnect(); }
    // Resetting fd makes a second call harmless; closing the old number again could hit a
    // descriptor that another thread of pcscd has opened since.
    void disconnect() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A reply split up: its first body byte is the status, the rest is data.
struct Answer {
    uint8_t status;
    std::vector<uint8_t> data;
};

// Channels by Lun. A channel's own mutex serialises its exchanges; the table mutex is held only
// to find or change entries.
std::mutex g_tableMutex;
// Shared ownership lets an entry be removed or replaced while another thread is still using its
// channel; the socket closes at the latest when the last user lets go.
std::map<DWORD, std::shared_ptr<Channel>> g_channels;

// Hands out a counted reference, so the caller can wait on the socket without holding the table
// lock. Null means that the Lun has no channel.
std::shared_ptr<Channel> channelFor(DWORD lun) {
    std::lock_guard lock(g_tableMutex);
    auto it = g_channels.find(lun);
    return it == g_channels.end() ? nullptr : it->second;
}

// One request and its reply on a connected channel; any failure drops the connection, so a
// late reply can never be taken for the answer to a later request.
std::optional<Answer> roundTrip(Channel& c, wire::Op op, uint32_t arg,
                                const std::vector<uint8_t>& data) {
    // One deadline covers sending, the header and the body. With 10000 ms, if the first two take 9
    // seconds, the body has 1 second left.
    const long long deadline = nowMs() + c.timeoutMs;
    uint8_t head[4];
    if (!sendAll(c.fd, wire::request(op, arg, data), deadline) ||
        recvAll(c.fd, head, sizeof head, deadline) != Recv::Ok) {
        c.disconnect();
        return std::nullopt;
    }
    // The length is big-endian and counts the status byte: 00 00 00 03 announces a status and two
    // data bytes.
    const uint32_t len = wire::be32(head);
    // A body of 0 bytes would have no status to read at body[0], and the upper limit keeps a
    // garbled length from causing a huge allocation.
    if (len < 1 || len > wire::kMaxBody) {
        c.disconnect();
        return std::nullopt;
    }
    std::vector<uint8_t> body(len);
    if (recvAll(c.fd, body.data(), len, deadline) != Recv::Ok) {
        c.disconnect();
        return std::nullopt;
    }
    return Answer{body[0], std::vector<uint8_t>(body.begin() + 1, body.end())};
}

// The caller holds the channel's mutex. An open fd is taken as connected without a test; if the
// peer has gone, the next round trip fails and closes it, and the call after that connects anew.
bool connectChannel(Channel& c) {
    if (c.fd >= 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its final NUL, which the copy below includes. On Linux sun_path has
    // 108 bytes, so 107 characters fit.
    if (c.path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, c.path.c_str(), c.path.size() + 1);
    // SOCK_CLOEXEC keeps the socket out of any program that pcscd starts.
    c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    // A local connect either succeeds or fails at once; it does not wait for the server.
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        c.disconnect();
        return false;
    }
    // Hello binds the connection to its reader: later requests carry no index, so it must come
    // first on every new connection. It has its own deadline, so a call that has to reconnect can
    // spend two time-outs on replies, 20 seconds by default.
    auto hello = roundTrip(c, wire::Op::Hello, c.index, {});
    if (!hello || hello->status != wire::kOk) {
        c.disconnect();
        return false;
    }
    return true;
}

// The common path of all calls that reach the reader. The table lock is already released when the
// channel lock is taken, so a slow reader does not hold up the others. An unknown Lun, a failed
// connect and a broken round trip all return nullopt. A failed request is not repeated, so a
// command is not sent to the card twice.
std::optional<Answer> exchange(DWORD lun, wire::Op op, uint32_t arg,
                               const std::vector<uint8_t>& data = {}) {
    auto c = channelFor(lun);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    if (!connectChannel(*c)) return std::nullopt;
    return roundTrip(*c, op, arg, data);
}

// For answers other than kOk, which callers handle first. No answer at all and any status not
// listed both become a communication error.
RESPONSECODE failureCode(const std::optional<Answer>& a) {
    if (!a) return IFD_COMMUNICATION_ERROR;
    switch (a->status) {
        case wire::kNoCard:
            return IFD_ICC_NOT_PRESENT;
        case wire::kNotSupported:
            return IFD_ERROR_NOT_SUPPORTED;
        case wire::kInsufficientBuffer:
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        case wire::kTimeout:
            return IFD_RESPONSE_TIMEOUT;
        case wire::kProtocolNotSupported:
            return IFD_PROTOCOL_NOT_SUPPORTED;
        default:
            return IFD_COMMUNICATION_ERROR;
    }
}

// Accepts a whole decimal number from 0 up: "12x" fails because end stops at the x, and "-1" fails
// the sign test. errno is cleared first because strtol sets it on overflow but does not reset it
// on success. out may be changed even when the result is false.
bool parseNumber(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && out >= 0;
}

// "<socket>:<index>" or "<socket>:<index>:<timeout ms>"; the socket path may hold ':' itself.
bool parseDeviceName(const std::string& device, Channel& c) {
    // Works from the right. "/tmp/s:2" gives index 2, and "/tmp/s:2:500" gives index 2 with 500
    // ms. A path that itself ends in a colon and a number needs the time-out spelled out:
    // "/tmp/s:7:2:500" is path "/tmp/s:7", index 2.
    const auto last = device.rfind(':');
    if (last == std::string::npos || last == 0) return false;
    long first = 0;
    if (!parseNumber(device.substr(last + 1), first)) return false;
    const auto before = device.rfind(':', last - 1);
    long index = 0;
    if (before != std::string::npos && before > 0 &&
        parseNumber(device.substr(before + 1, last - before - 1), index)) {
        // Allows 1 ms to 10 minutes. A value outside that rejects the whole name instead of
        // treating the index as part of the path.
        if (first < 1 || first > 600000) return false;
        c.path = device.substr(0, before);
        c.index = static_cast<uint32_t>(index);
        c.timeoutMs = static_cast<int>(first);
        return true;
    }
    c.path = device.substr(0, last);
    c.index = static_cast<uint32_t>(first);
    return true;
}

// length is the room on entry and the size on success. When the value does not fit, nothing is
// copied and length stays as it was.
RESPONSECODE putValue(const std::vector<uint8_t>& v, PDWORD length, PUCHAR value) {
    if (!length || !value) return IFD_COMMUNICATION_ERROR;
    if (v.size() > *length) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!v.empty()) std::memcpy(value, v.data(), v.size());
    *length = static_cast<DWORD>(v.size());
    return IFD_SUCCESS;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    ZV_GUARD_BEGIN
    if (!DeviceName) return IFD_NO_SUCH_DEVICE;
    auto c = std::make_shared<Channel>();
    if (!parseDeviceName(DeviceName, *c)) return IFD_NO_SUCH_DEVICE;
    {
        // The reader must exist when pcscd adds it, so that a wrong reader.conf shows at once.
        std::lock_guard lock(c->mutex);
        // The channel is not in the table yet, so a slow Hello blocks no other reader, and a
        // failure leaves the table unchanged.
        if (!connectChannel(*c)) return IFD_NO_SUCH_DEVICE;
    }
    std::lock_guard lock(g_tableMutex);
    // An existing channel for this Lun is replaced, and its socket closes once no call uses it any
    // more.
    g_channels[Lun] = std::move(c);
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHCreateChannel(DWORD, DWORD) {
    // Our readers are named by DEVICENAME only.
    return IFD_NO_SUCH_DEVICE;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    ZV_GUARD_BEGIN
    std::shared_ptr<Channel> c;
    {
        std::lock_guard lock(g_tableMutex);
        auto it = g_channels.find(Lun);
        // Closing a Lun that is unknown or already closed counts as success.
        if (it == g_channels.end()) return IFD_SUCCESS;
        c = std::move(it->second);
        g_channels.erase(it);
    }
    // Waits for a running exchange, so that its descriptor is not closed under it. c is declared
    // before this lock and therefore destroyed after it, which keeps the mutex alive until it is
    // unlocked. A call that fetched the channel earlier may still reconnect; the destructor then
    // closes that socket.
    std::lock_guard lock(c->mutex);
    c->disconnect();
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    ZV_GUARD_BEGIN
    switch (Tag) {
        case TAG_IFD_SLOTS_NUMBER:
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            // One slot per reader, and up to 64 readers at a time.
            return putValue({static_cast<uint8_t>(Tag == TAG_IFD_SLOTS_NUMBER ? 1 : 64)}, Length,
                            Value);
        case TAG_IFD_THREAD_SAFE:
            // Readers may be driven in parallel: each has its own channel and lock.
            return putValue({1}, Length, Value);
        // 0 because calls for the same reader take turns on its channel's mutex.
        case TAG_IFD_SLOT_THREAD_SAFE:
            return putValue({0}, Length, Value);
        default:
            break;
    }
    // The four tags answered above lie in this range too, so the switch has to come first. The
    // rest are refused without asking the simulator.
    if (Tag >= 0x0FA0 && Tag <= 0x0FBF) return IFD_ERROR_TAG;  // pcscd's own capability tags
    auto a = exchange(Lun, wire::Op::Attribute, static_cast<uint32_t>(Tag));
    if (a && a->status == wire::kOk) return putValue(a->data, Length, Value);
    // For an attribute the simulator does not know, the answer is a tag error, not the general
    // "not supported" of failureCode.
    if (a && a->status == wire::kNotSupported) return IFD_ERROR_TAG;
    return failureCode(a);
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

// Only the protocol is forwarded; the four negotiation bytes are ignored.
RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
    ZV_GUARD_BEGIN
    if (Protocol != SCARD_PROTOCOL_T0 && Protocol != SCARD_PROTOCOL_T1) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    auto a = exchange(Lun, wire::Op::SetProtocol, static_cast<uint32_t>(Protocol));
    if (a && a->status == wire::kOk) return IFD_SUCCESS;
    return failureCode(a);
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    ZV_GUARD_BEGIN
    uint32_t action;
    switch (Action) {
        case IFD_POWER_UP:
            action = 0;
            break;
        case IFD_POWER_DOWN:
            action = 1;
            break;
        case IFD_RESET:
            action = 2;
            break;
        default:
            return IFD_NOT_SUPPORTED;
    }
    // A power-down yields no ATR, so the length is 0 whatever the simulator answers.
    if (AtrLength && Action == IFD_POWER_DOWN) *AtrLength = 0;
    auto a = exchange(Lun, wire::Op::Power, action);
    if (!a || a->status != wire::kOk) {
        if (AtrLength) *AtrLength = 0;
        // Any refusal, even for a missing card, is a power error; only a missing answer is a
        // communication error.
        return a ? IFD_ERROR_POWER_ACTION : IFD_COMMUNICATION_ERROR;
    }
    if (Action == IFD_POWER_DOWN) return IFD_SUCCESS;
    // AtrLength still holds the caller's room here. An empty or oversized ATR fails the call and
    // is not cut short.
    if (!Atr || !AtrLength || a->data.empty() || a->data.size() > MAX_ATR_SIZE ||
        a->data.size() > *AtrLength) {
        if (AtrLength) *AtrLength = 0;
        return IFD_ERROR_POWER_ACTION;
    }
    std::memcpy(Atr, a->data.data(), a->data.size());
    *AtrLength = static_cast<DWORD>(a->data.size());
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    ZV_GUARD_BEGIN
    if (!RxLength) return IFD_COMMUNICATION_ERROR;
    // The room is saved before the length is zeroed, so every failing return reports 0 bytes
    // received.
    const DWORD room = *RxLength;
    *RxLength = 0;
    if ((!TxBuffer && TxLength > 0) || !RxBuffer || TxLength > wire::kMaxData) {
        return IFD_COMMUNICATION_ERROR;
    }
    auto a =
        exchange(Lun, wire::Op::Transmit, 0, std::vector<uint8_t>(TxBuffer, TxBuffer + TxLength));
    if (!a || a->status != wire::kOk) return failureCode(a);
    // By now the card has processed the command; an answer that is too long is dropped whole, not
    // truncated.
    if (a->data.size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!a->data.empty()) std::memcpy(RxBuffer, a->data.data(), a->data.size());
    *RxLength = static_cast<DWORD>(a->data.size());
    if (RecvPci) RecvPci->Protocol = SendPci.Protocol;
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    ZV_GUARD_BEGIN
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    // DWORD is 64 bits wide in pcsc-lite on 64-bit Linux, but the wire carries 32; a larger code
    // would be cut down to a different one.
    if ((!TxBuffer && TxLength > 0) || TxLength > wire::kMaxData || dwControlCode > 0xFFFFFFFFu) {
        return IFD_COMMUNICATION_ERROR;
    }
    // Without a buffer the room is 0, so any returned data stops at the size check and memcpy
    // never gets a null target.
    const DWORD room = RxBuffer ? RxLength : 0;
    std::vector<uint8_t> data;
    // The request data starts with the room as four big-endian bytes, then the caller's bytes:
    // room 256 and input 01 02 give 00 00 01 00 01 02.
    wire::putBe32(data, static_cast<uint32_t>(room > 0xFFFFFFFFu ? 0xFFFFFFFFu : room));
    if (TxLength > 0) data.insert(data.end(), TxBuffer, TxBuffer + TxLength);
    auto a = exchange(Lun, wire::Op::Control, static_cast<uint32_t>(dwControlCode), data);
    if (!a || a->status != wire::kOk) return failureCode(a);
    if (a->data.size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!a->data.empty()) std::memcpy(RxBuffer, a->data.data(), a->data.size());
    if (pdwBytesReturned) *pdwBytesReturned = static_cast<DWORD>(a->data.size());
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

// Only kOk with exactly one data byte of 1 means present; time-outs and malformed answers count as
// no card. The exchange also reconnects, so polling finds a restarted simulator by itself.
RESPONSECODE IFDHICCPresence(DWORD Lun) {
    ZV_GUARD_BEGIN
    auto a = exchange(Lun, wire::Op::Presence, 0);
    // A simulator that is gone holds no card.
    if (a && a->status == wire::kOk && a->data.size() == 1 && a->data[0] == 1) {
        return IFD_ICC_PRESENT;
    }
    return IFD_ICC_NOT_PRESENT;
    ZV_GUARD_END(IFD_ICC_NOT_PRESENT)
}

}  // extern "C"
