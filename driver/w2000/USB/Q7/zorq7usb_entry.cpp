// The module's entry: the driver host calls DriverEntry of zorq7usb.so.
#include "zorq7usb.h"

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return zvdrv::q7::Zorq7usbDriverEntry(driver, registryPath);
}
