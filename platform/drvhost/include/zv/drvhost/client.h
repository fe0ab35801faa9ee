// A small client of the driver host: one connection is one open file object. Requests carry
// ids; a request can be sent and waited for later, or cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zv/drvhost/protocol.h"

namespace zv::drvhost {

// The Windows error DeviceIoControl and friends report for an NTSTATUS (0 for success and
// the informational codes; ERROR_MORE_DATA for STATUS_BUFFER_OVERFLOW).
std::uint32_t win32FromNtStatus(std::int32_t status);

inline constexpr std::int32_t kStatusSuccess = 0;
inline constexpr std::int32_t kStatusPending = 0x103;
inline constexpr std::int32_t kStatusDeviceNotConnected = static_cast<std::int32_t>(0xC000009D);
inline constexpr std::int32_t kStatusIoTimeout = static_cast<std::int32_t>(0xC00000B5);

class HostClient {
  public:
    HostClient() = default;
    ~HostClient();
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    // Connects to the host's socket; false when nobody listens there.
    bool connect(const std::string& socketPath);
    bool connected() const { return m_fd >= 0; }
    void close();

    // Opens a name ("USBVEDA0", "\\.\VRDBUS", "\\?\..."); access: 1 read, 2 write, 3 both.
    std::int32_t open(const std::string& name, std::uint32_t access);
    // The interface links of a class ("{...}").
    std::vector<std::string> list(const std::string& classGuid);
    // Starts the registered root devices that do not run yet (an installer's new device); the
    // host's NTSTATUS, STATUS_ACCESS_DENIED for a caller who is no administrator.
    std::int32_t rescan();

    // Sends a request without waiting; its reply is taken by wait(id).
    bool sendIoctl(std::uint32_t id, std::uint32_t code, const std::vector<std::uint8_t>& input,
                   std::uint32_t outputLength);
    bool sendRead(std::uint32_t id, std::uint32_t length, std::uint64_t offset);
    bool sendWrite(std::uint32_t id, const std::vector<std::uint8_t>& data, std::uint64_t offset);
    bool cancel(std::uint32_t id);
    // The reply of a request; nothing when the time passed (real time) or the connection ended.
    std::optional<Reply> wait(std::uint32_t id, std::chrono::milliseconds timeout);

    // Send and wait in one; a connection that ends gives STATUS_DEVICE_NOT_CONNECTED.
    Reply ioctl(std::uint32_t code, const std::vector<std::uint8_t>& input,
                std::uint32_t outputLength);
    Reply read(std::uint32_t length, std::uint64_t offset = 0);
    Reply write(const std::vector<std::uint8_t>& data, std::uint64_t offset = 0);

    std::uint32_t nextId();

  private:
    bool send(const Request& r);
    bool receiveOne(std::chrono::milliseconds timeout);

    int m_fd = -1;
    std::uint32_t m_nextId = 0;
    std::map<std::uint32_t, Reply> m_replies;
    std::recursive_mutex m_mutex;
};

}  // namespace zv::drvhost
