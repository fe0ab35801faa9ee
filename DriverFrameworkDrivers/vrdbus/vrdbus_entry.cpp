// The module's entry: the driver host calls DriverEntry of libvrdbus.so.
#include "vrdbus_driver.h"

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return vrdbus::VrdbusDriverEntry(driver, registryPath);
}
