// What the readers of both families do alike with the smart-card library's record: the unit
// number, the card state under the library's lock, and the one held card-tracking request.
#pragma once

#include "zv/smclib/smclib.h"

namespace zvdrv {

// The lowest unit number no other device of the driver uses (0 without a driver object).
ULONG LowestFreeUnit(PDEVICE_OBJECT self);

// The library's part of a reader's start: its version, its two buffers of bufferSize, its
// initialisation (logged on failure: logNoMemory where it got no record, else logFailed) and the
// device in its record.
NTSTATUS InitializeSmartcardLibrary(PDEVICE_OBJECT device, PSMARTCARD_EXTENSION extension,
                                    ULONG bufferSize, NTSTATUS logNoMemory, NTSTATUS logFailed);

void SetCardState(PSMARTCARD_EXTENSION extension, ULONG state);
ULONG CardState(PSMARTCARD_EXTENSION extension);

// Completes the held card-tracking request, if there is one.
void CompleteCardTracking(PSMARTCARD_EXTENSION extension);
// Holds the library's notification request with a cancel routine; STATUS_PENDING.
NTSTATUS HoldCardTracking(PSMARTCARD_EXTENSION extension);

}  // namespace zvdrv
