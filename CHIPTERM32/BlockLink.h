// The block protocol link to readers that interpret CT-BCS themselves: every command travels
// as the information field of T=1-style I-blocks (NAD, PCB, LEN, INF, LRC or CRC-16), chained
// when longer than the reader's field size, with R-blocks for errors and S-blocks for
// resynchronisation, field sizes, aborts and waiting-time extensions.
#pragma once

#include <cstdint>

#include "CTContext.h"
#include "FrameSecret.h"

// Every port open starts the link unsynchronised.
void LinkPrepare(CTContext* ctx);
int BlockClose(CTContext* ctx);
// Line 9600 8E1 with LRC, then the port's hardware reset; the port driver's Reset result.
int BlockReset(CTContext* ctx);
// 0, IS_TIMEOUT or IS_FATAL.
int BlockResync(CTContext* ctx);
void BlockSetIFSC(CTContext* ctx, uint32_t value);
int BlockSetIFSD(CTContext* ctx, uint8_t value);
int BlockSetLineParameters(CTContext* ctx, uint32_t baudIndex, uint32_t parity, uint32_t stopBits,
                           uint32_t useCrc);
// Reads the reader's functional units and its maker text; 0.
int BlockReaderInfo(CTContext* ctx);
// One command, one response: the number of response bytes, or IS_PROTOCOL, IS_TIMEOUT,
// IS_OVERFLOW, IS_FATAL, IS_ABORT.
int BlockExchange(CTContext* ctx, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                  uint16_t length, uint8_t* response, uint16_t capacity);
int BlockSend(CTContext* ctx, uint8_t nad, uint8_t pcb, uint8_t len, const uint8_t* inf,
              uint32_t timeoutMs, FrameSecret secret = {});
// LEN with the information field copied to inf (room for 254 bytes), or the port driver's
// negative status.
int BlockReceive(CTContext* ctx, uint8_t* nad, uint8_t* pcb, uint8_t* inf);

// The steps the protocol layer runs after the reset: resynchronisation, field sizes of 254
// both ways and the reader's information. 0, or the resynchronisation's failure.
int BlockLinkStart(CTContext* ctx);
