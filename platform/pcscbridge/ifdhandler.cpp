// libifdzvhost.so: pcscd's IFD handler for the readers the driver host serves. Each reader.conf
// entry names the host's socket and a reader's interface link; the handler opens the link as a
// user-mode client does and turns pcscd's calls into the reader's device controls.
//
// pcscd is not ours, so this library never hangs or crashes it: every wait is bounded (transmit
// and control long enough for a PIN entry, the rest by the entry's time-out), a request that
// outlasts its bound is cancelled and its connection dropped, and a host that went away means
// no card; the next call connects again.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#pragma GCC visibility push(default)
extern "C" {
#include <ifdhandler.h>
}
#pragma GCC visibility pop

#include "host_wire.h"
#include "ifd_io.h"

namespace {

namespace b = zv::pcscbridge;
using zv::ifdio::nowMs;
using zv::ifdio::Recv;
using zv::ifdio::recvAll;
using zv::ifdio::sendAll;

// A PIN entry on the reader's keypad runs inside one transmit or control.
constexpr int kPinEntryMs = 150000;
// A new open may find the reader still held by the connection just dropped.
constexpr int kReopenMs = 2000;
constexpr int kReopenPauseMs = 20;
// Vendor name, IFD type, device unit.
constexpr std::uint32_t kIdentity[] = {0x00010100, 0x00010101, 0x7FFF0001};
constexpr std::uint32_t kMaxIdentity = 256;

void pauseMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Statuses after which the open file is of no more use: the reader went, or the host lost it.
bool fileIsGone(std::int32_t s) {
    switch (s) {
        case b::kStatusInvalidHandle:
        case b::kStatusNoSuchDevice:
        case b::kStatusDeletePending:
        case b::kStatusDeviceNotConnected:
        case b::kStatusDeviceDoesNotExist:
        case b::kStatusDeviceRemoved:
            return true;
        default:
            return false;
    }
}

struct Channel {
    std::mutex mutex;  // one exchange at a time on the connection
    b::DeviceName name;
    int fd = -1;
    std::uint32_t nextId = 0;
    std::vector<std::uint8_t> atr;
    std::optional<std::vector<std::vector<std::uint8_t>>> readerIdentity;  // from the first open

    ~Channel() { disconnect(); }
    void disconnect() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // One reply to the request just sent; nothing (connection dropped) on a time-out, a broken
    // connection or a garbled reply, so that a late reply is never taken for a later request's.
    std::optional<b::HostAnswer> receive(std::uint8_t op, std::uint32_t id, std::uint32_t maxData,
                                         long long deadline) {
        std::uint8_t head[4];
        Recv r = recvAll(fd, head, sizeof head, deadline);
        if (r == Recv::Ok) {
            const std::uint32_t len = b::be32(head);
            if (len < b::kReplyHead || len > b::kMaxBody) {
                disconnect();
                return std::nullopt;
            }
            std::vector<std::uint8_t> body(len);
            r = recvAll(fd, body.data(), len, deadline);
            if (r == Recv::Ok) {
                auto a = b::parseAnswer(body, op, id, maxData);
                if (!a) disconnect();
                return a;
            }
        }
        if (r == Recv::Timeout) {
            // The host cancels what a closed connection leaves; the cancel says it sooner.
            sendAll(fd, b::cancelFrame(id), nowMs() + 100);
        }
        disconnect();
        return std::nullopt;
    }

