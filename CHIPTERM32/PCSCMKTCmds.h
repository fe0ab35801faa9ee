// The terminal-command emulation of PC/SC terminals: the table that the PC/SC port driver offers
// every command for the terminal (DAD 1) to, and its handlers for RESET CT, REQUEST ICC, INPUT,
// OUTPUT, the PIN commands and the terminal-held files. GET STATUS, the card reset and EJECT
// ICC live in PCSCMisc.
//
// The two library variants differ only in REQUEST ICC (CTVariant.h).
#pragma once

#include <cstdint>

#include "ct_pcsc.h"

// Rows {CLA, INS, 00 00, handler}, matched by CLA and INS in order; FF FF without a handler
// ends the table. Every handler answers (the length, status word included, always within
// size), declines (0: the reader gets the command) or fails (a negative internal status).
extern const PCSCCTCommand PCSCCTCommandTable[];

// RESET CT (20 10 and 20 11): the terminal (P1 0) or the card of interface 1 (P1 1, P2 0 or
// 1 for the status word alone or with the ATR).
int PCSCCTAPICmdReset(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                      uint16_t length, uint8_t* response, uint16_t size);

// REQUEST ICC (20 12): hands the card of interface 1 to the application, waiting for it as long
// as the command's data object 80 says (seconds; no object: no wait).
int PCSCCTAPICmdRequestICC(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                           uint16_t length, uint8_t* response, uint16_t size);

// INPUT (20 16) and OUTPUT (20 17): left to the reader when the settings enable them, else
// refused.
int PCSCCTAPICmdInput(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                      uint16_t length, uint8_t* response, uint16_t size);
int PCSCCTAPICmdOutput(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                       uint16_t length, uint8_t* response, uint16_t size);

// PERFORM VERIFICATION (20 18) and MODIFY VERIFICATION DATA (20 19) on a ready card.
int PCSCCTAPICmdPerformVerification(PortData* pd, uint8_t* dad, uint8_t* sad,
                                    const uint8_t* command, uint16_t length, uint8_t* response,
                                    uint16_t size);
int PCSCCTAPICmdModifyVerificationData(PortData* pd, uint8_t* dad, uint8_t* sad,
                                       const uint8_t* command, uint16_t length, uint8_t* response,
                                       uint16_t size);

// READ BINARY, WRITE BINARY and SELECT FILE for the terminal: the reader first, the host's
// terminal-held files when the reader does not know them.
int PCSCCTAPICmdReadBinary(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                           uint16_t length, uint8_t* response, uint16_t size);
int PCSCCTAPICmdWriteBinary(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                            uint16_t length, uint8_t* response, uint16_t size);
int PCSCCTAPICmdSelectFileID(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                             uint16_t length, uint8_t* response, uint16_t size);

// The maker's reader commands (80 60, 80 61, 80 70, 80 71, 80 FF): always the reader's.
int PCSCCTAPICmdDecline(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                        uint16_t length, uint8_t* response, uint16_t size);
