// The service control manager: start, stop, query and configure services by their Windows
// names, on systemd.
//
// The default manager runs systemctl (the setting ZV_SYSTEMCTL, an absolute path that a
// privileged process ignores, else /usr/bin/systemctl or /bin/systemctl) with an argument vector;
// a service name reaches it only as a checked unit name after "--", so no name can become an
// option or a second unit. Names map to units through one table ("SCardSvr" is "pcscd.service");
// any other name that is a plain unit name stands for "<name>.service", and a name that is none
// is a service that does not exist.
//
// systemd knows no wait hints or check points: a starting unit answers a wait hint of 30 s and
// check point 0. Start arguments have no place in a unit and are not passed on. The database
// lock always succeeds, as on current Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;

inline constexpr std::uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr std::uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055;
inline constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;

struct ServiceStatus {
    std::uint32_t currentState = SERVICE_STOPPED;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;  // ms
};

// Every operation answers ERROR_SUCCESS or a Windows error code.
class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    virtual std::uint32_t lockDatabase() = 0;
    virtual void unlockDatabase() = 0;
    // ERROR_SERVICE_DOES_NOT_EXIST for an unknown service.
    virtual std::uint32_t query(const std::string& service, ServiceStatus* status) = 0;
    // ERROR_SERVICE_ALREADY_RUNNING when it runs already.
    virtual std::uint32_t start(const std::string& service,
                                const std::vector<std::string>& arguments) = 0;
    // The stop control: ERROR_SERVICE_NOT_ACTIVE when it is not running.
    virtual std::uint32_t stop(const std::string& service) = 0;
    virtual std::uint32_t setStartType(const std::string& service, std::uint32_t startType) = 0;
    virtual std::uint32_t setDescription(const std::string& service,
                                         const std::string& description) = 0;
};

// The manager in force: systemctl's, unless a test installed another.
ServiceManager& serviceManager();
void setServiceManager(ServiceManager* manager);  // null: the default

// The systemd unit of a Windows service name; nothing for a name that cannot be one.
std::optional<std::string> serviceUnit(const std::string& service);

// The systemctl program that is run: the setting or the system's; empty when there is none.
std::string systemctlPath();

}  // namespace zv::platform
