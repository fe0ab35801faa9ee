// The devices the callers open by their Windows names: "COM%i" reaches a tty from the COM port
// map, "\\.\USBVEDA%i" and "\\.\VRDBUS" reach a back end plugged in under that name (a
// simulator in tests) or, when none is plugged in, the driver host's device of that DOS name
// through its socket ($ZV_DRVHOST_DIR/drvhost.sock), whose NTSTATUS results become the Windows
// errors DeviceIoControl reports. Only these exact forms are devices; any other name, above all
// anything that looks like a path, is ERROR_FILE_NOT_FOUND and never opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv/platform/winerror.h"

namespace zv::drvhost {
class HostClient;
}

namespace zv::platform {

enum class DeviceKind { ComPort, Converter, VirtualReaderBus };

inline constexpr int kMinComPort = 1;
inline constexpr int kMaxComPort = 255;
inline constexpr int kMaxConverter = 31;

struct DeviceName {
    DeviceKind kind;
    int number;  // the COM port or converter number; 0 for the virtual reader bus
    bool operator==(const DeviceName&) const = default;
};

// The device a name stands for, compared without case; nothing for any other name (a number
// out of range, with a sign, leading zero, blank or trailing text among them).
std::optional<DeviceName> parseDeviceName(std::string_view name);

// The COM port map: which tty "COM<n>" is. False for a number out of range; an empty path
// removes the entry. A number the process did not map is looked up in the machine's serial
// device map, as the system keeps it: the REG_SZ values of kSerialDeviceMapKey under
// HKEY_LOCAL_MACHINE, each named by a tty path with its COM name as data ("/dev/ttyS0" =
// "COM1"), written by port enumeration or an installer.
inline constexpr const char* kSerialDeviceMapKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
bool setComPortPath(int n, std::string path);
std::optional<std::string> comPortPath(int n);
void clearComPortPaths();

// A device behind a converter or bus name. Results are Windows error codes (ERROR_SUCCESS).
class DeviceBackend {
  public:
    virtual ~DeviceBackend() = default;
    virtual std::uint32_t open() = 0;  // once per open of the name; may refuse (in use, ...)
    virtual void close() = 0;          // once per successful open
    virtual std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got) = 0;
    virtual std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written) = 0;
    virtual std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out, std::size_t& returned) = 0;
};

// Plugs a back end in under a converter or bus name ("\\.\USBVEDA0", "\\.\VRDBUS"), replacing
// one there. False for any other name. Devices already open keep the back end they opened.
bool registerDeviceBackend(std::string_view name, std::shared_ptr<DeviceBackend> backend);
void unregisterDeviceBackend(std::string_view name);

// One open device, closed by close() or the destructor.
class Device {
  public:
    Device();
    ~Device();
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens for reading and writing, exclusively. ERROR_FILE_NOT_FOUND for names that are no
    // device and devices that are not there; ERROR_ACCESS_DENIED while the device is open
    // elsewhere; else what the tty open or the back end says.
    static std::uint32_t open(std::string_view name, Device& out);
    // A bus device of the driver host by the DOS name its driver chose ("VRDBUS", or the name an
    // INF gave it), opened as "\\.\" + name: VRDBUS as open() opens it, any other name through
    // the host. Only a plain name of letters, digits and '_' (at most 64) is taken; anything else
    // is ERROR_FILE_NOT_FOUND and never opened.
    static std::uint32_t openBusDevice(std::string_view dosName, Device& out);

    bool isOpen() const;
    void close();
    DeviceKind kind() const { return m_kind; }
    // The tty of an open COM port, for the serial settings; -1 otherwise.
    int fd() const { return m_fd; }
    // Hands the open tty (with its lock) over to the caller, who closes it; the device is then
    // closed. -1 when no tty is open.
    int releaseFd();

    std::uint32_t read(std::span<std::uint8_t> buffer, std::size_t& got);
    std::uint32_t write(std::span<const std::uint8_t> data, std::size_t& written);
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::size_t& returned);

  private:
    DeviceKind m_kind = DeviceKind::ComPort;
    int m_fd = -1;
    std::shared_ptr<DeviceBackend> m_backend;
    std::unique_ptr<zv::drvhost::HostClient> m_host;  // one connection: one file object
};

}  // namespace zv::platform
