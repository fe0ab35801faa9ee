// Driver-wide state of zorccid: the UnitCount lock, the built-in unit mask under the mini-driver
// list lock, the devices by unit, and the driver's entry.
#pragma once

#include "zv/kernel/wdm.h"

namespace zorccid {

class KCcidUsbDevice;

inline constexpr ULONG kUnitsPerMask = 32;

// The mini-driver list lock (with normal kernel APCs off while it is held).
void AcquireMiniDriverLock();
void ReleaseMiniDriverLock();
void AcquireUnitCountLock();
void ReleaseUnitCountLock();
// The lowest free unit of the built-in mask (1 to 32); STATUS_INSUFFICIENT_RESOURCES when all
// are taken.
NTSTATUS TakeBuiltInUnit(ULONG* unit);
void ReleaseBuiltInUnit(ULONG unit);

void RegisterDevice(KCcidUsbDevice* device);
void UnregisterDevice(KCcidUsbDevice* device);
KCcidUsbDevice* FindDevice(ULONG unit);

// DriverEntry of the module (and of the built-in driver of the unit tests).
NTSTATUS ZorccidDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace zorccid
