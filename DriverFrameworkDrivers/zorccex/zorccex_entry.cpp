// The module's entry: the driver host calls DriverEntry of zorccex.so.
#include "zorccex.h"

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return zorccex::ZorccexDriverEntry(driver, registryPath);
}
