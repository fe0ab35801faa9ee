// What the bridge speaks with the driver host, kept inside the bridge: pcscd loads us, so none
// of our libraries comes along. The frames are the host's socket protocol (a 4-byte big-endian
// body length, then the body); the bridge sends Open, Ioctl and Cancel and takes their replies.
// Everything the host answers is checked here before the handler uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::pcscbridge {

inline constexpr std::uint8_t kOpOpen = 1;
inline constexpr std::uint8_t kOpList = 2;
inline constexpr std::uint8_t kOpIoctl = 3;
inline constexpr std::uint8_t kOpCancel = 6;

// The host's limits: a transfer is at most 1 MiB either way, a body 64 bytes more.
inline constexpr std::uint32_t kMaxTransfer = 1u << 20;
inline constexpr std::uint32_t kMaxBody = kMaxTransfer + 64;
// op, id, status, information
inline constexpr std::uint32_t kReplyHead = 1 + 4 + 4 + 8;

inline constexpr std::int32_t kStatusSuccess = 0;
inline constexpr std::int32_t kStatusBufferOverflow = static_cast<std::int32_t>(0x80000005);
inline constexpr std::int32_t kStatusInvalidHandle = static_cast<std::int32_t>(0xC0000008);
inline constexpr std::int32_t kStatusInvalidParameter = static_cast<std::int32_t>(0xC000000D);
inline constexpr std::int32_t kStatusNoSuchDevice = static_cast<std::int32_t>(0xC000000E);
inline constexpr std::int32_t kStatusInvalidDeviceRequest = static_cast<std::int32_t>(0xC0000010);
inline constexpr std::int32_t kStatusObjectNameNotFound = static_cast<std::int32_t>(0xC0000034);
inline constexpr std::int32_t kStatusAccessDenied = static_cast<std::int32_t>(0xC0000022);
inline constexpr std::int32_t kStatusBufferTooSmall = static_cast<std::int32_t>(0xC0000023);
inline constexpr std::int32_t kStatusDeletePending = static_cast<std::int32_t>(0xC0000056);
inline constexpr std::int32_t kStatusDeviceNotConnected = static_cast<std::int32_t>(0xC000009D);
inline constexpr std::int32_t kStatusIoTimeout = static_cast<std::int32_t>(0xC00000B5);
inline constexpr std::int32_t kStatusNotSupported = static_cast<std::int32_t>(0xC00000BB);
inline constexpr std::int32_t kStatusDeviceDoesNotExist = static_cast<std::int32_t>(0xC00000C0);
inline constexpr std::int32_t kStatusNoMedia = static_cast<std::int32_t>(0xC0000178);
inline constexpr std::int32_t kStatusDeviceRemoved = static_cast<std::int32_t>(0xC00002B6);

// The reader's device controls.
inline constexpr std::uint32_t kFileDeviceSmartcard = 0x31;
inline constexpr std::uint32_t smartcardCode(std::uint32_t function) {
    return kFileDeviceSmartcard << 16 | function << 2;
}
inline constexpr std::uint32_t kIoctlPower = smartcardCode(1);
inline constexpr std::uint32_t kIoctlGetAttribute = smartcardCode(2);
inline constexpr std::uint32_t kIoctlTransmit = smartcardCode(5);
inline constexpr std::uint32_t kIoctlSetProtocol = smartcardCode(12);
inline constexpr std::uint32_t kIoctlGetState = smartcardCode(14);

// The reader's protocol and power values.
inline constexpr std::uint32_t kProtocolT0 = 1;
inline constexpr std::uint32_t kProtocolT1 = 2;
inline constexpr std::uint32_t kProtocolRaw = 0x10000;
inline constexpr std::uint32_t kPowerDown = 0, kColdReset = 1, kWarmReset = 2;
inline constexpr std::uint32_t kStateAbsent = 1;
inline constexpr std::uint32_t kIoHeader = 8;  // dwProtocol, cbPciLength
inline constexpr std::size_t kMaxLink = 512;

std::uint32_t be32(const std::uint8_t* p);
std::uint32_t le32(const std::uint8_t* p);
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v);

std::vector<std::uint8_t> openFrame(std::uint32_t id, std::string_view link);
std::vector<std::uint8_t> ioctlFrame(std::uint32_t id, std::uint32_t code,
                                     std::span<const std::uint8_t> input,
                                     std::uint32_t outputLength);
std::vector<std::uint8_t> cancelFrame(std::uint32_t id);
// The interface links of the smart-card reader class.
std::vector<std::uint8_t> listReadersFrame(std::uint32_t id);
// A list reply's links (each ended by a NUL); empty pieces and over-long ones are left out.
std::vector<std::string> splitLinks(std::span<const std::uint8_t> data);

struct HostAnswer {
    std::int32_t status = 0;
    std::vector<std::uint8_t> data;
};

// The reply body to request (op, id) that asked for at most maxData bytes; nothing for a reply
// that is short, names another request or brings more than was asked for.
std::optional<HostAnswer> parseAnswer(std::span<const std::uint8_t> body, std::uint8_t op,
                                      std::uint32_t id, std::uint32_t maxData);

// DEVICENAME "<host socket>:<interface link>[:<ms>]"; the socket path may hold ':', the link
// may not. ms bounds each request but transmit and control (1 to 600000, default 10000).
struct DeviceName {
    std::string socket;
    std::string link;
    int timeoutMs = 10000;
};
std::optional<DeviceName> parseDeviceName(std::string_view text);

// The reader's code for a control code pcscd hands us: SCARD_CTL_CODE(n) is pcsc-lite's
// numbering of the reader's own functions, other codes are the reader's already. Nothing for a
// code that would reach a request pcscd drives itself (power, transmit, protocol, tracking...):
// pcsc-lite's SCARD_CTL_CODE(1), the free CCID driver's escape, would power the card.
std::optional<std::uint32_t> readerControlCode(std::uint32_t pcscCode);

// The transmit request: the reader's request header of two u32, then the command.
std::vector<std::uint8_t> transmitRequest(std::uint32_t protocol,
                                          std::span<const std::uint8_t> command);
// The card's answer behind the reply's header; nothing when the header does not fit.
std::optional<std::span<const std::uint8_t>> transmitAnswer(std::span<const std::uint8_t> reply);

}  // namespace zv::pcscbridge
