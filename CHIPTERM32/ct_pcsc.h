// The port driver of port class PC/SC: prepares and frees a terminal's PortData, opens the port
// (reader selection, connection, feature list, reader identity), carries every command of the
// terminal (card commands through SCardTransmit, terminal commands through the emulation table
// or straight to the reader, second-slot commands through FEATURE_MKT_UNIVERSAL), probes the
// reader for the reset and closes the port.
#pragma once

#include <cstdint>

#include "PCSCMisc.h"
#include "Seam.h"

struct CTContext;
struct PortDriver;
struct PortDriverState;

// A row of the terminal-command emulation: a handler answers (length, status word included),
// declines (0: the command then goes to the reader) or fails (a negative internal status).
using PCSCCTHandler = int (*)(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                              uint16_t length, uint8_t* response, uint16_t size);
struct PCSCCTCommand {
    uint8_t cla;  // FF with INS FF and no handler ends the table
    uint8_t ins;
    uint8_t reserved[2];
    PCSCCTHandler handler;
};

// The emulation table that PCSCTransmit offers terminal commands to (PCSCCTCommandTable).
extern Seam<const PCSCCTCommand*> g_PCSCCommandTable;

// The query of the maker's CCID driver run during the open (fills pd->ccid): the terminal
// files' CCIDQueryDriverInfo, installed at attach; null runs none.
using PCSCCCIDQuery = int (*)(PCSCCCIDInfo* ccid);
extern Seam<PCSCCCIDQuery> g_PCSCCCIDQuery;

// The terminal identity builder run when the port data is prepared: the terminal files'
// LoadTerminalCapabilities, installed at attach; null runs none.
using PCSCCapabilityLoader = void (*)(CTContext* entry);
extern Seam<PCSCCapabilityLoader> g_PCSCCapabilityLoader;

// The row that preparing a terminal installs for the PC/SC class: this driver's own. Lets the
// entry-point tests put a scripted port behind PC/SC port names.
extern Seam<const PortDriver*> g_PCSCDriverRow;

// Before the port is opened: PortData, the PC/SC library's use, the settings, the port-driver
// row and the emptied version files.
void PCSCPreparePortData(CTContext* entry);
// At the port close: the library's use is dropped and the PortData freed.
void PCSCFreePortData(CTContext* entry);

// The Open and Close entries of the PC/SC row.
int PCSCOpenPort(PortDriverState* record, const char* device);
int PCSCClosePort(PortDriverState* record);
// The capability query of the row: nothing is adjustable.
int PCSCGetCapability(PortDriverState* record, int kind, int value);

// One command of the terminal; the answer length (status word included) or a negative internal
// status. DAD and SAD become those of the answer.
int PCSCTransmit(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                 uint16_t lenc, uint8_t* response, uint16_t responseSize);

// 1 when the reader answers RESET CT with 90 00 or 64 A1 (no card), else 0.
int PCSCProbeReset(CTContext* entry);
