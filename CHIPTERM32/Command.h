// Terminal commands answered on the host: the CT-BCS command table of native-protocol readers
// and its execution. The command parser and the table rows with their length rules, the
// data-object edits on a command and the frame checks (LRC, CRC-16) of this module serve every
// layer and are declared with the shared helpers in CTBCSData.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "CTBCSData.h"
#include "CTContext.h"

// Runs a terminal command of a native-protocol reader on the host. Returns the response length
// (data + status word) or a negative InternalStatus; swaps the addresses (DAD := old SAD,
// SAD := 1) whenever an answer is built.
int CTCommandExecute(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                     uint16_t lenc, uint8_t* response, uint16_t* lenr);
extern const CommandRow CTBCSCommandTable[];
int CTBCSCommandCount();
