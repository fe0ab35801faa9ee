// A driver whose DriverEntry fails after it made and undid a device and a pool block; with the
// service parameter Leak 1 it keeps the block, which the kernel must report.
#include "zvkd_common.h"

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    constexpr ULONG kTag = ZvPoolTag("ZvkF");
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    PDEVICE_OBJECT device = nullptr;
    if (NT_SUCCESS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
        IoDeleteDevice(device);
    if (block && zvkd::serviceParameter(registryPath, u"Leak", 0) != 1)
        ExFreePoolWithTag(block, kTag);
    return STATUS_DEVICE_CONFIGURATION_ERROR;
}
