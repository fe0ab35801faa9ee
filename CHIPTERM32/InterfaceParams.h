// Interface parameters of a native-protocol terminal and the data objects of terminal commands:
// the data-object list functions every terminal-command handler reads its data with, SET
// INTERFACE for the host link and for the card, FREEZE, and the two generated terminal files
// that report them back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CTContext.h"
#include "Command.h"
#include "Seam.h"

// A data object is a tag, a length (one byte 00-FE, or FF and two bytes big-endian) and the
// value. One object of a data field as the walks see it.
struct DataObjectRef {
    size_t offset;       // of the tag byte
    size_t valueOffset;  // of the first value byte
    uint16_t length;     // of the value
    uint8_t tag;
};

// Reads the object starting at pos; false when its length or its value would run past size.
bool ReadDataObject(const uint8_t* data, size_t size, size_t pos, DataObjectRef* out);

// 1 when data is a well-formed data-object list (an empty one included), else 0.
int DataObjectListValid(const uint8_t* data, uint16_t length);

// 1 when the list is well formed, every object's tag is one of tags and none occurs twice; slot
// i then points at the object (its tag byte) with tags[i], or is null. 0 otherwise.
int SplitDataObjects(const uint8_t* data, uint16_t length, const uint8_t* tags, uint8_t count,
                     const uint8_t** slots);

// For objects of a list that DataObjectListValid or SplitDataObjects accepted.
uint16_t DataObjectLength(const uint8_t* object);
const uint8_t* DataObjectValue(const uint8_t* object);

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
