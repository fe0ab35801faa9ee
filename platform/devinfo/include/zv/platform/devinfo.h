// The present devices and their registry properties, as SetupAPI and the configuration manager
// give them: the USB devices of sysfs, with hardware and compatible ids built as Windows builds
// them, and the readers our driver host has started; each with the values of its device node
// in the registry (Enum\<instance>) where the driver host wrote one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// Device registry properties (SPDRP_).
inline constexpr std::uint32_t SPDRP_DEVICEDESC = 0;
inline constexpr std::uint32_t SPDRP_HARDWAREID = 1;
inline constexpr std::uint32_t SPDRP_COMPATIBLEIDS = 2;
inline constexpr std::uint32_t SPDRP_SERVICE = 4;
inline constexpr std::uint32_t SPDRP_CLASS = 7;
inline constexpr std::uint32_t SPDRP_CLASSGUID = 8;
inline constexpr std::uint32_t SPDRP_DRIVER = 9;
inline constexpr std::uint32_t SPDRP_CONFIGFLAGS = 10;
inline constexpr std::uint32_t SPDRP_MFG = 11;
inline constexpr std::uint32_t SPDRP_FRIENDLYNAME = 12;
inline constexpr std::uint32_t SPDRP_LOCATION_INFORMATION = 13;
inline constexpr std::uint32_t SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 14;
inline constexpr std::uint32_t SPDRP_CAPABILITIES = 15;
inline constexpr std::uint32_t SPDRP_UI_NUMBER = 16;
inline constexpr std::uint32_t SPDRP_UPPERFILTERS = 17;
inline constexpr std::uint32_t SPDRP_LOWERFILTERS = 18;

// Problem numbers of the configuration manager (CM_PROB_).
inline constexpr std::uint32_t CM_PROB_NONE = 0;
inline constexpr std::uint32_t CM_PROB_FAILED_INSTALL = 28;

// A property as the registry types it (REG_SZ, REG_MULTI_SZ with its zeros, REG_DWORD ...).
struct DeviceProperty {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct DeviceRecord {
    std::string instanceId;  // "USB\VID_E7A2&PID_0003\1234"
    // CM_Get_DevNode_Status: the problem number; nothing when the status cannot be read.
    std::optional<std::uint32_t> problem;
    bool installParamsReadable = true;
    std::map<std::uint32_t, DeviceProperty> properties;

    std::optional<DeviceProperty> property(std::uint32_t spdrp) const;
    // The hardware ids; nothing when the device has none.
    std::optional<std::vector<std::string>> hardwareIds() const;
};

DeviceProperty textProperty(std::string_view text);
DeviceProperty multiTextProperty(const std::vector<std::string>& items);
DeviceProperty dwordProperty(std::uint32_t value);
// The items of a REG_MULTI_SZ value up to its empty item or its end.
std::vector<std::string> multiTextItems(const std::vector<std::uint8_t>& data);

// The number of a text of hexadecimal digits only (at most 8, as sysfs writes ids); nothing for
// an empty text, a longer one or any other character.
std::optional<unsigned> hexDigitsValue(std::string_view digits);

// ---- the source -----------------------------------------------------------------------------

class DeviceSource {
  public:
    virtual ~DeviceSource() = default;
    // The configuration manager's functions are there.
    virtual bool bindConfigManager() { return true; }
    // The present devices of all classes; nothing when the list cannot be had.
    virtual std::optional<std::vector<DeviceRecord>> presentDevices() = 0;
};

// This machine's source, unless a test installed another (null restores it).
std::shared_ptr<DeviceSource> deviceSource();
void setDeviceSourceForTesting(std::shared_ptr<DeviceSource> source);

// ---- what the machine's source is made of -----------------------------------------------------

// The attribute files of one sysfs USB device (and of its interfaces), as read.
struct UsbAttributes {
    std::string name;  // the sysfs name, "1-2.3"
    std::map<std::string, std::string> device;
    std::vector<std::map<std::string, std::string>> interfaces;  // each with "driver" when bound
};

// The device record of a sysfs USB device: ids from idVendor, idProduct, bcdDevice and the
// classes; nothing when its ids are not hexadecimal numbers of their width.
std::optional<DeviceRecord> usbDeviceRecord(const UsbAttributes& attributes);

// The USB devices under <sysfs>/bus/usb/devices (root hubs left out).
std::vector<DeviceRecord> sysfsUsbDevices(const std::string& sysfsRoot);

// The instance id in an interface link ("\\?\USB#VID_E7A2&PID_0003#1#{...}"); nothing for a
// link of another form.
std::optional<std::string> instanceIdOfLink(std::string_view link);

// The readers the driver host has started (their smart-card reader interfaces); none when it
// does not answer on its socket.
std::vector<DeviceRecord> driverHostReaders();

// Puts the values of the device's node in the registry (Enum\<instance>) over its properties.
void mergeRegistryNode(DeviceRecord& device);

}  // namespace zv::platform
