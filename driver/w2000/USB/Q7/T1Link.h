// The second reader family's block link: T=1 blocks between the host (address 2) and the
// terminal (1) or the card (0) over the converter's byte stream. The engine knows nothing of the
// driver around it: the port operations carry the bytes and the line time-outs.
#pragma once

#include "zv/kernel/wdm.h"

namespace zvdrv::q7 {

// What the link needs of the serial side.
struct T1_PORT_OPS {
    // Drops what the receive side holds.
    NTSTATUS (*Purge)(PVOID context);
    NTSTATUS (*Write)(PVOID context, const UCHAR* data, ULONG length);
    // Read interval, multiplier and total constant for the next reads, in ms.
    NTSTATUS (*SetTimeouts)(PVOID context, ULONG interval, ULONG multiplier, ULONG constant);
    // Reads up to `length` bytes within the time-outs; `*got` is what came.
    NTSTATUS (*Read)(PVOID context, UCHAR* data, ULONG length, ULONG* got);
    // The converter's read-enable event; may be null.
    void (*ReadEnable)(PVOID context, BOOLEAN on);
};

inline constexpr ULONG kT1BufferSize = 512;
inline constexpr ULONG kT1BlockTimeout = 5000;
inline constexpr ULONG kT1CharTimeout = 500;

enum : ULONG { kLinkReady = 0, kLinkError = 2, kLinkMute = 3, kLinkDead = 4 };

inline constexpr UCHAR kSeqSend = 0x01;     // N(S) of the next I-block the host sends
inline constexpr UCHAR kSeqReceive = 0x02;  // N(S) expected from the terminal

inline constexpr UCHAR kAddrCard = 0;
inline constexpr UCHAR kAddrTerminal = 1;
inline constexpr UCHAR kAddrHost = 2;

// A chaining the terminal aborted while the host still had data to send.
inline constexpr NTSTATUS kStatusChainAborted = ZV_NTSTATUS(0xC000020F);

struct T1_LINK {
    const T1_PORT_OPS* Ops;
    PVOID Context;
    ULONG LinkState;
    UCHAR Sequence;
    ULONG Ifsc;
    ULONG BlockTimeout;
    ULONG CharTimeout;
    UCHAR ReceiveBuffer[kT1BufferSize];
    ULONG ReceiveLength;
};

void InitT1Link(T1_LINK* link, const T1_PORT_OPS* ops, PVOID context);

inline UCHAR T1Nad(UCHAR dad, UCHAR sad) {
    return static_cast<UCHAR>(((dad & 7) << 4) | (sad & 7));
}
// The longitudinal redundancy check over `length` bytes.
UCHAR T1Edc(const UCHAR* data, ULONG length);
// A received block: at least the prologue and EDC, LEN matching the length, XOR 0.
BOOLEAN T1BlockValid(const UCHAR* block, ULONG length);

NTSTATUS SendT1Block(T1_LINK* link, UCHAR nad, UCHAR pcb, UCHAR len, const UCHAR* inf,
                     ULONG blockTimeout);
// The block lands in ReceiveBuffer (ReceiveLength bytes, 0 on a time-out).
NTSTATUS ReceiveT1Block(T1_LINK* link);

NTSTATUS T1Resynch(T1_LINK* link);
NTSTATUS T1SetIfsd(T1_LINK* link, ULONG value);

// Sends `length` bytes from SAD to DAD and collects the answer; on return DAD and SAD are the
// answer's (its sender in SAD).
NTSTATUS T1Transceive(T1_LINK* link, UCHAR* dad, UCHAR* sad, const UCHAR* data, ULONG length,
                      UCHAR* reply, ULONG* replyLength);

// One terminal command of a list; the list ends at a zero length or after an entry marked last.
struct T1_COMMAND {
    const UCHAR* Data;
    ULONG Length;
    BOOLEAN Last;
};
// Sends the commands to the terminal in turn; the reply is the last command's.
NTSTATUS T1SendCommandList(T1_LINK* link, const T1_COMMAND* list, UCHAR* reply, ULONG size,
                           ULONG* length);

}  // namespace zvdrv::q7
