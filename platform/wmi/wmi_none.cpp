// Without libsystemd there is no bus to ask: no services.
#include "wmi_systemd.h"

namespace zv::platform::wmi::detail {

std::vector<ServiceRecord> systemdServices() { return {}; }

}  // namespace zv::platform::wmi::detail
