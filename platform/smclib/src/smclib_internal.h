// What the library's modules share: the private part of the OS data (the request's information
// word, the buffers the library allocated, the T=1 engine's state) and small byte helpers.
#pragma once

#include <cstdint>
#include <vector>

#include "zv/smclib/smclib.h"

// The T=1 engine of one reader (t1.cpp).
struct T1Engine {
    enum class Phase : UCHAR {
        Idle,          // no exchange under way
        SendIfs,       // S(IFS request) with our IFSD
        SendI,         // the next I-block of the command
        Retransmit,    // the last block again
        SendR,         // R-block: acknowledge a block of the card's chain, or report an error
        SendWtx,       // S(WTX response)
        SendIfsReply,  // S(IFS response)
        SendAbortReply,
        SendResynch,
    };
    Phase phase = Phase::Idle;
    Phase sent = Phase::Idle;  // the kind of the block last built
    std::vector<UCHAR> command;
    std::vector<UCHAR> response;
    std::vector<UCHAR> lastBlock;  // as built, for a retransmission
    ULONG dwProtocol = SCARD_PROTOCOL_T1;
    ULONG offset = 0;       // command bytes acknowledged by the card
    ULONG chunk = 0;        // bytes in the I-block under way
    bool chaining = false;  // our I-block under way has the more-data bit
    bool iPending = false;  // our I-block under way is not acknowledged yet
    UCHAR errorBits = 0;    // of the R-block to build
    UCHAR sInf = 0;         // INF of the S response to build
    unsigned retries = 0;
    unsigned resynchs = 0;
    unsigned wtxInARow = 0;
    bool lastWasTimeout = false;
    bool ifsDone = false;  // the IFSD exchange ran since the card's reset or resynch
    bool aborted = false;  // the card aborted the chain: the exchange ends after our answer
};

struct SmclibPrivate {
    ULONG information = 0;  // IoRequest.Information points here
    PUCHAR requestBuffer = nullptr;
    ULONG requestSize = 0;
    PUCHAR replyBuffer = nullptr;
    ULONG replySize = 0;
    bool suppressIfs = false;  // SCARD_ATTR_SUPRESS_T1_IFS_REQUEST
    UCHAR atrIfsc = 32;        // the card's IFSC as its ATR gives it
    T1Engine t1;
};

namespace zv::smclib {

inline constexpr ULONG kTag = ZvPoolTag("SmCl");

inline ULONG le32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 |
           static_cast<ULONG>(p[2]) << 16 | static_cast<ULONG>(p[3]) << 24;
}
inline void putLe32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

inline SmclibPrivate* privateOf(PSMARTCARD_EXTENSION e) {
    return e && e->OsData ? e->OsData->Private : nullptr;
}

// The command behind the I/O header of IoRequest; false when the header does not fit.
bool requestCommand(PSMARTCARD_EXTENSION e, const UCHAR** command, ULONG* length, ULONG* protocol);
// Writes the I/O header (the request's protocol, length 8) and the response to IoRequest's reply
// buffer; STATUS_BUFFER_TOO_SMALL when they do not fit.
NTSTATUS writeResponse(PSMARTCARD_EXTENSION e, ULONG protocol, const UCHAR* data, ULONG length);

// The T=1 engine starts afresh (a card reset or power-up).
void resetT1(PSMARTCARD_EXTENSION e);

}  // namespace zv::smclib
