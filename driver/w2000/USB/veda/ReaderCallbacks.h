// The card callbacks' helpers that others use: the waiting-time base of the reader's clock and
// the link time-outs of the selected protocol.
#pragma once

#include "ReaderLink.h"

namespace zvdrv {

// floor(357120 / clock) plus 102 % of it: 179 at 4000 kHz, 240 at 3000, 149 at 4800.
ULONG WaitingTimeBase(ULONG clockKhz);
// Sets the link's read time-outs from the selected protocol and sends them.
void SetTimeoutsForProtocol(PSMARTCARD_EXTENSION extension);

}  // namespace zvdrv
