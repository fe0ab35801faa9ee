// What the second family's terminal answers mean: the card state from GET STATUS, the product
// name from its data objects, the baud rate a SET INTERFACE PARAMETER names, and the status of
// an answer the terminal gave in place of the card. No I/O here.
#pragma once

#include "zv/kernel/wdm.h"

namespace zvdrv::q7 {

enum TerminalCard : ULONG { kTerminalCardAbsent, kTerminalCardSwallowed, kTerminalCardPowered };

// A GET STATUS answer: 80 01 xx 90 00, or xx 90 00; anything else is no card.
TerminalCard TerminalCardState(const UCHAR* reply, ULONG length);

inline constexpr ULONG kProductNameMax = 31;
// The name in the data object with tag 01 of `data` (the status word already dropped), with the
// maker's words taken out; `name` holds kProductNameMax + 1 bytes. FALSE without such an object.
BOOLEAN ProductName(const UCHAR* data, ULONG length, UCHAR* name, USHORT* nameLength);

// The line rate named by tag 11 in the data objects of a SET INTERFACE PARAMETER command.
BOOLEAN InterfaceBaudRate(const UCHAR* command, ULONG length, ULONG* baud);

// The status of a card exchange that the terminal answered itself.
NTSTATUS TerminalAnswerStatus(UCHAR sw1, UCHAR sw2);

}  // namespace zvdrv::q7
