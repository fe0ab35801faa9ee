// The host-side card engine for readers of the native protocol: card activation (cold and
// warm reset, the answer to reset, the protocol, synchronous memory cards), PPS, the
// elementary time unit and the waiting times, one parameter set per slot, and the card
// commands of DAD 0 and 2 (T=0 as whole commands the reader handles, T=1 by the host's block
// protocol, memory cards through their command table).
#pragma once

#include <cstdint>

#include "CTBCSData.h"
#include "CTContext.h"
#include "CardEngineState.h"

// The engine state of a terminal's card.
inline CardEngineState& EngineOf(CTContext* ctx) { return ctx->cardEngine; }

// A card clock of 0 (a reader reporting 0 MHz) counts as the default.
uint32_t CardClockOf(const CTContext* ctx);

enum CardProtocolValue : uint8_t {
    CARD_NONE = 0,
    CARD_T0 = 1,
    CARD_T1 = 2,
    CARD_T14 = 3,
};
bool IsMemoryCardType(uint8_t type);

void CardEngineReset(CTContext* ctx);
void SelectSlot(CTContext* ctx, int slot);
// Activates the card of a slot; the ATR part asked for by mode (0 none, 1 all, 2 the
// historical bytes) into response. The bytes put there, or IS_OVERFLOW when they do not fit;
// the status word in status.
int CardActivate(CTContext* ctx, uint8_t* response, uint16_t size, int slot, int mode, int cold,
                 CommandStatus* status);
// Powers the card off unless keep; status 90 00.
void CardDeactivate(CTContext* ctx, int keep, CommandStatus* status);
// One card command. *dad := the request's SAD; *sad := the answering card (0 or 2), or 1 when
// the engine answered. The response length with the status word, or IS_OVERFLOW when
// capacity cannot take even a status word.
int NativeICCExchange(CTContext* ctx, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                      uint16_t length, uint8_t* response, uint16_t capacity, int slot);

// The ATR length in the engine's buffer, or -1.
int ResetAndReadAtr(CTContext* ctx, int slot, int cold);
// The card protocol the ATR in the buffer offers (0 none, 1 T=0, 2 T=1, 3 T=14).
int AnalyseAtr(CTContext* ctx, int cold);
int MakePps(CTContext* ctx, int slot);  // 1 success
// The etu in microseconds for DI and FI indices, 0 when they give no usable etu.
int ComputeEtu(CTContext* ctx, uint8_t di, uint8_t fi);
int T0Exchange(CTContext* ctx, const uint8_t* command, uint16_t length, uint8_t* response,
               uint16_t* responseLength);

// The waiting time for the reader in 10 ms units from milliseconds (rounded, within 16 bits).
uint32_t WaitingTimeUnits(uint64_t ms);