    // A new connection to the host; a local connect succeeds or fails at once.
    bool dial() {
        disconnect();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (name.socket.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, name.socket.c_str(), name.socket.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return true;
        disconnect();
        return false;
    }

    // Opens a link on a new connection; the status of the open, or nothing when the host is
    // not there or did not answer. A reader held by the connection just dropped is waited for.
    std::optional<std::int32_t> openLink(const std::string& link, long long deadline,
                                         bool waitWhileHeld) {
        for (;;) {
            if (!dial()) return std::nullopt;
            const std::uint32_t id = ++nextId;
            if (!sendAll(fd, b::openFrame(id, link), deadline)) {
                disconnect();
                return std::nullopt;
            }
            auto a = receive(b::kOpOpen, id, 0, deadline);
            if (!a) return std::nullopt;
            if (a->status >= 0) return a->status;
            disconnect();
            // The reader takes one open; the one we dropped may not be closed yet.
            if (!waitWhileHeld || a->status != b::kStatusAccessDenied ||
                nowMs() + kReopenPauseMs >= deadline)
                return a->status;
            pauseMs(kReopenPauseMs);
        }
    }

    // One request on the open connection.
    std::optional<b::HostAnswer> exchange(std::uint32_t code, std::span<const std::uint8_t> in,
                                          std::uint32_t outLength, long long deadline) {
        const std::uint32_t id = ++nextId;
        if (!sendAll(fd, b::ioctlFrame(id, code, in, outLength), deadline)) {
            disconnect();
            return std::nullopt;
        }
        return receive(b::kOpIoctl, id, outLength, deadline);
    }

    // What names the reader whatever its link: the attributes Windows names readers by (vendor
    // name, IFD type, unit number), each as it came.
    std::optional<std::vector<std::vector<std::uint8_t>>> identity(long long deadline) {
        std::vector<std::vector<std::uint8_t>> id;
        for (std::uint32_t attribute : kIdentity) {
            std::vector<std::uint8_t> in;
            b::putLe32(in, attribute);
            auto a = exchange(b::kIoctlGetAttribute, in, kMaxIdentity, deadline);
            if (!a || a->status < 0) return std::nullopt;
            id.push_back(std::move(a->data));
        }
        return id;
    }

    // A reader plugged in again comes back under another link, and with another unit number
    // while its old device is still being removed: the reader with our reader's name is ours,
    // else the first free one of its model (a reader in use by another entry does not open).
    bool findAgain(long long deadline) {
        if (!dial()) return false;
        const std::uint32_t id = ++nextId;
        if (!sendAll(fd, b::listReadersFrame(id), deadline)) {
            disconnect();
            return false;
        }
        const auto a = receive(b::kOpList, id, b::kMaxTransfer, deadline);
        disconnect();
        if (!a || a->status < 0) return false;
        const auto links = b::splitLinks(a->data);
        for (const bool sameUnit : {true, false}) {
            for (const auto& link : links) {
                if (link == name.link) continue;
                const auto opened = openLink(link, deadline, false);
                if (!opened || *opened < 0) continue;
                const auto other = identity(deadline);
                if (other && (*other)[0] == (*readerIdentity)[0] &&
                    (*other)[1] == (*readerIdentity)[1] &&
                    (!sameUnit || (*other)[2] == (*readerIdentity)[2])) {
                    name.link = link;
                    return true;
                }
                disconnect();
            }
        }
        return false;
    }

    // Connects and opens the reader; the status of the open, or nothing when the host is not
    // there or did not answer.
    std::optional<std::int32_t> connect(long long deadline) {
        if (fd >= 0) return b::kStatusSuccess;
        auto s = openLink(name.link, deadline, true);
        if (s && *s >= 0) {
            if (!readerIdentity) readerIdentity = identity(deadline);
            if (fd < 0) return std::nullopt;
            return s;
        }
        if (s && *s == b::kStatusObjectNameNotFound && readerIdentity && findAgain(deadline))
            return b::kStatusSuccess;
        return s;
    }

    std::optional<b::HostAnswer> ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                                       std::uint32_t outLength, int timeoutMs) {
        const long long deadline = nowMs() + timeoutMs;
        const auto opened =
            connect(std::min(deadline, nowMs() + std::max(kReopenMs, name.timeoutMs)));
        if (!opened || *opened < 0) {
            disconnect();
            return std::nullopt;
        }
        auto a = exchange(code, in, outLength, deadline);
        if (a && fileIsGone(a->status)) disconnect();
        return a;
    }
};

// Channels by Lun; the table mutex is held only to find or change entries, before a channel's.
std::mutex g_tableMutex;
std::map<DWORD, std::shared_ptr<Channel>> g_channels;

std::shared_ptr<Channel> channelFor(DWORD lun) {
    std::lock_guard lock(g_tableMutex);
    auto it = g_channels.find(lun);
    return it == g_channels.end() ? nullptr : it->second;
}

std::optional<b::HostAnswer> request(DWORD lun, std::uint32_t code,
                                     std::span<const std::uint8_t> in, std::uint32_t outLength,
                                     bool long_ = false) {
    auto c = channelFor(lun);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    const int timeout = long_ ? c->name.timeoutMs + kPinEntryMs : c->name.timeoutMs;
    return c->ioctl(code, in, outLength, timeout);
}

std::vector<std::uint8_t> u32(std::uint32_t v) {
    std::vector<std::uint8_t> out;
    b::putLe32(out, v);
    return out;
}

RESPONSECODE failure(const std::optional<b::HostAnswer>& a) {
    if (!a) return IFD_COMMUNICATION_ERROR;
    switch (a->status) {
        case b::kStatusNoMedia:
            return IFD_ICC_NOT_PRESENT;
        case b::kStatusIoTimeout:
            return IFD_RESPONSE_TIMEOUT;
        case b::kStatusBufferTooSmall:
        case b::kStatusBufferOverflow:
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        case b::kStatusNotSupported:
        case b::kStatusInvalidDeviceRequest:
            return IFD_ERROR_NOT_SUPPORTED;
        default:
            return IFD_COMMUNICATION_ERROR;
    }
}

// pcscd's values against the reader's.
struct Mapping {
    DWORD pcsc;
    std::uint32_t reader;
};
constexpr Mapping kProtocols[] = {{SCARD_PROTOCOL_T0, b::kProtocolT0},
                                  {SCARD_PROTOCOL_T1, b::kProtocolT1},
                                  {SCARD_PROTOCOL_RAW, b::kProtocolRaw}};
// A transmit's header numbers T=0 and T=1 from 0 and passes raw as its mask bit.
constexpr Mapping kTransmitProtocols[] = {
    {0, b::kProtocolT0}, {1, b::kProtocolT1}, {SCARD_PROTOCOL_RAW, b::kProtocolRaw}};
constexpr Mapping kPowerActions[] = {
    {IFD_POWER_UP, b::kColdReset}, {IFD_POWER_DOWN, b::kPowerDown}, {IFD_RESET, b::kWarmReset}};

std::optional<std::uint32_t> mapped(std::span<const Mapping> table, DWORD value) {
    for (const Mapping& m : table) {
        if (m.pcsc == value) return m.reader;
    }
    return std::nullopt;
}

RESPONSECODE putValue(std::span<const std::uint8_t> v, PDWORD length, PUCHAR value) {
    if (!length || !value) return IFD_COMMUNICATION_ERROR;
    if (v.size() > *length) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!v.empty()) std::memcpy(value, v.data(), v.size());
    *length = static_cast<DWORD>(v.size());
    return IFD_SUCCESS;
}

