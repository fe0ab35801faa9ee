// The T=1 block protocol run by the host for a card in a native-protocol reader: the reader
// passes each block the host builds to the card and the card's next block back. The host
// chains long commands and answers, answers the card's S-blocks and recovers from errors.
#pragma once

#include <cstdint>

#include "CTContext.h"

enum T1Result : int {
    T1_OK = 0,
    T1_PROTOCOL = -2,  // retries used up or aborted
    T1_DEAD = -6,      // resynchronisation failed: the card must be activated again
    T1_NO_BLOCK = -7,  // a block could not be prepared (no card)
};

// Protocol start after the card's activation: waiting times, the reader's waiting time, IFSD.
int T1Init(CTContext* ctx);
int T1SetIfsd(CTContext* ctx);
// One command; the card's answer (data and status word) in response, at most capacity bytes.
int T1Exchange(CTContext* ctx, const uint8_t* command, uint16_t length, uint8_t* response,
               uint16_t capacity, uint16_t* responseLength);
// 0, 2, 4 or 5 by the protocol state, for the card state data object.
int T1StateCode(CTContext* ctx);

// Blocks as the exchange builds and checks them, for tests.
int T1PrepareBlock(CTContext* ctx, uint8_t pcb, uint8_t len);
int T1Transceive(CTContext* ctx);
int T1SBlock(CTContext* ctx, uint8_t request);
