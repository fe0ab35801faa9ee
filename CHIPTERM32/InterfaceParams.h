// Interface parameters of a native-protocol terminal: SET INTERFACE for the host link and for the
// card, FREEZE, and the two generated terminal files that report them back. The data-object list
// functions of this module, which every terminal-command handler reads its data with, are
// declared with the shared helpers in CTBCSData.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CTBCSData.h"
#include "CTContext.h"
#include "Command.h"
#include "Seam.h"

// Handlers of the terminal-command table.
int SetInterfaceCommand(CTContext* entry, ParsedCommand* command, uint8_t* response,
                        uint16_t size);  // 80 60: by P1 to one of the next two
int SetHostInterface(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int SetCardInterface(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int NativeFreeze(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);

// Generators of terminal files 7F60/6031 and 7F70/7021: bytes written, or IS_OVERFLOW when out
// cannot hold the object.
int FreezeSelectionObject(CTContext* entry, uint8_t* out, uint16_t size);
int IccStatusObject(CTContext* entry, uint8_t* out, uint16_t size);

void ClearFreezeSelection();
// Indicator bits 0 and 4 := those of bits; the other bits stay.
void SetIndicators(CTContext* entry, uint8_t bits);

// What these handlers ask of the native link and the memory-card commands, which install their
// functions here when the library starts. A missing entry counts as a refusing reader (set
// interface) or is skipped (the others).
struct NativeServices {
    int (*setInterface)(CTContext* entry, uint8_t value) = nullptr;          // reader opcode 24
    int (*setCardMode)(CTContext* entry, int slot, uint8_t mode) = nullptr;  // reader opcode 5
    int (*getStatus)(CTContext* entry) = nullptr;    // refreshes ReaderStatus
    void (*memoryInit)(CTContext* entry) = nullptr;  // after a memory-card type
};
// Installed at attach by the native link; tests put theirs in with an Override.
extern Seam<const NativeServices*> g_NativeServices;
// The installed services, or a table without any.
const NativeServices& nativeServices();
