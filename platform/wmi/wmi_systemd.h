// The services of systemd, read over the system bus; the back end without libsystemd has none.
#pragma once

#include <vector>

#include "zv/platform/wmi.h"

namespace zv::platform::wmi::detail {

std::vector<ServiceRecord> systemdServices();

}  // namespace zv::platform::wmi::detail
