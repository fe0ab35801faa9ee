// The commands a synchronous memory card in a native-protocol reader answers through the
// host: SELECT FILE, READ BINARY, WRITE BINARY, VERIFY and ERASE BINARY over the card's memory
// (file 3F01), with the application layout of the maker's cards served read-only.
#pragma once

#include <cstdint>

#include "CTBCSData.h"
#include "CTContext.h"

extern const CommandRow MemoryCardCommandTable[];
int MemoryCardCommandCount();

// After a memory card was activated or its type set.
void MemoryInit(CTContext* ctx);
// Reads the first 256 bytes; true when they follow the application layout.
bool AppLayoutDetect(CTContext* ctx);
// Reads them again and checks the layout and the data template in full.
bool AppDataValidate(CTContext* ctx);
void MemSetFileSize(CTContext* ctx);

// One command of a memory card: the data bytes put into response (at most capacity) with the
// status word in *status; the lookup's status word when the command is none of the table's;
// IS_OVERFLOW when the data would not fit.
int MemoryCardExecute(CTContext* ctx, const uint8_t* command, uint16_t length, uint8_t* response,
                      uint16_t capacity, CommandStatus* status);

int MemEraseBinary(CTContext* ctx, ParsedCommand* command, uint8_t* response, uint16_t size);
int MemVerify(CTContext* ctx, ParsedCommand* command, uint8_t* response, uint16_t size);
int MemSelectFile(CTContext* ctx, ParsedCommand* command, uint8_t* response, uint16_t size);
int MemReadBinary(CTContext* ctx, ParsedCommand* command, uint8_t* response, uint16_t size);
int MemWriteBinary(CTContext* ctx, ParsedCommand* command, uint8_t* response, uint16_t size);

// A memory card's own command through the reader (command, address, data), for the code
// verification of the protected types: the bytes the card output, or -1.
int MemoryCardOwnCommand(CTContext* ctx, uint8_t op, uint16_t address, uint8_t data, uint8_t* out,
                         uint16_t capacity);
