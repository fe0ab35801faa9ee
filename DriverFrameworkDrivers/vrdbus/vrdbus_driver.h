// The driver's entry and its device name.
#pragma once

#include <string>

#include "zv/kernel/wdm.h"

namespace vrdbus {

// The text after the service key's last backslash; "VRDBUS" for an empty path.
std::u16string DeviceNameOf(const UNICODE_STRING* registryPath);

// DriverEntry of the module (and of the built-in driver of the unit tests).
NTSTATUS VrdbusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace vrdbus
