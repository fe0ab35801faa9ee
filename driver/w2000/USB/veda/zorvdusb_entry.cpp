// The module's entry: the driver host calls DriverEntry of zorvdusb.so.
#include "zorvdusb.h"

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return zvdrv::ZorvdusbDriverEntry(driver, registryPath);
}
