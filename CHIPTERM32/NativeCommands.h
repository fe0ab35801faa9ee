// The CT-BCS terminal commands a native-protocol reader leaves to the host: RESET CT, REQUEST
// ICC, GET STATUS, EJECT ICC, INPUT, OUTPUT, PERFORM VERIFICATION and MODIFY VERIFICATION
// DATA, with the display and time-out data objects, the cancel key and the keypad entry they
// share. The reader is driven through the native link, the card through the card engine.
#pragma once

#include <cstdint>

#include "CTContext.h"
#include "Command.h"

// Handlers of the terminal-command table.
int NativeResetCT(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int NativeRequestICC(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int NativeGetStatusCommand(CTContext* entry, ParsedCommand* command, uint8_t* response,
                           uint16_t size);
int NativeEjectICC(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int NativeInput(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int NativeOutput(CTContext* entry, ParsedCommand* command, uint8_t* response, uint16_t size);
int NativePerformVerification(CTContext* entry, ParsedCommand* command, uint8_t* response,
                              uint16_t size);
int NativeModifyVerificationData(CTContext* entry, ParsedCommand* command, uint8_t* response,
                                 uint16_t size);

// The display (50) and time-out (80) objects of a command: 1 accepted (*timeout set, the text
// or the default text shown when show is set), 0 refused with the status word set.
int CTBCSDisplayObjects(CTContext* entry, ParsedCommand* command, uint8_t* timeout,
                        int defaultIndex, bool show);
// 1 when a new key event is the cancel key (the cancel text is then shown); clears KeyEvent.
int CTBCSCancelKey(CTContext* entry);
// Digits typed on the keypad into buffer (at most capacity - 1 and a zero byte): their number,
// -1 time-out, -2 cancelled or reader failure. steps: 100 ms steps for the first key; length:
// the digits wanted (1 to 127), 0 for any number ended by the enter key; echo: 0 none, 1 the
// digits, 2 masked.
int KeypadInput(CTContext* entry, int steps, uint8_t* buffer, int length, int echo,
                uint16_t capacity);

// The link's services for the terminal files and the interface handlers, set at attach.
void NativeCommandsAttach();
