// The reader-direct code of the first family: one CT-BCS command for the terminal, carried out
// with reader commands and the transmit callback, since these readers speak no CT-BCS on their
// link. The command table is data; a command outside it answers 6D 00.
#pragma once

#include "DriverIrp.h"
#include "ReaderLink.h"

namespace zvdrv {

struct CTBCS_APDU_RECORD {
    USHORT Lc;
    USHORT Le;
    const UCHAR* Data;
    BOOLEAN LePresent;
    BOOLEAN ShortForm;
    BOOLEAN DataPresent;
    BOOLEAN Extended;
    UCHAR P1;
    UCHAR P2;
};

inline constexpr ULONG kCheckData = 0x01;
inline constexpr ULONG kCheckLe = 0x10;
inline constexpr ULONG kCheckLeToo = 0x08;

// The reply of one emulated command, bounded by the caller's buffer.
struct CTBCS_REPLY {
    PUCHAR Buffer;
    ULONG Capacity;
    ULONG Length;
    BOOLEAN Overflow;
    void Put(const UCHAR* bytes, ULONG n);
    void Put(UCHAR b) { Put(&b, 1); }
    void Sw(UCHAR sw1, UCHAR sw2) {
        const UCHAR sw[2] = {sw1, sw2};
        Put(sw, 2);
    }
    void Clear() {
        Length = 0;
        Overflow = FALSE;
    }
};

typedef NTSTATUS (*CTBCS_HANDLER)(PSMARTCARD_EXTENSION extension, const CTBCS_APDU_RECORD& apdu,
                                  CTBCS_REPLY& reply);

struct CTBCS_COMMAND_ENTRY {
    UCHAR Cla;
    UCHAR Ins;
    CTBCS_HANDLER Handler;
    ULONG CheckFlags;
};

// 0 invalid, otherwise the case (1 to 4).
int ParseCtBcsApdu(const UCHAR* command, ULONG length, CTBCS_APDU_RECORD* record);
// STATUS_UNSUCCESSFUL with the error status word in the reply when the command fails the entry.
NTSTATUS CheckCtBcsApdu(const CTBCS_COMMAND_ENTRY& entry, BOOLEAN valid,
                        const CTBCS_APDU_RECORD& record, CTBCS_REPLY& reply);

// The command in IoRequest.RequestBuffer, its answer to IoRequest.ReplyBuffer and Information.
NTSTATUS EmulateCtBcs(PSMARTCARD_EXTENSION extension);

// The IOCTL: command and answer share `buffer`; *information the answer's length. The reader
// status byte with its error bit after the command fails it with STATUS_DEVICE_DATA_ERROR.
NTSTATUS ReaderDirectRequest(PSMARTCARD_EXTENSION extension, PUCHAR buffer, ULONG inLength,
                             ULONG outLength, ULONG_PTR* information);

}  // namespace zvdrv
