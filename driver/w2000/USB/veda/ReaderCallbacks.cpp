// The card callbacks of the first family: card power, protocol selection with its PTS, and the
// transmit with PIN entry on the reader's keypad. Each holds the device mutex for its run.
#include "ReaderCallbacks.h"

#include <algorithm>
#include <cstring>

#include "DriverBytes.h"
#include "ReaderObject.h"

namespace zvdrv {
namespace {

inline READER_LINK_EXTENSION* rx(PSMARTCARD_EXTENSION e) { return e->ReaderExtension; }

constexpr ULONG kMaxPowerUps = 4;
constexpr ULONG kTransparent = 16;  // Protocol.Selected while a PTS goes to the card

// Works out the value that kCmdWaitingTime sends. At 4000 kHz the base is 179: T=1 with BWI 4
// gives 179 * 16 / 10 * 2 = 572, multiplied by wtx when that is not 0; T=0 with WI 10 gives 179.
void setWaitingTime(PSMARTCARD_EXTENSION e, ULONG protocol, UCHAR wtx) {
    const ULONG base = WaitingTimeBase(rx(e)->ClockKhz);
    ULONG value;
    if (protocol == SCARD_PROTOCOL_T1) {
        value = base * (1u << std::min<UCHAR>(e->CardCapabilities.T1.BWI, 15)) / 10 * 2;
        if (wtx) value *= wtx;
    } else {
        value = base * e->CardCapabilities.T0.WI / 10;
    }
    putBe16(rx(e)->WaitingTime, static_cast<USHORT>(value));
}

// Read time-outs of the selected protocol. The card's times are microseconds and the link's
// milliseconds: taken unconverted they would let a mute card hold the link for many minutes.
void protocolTimeouts(PSMARTCARD_EXTENSION e) {
    SERIAL_TIMEOUTS& t = rx(e)->Timeouts;
    if (e->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_T1) {
        t.ReadIntervalTimeout = e->CardCapabilities.T1.CWT / 1000;
        t.ReadTotalTimeoutConstant = e->CardCapabilities.T1.BWT / 1000 + 1000;
    } else {
        // A WT of 960000 microseconds gives 960 ms between bytes and a constant of 9600 + 1000 ms;
        // dividing by 100 makes it ten times the card's time.
        t.ReadIntervalTimeout = t.ReadTotalTimeoutMultiplier = e->CardCapabilities.T0.WT / 1000;
        t.ReadTotalTimeoutConstant = e->CardCapabilities.T0.WT / 100 + 1000;
    }
    // Floors for short card times: 960 ms between bytes becomes 1000, and a total below five
    // seconds becomes 5000.
    t.ReadIntervalTimeout = std::max<ULONG>(t.ReadIntervalTimeout, 1000);
    t.ReadTotalTimeoutConstant = std::max<ULONG>(t.ReadTotalTimeoutConstant, 5000);
}

// One purge and power-up; true when the reader answered with data.
bool powerUp(PSMARTCARD_EXTENSION e) {
    // The purge drops leftover bytes that would otherwise be read as the power-up's reply.
    // ReplyLength is looked at only after success, since a failed reply leaves the old one.
    ReaderCommand(kCmdPurge, e);
    return LinkSucceeded(ReaderCommand(kCmdPowerUp, e)) && rx(e)->ReplyLength > 0;
}

NTSTATUS noAnswer(PSMARTCARD_EXTENSION e) {
    rx(e)->ReaderStatus = 0;
    UpdateCardState(e);
    return STATUS_UNRECOGNIZED_MEDIA;
}

// Only a power-up without an answer is repeated, up to four attempts in all. The first answer
// decides: a bad one ends the reset with no ATR, a good one is stored and clears the protocol
// chosen before.
NTSTATUS coldReset(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    ReaderCommand(kCmdStatus, e);
    for (ULONG attempt = 0; attempt < kMaxPowerUps; ++attempt) {
        if (!powerUp(e)) continue;
        const UCHAR s = r->ReaderStatus;
        const ULONG n = r->ReplyLength;
        const UCHAR first = r->ReceiveBuffer[0];
        // 0x3B and 0x3F are the two initial characters an ATR can have, for direct and inverse
        // convention. The length test also guards the copy into ATR.Buffer.
        if ((s & kStatusError) || !(s & kStatusCardPowered) || (first != 0x3B && first != 0x3F) ||
            n > MAXIMUM_ATR_LENGTH) {
            e->CardCapabilities.ATR.Length = 0;
            return STATUS_UNRECOGNIZED_MEDIA;
        }
        std::memcpy(e->CardCapabilities.ATR.Buffer, r->ReceiveBuffer, n);
        e->CardCapabilities.ATR.Length = static_cast<UCHAR>(n);
        if (e->IoRequest.ReplyBuffer && n <= e->IoRequest.ReplyBufferLength) {
            std::memcpy(e->IoRequest.ReplyBuffer, r->ReceiveBuffer, n);
            *e->IoRequest.Information = n;
        }
        r->ProtocolSet = 0;
        ParseAtrInterfaceBytes(e->CardCapabilities.ATR.Buffer, n, &r->AtrInterface);
        e->CardCapabilities.Protocol.Selected = 0;
        UpdateCardState(e);
        // A card that offers both protocols has none selected yet: its T=0 time goes out.
        setWaitingTime(e, e->CardCapabilities.Protocol.Selected, 0);
        return LinkSucceeded(ReaderCommand(kCmdWaitingTime, e)) ? STATUS_SUCCESS
                                                                : STATUS_DEVICE_DATA_ERROR;
    }
    return noAnswer(e);
}

void replyProtocol(PSMARTCARD_EXTENSION e) {
    if (e->IoRequest.ReplyBuffer && e->IoRequest.ReplyBufferLength >= 4) {
        putLe32(e->IoRequest.ReplyBuffer, e->CardCapabilities.Protocol.Selected);
        *e->IoRequest.Information = 4;
    }
}

NTSTATUS setProtocol(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    if (CardState(e) < SCARD_NEGOTIABLE) return STATUS_INVALID_DEVICE_STATE;
    const ULONG requested = e->MinorIoControlCode;
    if (e->CardCapabilities.Protocol.Selected & requested) {
        SetTimeoutsForProtocol(e);
        return STATUS_SUCCESS;
    }
    const ULONG common = requested & e->CardCapabilities.Protocol.Supported;
    if (!(common & SCARD_PROTOCOL_Tx)) return STATUS_NOT_SUPPORTED;
    // A card takes a PTS only right after its reset, so each attempt powers it up again. The first
    // answered power-up ends the loop, whatever the PTS brings.
    for (ULONG attempt = 0; attempt < kMaxPowerUps; ++attempt) {
        if (!powerUp(e)) continue;
        r->PtsLength = 0;
        // kCmdSetProtocol takes its mode from Selected, so Selected must change before each of the
        // two calls: first to let the PTS through, then for the protocol chosen.
        e->CardCapabilities.Protocol.Selected = kTransparent;
        ReaderCommand(kCmdSetProtocol, e);
        const ULONG chosen = (common & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        r->Pts[0] = 0xFF;
        // The low half byte names the protocol and bit 0x10 announces the byte after it. The last
        // byte is the XOR of the others: FF 11 11 FF for T=1, FF 10 11 FE for T=0.
        r->Pts[1] = chosen == SCARD_PROTOCOL_T1 ? 0x11 : 0x10;
        r->Pts[2] = 0x11;
        r->Pts[3] = r->Pts[0] ^ r->Pts[1] ^ r->Pts[2];
        r->PtsRequest = r->Pts;
        r->PtsLength = sizeof r->Pts;
        ReaderCommand(kCmdPts, e);  // the card's PTS answer does not decide
        e->CardCapabilities.Protocol.Selected = chosen;
        ReaderCommand(kCmdSetProtocol, e);
        SetCardState(e, SCARD_SPECIFIC);
        r->ProtocolSet = 1;
        protocolTimeouts(e);
        return ReaderCommand(kCmdSetTimeouts, e);
    }
    return noAnswer(e);
}

// Outlives the rounds of one transmit: the read constant is saved in the first PIN round, and a
// later round does not save the PIN time-out over it.
struct TransmitState {
    bool pinTimeoutSaved = false;
    ULONG savedConstant = 0;
};

// The PIN result from the reader's answer; true when it was one (the exchange then ends).
bool pinResult(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    ULONG n = r->ReplyLength;
    if (n == 2 || n == 1 || n == 3) {
        std::memcpy(r->PinResult, r->ReceiveBuffer, n);
        r->PinResultLength = n;
        return true;
    }
    if (n == 0) {
        // With no data the result is made up as two status bytes: 66 and the reader status when it
        // reports no error, 64 A1 when the card has gone, 64 00 otherwise.
        if (!(r->ReaderStatus & kStatusError)) {
            r->ReceiveBuffer[0] = 0x66;
            r->ReceiveBuffer[1] = r->ReaderStatus;
        } else if (LinkSucceeded(ReaderCommand(kCmdStatus, e)) &&
                   !(r->ReaderStatus & kStatusCardPresent)) {
            r->ReceiveBuffer[0] = 0x64;
            r->ReceiveBuffer[1] = 0xA1;
        } else {
            // The reader failed the entry with the card still there.
            r->ReceiveBuffer[0] = 0x64;
            r->ReceiveBuffer[1] = 0x00;
        }
        std::memcpy(r->PinResult, r->ReceiveBuffer, 2);
        r->PinResultLength = 2;
        return true;
    }
    if (!(r->ReceiveBuffer[1] & 0x80)) {  // an I-block: NAD PCB LEN INF
        // n is at least 4 here, so n - 3 cannot wrap. The minimum keeps a LEN larger than what
        // arrived from reading past it; n 6 with LEN 2 copies 2 bytes.
        const ULONG len = std::min<ULONG>(r->ReceiveBuffer[2], n - 3);
        std::memcpy(r->PinResult, r->ReceiveBuffer + 3, len);
        r->PinResultLength = len;
        return true;
    }
    // Not a PIN result: the answer goes on to the library's reply function, which can ask for
    // another round.
    return false;
}

// Whether the reader is still powering the card after an answer that said it was not.
bool stillPowered(PSMARTCARD_EXTENSION e) {
    return LinkSucceeded(ReaderCommand(kCmdStatus, e)) &&
           (rx(e)->ReaderStatus & kStatusCardPowered);
}

// One round: the library builds its block, a link frame carries it to the card, and the library
// judges the reply. STATUS_MORE_PROCESSING_REQUIRED makes TransmitCallback run another round, as a
// T=1 exchange of several blocks needs.
NTSTATUS transmitOnce(PSMARTCARD_EXTENSION e, TransmitState& st) {
    READER_LINK_EXTENSION* r = rx(e);
    ReaderCommand(kCmdPurge, e);
    r->ReceiveLength = 0;
    if (!(r->ReaderStatus & kStatusCardPowered)) return STATUS_NO_MEDIA;
    const ULONG protocol = e->CardCapabilities.Protocol.Selected;
    const bool t1 = protocol == SCARD_PROTOCOL_T1;
    UCHAR wtx = 0;
    if (t1) {
        wtx = e->T1.Wtx;
        setWaitingTime(e, SCARD_PROTOCOL_T1, wtx);
        ReaderCommand(kCmdWaitingTime, e);
    }
    e->SmartcardRequest.BufferLength = 0;
    NTSTATUS status;
    switch (protocol) {
        case SCARD_PROTOCOL_T0:
            status = SmartcardT0Request(e);
            break;
        case SCARD_PROTOCOL_T1:
            status = SmartcardT1Request(e);
            break;
        case SCARD_PROTOCOL_RAW:
            status = SmartcardRawRequest(e);
            break;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!NT_SUCCESS(status)) return status;
    const PUCHAR data = e->SmartcardRequest.Buffer;
    const ULONG length = e->SmartcardRequest.BufferLength;
    bool pinPossible = true;
    if (t1) {
        // In T=1 the keypad can take part in an I-block alone, and without SerialDriver the block
        // must carry INF bytes too. The length test comes first because it covers data[1] and
        // data[2].
        pinPossible = length >= 3 && !(data[1] & 0x80) && (r->Ops->SerialDriver || data[2] != 0);
    }
    const UCHAR prologue = t1 ? 3 : 0;
    const bool pin = r->PinMode != 0 && pinPossible;

    // The reader's frame data: the PIN bytes before the card's when the keypad takes part.
    ULONG head = 0;
    UCHAR opcode = 8;
    if (pin) {
        opcode = r->PinMode == 1 ? 15 : 20;
        r->SendBuffer[head++] = r->PinControl;
        // Positions count within the command, and a T=1 block has NAD, PCB and LEN before it:
        // position 5 becomes 8. A second position of 0 stays 0.
        r->SendBuffer[head++] = static_cast<UCHAR>(r->PinPosition1 + prologue);
        if (r->PinMode == 2)
            r->SendBuffer[head++] =
                r->PinPosition2 ? static_cast<UCHAR>(r->PinPosition2 + prologue) : 0;
        if (!st.pinTimeoutSaved) {
            st.savedConstant = r->Timeouts.ReadTotalTimeoutConstant;
            st.pinTimeoutSaved = true;
        }
        r->Timeouts.ReadTotalTimeoutConstant = r->PinTimeout;
        ReaderCommand(kCmdSetTimeouts, e);
    } else if (pinPossible && e->CardCapabilities.T1.BWT) {
        // BWT is in microseconds, so this allows ten times BWT in milliseconds: 1600000 gives
        // 16000, multiplied by wtx if set.
        ULONG constant = e->CardCapabilities.T1.BWT / 100;
        if (wtx) constant *= wtx;
        r->Timeouts.ReadTotalTimeoutConstant = constant;
        ReaderCommand(kCmdSetTimeouts, e);
    }
    if (head + length > kMaxLinkData) return STATUS_BUFFER_TOO_SMALL;
    // BuildLinkFrame writes into the very buffer that holds the library's block, so the block has
    // to be copied to SendBuffer first.
    std::memcpy(r->SendBuffer + head, data, length);
    ULONG frame = 0;
    status = BuildLinkFrame(opcode, r->SendBuffer, head + length, e->SmartcardRequest.Buffer,
                            e->SmartcardRequest.BufferSize, &frame);
    if (!NT_SUCCESS(status)) return status;
    e->SmartcardRequest.BufferLength = frame;
    r->SendMode = 0;
    r->SerialIoControlCode = SMARTCARD_WRITE;
    status = r->SerialIoCallback(e);
    if (!LinkSucceeded(status)) return status;

    if (t1) {
        if (wtx && r->Ops->WaitForFrame) {
            // Waits up to 1.2 times the extended waiting time, in 64 bits because 12 * 255 *
            // 1600000 does not fit in 32. The read after it needs no extension, so its constant
            // drops the wtx factor.
            r->Ops->WaitForFrame(e, 12ull * wtx * e->CardCapabilities.T1.BWT / 10);
            r->Timeouts.ReadTotalTimeoutMultiplier = e->CardCapabilities.T1.CWT / 100;
            r->Timeouts.ReadTotalTimeoutConstant = e->CardCapabilities.T1.BWT / 100;
            ReaderCommand(kCmdSetTimeouts, e);
        }
        bool timedOut = false;
        status = ReceiveLinkReply(e, TRUE);
        if (status == STATUS_MORE_PROCESSING_REQUIRED || status == STATUS_TIMEOUT) {
            timedOut = true;
        } else if (status == STATUS_DEVICE_PROTOCOL_ERROR) {
            // If the reader still answers a status command, the failure is put down to the card
            // and counts as a time-out; otherwise the link itself has failed.
            if (!LinkSucceeded(ReaderCommand(kCmdStatus, e))) return STATUS_DEVICE_PROTOCOL_ERROR;
            timedOut = true;
        } else if (!NT_SUCCESS(status)) {
            return status;
        } else {
            const UCHAR s = r->ReaderStatus;
            if (!(s & kStatusError) && !(s & kStatusCardPowered) && !stillPowered(e))
                return STATUS_UNSUCCESSFUL;
            if (s & kStatusError) {
                // A reply that says the card is gone is no success.
                if (!(s & kStatusCardPresent)) return STATUS_NO_MEDIA;
                // A mute card ends the exchange at once, whereas the other T=1 time-outs go on
                // below with an empty reply.
                if (StatusCardMute(s)) {
                    e->SmartcardReply.BufferLength = 0;
                    return STATUS_TIMEOUT;
                }
                if (e->SmartcardReply.BufferLength == 0) timedOut = true;
            }
        }
        if (timedOut) {
            e->SmartcardReply.BufferLength = 0;
            r->ReplyLength = 0;
            status = STATUS_TIMEOUT;
        }
    } else {
        status = ReceiveLinkReply(e, TRUE);
        if (!LinkSucceeded(status)) return status;
        const UCHAR s = r->ReaderStatus;
        if (!(s & kStatusError) && !(s & kStatusCardPowered) && !stillPowered(e))
            return STATUS_UNSUCCESSFUL;
        if (s & kStatusError) {
            if (StatusCardMute(s)) e->SmartcardReply.BufferLength = 0;
            status = STATUS_TIMEOUT;
        }
    }

    // The keypad's answer ends the exchange, also one that reports the entry failed.
    if (pin && (NT_SUCCESS(status) || status == STATUS_TIMEOUT) && pinResult(e))
        return STATUS_SUCCESS;

    switch (protocol) {
        case SCARD_PROTOCOL_T0:
            // SmartcardT0Reply sees successful replies only and a time-out is returned as it is,
            // while for T=1 the library gets the empty reply and decides what follows.
            return status == STATUS_SUCCESS ? SmartcardT0Reply(e) : status;
        case SCARD_PROTOCOL_T1:
            return SmartcardT1Reply(e);
        default:
            return SmartcardRawReply(e);
    }
}

}  // namespace

ULONG WaitingTimeBase(ULONG clockKhz) {
    if (!clockKhz) clockKhz = 4000;
    const ULONG b = 357120 / clockKhz;
    return b + b * 102 / 100;
}

void SetTimeoutsForProtocol(PSMARTCARD_EXTENSION e) {
    protocolTimeouts(e);
    ReaderCommand(kCmdSetTimeouts, e);
}

NTSTATUS CardPowerCallback(PSMARTCARD_EXTENSION e) {
    KMutexGuard device(&rx(e)->DeviceMutex);
    e->CardCapabilities.ATR.Length = 0;
    // A provisional state until UpdateCardState runs: unknown when no card was there, swallowed
    // when one was.
    SetCardState(e, CardState(e) <= SCARD_ABSENT ? SCARD_UNKNOWN : SCARD_SWALLOWED);
    *e->IoRequest.Information = 0;
    switch (e->MinorIoControlCode) {
        case SCARD_POWER_DOWN: {
            const NTSTATUS status = ReaderCommand(kCmdPowerDown, e);
            UpdateCardState(e);
            return LinkSucceeded(status) ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
        }
        case SCARD_COLD_RESET:
        case SCARD_WARM_RESET:
            return coldReset(e);
        default:
            return STATUS_DEVICE_DATA_ERROR;
    }
}

NTSTATUS SetProtocolCallback(PSMARTCARD_EXTENSION e) {
    KMutexGuard device(&rx(e)->DeviceMutex);
    const NTSTATUS status = setProtocol(e);
    replyProtocol(e);
    return status;
}

NTSTATUS TransmitCallback(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = rx(e);
    KMutexGuard device(&r->DeviceMutex);
    TransmitState st;
    r->PinResultLength = 0;
    NTSTATUS status;
    do {
        status = transmitOnce(e, st);
    } while (status == STATUS_MORE_PROCESSING_REQUIRED);
    // STATUS_TIMEOUT passes NT_SUCCESS, so without this change a caller would take a time-out for
    // a success.
    if (status == STATUS_TIMEOUT) status = STATUS_IO_TIMEOUT;
    // Reached after failed rounds too, so the PIN time-out does not stay on the link.
    if (st.pinTimeoutSaved) {
        r->Timeouts.ReadTotalTimeoutConstant = st.savedConstant;
        ReaderCommand(kCmdSetTimeouts, e);
    }
    return status;
}

}  // namespace zvdrv
