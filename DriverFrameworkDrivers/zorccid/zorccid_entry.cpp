// The module's entry: the driver host calls DriverEntry of zorccid.so.
#include "zorccid_driver.h"

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return zorccid::ZorccidDriverEntry(driver, registryPath);
}
