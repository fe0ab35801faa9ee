// The driver host's socket protocol, between user mode and the host: one connection per file
// object. Every message is a frame: a 4-byte big-endian body length, then the body.
//   request body: op (1 byte), request id (4 bytes), then per op:
//     Open   access (4: FILE_READ_DATA 1 | FILE_WRITE_DATA 2), the name (UTF-8)
//     List   the interface class as text ("{6A1D3C52-...}")
//     Ioctl  control code (4), output length (4), input bytes
//     Read   length (4), byte offset (8)
//     Write  byte offset (8), data
//     Cancel nothing: the id names the request to cancel
//     Rescan nothing: the registered root devices not yet started start (administrators
//            only; before an Open, like List)
//   reply body: op (1), request id (4), NTSTATUS (4), information (8), data
// Multi-byte fields are big-endian. An Open comes first and once (a List may come before it);
// a reply to a pending request comes when it completes. A malformed frame ends its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::drvhost {

enum class Op : std::uint8_t {
    Open = 1,
    List = 2,
    Ioctl = 3,
    Read = 4,
    Write = 5,
    Cancel = 6,
    Rescan = 7
};

// Larger bodies end the connection; a transfer is at most kMaxTransfer bytes either way.
inline constexpr std::uint32_t kMaxTransfer = 1u << 20;
inline constexpr std::uint32_t kMaxBody = kMaxTransfer + 64;
inline constexpr std::size_t kMaxName = 512;

struct Request {
    Op op = Op::Open;
    std::uint32_t id = 0;
    std::uint32_t access = 0;        // Open
    std::string name;                // Open: the name; List: the class
    std::uint32_t code = 0;          // Ioctl
    std::uint32_t length = 0;        // Ioctl: output length; Read: length
    std::uint64_t offset = 0;        // Read, Write
    std::vector<std::uint8_t> data;  // Ioctl input, Write data
};

struct Reply {
    Op op = Op::Open;
    std::uint32_t id = 0;
    std::int32_t status = 0;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> data;
};

// A request body; nothing when it is malformed (*why tells).
std::optional<Request> parseRequest(std::span<const std::uint8_t> body, std::string* why = nullptr);
std::optional<Reply> parseReply(std::span<const std::uint8_t> body);
// Whole frames, length prefix included.
std::vector<std::uint8_t> encodeRequest(const Request& r);
std::vector<std::uint8_t> encodeReply(const Reply& r);

// The socket: $ZV_DRVHOST_DIR/drvhost.sock, /run/zorva/drvhost/drvhost.sock by default; the
// variable is not taken in privileged processes.
std::string defaultSocketDir();
std::string socketPath(const std::string& dir);

}  // namespace zv::drvhost
