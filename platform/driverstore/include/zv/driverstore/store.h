// The driver store: a root-owned folder of driver packages (INF files and driver modules). A
// device node binds to the first model matching one of its ids; installing writes the node's
// values, its hardware key values (HKR of the .HW section) and the service key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::driverstore {

// The store folder: the setting $ZV_DRIVER_STORE (not in privileged processes), else
// /usr/lib/zorva/driverstore.
std::string defaultStore();

struct DriverMatch {
    std::string infPath;
    std::string manufacturer;    // the Manufacturer section's name for it, with strings replaced
    std::string description;     // the model's description
    std::string installSection;  // decorated: "Install.NTamd64", "Install.NT" or "Install"
    std::string matchedId;
    std::string className;
    std::string classGuid;
};

// ids: hardware ids, most specific first, then compatible ids. Files are taken in name order.
std::optional<DriverMatch> findDriver(const std::string& store,
                                      const std::vector<std::string>& ids);

// Installs the match for the node at HKLM\<nodeKey> ("SYSTEM\CurrentControlSet\Enum\..."):
// DeviceDesc, Mfg, Class, ClassGUID, Driver and Service of the node, the .HW AddReg values under
// its "Device Parameters", each AddService's service key and the .CoInstallers values under the
// driver key. A ServiceBinary with a directory part (other than the drivers folder %12%) is
// refused. 0 or the Win32 error; service gets the function driver's service name.
std::uint32_t installDriver(const DriverMatch& match, const std::string& nodeKey,
                            std::string* service);

// The module file of a service's image name, in the store: the image must be a plain file name
// that the module table maps, and the file must be a regular file owned by root or by us that
// nobody else may write. Nothing otherwise; *why tells.
std::optional<std::string> storeModule(const std::string& store, const std::string& imageName,
                                       std::string* why);

}  // namespace zv::driverstore
