// How the protocol handlers carry one exchange, as plain functions: the lengths of a short or
// extended APDU, the CCID chaining of its parts, the time-outs, the answers two reader models
// give themselves, and the character-level T=0 machine and T=1 block read over a
// write-and-read of the reader. The handler classes send the XfrBlock messages around them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zv/kernel/wdm.h"

namespace zorccid {

struct ApduSizes {
    ULONG lc = 0;
    ULONG le = 0;  // Ne: 256 or 65536 for a Le of zeros
};

// The short form: Lc, Le; with T=0 a length that does not fit gives STATUS_INVALID_PARAMETER.
NTSTATUS ShortApduSizes(const UCHAR* command, ULONG n, bool t0, ApduSizes* out);
// n > 5 with command[4] 0.
inline bool IsExtendedApdu(const UCHAR* command, ULONG n) { return n > 5 && command[4] == 0; }
// The extended form; the Le behind the data is read only when both its bytes are there.
NTSTATUS ExtendedApduSizes(const UCHAR* command, ULONG n, bool t0, ApduSizes* out);
// A TPDU's Lc (byte 4 when n >= 6) and Le (byte Lc + 5 when n = Lc + 6).
ApduSizes TpduSizes(const UCHAR* tpdu, ULONG n);

// CCID chaining: wLevelParameter of the command part at offset (part bytes of total), and
// whether a reply's bChainParameter asks for another message.
inline constexpr USHORT kChainWhole = 0, kChainFirst = 1, kChainLast = 2, kChainMiddle = 3;
inline constexpr USHORT kChainNextPart = 0x10;
USHORT CommandChainLevel(ULONG offset, ULONG part, ULONG total);
inline bool ResponseContinues(UCHAR chainParameter) {
    return chainParameter != 0 && chainParameter != 2;
}

// max(minimum, (lc + le + extra) x characterWait + baseWait) in ms, saturating.
ULONG ExchangeTimeoutMs(ULONG lc, ULONG le, ULONG extra, ULONG characterWaitMs, ULONG baseWaitMs,
                        ULONG minimumWaitMs);

// What a reader model answers itself (FF 9A 01 P2 00 on the ID-token models).
struct ReaderIdentity {
    std::string hardwareId;  // the card-slot device's first hardware id
    std::vector<UCHAR> vendorName, ifdType;
    USHORT bcdDevice = 0;
    UCHAR versionMajor = 0, versionMinor = 0;
    USHORT buildNumber = 0;
};
// The model by the first 17 characters of the hardware id (case ignored): 'D' for 301D, 'C'
// for 301C, 0 for any other.
char IdTokenModel(const std::string& hardwareId);
bool LocalAnswer(const ReaderIdentity& reader, const UCHAR* command, ULONG n,
                 std::vector<UCHAR>* answer);

// One PC_to_RDR_XfrBlock at character level: out bytes to the card, then `expected` bytes
// read into in (room for capacity), received the count; the status of the message.
using WriteAndRead =
    std::function<NTSTATUS(const UCHAR* out, ULONG outLength, UCHAR* in, ULONG capacity,
                           ULONG expected, ULONG* received, ULONG timeoutMs)>;

// The T=0 procedure-byte machine over the TPDU (header, then its data when toCard). The
// answer (the card's data when it sent any, then SW1 SW2) goes to reply. An acknowledge that
// asks for more bytes than remain, or an answer larger than capacity, gives
// STATUS_DEVICE_PROTOCOL_ERROR; an unknown procedure byte STATUS_DEVICE_DATA_ERROR.
NTSTATUS CharacterT0(const UCHAR* tpdu, ULONG n, bool toCard, ULONG baseWaitMs,
                     const WriteAndRead& io, UCHAR* reply, ULONG capacity, ULONG* replyLength);

// The T=1 block out and the card's block in: the prologue, then LEN and the epilogue. A
// reader that runs the IFSD exchange itself gets its S(IFS request) answered here. A block
// that does not fit capacity gives STATUS_DEVICE_PROTOCOL_ERROR, a short read STATUS_DATA_ERROR.
NTSTATUS CharacterT1(const UCHAR* block, ULONG n, bool crc, bool readerDoesIfsd,
                     ULONG characterWaitMs, ULONG baseWaitMs, const WriteAndRead& io, UCHAR* reply,
                     ULONG capacity, ULONG* replyLength);

}  // namespace zorccid