std::uint32_t room(DWORD n) {
    return n > b::kMaxTransfer ? b::kMaxTransfer : static_cast<std::uint32_t>(n);
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    ZV_GUARD_BEGIN
    if (!DeviceName) return IFD_NO_SUCH_DEVICE;
    auto name = b::parseDeviceName(DeviceName);
    if (!name) return IFD_NO_SUCH_DEVICE;
    auto c = std::make_shared<Channel>();
    c->name = std::move(*name);
    {
        // A host that answers must know the link, so that a wrong reader.conf shows at once; a
        // host that is not up yet is reached by a later call.
        std::lock_guard lock(c->mutex);
        const auto opened = c->connect(nowMs() + c->name.timeoutMs);
        if (opened && *opened < 0) return IFD_NO_SUCH_DEVICE;
    }
    std::lock_guard lock(g_tableMutex);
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
        if (it == g_channels.end()) return IFD_SUCCESS;
        c = std::move(it->second);
        g_channels.erase(it);
    }
    std::lock_guard lock(c->mutex);
    c->disconnect();
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    ZV_GUARD_BEGIN
    switch (Tag) {
        case TAG_IFD_SLOTS_NUMBER:
            return putValue(std::vector<std::uint8_t>{1}, Length, Value);
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return putValue(std::vector<std::uint8_t>{64}, Length, Value);
        case TAG_IFD_THREAD_SAFE:
            // Readers may be driven in parallel: each has its own connection and lock.
            return putValue(std::vector<std::uint8_t>{1}, Length, Value);
        case TAG_IFD_SLOT_THREAD_SAFE:
            return putValue(std::vector<std::uint8_t>{0}, Length, Value);
        case TAG_IFD_ATR: {
            auto c = channelFor(Lun);
            if (!c) return IFD_COMMUNICATION_ERROR;
            std::lock_guard lock(c->mutex);
            return putValue(c->atr, Length, Value);
        }
        default:
            break;
    }
    // pcscd's own tags (polling threads among them: pcscd polls our presence) are not the
    // reader's attributes.
    if (Tag >= 0x0FA0 && Tag <= 0x0FBF) return IFD_ERROR_TAG;
    if (!Length || !Value) return IFD_COMMUNICATION_ERROR;
    const auto a =
        request(Lun, b::kIoctlGetAttribute, u32(static_cast<std::uint32_t>(Tag)), room(*Length));
    if (a && a->status >= 0) return putValue(a->data, Length, Value);
    if (a && (a->status == b::kStatusNotSupported || a->status == b::kStatusInvalidParameter ||
              a->status == b::kStatusInvalidDeviceRequest)) {
        return IFD_ERROR_TAG;
    }
    return failure(a);
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
    ZV_GUARD_BEGIN
    const auto protocol = mapped(kProtocols, Protocol);
    if (!protocol) return IFD_PROTOCOL_NOT_SUPPORTED;
    const auto a = request(Lun, b::kIoctlSetProtocol, u32(*protocol), 4);
    if (a && a->status >= 0) return IFD_SUCCESS;
    if (a && (a->status == b::kStatusNotSupported || a->status == b::kStatusInvalidDeviceRequest))
        return IFD_PROTOCOL_NOT_SUPPORTED;
    return a ? IFD_ERROR_PTS_FAILURE : IFD_COMMUNICATION_ERROR;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    ZV_GUARD_BEGIN
    const auto mappedAction = mapped(kPowerActions, Action);
    if (!mappedAction) return IFD_NOT_SUPPORTED;
    const std::uint32_t action = *mappedAction;
    const DWORD roomForAtr = AtrLength ? *AtrLength : 0;
    if (AtrLength) *AtrLength = 0;
    auto c = channelFor(Lun);
    if (!c) return IFD_COMMUNICATION_ERROR;
    std::lock_guard lock(c->mutex);
    c->atr.clear();
    const auto a = c->ioctl(b::kIoctlPower, u32(action), action == b::kPowerDown ? 0 : MAX_ATR_SIZE,
                            c->name.timeoutMs);
    if (!a) return IFD_COMMUNICATION_ERROR;
    if (a->status < 0) return IFD_ERROR_POWER_ACTION;
    if (action == b::kPowerDown) return IFD_SUCCESS;
    if (!Atr || a->data.empty() || a->data.size() > roomForAtr) return IFD_ERROR_POWER_ACTION;
    std::memcpy(Atr, a->data.data(), a->data.size());
    *AtrLength = static_cast<DWORD>(a->data.size());
    c->atr = a->data;
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    ZV_GUARD_BEGIN
    if (!RxLength) return IFD_COMMUNICATION_ERROR;
    const DWORD rxRoom = *RxLength;
    *RxLength = 0;
    if ((!TxBuffer && TxLength > 0) || !RxBuffer || TxLength > b::kMaxTransfer - b::kIoHeader)
        return IFD_COMMUNICATION_ERROR;
    const auto protocol = mapped(kTransmitProtocols, SendPci.Protocol);
    if (!protocol) return IFD_PROTOCOL_NOT_SUPPORTED;
    const auto in = b::transmitRequest(*protocol, {TxBuffer, TxLength});
    const auto a =
        request(Lun, b::kIoctlTransmit, in, room(rxRoom + std::uint64_t{b::kIoHeader}), true);
    if (!a || a->status < 0) return failure(a);
    const auto answer = b::transmitAnswer(a->data);
    if (!answer) return IFD_COMMUNICATION_ERROR;
    if (answer->size() > rxRoom) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!answer->empty()) std::memcpy(RxBuffer, answer->data(), answer->size());
    *RxLength = static_cast<DWORD>(answer->size());
    if (RecvPci) RecvPci->Protocol = SendPci.Protocol;
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    ZV_GUARD_BEGIN
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    if ((!TxBuffer && TxLength > 0) || TxLength > b::kMaxTransfer || dwControlCode > 0xFFFFFFFFu)
        return IFD_COMMUNICATION_ERROR;
    const auto code = b::readerControlCode(static_cast<std::uint32_t>(dwControlCode));
    if (!code) return IFD_ERROR_NOT_SUPPORTED;
    const std::uint32_t rxRoom = RxBuffer ? room(RxLength) : 0;
    const auto a = request(Lun, *code, {TxBuffer, TxLength}, rxRoom, true);
    if (!a || a->status < 0) return failure(a);
    if (!a->data.empty()) std::memcpy(RxBuffer, a->data.data(), a->data.size());
    if (pdwBytesReturned) *pdwBytesReturned = static_cast<DWORD>(a->data.size());
    return IFD_SUCCESS;
    ZV_GUARD_END(IFD_COMMUNICATION_ERROR)
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    ZV_GUARD_BEGIN
    auto c = channelFor(Lun);
    if (!c) return IFD_ICC_NOT_PRESENT;
    std::lock_guard lock(c->mutex);
    const auto a = c->ioctl(b::kIoctlGetState, {}, 4, c->name.timeoutMs);
    // A host that is gone, or a reader that cannot say, holds no card.
    if (a && a->status >= 0 && a->data.size() == 4 && b::le32(a->data.data()) > b::kStateAbsent)
        return IFD_ICC_PRESENT;
    // A reader that fails even this may be one unplugged under its open file (not every driver
    // says STATUS_DEVICE_REMOVED then): the next poll opens the link again, and so finds the
    // reader plugged back in.
    if (a && a->status < 0) c->disconnect();
    return IFD_ICC_NOT_PRESENT;
    ZV_GUARD_END(IFD_ICC_NOT_PRESENT)
}

}  // extern "C"
