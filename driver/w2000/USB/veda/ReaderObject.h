// The reader object of the first family: its set-up as a smart-card library reader with its
// attributes and capabilities, the card state from the reader status byte (with the automatic
// protocol choice from the ATR), the held card-tracking request, the vendor callback and the
// poll thread that keeps the state current while the device is open. Each device extension
// begins with the library's SMARTCARD_EXTENSION.
#pragma once

#include "DriverBytes.h"
#include "DriverIrp.h"
#include "ReaderLink.h"
#include "SmartcardShared.h"

namespace zvdrv {

inline constexpr ULONG kReaderPoolTag = ZvPoolTag("SCV2");
inline constexpr ULONG kPollIntervalMs = 1800;
inline constexpr ULONG kPollFailuresBeforeDetection = 10;

// The event-log codes of the reader object.
inline constexpr NTSTATUS kLogNoMemory = static_cast<NTSTATUS>(0xC0040002);
inline constexpr NTSTATUS kLogLibraryFailed = static_cast<NTSTATUS>(0x40040006);

// The card callbacks (ReaderCallbacks.cpp), installed by InitializeReader.
NTSTATUS CardPowerCallback(PSMARTCARD_EXTENSION extension);
NTSTATUS SetProtocolCallback(PSMARTCARD_EXTENSION extension);
NTSTATUS TransmitCallback(PSMARTCARD_EXTENSION extension);

// Allocates the reader record, initialises the library and fills attributes, capabilities and
// the serial defaults. transport: what the ops reach (the converter), may be null.
NTSTATUS InitializeReader(PDEVICE_OBJECT device, PSMARTCARD_EXTENSION extension,
                          PREADER_FUNCTION serialIo, const READER_LINK_OPS* ops, PVOID transport);
ULONG ReadMaxIfsd(PSMARTCARD_EXTENSION extension);
void ParseAtrInterfaceBytes(const UCHAR* atr, ULONG length, ATR_INTERFACE_RECORD* record);
NTSTATUS CardTrackingCallback(PSMARTCARD_EXTENSION extension);
NTSTATUS VendorIoctlCallback(PSMARTCARD_EXTENSION extension);
// The link's time-outs of a fresh card: 1000, 1000, 5000 ms.
void ResetLinkTimeouts(READER_LINK_EXTENSION* reader);

NTSTATUS StartPollThread(PSMARTCARD_EXTENSION extension);
NTSTATUS StopPollThread(PSMARTCARD_EXTENSION extension);
// One pass of the poll thread (both mutexes held by the caller).
void PollOnce(PSMARTCARD_EXTENSION extension);

void ReleaseReader(PSMARTCARD_EXTENSION extension);
void ExitReader(PSMARTCARD_EXTENSION extension);

}  // namespace zvdrv
